#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "testutil.h"
#include "zqHuffman.h"

using namespace zq;

namespace {

using Lengths = std::vector<int32_t>;

// A fresh encoder with its own pending buffer.
struct TzqEncoderFixture {
  TzqDeflateBuffer Buf{1 << 17};
  TzqHuffman H{&Buf};

  zqtest::Bytes Drain() {
    Buf.AlignToByte();
    TzqByteArray Out(1 << 17);
    const int32_t N = Buf.Flush(Out, 0, 1 << 17);
    return zqtest::Bytes(Out.data(), Out.data() + N);
  }
};

// Builds Tree from the given frequencies and returns the first N lengths.
Lengths BuildLengths(TzqHuffmanTree& Tree, const std::vector<int32_t>& Freqs, size_t N) {
  Tree.Reset();
  for (size_t S = 0; S < Freqs.size(); ++S) Tree.Frequencies()[static_cast<int32_t>(S)] = static_cast<int16_t>(Freqs[S]);
  Tree.Build();
  Lengths L;
  for (size_t S = 0; S < N; ++S) L.push_back(Tree.CodeLengths()[static_cast<int32_t>(S)]);
  return L;
}

// Sum of 2^(Max - length) over the coded symbols: 2^Max for a complete code.
int64_t KraftSum(const TzqHuffmanTree& Tree, int32_t Max) {
  int64_t Sum = 0;
  for (int32_t S = 0; S < Tree.SymbolCount(); ++S) {
    const int32_t L = Tree.CodeLengths()[S];
    if (L) Sum += int64_t{1} << (Max - L);
  }
  return Sum;
}

}  // namespace

TEST(Huffman, ReverseBits) {
  EXPECT_EQ(static_cast<uint16_t>(TzqHuffman::ReverseBits(1)), 0x8000);
  EXPECT_EQ(TzqHuffman::ReverseBits(0x8000), 1);
  EXPECT_EQ(TzqHuffman::ReverseBits(0x3000), 0x000C);
  for (int32_t V = 0; V < 65536; ++V) {
    ASSERT_EQ(static_cast<uint16_t>(TzqHuffman::ReverseBits(V)), zqtest::ReverseBits(static_cast<uint32_t>(V), 16))
        << V;
  }
}

// Symbols and extra bits against the base tables of the format.
TEST(Huffman, LengthAndDistanceCodes) {
  const int32_t LBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  const int32_t LExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  for (int32_t Len = 3; Len <= 258; ++Len) {
    const int32_t C = TzqHuffman::LengthCode(Len - 3);
    ASSERT_GE(C, 257);
    ASSERT_LE(C, 285);
    const int32_t I = C - 257;
    EXPECT_GE(Len, LBase[I]) << Len;
    EXPECT_LT(Len - LBase[I], C == 285 ? 1 : 1 << LExtra[I]) << Len;
    EXPECT_EQ(TzqHuffman::LengthExtraBits(C), LExtra[I]);
    if (C == 284) {
      EXPECT_LE(Len, 257);  // 258 has its own symbol
    }
  }
  const std::pair<int32_t, int32_t> Lengths[] = {{3, 257}, {10, 264}, {11, 265}, {257, 284}, {258, 285}};
  for (auto [Len, Code] : Lengths) EXPECT_EQ(TzqHuffman::LengthCode(Len - 3), Code) << Len;

  for (int32_t Dist = 1; Dist <= 32768; ++Dist) {
    const int32_t C = TzqHuffman::DistanceCode(Dist - 1);
    ASSERT_GE(C, 0);
    ASSERT_LE(C, 29);
    const int32_t Extra = C < 4 ? 0 : C / 2 - 1;
    const int32_t Base = C < 4 ? C + 1 : (1 << (C / 2)) + (C % 2) * (1 << (C / 2 - 1)) + 1;
    ASSERT_GE(Dist, Base) << Dist;
    ASSERT_LT(Dist - Base, 1 << Extra) << Dist;
    ASSERT_EQ(TzqHuffman::DistanceExtraBits(C), Extra);
  }
  const std::pair<int32_t, int32_t> Dists[] = {{1, 0}, {4, 3}, {5, 4}, {24577, 29}, {32768, 29}};
  for (auto [Dist, Code] : Dists) EXPECT_EQ(TzqHuffman::DistanceCode(Dist - 1), Code) << Dist;
}

