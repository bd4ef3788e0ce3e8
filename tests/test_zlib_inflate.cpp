// The inflate side of the zlib-compatible library: streams written by the
// system's zlib (the oracle) read by ours, with input and output sliced in
// every way; the stream fields, return codes and messages, checked against
// what the system's zlib does with the same calls where zlib defines them;
// dictionaries, resynchronisation, call-back decoding, copies, resets and
// misuse.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"
#include "zlibtestutil.h"

ZQ_ZLIB_COUNT_FREE_STORE()

using zqtest::Bytes;

namespace {

int Init2(const ZqZlib& Z, z_stream* S, int WindowBits) {
  return Z.inflateInit2_(S, WindowBits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
}

// Compresses with the system's zlib: Pieces equal parts, Flush after each
// but the last, then Z_FINISH.
Bytes Deflate(const Bytes& In, int Level, int WindowBits, int Strategy, int Flush = Z_NO_FLUSH, int Pieces = 1,
              const Bytes* Dict = nullptr, gz_header* Head = nullptr) {
  z_stream S{};
  EXPECT_EQ(deflateInit2(&S, Level, Z_DEFLATED, WindowBits, 8, Strategy), Z_OK);
  if (Dict) {
    EXPECT_EQ(deflateSetDictionary(&S, Dict->data(), static_cast<uInt>(Dict->size())), Z_OK);
  }
  if (Head) {
    EXPECT_EQ(deflateSetHeader(&S, Head), Z_OK);
  }
  Bytes Out(deflateBound(&S, In.size()) + 64 * static_cast<size_t>(Pieces) + 64);
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  size_t Pos = 0;
  for (int P = 0; P < Pieces; ++P) {
    const size_t End = P + 1 == Pieces ? In.size() : In.size() * static_cast<size_t>(P + 1) / static_cast<size_t>(Pieces);
    S.next_in = const_cast<Bytef*>(In.data() + Pos);
    S.avail_in = static_cast<uInt>(End - Pos);
    Pos = End;
    EXPECT_EQ(deflate(&S, P + 1 == Pieces ? Z_FINISH : Flush), P + 1 == Pieces ? Z_STREAM_END : Z_OK);
  }
  Out.resize(S.total_out);
  deflateEnd(&S);
  return Out;
}

// What one inflate run saw.
struct TRun {
  Bytes Out;
  int Last = Z_OK;  // the last return code
  uLong TotalIn = 0, TotalOut = 0, Adler = 0;
  uInt AvailIn = 0;  // input left after the last call
  std::string Msg;
};

// Inflates In with Z, handing input and output in slices whose sizes cycle
// through InSizes and OutSizes (0 included), until the stream ends, an
// error, or no progress for many calls.
TRun Inflate(const ZqZlib& Z, const Bytes& In, int WindowBits, const std::vector<uInt>& InSizes,
            const std::vector<uInt>& OutSizes, int Flush = Z_NO_FLUSH, size_t OutCap = 0) {
  TRun R;
  z_stream S{};
  EXPECT_EQ(Init2(Z, &S, WindowBits), Z_OK);
  // Without a cap, room for any of the samples (a noise part bounds their
  // ratio far below this).
  R.Out.resize(OutCap ? OutCap : In.size() * 64 + 65536);
  size_t InPos = 0, OutPos = 0, Turn = 0;
  int Stuck = 0;
  for (;;) {
    const uInt InSize = InSizes[Turn % InSizes.size()];
    const uInt OutSize = OutSizes[Turn % OutSizes.size()];
    ++Turn;
    // Input not taken by the last call stays; a slice adds to it.
    const size_t InEnd = std::min(In.size(), InPos + S.avail_in + InSize);
    S.next_in = const_cast<Bytef*>(In.data() + InPos);
    S.avail_in = static_cast<uInt>(InEnd - InPos);
    S.next_out = R.Out.data() + OutPos;
    S.avail_out = static_cast<uInt>(std::min(R.Out.size() - OutPos, size_t{OutSize}));
    const uLong BeforeIn = S.total_in, BeforeOut = S.total_out;
    R.Last = Z.inflate(&S, Flush);
    InPos += S.total_in - BeforeIn;
    OutPos += S.total_out - BeforeOut;
    EXPECT_EQ(S.next_in, In.data() + InPos);
    EXPECT_EQ(S.next_out, R.Out.data() + OutPos);
    if (R.Last != Z_OK && R.Last != Z_BUF_ERROR) break;
    Stuck = S.total_in == BeforeIn && S.total_out == BeforeOut ? Stuck + 1 : 0;
    if (Stuck > 64) break;
  }
  R.Out.resize(OutPos);
  R.TotalIn = S.total_in;
  R.TotalOut = S.total_out;
  R.Adler = S.adler;
  R.AvailIn = static_cast<uInt>(In.size() - InPos);
  R.Msg = S.msg ? S.msg : "";
  Z.inflateEnd(&S);
  return R;
}

const std::vector<uInt> Whole = {1u << 30};

Bytes Sample(size_t N) {
  Bytes Data = zqtest::CorpusBytes("gcide.txt", N);
  if (Data.size() < N) Data = zqtest::TextBytes(N, 7);
  // Some incompressible and some repetitive stretches too.
  const Bytes Noise = zqtest::RandomBytes(N / 8, 3);
  const Bytes Runs = zqtest::RunBytes(N / 8, 5);
  Data.insert(Data.begin() + static_cast<std::ptrdiff_t>(N / 3), Noise.begin(), Noise.end());
  Data.insert(Data.end(), Runs.begin(), Runs.end());
  return Data;
}

// ------------------------------------------------------------ round trips

struct Wrapper {
  const char* Name;
  int DeflateOffset;  // added to the window bits when deflating
  int InflateOffset;  // and when inflating
  bool Negate;        // raw: both negative
};
const Wrapper Wrappers[] = {{"zlib", 0, 0, false},  {"raw", 0, 0, true},    {"gzip", 16, 16, false},
                            {"auto-zlib", 0, 32, false}, {"auto-gzip", 16, 32, false}};

TEST(ZLibInflate, EveryWindowSizeWrapperAndStrategy) {
  const Bytes Data = Sample(120000);
  const int Strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const Wrapper& W : Wrappers) {
    for (int Bits = 9; Bits <= 15; ++Bits) {
      for (int Strategy : Strategies) {
        const int Level = Strategy == Z_DEFAULT_STRATEGY ? (Bits % 2 ? 6 : 1) : 9;
        const int DBits = W.Negate ? -Bits : Bits + W.DeflateOffset;
        const int IBits = W.Negate ? -Bits : Bits + W.InflateOffset;
        const Bytes Z = Deflate(Data, Level, DBits, Strategy);
        SCOPED_TRACE(std::string(W.Name) + " bits " + std::to_string(Bits) + " strategy " + std::to_string(Strategy));
        const TRun Ours = Inflate(::Ours(), Z, IBits, Whole, {65536});
        const TRun Sys = Inflate(System(), Z, IBits, Whole, {65536});
        EXPECT_EQ(Ours.Last, Z_STREAM_END);
        EXPECT_TRUE(Ours.Out == Data);
        EXPECT_EQ(Ours.TotalIn, Z.size());
        EXPECT_EQ(Ours.TotalOut, Data.size());
        EXPECT_EQ(Ours.Adler, Sys.Adler);
      }
    }
  }
}

// windowBits 0 takes the header's; 8 on the inflate side reads a stream
// written with the smallest window zlib writes (its 8 becomes 9).
TEST(ZLibInflate, WindowBitsFromHeader) {
  const Bytes Data = Sample(50000);
  for (int Bits : {9, 12, 15}) {
    const Bytes Z = Deflate(Data, 6, Bits, Z_DEFAULT_STRATEGY);
    for (int IBits : {0, 32, 15}) {
      const TRun R = Inflate(Ours(), Z, IBits, Whole, Whole);
      EXPECT_EQ(R.Last, Z_STREAM_END) << Bits << " " << IBits;
      EXPECT_TRUE(R.Out == Data);
    }
  }
  const Bytes Raw8 = Deflate(Data, 6, -9, Z_DEFAULT_STRATEGY);
  EXPECT_TRUE(Inflate(Ours(), Raw8, -9, Whole, Whole).Out == Data);
}

TEST(ZLibInflate, EveryFlushModeAndSlicing) {
  const Bytes Data = Sample(40000);
  const std::vector<std::vector<uInt>> Slices = {{1}, {0, 1, 2}, {3, 0, 7}, {17, 1, 0, 255}, {4096}, {1u << 30}};
  for (int Flush : {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK}) {
    for (int Bits : {-15, 15, 31}) {
      const Bytes Z = Deflate(Data, 6, Bits, Z_DEFAULT_STRATEGY, Flush, 9);
      for (size_t I = 0; I < Slices.size(); ++I) {
        // Tiny slices on both sides only for a prefix's worth of turns.
        const auto& InSizes = Slices[I];
        const auto& OutSizes = Slices[(I + 2) % Slices.size()];
        for (int InflateFlush : {Z_NO_FLUSH, Z_SYNC_FLUSH, Z_BLOCK, Z_TREES}) {
          SCOPED_TRACE("flush " + std::to_string(Flush) + " bits " + std::to_string(Bits) + " slices " +
                       std::to_string(I) + " inflate flush " + std::to_string(InflateFlush));
          const TRun R = Inflate(Ours(), Z, Bits, InSizes, OutSizes, InflateFlush);
          ASSERT_EQ(R.Last, Z_STREAM_END);
          EXPECT_TRUE(R.Out == Data);
          EXPECT_EQ(R.TotalIn, Z.size());
        }
      }
    }
  }
}

// Room of a megabyte or more is filled a piece at a time, its pages mapped
// ahead of each piece: the bytes, the counts and the check come out the
// same whatever the room and the stops, and errno is left as it was.
TEST(ZLibInflate, LargeOutputRoom) {
  const Bytes Data = Sample(3u << 20);
  const std::vector<std::vector<uInt>> Rooms = {Whole, {(1u << 20) + 7, 5, 3u << 20}, {1u << 20}};
  for (int Bits : {-15, 15, 31}) {
    const Bytes Z = Deflate(Data, 6, Bits, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 5);
    for (size_t I = 0; I < Rooms.size(); ++I) {
      for (int Flush : {Z_NO_FLUSH, Z_BLOCK}) {
        SCOPED_TRACE("bits " + std::to_string(Bits) + " rooms " + std::to_string(I) + " flush " +
                     std::to_string(Flush));
        errno = 1234;
        const TRun R = Inflate(Ours(), Z, Bits, Whole, Rooms[I], Flush);
        EXPECT_EQ(errno, 1234);
        const TRun Ref = Inflate(System(), Z, Bits, Whole, Rooms[I], Flush);
        ASSERT_EQ(R.Last, Z_STREAM_END);
        EXPECT_TRUE(R.Out == Data);
        EXPECT_EQ(R.TotalIn, Ref.TotalIn);
        EXPECT_EQ(R.TotalOut, Ref.TotalOut);
        EXPECT_EQ(R.Adler, Ref.Adler);
      }
    }
  }
}

// Z_FINISH without room for everything: Z_BUF_ERROR, and the rest follows.
TEST(ZLibInflate, FinishWithoutRoomIsBufError) {
  const Bytes Data = Sample(20000);
  const Bytes Z = Deflate(Data, 6, 15, Z_DEFAULT_STRATEGY);
  for (const ZqZlib* Z0 : {&Ours(), &System()}) {
    z_stream S{};
    ASSERT_EQ(Init2(*Z0, &S, 15), Z_OK);
    Bytes Out(Data.size());
    S.next_in = const_cast<Bytef*>(Z.data());
    S.avail_in = static_cast<uInt>(Z.size());
    S.next_out = Out.data();
    S.avail_out = 1000;
    SCOPED_TRACE(Z0 == &System() ? "system" : "ours");
    EXPECT_EQ(Z0->inflate(&S, Z_FINISH), Z_BUF_ERROR);
    EXPECT_EQ(S.total_out, 1000u);
    S.avail_out = static_cast<uInt>(Out.size() - 1000);
    EXPECT_EQ(Z0->inflate(&S, Z_FINISH), Z_STREAM_END);
    EXPECT_TRUE(Out == Data);
    // Called again after the end: the end again.
    EXPECT_EQ(Z0->inflate(&S, Z_NO_FLUSH), Z_STREAM_END);
    Z0->inflateEnd(&S);
  }
}

// Z_BLOCK and Z_TREES: every call's return code and output count as the
// system's zlib gives them, and at each stop the same data_type, input
// count and mark, with input and output handed over in slices of any size.
TEST(ZLibInflate, BlockAndTreesStopsMatchTheSystem) {
  const Bytes Data = Sample(30000);
  for (int Bits : {15, -15, 31}) {
    const Bytes Z = Deflate(Data, 6, Bits, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, 5);
    const Bytes Stored = Deflate(Data, 0, Bits, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 3);
    const Bytes Fixed = Deflate(Data, 6, Bits, Z_FIXED, Z_NO_FLUSH, 1);
    for (const Bytes* In : {&Z, &Stored, &Fixed}) {
      for (int Flush : {Z_BLOCK, Z_TREES}) {
        for (const auto& [InSize, OutSize] : {std::pair{1u << 30, 1u << 20}, std::pair{1u << 30, 777u},
                                              std::pair{1u, 1u}, std::pair{3u, 7000u}, std::pair{100u, 1000u},
                                              std::pair{4096u, 1000u}}) {
          SCOPED_TRACE("bits " + std::to_string(Bits) + " flush " + std::to_string(Flush) + " in " +
                       std::to_string(InSize) + " out " + std::to_string(OutSize));
          z_stream A{}, B{};
          ASSERT_EQ(Init2(Ours(), &A, Bits), Z_OK);
          ASSERT_EQ(Init2(System(), &B, Bits), Z_OK);
          Bytes OutA(Data.size() + 16), OutB(Data.size() + 16);
          A.next_in = B.next_in = const_cast<Bytef*>(In->data());
          A.next_out = OutA.data();
          B.next_out = OutB.data();
          int RA = Z_OK, RB = Z_OK;
          for (int Call = 0; Call < 1000000 && (RA == Z_OK || RA == Z_BUF_ERROR); ++Call) {
            // Each side keeps what it did not take and gets InSize more.
            for (z_stream* S : {&A, &B})
              S->avail_in = static_cast<uInt>(
                  std::min<size_t>(In->data() + In->size() - S->next_in, size_t{S->avail_in} + InSize));
            A.avail_out = B.avail_out = std::min(OutSize, static_cast<uInt>(OutA.data() + OutA.size() - A.next_out));
            RA = Ours().inflate(&A, Flush);
            RB = inflate(&B, Flush);
            ASSERT_EQ(RA, RB) << "call " << Call;
            ASSERT_EQ(A.total_out, B.total_out) << "call " << Call;
            // At a stop the position is exact: bytes taken and the bits
            // of the last byte left over.
            if ((B.data_type & (128 | 256)) != 0) {
              ASSERT_EQ(A.data_type, B.data_type) << "call " << Call;
              ASSERT_EQ(A.total_in, B.total_in) << "call " << Call;
              ASSERT_EQ(Ours().inflateMark(&A), inflateMark(&B)) << "call " << Call;
            }
          }
          EXPECT_EQ(RA, Z_STREAM_END);
          EXPECT_EQ(A.total_in, In->size());
          // Only the bytes given count: past them the buffer is scratch.
          EXPECT_TRUE(std::equal(OutA.begin(), OutA.begin() + static_cast<std::ptrdiff_t>(A.total_out), OutB.begin()));
          Ours().inflateEnd(&A);
          inflateEnd(&B);
        }
      }
    }
  }
}

// Input after the end of the data stays in next_in, for any slicing.
TEST(ZLibInflate, TrailingInputIsLeft) {
  const Bytes Data = Sample(30000);
  const Bytes Tail = {0xAB, 0xCD, 0xEF, 0x01, 0x02};
  for (int Bits : {15, 31, -15}) {
    Bytes Z = Deflate(Data, 6, Bits, Z_DEFAULT_STRATEGY);
    const size_t Size = Z.size();
    Z.insert(Z.end(), Tail.begin(), Tail.end());
    for (const auto& Slices : std::vector<std::vector<uInt>>{Whole, {4096}, {1000, 3}}) {
      const TRun R = Inflate(Ours(), Z, Bits, Slices, {65536});
      EXPECT_EQ(R.Last, Z_STREAM_END);
      EXPECT_EQ(R.TotalIn, Size) << Bits;
      EXPECT_EQ(R.AvailIn, Tail.size());
    }
  }
}

// ------------------------------------------------------------ errors

Bytes FixCheck(Bytes Z) {
  // Makes the zlib header's check bits right after a change.
  Z[1] = static_cast<uint8_t>(Z[1] & 0xE0);
  Z[1] = static_cast<uint8_t>(Z[1] + (31 - ((Z[0] << 8) | Z[1]) % 31) % 31);
  return Z;
}

// Raw deflate data of Data in a zlib wrapper whose header says a window of
// 1 << (Cinfo + 8) bytes.
Bytes WrapZLib(const Bytes& Raw, const Bytes& Data, int Cinfo) {
  Bytes Z = {static_cast<uint8_t>((Cinfo << 4) | Z_DEFLATED), 0};
  Z = FixCheck(Z);
  Z.insert(Z.end(), Raw.begin(), Raw.end());
  const uLong A = adler32(1, Data.data(), static_cast<uInt>(Data.size()));
  for (int Shift = 24; Shift >= 0; Shift -= 8) Z.push_back(static_cast<uint8_t>(A >> Shift));
  return Z;
}

TEST(ZLibInflate, DamageGivesDataErrorWithTheSystemsMessage) {
  const Bytes Data = Sample(20000);
  const Bytes Z = Deflate(Data, 6, 15, Z_DEFAULT_STRATEGY);
  const Bytes G = Deflate(Data, 6, 31, Z_DEFAULT_STRATEGY);
  const Bytes Raw = Deflate(Data, 6, -15, Z_DEFAULT_STRATEGY);
  struct Case {
    const char* Name;
    Bytes In;
    int Bits;
  };
  std::vector<Case> Cases;
  auto With = [](Bytes B, size_t At, uint8_t V) {
    B[At] = V;
    return B;
  };
  Cases.push_back({"header check", With(Z, 1, static_cast<uint8_t>(Z[1] ^ 1)), 15});
  Cases.push_back({"method", FixCheck(With(Z, 0, 0x79)), 15});
  Cases.push_back({"window size", FixCheck(With(Z, 0, 0x88)), 15});
  Cases.push_back({"window larger than asked", Z, 9});
  Cases.push_back({"adler", With(Z, Z.size() - 1, static_cast<uint8_t>(Z.back() ^ 1)), 15});
  Cases.push_back({"crc", With(G, G.size() - 6, static_cast<uint8_t>(G[G.size() - 6] ^ 1)), 31});
  Cases.push_back({"isize", With(G, G.size() - 2, static_cast<uint8_t>(G[G.size() - 2] ^ 1)), 31});
  Cases.push_back({"gzip flags", With(G, 3, 0x20), 31});
  Cases.push_back({"gzip method", With(G, 2, 7), 31});
  Cases.push_back({"gzip only", Z, 31});
  Cases.push_back({"block type", {0x07, 0x00}, -15});
  Cases.push_back({"stored lengths", {0x01, 0x05, 0x00, 0xFA, 0xEE}, -15});
  // Fixed codes: a literal 'a', then length 3 at distance 2 (one byte back
  // is all there is).
  Cases.push_back({"distance too far", {0x4B, 0x04, 0x42, 0x00}, -15});

  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TRun Sys = Inflate(System(), C.In, C.Bits, Whole, Whole, Z_NO_FLUSH, Data.size() + 100);
    ASSERT_EQ(Sys.Last, Z_DATA_ERROR);
    for (const auto& Slices : std::vector<std::vector<uInt>>{Whole, {1}}) {
      const TRun Ours = Inflate(::Ours(), C.In, C.Bits, Slices, Slices, Z_NO_FLUSH, Data.size() + 100);
      EXPECT_EQ(Ours.Last, Z_DATA_ERROR);
      EXPECT_EQ(Ours.Msg, Sys.Msg);
      // Bytes decoded before the damage are handed out first.
      EXPECT_EQ(Ours.Out.size(), Sys.Out.size());
    }
  }
  // A correct stream read with a smaller window than it was written with:
  // a reference beyond the window is refused however the output is sliced
  // (the system's zlib refuses it only when it reaches back past the
  // output of the current call).
  for (const auto& Slices : std::vector<std::vector<uInt>>{Whole, {1000}}) {
    const TRun Ours = Inflate(::Ours(), Raw, -9, Whole, Slices, Z_NO_FLUSH, Data.size() + 100);
    EXPECT_EQ(Ours.Last, Z_DATA_ERROR);
    EXPECT_EQ(Ours.Msg, "invalid distance too far back");
  }
}

