// Compresses and uncompresses a small text through the installed library.
#include <cstdio>
#include <cstring>

#include "zqGZip.h"

int main() {
  const char Text[] = "installed library round trip, installed library round trip";
  zq::TMemoryStream Source, Packed, Back;
  Source.Write(Text, sizeof(Text));
  Source.SetPosition(0);
  zq::TzqGZip GZip(nullptr);
  GZip.Compress(&Source, &Packed);
  Packed.SetPosition(0);
  GZip.Uncompress(&Packed, &Back);
  const bool Ok = Back.Size() == sizeof(Text) && std::memcmp(Back.Memory(), Text, sizeof(Text)) == 0;
  std::printf("%s\n", Ok ? "ok" : "MISMATCH");
  return Ok ? 0 : 1;
}
