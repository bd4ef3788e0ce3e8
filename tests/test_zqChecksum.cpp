#include <gtest/gtest.h>
#include <zlib.h>

#include "testutil.h"
#include "zqChecksum.h"

using namespace zq;

TEST(Checksum, NewObjectsAndEmptyUpdates) {
  TzqCrc32 Crc;
  TzqAdler32 Adler;
  EXPECT_EQ(Crc.Value(), 0u);
  EXPECT_EQ(Adler.Value(), 1u);
  const uint8_t B = 7;
  for (int32_t Len : {0, -1, -100}) {
    Crc.Update(&B, Len);
    Adler.Update(&B, Len);
  }
  EXPECT_EQ(Crc.Value(), 0u);
  EXPECT_EQ(Adler.Value(), 1u);
}

TEST(Checksum, CheckValuesAndTable) {
  TzqCrc32 Crc;
  Crc.Update("123456789", 9);
  EXPECT_EQ(Crc.Value(), 0xCBF43926u);
  TzqAdler32 Adler;
  Adler.Update("abc", 3);
  EXPECT_EQ(Adler.Value(), 0x024D0127u);
  EXPECT_EQ(CrcTable[0], 0u);
  EXPECT_EQ(CrcTable[1], 0x77073096u);
  EXPECT_EQ(CrcTable[255], 0x2D02EF8Du);
  Crc.Reset();
  Adler.Reset();
  EXPECT_EQ(Crc.Value(), 0u);
  EXPECT_EQ(Adler.Value(), 1u);
}

// Any split of the input, including single bytes, gives the value of one
// update, and both agree with zlib's checksums.
TEST(Checksum, SplitUpdatesMatchWholeAndZlib) {
  const auto Data = zqtest::RandomBytes(100003, 5);
  TzqCrc32 WholeCrc;
  TzqAdler32 WholeAdler;
  WholeCrc.Update(Data.data(), static_cast<int32_t>(Data.size()));
  WholeAdler.Update(Data.data(), static_cast<int32_t>(Data.size()));
  EXPECT_EQ(WholeCrc.Value(), crc32(0, Data.data(), static_cast<uInt>(Data.size())));
  EXPECT_EQ(WholeAdler.Value(), adler32(1, Data.data(), static_cast<uInt>(Data.size())));

  for (size_t Step : {1u, 3u, 7u, 8u, 3799u, 3800u, 3801u, 65536u}) {
    TzqCrc32 Crc;
    TzqAdler32 Adler;
    for (size_t I = 0; I < Data.size(); I += Step) {
      const int32_t N = static_cast<int32_t>(std::min(Step, Data.size() - I));
      if (Step == 1) {
        Crc.UpdateByte(Data[I]);
        Adler.UpdateByte(Data[I]);
      } else {
        Crc.Update(Data.data() + I, N);
        Adler.Update(Data.data() + I, N);
      }
      ASSERT_EQ(Crc.Value(), crc32(0, Data.data(), static_cast<uInt>(I + N)));
    }
    EXPECT_EQ(Crc.Value(), WholeCrc.Value()) << Step;
    EXPECT_EQ(Adler.Value(), WholeAdler.Value()) << Step;
  }
}

// Deferred reduction must equal reducing after every byte, at the run
// boundaries where overflow would show first.
TEST(Checksum, AdlerOfMaximalBytes) {
  for (size_t N : {3800u, 3801u, 100000u}) {
    zqtest::Bytes Ff(N, 0xFF);
    uint32_t S1 = 1, S2 = 0;
    for (uint8_t B : Ff) {
      S1 = (S1 + B) % 65521;
      S2 = (S2 + S1) % 65521;
    }
    TzqAdler32 Adler;
    Adler.Update(Ff.data(), static_cast<int32_t>(N));
    EXPECT_EQ(Adler.Value(), S1 | (S2 << 16)) << N;
  }
}
