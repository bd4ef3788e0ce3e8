// Decodes a gzip file into memory one way and prints the size; run it under
// /usr/bin/time -v to read the peak resident size ("Maximum resident set
// size"), which for N bytes of output should stay near N (plus the input,
// for the one-shot forms, which read the whole file first).
//
//   peak_memory memstream|vector|string FILE.gz
//     memstream  TzqGZip::Uncompress from the file into a TMemoryStream
//     vector     the whole file, then zq::GZipDecompress (a vector)
//     string     the whole file, then zq::GZipDecompress<std::string>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zq.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s memstream|vector|string FILE.gz\n", argv[0]);
    return 2;
  }
  const std::string Mode = argv[1];
  if (Mode == "memstream") {
    zq::TFileStream In(argv[2], zq::fmOpenRead);
    zq::TMemoryStream Out;
    zq::TzqGZip G(nullptr);
    G.Uncompress(&In, &Out);
    std::printf("%lld bytes\n", static_cast<long long>(Out.Size()));
    return 0;
  }
  std::ifstream File(argv[2], std::ios::binary);
  const std::vector<uint8_t> Data((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
  size_t Size = 0;
  if (Mode == "vector") Size = zq::GZipDecompress(Data).size();
  else if (Mode == "string") Size = zq::GZipDecompress<std::string>(Data).size();
  else return 2;
  std::printf("%zu bytes\n", Size);
  return 0;
}
