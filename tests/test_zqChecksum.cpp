#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "testutil.h"
#include "zqChecksum.h"
#include "zqChecksumImpl.h"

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

// ---------------------------------------------------------------------------
// Each kernel against the portable one (and zlib), over every short length,
// at shifting alignments and from arbitrary starting values. Kernels this
// processor lacks are reported as skipped.

using namespace zq::ChecksumImpl;

class CrcKernel : public ::testing::TestWithParam<TzqCrcKernel> {};

TEST_P(CrcKernel, MatchesPortableKernel) {
  const TzqCrcKernel K = GetParam();
  if (!CrcKernelRuns(K)) GTEST_SKIP() << "kernel not supported by this processor";
  const auto Data = zqtest::RandomBytes(4096 + 64, 11);
  uint32_t Start = 0;
  for (size_t Len = 0; Len <= 4096; ++Len) {
    const uint8_t* P = Data.data() + (Len * 37) % 64;
    const uint32_t Want = Crc32UpdateWith(crcTable, Start, P, Len);
    ASSERT_EQ(Crc32UpdateWith(K, Start, P, Len), Want) << "length " << Len;
    Start = Want ^ static_cast<uint32_t>(Len * 0x9E3779B9u);
  }
  // Lengths that run the wide loops many times, and the oracle; the longest
  // ones go past 2 MiB, where the wide kernel starts to prefetch ahead.
  const auto Big = zqtest::RandomBytes((size_t{2} << 20) + 300007, 12);
  for (size_t Len : {Big.size(), Big.size() - 1, size_t{300007}, size_t{65536}, size_t{65536 + 255},
                     (size_t{2} << 20) + 255, (size_t{2} << 20) + 256, (size_t{2} << 20) + 256 + 16384 + 255}) {
    const uint32_t Want = crc32(0, Big.data(), static_cast<uInt>(Len));
    EXPECT_EQ(Crc32UpdateWith(K, 0, Big.data(), Len), Want) << Len;
    EXPECT_EQ(Crc32UpdateWith(K, 0, Big.data() + 1, Len - 1), crc32(0, Big.data() + 1, static_cast<uInt>(Len - 1)));
  }
}

// Updates split at every kind of boundary give the value of one update.
TEST_P(CrcKernel, SplitUpdates) {
  const TzqCrcKernel K = GetParam();
  if (!CrcKernelRuns(K)) GTEST_SKIP() << "kernel not supported by this processor";
  const auto Data = zqtest::TextBytes(50000, 13);
  const uint32_t Whole = crc32(0, Data.data(), static_cast<uInt>(Data.size()));
  for (size_t Step : {1u, 15u, 16u, 17u, 63u, 64u, 255u, 256u, 257u, 1000u, 8192u}) {
    uint32_t C = 0;
    for (size_t I = 0; I < Data.size(); I += Step) C = Crc32UpdateWith(K, C, Data.data() + I, std::min(Step, Data.size() - I));
    EXPECT_EQ(C, Whole) << Step;
  }
}

INSTANTIATE_TEST_SUITE_P(Checksum, CrcKernel, ::testing::Values(crcTable, crcClmul128, crcClmul512),
                         [](const auto& Info) {
                           switch (Info.param) {
                             case crcTable: return std::string("Table");
                             case crcClmul128: return std::string("Clmul128");
                             default: return std::string("Clmul512");
                           }
                         });

class AdlerKernel : public ::testing::TestWithParam<TzqAdlerKernel> {};

TEST_P(AdlerKernel, MatchesScalarKernel) {
  const TzqAdlerKernel K = GetParam();
  if (!AdlerKernelRuns(K)) GTEST_SKIP() << "kernel not supported by this processor";
  const auto Data = zqtest::RandomBytes(4096 + 64, 21);
  uint32_t Start = 1;
  for (size_t Len = 0; Len <= 4096; ++Len) {
    const uint8_t* P = Data.data() + (Len * 37) % 64;
    const uint32_t Want = Adler32UpdateWith(adlerScalar, Start, P, Len);
    ASSERT_EQ(Adler32UpdateWith(K, Start, P, Len), Want) << "length " << Len;
    ASSERT_EQ(Want, adler32(Start, P, static_cast<uInt>(Len))) << "length " << Len;
    // Valid starting values: both sums below the modulus.
    Start = ((Want * 2654435761u) >> 16) % 65521 | ((Want % 65521) << 16);
  }
  for (size_t Step : {1u, 31u, 32u, 33u, 5536u, 5552u, 8192u}) {
    const auto Text = zqtest::TextBytes(50000, 22);
    uint32_t A = 1;
    for (size_t I = 0; I < Text.size(); I += Step)
      A = Adler32UpdateWith(K, A, Text.data() + I, std::min(Step, Text.size() - I));
    EXPECT_EQ(A, adler32(1, Text.data(), static_cast<uInt>(Text.size()))) << Step;
  }
}

// The largest sums: all bytes 0xFF from sums just below the modulus, over
// runs around the longest one that cannot overflow.
TEST_P(AdlerKernel, MaximalSumsDoNotOverflow) {
  const TzqAdlerKernel K = GetParam();
  if (!AdlerKernelRuns(K)) GTEST_SKIP() << "kernel not supported by this processor";
  const zqtest::Bytes Ff(100000, 0xFF);
  const uint32_t Start = (65520u << 16) | 65520u;
  for (size_t Len : {5535u, 5536u, 5552u, 5553u, 5568u, 11072u, 100000u})
    EXPECT_EQ(Adler32UpdateWith(K, Start, Ff.data(), Len), adler32(Start, Ff.data(), static_cast<uInt>(Len))) << Len;
}

INSTANTIATE_TEST_SUITE_P(Checksum, AdlerKernel, ::testing::Values(adlerScalar, adlerAvx2), [](const auto& Info) {
  return std::string(Info.param == adlerScalar ? "Scalar" : "Avx2");
});

// CRC-32 of A then B from the two CRCs, against the bytes themselves and
// against zlib for lengths no buffer here holds.
TEST(Checksum, Crc32Combine) {
  const auto Data = zqtest::RandomBytes(20000, 31);
  const uint32_t Whole = crc32(0, Data.data(), static_cast<uInt>(Data.size()));
  for (size_t Split : {size_t{0}, size_t{1}, size_t{4}, size_t{777}, Data.size() - 1, Data.size()}) {
    const uint32_t A = Crc32Update(0, Data.data(), Split);
    const uint32_t B = Crc32Update(0, Data.data() + Split, Data.size() - Split);
    EXPECT_EQ(Crc32Combine(A, B, static_cast<int64_t>(Data.size() - Split)), Whole) << Split;
  }
  uint32_t Seed = 7;
  auto Next = [&Seed] { return Seed = Seed * 1103515245u + 12345u; };
  for (int64_t LenB : {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{1000003}, int64_t{0x7FFFFFFF},
                       int64_t{0x100000000}, int64_t{0x100000001}, int64_t{5} << 32 | 12345, INT64_MAX}) {
    const uint32_t A = Next(), B = Next();
    EXPECT_EQ(Crc32Combine(A, B, LenB), crc32_combine64(A, B, LenB)) << LenB;
  }
}