TEST(Huffman, FixedTables) {
  const auto& Codes = TzqHuffman::FixedLiteralCodes();
  const auto& Lens = TzqHuffman::FixedLiteralLengths();
  ASSERT_EQ(Codes.Length(), 286);
  ASSERT_EQ(TzqHuffman::FixedDistanceCodes().Length(), 30);
  struct {
    int32_t Symbol, Code, Len;
  } Cases[] = {{0, 0x30, 8},   {143, 0xBF, 8}, {144, 0x190, 9}, {255, 0x1FF, 9},
               {256, 0x00, 7}, {279, 0x17, 7}, {280, 0xC0, 8},  {285, 0xC5, 8}};
  for (const auto& C : Cases) {
    EXPECT_EQ(Lens[C.Symbol], C.Len) << C.Symbol;
    EXPECT_EQ(static_cast<uint16_t>(Codes[C.Symbol]), zqtest::ReverseBits(static_cast<uint32_t>(C.Code), C.Len))
        << C.Symbol;
  }
  for (int32_t D = 0; D < 30; ++D) {
    EXPECT_EQ(TzqHuffman::FixedDistanceLengths()[D], 5);
    EXPECT_EQ(static_cast<uint16_t>(TzqHuffman::FixedDistanceCodes()[D]),
              zqtest::ReverseBits(static_cast<uint32_t>(D), 5));
  }
}

// Two leaves at least: filler symbols of frequency 0 complete the code.
TEST(Huffman, FillerLeaves) {
  TzqEncoderFixture F;
  TzqHuffmanTree& Dist = F.H.DistanceTree();
  const struct {
    std::vector<int32_t> Freqs;
    Lengths Expected;
    int32_t CodeCount;
  } Cases[] = {
      {{}, {0, 1, 1, 0}, 3},
      {{9}, {1, 1, 0}, 2},
      {{0, 4}, {0, 1, 1, 0}, 3},
      {{0, 0, 0, 0, 0, 3}, {1, 0, 0, 0, 0, 1, 0}, 6},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(BuildLengths(Dist, C.Freqs, C.Expected.size()), C.Expected);
    EXPECT_EQ(Dist.CodeCount(), C.CodeCount);
  }
  // The minimum counts of the other two alphabets.
  EXPECT_EQ((BuildLengths(F.H.LiteralTree(), {0, 1}, 0), F.H.LiteralTree().CodeCount()), 257);
  EXPECT_EQ((BuildLengths(F.H.BitLengthTree(), {1}, 0), F.H.BitLengthTree().CodeCount()), 4);
}

// Equal frequencies: a leaf is lighter than an inner node, so four symbols of
// weights 1, 1, 2, 2 all get two bits.
TEST(Huffman, LeafBeforeInnerNodeOnTies) {
  TzqEncoderFixture F;
  EXPECT_EQ(BuildLengths(F.H.DistanceTree(), {1, 1, 2, 2}, 4), (Lengths{2, 2, 2, 2}));
}

