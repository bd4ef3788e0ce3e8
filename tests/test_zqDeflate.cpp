#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "testutil.h"
#include "zqDeflate.h"

using namespace zq;
using zqtest::AllSymbols;
using zqtest::Bytes;
using zqtest::ErrorCodeOf;
using zqtest::Lit;
using zqtest::Match;
using zqtest::TzqBlock;
using zqtest::TzqSymbol;
using zqtest::TzqTraceReader;

namespace {

struct TzqRunOptions {
  int32_t Level = 6;
  bool NoWrapper = true;
  TzqCompressionStrategy Strategy = csDefault;
  size_t InSlice = SIZE_MAX;  // input handed over in ranges of this size
  int32_t OutSlice = 16384;   // output pulled in arrays of this size
  bool FinishWithLastInput = false;  // Finish before pulling the last range
  const Bytes* History = nullptr;    // preset history, loaded before any input
  TzqDeflaterFootprint Footprint = dfFast;
};

// Compresses In through the public calling order and returns the stream.
Bytes Compress(const Bytes& In, const TzqRunOptions& O = {}) {
  TzqDeflater D(O.Level, O.NoWrapper, O.Footprint);
  D.SetStrategy(O.Strategy);
  if (O.History) D.SetDictionary(O.History->data(), 0, static_cast<int32_t>(O.History->size()));
  Bytes Out;
  TzqByteArray Chunk(O.OutSlice + 3);
  auto Pull = [&] {
    const int32_t N = D.Deflate(Chunk, 3, O.OutSlice);
    EXPECT_GE(N, 0);
    EXPECT_LE(N, O.OutSlice);
    Out.insert(Out.end(), Chunk.data() + 3, Chunk.data() + 3 + N);
    return N;
  };
  for (size_t Pos = 0; Pos < In.size();) {
    const size_t N = std::min(O.InSlice, In.size() - Pos);
    D.SetInput(In.data(), static_cast<int32_t>(Pos), static_cast<int32_t>(N));
    Pos += N;
    if (O.FinishWithLastInput && Pos == In.size()) break;
    while (!D.NeedsInput()) Pull();
  }
  D.Finish();
  for (int Guard = 0; !D.Finished(); ++Guard) {
    Pull();
    if (Guard > 1000000) {
      ADD_FAILURE() << "never finished";
      break;
    }
  }
  return Out;
}

Bytes Decode(const Bytes& Stream, bool NoWrapper) {
  Bytes Out;
  EXPECT_TRUE(zqtest::ZlibDecode(Stream, Out, NoWrapper ? -15 : 15));
  return Out;
}

// Splits a stream of stored blocks into (final bit, LEN) pairs, checking
// NLEN and that the blocks cover exactly the stream.
std::vector<std::pair<bool, int32_t>> StoredBlocks(const Bytes& S, size_t Begin, size_t End) {
  std::vector<std::pair<bool, int32_t>> Blocks;
  size_t P = Begin;
  while (P < End) {
    EXPECT_TRUE(S[P] == 0 || S[P] == 1) << "block header at " << P;
    const int32_t Len = S[P + 1] | (S[P + 2] << 8);
    const int32_t NLen = S[P + 3] | (S[P + 4] << 8);
    EXPECT_EQ(Len ^ 0xFFFF, NLen);
    Blocks.emplace_back(S[P] == 1, Len);
    P += 5 + static_cast<size_t>(Len);
  }
  EXPECT_EQ(P, End);
  return Blocks;
}

// Bytes in which no three-byte string occurs twice, so that every match the
// compressor finds is one the test planted. Positions listed in Copies are
// copied from earlier in the data instead. A 64-letter alphabet keeps the
// data compressible enough that it is not sent as stored blocks.
Bytes UniqueTrigrams(size_t N, const std::vector<std::pair<size_t, size_t>>& Copies = {}, uint32_t Seed = 7) {
  std::vector<bool> Seen(1u << 24);
  std::vector<int64_t> CopyFrom(N, -1);
  for (auto [From, To] : Copies) CopyFrom[To] = static_cast<int64_t>(From);
  uint32_t Rng = Seed;
  Bytes B;
  for (size_t I = 0; I < N; ++I) {
    if (CopyFrom[I] >= 0) {
      B.push_back(B[static_cast<size_t>(CopyFrom[I])]);
      continue;
    }
    for (int32_t Try = 0;; ++Try) {
      if (Try > 10000) throw std::runtime_error("no unused trigram");
      Rng = Rng * 1103515245u + 12345u;
      const uint8_t C = static_cast<uint8_t>('0' + ((Rng >> 16) & 63));
      if (I < 2) {
        B.push_back(C);
        break;
      }
      const uint32_t T = (uint32_t{B[I - 2]} << 16) | (uint32_t{B[I - 1]} << 8) | C;
      if (!Seen[T]) {
        B.push_back(C);
        break;
      }
    }
    if (I >= 2) Seen[(uint32_t{B[I - 2]} << 16) | (uint32_t{B[I - 1]} << 8) | B[I]] = true;
  }
  return B;
}

// Data of Total bytes with one planted copy of Len bytes from Distance back,
// starting at Pos. The copy is the only repeated three-byte string, and no
// position between the original and the copy shares its hash chain, so the
// original is the head of its chain when the copy is reached.
Bytes Planted(size_t Total, size_t Pos, size_t Distance, size_t Len) {
  std::vector<std::pair<size_t, size_t>> Copies;
  for (size_t K = 0; K < Len; ++K) Copies.emplace_back(Pos - Distance + K, Pos + K);
  auto Hash = [](const Bytes& B, size_t P) { return ((B[P] << 10) ^ (B[P + 1] << 5) ^ B[P + 2]) & 32767; };
  for (uint32_t Seed = 1;; ++Seed) {
    const Bytes B = UniqueTrigrams(Total, Copies, Seed);
    std::unordered_map<uint32_t, size_t> First;
    bool Ok = true;
    for (size_t P = 0; Ok && P + 3 <= B.size(); ++P) {
      const uint32_t T = (uint32_t{B[P]} << 16) | (uint32_t{B[P + 1]} << 8) | B[P + 2];
      const auto [It, New] = First.emplace(T, P);
      if (!New) Ok = P >= Pos && P + 3 <= Pos + Len && It->second == P - Distance;
    }
    for (size_t P = Pos - Distance + 1; Ok && P < Pos; ++P) Ok = Hash(B, P) != Hash(B, Pos);
    if (Ok) return B;
  }
}

std::vector<TzqSymbol> MatchesOf(const std::vector<TzqSymbol>& All) {
  std::vector<TzqSymbol> M;
  for (const auto& S : All)
    if (S.Literal < 0) M.push_back(S);
  return M;
}

}  // namespace

