#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testutil.h"
#include "zqDeflate.h"

using namespace zq;
using zqtest::Bytes;

namespace {

struct TzqRunOptions {
  int32_t Level = 6;
  bool NoWrapper = true;
  TzqCompressionStrategy Strategy = csDefault;
  size_t InSlice = SIZE_MAX;  // input handed over in ranges of this size
  int32_t OutSlice = 16384;   // output pulled in arrays of this size
  bool FinishWithLastInput = false;  // Finish before pulling the last range
};

// Compresses In through the public calling order and returns the stream.
Bytes Compress(const Bytes& In, const TzqRunOptions& O = {}) {
  TzqDeflater D(O.Level, O.NoWrapper);
  D.SetStrategy(O.Strategy);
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

int32_t ErrorCodeOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const EzqZLibError& E) {
    return E.ErrorCode();
  }
  return 0;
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
    EXPECT_EQ(ErrorCodeOf([&] { D.SetInput(In.data(), Offset, Count); }), -106);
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
  }
}

TEST(Deflate, LevelValidation) {
  for (int32_t Bad : {-2, 10, 100, INT32_MIN}) {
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
  const Bytes A = zqtest::TextBytes(70000, 4), B = zqtest::RandomBytes(3000, 4);
  for (int32_t Level : {0}) {
    TzqDeflater D(Level, false);
    TzqByteArray Out(1 << 18);
    D.SetInput(A.data(), 0, static_cast<int32_t>(A.size()));
    while (!D.NeedsInput()) D.Deflate(Out, 0, 100);  // abandon mid-stream
    D.Reset();
    D.SetInput(B.data(), 0, static_cast<int32_t>(B.size()));
    D.Finish();
    int32_t N = 0;
    while (!D.Finished()) N += D.Deflate(Out, N, Out.Length() - N);
    EXPECT_EQ(Bytes(Out.data(), Out.data() + N), Compress(B, {.Level = Level, .NoWrapper = false}));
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
