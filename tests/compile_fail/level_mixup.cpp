// Compiled once per case by the LevelMixup tests. An enumerated level
// (zqBestCompression is 3) where a numeric deflate level is expected must
// not compile: each case from 1 on is such a call and must be refused as a
// call of a deleted function. Case 0 holds the correct calls next to them,
// which must compile, so a refusal cannot come from anything else.
#include <cstdint>
#include <string>
#include <vector>

#include "zqDeflate.h"
#include "zqGZip.h"
#include "zqOneShot.h"
#include "zqParallelGZip.h"
#include "zqZLibStreams.h"

using namespace zq;

void Calls(TStream* Dest, const std::vector<uint8_t>& Data) {
  TzqGZip G(nullptr);
  TzqDeflater D(6, true);
  const TzqGZipHeader H;
#if LEVEL_MIXUP_CASE == 0
  G.SetDeflateLevel(9);
  G.SetCompressionLevel(zqBestCompression);
  TzqDeflater D2(9, false);
  D.SetLevel(1);
  D.SetLevel(DeflateLevelOf(zqBestSpeed));
  TzqGZipDeflateStream S1(Dest, zqBestCompression, csDefault, 0);
  TzqGZipDeflateStream S2(Dest, 9, csDefault, 0);
  TzqGZipDeflateStream S3(Dest, 9, csDefault, 0, H);
  TzqParallelGZipDeflateStream P1(Dest, zqBestCompression, csDefault, 0, 2);
  TzqParallelGZipDeflateStream P2(Dest, 9, csDefault, 0, H, 2);
  (void)GZipCompress(Data);
  (void)GZipCompress(Data, 9);
  (void)ZLibCompress(Data, DeflateLevelOf(zqBestCompression));
  (void)DeflateCompress(Data, -1);
  (void)GZipCompress<std::string>(Data, 9);
#elif LEVEL_MIXUP_CASE == 1
  G.SetDeflateLevel(zqBestCompression);
#elif LEVEL_MIXUP_CASE == 2
  TzqDeflater D2(zqBestCompression, false);
#elif LEVEL_MIXUP_CASE == 3
  D.SetLevel(zqBestSpeed);
#elif LEVEL_MIXUP_CASE == 4
  TzqGZipDeflateStream S(Dest, zqBestCompression, csDefault, 0, H);
#elif LEVEL_MIXUP_CASE == 5
  TzqParallelGZipDeflateStream P(Dest, zqBestCompression, csDefault, 0, H, 2);
#elif LEVEL_MIXUP_CASE == 6
  (void)GZipCompress(Data, zqBestCompression);
#elif LEVEL_MIXUP_CASE == 7
  (void)ZLibCompress(Data, zqBestSpeed);
#elif LEVEL_MIXUP_CASE == 8
  (void)DeflateCompress(std::span<const uint8_t>(Data), zqNoCompression);
#elif LEVEL_MIXUP_CASE == 9
  (void)GZipCompress<std::string>(Data, zqBestCompression);
#endif
  (void)Dest;
  (void)Data;
}