// Raw deflate data: a stored block of Lead, then a fixed-code block with
// one match of Length (3..10) bytes Distance bytes back, and the end.
Bytes LeadAndMatch(const Bytes& Lead, int Length, int Distance) {
  Bytes Out;
  uint32_t Acc = 0;
  int Held = 0;
  const auto Put = [&](uint32_t Value, int Bits) {  // least significant bit first
    Acc |= Value << Held;
    for (Held += Bits; Held >= 8; Held -= 8, Acc >>= 8) Out.push_back(static_cast<uint8_t>(Acc));
  };
  const auto PutCode = [&](uint32_t Code, int Bits) {  // a Huffman code, most significant bit first
    for (int B = Bits - 1; B >= 0; --B) Put((Code >> B) & 1, 1);
  };
  Put(0, 3);  // stored, not last
  if (Held > 0) Put(0, 8 - Held);
  const uint32_t N = static_cast<uint32_t>(Lead.size());
  Put(N, 16);
  Put(~N & 0xFFFF, 16);
  Out.insert(Out.end(), Lead.begin(), Lead.end());
  Put(1, 1);  // last
  Put(1, 2);  // fixed codes
  PutCode(static_cast<uint32_t>(Length - 3 + 1), 7);  // symbols 257..264: 7-bit codes 1..8
  const int Base[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                      193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  int Code = 29;
  while (Base[Code] > Distance) --Code;
  PutCode(static_cast<uint32_t>(Code), 5);
  if (Code >= 4) Put(static_cast<uint32_t>(Distance - Base[Code]), Code / 2 - 1);
  PutCode(0, 7);  // end of block
  if (Held > 0) Put(0, 8 - Held);
  return Out;
}

// A small window reaches back exactly its size: one byte farther is damage,
// whatever the slicing, as the system's zlib says when its output comes a
// byte at a time.
TEST(ZLibInflate, SmallWindowReachesExactlyItsSize) {
  for (int Bits : {8, 9, 12}) {
    for (int Beyond : {0, 1}) {
      const int Distance = (1 << Bits) + Beyond;
      const Bytes Lead = zqtest::RandomBytes(static_cast<size_t>(Distance), 9);
      const Bytes Raw = LeadAndMatch(Lead, 10, Distance);
      Bytes Data = Lead;
      Data.insert(Data.end(), Lead.begin(), Lead.begin() + 10);
      SCOPED_TRACE("bits " + std::to_string(Bits) + " distance " + std::to_string(Distance));
      const TRun Sys = Inflate(System(), Raw, -Bits, Whole, {1});
      EXPECT_EQ(Sys.Last, Beyond ? Z_DATA_ERROR : Z_STREAM_END);
      for (const auto& Slices : std::vector<std::vector<uInt>>{Whole, {1}}) {
        const TRun Ours = Inflate(::Ours(), Raw, -Bits, Whole, Slices, Z_NO_FLUSH, Data.size());
        EXPECT_EQ(Ours.Last, Sys.Last);
        EXPECT_EQ(Ours.Msg, Sys.Msg);
        if (Beyond == 0) EXPECT_TRUE(Ours.Out == Data);
        else EXPECT_TRUE(Ours.Out == Lead);
      }
    }
  }
}

// inflateReset2 may change the window size between streams: each stream
// decodes within its own, a reference beyond it is damage, and the
// dictionary it hands back is its window's worth.
TEST(ZLibInflate, ResetToAnotherWindowSize) {
  const Bytes Data = Sample(30000);
  struct Step {
    int Bits;       // for inflateReset2
    int DeflateBits;
    int Expect;
  };
  const Step Steps[] = {{15, 15, Z_STREAM_END}, {-9, -9, Z_STREAM_END},  {-9, -15, Z_DATA_ERROR},
                        {12 + 16, 12 + 16, Z_STREAM_END}, {-8, -9, Z_STREAM_END}, {0, 13, Z_STREAM_END},
                        {-15, -15, Z_STREAM_END}, {10, 10, Z_STREAM_END}};
  z_stream S{};
  ASSERT_EQ(Init2(Ours(), &S, 15), Z_OK);
  for (const Step& St : Steps) {
    SCOPED_TRACE(St.Bits);
    const Bytes Z = Deflate(Data, 6, St.DeflateBits, Z_DEFAULT_STRATEGY);
    ASSERT_EQ(Ours().inflateReset2(&S, St.Bits), Z_OK);
    Bytes Out(Data.size());
    S.next_in = const_cast<Bytef*>(Z.data());
    S.avail_in = static_cast<uInt>(Z.size());
    S.next_out = Out.data();
    int Ret = Z_OK;
    while (Ret == Z_OK) {
      S.avail_out = static_cast<uInt>(std::min<size_t>(1000, Out.data() + Out.size() - S.next_out));
      Ret = Ours().inflate(&S, Z_NO_FLUSH);
    }
    EXPECT_EQ(Ret, St.Expect);
    if (Ret != Z_STREAM_END) continue;
    EXPECT_TRUE(Out == Data);
    const int Bits = St.Bits == 0 ? 13 : St.Bits < 0 ? -St.Bits : St.Bits & 15;
    Bytes Dict(32768);
    uInt Len = 0;
    EXPECT_EQ(Ours().inflateGetDictionary(&S, Dict.data(), &Len), Z_OK);
    ASSERT_EQ(Len, 1u << Bits);
    EXPECT_TRUE(std::equal(Dict.begin(), Dict.begin() + Len, Data.end() - Len));
  }
  Ours().inflateEnd(&S);
}

// Damaged streams, sliced at random: never a crash or a write outside the
// output (the sanitizer build watches), only the documented return codes,
// and a stream that reports its end produced what the system's zlib does.
TEST(ZLibInflate, RandomDamageIsContained) {
  const Bytes Data = Sample(12000);
  const Bytes Sources[] = {Deflate(Data, 6, 15, Z_DEFAULT_STRATEGY), Deflate(Data, 1, 31, Z_FIXED),
                           Deflate(Data, 9, -12, Z_HUFFMAN_ONLY), Deflate(Data, 0, 15, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, 3)};
  const int Bits[] = {15, 47, -12, 15};
  uint32_t Seed = 12345;
  const auto Next = [&Seed] {
    Seed = Seed * 1103515245u + 12345u;
    return Seed >> 8;
  };
  for (int Round = 0; Round < 400; ++Round) {
    const size_t K = static_cast<size_t>(Round) % std::size(Sources);
    Bytes In = Sources[K];
    for (int Hits = 1 + static_cast<int>(Next() % 4); Hits > 0; --Hits) {
      const size_t At = Next() % In.size();
      In[At] = static_cast<uint8_t>(In[At] ^ (1u << (Next() % 8)));
    }
    if (Next() % 4 == 0) In.resize(Next() % In.size());
    const std::vector<uInt> InSizes = {1 + Next() % 300, Next() % 5};
    const std::vector<uInt> OutSizes = {1 + Next() % 5000, Next() % 3};
    // Output room exactly the data's size, so that a write past it shows.
    const TRun R = Inflate(Ours(), In, Bits[K], InSizes, OutSizes, Z_NO_FLUSH, Data.size());
    EXPECT_TRUE(R.Last == Z_STREAM_END || R.Last == Z_DATA_ERROR || R.Last == Z_BUF_ERROR || R.Last == Z_OK ||
                R.Last == Z_NEED_DICT)
        << R.Last;
    if (R.Last == Z_STREAM_END) {
      const TRun Sys = Inflate(System(), In, Bits[K], Whole, Whole, Z_NO_FLUSH, Data.size());
      EXPECT_EQ(Sys.Last, Z_STREAM_END);
      EXPECT_TRUE(R.Out == Sys.Out);
    }
  }
}

TEST(ZLibInflate, MisuseIsRefused) {
  const ZqZlib& Z = Ours();
  EXPECT_EQ(Z.inflate(nullptr, Z_NO_FLUSH), Z_STREAM_ERROR);
  EXPECT_EQ(Z.inflateEnd(nullptr), Z_STREAM_ERROR);
  EXPECT_EQ(Z.inflateReset(nullptr), Z_STREAM_ERROR);
  EXPECT_EQ(Z.inflateSync(nullptr), Z_STREAM_ERROR);
  EXPECT_EQ(Z.inflateMark(nullptr), -(1L << 16));
  EXPECT_EQ(Z.inflateCodesUsed(nullptr), static_cast<unsigned long>(-1));
  EXPECT_EQ(Z.inflateInit2_(nullptr, 15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))), Z_STREAM_ERROR);
  z_stream S{};
  EXPECT_EQ(Z.inflateInit_(&S, "2.0.0", static_cast<int>(sizeof(z_stream))), Z_VERSION_ERROR);
  EXPECT_EQ(Z.inflateInit_(&S, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)) - 8), Z_VERSION_ERROR);
  for (int Bad : {7, 16 + 7, 48, 64, -16, -7, -1, 1}) EXPECT_EQ(Init2(Z, &S, Bad), Z_STREAM_ERROR) << Bad;
  // Never initialised.
  EXPECT_EQ(Z.inflate(&S, Z_NO_FLUSH), Z_STREAM_ERROR);
  ASSERT_EQ(Init2(Z, &S, 15), Z_OK);
  uint8_t Byte = 0;
  S.next_out = nullptr;
  S.avail_out = 0;
  EXPECT_EQ(Z.inflate(&S, Z_NO_FLUSH), Z_STREAM_ERROR);
  S.next_out = &Byte;
  S.next_in = nullptr;
  S.avail_in = 5;
  EXPECT_EQ(Z.inflate(&S, Z_NO_FLUSH), Z_STREAM_ERROR);
  S.avail_in = 0;
  EXPECT_EQ(Z.inflate(&S, Z_NO_FLUSH), Z_BUF_ERROR);
  EXPECT_EQ(Z.inflateGetHeader(&S, nullptr), Z_STREAM_ERROR);  // not a gzip stream
  EXPECT_EQ(Z.inflateSetDictionary(&S, &Byte, 1), Z_STREAM_ERROR);  // no dictionary asked for
  EXPECT_EQ(Z.inflateUndermine(&S, 1), Z_DATA_ERROR);
  // A copy made by assignment is not a stream of its own.
  z_stream Copy = S;
  EXPECT_EQ(Z.inflate(&Copy, Z_NO_FLUSH), Z_STREAM_ERROR);
  EXPECT_EQ(Z.inflateEnd(&S), Z_OK);
  EXPECT_EQ(Z.inflate(&S, Z_NO_FLUSH), Z_STREAM_ERROR);
  EXPECT_EQ(Z.inflateEnd(&S), Z_STREAM_ERROR);
  // A deflate stream is not an inflate stream.
  if (!Z.deflateInit2_) return;
  z_stream D{};
  ASSERT_EQ(OurDeflateInit2(&D, 6, 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  EXPECT_EQ(Z.inflate(&D, Z_NO_FLUSH), Z_STREAM_ERROR);
  EXPECT_EQ(Z.inflateEnd(&D), Z_STREAM_ERROR);
  Z.deflateEnd(&D);
}

// ------------------------------------------------------------ dictionaries

TEST(ZLibInflate, Dictionaries) {
  const Bytes Data = Sample(30000);
  Bytes Dict(Data.begin() + 1000, Data.begin() + 41000 > Data.end() ? Data.end() : Data.begin() + 41000);
  Dict.resize(std::min<size_t>(Dict.size(), 40000));
  const Bytes Z = Deflate(Data, 6, 15, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 1, &Dict);
  const Bytes Raw = Deflate(Data, 6, -15, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 1, &Dict);
  const ZqZlib& O = Ours();
  {
    z_stream S{};
    ASSERT_EQ(Init2(O, &S, 15), Z_OK);
    Bytes Out(Data.size());
    S.next_in = const_cast<Bytef*>(Z.data());
    S.avail_in = static_cast<uInt>(Z.size());
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    EXPECT_EQ(O.inflate(&S, Z_NO_FLUSH), Z_NEED_DICT);
    EXPECT_EQ(S.adler, adler32(1, Dict.data(), static_cast<uInt>(Dict.size())));
    EXPECT_EQ(O.inflate(&S, Z_NO_FLUSH), Z_NEED_DICT);
    EXPECT_EQ(O.inflateSetDictionary(&S, Dict.data(), 100), Z_DATA_ERROR);
    EXPECT_EQ(O.inflateSetDictionary(&S, Dict.data(), static_cast<uInt>(Dict.size())), Z_OK);
    EXPECT_EQ(O.inflate(&S, Z_NO_FLUSH), Z_STREAM_END);
    EXPECT_TRUE(Out == Data);
    EXPECT_EQ(S.adler, adler32(1, Data.data(), static_cast<uInt>(Data.size())));
    // The window: the last 32 KiB of the output.
    Bytes Window(32768);
    uInt Len = 0;
    EXPECT_EQ(O.inflateGetDictionary(&S, Window.data(), &Len), Z_OK);
    ASSERT_EQ(Len, 32768u);
    EXPECT_TRUE(std::equal(Window.begin(), Window.end(), Data.end() - 32768));
    O.inflateEnd(&S);
  }
  for (int Bits : {-15, -10}) {
    // Raw: set before the data; with a small window only its last part
    // counts, and what the dictionary and output hold is what
    // inflateGetDictionary gives.
    const Bytes R = Bits == -15 ? Raw : Deflate(Data, 6, Bits, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 1, &Dict);
    z_stream S{};
    ASSERT_EQ(Init2(O, &S, Bits), Z_OK);
    EXPECT_EQ(O.inflateSetDictionary(&S, Dict.data(), static_cast<uInt>(Dict.size())), Z_OK);
    uInt Len = 0;
    Bytes Window(32768);
    EXPECT_EQ(O.inflateGetDictionary(&S, Window.data(), &Len), Z_OK);
    EXPECT_EQ(Len, 1u << -Bits);
    EXPECT_TRUE(std::equal(Window.begin(), Window.begin() + Len, Dict.end() - Len));
    Bytes Out(Data.size());
    S.next_in = const_cast<Bytef*>(R.data());
    S.avail_in = static_cast<uInt>(R.size());
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    EXPECT_EQ(O.inflate(&S, Z_FINISH), Z_STREAM_END);
    EXPECT_TRUE(Out == Data);
    O.inflateEnd(&S);
  }
}

// A dictionary stream's counts and check.
TEST(ZLibInflate, DictionaryStreamCountsMatchTheSystem) {
  const Bytes Data = Sample(8000);
  const Bytes Dict(Data.begin() + 100, Data.begin() + 3000);
  const Bytes Z = Deflate(Data, 6, 15, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 1, &Dict);
  uLong TotalIn[2], TotalOut[2], Adler[2];
  int K = 0;
  for (const ZqZlib* Zl : {&Ours(), &System()}) {
    z_stream S{};
    ASSERT_EQ(Init2(*Zl, &S, 15), Z_OK);
    Bytes Out(Data.size());
    S.next_in = const_cast<Bytef*>(Z.data());
    S.avail_in = static_cast<uInt>(Z.size());
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    ASSERT_EQ(Zl->inflate(&S, Z_NO_FLUSH), Z_NEED_DICT);
    ASSERT_EQ(Zl->inflateSetDictionary(&S, Dict.data(), static_cast<uInt>(Dict.size())), Z_OK);
    ASSERT_EQ(Zl->inflate(&S, Z_NO_FLUSH), Z_STREAM_END);
    TotalIn[K] = S.total_in;
    TotalOut[K] = S.total_out;
    Adler[K] = S.adler;
    Zl->inflateEnd(&S);
    ++K;
  }
  // Every byte read counts, the header's too (the system's zlib leaves out
  // the bytes of the call that asked for the dictionary).
  EXPECT_EQ(TotalIn[0], Z.size());
  EXPECT_LE(TotalIn[1], TotalIn[0]);
  EXPECT_EQ(TotalOut[0], TotalOut[1]);
  EXPECT_EQ(Adler[0], Adler[1]);
}

// With checking off, a wrong trailer check passes, as with the system's.
TEST(ZLibInflate, ValidateOffSkipsTheCheck) {
  const Bytes Data = Sample(8000);
  Bytes Z = Deflate(Data, 6, 15, Z_DEFAULT_STRATEGY);
  Bytes G = Deflate(Data, 6, 31, Z_DEFAULT_STRATEGY);
  Z.back() ^= 1;
  G[G.size() - 6] ^= 1;
  for (const auto& [In, Bits] : {std::pair{&Z, 15}, std::pair{&G, 31}}) {
    for (const ZqZlib* Zl : {&Ours(), &System()}) {
      for (int Check : {1, 0}) {
        z_stream S{};
        ASSERT_EQ(Init2(*Zl, &S, Bits), Z_OK);
        EXPECT_EQ(Zl->inflateValidate(&S, Check), Z_OK);
        Bytes Out(Data.size());
        S.next_in = const_cast<Bytef*>(In->data());
        S.avail_in = static_cast<uInt>(In->size());
        S.next_out = Out.data();
        S.avail_out = static_cast<uInt>(Out.size());
        EXPECT_EQ(Zl->inflate(&S, Z_FINISH), Check ? Z_DATA_ERROR : Z_STREAM_END) << Bits << " " << Check;
        EXPECT_TRUE(Out == Data);
        Zl->inflateEnd(&S);
      }
    }
  }
}

// ------------------------------------------------------------ sync, copy, reset, prime, header

TEST(ZLibInflate, SyncSkipsDamageToTheNextFullFlush) {
  const Bytes Data = Sample(64000);
  const int Pieces = 8;
  for (int Bits : {15, -15}) {
    Bytes Z = Deflate(Data, 6, Bits, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, Pieces);
    for (size_t K = 200; K < 260; ++K) Z[K] = static_cast<uint8_t>(Z[K] * 7 + 1);
    Bytes OutA(Data.size() * 2), OutB(Data.size() * 2);
    z_stream A{}, B{};
    ASSERT_EQ(Init2(Ours(), &A, Bits), Z_OK);
    ASSERT_EQ(Init2(System(), &B, Bits), Z_OK);
    for (z_stream* S : {&A, &B}) {
      S->next_in = Z.data();
      S->avail_in = static_cast<uInt>(Z.size());
    }
    A.next_out = OutA.data();
    B.next_out = OutB.data();
    A.avail_out = B.avail_out = static_cast<uInt>(OutA.size());
    int RA = Ours().inflate(&A, Z_NO_FLUSH), RB = inflate(&B, Z_NO_FLUSH);
    ASSERT_EQ(RB, Z_DATA_ERROR);
    ASSERT_EQ(RA, Z_DATA_ERROR);
    ASSERT_EQ(inflateSync(&B), Z_OK);
    ASSERT_EQ(Ours().inflateSync(&A), Z_OK);
    EXPECT_EQ(A.total_in, B.total_in);
    RA = Ours().inflate(&A, Z_NO_FLUSH);
    RB = inflate(&B, Z_NO_FLUSH);
    EXPECT_EQ(RA, RB);
    EXPECT_EQ(A.total_out, B.total_out);
    // The data from the flush point on is intact.
    const size_t Tail = A.total_out - (A.next_out - OutA.data()) + 0;
    (void)Tail;
    EXPECT_TRUE(std::equal(OutA.begin(), OutA.begin() + static_cast<std::ptrdiff_t>(A.next_out - OutA.data()),
                           OutB.begin()));
    // Nothing left to find.
    A.avail_in = 0;
    EXPECT_EQ(Ours().inflateSync(&A), Z_BUF_ERROR);
    Ours().inflateEnd(&A);
    inflateEnd(&B);
  }
  // Input without a flush point: not found, and inflate refuses to go on
  // until one is; the pattern split across calls is still found.
  const Bytes Junk = {1, 2, 3, 0, 0, 0xFF};
  const Bytes Rest = {0xFF, 0x03, 0x00};  // then an empty fixed block, last
  for (const ZqZlib* Z : {&Ours(), &System()}) {
    z_stream S{};
    ASSERT_EQ(Init2(*Z, &S, -15), Z_OK);
    uint8_t Out[8];
    S.next_out = Out;
    S.avail_out = sizeof(Out);
    S.next_in = const_cast<Bytef*>(Junk.data());
    S.avail_in = static_cast<uInt>(Junk.size());
    EXPECT_EQ(Z->inflateSync(&S), Z_DATA_ERROR);
    EXPECT_EQ(S.total_in, Junk.size());
    EXPECT_EQ(Z->inflate(&S, Z_NO_FLUSH), Z_STREAM_ERROR);
    S.next_in = const_cast<Bytef*>(Rest.data());
    S.avail_in = static_cast<uInt>(Rest.size());
    EXPECT_EQ(Z->inflateSync(&S), Z_OK);
    EXPECT_EQ(S.total_in, Junk.size() + 1);
    EXPECT_EQ(Z->inflate(&S, Z_NO_FLUSH), Z_STREAM_END);
    Z->inflateEnd(&S);
  }
}

TEST(ZLibInflate, CopyGoesOnIndependently) {
  const Bytes Data = Sample(80000);
  for (int Bits : {31, 16 + 9}) {
    SCOPED_TRACE(Bits);
    const Bytes Z = Deflate(Data, 6, Bits, Z_DEFAULT_STRATEGY);
    z_stream S{};
    ASSERT_EQ(Init2(Ours(), &S, Bits), Z_OK);
    Bytes Out(Data.size()), CopyOut(Data.size());
    S.next_in = const_cast<Bytef*>(Z.data());
    S.avail_in = static_cast<uInt>(Z.size() / 2);
    S.next_out = Out.data();
    S.avail_out = 30000;
    ASSERT_EQ(Ours().inflate(&S, Z_NO_FLUSH), Z_OK);
    z_stream C{};
    ASSERT_EQ(Ours().inflateCopy(&C, &S), Z_OK);
    const size_t Done = S.total_out;
    std::memcpy(CopyOut.data(), Out.data(), Done);
    C.next_out = CopyOut.data() + Done;
    for (z_stream* T : {&S, &C}) {
      T->avail_in = static_cast<uInt>(Z.data() + Z.size() - T->next_in);
      T->avail_out = static_cast<uInt>(Data.size() - Done);
      EXPECT_EQ(Ours().inflate(T, Z_FINISH), Z_STREAM_END);
      EXPECT_EQ(T->adler, crc32(0, Data.data(), static_cast<uInt>(Data.size())));
    }
    Ours().inflateEnd(&S);
    EXPECT_TRUE(Out == Data);
    EXPECT_TRUE(CopyOut == Data);
    Ours().inflateEnd(&C);
  }
}

TEST(ZLibInflate, ResetReusesTheStream) {
  const Bytes Data = Sample(20000);
  const Bytes Z = Deflate(Data, 6, 15, Z_DEFAULT_STRATEGY);
  const Bytes G = Deflate(Data, 6, 31, Z_DEFAULT_STRATEGY);
  const Bytes Raw = Deflate(Data, 6, -15, Z_DEFAULT_STRATEGY);
  z_stream S{};
  ASSERT_EQ(Init2(Ours(), &S, 15), Z_OK);
  Bytes Out(Data.size());
  auto Once = [&](const Bytes& In) {
    S.next_in = const_cast<Bytef*>(In.data());
    S.avail_in = static_cast<uInt>(In.size());
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    const int R = Ours().inflate(&S, Z_FINISH);
    return R == Z_STREAM_END && Out == Data && S.total_in == In.size() && S.total_out == Data.size();
  };
  EXPECT_TRUE(Once(Z));
  EXPECT_EQ(Ours().inflateReset(&S), Z_OK);
  EXPECT_TRUE(Once(Z));
  EXPECT_EQ(Ours().inflateReset2(&S, 31), Z_OK);
  EXPECT_TRUE(Once(G));
  EXPECT_EQ(Ours().inflateReset2(&S, -15), Z_OK);
  EXPECT_TRUE(Once(Raw));
  EXPECT_EQ(Ours().inflateReset2(&S, 5), Z_STREAM_ERROR);
  // Keeping the window: a raw stream written with the last one's data as
  // its dictionary reads on.
  const Bytes More = zqtest::TextBytes(5000, 11);
  const Bytes RawMore = Deflate(More, 6, -15, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 1, &Data);
  EXPECT_EQ(Ours().inflateReset2(&S, -15), Z_OK);
  EXPECT_TRUE(Once(Raw));
  EXPECT_EQ(Ours().inflateResetKeep(&S), Z_OK);
  S.next_in = const_cast<Bytef*>(RawMore.data());
  S.avail_in = static_cast<uInt>(RawMore.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  EXPECT_EQ(Ours().inflate(&S, Z_FINISH), Z_STREAM_END);
  EXPECT_TRUE(std::equal(More.begin(), More.end(), Out.begin()));
  Ours().inflateEnd(&S);
}

// Bits primed in front of raw data stand for bits cut from its start.
TEST(ZLibInflate, PrimeStandsForLeadingBits) {
  const Bytes Data = Sample(10000);
  const Bytes Raw = Deflate(Data, 6, -15, Z_DEFAULT_STRATEGY);
  for (int Bits : {1, 3, 8}) {
    z_stream S{};
    ASSERT_EQ(Init2(Ours(), &S, -15), Z_OK);
    // The first byte goes in whole through one or two primes; the rest of
    // the data after it.
    const int First = Bits > 8 ? 8 : Bits;
    EXPECT_EQ(Ours().inflatePrime(&S, First, Raw[0]), Z_OK);
    if (First < 8) {
      EXPECT_EQ(Ours().inflatePrime(&S, 8 - First, Raw[0] >> First), Z_OK);
    }
    EXPECT_EQ(Ours().inflatePrime(&S, 17, 0), Z_STREAM_ERROR);
    Bytes Out(Data.size());
    S.next_in = const_cast<Bytef*>(Raw.data() + 1);
    S.avail_in = static_cast<uInt>(Raw.size() - 1);
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    EXPECT_EQ(Ours().inflate(&S, Z_FINISH), Z_STREAM_END);
    EXPECT_TRUE(Out == Data);
    Ours().inflateEnd(&S);
  }
}

TEST(ZLibInflate, GzipHeaderFieldsAsTheSystemReadsThem) {
  const Bytes Data = Sample(5000);
  Bytes Extra(300);
  for (size_t K = 0; K < Extra.size(); ++K) Extra[K] = static_cast<uint8_t>(K * 13);
  std::string Name = "a-rather-long-file-name.txt", Comment = "a comment that is longer than the room for it";
  gz_header H{};
  H.text = 1;
  H.time = 0x12345678;
  H.os = 3;
  H.extra = Extra.data();
  H.extra_len = static_cast<uInt>(Extra.size());
  H.name = reinterpret_cast<Bytef*>(Name.data());
  H.comment = reinterpret_cast<Bytef*>(Comment.data());
  H.hcrc = 1;
  const Bytes G = Deflate(Data, 6, 31, Z_DEFAULT_STRATEGY, Z_NO_FLUSH, 1, nullptr, &H);
  for (uInt Room : {0u, 5u, 1000u}) {
    gz_header Got[2];
    Bytes Ex[2], Nm[2], Cm[2];
    int K = 0;
    for (const ZqZlib* Z : {&Ours(), &System()}) {
      Ex[K].assign(Room + 1, 0xEE);
      Nm[K].assign(Room + 1, 0xEE);
      Cm[K].assign(Room + 1, 0xEE);
      gz_header& R = Got[K];
      R = gz_header{};
      R.extra = Ex[K].data();
      R.extra_max = Room;
      R.name = Nm[K].data();
      R.name_max = Room;
      R.comment = Cm[K].data();
      R.comm_max = Room / 2;
      z_stream S{};
      ASSERT_EQ(Init2(*Z, &S, 47), Z_OK);
      ASSERT_EQ(Z->inflateGetHeader(&S, &R), Z_OK);
      EXPECT_EQ(R.done, 0);
      Bytes Out(Data.size());
      // One byte at a time through the header.
      S.next_out = Out.data();
      S.avail_out = static_cast<uInt>(Out.size());
      S.next_in = const_cast<Bytef*>(G.data());
      int Ret = Z_OK;
      for (size_t Call = 0; Call < 2 * G.size() && Ret != Z_STREAM_END; ++Call) {
        if (S.avail_in == 0 && S.next_in < G.data() + G.size()) S.avail_in = 1;
        Ret = Z->inflate(&S, Z_NO_FLUSH);
        ASSERT_TRUE(Ret == Z_OK || Ret == Z_STREAM_END || Ret == Z_BUF_ERROR) << Ret;
      }
      EXPECT_EQ(Ret, Z_STREAM_END) << (K == 0 ? "ours" : "system") << " room " << Room << " at " << S.total_in
                                   << " of " << G.size() << " out " << S.total_out;
      EXPECT_TRUE(Out == Data);
      Z->inflateEnd(&S);
      ++K;
    }
    SCOPED_TRACE(Room);
    EXPECT_EQ(Got[0].done, 1);
    EXPECT_EQ(Got[0].text, Got[1].text);
    EXPECT_EQ(Got[0].time, Got[1].time);
    EXPECT_EQ(Got[0].xflags, Got[1].xflags);
    EXPECT_EQ(Got[0].os, Got[1].os);
    EXPECT_EQ(Got[0].extra_len, Got[1].extra_len);
    EXPECT_EQ(Got[0].hcrc, Got[1].hcrc);
    EXPECT_TRUE(Ex[0] == Ex[1]);
    EXPECT_TRUE(Nm[0] == Nm[1]);
    EXPECT_TRUE(Cm[0] == Cm[1]);
  }
}

// A gzip member ends the stream; the next member is left in next_in, and
// a reset reads it.
TEST(ZLibInflate, GzipMembersOneAtATime) {
  const Bytes A = Sample(9000), B = zqtest::TextBytes(7000, 9);
  Bytes G = Deflate(A, 6, 31, Z_DEFAULT_STRATEGY);
  const size_t First = G.size();
  const Bytes G2 = Deflate(B, 1, 31, Z_DEFAULT_STRATEGY);
  G.insert(G.end(), G2.begin(), G2.end());
  z_stream S{};
  ASSERT_EQ(Init2(Ours(), &S, 31), Z_OK);
  Bytes Out(A.size() + B.size());
  S.next_in = G.data();
  S.avail_in = static_cast<uInt>(G.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  EXPECT_EQ(Ours().inflate(&S, Z_NO_FLUSH), Z_STREAM_END);
  EXPECT_EQ(S.total_in, First);
  EXPECT_EQ(S.total_out, A.size());
  EXPECT_EQ(S.data_type & 64, 64);
  ASSERT_EQ(Ours().inflateReset(&S), Z_OK);
  EXPECT_EQ(Ours().inflate(&S, Z_NO_FLUSH), Z_STREAM_END);
  EXPECT_EQ(S.total_out, B.size());
  EXPECT_EQ(S.avail_in, 0u);
  Ours().inflateEnd(&S);
  Bytes Both = A;
  Both.insert(Both.end(), B.begin(), B.end());
  EXPECT_TRUE(Out == Both);
}

// ------------------------------------------------------------ inflateBack

struct BackIo {
  const Bytes* In = nullptr;
  size_t Piece = 0;
  size_t Pos = 0;
  size_t FailInAfter = SIZE_MAX;  // in() returns 0 from this call on
  int InCalls = 0;
  Bytes Out;
  size_t FailOutAt = SIZE_MAX;  // out() fails once this much was written
};

unsigned BackIn(void* Desc, z_const unsigned char** Buf) {
  auto* Io = static_cast<BackIo*>(Desc);
  if (static_cast<size_t>(Io->InCalls++) >= Io->FailInAfter || Io->Pos >= Io->In->size()) return 0;
  const size_t N = std::min(Io->Piece, Io->In->size() - Io->Pos);
  *Buf = const_cast<unsigned char*>(Io->In->data() + Io->Pos);
  Io->Pos += N;
  return static_cast<unsigned>(N);
}

int BackOut(void* Desc, unsigned char* Buf, unsigned Len) {
  auto* Io = static_cast<BackIo*>(Desc);
  if (Io->Out.size() + Len > Io->FailOutAt) return 1;
  Io->Out.insert(Io->Out.end(), Buf, Buf + Len);
  return 0;
}

int RunBack(const ZqZlib& Z, BackIo& Io, int Bits, z_stream& S) {
  std::vector<unsigned char> Window(1u << Bits);
  S = z_stream{};
  EXPECT_EQ(Z.inflateBackInit_(&S, Bits, Window.data(), ZLIB_VERSION, static_cast<int>(sizeof(z_stream))), Z_OK);
  const int R = Z.inflateBack(&S, BackIn, &Io, BackOut, &Io);
  Z.inflateBackEnd(&S);
  return R;
}

TEST(ZLibInflate, InflateBackWithCallbacksThatFail) {
  const Bytes Data = Sample(100000);
  Bytes Raw = Deflate(Data, 6, -15, Z_DEFAULT_STRATEGY);
  const size_t Size = Raw.size();
  Raw.push_back(0x5A);  // after the data
  for (size_t Piece : {size_t{1}, size_t{1000}, Raw.size()}) {
    SCOPED_TRACE(Piece);
    z_stream S;
    BackIo Io;
    Io.In = &Raw;
    Io.Piece = Piece;
    EXPECT_EQ(RunBack(Ours(), Io, 15, S), Z_STREAM_END);
    EXPECT_TRUE(Io.Out == Data);
    // The input left over from the last in() call.
    ASSERT_NE(S.next_in, nullptr);
    EXPECT_EQ(S.avail_in, Io.Pos - Size);
    if (S.avail_in > 0) {
      EXPECT_EQ(S.next_in[S.avail_in - 1], 0x5A);
    }

    BackIo Short;
    Short.In = &Raw;
    Short.Piece = Piece;
    Short.FailInAfter = (Size / Piece) / 2;
    EXPECT_EQ(RunBack(Ours(), Short, 15, S), Z_BUF_ERROR);
    EXPECT_EQ(S.next_in, nullptr);

    BackIo Full;
    Full.In = &Raw;
    Full.Piece = Piece;
    Full.FailOutAt = 40000;
    EXPECT_EQ(RunBack(Ours(), Full, 15, S), Z_BUF_ERROR);
    EXPECT_NE(S.next_in, nullptr);
    EXPECT_EQ(Full.Out.size(), 32768u);
  }
  // Damage: a data error with the system's message.
  Bytes Bad = {0x4B, 0x04, 0x42, 0x00};
  for (const ZqZlib* Z : {&Ours(), &System()}) {
    z_stream S;
    BackIo Io;
    Io.In = &Bad;
    Io.Piece = 100;
    EXPECT_EQ(RunBack(*Z, Io, 15, S), Z_DATA_ERROR);
    EXPECT_STREQ(S.msg, "invalid distance too far back");
  }
}

// ------------------------------------------------------------ uncompress

TEST(ZLibInflate, Uncompress) {
  const Bytes Data = Sample(30000);
  const Bytes Z = Deflate(Data, 6, 15, Z_DEFAULT_STRATEGY);
  Bytes Out(Data.size() + 10);
  uLongf Len = Out.size();
  EXPECT_EQ(Ours().uncompress(Out.data(), &Len, Z.data(), Z.size()), Z_OK);
  EXPECT_EQ(Len, Data.size());
  EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Out.begin()));
  Len = Data.size() - 1;
  EXPECT_EQ(Ours().uncompress(Out.data(), &Len, Z.data(), Z.size()), Z_BUF_ERROR);
  EXPECT_EQ(Len, Data.size() - 1);
  Len = Out.size();
  EXPECT_EQ(Ours().uncompress(Out.data(), &Len, Z.data(), Z.size() - 1), Z_DATA_ERROR);
  Bytes Extra = Z;
  Extra.push_back(1);
  uLong SourceLen = Extra.size();
  Len = Out.size();
  EXPECT_EQ(Ours().uncompress2(Out.data(), &Len, Extra.data(), &SourceLen), Z_OK);
  EXPECT_EQ(SourceLen, Z.size());
  // Nothing to write: an empty stream fits in no room.
  const Bytes Empty = Deflate({}, 6, 15, Z_DEFAULT_STRATEGY);
  Len = 0;
  EXPECT_EQ(Ours().uncompress(Out.data(), &Len, Empty.data(), Empty.size()), Z_OK);
  EXPECT_EQ(Len, 0u);
}

// ------------------------------------------------------------ memory

struct Counter {
  size_t Now = 0, Peak = 0, Calls = 0;
};
voidpf CountAlloc(voidpf Opaque, uInt Items, uInt Size) {
  auto* C = static_cast<Counter*>(Opaque);
  const size_t Bytes = size_t{Items} * Size;
  auto* P = static_cast<size_t*>(std::malloc(Bytes + 16));
  if (!P) return nullptr;
  *P = Bytes;
  C->Now += Bytes;
  C->Peak = std::max(C->Peak, C->Now);
  ++C->Calls;
  return reinterpret_cast<char*>(P) + 16;
}
void CountFree(voidpf Opaque, voidpf Address) {
  auto* C = static_cast<Counter*>(Opaque);
  auto* P = reinterpret_cast<size_t*>(static_cast<char*>(Address) - 16);
  C->Now -= *P;
  std::free(P);
}

// An allocator that fails from its Fail-th call on: every call that needs
// memory then says Z_MEM_ERROR, nothing crashes or leaks.
struct Failing {
  Counter C;
  size_t Fail = 0;
};
voidpf FailingAlloc(voidpf Opaque, uInt Items, uInt Size) {
  auto* F = static_cast<Failing*>(Opaque);
  if (F->C.Calls + 1 >= F->Fail) return nullptr;
  return CountAlloc(&F->C, Items, Size);
}
void FailingFree(voidpf Opaque, voidpf Address) { CountFree(&static_cast<Failing*>(Opaque)->C, Address); }

TEST(ZLibInflate, FailingAllocatorGivesMemError) {
  const Bytes Data = Sample(100000);
  const Bytes Z = Deflate(Data, 6, 31, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH, 4);
  bool Finished = false;
  for (size_t Fail = 1; !Finished && Fail < 200; ++Fail) {
    Failing F;
    F.Fail = Fail;
    z_stream S{};
    S.zalloc = FailingAlloc;
    S.zfree = FailingFree;
    S.opaque = &F;
    int Ret = Init2(Ours(), &S, 31);
    if (Ret == Z_OK) {
      Bytes Out(Data.size());
      S.next_in = const_cast<Bytef*>(Z.data());
      S.avail_in = static_cast<uInt>(Z.size());
      S.next_out = Out.data();
      S.avail_out = static_cast<uInt>(Out.size());
      Ret = Ours().inflate(&S, Z_NO_FLUSH);
      EXPECT_TRUE(Ret == Z_STREAM_END || Ret == Z_MEM_ERROR) << Ret;
      Finished = Ret == Z_STREAM_END;
      if (Ret == Z_MEM_ERROR) {
        EXPECT_EQ(Ours().inflate(&S, Z_NO_FLUSH), Z_MEM_ERROR);
      }
      EXPECT_EQ(Ours().inflateEnd(&S), Z_OK);
    } else {
      EXPECT_EQ(Ret, Z_MEM_ERROR);
    }
    EXPECT_EQ(F.C.Now, 0u) << Fail;
  }
  EXPECT_TRUE(Finished);
}

// A reset to another window size gives the old window back first: when
// the new one cannot be had, the stream says Z_MEM_ERROR until a reset
// succeeds, and inflateEnd still gives everything back.
TEST(ZLibInflate, ResetToAnotherWindowSizeWithoutMemory) {
  const Bytes Data = Sample(20000);
  const Bytes Raw = Deflate(Data, 6, -9, Z_DEFAULT_STRATEGY);
  Failing F;
  F.Fail = ~size_t{0};
  z_stream S{};
  S.zalloc = FailingAlloc;
  S.zfree = FailingFree;
  S.opaque = &F;
  ASSERT_EQ(Init2(Ours(), &S, 15), Z_OK);
  F.Fail = F.C.Calls + 1;
  EXPECT_EQ(Ours().inflateReset2(&S, -9), Z_MEM_ERROR);
  Bytes Out(Data.size());
  S.next_in = const_cast<Bytef*>(Raw.data());
  S.avail_in = static_cast<uInt>(Raw.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  EXPECT_EQ(Ours().inflate(&S, Z_FINISH), Z_MEM_ERROR);
  F.Fail = ~size_t{0};
  EXPECT_EQ(Ours().inflateReset2(&S, -9), Z_OK);
  EXPECT_EQ(Ours().inflate(&S, Z_FINISH), Z_STREAM_END);
  EXPECT_TRUE(Out == Data);
  F.Fail = F.C.Calls + 1;
  EXPECT_EQ(Ours().inflateReset2(&S, 15), Z_MEM_ERROR);
  EXPECT_EQ(Ours().inflateEnd(&S), Z_OK);
  EXPECT_EQ(F.C.Now, 0u);
}

// Everything a stream holds comes through its zalloc and goes back through
// its zfree, and nothing comes from the free store; the peak stays within
// 1.5 times zlib's at every window size, for every wrapper.
TEST(ZLibInflate, MemoryComesFromZallocAndStaysNearTheSystems) {
  const Bytes Data = Sample(200000);
  // Tables shared by every stream of the process (the fixed codes) are built
  // from the free store on first use: a first stream, of a fixed block,
  // builds them uncounted.
  {
    const Bytes Tiny(100, 'x');
    const Bytes Z = Deflate(Tiny, 6, 15, Z_FIXED);
    z_stream S{};
    Bytes Out(Tiny.size());
    ASSERT_EQ(Init2(Ours(), &S, 15), Z_OK);
    S.next_in = const_cast<Bytef*>(Z.data());
    S.avail_in = static_cast<uInt>(Z.size());
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    EXPECT_EQ(Ours().inflate(&S, Z_FINISH), Z_STREAM_END);
    Ours().inflateEnd(&S);
  }
  for (const Wrapper& W : Wrappers) {
    for (int Bits = 8; Bits <= 15; ++Bits) {
      // zlib writes no window below 512 bytes, but its references then stay
      // within 256 bytes: a 256-byte zlib header goes on such raw data.
      const int DBits = Bits < 9 ? 9 : Bits;
      Bytes Z = Deflate(Data, 9, W.Negate ? -DBits : DBits + W.DeflateOffset, Z_DEFAULT_STRATEGY);
      if (Bits < 9 && W.DeflateOffset == 0 && !W.Negate) Z = WrapZLib(Deflate(Data, 9, -DBits, Z_DEFAULT_STRATEGY), Data, 0);
      const int IBits = W.Negate ? -Bits : Bits + W.InflateOffset;
      SCOPED_TRACE(std::string(W.Name) + " bits " + std::to_string(Bits));
      Counter C[2];
      size_t FreeStore = 0;
      int K = 0;
      for (const ZqZlib* Zl : {&Ours(), &System()}) {
        z_stream S{};
        S.zalloc = CountAlloc;
        S.zfree = CountFree;
        S.opaque = &C[K];
        Bytes Out(Data.size());
        TFreeStore::Count = 0;
        TFreeStore::Counting = Zl == &Ours();
        const int Init = Init2(*Zl, &S, IBits);
        S.next_in = const_cast<Bytef*>(Z.data());
        S.avail_in = static_cast<uInt>(Z.size());
        S.next_out = Out.data();
        // Output in pieces, so that both keep a window.
        int Ret = Init == Z_OK ? Z_OK : Init;
        while (Ret == Z_OK) {
          S.avail_out = static_cast<uInt>(std::min<size_t>(16384, Out.data() + Out.size() - S.next_out));
          Ret = Zl->inflate(&S, Z_NO_FLUSH);
        }
        Zl->inflateEnd(&S);
        TFreeStore::Counting = false;
        if (Zl == &Ours()) FreeStore = TFreeStore::Count;
        EXPECT_EQ(Ret, Z_STREAM_END);
        EXPECT_TRUE(Out == Data);
        EXPECT_EQ(C[K].Now, 0u);
        ++K;
      }
      std::printf("%-9s windowBits %2d, peak bytes through zalloc: ours %6zu, system %6zu\n", W.Name, Bits, C[0].Peak,
                  C[1].Peak);
      EXPECT_EQ(FreeStore, 0u);
      EXPECT_LE(C[0].Peak * 2, C[1].Peak * 3);
    }
  }
}

}  // namespace
