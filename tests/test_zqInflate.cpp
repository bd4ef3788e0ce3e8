#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "testutil.h"
#include "zqInflate.h"

using namespace zq;
using zqtest::BitWriter;
using zqtest::Bytes;
using zqtest::CanonicalCodes;
using zqtest::PutFixedLitLen;

namespace {

// ------------------------------------------------------------ helpers

// A dynamic block header: HLIT, HDIST, all 19 code-length code lengths.
// Returns the code-length codes for the caller to send lengths with.
std::vector<uint32_t> PutDynamicStart(BitWriter& W, bool Final, int LitCount, int DistCount,
                                      const std::vector<int>& CLLens) {
  W.Put(Final ? 1 : 0, 1);
  W.Put(2, 2);
  W.Put(LitCount - 257, 5);
  W.Put(DistCount - 1, 5);
  W.Put(15, 4);
  for (int I = 0; I < 19; ++I) W.Put(CLLens[zqtest::CodeLengthOrder[I]], 3);
  return CanonicalCodes(CLLens);
}

// A complete code-length code over 0, 1, 2, 5, 8, 9 and the three repeats.
const std::vector<int> kCLLens = [] {
  std::vector<int> L(19, 0);
  for (int S : {0, 1, 2, 5, 8, 9, 16}) L[S] = 3;
  L[17] = L[18] = 4;
  return L;
}();

// A dynamic header that sends every length as its own code-length symbol.
struct DynamicCodes {
  std::vector<uint32_t> Lit, Dist;
  std::vector<int> LitLens, DistLens;
};
DynamicCodes PutDynamicHeader(BitWriter& W, bool Final, const std::vector<int>& LitLens,
                              const std::vector<int>& DistLens) {
  const auto CL = PutDynamicStart(W, Final, static_cast<int>(LitLens.size()), static_cast<int>(DistLens.size()), kCLLens);
  for (int L : LitLens) W.PutCode(CL[L], kCLLens[L]);
  for (int L : DistLens) W.PutCode(CL[L], kCLLens[L]);
  return {CanonicalCodes(LitLens), CanonicalCodes(DistLens), LitLens, DistLens};
}

void PutSym(BitWriter& W, const std::vector<uint32_t>& Codes, const std::vector<int>& Lens, int Sym) {
  W.PutCode(Codes[Sym], Lens[Sym]);
}

// Literal/length lengths of a complete code over all 288 symbols.
std::vector<int> FullLitLens() {
  std::vector<int> L(288, 8);
  for (int S = 224; S < 288; ++S) L[S] = 9;
  return L;
}

struct DriveResult {
  Bytes Out;
  bool Finished = false;
  int32_t Remaining = 0;
  int Calls = 0;
};

// Feeds In through the documented calling order: a new slice only after a
// call returned fewer bytes than asked. NextSlice/NextOut give sizes; an
// output size of Lent takes the bytes through InflateLent instead, where only
// a call that lends nothing is short.
constexpr int Lent = -1;
DriveResult Drive(const Bytes& In, bool Raw, const std::function<int()>& NextSlice,
                  const std::function<int()>& NextOut) {
  TzqInflater Inf(Raw);
  DriveResult R;
  size_t Pos = 0;
  auto Feed = [&] {
    const int32_t N = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(NextSlice()), In.size() - Pos));
    Inf.SetInput(In.data(), static_cast<int32_t>(Pos), N);
    Pos += static_cast<size_t>(N);
  };
  Feed();
  std::vector<uint8_t> Buf;
  for (;;) {
    const int Want = NextOut();
    int32_t Got = 0;
    if (Want == Lent) {
      const uint8_t* Data = nullptr;
      Got = Inf.InflateLent(Data);
      if (Got > 0) R.Out.insert(R.Out.end(), Data, Data + Got);
    } else {
      Buf.resize(static_cast<size_t>(Want) + 1);
      Got = Inf.Inflate(Buf.data(), 1, Want);
      R.Out.insert(R.Out.end(), Buf.begin() + 1, Buf.begin() + 1 + Got);
    }
    ++R.Calls;
    if (Inf.Finished()) break;
    if (Want == Lent ? Got == 0 : Got < Want) {
      if (Inf.NeedsDictionary()) break;
      if (Inf.NeedsInput()) {  // otherwise an error waits for the next call
        if (Pos == In.size()) break;
        Feed();
      }
    }
  }
  R.Finished = Inf.Finished();
  R.Remaining = Inf.RemainingInput() + static_cast<int32_t>(In.size() - Pos);  // not yet fed counts too
  return R;
}

DriveResult DriveWhole(const Bytes& In, bool Raw) {
  return Drive(In, Raw, [&] { return static_cast<int>(In.size()); }, [] { return 1 << 20; });
}