// ------------------------------------------------------------ stored path

TEST(Deflate, EmptyStoredStreams) {
  EXPECT_EQ(Compress({}, {.Level = 0, .NoWrapper = true}), (Bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(Compress({}, {.Level = 0, .NoWrapper = false}),
            (Bytes{0x78, 0xDA, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}));
}

TEST(Deflate, ZlibHeaderPerLevel) {
  const std::pair<int32_t, uint16_t> Cases[] = {{-1, 0x789C}, {0, 0x78DA}, {1, 0x7801}, {2, 0x7801},
                                                {3, 0x785E}, {4, 0x785E}, {5, 0x789C}, {6, 0x789C},
                                                {7, 0x78DA}, {8, 0x78DA}, {9, 0x78DA}};
  for (auto [Level, Header] : Cases) {
    TzqDeflater D(Level, false);
    TzqByteArray Out(2);
    ASSERT_EQ(D.Deflate(Out, 0, 2), 2) << Level;
    EXPECT_EQ((Out[0] << 8) | Out[1], Header) << Level;
    EXPECT_EQ(((Out[0] << 8) | Out[1]) % 31, 0);
  }
}

// 65531 + N bytes at once give a full non-final block and a final one of N
// bytes, whatever the wrapper.
TEST(Deflate, StoredSplitAtMaxBlock) {
  for (bool NoWrapper : {true, false}) {
    for (int32_t N : {1, 4, 5, 1000, 32505}) {
      const Bytes In = zqtest::RandomBytes(static_cast<size_t>(MaxStoredBlock + N), static_cast<uint32_t>(N));
      const Bytes S = Compress(In, {.Level = 0, .NoWrapper = NoWrapper});
      const size_t Begin = NoWrapper ? 0 : 2, End = S.size() - (NoWrapper ? 0 : 4);
      EXPECT_EQ(StoredBlocks(S, Begin, End),
                (std::vector<std::pair<bool, int32_t>>{{false, MaxStoredBlock}, {true, N}}));
      EXPECT_EQ(Decode(S, NoWrapper), In);
    }
  }
}

// A final stored block longer than 65527 bytes leaves the trailer no room in
// a 64 KiB buffer; the stream must still be complete and correct. (Finish
// comes right after SetInput, so the whole range is one final block.)
TEST(Deflate, ZlibTrailerAfterLongFinalStoredBlock) {
  for (int32_t Len : {65527, 65528, 65530, MaxStoredBlock}) {
    const Bytes In = zqtest::RandomBytes(static_cast<size_t>(Len), 3);
    for (int32_t OutSlice : {1, 7, 65536, 200000}) {
      const Bytes S =
          Compress(In, {.Level = 0, .NoWrapper = false, .OutSlice = OutSlice, .FinishWithLastInput = true});
      EXPECT_EQ(S.size(), static_cast<size_t>(2 + 5 + Len + 4));
      EXPECT_EQ(Decode(S, false), In);
    }
  }
}

// Small ranges are collected: nothing is written before 32506 bytes have
// gathered in a block that starts in the lower half of the window.
TEST(Deflate, StoredCollectsSmallInputs) {
  TzqDeflater D(0, true);
  const Bytes In = zqtest::TextBytes(40000, 2);
  TzqByteArray Out(100000);
  int32_t Written = 0;
  size_t Pos = 0;
  for (; Pos + 1000 <= In.size(); Pos += 1000) {
    D.SetInput(In.data(), static_cast<int32_t>(Pos), 1000);
    const int32_t N = D.Deflate(Out, Written, 100000 - Written);
    EXPECT_TRUE(D.NeedsInput());
    Written += N;
    if (Pos + 1000 < static_cast<size_t>(TzqDeflaterEngine::MaxDistance)) {
      EXPECT_EQ(Written, 0) << Pos;
    }
    if (Written > 0) break;
  }
  // The first block holds exactly the 33000 bytes taken when it was written.
  ASSERT_EQ(Written, 5 + 33000);
  EXPECT_EQ(Out[0], 0x00);
  EXPECT_EQ(Out[1] | (Out[2] << 8), 33000);
}

TEST(Deflate, SetInputErrors) {
  const Bytes In(100, 1);
  {
    TzqDeflater D(0, true);
    D.SetInput(In.data(), 0, 100);
    EXPECT_FALSE(D.NeedsInput());
    EXPECT_EQ(ErrorCodeOf([&] { D.SetInput(In.data(), 0, 10); }), -101);
    TzqByteArray Out(10);
    D.Deflate(Out, 0, 10);
    EXPECT_TRUE(D.NeedsInput());
    D.SetInput(In.data(), 0, 10);  // accepted once the range is taken
  }
  for (auto [Offset, Count] : {std::pair{0, -1}, {-1, 5}, {INT32_MAX, 1}, {1, INT32_MAX}}) {
    TzqDeflater D(6, true);
    EXPECT_EQ(ErrorCodeOf([&, Offset = Offset, Count = Count] { D.SetInput(In.data(), Offset, Count); }), -106);
    EXPECT_TRUE(D.NeedsInput());  // nothing changed
  }
  {
    TzqDeflater D(6, true);
    D.Finish();
    EXPECT_EQ(ErrorCodeOf([&] { D.SetInput(In.data(), 0, 1); }), -109);
  }
  {
    TzqDeflater D(6, true);
    D.SetInput(In.data(), 5, 0);  // an empty range is fine
    EXPECT_TRUE(D.NeedsInput());
    EXPECT_EQ(ErrorCodeOf([&] { D.SetInput(nullptr, 0, 5); }), -106);
    EXPECT_EQ(ErrorCodeOf([&] { D.SetStrategy(static_cast<TzqCompressionStrategy>(5)); }), -106);
  }
}

// An output range outside the array raises and changes nothing: the stream
// that follows is the one an untouched deflater makes.
TEST(Deflate, OutputRangeOutsideTheArray) {
  const Bytes In = zqtest::TextBytes(20000, 3);
  const Bytes Expected = Compress(In, {.Level = 6, .NoWrapper = false});
  for (auto [Offset, Length] : {std::pair{0, 101}, {-1, 10}, {50, 51}, {101, 0}, {0, -1}, {INT32_MAX, 2}}) {
    TzqDeflater D(6, false);
    TzqByteArray Out(100);
    D.SetInput(In.data(), 0, static_cast<int32_t>(In.size()));
    D.Finish();
    EXPECT_EQ(ErrorCodeOf([&, Offset = Offset, Length = Length] { D.Deflate(Out, Offset, Length); }), -106)
        << Offset << " " << Length;
    TzqByteArray Big(static_cast<int32_t>(In.size()) + 1000);
    const int32_t N = D.Deflate(Big, 0, Big.Length());
    EXPECT_TRUE(D.Finished());
    EXPECT_EQ(Bytes(Big.data(), Big.data() + N), Expected);
  }
}

TEST(Deflate, LevelValidation) {
  for (int32_t Bad : {-2, 13, 100, INT32_MIN}) {
    EXPECT_EQ(ErrorCodeOf([&] { TzqDeflater D(Bad, true); }), -106) << Bad;
    TzqDeflater D(3, true);
    EXPECT_EQ(ErrorCodeOf([&] { D.SetLevel(Bad); }), -106) << Bad;
  }
  // -1 is level 6: the same header and the same stream.
  const Bytes In = zqtest::TextBytes(5000, 9);
  EXPECT_EQ(Compress(In, {.Level = -1, .NoWrapper = false}), Compress(In, {.Level = 6, .NoWrapper = false}));
  TzqDeflater D(0, false);
  D.SetLevel(-1);
  TzqByteArray Out(2);
  D.Deflate(Out, 0, 2);
  EXPECT_EQ(Out[1], 0x9C);
}

// Finished needs a Deflate call with more room than what is pending; when
// the last bytes fill the array exactly, one more call returning 0 is needed.
TEST(Deflate, FinishedAndExactOutput) {
  TzqDeflater D(0, true);
  TzqByteArray Out(16);
  EXPECT_EQ(D.Deflate(Out, 0, 0), 0);
  D.Finish();
  EXPECT_FALSE(D.Finished());
  EXPECT_EQ(D.Deflate(Out, 0, 0), 0);
  EXPECT_EQ(D.Deflate(Out, 0, 5), 5);
  EXPECT_FALSE(D.Finished());
  EXPECT_EQ(D.Deflate(Out, 5, 5), 0);
  EXPECT_TRUE(D.Finished());
  EXPECT_EQ(D.Deflate(Out, 0, 16), 0);
  EXPECT_TRUE(D.Finished());

  // One byte at a time.
  TzqDeflater Z(0, false);
  Z.Finish();
  Bytes S;
  while (!Z.Finished()) {
    const int32_t N = Z.Deflate(Out, 2, 1);
    if (N) S.push_back(Out[2]);
  }
  EXPECT_EQ(S, (Bytes{0x78, 0xDA, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}));
}

// Reset starts a new stream with the same level and strategy.
TEST(Deflate, ResetStartsOver) {
  const Bytes A = zqtest::TextBytes(200000, 4), B = zqtest::RandomBytes(3000, 4);
  for (int32_t Level : {0, 1, 6}) {
    for (bool Abandon : {false, true}) {
      TzqDeflater D(Level, false);
      TzqByteArray Out(1 << 18);
      D.SetInput(A.data(), 0, static_cast<int32_t>(A.size()));
      // Abandon mid-stream, after all input was taken or with some still waiting.
      if (Abandon) {
        D.Deflate(Out, 0, 100);
      } else {
        while (!D.NeedsInput()) D.Deflate(Out, 0, 100);
      }
      D.Reset();
      D.SetInput(B.data(), 0, static_cast<int32_t>(B.size()));
      D.Finish();
      int32_t N = 0;
      while (!D.Finished()) N += D.Deflate(Out, N, Out.Length() - N);
      EXPECT_EQ(Bytes(Out.data(), Out.data() + N), Compress(B, {.Level = Level, .NoWrapper = false}));
    }
  }
}

TEST(Deflate, StoredRoundTrips) {
  const Bytes Sources[] = {
      zqtest::RandomBytes(70000, 11),
      zqtest::TextBytes(1200000, 12),
      zqtest::CorpusBytes("bible.txt", 1100000),
  };
  for (const Bytes& In : Sources) {
    for (bool NoWrapper : {true, false}) {
      for (auto [InSlice, OutSlice] : {std::pair<size_t, int32_t>{SIZE_MAX, 16384}, {4093, 777}, {65537, 65536}}) {
        const Bytes S = Compress(In, {.Level = 0, .NoWrapper = NoWrapper, .InSlice = InSlice, .OutSlice = OutSlice});
        EXPECT_EQ(Decode(S, NoWrapper), In) << In.size() << " " << InSlice;
      }
    }
  }
}

// ---------------------------------------------------------- matching

TEST(Deflate, SymbolsOfOneLongRun) {
  const Bytes In(1000, 'x');
  std::vector<TzqSymbol> Greedy = {Lit('x'), Match(1, 258), Match(258, 258), Match(258, 258), Match(258, 225)};
  std::vector<TzqSymbol> Lazy = {Lit('x'), Match(1, 258), Match(1, 258), Match(1, 258), Match(1, 225)};
  std::vector<TzqSymbol> Literals(1000, Lit('x'));
  const struct {
    int32_t Level;
    TzqCompressionStrategy Strategy;
    const std::vector<TzqSymbol>& Expected;
  } Cases[] = {
      {1, csDefault, Greedy}, {4, csDefault, Greedy}, {6, csDefault, Lazy},   {9, csRLE, Lazy},
      {6, csFixed, Lazy},     {1, csHuffman, Literals}, {6, csHuffman, Literals}, {9, csHuffman, Literals},
  };
  for (const auto& C : Cases) {
    const Bytes S = Compress(In, {.Level = C.Level, .Strategy = C.Strategy});
    EXPECT_EQ(AllSymbols(TzqTraceReader(S).Blocks()), C.Expected) << C.Level << " " << int(C.Strategy);
  }
}

// Short inputs give literals only; no input gives the empty fixed block 03 00.
TEST(Deflate, TinyInputs) {
  for (int32_t Level = 1; Level <= 9; ++Level) {
    EXPECT_EQ(Compress({}, {.Level = Level}), (Bytes{0x03, 0x00})) << Level;
    for (const Bytes& In : {Bytes{7}, Bytes{7, 7}, Bytes{1, 2, 1, 2, 1}}) {
      const Bytes S = Compress(In, {.Level = Level});
      const auto Blocks = TzqTraceReader(S).Blocks();
      ASSERT_EQ(Blocks.size(), 1u);
      EXPECT_EQ(Blocks[0].Type, 1);
      EXPECT_TRUE(MatchesOf(Blocks[0].Symbols).empty() || In.size() == 5);
      EXPECT_EQ(Decode(S, true), In);
    }
  }
}

// Which planted repeats are sent as matches, by level and strategy: the lazy
// levels drop 3-byte matches more than 4096 back, csFiltered drops every
// match up to 5 bytes on the lazy levels, and nothing is found more than
// 32506 bytes back.
TEST(Deflate, PlantedRepeats) {
  const struct {
    size_t Distance, Len;
    int32_t Level;
    TzqCompressionStrategy Strategy;
    bool Matched;
  } Cases[] = {
      {4096, 3, 6, csDefault, true},   {4097, 3, 6, csDefault, false},  {4097, 3, 5, csDefault, false},
      {4097, 3, 9, csDefault, false},  {4097, 4, 6, csDefault, true},   {4097, 3, 1, csDefault, true},
      {20000, 3, 4, csDefault, true},  {100, 5, 6, csFiltered, false},  {100, 6, 6, csFiltered, true},
      {100, 3, 1, csFiltered, true},   {100, 5, 6, csDefault, true},    {32506, 3, 1, csDefault, true},
      {32506, 4, 6, csDefault, true},  {32507, 3, 1, csDefault, false}, {32507, 8, 6, csDefault, false},
      {32507, 8, 9, csDefault, false}, {100, 8, 3, csHuffman, false},
  };
  for (const auto& C : Cases) {
    const size_t Pos = C.Distance + 1000;
    const Bytes In = Planted(Pos + 2000, Pos, C.Distance, C.Len);
    const Bytes S = Compress(In, {.Level = C.Level, .Strategy = C.Strategy});
    const auto Matches = MatchesOf(AllSymbols(TzqTraceReader(S).Blocks()));
    if (C.Matched) {
      EXPECT_EQ(Matches, std::vector<TzqSymbol>{Match(static_cast<int32_t>(C.Distance), static_cast<int32_t>(C.Len))})
          << C.Distance << " " << C.Len << " level " << C.Level;
    } else {
      EXPECT_TRUE(Matches.empty()) << C.Distance << " " << C.Len << " level " << C.Level;
    }
    EXPECT_EQ(Decode(S, true), In);
  }
}

// A block without matches sends the distance lengths 0, 1, 1 (HDIST = 2):
// two filler leaves make up a complete code.
TEST(Deflate, DistanceFillerLeaves) {
  const Bytes In = zqtest::TextBytes(20000, 5);
  const auto Blocks = TzqTraceReader(Compress(In, {.Level = 6, .Strategy = csHuffman})).Blocks();
  ASSERT_FALSE(Blocks.empty());
  for (const auto& B : Blocks) {
    ASSERT_EQ(B.Type, 2);
    EXPECT_EQ(B.HDist, 2);
    EXPECT_EQ(std::vector<int32_t>(B.DistLengths.begin(), B.DistLengths.begin() + 3), (std::vector<int32_t>{0, 1, 1}));
  }
}

// Blocks close after 16384 symbols; a block of incompressible literals is
// stored, and every block covers exactly the bytes of its symbols.
TEST(Deflate, BlocksOf16384Symbols) {
  const Bytes Random = zqtest::RandomBytes(40000, 8);
  for (int32_t Level : {1, 6}) {
    const Bytes S = Compress(Random, {.Level = Level, .Strategy = csHuffman});
    Bytes Out;
    const auto Blocks = TzqTraceReader(S).Blocks(&Out);
    ASSERT_EQ(Blocks.size(), 3u);
    EXPECT_EQ(Blocks[0].Type, 0);
    EXPECT_EQ(Blocks[0].Symbols.size(), 16384u);
    EXPECT_EQ(Blocks[1].Symbols.size(), 16384u);
    EXPECT_EQ(Out, Random);
  }
  // Text: symbol counts per block (matches included) are 16384 except the last.
  const Bytes Text = zqtest::TextBytes(400000, 8);
  for (int32_t Level : {2, 7}) {
    const Bytes S = Compress(Text, {.Level = Level});
    const auto Blocks = TzqTraceReader(S).Blocks();
    ASSERT_GT(Blocks.size(), 1u);
    for (size_t I = 0; I + 1 < Blocks.size(); ++I) {
      EXPECT_EQ(Blocks[I].Symbols.size(), Blocks[I].Type == 0 ? Blocks[I].Symbols.size() : 16384u);
      EXPECT_FALSE(Blocks[I].Final);
    }
    EXPECT_TRUE(Blocks.back().Final);
  }
}

// ---------------------------------------------------------- round trips

// Every level and strategy, input whole and in odd slices, output pulled in
// odd sizes, raw and wrapped: zlib decodes the input back.
TEST(Deflate, RoundTripsAllLevelsAndStrategies) {
  Bytes Mixed = zqtest::TextBytes(90000, 21);
  const Bytes Runs = zqtest::RunBytes(80000, 22), Random = zqtest::RandomBytes(50000, 23);
  Mixed.insert(Mixed.end(), Runs.begin(), Runs.end());
  Mixed.insert(Mixed.end(), Random.begin(), Random.end());
  Mixed.insert(Mixed.end(), 70000, 0);
  Mixed.insert(Mixed.end(), Runs.begin(), Runs.end());
  for (int32_t Level = 0; Level <= 9; ++Level) {
    for (auto Strategy : {csDefault, csFiltered, csHuffman, csRLE, csFixed}) {
      const Bytes Whole = Compress(Mixed, {.Level = Level, .Strategy = Strategy});
      EXPECT_EQ(Decode(Whole, true), Mixed) << Level << " " << int(Strategy);
      const bool NoWrapper = (Level + Strategy) % 2 == 0;
      const Bytes Sliced = Compress(Mixed, {.Level = Level, .NoWrapper = NoWrapper, .Strategy = Strategy,
                                            .InSlice = 7919, .OutSlice = 333});
      EXPECT_EQ(Decode(Sliced, NoWrapper), Mixed) << Level << " " << int(Strategy);
      // Apart from where stored blocks are cut, slicing changes nothing.
      if (Level >= 5 && NoWrapper) {
        EXPECT_EQ(Sliced, Whole) << Level << " " << int(Strategy);
      }
    }
  }
}

// A few megabytes of real data at the levels that matter most.
TEST(Deflate, RoundTripsCorpus) {
  const char* Files[] = {"bible.txt", "gdb-x86_64.elf", "gtk3-gir.xml", "ladybird.ppm", "jpeg-gz.tar"};
  for (const char* F : Files) {
    const Bytes In = zqtest::CorpusBytes(F, 700000);
    if (In.empty()) GTEST_SKIP() << "corpus missing";
    for (int32_t Level : {1, 6, 9}) {
      const Bytes S = Compress(In, {.Level = Level, .NoWrapper = Level != 6, .InSlice = 100003});
      EXPECT_EQ(Decode(S, Level != 6), In) << F << " " << Level;
      // Within a few percent of zlib at the same level.
      const Bytes Z = zqtest::ZlibEncode(In, Level, -15);
      EXPECT_LT(S.size(), Z.size() * 103 / 100 + 64) << F << " " << Level;
    }
  }
}

// Finish may come before the input has been taken; every level still writes
// all of it, the stored level included (a final block written too early
// would drop the rest).
TEST(Deflate, FinishWithInputPending) {
  const Bytes In = zqtest::TextBytes(300000, 31);
  for (int32_t Level = 0; Level <= 9; Level += Level == 0 ? 1 : 4) {
    const Bytes S = Compress(In, {.Level = Level, .NoWrapper = false, .OutSlice = 1000, .FinishWithLastInput = true});
    EXPECT_EQ(Decode(S, false), In) << Level;
    EXPECT_EQ(S, Compress(In, {.Level = Level, .NoWrapper = false})) << Level;
  }
}

// Changing the level in the middle of a stream closes the block collected so
// far and goes on with the new compression function.
// A compact deflater writes the same bytes, its pending buffer growing when
// a change writes a block behind one still waiting (the small output slice).
TEST(Deflate, LevelChangesMidStream) {
  const Bytes In = zqtest::TextBytes(400000, 41);
  const int32_t Levels[] = {0, 1, 6, 0, 9, 3, 0, 5};
  Bytes Fast;
  for (auto [OutSlice, Footprint] :
       {std::pair{100, dfFast}, {1 << 17, dfFast}, {100, dfCompact}, {1 << 17, dfCompact}}) {
    TzqDeflater D(Levels[0], false, Footprint);
    Bytes S;
    TzqByteArray Out(OutSlice);
    const size_t Part = In.size() / 8;
    for (size_t I = 0; I < 8; ++I) {
      D.SetLevel(Levels[I]);
      D.SetInput(In.data(), static_cast<int32_t>(I * Part), static_cast<int32_t>(I == 7 ? In.size() - 7 * Part : Part));
      while (!D.NeedsInput()) {
        const int32_t N = D.Deflate(Out, 0, OutSlice);
        S.insert(S.end(), Out.data(), Out.data() + N);
      }
    }
    D.Finish();
    while (!D.Finished()) {
      const int32_t N = D.Deflate(Out, 0, OutSlice);
      S.insert(S.end(), Out.data(), Out.data() + N);
    }
    EXPECT_EQ(Decode(S, false), In) << OutSlice;
    if (Footprint == dfFast) Fast = S;
    EXPECT_EQ(S, Fast) << OutSlice << " " << int(Footprint);
  }
}

// ---------------------------------------------------------- preset history

namespace {

// zlib as the oracle for streams that start with a history: raw streams get
// it before the first byte, wrapped ones when zlib asks for it (which also
// checks the dictionary id in the header).
bool ZlibDecodeWithHistory(const Bytes& In, const Bytes& History, bool NoWrapper, Bytes& Out) {
  Out.clear();
  z_stream S{};
  if (inflateInit2(&S, NoWrapper ? -15 : 15) != Z_OK) return false;
  bool Ok = !NoWrapper || inflateSetDictionary(&S, History.data(), static_cast<uInt>(History.size())) == Z_OK;
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  Bytes Chunk(65536);
  int R = Z_OK;
  while (Ok && R != Z_STREAM_END) {
    S.next_out = Chunk.data();
    S.avail_out = static_cast<uInt>(Chunk.size());
    R = inflate(&S, Z_NO_FLUSH);
    if (R == Z_NEED_DICT && !NoWrapper)
      Ok = inflateSetDictionary(&S, History.data(), static_cast<uInt>(History.size())) == Z_OK;
    else
      Ok = R == Z_OK || R == Z_STREAM_END;
    Out.insert(Out.end(), Chunk.data(), S.next_out);
    if (R == Z_OK && S.avail_in == 0 && S.avail_out != 0) break;
  }
  inflateEnd(&S);
  return Ok && R == Z_STREAM_END;
}

}  // namespace

// Data compressed after a history decodes with that history, through zlib and
// through the trace reader with the history in front (which shows that the
// matches really reach into it), at every compression function, raw and
// wrapped, for a short history and one longer than the window keeps.
TEST(Deflate, HistoryRoundTrips) {
  const Bytes Text = zqtest::TextBytes(120000, 51);
  const Bytes Long(Text.begin(), Text.begin() + 50000);
  const Bytes Short(Text.begin() + 40000, Text.begin() + 40010);
  const Bytes Body(Text.begin() + 50000, Text.end());
  const Bytes Tiny = {Text[50000]};
  const struct {
    const Bytes& History;
    const Bytes& Data;
  } Cases[] = {{Long, Body}, {Short, Body}, {Long, Tiny}, {Long, {}}};
  for (const auto& C : Cases) {
    for (int32_t Level : {0, 1, 3, 6, 9}) {
      for (bool NoWrapper : {true, false}) {
        const Bytes S = Compress(C.Data, {.Level = Level, .NoWrapper = NoWrapper, .InSlice = 30011,
                                          .OutSlice = 1000, .History = &C.History});
        const auto Where = ::testing::Message() << C.History.size() << "+" << C.Data.size() << " level " << Level
                                                << (NoWrapper ? " raw" : " zlib");
        Bytes Out;
        EXPECT_TRUE(ZlibDecodeWithHistory(S, C.History, NoWrapper, Out)) << Where;
        EXPECT_EQ(Out, C.Data) << Where;
        if (NoWrapper) {
          Bytes Traced = C.History;
          TzqTraceReader(S).Blocks(&Traced);
          EXPECT_EQ(Bytes(Traced.begin() + static_cast<ptrdiff_t>(C.History.size()), Traced.end()), C.Data) << Where;
        }
      }
    }
  }
}

// A history makes a repeat of it cheap; without one the bytes are the same as
// ever, and Reset forgets a history.
TEST(Deflate, HistoryIsUsed) {
  const Bytes A = zqtest::RandomBytes(20000, 52);
  const Bytes B(A.begin() + 1000, A.begin() + 19000);
  for (int32_t Level : {1, 6, 9}) {
    const Bytes Plain = Compress(B, {.Level = Level});
    const Bytes Primed = Compress(B, {.Level = Level, .History = &A});
    EXPECT_GT(Plain.size(), B.size()) << Level;  // random bytes: stored
    EXPECT_LT(Primed.size(), 200u) << Level;     // one long run of matches
    const auto Matches = MatchesOf(AllSymbols(TzqTraceReader(Primed).Blocks()));
    ASSERT_FALSE(Matches.empty()) << Level;
    EXPECT_EQ(Matches.front().Distance, 19000) << Level;

    TzqDeflater D(Level, true);
    const Bytes Other = zqtest::TextBytes(5000, 53);
    D.SetDictionary(Other.data(), 0, static_cast<int32_t>(Other.size()));
    D.Reset();
    D.SetInput(B.data(), 0, static_cast<int32_t>(B.size()));
    D.Finish();
    TzqByteArray Out(1 << 16);
    int32_t N = 0;
    while (!D.Finished()) N += D.Deflate(Out, N, Out.Length() - N);
    EXPECT_EQ(Bytes(Out.data(), Out.data() + N), Plain) << Level;
  }
}

// The last two history bytes can only go into the hash chains once input
// completes their first three bytes; they are inserted then, so a repeat that
// starts there is found like any other. The planted copy starts Back bytes
// before the end of the history.
TEST(Deflate, HistoryTailIsMatched) {
  for (size_t Back : {1, 2, 3}) {
    const size_t Pos = 2000, Distance = 1000, Len = 12;
    const Bytes X = Planted(3000, Pos, Distance, Len);
    const size_t Split = Pos - Distance + Back;
    const Bytes History(X.begin(), X.begin() + static_cast<ptrdiff_t>(Split));
    const Bytes Data(X.begin() + static_cast<ptrdiff_t>(Split), X.end());
    for (int32_t Level : {1, 6}) {
      const Bytes S = Compress(Data, {.Level = Level, .History = &History});
      const auto Matches = MatchesOf(AllSymbols(TzqTraceReader(S).Blocks()));
      EXPECT_EQ(Matches, (std::vector<TzqSymbol>{Match(static_cast<int32_t>(Distance), static_cast<int32_t>(Len))}))
          << "back " << Back << " level " << Level;
    }
  }
}

// A history belongs to the start of a stream.
TEST(Deflate, HistoryErrors) {
  const Bytes H(100, 7);
  const std::pair<const char*, std::function<void(TzqDeflater&)>> Misuse[] = {
      {"after input", [&](TzqDeflater& D) { D.SetInput(H.data(), 0, 10); }},
      {"after an empty range", [&](TzqDeflater& D) { D.SetInput(H.data(), 0, 0); }},
      {"twice", [&](TzqDeflater& D) { D.SetDictionary(H.data(), 0, 10); }},
      {"after Finish", [&](TzqDeflater& D) { D.Finish(); }},
  };
  for (bool NoWrapper : {true, false}) {
    for (const auto& [Name, Before] : Misuse) {
      TzqDeflater D(6, NoWrapper);
      Before(D);
      EXPECT_EQ(ErrorCodeOf([&] { D.SetDictionary(H.data(), 0, 10); }), -109) << Name;
    }
    for (auto [Offset, Count] : {std::pair{0, -1}, {-1, 5}, {1, INT32_MAX}}) {
      TzqDeflater D(6, NoWrapper);
      EXPECT_EQ(ErrorCodeOf([&, Offset = Offset, Count = Count] { D.SetDictionary(H.data(), Offset, Count); }), -106);
    }
  }
  // A wrapped stream announces its history in the header it writes first.
  TzqDeflater D(6, false);
  TzqByteArray Out(16);
  D.Deflate(Out, 0, 16);
  EXPECT_EQ(ErrorCodeOf([&] { D.SetDictionary(H.data(), 0, 10); }), -109);
}

// ---------------------------------------------------------- sync flush

namespace {

// zlib as the oracle for a stream cut at a flush: every byte given before
// the flush must come out, and the stream must not have ended.
bool ZlibDecodeUpToFlush(const Bytes& In, Bytes& Out) {
  Out.clear();
  z_stream S{};
  if (inflateInit2(&S, -15) != Z_OK) return false;
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  Bytes Chunk(65536);
  int R = Z_OK;
  do {
    S.next_out = Chunk.data();
    S.avail_out = static_cast<uInt>(Chunk.size());
    R = inflate(&S, Z_SYNC_FLUSH);
    Out.insert(Out.end(), Chunk.data(), S.next_out);
  } while (R == Z_OK && (S.avail_in > 0 || S.avail_out == 0));
  inflateEnd(&S);
  return (R == Z_OK || R == Z_BUF_ERROR) && S.avail_in == 0;
}

// Pulls output until a call returns less than the room it was given.
void DrainFlush(TzqDeflater& D, Bytes& S, int32_t OutSlice) {
  TzqByteArray Out(OutSlice);
  for (int Guard = 0; Guard < 1000000; ++Guard) {
    const int32_t N = D.Deflate(Out, 0, OutSlice);
    S.insert(S.end(), Out.data(), Out.data() + N);
    if (N < OutSlice) return;
  }
  ADD_FAILURE() << "flush never completed";
}

}  // namespace

// After each flush the bytes handed out end with an empty stored block and
// decode to everything given so far; the whole stream decodes to all of it.
// Segments of 0 bytes flush twice in a row or before any input; segments
// larger than the window and than a block of symbols flush mid-stream.
TEST(Deflate, FlushMakesEverythingDecodable) {
  const Bytes Text = zqtest::TextBytes(300000, 61);
  const Bytes Random = zqtest::RandomBytes(150000, 62);
  const std::vector<std::vector<size_t>> SegmentLists = {
      {0}, {1}, {70000, 0, 5}, {0, 140000, 3}, {100, 65531, 65531, 7}};
  for (const Bytes* Data : {&Text, &Random}) {
    for (int32_t Level : {0, 1, 4, 6, 9}) {
      for (const auto& Segments : SegmentLists) {
        for (int32_t OutSlice : {1000, 1 << 18}) {
          TzqDeflater D(Level, true);
          Bytes S;
          size_t Given = 0;
          for (size_t Segment : Segments) {
            const size_t N = std::min(Segment, Data->size() - Given);
            D.SetInput(Data->data(), static_cast<int32_t>(Given), static_cast<int32_t>(N));
            Given += N;
            D.Flush();
            DrainFlush(D, S, OutSlice);
            const auto Where = ::testing::Message() << "level " << Level << " at " << Given << " slice " << OutSlice
                                                    << (Data == &Text ? " text" : " random");
            ASSERT_GE(S.size(), 4u) << Where;
            EXPECT_EQ(Bytes(S.end() - 4, S.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF})) << Where;
            Bytes Out;
            EXPECT_TRUE(ZlibDecodeUpToFlush(S, Out)) << Where;
            EXPECT_EQ(Out, Bytes(Data->begin(), Data->begin() + static_cast<ptrdiff_t>(Given))) << Where;
          }
          const size_t Rest = std::min<size_t>(5000, Data->size() - Given);
          D.SetInput(Data->data(), static_cast<int32_t>(Given), static_cast<int32_t>(Rest));
          D.Finish();
          TzqByteArray Out(OutSlice);
          while (!D.Finished()) {
            const int32_t N = D.Deflate(Out, 0, OutSlice);
            S.insert(S.end(), Out.data(), Out.data() + N);
          }
          EXPECT_EQ(Decode(S, true), Bytes(Data->begin(), Data->begin() + static_cast<ptrdiff_t>(Given + Rest)))
              << "level " << Level;
        }
      }
    }
  }
}

// A flush completes before anything else Deflate does, so finishing right
// after Flush gives the same bytes as finishing after the flush was drained;
// and a wrapped stream flushes after its header.
TEST(Deflate, FlushThenFinish) {
  const Bytes In = zqtest::TextBytes(90000, 63);
  for (int32_t Level : {0, 1, 6}) {
    for (bool NoWrapper : {true, false}) {
      Bytes Streams[2];
      for (bool DrainFirst : {false, true}) {
        TzqDeflater D(Level, NoWrapper);
        D.SetInput(In.data(), 0, static_cast<int32_t>(In.size()));
        D.Flush();
        Bytes& S = Streams[DrainFirst];
        if (DrainFirst) DrainFlush(D, S, 777);
        D.Finish();
        TzqByteArray Out(777);
        while (!D.Finished()) {
          const int32_t N = D.Deflate(Out, 0, 777);
          S.insert(S.end(), Out.data(), Out.data() + N);
        }
        EXPECT_EQ(Decode(S, NoWrapper), In) << Level << " " << NoWrapper << " " << DrainFirst;
      }
      EXPECT_EQ(Streams[0], Streams[1]) << Level << " " << NoWrapper;
    }
  }
}

// The two positions before a flush have their third byte only once input
// goes on. Here the window beyond the flush still holds zeros, the input
// after it starts "Xcdefgh", and a later "ab\0cdefgh" has a nearer
// candidate "ab\0c" on its chain: the position of the "ab" before the flush
// must not be taken for a longer match through a third byte it never had.
TEST(Deflate, NoMatchThroughBytesBeyondAFlush) {
  Bytes Before = zqtest::RandomBytes(3000, 64);
  for (uint8_t& C : Before) C = static_cast<uint8_t>('A' + C % 20);
  Before.push_back('a');
  Before.push_back('b');
  const std::string After = std::string("Xcdefgh") + "KLMNOPQRSTUVW" + std::string("ab\0c", 4) + "zzz" +
                            "IJKLMNOPQRS" + std::string("ab\0cdefgh", 9) + "ZYXWV";
  for (int32_t Level = 1; Level <= 9; ++Level) {
    TzqDeflater D(Level, true);
    Bytes S;
    D.SetInput(Before.data(), 0, static_cast<int32_t>(Before.size()));
    D.Flush();
    DrainFlush(D, S, 4096);
    D.SetInput(After.data(), 0, static_cast<int32_t>(After.size()));
    D.Finish();
    TzqByteArray Out(4096);
    while (!D.Finished()) {
      const int32_t N = D.Deflate(Out, 0, 4096);
      S.insert(S.end(), Out.data(), Out.data() + N);
    }
    Bytes All = Before;
    All.insert(All.end(), After.begin(), After.end());
    EXPECT_EQ(Decode(S, true), All) << "level " << Level;
  }
}

TEST(Deflate, FlushErrors) {
  const Bytes In(100, 7);
  TzqDeflater D(6, true);
  D.SetInput(In.data(), 0, 100);
  D.Flush();
  // New input waits until the flush has been handed out.
  EXPECT_EQ(ErrorCodeOf([&] { D.SetInput(In.data(), 0, 10); }), -109);
  Bytes S;
  DrainFlush(D, S, 1000);
  EXPECT_EQ(ErrorCodeOf([&] { D.SetInput(In.data(), 0, 10); }), 0);
  D.Finish();
  EXPECT_EQ(ErrorCodeOf([&] { D.Flush(); }), -109);
}

// ---------------------------------------------------------- exact stream

namespace {

uint64_t Fnv1a(const Bytes& B) {
  uint64_t H = 1469598103934665603ull;
  for (uint8_t C : B) {
    H ^= C;
    H *= 1099511628211ull;
  }
  return H;
}

}  // namespace

// The compressor's output is fully determined by its rules (heap order, tie
// breaks, length limiting, block form choice, match rules). These hashes pin
// the exact streams, recorded from this implementation once it had been
// checked rule by rule (and unchanged by every speed-up since); any change
// to them means the bytes changed. Corpus inputs are skipped when absent.
TEST(Deflate, GoldenStreams) {
  Bytes Generated = zqtest::TextBytes(150000, 77);
  const Bytes Runs = zqtest::RunBytes(60000, 78), Random = zqtest::RandomBytes(20000, 79);
  Generated.insert(Generated.end(), Runs.begin(), Runs.end());
  Generated.insert(Generated.end(), Random.begin(), Random.end());
  const struct {
    const char* Name;
    Bytes Data;
  } Inputs[] = {
      {"generated", Generated},
      {"bible.txt", zqtest::CorpusBytes("bible.txt", 200000)},
      {"gdb-x86_64.elf", zqtest::CorpusBytes("gdb-x86_64.elf", 200000)},
      {"gtk3-gir.xml", zqtest::CorpusBytes("gtk3-gir.xml", 200000)},
  };
  struct TzqGolden {
    const char* Name;
    int32_t Level;
    TzqCompressionStrategy Strategy;
    uint64_t Hash;
  };
  const TzqGolden Golden[] = {
      {"generated", 0, csDefault, 0x11f13366b32566c6ull},
      {"generated", 1, csDefault, 0xf679ba82f170d6b4ull},
      {"generated", 1, csFiltered, 0xf679ba82f170d6b4ull},
      {"generated", 1, csHuffman, 0x348cf49ee9265647ull},
      {"generated", 2, csDefault, 0x272a42d7650173bdull},
      {"generated", 3, csDefault, 0x9b36710c968ecc98ull},
      {"generated", 4, csDefault, 0x18fb1d1d2791461aull},
      {"generated", 5, csDefault, 0x2f3969377aec4227ull},
      {"generated", 6, csDefault, 0x0d7c69d1d9ccf53full},
      {"generated", 6, csFiltered, 0x9983fee1aeb95419ull},
      {"generated", 6, csHuffman, 0x348cf49ee9265647ull},
      {"generated", 7, csDefault, 0x363defed34101f4bull},
      {"generated", 8, csDefault, 0x9e7d5f1cc01eec9cull},
      {"generated", 9, csDefault, 0xdb4463e1538df298ull},
      {"bible.txt", 0, csDefault, 0x9fac9559f414975eull},
      {"bible.txt", 1, csDefault, 0xedd8dab199ab5a60ull},
      {"bible.txt", 1, csFiltered, 0xedd8dab199ab5a60ull},
      {"bible.txt", 1, csHuffman, 0xea2025a7ded9f3beull},
      {"bible.txt", 2, csDefault, 0x92989444baf7b4d0ull},
      {"bible.txt", 3, csDefault, 0x037505e12e1fbad7ull},
      {"bible.txt", 4, csDefault, 0x5fc6bef4afb47902ull},
      {"bible.txt", 5, csDefault, 0xb1d15360ebced5daull},
      {"bible.txt", 6, csDefault, 0xcfac288392fdc941ull},
      {"bible.txt", 6, csFiltered, 0xafb58867562c1bedull},
      {"bible.txt", 6, csHuffman, 0xea2025a7ded9f3beull},
      {"bible.txt", 7, csDefault, 0xae7a9e66e5460e76ull},
      {"bible.txt", 8, csDefault, 0xdde48ca9afc87a86ull},
      {"bible.txt", 9, csDefault, 0xdde48ca9afc87a86ull},
      {"gdb-x86_64.elf", 0, csDefault, 0x00778ce5d4318277ull},
      {"gdb-x86_64.elf", 1, csDefault, 0xe14ac70f9955ed4full},
      {"gdb-x86_64.elf", 1, csFiltered, 0xe14ac70f9955ed4full},
      {"gdb-x86_64.elf", 1, csHuffman, 0xd8d39d8ea470c655ull},
      {"gdb-x86_64.elf", 2, csDefault, 0x133f2d70d3b8e13cull},
      {"gdb-x86_64.elf", 3, csDefault, 0x5fd9651fa00afd03ull},
      {"gdb-x86_64.elf", 4, csDefault, 0x40b116caa7b09cd2ull},
      {"gdb-x86_64.elf", 5, csDefault, 0x0aa80e5be037823cull},
      {"gdb-x86_64.elf", 6, csDefault, 0x3eb2726417a89344ull},
      {"gdb-x86_64.elf", 6, csFiltered, 0x8e31b728c211e296ull},
      {"gdb-x86_64.elf", 6, csHuffman, 0xd8d39d8ea470c655ull},
      {"gdb-x86_64.elf", 7, csDefault, 0xf970ef018d89fe68ull},
      {"gdb-x86_64.elf", 8, csDefault, 0xc124a60b19299949ull},
      {"gdb-x86_64.elf", 9, csDefault, 0x5670251474c325dcull},
      {"gtk3-gir.xml", 0, csDefault, 0x0f2eaccca1adee9eull},
      {"gtk3-gir.xml", 1, csDefault, 0x94b411493e36a97cull},
      {"gtk3-gir.xml", 1, csFiltered, 0x94b411493e36a97cull},
      {"gtk3-gir.xml", 1, csHuffman, 0xb2abf34fc69ceb91ull},
      {"gtk3-gir.xml", 2, csDefault, 0x97b5fac225099651ull},
      {"gtk3-gir.xml", 3, csDefault, 0x580c046887868e82ull},
      {"gtk3-gir.xml", 4, csDefault, 0x983e503492953f3eull},
      {"gtk3-gir.xml", 5, csDefault, 0xf1a281605467089aull},
      {"gtk3-gir.xml", 6, csDefault, 0xb974320639abc522ull},
      {"gtk3-gir.xml", 6, csFiltered, 0x15d45e9b2afbba44ull},
      {"gtk3-gir.xml", 6, csHuffman, 0xb2abf34fc69ceb91ull},
      {"gtk3-gir.xml", 7, csDefault, 0xa090fca3782dffceull},
      {"gtk3-gir.xml", 8, csDefault, 0x4ea84c753e5ef152ull},
      {"gtk3-gir.xml", 9, csDefault, 0x3e5b06bbb7e66195ull},
  };
  for (const auto& In : Inputs) {
    if (In.Data.empty()) continue;
    int32_t Checked = 0;
    for (int32_t Level = 0; Level <= 9; ++Level) {
      for (auto Strategy : {csDefault, csFiltered, csHuffman}) {
        if (Strategy != csDefault && Level != 1 && Level != 6) continue;
        // The compact footprint changes the memory, never the bytes.
        for (auto Footprint : {dfFast, dfCompact}) {
          const uint64_t H =
              Fnv1a(Compress(In.Data, {.Level = Level, .Strategy = Strategy, .Footprint = Footprint}));
          for (const auto& G : Golden) {
            if (In.Name == std::string(G.Name) && G.Level == Level && G.Strategy == Strategy) {
              EXPECT_EQ(H, G.Hash) << In.Name << " level " << Level << " strategy " << int(Strategy)
                                   << " footprint " << int(Footprint);
              if (Footprint == dfFast) ++Checked;
            }
          }
        }
      }
    }
    EXPECT_EQ(Checked, 14) << In.Name;
  }
}
