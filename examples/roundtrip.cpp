// An in-memory round trip: compress a buffer into gzip, decompress it again,
// and decode untrusted input without exceptions, with a cap on its size.
#include <cstdio>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "zq.h"

int main() {
  std::string Text;
  for (int I = 0; I < 1000; ++I) Text += "line " + std::to_string(I) + ": the same words again and again\n";
  const std::vector<uint8_t> Data(Text.begin(), Text.end());

  const std::vector<uint8_t> Gz = zq::GZipCompress(Data, 9);
  const std::vector<uint8_t> Back = zq::GZipDecompress(Gz);
  std::printf("%zu bytes -> %zu bytes of gzip -> %zu bytes, %s\n", Data.size(), Gz.size(), Back.size(),
              Back == Data ? "identical" : "DIFFERENT");

  // Untrusted input: no exceptions, and never more than 16 KiB out.
  std::error_code Ec;
  const std::vector<uint8_t> Small = zq::GZipDecompress(Gz, Ec, 16 * 1024);
  std::printf("with a 16 KiB cap: %s (%s)\n", Ec ? "refused" : "decoded", Ec ? Ec.message().c_str() : "ok");
  const std::string Junk = "not gzip at all";
  zq::GZipDecompress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(Junk.data()), Junk.size()), Ec);
  std::printf("plain text: %s, error %d in category %s\n", Ec.message().c_str(), Ec.value(), Ec.category().name());
  return Back == Data ? 0 : 1;
}