Bytes Concat(Bytes A, const Bytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// ------------------------------------------------------------ bit reader

TEST(InflateBuffer, LoadingAndLookingFollowTheSliceRules) {
  const uint8_t Data[] = {0xA5, 0x01, 0x80, 0x12, 0x34, 0x56, 0x78};
  TzqInflateBuffer R;
  // A one-byte slice goes straight into the accumulator.
  R.SetInput(Data, 0, 1);
  EXPECT_TRUE(R.NeedsInput());
  EXPECT_EQ(R.LookBits(8), 0xA5);
  // An empty slice keeps the held bits readable.
  R.SetInput(Data, 0, 0);
  EXPECT_EQ(R.LookBits(8), 0xA5);
  R.SkipBits(5);  // 3 bits held
  EXPECT_EQ(R.LookBits(9), -1);
  EXPECT_EQ(R.BitsHeld(), 3);
  // Held bits come before the new slice.
  R.SetInput(Data, 1, 2);
  EXPECT_FALSE(R.NeedsInput());
  EXPECT_EQ(R.LookBits(9), 0x5 | (0x01 << 3));
  EXPECT_TRUE(R.NeedsInput());
  R.SkipBits(3);
  EXPECT_EQ(R.LookBits(16), 0x8001);
  EXPECT_EQ(R.LookBits(1), 1);

  // 12 bits held and 4 bytes unloaded: the partial byte does not count.
  TzqInflateBuffer C;
  C.SetInput(Data, 1, 6);
  C.LookBits(16);
  C.SkipBits(4);
  EXPECT_EQ(C.BitsHeld(), 12);
  EXPECT_EQ(C.BytesLeft(), 5);
  uint8_t Held[8];
  ASSERT_EQ(C.CopyHeldBytes(Held), 1);
  EXPECT_EQ(Held[0], 0x80);  // the whole byte above the partial one
}

TEST(InflateBuffer, SetInputErrorsAndRefusals) {
  const uint8_t Data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  TzqInflateBuffer R;
  R.SetInput(Data, 0, 3);  // one byte loaded at once, two unloaded
  EXPECT_ZQ_ERROR(R.SetInput(Data, 0, 2), zqErrOldInput);
  R.LookBits(16);  // loads the pair: the slice is used up, bits still held
  R.SetInput(Data, 3, 2);
  EXPECT_EQ(R.BitsHeld(), 24);

  TzqInflateBuffer S;
  S.SetInput(Data, 0, 3);
  S.SkipBits(8);  // accumulator empty, but two bytes never loaded
  EXPECT_ZQ_ERROR(S.SetInput(Data, 0, 2), zqErrOldInput);

  TzqInflateBuffer T;
  EXPECT_ZQ_ERROR(T.SetInput(Data, -1, 2), zqErrArgumentRange);
  EXPECT_ZQ_ERROR(T.SetInput(Data, 0, -2), zqErrArgumentRange);
  EXPECT_ZQ_ERROR(T.SetInput(Data, 2, INT32_MAX), zqErrArgumentRange);
  // One-byte slices in a row, with nothing read between, fill the
  // accumulator; the one that finds no room is refused, not truncated.
  for (int I = 0; I < 7; ++I) T.SetInput(Data, I, 1);
  EXPECT_EQ(T.BitsHeld(), 56);
  EXPECT_ZQ_ERROR(T.SetInput(Data, 7, 1), zqErrOldInput);
  EXPECT_EQ(T.BitsHeld(), 56);
  uint8_t Held[8];
  ASSERT_EQ(T.CopyHeldBytes(Held), 7);
  EXPECT_EQ(0, std::memcmp(Held, Data, 7));
}

TEST(InflateBuffer, ReadAlignedBytes) {
  const uint8_t Data[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  uint8_t Dest[16] = {};
  TzqInflateBuffer R;
  R.SetInput(Data, 0, 8);
  R.LookBits(16);
  R.SkipBits(3);
  EXPECT_ZQ_ERROR(R.ReadAlignedBytes(Dest, 0, 1), zqErrNotByteAligned);
  R.AlignToByte();  // 8 bits held
  EXPECT_ZQ_ERROR(R.ReadAlignedBytes(Dest, 0, -1), zqErrArgumentRange);
  // Held byte first, then the array; 3 bytes left after the copy leaves one
  // of them loaded, still counted.
  EXPECT_EQ(R.ReadAlignedBytes(Dest, 2, 3), 3);
  EXPECT_EQ(Dest[2], 0x22);
  EXPECT_EQ(Dest[3], 0x33);
  EXPECT_EQ(Dest[4], 0x44);
  EXPECT_EQ(R.BytesLeft(), 4);
  EXPECT_EQ(R.ReadAlignedBytes(Dest, 0, 1), 1);
  EXPECT_EQ(R.BytesLeft(), 3);
  EXPECT_EQ(R.BitsHeld(), 8);  // odd remainder: one byte loaded, two unloaded
  EXPECT_EQ(R.ReadAlignedBytes(Dest, 0, 10), 3);
  EXPECT_EQ(Dest[0], 0x66);
  EXPECT_EQ(Dest[2], 0x88);
  EXPECT_TRUE(R.NeedsInput());
}

// ------------------------------------------------------------ output window

// The window against a model: everything ever written, after 32768 zeros.
TEST(OutputWindow, MatchesModelOverLongRandomRuns) {
  TzqOutputWindow W;
  std::vector<uint8_t> Model(32768, 0);
  size_t ReadPos = 32768;
  std::mt19937 Rng(7);
  std::vector<uint8_t> Out(70000);
  for (int Op = 0; Op < 20000; ++Op) {
    const int Kind = static_cast<int>(Rng() % 10);
    const int32_t Free = W.FreeSpace();
    if (Kind < 3 && Free > 0) {
      const uint8_t B = static_cast<uint8_t>(Rng());
      W.WriteByte(B);
      Model.push_back(B);
    } else if (Kind < 8) {
      const int32_t Len = std::min<int32_t>(Free, static_cast<int32_t>(Rng() % 259));
      // Distances below 70 take every way a match is copied (periods of a
      // word, two words, two wide steps, and steps that overlap the match).
      const uint32_t Range = Rng() % 4 == 0 ? 9 : Rng() % 3 == 0 ? 70 : 32768;
      const int32_t Dist = 1 + static_cast<int32_t>(Rng() % Range);
      W.CopyMatch(Len, Dist);
      for (int32_t I = 0; I < Len; ++I) Model.push_back(Model[Model.size() - static_cast<size_t>(Dist)]);
    } else {
      const int32_t Want = static_cast<int32_t>(Rng() % 40000);
      const int32_t Got = W.CopyOut(Out.data(), 3, Want);
      ASSERT_EQ(Got, std::min<int32_t>(Want, static_cast<int32_t>(Model.size() - ReadPos)));
      ASSERT_TRUE(std::equal(Out.begin() + 3, Out.begin() + 3 + Got, Model.begin() + static_cast<long>(ReadPos)));
      ReadPos += static_cast<size_t>(Got);
    }
    ASSERT_EQ(W.UnreadCount(), static_cast<int32_t>(Model.size() - ReadPos));
  }
}

TEST(OutputWindow, EdgesAndErrors) {
  TzqOutputWindow W;
  uint8_t Out[400];
  // Before any output the history reads as zeros.
  W.WriteByte(9);
  W.CopyMatch(4, 100);
  W.CopyMatch(258, 1);
  EXPECT_EQ(W.UnreadCount(), 263);
  ASSERT_EQ(W.CopyOut(Out, 0, 400), 263);
  EXPECT_EQ(Out[0], 9);
  for (int I = 1; I < 263; ++I) ASSERT_EQ(Out[I], 0) << I;
  EXPECT_EQ(W.CopyOut(Out, 0, 10), 0);

  EXPECT_ZQ_ERROR(W.CopyMatch(3, 0), zqErrArgumentRange);
  EXPECT_ZQ_ERROR(W.CopyMatch(3, 32769), zqErrArgumentRange);
  EXPECT_ZQ_ERROR(W.CopyMatch(-1, 1), zqErrArgumentRange);
  EXPECT_ZQ_ERROR(W.CopyOut(Out, 0, -1), zqErrInvalidOperation);
  W.CopyMatch(32760, 32768);
  EXPECT_ZQ_ERROR(W.CopyMatch(9, 1), zqErrWindowFull);
  // Stored data stops at the free space, whatever the input holds.
  std::vector<uint8_t> Src(100, 0xAB);
  TzqInflateBuffer R;
  R.SetInput(Src.data(), 0, 100);
  EXPECT_EQ(W.CopyStored(R, 100), 8);
  EXPECT_EQ(R.BytesLeft(), 92);
  EXPECT_ZQ_ERROR(W.WriteByte(1), zqErrWindowFull);
  EXPECT_EQ(W.CopyStored(R, 100), 0);
  ASSERT_EQ(W.CopyOut(Out, 0, 1), 1);
  W.WriteByte(1);
  EXPECT_EQ(W.UnreadCount(), 32768);

  // A smaller history: references reach exactly that far, and before any
  // output it reads as zeros too.
  TzqOutputWindow Small(1024, 1024, 512);
  Small.WriteByte(7);
  Small.CopyMatch(3, 512);
  Small.CopyMatch(3, 4);
  ASSERT_EQ(Small.CopyOut(Out, 0, 10), 7);
  const uint8_t Want[] = {7, 0, 0, 0, 7, 0, 0};
  EXPECT_TRUE(std::equal(Want, Want + 7, Out));
  EXPECT_ZQ_ERROR(Small.CopyMatch(3, 513), zqErrArgumentRange);
  EXPECT_ZQ_ERROR(TzqOutputWindow(1024, 1024, 255), zqErrArgumentRange);
  EXPECT_ZQ_ERROR(TzqOutputWindow(1024, 1024, 32769), zqErrArgumentRange);
}

// ------------------------------------------------------------ decode tables

TEST(HuffmanTree, DecodesCanonicalCodesAndStopsShortOfInput) {
  // Lengths (2, 1, 3, 3): symbol 1 = 0, symbol 0 = 10, 2 = 110, 3 = 111.
  {
    const uint8_t Lens[] = {2, 1, 3, 3};
    TzqInflaterHuffmanTree T(Lens, 4, TzqInflaterHuffmanTree::tkCodeLen);
    BitWriter W;
    for (int S : {3, 1, 0, 2, 1, 3}) W.PutCode(S == 1 ? 0 : S == 0 ? 2 : S == 2 ? 6 : 7, S == 1 ? 1 : S == 0 ? 2 : 3);
    const Bytes B = W.Finish();
    TzqInflateBuffer R;
    R.SetInput(B.data(), 0, static_cast<int32_t>(B.size()));
    for (int S : {3, 1, 0, 2, 1, 3}) EXPECT_EQ(T.DecodeSymbol(R), S);
  }
  // Lengths 1..15 and one more 15: fifteen 1-bits are the last symbol; with
  // only fourteen held and no more input the answer is "not yet".
  {
    uint8_t Lens[16];
    for (int I = 0; I < 15; ++I) Lens[I] = static_cast<uint8_t>(I + 1);
    Lens[15] = 15;
    TzqInflaterHuffmanTree T(Lens, 16, TzqInflaterHuffmanTree::tkDist);
    const uint8_t Ones[2] = {0xFF, 0x7F};
    TzqInflateBuffer R;
    R.SetInput(Ones, 0, 2);
    EXPECT_EQ(T.DecodeSymbol(R), 15);
    const uint8_t AllOnes[2] = {0xFF, 0xFF};
    TzqInflateBuffer U;
    U.SetInput(AllOnes, 0, 2);
    U.LookBits(16);
    U.SkipBits(2);  // fourteen 1-bits held, nothing else to load
    EXPECT_EQ(T.DecodeSymbol(U), -1);
    EXPECT_EQ(U.BitsHeld(), 14);
    // Split across two slices, the long code decodes as in one.
    TzqInflateBuffer V;
    V.SetInput(Ones, 0, 1);
    EXPECT_EQ(T.DecodeSymbol(V), -1);
    V.SetInput(Ones, 1, 1);
    EXPECT_EQ(T.DecodeSymbol(V), 15);
  }
  // Fixed table: seven 0-bits are end-of-block, even with only those held.
  {
    const uint8_t Zero[1] = {0x80};
    TzqInflateBuffer R;
    R.SetInput(Zero, 0, 1);
    EXPECT_EQ(FixedLitLenTree().DecodeSymbol(R), 256);
    EXPECT_EQ(R.BitsHeld(), 1);
    const uint8_t Zeros[1] = {0x00};
    TzqInflateBuffer S;
    S.SetInput(Zeros, 0, 1);
    S.SkipBits(2);
    EXPECT_EQ(FixedLitLenTree().DecodeSymbol(S), -1);
  }
}

TEST(HuffmanTree, RejectsUnusableLengths) {
  using K = TzqInflaterHuffmanTree;
  struct Case {
    const char* What;
    std::vector<uint8_t> Lens;
    K::TzqTreeKind Kind;
    bool Ok;
  };
  std::vector<uint8_t> LitEobOnly(257, 0);
  LitEobOnly[256] = 1;
  std::vector<uint8_t> LitNoEob(257, 0);
  LitNoEob[0] = LitNoEob[1] = 1;
  std::vector<uint8_t> LitEmpty(257, 0);
  std::vector<uint8_t> LitIncomplete(257, 0);
  LitIncomplete[256] = 1;
  LitIncomplete[0] = 2;
  const std::vector<Case> Cases = {
      {"over-subscribed", {1, 1, 1}, K::tkCodeLen, false},
      {"over-subscribed dist", {1, 1, 2}, K::tkDist, false},
      {"incomplete code-length code", {2, 2, 2}, K::tkCodeLen, false},
      {"single code-length code", {1}, K::tkCodeLen, false},
      {"empty code-length code", {0, 0, 0}, K::tkCodeLen, false},
      {"incomplete dist", {2, 2, 0, 2}, K::tkDist, false},
      {"length above 15", {16, 1}, K::tkDist, false},
      {"empty dist", {0, 0, 0, 0}, K::tkDist, true},
      {"one-bit dist", {0, 0, 1, 0}, K::tkDist, true},
      {"one two-bit dist", {2}, K::tkDist, false},
      {"litlen only eob", LitEobOnly, K::tkLitLen, true},
      {"litlen without eob", LitNoEob, K::tkLitLen, false},
      {"litlen empty", LitEmpty, K::tkLitLen, false},
      {"litlen incomplete", LitIncomplete, K::tkLitLen, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    if (C.Ok) {
      EXPECT_NO_THROW((void)K(C.Lens.data(), static_cast<int32_t>(C.Lens.size()), C.Kind));
    } else {
      EXPECT_ZQ_ERROR((void)K(C.Lens.data(), static_cast<int32_t>(C.Lens.size()), C.Kind), zqErrHuffmanLengths);
    }
  }
  const std::vector<uint8_t> TooMany(33, 5);
  EXPECT_ZQ_ERROR((void)K(TooMany.data(), 33, K::tkDist), zqErrArgumentRange);
  // Patterns the accepted incomplete codes leave uncovered raise when met.
  const uint8_t OneBit[] = {0, 1};
  K Dist(OneBit, 2, K::tkDist);
  const uint8_t Bits[] = {0x02};  // 0 then 1
  TzqInflateBuffer R;
  R.SetInput(Bits, 0, 1);
  EXPECT_EQ(Dist.DecodeSymbol(R), 1);
  EXPECT_ZQ_ERROR(Dist.DecodeSymbol(R), zqErrRepDistCode);
  const uint8_t None[] = {0, 0};
  K Empty(None, 2, K::tkDist);
  EXPECT_ZQ_ERROR(Empty.DecodeSymbol(R), zqErrRepDistCode);
}

// ------------------------------------------------------------ inflater: examples

TEST(Inflater, EmptyStoredFinalBlockLeavesTheRest) {
  for (int32_t Extra : {0, 1, 2, 3, 8, 9}) {
    Bytes In = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    for (int32_t I = 0; I < Extra; ++I) In.push_back(static_cast<uint8_t>(0xC0 + I));
    TzqInflater Inf(true);
    Inf.SetInput(In.data(), 0, static_cast<int32_t>(In.size()));
    uint8_t Out[16];
    EXPECT_EQ(Inf.Inflate(Out, 0, 16), 0);
    EXPECT_TRUE(Inf.Finished());
    ASSERT_EQ(Inf.RemainingInput(), Extra);
    // The held bytes and the unloaded tail are exactly what followed.
    uint8_t Held[8];
    const int32_t H = Inf.CopyHeldBytes(Held);
    Bytes Rest(Held, Held + H);
    Rest.insert(Rest.end(), In.end() - (Extra - H), In.end());
    EXPECT_EQ(Rest, Bytes(In.begin() + 5, In.end()));
  }
}

TEST(Inflater, ZLibHeaders) {
  const Bytes Empty = zqtest::ZlibEncode({}, 6, 15);
  ASSERT_EQ(Empty[0], 0x78);
  EXPECT_TRUE(DriveWhole(Empty, false).Finished);
  for (auto [B0, B1, Code] : {std::tuple{0x78, 0x9D, zqErrHeaderChecksum}, {0x77, 0x09, zqErrCompressionMethod}}) {
    const Bytes In = {static_cast<uint8_t>(B0), static_cast<uint8_t>(B1), 3, 0};
    TzqInflater Inf(false);
    Inf.SetInput(In.data(), 0, 4);
    uint8_t Out[4];
    EXPECT_ZQ_ERROR(Inf.Inflate(Out, 0, 4), Code);
    EXPECT_ZQ_ERROR(Inf.Inflate(Out, 0, 4), Code);  // and again
  }
  // Dictionary flag: the identifier is read, then the inflater waits.
  const Bytes Dict = {0x78, 0xBB, 1, 2, 3, 4, 0x03, 0x00};
  TzqInflater Inf(false);
  Inf.SetInput(Dict.data(), 0, 8);
  uint8_t Out[4];
  EXPECT_EQ(Inf.Inflate(Out, 0, 4), 0);
  EXPECT_TRUE(Inf.NeedsDictionary());
  EXPECT_FALSE(Inf.Finished());
  EXPECT_EQ(Inf.Inflate(Out, 0, 4), 0);
  // A zero count advances through the header without output.
  TzqInflater Z(false);
  Z.SetInput(Empty.data(), 0, 2);
  EXPECT_EQ(Z.Inflate(Out, 0, 0), 0);
  EXPECT_EQ(Z.RemainingInput(), 0);
  EXPECT_TRUE(Z.NeedsInput());
  Z.SetInput(Empty.data(), 2, static_cast<int32_t>(Empty.size()) - 2);
  EXPECT_EQ(Z.Inflate(Out, 0, 4), 0);
  EXPECT_TRUE(Z.Finished());
}

TEST(Inflater, StoredBlockDrainedInSmallPieces) {
  const Bytes Data = zqtest::RandomBytes(40000, 3);
  BitWriter W;
  W.Put(1, 1);
  W.Put(0, 2);
  Bytes In = W.Finish();
  In.push_back(40000 & 0xFF);
  In.push_back(40000 >> 8);
  In.push_back(static_cast<uint8_t>(~40000 & 0xFF));
  In.push_back(static_cast<uint8_t>((~40000 >> 8) & 0xFF));
  In.insert(In.end(), Data.begin(), Data.end());
  TzqInflater Inf(true);
  Inf.SetInput(In.data(), 0, static_cast<int32_t>(In.size()));
  Bytes Out;
  uint8_t Buf[100];
  for (int I = 0; I < 400; ++I) {
    ASSERT_EQ(Inf.Inflate(Buf, 0, 100), 100);
    // Never more than 32768 decoded bytes waiting.
    ASSERT_LE(static_cast<int32_t>(In.size()) - Inf.RemainingInput() - 5 - static_cast<int32_t>(Out.size()) - 100, 32768);
    Out.insert(Out.end(), Buf, Buf + 100);
  }
  EXPECT_EQ(Inf.Inflate(Buf, 0, 100), 0);
  EXPECT_TRUE(Inf.Finished());
  EXPECT_EQ(Out, Data);
}

TEST(Inflater, FixedBlockMatches) {
  BitWriter W;
  W.Put(1, 1);
  W.Put(1, 2);
  PutFixedLitLen(W, 'x');
  PutFixedLitLen(W, 284);  // length 227 + 31 extra = 258
  W.Put(31, 5);
  W.PutCode(0, 5);  // distance 1
  PutFixedLitLen(W, 256);
  const Bytes In = W.Finish();
  const auto R = DriveWhole(In, true);
  ASSERT_TRUE(R.Finished);
  EXPECT_EQ(R.Out, Bytes(259, 'x'));
}

// ------------------------------------------------------------ inflater: errors

struct HostileCase {
  const char* What;
  Bytes In;
  int32_t Code;
  bool ZLib = false;
};

std::vector<HostileCase> HostileCases() {
  std::vector<HostileCase> C;
  auto Fixed = [](std::initializer_list<int> Syms, std::initializer_list<int> Dists = {}) {
    BitWriter W;
    W.Put(1, 1);
    W.Put(1, 2);
    for (int S : Syms) PutFixedLitLen(W, S);
    for (int D : Dists) W.PutCode(static_cast<uint32_t>(D), 5);
    return W.Finish();
  };
  C.push_back({"block type 3", {0x07, 0, 0, 0}, zqErrBlockType});
  C.push_back({"stored NLEN not the complement", {0x01, 0x05, 0x00, 0xFA, 0xFE, 1, 2, 3, 4, 5}, zqErrStoredBlock});
  C.push_back({"fixed symbol 286", Fixed({'a', 286}), zqErrRepLengthCode});
  C.push_back({"fixed symbol 287", Fixed({287}), zqErrRepLengthCode});
  C.push_back({"fixed distance 30", Fixed({'a', 257}, {30}), zqErrRepDistCode});
  C.push_back({"fixed distance 31", Fixed({'a', 257}, {31}), zqErrRepDistCode});
  {
    // 259 bytes out, then a distance of 260: before the stream's start.
    BitWriter W;
    W.Put(1, 1);
    W.Put(1, 2);
    PutFixedLitLen(W, 'x');
    PutFixedLitLen(W, 284);  // length 227 + 31 extra = 258
    W.Put(31, 5);
    W.PutCode(0, 5);  // distance 1
    PutFixedLitLen(W, 257);  // length 3
    W.PutCode(16, 5);  // distance 257 + 3 extra = 260
    W.Put(3, 7);
    PutFixedLitLen(W, 256);
    for (int I = 0; I < 64; ++I) W.Put(0, 8);  // room for the fast loop to be the one that meets it
    C.push_back({"distance before the start", W.Finish(), zqErrRepDistCode});
  }
  {
    Bytes Z = zqtest::ZlibEncode(zqtest::TextBytes(3000), 6, 15);
    Z.back() ^= 1;
    C.push_back({"adler trailer", Z, zqErrAdlerChecksum, true});
  }
  auto Dynamic = [](const char* What, int32_t Code, const std::function<void(BitWriter&)>& Body) {
    BitWriter W;
    Body(W);
    // Enough bytes after the damage for the word-at-a-time paths (header and
    // block data) to be the ones that meet it when the stream comes whole.
    for (int I = 0; I < 48; ++I) W.Put(0, 8);
    return HostileCase{What, W.Finish(), Code};
  };
  auto AllOnes = [](BitWriter& W, std::vector<int> CL) {
    PutDynamicStart(W, true, 257, 1, CL);
  };
  {
    std::vector<int> CL(19, 1);
    C.push_back(Dynamic("over-subscribed code-length code", zqErrHuffmanLengths, [&](BitWriter& W) { AllOnes(W, CL); }));
    std::vector<int> CL2(19, 0);
    CL2[0] = 2;
    CL2[18] = 2;
    C.push_back(Dynamic("incomplete code-length code", zqErrHuffmanLengths, [&](BitWriter& W) { AllOnes(W, CL2); }));
  }
  auto Lens = [&](const char* What, int32_t Code, std::vector<int> Lit, std::vector<int> Dist,
                  const std::function<void(BitWriter&, const DynamicCodes&)>& Data = nullptr) {
    C.push_back(Dynamic(What, Code, [&](BitWriter& W) {
      const auto D = PutDynamicHeader(W, true, Lit, Dist);
      if (Data) Data(W, D);
    }));
  };
  {
    std::vector<int> Over(257, 8);
    Lens("over-subscribed literal/length code", zqErrHuffmanLengths, Over, {1, 1});
    std::vector<int> Inc(257, 0);
    Inc[256] = 2;
    Inc['a'] = 2;
    Lens("incomplete literal/length code", zqErrHuffmanLengths, Inc, {1, 1});
    std::vector<int> NoEob(257, 0);
    NoEob['a'] = NoEob['b'] = 1;
    Lens("no end-of-block code", zqErrHuffmanLengths, NoEob, {1, 1});
    std::vector<int> L2(258, 0);
    L2[256] = 1;
    L2[257] = 1;
    Lens("incomplete distance code", zqErrHuffmanLengths, L2, {2, 2, 0, 2});
    Lens("literals-only block meets a length", zqErrRepDistCode, L2, {0},
         [](BitWriter& W, const DynamicCodes& D) { PutSym(W, D.Lit, D.LitLens, 257); });
    Lens("one-bit distance code, other bit", zqErrRepDistCode, L2, {0, 1},
         [](BitWriter& W, const DynamicCodes& D) {
           PutSym(W, D.Lit, D.LitLens, 257);
           W.Put(1, 1);
         });
    std::vector<int> EobOnly(257, 0);
    EobOnly[256] = 1;
    Lens("end-of-block-only code, other bit", zqErrRepLengthCode, EobOnly, {0},
         [](BitWriter& W, const DynamicCodes&) { W.Put(1, 1); });
    // HLIT and HDIST at their limits: 288 and 32 lengths, so symbols that
    // valid data never uses have codes.
    std::vector<int> Dist32(32, 5);
    Lens("dynamic symbol 286", zqErrRepLengthCode, FullLitLens(), Dist32,
         [](BitWriter& W, const DynamicCodes& D) { PutSym(W, D.Lit, D.LitLens, 286); });
    Lens("dynamic symbol 287", zqErrRepLengthCode, FullLitLens(), Dist32,
         [](BitWriter& W, const DynamicCodes& D) { PutSym(W, D.Lit, D.LitLens, 287); });
    Lens("dynamic distance 30", zqErrRepDistCode, FullLitLens(), Dist32, [](BitWriter& W, const DynamicCodes& D) {
      PutSym(W, D.Lit, D.LitLens, 'a');
      PutSym(W, D.Lit, D.LitLens, 257);
      PutSym(W, D.Dist, D.DistLens, 30);
    });
    Lens("dynamic distance 31", zqErrRepDistCode, FullLitLens(), Dist32, [](BitWriter& W, const DynamicCodes& D) {
      PutSym(W, D.Lit, D.LitLens, 257);
      PutSym(W, D.Dist, D.DistLens, 31);
    });
  }
  // Repeat codes: 16 with nothing before it, repeats past the last length.
  auto Repeats = [&](const char* What, int LitCount, std::vector<std::pair<int, int>> Syms) {
    C.push_back(Dynamic(What, zqErrUnknown, [&](BitWriter& W) {
      const auto CL = PutDynamicStart(W, true, LitCount, 1, kCLLens);
      static const int Extra[3] = {2, 3, 7};
      for (auto [S, V] : Syms) {
        W.PutCode(CL[S], kCLLens[S]);
        if (S >= 16) W.Put(static_cast<uint32_t>(V), Extra[S - 16]);
      }
    }));
  };
  Repeats("repeat 16 first", 257, {{16, 0}});
  Repeats("repeat 18 past the end", 257, {{18, 127}, {18, 127}, {18, 10}});
  Repeats("repeat 17 past the end", 257, {{18, 127}, {18, 108}, {17, 7}});
  Repeats("repeat 16 past the end", 257, {{8, 0}, {18, 127}, {18, 106}, {16, 3}});
  return C;
}

TEST(Inflater, HostileStreamsEndInTheirErrorWholeAndByteByByte) {
  for (const auto& C : HostileCases()) {
    SCOPED_TRACE(C.What);
    for (int Slice : {1 << 20, 1, 2, 3}) {
      for (int Out : {7, Lent}) {
        const auto Start = std::chrono::steady_clock::now();
        EXPECT_ZQ_ERROR(Drive(C.In, !C.ZLib, [&] { return Slice; }, [=] { return Out; }), C.Code)
            << "slice " << Slice << " out " << Out;
        EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
      }
    }
  }
}

// Random input and damaged valid streams: every run ends, by an error, by
// running out of input, or by finishing; output stays bounded.
TEST(Inflater, GarbageAndDamageAlwaysEnd) {
  const Bytes Valid = zqtest::ZlibEncode(zqtest::TextBytes(20000, 4), 6, -15);
  std::mt19937 Rng(11);
  for (int Trial = 0; Trial < 600; ++Trial) {
    Bytes In;
    if (Trial % 2 == 0) {
      In = zqtest::RandomBytes(1 + Rng() % 3000, static_cast<uint32_t>(Trial));
      if (Trial % 4 == 0) In[0] = static_cast<uint8_t>((In[0] & ~6) | 4);  // dynamic block
    } else {
      In = Valid;
      for (int K = 0; K < 3; ++K) In[Rng() % In.size()] ^= static_cast<uint8_t>(1 << (Rng() % 8));
    }
    const int Slice = Trial % 3 == 0 ? 1 : 1 + static_cast<int>(Rng() % 5000);
    try {
      const auto R = Drive(In, true, [&] { return Slice; }, [&] { return 1 + static_cast<int>(Rng() % 20000); });
      EXPECT_LE(R.Out.size(), In.size() * 1032 + 32768);
    } catch (const EzqZLibError& E) {
      EXPECT_TRUE(E.ErrorCode() <= -110 && E.ErrorCode() >= -124) << E.ErrorCode();
    }
  }
}

// zlib's output up to a sync flush: whole blocks ending on a byte boundary.
Bytes SyncFlushed(const Bytes& Data) {
  z_stream S{};
  deflateInit2(&S, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes Out(deflateBound(&S, Data.size()) + 64);
  S.next_in = const_cast<Bytef*>(Data.data());
  S.avail_in = static_cast<uInt>(Data.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  deflate(&S, Z_SYNC_FLUSH);
  Out.resize(S.total_out);
  deflateEnd(&S);
  return Out;
}

TEST(Inflater, BytesBeforeDamageAreDeliveredThenTheErrorSticks) {
  const Bytes Data = zqtest::TextBytes(50000, 9);
  BitWriter W;
  W.Out = SyncFlushed(Data);
  W.Put(1, 1);
  W.Put(1, 2);
  for (char Ch : std::string("tail!")) PutFixedLitLen(W, static_cast<uint8_t>(Ch));
  PutFixedLitLen(W, 286);
  // Input past the damage lets the fast loop be the one that meets it; a
  // large array has the bytes after the first window decoded straight into it.
  const Bytes In = Concat(W.Finish(), Bytes(100, 0));
  const Bytes Expected = Concat(Data, Bytes{'t', 'a', 'i', 'l', '!'});
  for (int32_t Size : {1000, 16384, 1, 1 << 20, Lent}) {
    SCOPED_TRACE(Size);
    TzqInflater Inf(true);
    // The output checksum sees exactly the bytes handed out, whichever way.
    TzqCrc32 Check;
    Inf.SetOutputCheck(&Check);
    Inf.SetInput(In.data(), 0, static_cast<int32_t>(In.size()));
    Bytes Out;
    std::vector<uint8_t> Buf(static_cast<size_t>(std::max(Size, 0)));
    int Errors = 0;
    for (int I = 0; I < 100000 && Errors < 3; ++I) {
      try {
        const uint8_t* Data = Buf.data();
        const int32_t N = Size == Lent ? Inf.InflateLent(Data) : Inf.Inflate(Buf.data(), 0, Size);
        ASSERT_GT(N, 0);
        ASSERT_EQ(Errors, 0);
        Out.insert(Out.end(), Data, Data + N);
      } catch (const EzqZLibError& E) {
        EXPECT_EQ(E.ErrorCode(), zqErrRepLengthCode);
        ++Errors;
      }
    }
    EXPECT_EQ(Errors, 3);
    EXPECT_TRUE(Out == Expected);
    EXPECT_EQ(Check.Value(), Crc32Update(0, Expected.data(), Expected.size()));
    EXPECT_FALSE(Inf.Finished());
  }
}

TEST(Inflater, ArgumentErrors) {
  TzqInflater Inf(true);
  const uint8_t In[4] = {0x03, 0x00, 0, 0};
  Inf.SetInput(In, 0, 3);
  EXPECT_ZQ_ERROR(Inf.SetInput(In, 0, 2), zqErrOldInput);
  uint8_t Out[4];
  EXPECT_ZQ_ERROR(Inf.Inflate(Out, 0, -1), zqErrArgumentRange);
  TzqByteArray A(4);
  EXPECT_ZQ_ERROR(Inf.Inflate(A, 2, 3), zqErrArgumentRange);
  EXPECT_EQ(Inf.Inflate(A, 0, 4), 0);  // the slice was not spoiled
  EXPECT_TRUE(Inf.Finished());
  // A zlib stream's output already goes into its Adler-32.
  TzqInflater ZLib(false);
  TzqCrc32 Check;
  EXPECT_ZQ_ERROR(ZLib.SetOutputCheck(&Check), zqErrInvalidOperation);
}

// ------------------------------------------------------------ against zlib

struct Sample {
  std::string Name;
  Bytes Data;
};

const std::vector<Sample>& Samples() {
  static const std::vector<Sample> S = [] {
    std::vector<Sample> V = {{"random", zqtest::RandomBytes(150000, 21)},
                             {"runs", zqtest::RunBytes(300000, 22)},
                             {"text", zqtest::TextBytes(300000, 23)},
                             {"empty", {}},
                             {"one", {42}}};
    for (const char* F : {"gtk3-gir.xml", "gdb-x86_64.elf", "ladybird.ppm"}) {
      Bytes B = zqtest::CorpusBytes(F, 1 << 20);
      if (!B.empty()) V.push_back({F, std::move(B)});
    }
    return V;
  }();
  return S;
}

void ExpectSameAsZlib(const Bytes& Z, bool Raw, const Bytes& Data, uint32_t Seed) {
  Bytes Oracle;
  ASSERT_TRUE(zqtest::ZlibDecode(Z, Oracle, Raw ? -15 : 15));
  ASSERT_EQ(Oracle, Data);
  const Bytes Tail = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
  const Bytes In = Concat(Z, Tail);
  auto Check = [&](const DriveResult& R, const char* How) {
    ASSERT_TRUE(R.Finished) << How;
    ASSERT_EQ(R.Out.size(), Data.size()) << How;
    ASSERT_TRUE(R.Out == Data) << How;
    EXPECT_EQ(R.Remaining, 8) << How;
  };
  Check(DriveWhole(In, Raw), "whole");
  std::mt19937 Rng(Seed);
  Check(Drive(In, Raw, [&] { return 1 + static_cast<int>(Rng() % 20000); },
              [&] { return 1 + static_cast<int>(Rng() % 40000); }),
        "random slices");
  Check(Drive(In, Raw, [&] { return 1 + static_cast<int>(Rng() % 20000); }, [] { return Lent; }),
        "random slices, lent");
  // Byte by byte only on a prefix-sized stream: it is slow by nature.
  if (Z.size() < 200000)
    Check(Drive(In, Raw, [] { return 1; }, [&] { return 1 + static_cast<int>(Rng() % 3); }), "byte by byte");
}

TEST(InflaterVsZlib, LevelsAndStrategies) {
  const int Strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  uint32_t Seed = 1;
  for (const auto& S : Samples()) {
    const bool Big = S.Data.size() > 400000;
    for (int Level = 1; Level <= 9; ++Level) {
      for (int Strategy : Strategies) {
        if (Big && Level != 1 && Level != 6 && Level != 9 && Strategy == Z_DEFAULT_STRATEGY) continue;
        if (Big && Strategy != Z_DEFAULT_STRATEGY && Level != 6) continue;
        SCOPED_TRACE(S.Name + " level " + std::to_string(Level) + " strategy " + std::to_string(Strategy));
        const bool Raw = (Seed % 2) == 0;
        const Bytes Z = zqtest::ZlibEncode(S.Data, Level, Raw ? -15 : 15, Strategy);
        ExpectSameAsZlib(Z, Raw, S.Data, Seed++);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(InflaterVsZlib, ByteByByteOnLargerStreams) {
  const Bytes Data = zqtest::TextBytes(200000, 31);
  for (bool Raw : {true, false}) {
    const Bytes Z = zqtest::ZlibEncode(Data, 9, Raw ? -15 : 15);
    const auto R = Drive(Z, Raw, [] { return 1; }, [] { return 16384; });
    ASSERT_TRUE(R.Finished);
    EXPECT_TRUE(R.Out == Data);
  }
}

// The fast loop must leave every observable the same as the careful path:
// what each call returns, NeedsInput, RemainingInput and Finished, call by
// call, for any slicing. It hands back what it loaded ahead, so it never
// holds more whole bytes than the careful path would. The same holds for a
// small window with its compact tables.
TEST(InflaterVsZlib, FastLoopIsInvisible) {
  struct Trace {
    std::vector<int64_t> Steps;
    std::vector<int32_t> Held;
    Bytes Out;
  };
  enum Loop { Careful, Fast, Portable };
  struct Stream {
    Bytes Z;
    bool Raw;
    int32_t History;  // with a capacity of half as much (at least 1024) below 32768
  };
  auto Run = [](const Stream& St, uint32_t Seed, Loop How) {
    const Bytes& In = St.Z;
    Trace T;
    std::mt19937 Rng(Seed);
    const int32_t Capacity = St.History == TzqOutputWindow::WindowSize ? St.History : std::max(St.History / 2, 1024);
    TzqInflater Inf(St.Raw, Capacity, St.History);
    Inf.SetFastLoop(How != Careful, How == Portable);
    size_t Pos = 0;
    std::vector<uint8_t> Buf(400000);
    for (int Guard = 0; Guard < 1000000; ++Guard) {
      if (Inf.NeedsInput() && Pos < In.size()) {
        const uint32_t Size = Rng() % 4;
        const size_t N = std::min(In.size() - Pos, static_cast<size_t>(Size == 0   ? 1 + Rng() % 40
                                                                       : Size == 1 ? 1 + Rng() % 200000
                                                                                   : 1 + Rng() % 20000));
        Inf.SetInput(In.data(), static_cast<int32_t>(Pos), static_cast<int32_t>(N));
        Pos += N;
      }
      // Large requests have the decoder write straight into Buf, in rounds
      // that must stop where the window's would.
      const uint32_t Kind = Rng() % 4;
      const int32_t Want = static_cast<int32_t>(Kind == 0 ? Rng() % 300 : Kind == 1 ? Rng() % 400000 : Rng() % 70000);
      const int32_t Got = Inf.Inflate(Buf.data(), 0, Want);
      T.Out.insert(T.Out.end(), Buf.begin(), Buf.begin() + Got);
      T.Steps.push_back((int64_t{Got} << 34) | (int64_t{Inf.RemainingInput()} << 2) | (Inf.NeedsInput() ? 2 : 0) |
                        (Inf.Finished() ? 1 : 0));
      uint8_t HeldBytes[8];
      T.Held.push_back(Inf.CopyHeldBytes(HeldBytes));
      if (Inf.Finished() || (Got < Want && Inf.NeedsInput() && Pos == In.size())) break;
    }
    return T;
  };
  const Bytes Text = zqtest::TextBytes(400000, 41);
  const Bytes Image = zqtest::CorpusBytes("ladybird.ppm", 300000);
  const Bytes Mixed = Concat(zqtest::RandomBytes(100000, 42), Text);
  const std::vector<Stream> Streams = {
      {zqtest::ZlibEncode(Text, 6, -15), true, 32768},
      {zqtest::ZlibEncode(Text, 1, 15, Z_FIXED), false, 32768},
      {zqtest::ZlibEncode(Mixed, 9, -15), true, 32768},
      {zqtest::ZlibEncode(Image.empty() ? zqtest::RunBytes(300000, 43) : Image, 6, -15, Z_RLE), true, 32768},
      {zqtest::ZlibEncode(Mixed, 9, -9), true, 512},
      {zqtest::ZlibEncode(Text, 6, 12), false, 4096},
      {zqtest::ZlibEncode(Text, 1, -14, Z_FIXED), true, 16384},
  };
  for (size_t I = 0; I < Streams.size(); ++I) {
    for (uint32_t Seed = 1; Seed <= 3; ++Seed) {
      SCOPED_TRACE("stream " + std::to_string(I) + " seed " + std::to_string(Seed));
      const Trace Expected = Run(Streams[I], Seed, Careful);
      // The loop chosen for this processor, and the one for any processor.
      for (Loop How : {Fast, Portable}) {
        SCOPED_TRACE(How == Fast ? "fast loop" : "portable fast loop");
        const Trace Fast = Run(Streams[I], Seed, How);
        ASSERT_EQ(Fast.Steps.size(), Expected.Steps.size());
        for (size_t K = 0; K < Fast.Steps.size(); ++K) {
          ASSERT_EQ(Fast.Steps[K], Expected.Steps[K]) << "call " << K;
          ASSERT_LE(Fast.Held[K], Expected.Held[K]) << "call " << K;
        }
        EXPECT_TRUE(Fast.Out == Expected.Out);
        EXPECT_EQ(Fast.Steps.back() & 1, 1);
      }
    }
  }
}

// The gzip reader's use: slices of 2 or more bytes, Inflate only while the
// slice is not used up, and after Finished the bytes that followed the
// deflate data recovered from the held bytes and the tail of the slice.
TEST(InflaterVsZlib, TrailerRecoveryAsTheGzipReaderDoesIt) {
  std::mt19937 Rng(5);
  for (int Trial = 0; Trial < 60; ++Trial) {
    const Bytes Data = Trial % 3 == 0 ? zqtest::RandomBytes(Rng() % 70000, Trial) : zqtest::TextBytes(Rng() % 200000, Trial);
    const Bytes Z = zqtest::ZlibEncode(Data, 1 + Trial % 9, -15, Trial % 5 == 4 ? Z_FIXED : Z_DEFAULT_STRATEGY);
    Bytes Trailer(8);
    for (auto& B : Trailer) B = static_cast<uint8_t>(Rng());
    const Bytes In = Concat(Z, Trailer);
    const size_t MaxSlice = Trial % 2 == 0 ? 16 : 9000;
    TzqInflater Inf(true);
    TzqByteArray Scratch(16384);
    Bytes Out, After;
    bool Done = false;
    size_t Pos = 0;
    while (Pos < In.size()) {
      size_t N = std::min(In.size() - Pos, 2 + Rng() % MaxSlice);
      if (In.size() - Pos - N == 1) ++N;  // never leave a lone byte
      if (Done) {
        After.insert(After.end(), In.begin() + static_cast<long>(Pos), In.begin() + static_cast<long>(Pos + N));
        Pos += N;
        continue;
      }
      ASSERT_TRUE(Inf.NeedsInput());
      Inf.SetInput(In.data(), static_cast<int32_t>(Pos), static_cast<int32_t>(N));
      while (Inf.RemainingInput() > 0 && !Inf.NeedsInput() && !Inf.Finished()) {
        const int32_t K = Inf.Inflate(Scratch, 0, 16384);
        Out.insert(Out.end(), Scratch.data(), Scratch.data() + K);
      }
      if (Inf.Finished()) {
        Done = true;
        uint8_t Held[8];
        const int32_t H = Inf.CopyHeldBytes(Held);
        const int32_t Unloaded = Inf.RemainingInput() - H;
        ASSERT_GE(Unloaded, 0);
        ASSERT_LE(static_cast<size_t>(Unloaded), N);
        After.assign(Held, Held + H);
        After.insert(After.end(), In.begin() + static_cast<long>(Pos + N) - Unloaded, In.begin() + static_cast<long>(Pos + N));
      }
      Pos += N;
    }
    ASSERT_TRUE(Done) << "trial " << Trial;
    ASSERT_TRUE(Out == Data) << "trial " << Trial;
    ASSERT_EQ(After, Trailer) << "trial " << Trial;
  }
}

}  // namespace

// A call for 0 bytes must not move the decoder past bytes still waiting to
// be handed out: the zlib trailer's check covers every byte, so reading it
// early would compare the Adler-32 of only what was delivered.
TEST(Inflater, ZeroCountWaitsForUndeliveredBytes) {
  const Bytes Z = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57, 0xc8, 0x40, 0x90, 0x00, 0x3a, 0x2e, 0x06, 0x7d};
  const std::string Text = "hello hello hello";
  TzqInflater I(false);
  I.SetInput(Z.data(), 0, static_cast<int32_t>(Z.size()));
  uint8_t Out[64];
  EXPECT_EQ(I.Inflate(Out, 0, 1), 1);
  EXPECT_EQ(I.Inflate(Out, 1, 0), 0);
  EXPECT_EQ(I.Inflate(Out, 1, 0), 0);
  EXPECT_FALSE(I.Finished());
  EXPECT_EQ(I.Inflate(Out, 1, 63), static_cast<int32_t>(Text.size()) - 1);
  EXPECT_EQ(std::string(Out, Out + Text.size()), Text);
  EXPECT_EQ(I.Inflate(Out, 0, 0), 0);
  EXPECT_TRUE(I.Finished());
}

TEST(Inflater, BadPointerArgumentsRaise) {
  TzqInflater I(true);
  uint8_t Out[4];
  EXPECT_ZQ_ERROR(I.SetInput(nullptr, 0, 4), -106);
  EXPECT_ZQ_ERROR(I.Inflate(nullptr, 0, 4), -106);
  EXPECT_ZQ_ERROR(I.Inflate(Out, -1, 1), -106);
  EXPECT_TRUE(I.NeedsInput());
}

// Stopped at every block end, the inflater tells where the next block
// starts and the history before it; a new inflater started there with them
// decodes the rest exactly, whatever bit the block starts at and however
// the input is sliced. Stored, fixed and dynamic blocks all meet.
TEST(Inflater, StartsAgainAtTheBlockEndsItStoppedAt) {
  Bytes Data = zqtest::TextBytes(300000, 11);
  const Bytes Random = zqtest::RandomBytes(70000, 12), Runs = zqtest::RunBytes(100000, 13);
  Data.insert(Data.end(), Random.begin(), Random.end());
  Data.insert(Data.end(), Runs.begin(), Runs.end());
  for (int Level : {1, 6}) {
    const Bytes Raw = zqtest::ZlibEncode(Data, Level, -15);
    struct TPoint {
      int64_t Bits;
      int64_t Out;
      Bytes History;
    };
    std::vector<TPoint> Points;
    TzqInflater I(true);
    I.SetStopAtBlockEnd(true);
    Bytes Out(Data.size() + 1);
    size_t Fed = 0, Got = 0;
    for (;;) {
      const int32_t N = I.Inflate(Out.data(), static_cast<int32_t>(Got), static_cast<int32_t>(Out.size() - Got));
      Got += static_cast<size_t>(N);
      if (I.AtBlockEnd()) {
        ASSERT_EQ(I.TotalOut(), static_cast<int64_t>(Got));
        TPoint P{static_cast<int64_t>(Fed) * 8 - I.RemainingBits(), I.TotalOut(), {}};
        P.History.resize(static_cast<size_t>(std::min<int64_t>(32768, P.Out)));
        I.CopyHistory(P.History.data(), static_cast<int32_t>(P.History.size()));
        Points.push_back(P);
      } else if (N == 0 && I.NeedsInput() && Fed < Raw.size()) {
        const size_t Slice = std::min<size_t>(1000, Raw.size() - Fed);
        I.SetInput(Raw.data(), static_cast<int32_t>(Fed), static_cast<int32_t>(Slice));
        Fed += Slice;
      } else if (N == 0) {
        break;
      }
    }
    ASSERT_TRUE(I.Finished());
    ASSERT_EQ(Got, Data.size());
    ASSERT_GE(Points.size(), 4u) << Level;
    bool OddBit = false;
    for (const TPoint& P : Points) {
      OddBit |= P.Bits % 8 != 0;
      TzqInflater J(true);
      J.StartAt(P.History.data(), static_cast<int32_t>(P.History.size()), static_cast<int32_t>(P.Bits % 8));
      Bytes Rest;
      uint8_t Buf[5000];
      for (size_t At = static_cast<size_t>(P.Bits / 8); !J.Finished();) {
        if (J.NeedsInput() && At < Raw.size()) {
          const size_t Slice = std::min<size_t>(777, Raw.size() - At);
          J.SetInput(Raw.data(), static_cast<int32_t>(At), static_cast<int32_t>(Slice));
          At += Slice;
        }
        const int32_t N = J.Inflate(Buf, 0, sizeof Buf);
        Rest.insert(Rest.end(), Buf, Buf + N);
        if (N == 0 && J.NeedsInput() && At == Raw.size()) break;
      }
      ASSERT_TRUE(J.Finished()) << P.Out;
      ASSERT_EQ(Rest.size(), Data.size() - static_cast<size_t>(P.Out));
      ASSERT_TRUE(std::equal(Rest.begin(), Rest.end(), Data.begin() + P.Out)) << P.Out;
    }
    EXPECT_TRUE(OddBit);
  }
  // Only a new raw inflater can start at a point.
  TzqInflater Used(true), ZLib(false);
  uint8_t B[2] = {0x03, 0x00};
  Used.SetInput(B, 0, 2);
  EXPECT_ZQ_ERROR(Used.StartAt(B, 1, 0), -109);
  EXPECT_ZQ_ERROR(ZLib.StartAt(B, 1, 0), -109);
  EXPECT_ZQ_ERROR(TzqInflater(true).StartAt(B, 1, 8), -106);
  EXPECT_ZQ_ERROR(TzqInflater(true).StartAt(B, 32769, 0), -106);
}