TEST(Huffman, LengthLimiting) {
  TzqEncoderFixture F;
  const std::vector<int32_t> Fib7 = {1, 1, 2, 3, 5, 8, 13, 21, 34};
  EXPECT_EQ(BuildLengths(F.H.BitLengthTree(), Fib7, 9), (Lengths{7, 7, 7, 7, 5, 4, 3, 2, 1}));
  EXPECT_EQ(KraftSum(F.H.BitLengthTree(), 7), 128);
  EXPECT_EQ(BuildLengths(F.H.BitLengthTree(), {1, 1, 2, 3, 5, 8, 13, 21}, 8), (Lengths{7, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(KraftSum(F.H.BitLengthTree(), 7), 128);

  std::vector<int32_t> Fib15 = {1, 1};
  while (Fib15.size() < 17) Fib15.push_back(Fib15[Fib15.size() - 1] + Fib15[Fib15.size() - 2]);
  ASSERT_EQ(Fib15.back(), 1597);
  EXPECT_EQ(BuildLengths(F.H.LiteralTree(), Fib15, 17),
            (Lengths{15, 15, 15, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(KraftSum(F.H.LiteralTree(), 15), 1 << 15);
}

// Random skewed frequencies: lengths within the limit, a complete code, and
// canonical codes (checked against a code computed here from the lengths).
TEST(Huffman, CompleteCanonicalCodes) {
  TzqEncoderFixture F;
  std::mt19937 Rng(5);
  for (int32_t Round = 0; Round < 300; ++Round) {
    TzqHuffmanTree* Trees[] = {&F.H.LiteralTree(), &F.H.DistanceTree(), &F.H.BitLengthTree()};
    TzqHuffmanTree& T = *Trees[Round % 3];
    const int32_t Max = Round % 3 == 2 ? 7 : 15;
    std::vector<int32_t> Freqs(static_cast<size_t>(T.SymbolCount()));
    for (auto& Fq : Freqs) Fq = Rng() % 3 == 0 ? 0 : static_cast<int32_t>(1 + (Rng() % 4000) / (1 + Rng() % 600));
    BuildLengths(T, Freqs, 0);
    ASSERT_EQ(KraftSum(T, Max), int64_t{1} << Max) << Round;
    int32_t Highest = 0;
    for (int32_t S = 0; S < T.SymbolCount(); ++S) {
      ASSERT_LE(T.CodeLengths()[S], Max);
      if (Freqs[static_cast<size_t>(S)] > 0) {
        ASSERT_GT(T.CodeLengths()[S], 0);
      }
      if (T.CodeLengths()[S] > 0) Highest = S;
    }
    EXPECT_GE(T.CodeCount(), Highest + 1);
    T.AssignCodes();
    // Canonical code: by length, then by symbol.
    uint32_t Code = 0;
    for (int32_t Len = 1; Len <= Max; ++Len) {
      for (int32_t S = 0; S < T.SymbolCount(); ++S) {
        if (T.CodeLengths()[S] != Len) continue;
        ASSERT_EQ(static_cast<uint16_t>(T.ReversedCodes()[S]), zqtest::ReverseBits(Code, Len)) << Round << " " << S;
        ++Code;
      }
      Code <<= 1;
    }
  }
}

// Code-length symbols counted for a tree's lengths: repeats of a nonzero
// length follow one plain copy, in runs of 3 to 6; zeros go in runs of 3 to
// 10 (17) or 11 to 138 (18); leftovers of one or two are sent plainly.
TEST(Huffman, RunLengthCodingOfLengths) {
  TzqEncoderFixture F;
  const struct {
    std::vector<int32_t> Freqs;  // distance tree
    std::vector<std::pair<int32_t, int32_t>> Counts;  // code-length symbol, count
  } Cases[] = {
      // 10 lengths of 4, 10 zeros, 3 lengths of 3: 4 16 16 | 17 | 3 3 3
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2}, {{4, 1}, {16, 2}, {17, 1}, {3, 3}}},
      // 8 lengths of 3: 3 16 3
      {{1, 1, 1, 1, 1, 1, 1, 1}, {{3, 2}, {16, 1}}},
      // 16 lengths of 4: 4 16 16 16
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {{4, 1}, {16, 3}}},
      // 1, two zeros, 1: plain
      {{1, 0, 0, 1}, {{1, 2}, {0, 2}}},
  };
  for (const auto& C : Cases) {
    BuildLengths(F.H.DistanceTree(), C.Freqs, 0);
    F.H.BitLengthTree().Reset();
    F.H.DistanceTree().CountLengthSymbols(F.H.BitLengthTree());
    std::vector<int32_t> Expected(19, 0);
    for (auto [Sym, N] : C.Counts) Expected[static_cast<size_t>(Sym)] = N;
    std::vector<int32_t> Got;
    for (int32_t S = 0; S < 19; ++S) Got.push_back(F.H.BitLengthTree().Frequencies()[S]);
    EXPECT_EQ(Got, Expected);
  }
  // 139 zeros before symbol 139 of the literal tree: 18 (138), then one 0.
  std::vector<int32_t> Lit(286, 0);
  Lit[139] = 5;
  Lit[256] = 1;
  BuildLengths(F.H.LiteralTree(), Lit, 0);
  F.H.BitLengthTree().Reset();
  F.H.LiteralTree().CountLengthSymbols(F.H.BitLengthTree());
  const auto& BlF = F.H.BitLengthTree().Frequencies();
  EXPECT_EQ(BlF[18], 2);  // 139 zeros = 138 + 1, then 116 zeros
  EXPECT_EQ(BlF[0], 1);
  EXPECT_EQ(BlF[1], 2);
  EXPECT_EQ(BlF[17] + BlF[16], 0);
}

TEST(Huffman, TallyReportsFull) {
  TzqEncoderFixture F;
  for (int32_t I = 1; I < TzqHuffman::BufferSize; ++I) {
    const bool Full = I % 2 ? F.H.TallyLit(static_cast<uint8_t>(I)) : F.H.TallyDist(1 + I % 32506, 3 + I % 256);
    ASSERT_FALSE(Full) << I;
  }
  EXPECT_TRUE(F.H.TallyDist(32506, 258));
  EXPECT_TRUE(F.H.IsFull());
  F.H.Reset();
  EXPECT_FALSE(F.H.IsFull());
  EXPECT_EQ(F.H.SymbolCount(), 0);
}

// ------------------------------------------------------------ block choice

namespace {

struct TzqTally {
  int32_t Distance, Value;  // Distance 0: Value is a literal; else a length
};

void Replay(TzqHuffman& H, const std::vector<TzqTally>& Tallies) {
  for (const auto& T : Tallies) {
    if (T.Distance == 0) {
      H.TallyLit(static_cast<uint8_t>(T.Value));
    } else {
      H.TallyDist(T.Distance, T.Value);
    }
  }
}

// The two costs the encoder compares, worked out from the trees' public
// steps: both exclude the three block-type bits; the dynamic cost also leaves
// out the extra bits of the repeat symbols 16, 17 and 18.
std::pair<int32_t, int32_t> Costs(const std::vector<TzqTally>& Tallies) {
  TzqEncoderFixture F;
  Replay(F.H, Tallies);
  TzqHuffmanTree &Lit = F.H.LiteralTree(), &Dist = F.H.DistanceTree(), &Bl = F.H.BitLengthTree();
  Lit.Frequencies()[256] += 1;
  int32_t Fixed = F.H.ExtraBits();
  for (int32_t S = 0; S < 286; ++S) Fixed += Lit.Frequencies()[S] * TzqHuffman::FixedLiteralLengths()[S];
  for (int32_t S = 0; S < 30; ++S) Fixed += Dist.Frequencies()[S] * 5;
  Lit.Build();
  Dist.Build();
  Lit.CountLengthSymbols(Bl);
  Dist.CountLengthSymbols(Bl);
  Bl.Build();
  int32_t BlCount = 4;
  for (int32_t R = 18; R >= 5; --R) {
    if (Bl.CodeLengths()[zqtest::CodeLengthOrder[R]] != 0) {
      BlCount = R + 1;
      break;
    }
  }
  const int32_t Dynamic =
      14 + 3 * BlCount + Bl.EncodedBitCount() + Lit.EncodedBitCount() + Dist.EncodedBitCount() + F.H.ExtraBits();
  return {Fixed, Dynamic};
}

// Block type of the first block in a stream (0 stored, 1 fixed, 2 dynamic).
int32_t FirstBlockType(const zqtest::Bytes& S) { return (S.at(0) >> 1) & 3; }

std::vector<TzqTally> RandomTallies(std::mt19937& Rng, int32_t N, int32_t Alphabet, bool Matches) {
  std::vector<TzqTally> T;
  for (int32_t I = 0; I < N; ++I) {
    if (Matches && Rng() % 3 == 0) {
      T.push_back({static_cast<int32_t>(1 + Rng() % 2000), static_cast<int32_t>(3 + Rng() % 40)});
    } else {
      T.push_back({0, static_cast<int32_t>(Rng() % static_cast<uint32_t>(Alphabet))});
    }
  }
  return T;
}

}  // namespace

TEST(Huffman, EmptyAndSingleLiteralBlocks) {
  TzqEncoderFixture F;
  TzqByteArray Window(16);
  F.H.FlushBlock(Window, 0, 0, true);
  EXPECT_EQ(F.Drain(), (zqtest::Bytes{0x03, 0x00}));

  Window[0] = 0x61;
  F.H.TallyLit(0x61);
  F.H.FlushBlock(Window, 0, 1, true);
  const zqtest::Bytes S = F.Drain();
  EXPECT_EQ(S.size(), 3u);
  EXPECT_EQ(FirstBlockType(S), 1);
  zqtest::Bytes Out;
  ASSERT_TRUE(zqtest::ZlibDecode(S, Out, -15));
  EXPECT_EQ(Out, zqtest::Bytes{0x61});
}

// 16384 random literals are stored when their bytes are at hand, and coded
// otherwise (a negative offset).
TEST(Huffman, StoredOnlyWithBytesAtHand) {
  const zqtest::Bytes Data = zqtest::RandomBytes(TzqHuffman::BufferSize, 3);
  TzqByteArray Window(TzqHuffman::BufferSize);
  std::memcpy(Window.data(), Data.data(), Data.size());
  for (int32_t Offset : {0, -1}) {
    TzqEncoderFixture F;
    for (uint8_t B : Data) F.H.TallyLit(B);
    F.H.FlushBlock(Window, Offset, TzqHuffman::BufferSize, true);
    const zqtest::Bytes S = F.Drain();
    zqtest::Bytes Out;
    ASSERT_TRUE(zqtest::ZlibDecode(S, Out, -15));
    EXPECT_EQ(Out, Data);
    if (Offset == 0) {
      EXPECT_EQ(FirstBlockType(S), 0);
      EXPECT_EQ(S.size(), 16389u);
    } else {
      EXPECT_NE(FirstBlockType(S), 0);
    }
  }
}

// Stored is chosen only when strictly smaller; fixed wins a tie with dynamic.
TEST(Huffman, BlockFormChoice) {
  std::mt19937 Rng(11);
  bool SawTie = false, SawDynamic = false, SawFixed = false;
  for (int32_t Round = 0; Round < 4000; ++Round) {
    const int32_t N = 1 + static_cast<int32_t>(Rng() % 60);
    const auto Tallies = RandomTallies(Rng, N, 1 + static_cast<int32_t>(Rng() % 256), Round % 2 == 0);
    const auto [Fixed, Dynamic] = Costs(Tallies);
    const int32_t Best = std::min(Fixed, Dynamic);
    const int32_t Expected = Fixed <= Dynamic ? 1 : 2;
    SawTie |= Fixed == Dynamic;
    SawDynamic |= Expected == 2;
    SawFixed |= Expected == 1;
    TzqByteArray Window(1024);
    // Length + 4 = Best / 8 is not enough for the stored form ...
    const int32_t NotStored = (Best >> 3) - 4;
    if (NotStored >= 0) {
      TzqEncoderFixture F;
      Replay(F.H, Tallies);
      F.H.FlushBlock(Window, 0, NotStored, false);
      ASSERT_EQ(FirstBlockType(F.Drain()), Expected) << Round;
    }
    // ... one byte less is.
    if (NotStored >= 1) {
      TzqEncoderFixture F;
      Replay(F.H, Tallies);
      F.H.FlushBlock(Window, 0, NotStored - 1, false);
      ASSERT_EQ(FirstBlockType(F.Drain()), 0) << Round;
    }
    if (SawTie && SawDynamic && SawFixed && Round > 500) break;
  }
  EXPECT_TRUE(SawTie);
  EXPECT_TRUE(SawDynamic);
  EXPECT_TRUE(SawFixed);
}

// Blocks of every form decode back through zlib, including long matches and
// far distances.
TEST(Huffman, BlocksDecode) {
  std::mt19937 Rng(12);
  for (int32_t Round = 0; Round < 40; ++Round) {
    const int32_t N = 1 + static_cast<int32_t>(Rng() % 3000);
    zqtest::Bytes Data;
    TzqEncoderFixture F;
    for (int32_t I = 0; I < N; ++I) {
      if (Data.size() > 10 && Rng() % 2 == 0) {
        const int32_t Dist = 1 + static_cast<int32_t>(Rng() % std::min<size_t>(Data.size(), 32767));
        const int32_t Len = Rng() % 4 == 0 ? 258 : 3 + static_cast<int32_t>(Rng() % 256);
        for (int32_t K = 0; K < Len; ++K) Data.push_back(Data[Data.size() - static_cast<size_t>(Dist)]);
        F.H.TallyDist(Dist, Len);
      } else {
        const uint8_t B = static_cast<uint8_t>(Rng() % (Round % 2 ? 256 : 20));
        Data.push_back(B);
        F.H.TallyLit(B);
      }
    }
    TzqByteArray Window(1);
    F.H.FlushBlock(Window, -1, static_cast<int32_t>(Data.size()), true);
    zqtest::Bytes Out;
    ASSERT_TRUE(zqtest::ZlibDecode(F.Drain(), Out, -15)) << Round;
    EXPECT_EQ(Out, Data) << Round;
  }
}
