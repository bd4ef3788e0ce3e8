// The deflate side of the zlib-compatible library (deflate*, compress*,
// checksums, version calls) against the system's zlib: every stream ours
// writes is read back by zlib's inflate with the same window, and where the
// interface fixes an answer (return codes, fields, header bytes, checksums)
// both libraries give the same one. zlibtestutil.h says how both live in
// one process.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "zlibabifacts.h"
#include "zlibtestutil.h"

// Our zlib.h's layouts and constants, from a unit of its own
// (zlibAbiOurs.cpp), which includes our header instead of the system's.
std::vector<std::pair<std::string, long long>> OurAbiFacts();

ZQ_ZLIB_COUNT_FREE_STORE()

namespace {

ZQ_ZLIB_DEFINE_ABI_FACTS(SystemAbiFacts)

using zqtest::Bytes;

const ZqZlib& Z() { return Ours(); }

enum TWrap { wrRaw, wrZLib, wrGZip };
const char* const WrapNames[] = {"raw", "zlib", "gzip"};

int WindowArg(TWrap Wrap, int Bits) { return Wrap == wrRaw ? -Bits : Wrap == wrGZip ? Bits + 16 : Bits; }

// Test data: text, random bytes, and a random block repeated at a distance
// of 20000 bytes (a match only a full window may use) with text between.
Bytes MixedBytes(size_t N, uint32_t Seed) {
  Bytes Out = zqtest::RandomBytes(6000, Seed);
  const Bytes Text = zqtest::TextBytes(14000, Seed + 1);
  Out.insert(Out.end(), Text.begin(), Text.end());
  Out.insert(Out.end(), Out.begin(), Out.begin() + 6000);
  while (Out.size() < N) {
    const Bytes More = zqtest::TextBytes(4000, static_cast<uint32_t>(Seed + Out.size()));
    Out.insert(Out.end(), More.begin(), More.end());
    Out.insert(Out.end(), Out.begin() + 100, Out.begin() + 900);
  }
  Out.resize(N);
  return Out;
}

// zlib's inflate over a whole stream with the given windowBits; false on
// any error or an incomplete stream.
bool OracleInflate(const Bytes& In, int WindowBits, Bytes& Out, const Bytes* Dictionary = nullptr) {
  Out.clear();
  z_stream S{};
  if (inflateInit2(&S, WindowBits) != Z_OK) return false;
  if (Dictionary && WindowBits < 0 &&
      inflateSetDictionary(&S, Dictionary->data(), static_cast<uInt>(Dictionary->size())) != Z_OK) {
    inflateEnd(&S);
    return false;
  }
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  Bytes Chunk(65536);
  int R;
  do {
    S.next_out = Chunk.data();
    S.avail_out = static_cast<uInt>(Chunk.size());
    R = inflate(&S, Z_NO_FLUSH);
    if (R == Z_NEED_DICT && Dictionary) {
      if (S.adler != adler32(1, Dictionary->data(), static_cast<uInt>(Dictionary->size()))) break;
      R = inflateSetDictionary(&S, Dictionary->data(), static_cast<uInt>(Dictionary->size()));
    }
    Out.insert(Out.end(), Chunk.data(), S.next_out);
  } while (R == Z_OK);
  const bool Ok = R == Z_STREAM_END && S.avail_in == 0;
  inflateEnd(&S);
  return Ok;
}

// zlib's inflate over a stream cut after a flush: everything before the
// cut must come out and the stream must not have ended.
bool OracleInflatePrefix(const Bytes& In, size_t Length, int WindowBits, Bytes& Out) {
  Out.clear();
  z_stream S{};
  if (inflateInit2(&S, WindowBits) != Z_OK) return false;
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(Length);
  Bytes Chunk(65536);
  int R;
  do {
    S.next_out = Chunk.data();
    S.avail_out = static_cast<uInt>(Chunk.size());
    R = inflate(&S, Z_SYNC_FLUSH);
    Out.insert(Out.end(), Chunk.data(), S.next_out);
  } while (R == Z_OK && (S.avail_in > 0 || S.avail_out == 0));
  inflateEnd(&S);
  return (R == Z_OK || R == Z_BUF_ERROR) && S.avail_in == 0;
}

// One run of our deflate over In: input and output are handed over in
// slices taken in turn from the lists (0 means a call with nothing), and
// after each input slice the flush value Flush is given, repeated with
// more room as the interface asks, until the flush is complete.
struct TRun {
  int Level = 6;
  TWrap Wrap = wrZLib;
  int WindowBits = 15;
  int MemLevel = 8;
  int Strategy = Z_DEFAULT_STRATEGY;
  std::vector<size_t> InSlices = {SIZE_MAX};
  std::vector<size_t> OutSlices = {65536};
  int Flush = Z_NO_FLUSH;
};

struct TResult {
  Bytes Stream;
  // After each completed flush: stream length and input given so far.
  std::vector<std::pair<size_t, size_t>> Flushes;
  bool Ok = false;
};

std::string Describe(const TRun& R) {
  std::ostringstream S;
  S << WrapNames[R.Wrap] << " w" << R.WindowBits << " L" << R.Level << " s" << R.Strategy << " m" << R.MemLevel
    << " flush" << R.Flush << " in";
  for (size_t N : R.InSlices) S << " " << N;
  S << " out";
  for (size_t N : R.OutSlices) S << " " << N;
  return S.str();
}

TResult RunDeflate(const Bytes& In, const TRun& Run) {
  TResult Res;
  const std::string Where = Describe(Run);
  z_stream S{};
  if (OurDeflateInit2(&S, Run.Level, WindowArg(Run.Wrap, Run.WindowBits), Run.MemLevel, Run.Strategy) != Z_OK) {
    ADD_FAILURE() << "init " << Where;
    return Res;
  }
  size_t Pos = 0, InTurn = 0, OutTurn = 0;
  uint8_t Dummy = 0;
  size_t Widest = 1;
  for (size_t N : Run.OutSlices) Widest = std::max(Widest, std::min<size_t>(N, 1 << 20));
  Bytes Buf(Widest);
  uLong Check = Run.Wrap == wrGZip ? crc32(0, nullptr, 0) : adler32(0, nullptr, 0);
  size_t Checked = 0;
  bool Failed = false;
  // One call; returns its code after checking what it did.
  auto Call = [&](size_t InN, int Flush) {
    const size_t OutN = std::min<size_t>(Run.OutSlices[OutTurn++ % Run.OutSlices.size()], 1 << 20);
    S.next_in = const_cast<Bytef*>(In.data() + Pos);
    S.avail_in = static_cast<uInt>(InN);
    S.next_out = OutN ? Buf.data() : &Dummy;
    S.avail_out = static_cast<uInt>(OutN);
    const uLong TotalIn = S.total_in, TotalOut = S.total_out;
    const int R = Z().deflate(&S, Flush);
    const size_t Took = InN - S.avail_in, Wrote = OutN - S.avail_out;
    if (S.next_in != In.data() + Pos + Took || S.total_in != TotalIn + Took || S.total_out != TotalOut + Wrote ||
        S.next_out != (OutN ? Buf.data() : &Dummy) + Wrote) {
      ADD_FAILURE() << "fields out of step " << Where;
      Failed = true;
    }
    if (OutN == 0 && (R != Z_BUF_ERROR || Took != 0)) {
      ADD_FAILURE() << "no room gave " << R << " " << Where;
      Failed = true;
    }
    if (R != Z_OK && R != Z_STREAM_END && R != Z_BUF_ERROR) {
      ADD_FAILURE() << "deflate returned " << R << " " << Where;
      Failed = true;
    }
    Res.Stream.insert(Res.Stream.end(), Buf.begin(), Buf.begin() + static_cast<ptrdiff_t>(Wrote));
    Pos += Took;
    if (Run.Wrap != wrRaw) {
      Check = Run.Wrap == wrGZip ? crc32(Check, In.data() + Checked, static_cast<uInt>(Pos - Checked))
                                 : adler32(Check, In.data() + Checked, static_cast<uInt>(Pos - Checked));
      Checked = Pos;
      if (S.adler != Check) {
        ADD_FAILURE() << "adler field " << Where;
        Failed = true;
      }
    }
    return std::make_pair(R, OutN);
  };
  for (int Guard = 0; Pos < In.size() && !Failed; ++Guard) {
    const size_t Slice = std::min(Run.InSlices[InTurn++ % Run.InSlices.size()], In.size() - Pos);
    const size_t End = Pos + Slice;
    // Give the slice until it is all taken, then complete the flush.
    for (int Calls = 0; !Failed; ++Calls) {
      const auto [R, OutN] = Call(End - Pos, Run.Flush);
      if (OutN > 0 && S.avail_out > 0 && Pos == End) break;  // all taken, flush complete
      if (OutN > 0 && R == Z_BUF_ERROR) {
        ADD_FAILURE() << "no progress with input and room " << Where;
        Failed = true;
      }
      if (Calls > 10000000) Failed = true;
    }
    if (Run.Flush == Z_SYNC_FLUSH || Run.Flush == Z_FULL_FLUSH || Run.Flush == Z_PARTIAL_FLUSH)
      Res.Flushes.emplace_back(Res.Stream.size(), Pos);
    if (Guard > 100000000) Failed = true;
  }
  for (int Calls = 0; !Failed; ++Calls) {
    const auto [R, OutN] = Call(In.size() - Pos, Z_FINISH);
    if (R == Z_STREAM_END) break;
    if (OutN > 0 && R != Z_OK) {
      ADD_FAILURE() << "finish returned " << R << " " << Where;
      Failed = true;
    }
    if (Calls > 10000000) Failed = true;
  }
  if (Z().deflateEnd(&S) != Z_OK) {
    ADD_FAILURE() << "deflateEnd after the end " << Where;
    Failed = true;
  }
  Res.Ok = !Failed;
  return Res;
}

// Runs, then has zlib read the stream with the same window.
void ExpectRoundTrip(const Bytes& In, const TRun& Run) {
  const TResult R = RunDeflate(In, Run);
  ASSERT_TRUE(R.Ok) << Describe(Run);
  Bytes Back;
  EXPECT_TRUE(OracleInflate(R.Stream, WindowArg(Run.Wrap, Run.WindowBits), Back)) << Describe(Run);
  EXPECT_TRUE(Back == In) << Describe(Run);
  // Each cut is read from the start, so a run with thousands of flushes
  // has a sample of them checked, the last one always.
  const size_t Step = std::max<size_t>(1, R.Flushes.size() / 16);
  for (size_t I = R.Flushes.size() % Step; I < R.Flushes.size(); I += Step) {
    const auto& [StreamLength, Given] = R.Flushes[I];
    Bytes Prefix;
    EXPECT_TRUE(OracleInflatePrefix(R.Stream, StreamLength, WindowArg(Run.Wrap, Run.WindowBits), Prefix))
        << Describe(Run) << " flush at " << Given;
    EXPECT_TRUE(Prefix == Bytes(In.begin(), In.begin() + static_cast<ptrdiff_t>(Given)))
        << Describe(Run) << " flush at " << Given;
  }
}

}  // namespace

// ------------------------------------------------------------ the interface

// Our zlib.h gives the interface's types the layouts, and its constants the
// values, of the system's header.
TEST(ZLibDeflate, HeaderMatchesTheSystemsLayout) {
  std::map<std::string, long long> Theirs;
  for (const auto& [Name, Value] : SystemAbiFacts()) Theirs[Name] = Value;
  const auto Mine = OurAbiFacts();
  ASSERT_EQ(Mine.size(), Theirs.size());
  for (const auto& [Name, Value] : Mine) EXPECT_EQ(Value, Theirs[Name]) << Name;
}

// Every call of the interface is exported, under the version node the
// system's library gives it (or none, where it has none), so that programs
// built against either load the other without complaint.
TEST(ZLibDeflate, EverySymbolInItsVersionNode) {
  static const char* const Nodes[] = {"ZLIB_1.2.0",   "ZLIB_1.2.0.2", "ZLIB_1.2.0.8", "ZLIB_1.2.2",
                                      "ZLIB_1.2.2.3", "ZLIB_1.2.2.4", "ZLIB_1.2.3.3", "ZLIB_1.2.3.4",
                                      "ZLIB_1.2.3.5", "ZLIB_1.2.5.1", "ZLIB_1.2.5.2", "ZLIB_1.2.7.1",
                                      "ZLIB_1.2.9",   "ZLIB_1.2.12"};
  void* SystemLib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(SystemLib, nullptr);
  int Count = 0;
  auto NodeOf = [&](void* Lib, const char* Name) -> std::string {
    for (const char* Node : Nodes)
      if (dlvsym(Lib, Name, Node)) return Node;
    return dlsym(Lib, Name) ? "(none)" : "(missing)";
  };
#define ZQ_CHECK_NODE(name)                                                   \
  ++Count;                                                                    \
  EXPECT_EQ(NodeOf(Z().Handle, #name), NodeOf(SystemLib, #name)) << #name;
  ZQ_ZLIB_CALLS(ZQ_CHECK_NODE)
#undef ZQ_CHECK_NODE
  EXPECT_EQ(Count, 88);
  dlclose(SystemLib);
}

TEST(ZLibDeflate, VersionCalls) {
  EXPECT_STREQ(Z().zlibVersion(), "1.2.13");
  EXPECT_STREQ(Z().zlibVersion(), ZLIB_VERSION);
  // The sizes of uInt, uLong, voidpf and z_off_t.
  EXPECT_EQ(Z().zlibCompileFlags() & 0xff, System().zlibCompileFlags() & 0xff);
  for (int Code = Z_VERSION_ERROR; Code <= Z_NEED_DICT; ++Code)
    EXPECT_STREQ(Z().zError(Code), System().zError(Code)) << Code;
  // A code outside the table has no message (zlib's reads past its table).
  EXPECT_STREQ(Z().zError(-100), "");
  EXPECT_STREQ(Z().zError(100), "");
}

// ------------------------------------------------------------ checksums

TEST(ZLibDeflate, ChecksumsMatchTheSystems) {
  const Bytes Data = zqtest::RandomBytes(200000, 11);
  EXPECT_EQ(Z().adler32(0, nullptr, 0), 1u);
  EXPECT_EQ(Z().crc32(12345, nullptr, 10), 0u);
  EXPECT_EQ(Z().adler32_z(777, nullptr, 10), 1u);
  for (size_t Len : {0, 1, 2, 15, 16, 17, 255, 5552, 5553, 65536, 200000}) {
    EXPECT_EQ(Z().adler32(1, Data.data(), static_cast<uInt>(Len)), adler32(1, Data.data(), static_cast<uInt>(Len))) << Len;
    EXPECT_EQ(Z().crc32(0, Data.data(), static_cast<uInt>(Len)), crc32(0, Data.data(), static_cast<uInt>(Len))) << Len;
    EXPECT_EQ(Z().adler32_z(0x12345678, Data.data(), Len), adler32_z(0x12345678, Data.data(), Len)) << Len;
    EXPECT_EQ(Z().crc32_z(0xdeadbeef, Data.data(), Len), crc32_z(0xdeadbeef, Data.data(), Len)) << Len;
  }
  const z_crc_t* Mine = Z().get_crc_table();
  const z_crc_t* Theirs = get_crc_table();
  for (int I = 0; I < 256; ++I) ASSERT_EQ(Mine[I], Theirs[I]) << I;
}

// Combining: from the checksums of two pieces and the second one's length,
// for lengths from 0 to beyond 32 bits (only the values matter there), in
// each of the forms.
TEST(ZLibDeflate, CombinedChecksumsMatchTheSystems) {
  const uLong A = 0x3a5c19e7, B = 0x00f1a2b3;
  for (long long Len : {0LL, 1LL, 2LL, 3LL, 100LL, 65521LL, 65522LL, 1000000LL, 4294967295LL, 4294967296LL,
                        123456789012LL}) {
    const z_off_t L = static_cast<z_off_t>(Len);
    EXPECT_EQ(Z().adler32_combine(A, B, L), adler32_combine(A, B, L)) << Len;
    EXPECT_EQ(Z().adler32_combine64(A, B, L), adler32_combine64(A, B, L)) << Len;
    EXPECT_EQ(Z().crc32_combine(A, B, L), crc32_combine(A, B, L)) << Len;
    EXPECT_EQ(Z().crc32_combine64(A, B, L), crc32_combine64(A, B, L)) << Len;
    EXPECT_EQ(Z().crc32_combine_gen(L), crc32_combine_gen(L)) << Len;
    EXPECT_EQ(Z().crc32_combine_gen64(L), crc32_combine_gen64(L)) << Len;
    EXPECT_EQ(Z().crc32_combine_op(A, B, Z().crc32_combine_gen(L)), crc32_combine(A, B, L)) << Len;
  }
  // And on real pieces.
  const Bytes Data = zqtest::RandomBytes(10000, 12);
  for (uInt Cut : {0u, 1u, 5000u, 9999u, 10000u}) {
    const uLong C1 = crc32(0, Data.data(), Cut), C2 = crc32(0, Data.data() + Cut, 10000 - Cut);
    EXPECT_EQ(Z().crc32_combine(C1, C2, 10000 - Cut), crc32(0, Data.data(), 10000)) << Cut;
    const uLong A1 = adler32(1, Data.data(), Cut), A2 = adler32(1, Data.data() + Cut, 10000 - Cut);
    EXPECT_EQ(Z().adler32_combine(A1, A2, 10000 - Cut), adler32(1, Data.data(), 10000)) << Cut;
  }
}

// ------------------------------------------------------------ streams read by zlib

// Every window size with every wrapper, at the levels of each compression
// function, read by zlib's inflate with exactly that window: no match
// reaches farther back than the window allows.
TEST(ZLibDeflate, EveryWindowSizeAndWrapper) {
  const Bytes In = MixedBytes(70000, 21);
  for (int Bits = 8; Bits <= 15; ++Bits)
    for (TWrap Wrap : {wrRaw, wrZLib, wrGZip})
      for (int Level : {0, 1, 4, 6, 9}) {
        TRun Run;
        Run.Wrap = Wrap;
        Run.WindowBits = Bits;
        Run.Level = Level;
        Run.OutSlices = {4096};
        ExpectRoundTrip(In, Run);
      }
}

// Every level with every strategy and memory level.
TEST(ZLibDeflate, EveryLevelStrategyAndMemLevel) {
  const Bytes In = MixedBytes(50000, 22);
  for (int Level = -1; Level <= 9; ++Level)
    for (int Strategy = Z_DEFAULT_STRATEGY; Strategy <= Z_FIXED; ++Strategy) {
      TRun Run;
      Run.Level = Level;
      Run.Strategy = Strategy;
      ExpectRoundTrip(In, Run);
    }
  for (int MemLevel = 1; MemLevel <= 9; ++MemLevel) {
    TRun Run;
    Run.MemLevel = MemLevel;
    ExpectRoundTrip(In, Run);
  }
}

// Input and output in slices of every size, 0 and 1 included: calls with
// nothing to take or no room in between, and calls that can take or give
// one byte at a time.
TEST(ZLibDeflate, InputAndOutputInSlicesOfEverySize) {
  const Bytes In = MixedBytes(24000, 23);
  const std::vector<std::vector<size_t>> InSlices = {{1}, {0, 1, 2, 3}, {7, 0, 4096}, {65539}};
  const std::vector<std::vector<size_t>> OutSlices = {{1}, {0, 1, 5}, {4096, 0}, {1 << 20}};
  for (int Level : {0, 1, 6, 9})
    for (const auto& InS : InSlices)
      for (const auto& OutS : OutSlices) {
        TRun Run;
        Run.Level = Level;
        Run.Wrap = Level == 6 ? wrGZip : wrZLib;
        Run.InSlices = InS;
        Run.OutSlices = OutS;
        ExpectRoundTrip(In, Run);
      }
}

// Each flush value after each slice of input. After a sync, full or
// partial flush, zlib decodes everything given so far from the bytes handed
// out. (As with zlib, a flush repeated with less room than a flush marker
// takes writes a marker each time, so each cycle of output slices has one
// of at least 7 bytes.)
TEST(ZLibDeflate, EveryFlushMode) {
  const Bytes In = MixedBytes(80000, 24);
  for (int Flush : {Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK})
    for (TWrap Wrap : {wrRaw, wrZLib, wrGZip})
      for (int Level : {0, 1, 6, 9})
        for (const auto& [InS, OutS] : std::vector<std::pair<std::vector<size_t>, std::vector<size_t>>>{
                 {{1000}, {1, 7}}, {{33000, 0}, {100000}}, {{0, 17, 1}, {3, 0, 4096}}}) {
          TRun Run;
          Run.Flush = Flush;
          Run.Wrap = Wrap;
          Run.Level = Level;
          Run.InSlices = InS;
          Run.OutSlices = OutS;
          ExpectRoundTrip(Bytes(In.begin(), In.begin() + (InS[0] == 1000 ? 80000 : 40000)), Run);
        }
}

// After a full flush nothing refers back across it: zlib starts a raw
// stream at each full flush and reads the rest.
TEST(ZLibDeflate, FullFlushForgetsTheHistory) {
  const Bytes Text = zqtest::TextBytes(60000, 25);
  for (int Level : {1, 6, 9}) {
    TRun Run;
    Run.Wrap = wrRaw;
    Run.Level = Level;
    Run.Flush = Z_FULL_FLUSH;
    Run.InSlices = {20000};
    const TResult R = RunDeflate(Text, Run);
    ASSERT_TRUE(R.Ok);
    ASSERT_EQ(R.Flushes.size(), 3u);
    for (const auto& [StreamLength, Given] : R.Flushes) {
      Bytes Rest;
      EXPECT_TRUE(OracleInflate(Bytes(R.Stream.begin() + static_cast<ptrdiff_t>(StreamLength), R.Stream.end()), -15,
                                Rest))
          << Level << " " << Given;
      EXPECT_TRUE(Rest == Bytes(Text.begin() + static_cast<ptrdiff_t>(Given), Text.end())) << Level << " " << Given;
    }
  }
}

// Z_BLOCK leaves at most 7 bits of its last block waiting, which
// deflatePending reports; the stream goes on from them.
TEST(ZLibDeflate, BlockFlushAndPending) {
  const Bytes In = zqtest::TextBytes(30000, 26);
  for (int Level : {0, 1, 6}) {
    z_stream S{};
    ASSERT_EQ(OurDeflateInit2(&S, Level, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes Out(100000);
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    for (size_t Pos = 0; Pos < In.size(); Pos += 10000) {
      S.next_in = const_cast<Bytef*>(In.data() + Pos);
      S.avail_in = 10000;
      ASSERT_EQ(Z().deflate(&S, Z_BLOCK), Z_OK);
      unsigned Pending = 99;
      int Bits = 99;
      ASSERT_EQ(Z().deflatePending(&S, &Pending, &Bits), Z_OK);
      EXPECT_EQ(Pending, 0u) << Level;
      EXPECT_GE(Bits, 0);
      EXPECT_LE(Bits, 7);
    }
    ASSERT_EQ(Z().deflate(&S, Z_FINISH), Z_STREAM_END);
    Out.resize(S.total_out);
    EXPECT_EQ(Z().deflateEnd(&S), Z_OK);
    Bytes Back;
    EXPECT_TRUE(OracleInflate(Out, -15, Back)) << Level;
    EXPECT_TRUE(Back == In) << Level;
  }
}

// Bits primed ahead of a raw stream come out first: here an empty block
// with fixed codes (10 bits), which zlib reads before the data.
TEST(ZLibDeflate, PrimedBitsComeFirst) {
  const Bytes In = zqtest::TextBytes(5000, 27);
  for (int Level : {0, 6}) {
    z_stream S{};
    ASSERT_EQ(OurDeflateInit2(&S, Level, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    ASSERT_EQ(Z().deflatePrime(&S, 10, 2), Z_OK);
    Bytes Out(20000);
    S.next_in = const_cast<Bytef*>(In.data());
    S.avail_in = static_cast<uInt>(In.size());
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    ASSERT_EQ(Z().deflate(&S, Z_FINISH), Z_STREAM_END);
    Out.resize(S.total_out);
    EXPECT_EQ(Z().deflateEnd(&S), Z_OK);
    EXPECT_EQ(Out[0] & 7, 2) << "the first three bits are the primed block's header";
    Bytes Back;
    EXPECT_TRUE(OracleInflate(Out, -15, Back)) << Level;
    EXPECT_TRUE(Back == In) << Level;
  }
  // Priming without end fills a bounded space and then says so; bit counts
  // outside 0..16 are refused.
  z_stream S{};
  ASSERT_EQ(OurDeflateInit2(&S, 6, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  EXPECT_EQ(Z().deflatePrime(&S, 17, 0), Z_BUF_ERROR);
  EXPECT_EQ(Z().deflatePrime(&S, -1, 0), Z_BUF_ERROR);
  int R = Z_OK;
  for (int I = 0; I < 100000 && R == Z_OK; ++I) R = Z().deflatePrime(&S, 16, 0xffff);
  EXPECT_EQ(R, Z_BUF_ERROR);
  Z().deflateEnd(&S);
}

// ------------------------------------------------------------ dictionaries

TEST(ZLibDeflate, PresetDictionaries) {
  const Bytes Dict = zqtest::TextBytes(40000, 31);
  const Bytes In = zqtest::TextBytes(20000, 31);  // starts like the dictionary
  for (TWrap Wrap : {wrRaw, wrZLib})
    for (size_t DictLength : {1, 100, 32768, 40000})
      for (int Level : {0, 1, 6, 9}) {
        const Bytes D(Dict.end() - static_cast<ptrdiff_t>(DictLength), Dict.end());
        z_stream S{};
        ASSERT_EQ(OurDeflateInit2(&S, Level, WindowArg(Wrap, 15), 8, Z_DEFAULT_STRATEGY), Z_OK);
        ASSERT_EQ(Z().deflateSetDictionary(&S, D.data(), static_cast<uInt>(D.size())), Z_OK);
        if (Wrap == wrZLib) { EXPECT_EQ(S.adler, adler32(1, D.data(), static_cast<uInt>(D.size()))); }
        Bytes Out(60000);
        S.next_in = const_cast<Bytef*>(In.data());
        S.avail_in = static_cast<uInt>(In.size());
        S.next_out = Out.data();
        S.avail_out = static_cast<uInt>(Out.size());
        ASSERT_EQ(Z().deflate(&S, Z_FINISH), Z_STREAM_END);
        Out.resize(S.total_out);
        ASSERT_EQ(Z().deflateEnd(&S), Z_OK);
        Bytes Back;
        const auto Where = ::testing::Message() << WrapNames[Wrap] << " dict " << DictLength << " L" << Level;
        EXPECT_TRUE(OracleInflate(Out, WindowArg(Wrap, 15), Back, &D)) << Where;
        EXPECT_TRUE(Back == In) << Where;
        // Without the dictionary zlib stops (zlib wrapper: Z_NEED_DICT).
        if (Level > 0 && DictLength >= 100) { EXPECT_FALSE(OracleInflate(Out, WindowArg(Wrap, 15), Back)) << Where; }
      }
}

// Where a dictionary may not be set, both libraries refuse it; and both
// report the same history afterwards.
TEST(ZLibDeflate, DictionaryRulesAndHistory) {
  const Bytes In = zqtest::TextBytes(50000, 32);
  const Bytes D = zqtest::TextBytes(100, 33);
  for (const ZqZlib* Lib : {&Z(), &System()}) {
    const char* Who = Lib == &Z() ? "ours" : "system";
    z_stream S{};
    auto Init = [&](int WindowBits) {
      S = z_stream{};
      return Lib->deflateInit2_(&S, 6, Z_DEFLATED, WindowBits, 8, 0, ZLIB_VERSION, static_cast<int>(sizeof(S)));
    };
    ASSERT_EQ(Init(31), Z_OK);
    EXPECT_EQ(Lib->deflateSetDictionary(&S, D.data(), 100), Z_STREAM_ERROR) << Who << " gzip";
    Lib->deflateEnd(&S);
    ASSERT_EQ(Init(15), Z_OK);
    EXPECT_EQ(Lib->deflateSetDictionary(&S, nullptr, 100), Z_STREAM_ERROR) << Who << " null";
    Bytes Out(100000);
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    S.next_in = const_cast<Bytef*>(In.data());
    S.avail_in = 10;
    EXPECT_EQ(Lib->deflate(&S, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(Lib->deflateSetDictionary(&S, D.data(), 100), Z_STREAM_ERROR) << Who << " after the header";
    Lib->deflateEnd(&S);
    // The history: the last window's worth of input.
    for (int Bits : {9, 15}) {
      ASSERT_EQ(Init(Bits), Z_OK);
      S.next_out = Out.data();
      S.avail_out = static_cast<uInt>(Out.size());
      S.next_in = const_cast<Bytef*>(In.data());
      S.avail_in = static_cast<uInt>(In.size());
      EXPECT_EQ(Lib->deflate(&S, Z_SYNC_FLUSH), Z_OK);
      Bytes History(32768);
      uInt Length = 0;
      EXPECT_EQ(Lib->deflateGetDictionary(&S, History.data(), &Length), Z_OK);
      // zlib gives what its window holds, up to the window's size.
      EXPECT_GT(Length, 0u) << Who;
      EXPECT_LE(Length, 1u << Bits) << Who;
      History.resize(Length);
      EXPECT_TRUE(History == Bytes(In.end() - static_cast<ptrdiff_t>(Length), In.end())) << Who << " " << Bits;
      Lib->deflateEnd(&S);
    }
  }
}

// ------------------------------------------------------------ copies

// A copy taken in the middle of a stream (input taken and not yet
// compressed, output waiting, a flush under way) goes on by itself: given
// the same rest, it writes the same bytes as the source; given another
// rest, its stream reads back with that rest. The source is unaffected.
TEST(ZLibDeflate, CopyGoesOnIndependently) {
  const Bytes A = MixedBytes(30000, 95), X = zqtest::TextBytes(20000, 96), Y = zqtest::RandomBytes(5000, 97);
  for (TWrap Wrap : {wrRaw, wrZLib, wrGZip})
    for (int Level : {0, 1, 6, 9})
      for (int FlushFirst : {Z_NO_FLUSH, Z_SYNC_FLUSH}) {
        const auto Where = ::testing::Message() << WrapNames[Wrap] << " L" << Level << " flush " << FlushFirst;
        z_stream S{};
        ASSERT_EQ(OurDeflateInit2(&S, Level, WindowArg(Wrap, 15), 8, 0), Z_OK);
        Bytes Head(100000);
        S.next_in = const_cast<Bytef*>(A.data());
        S.avail_in = static_cast<uInt>(A.size());
        S.next_out = Head.data();
        S.avail_out = 5000;  // leaves output waiting
        ASSERT_EQ(Z().deflate(&S, FlushFirst), Z_OK) << Where;
        z_stream C{};
        ASSERT_EQ(Z().deflateCopy(&C, &S), Z_OK) << Where;
        Head.resize(S.total_out);
        auto Finish = [&](z_stream& T, const Bytes& Left, const Bytes& Rest) {
          Bytes Out = Head;
          Bytes Buf(200000);
          // What the first call left of A, then the rest.
          Bytes In(Left);
          In.insert(In.end(), Rest.begin(), Rest.end());
          T.next_in = const_cast<Bytef*>(In.data());
          T.avail_in = static_cast<uInt>(In.size());
          T.next_out = Buf.data();
          T.avail_out = static_cast<uInt>(Buf.size());
          EXPECT_EQ(Z().deflate(&T, Z_FINISH), Z_STREAM_END) << Where;
          Out.insert(Out.end(), Buf.data(), T.next_out);
          EXPECT_EQ(Z().deflateEnd(&T), Z_OK) << Where;
          return Out;
        };
        const Bytes Left(A.end() - static_cast<ptrdiff_t>(S.avail_in), A.end());
        const Bytes FromSource = Finish(S, Left, X);
        z_stream C2{};
        ASSERT_EQ(Z().deflateCopy(&C2, &C), Z_OK) << Where;
        EXPECT_TRUE(Finish(C, Left, X) == FromSource) << Where;
        const Bytes Other = Finish(C2, Left, Y);
        Bytes Back, Want = A;
        Want.insert(Want.end(), X.begin(), X.end());
        EXPECT_TRUE(OracleInflate(FromSource, WindowArg(Wrap, 15), Back) && Back == Want) << Where;
        Want.resize(A.size());
        Want.insert(Want.end(), Y.begin(), Y.end());
        EXPECT_TRUE(OracleInflate(Other, WindowArg(Wrap, 15), Back) && Back == Want) << Where;
      }
  EXPECT_EQ(Z().deflateCopy(nullptr, nullptr), Z_STREAM_ERROR);
}

// ------------------------------------------------------------ parameters mid-stream

// Level and strategy change between pieces of one stream, with little
// output room, so that deflateParams must at times ask for more room
// (Z_BUF_ERROR) before it can apply the change; the stream reads back whole.
TEST(ZLibDeflate, ParamsMidStream) {
  const Bytes In = MixedBytes(120000, 41);
  const std::vector<std::pair<int, int>> Changes = {{1, 0}, {9, Z_FILTERED}, {0, 0}, {6, Z_HUFFMAN_ONLY},
                                                    {4, Z_RLE}, {0, Z_FIXED}, {9, 0}, {-1, 0}};
  for (TWrap Wrap : {wrRaw, wrZLib, wrGZip})
    for (size_t OutRoom : {7, 1000, 200000}) {
      z_stream S{};
      ASSERT_EQ(OurDeflateInit2(&S, 6, WindowArg(Wrap, 15), 8, 0), Z_OK);
      // Before any input: takes effect at once.
      EXPECT_EQ(Z().deflateParams(&S, 2, 0), Z_OK);
      Bytes Stream;
      Bytes Buf(OutRoom);
      auto Pull = [&](int Flush) {
        S.next_out = Buf.data();
        S.avail_out = static_cast<uInt>(OutRoom);
        const int R = Z().deflate(&S, Flush);
        Stream.insert(Stream.end(), Buf.data(), S.next_out);
        return R;
      };
      size_t Pos = 0;
      for (const auto& [Level, Strategy] : Changes) {
        S.next_in = const_cast<Bytef*>(In.data() + Pos);
        S.avail_in = 15000;
        Pos += 15000;
        while (S.avail_in > 0) ASSERT_NE(Pull(Z_NO_FLUSH), Z_STREAM_ERROR);
        for (int Guard = 0;; ++Guard) {
          S.next_out = Buf.data();
          S.avail_out = static_cast<uInt>(OutRoom);
          const int R = Z().deflateParams(&S, Level, Strategy);
          Stream.insert(Stream.end(), Buf.data(), S.next_out);
          if (R == Z_OK) break;
          ASSERT_EQ(R, Z_BUF_ERROR);
          Pull(Z_BLOCK);
          ASSERT_LT(Guard, 1000000);
        }
      }
      S.next_in = const_cast<Bytef*>(In.data() + Pos);
      S.avail_in = static_cast<uInt>(In.size() - Pos);
      int R;
      while ((R = Pull(Z_FINISH)) == Z_OK) {
      }
      ASSERT_EQ(R, Z_STREAM_END);
      EXPECT_EQ(Z().deflateEnd(&S), Z_OK);
      Bytes Back;
      EXPECT_TRUE(OracleInflate(Stream, WindowArg(Wrap, 15), Back)) << WrapNames[Wrap] << " " << OutRoom;
      EXPECT_TRUE(Back == In) << WrapNames[Wrap] << " " << OutRoom;
    }
}

// ------------------------------------------------------------ bounds

// deflateBound and compressBound hold for incompressible input at every
// level, strategy, window and memory level, and for every wrapper: a single
// Z_FINISH call with exactly that much room completes the stream, and so do
// many small slices of input.
TEST(ZLibDeflate, BoundsHoldForIncompressibleInput) {
  const Bytes Random = zqtest::RandomBytes(140000, 51);
  Bytes HalfRandom = zqtest::TextBytes(140000, 52);
  for (size_t I = 0; I < HalfRandom.size(); I += 2) HalfRandom[I] = Random[I];
  auto OneShot = [&](const Bytes& In, size_t Length, int Level, int WindowArgument, int MemLevel, int Strategy) {
    z_stream S{};
    if (OurDeflateInit2(&S, Level, WindowArgument, MemLevel, Strategy) != Z_OK) return false;
    const uLong Bound = Z().deflateBound(&S, Length);
    Bytes Out(Bound);
    S.next_in = const_cast<Bytef*>(In.data());
    S.avail_in = static_cast<uInt>(Length);
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Bound);
    const int R = Z().deflate(&S, Z_FINISH);
    Z().deflateEnd(&S);
    return R == Z_STREAM_END;
  };
  for (TWrap Wrap : {wrRaw, wrZLib, wrGZip})
    for (int Bits : {8, 9, 12, 15})
      for (int MemLevel : {1, 8, 9})
        for (int Level = 0; Level <= 9; ++Level)
          for (int Strategy = 0; Strategy <= Z_FIXED; ++Strategy) {
            const bool Wide = MemLevel == 8 && (Bits == 8 || Bits == 15);
            for (size_t Length : {0, 1, 300, 70000, 140000}) {
              if (Length > 300 && !Wide) continue;
              for (const Bytes* In : std::initializer_list<const Bytes*>{&Random, &HalfRandom})
                EXPECT_TRUE(OneShot(*In, Length, Level, WindowArg(Wrap, Bits), MemLevel, Strategy))
                    << WrapNames[Wrap] << " w" << Bits << " m" << MemLevel << " L" << Level << " s" << Strategy
                    << " n" << Length << (In == &Random ? " random" : " half random");
            }
          }
  // In slices, the total stays within the bound too.
  for (int Level : {0, 1, 6, 9}) {
    TRun Run;
    Run.Level = Level;
    Run.InSlices = {1000, 1};
    Run.OutSlices = {333};
    const TResult R = RunDeflate(Random, Run);
    EXPECT_LE(R.Stream.size(), Z().compressBound(Random.size())) << Level;
  }
  for (int Level = -1; Level <= 9; ++Level) {
    for (size_t Length : {0, 1, 1000, 140000}) {
      uLongf DestLen = Z().compressBound(Length);
      Bytes Out(DestLen);
      EXPECT_EQ(Z().compress2(Out.data(), &DestLen, Random.data(), Length, Level), Z_OK) << Level << " " << Length;
      Out.resize(DestLen);
      Bytes Back;
      EXPECT_TRUE(OracleInflate(Out, 15, Back));
      EXPECT_TRUE(Back == Bytes(Random.begin(), Random.begin() + static_cast<ptrdiff_t>(Length)));
    }
  }
}

TEST(ZLibDeflate, CompressCalls) {
  const Bytes In = zqtest::TextBytes(100000, 53);
  uLongf DestLen = Z().compressBound(In.size());
  Bytes Out(DestLen);
  ASSERT_EQ(Z().compress(Out.data(), &DestLen, In.data(), In.size()), Z_OK);
  Out.resize(DestLen);
  Bytes Back;
  EXPECT_TRUE(OracleInflate(Out, 15, Back));
  EXPECT_TRUE(Back == In);
  // Too little room: Z_BUF_ERROR, as zlib says, never a write beyond it.
  for (uLongf Room : {0ul, 1ul, 10ul, static_cast<uLongf>(Out.size() - 1)}) {
    Bytes Small(Room + 16, 0xAA);
    uLongf Len = Room;
    EXPECT_EQ(Z().compress(Small.data(), &Len, In.data(), In.size()), Z_BUF_ERROR) << Room;
    EXPECT_LE(Len, Room);
    for (size_t I = Room; I < Small.size(); ++I) ASSERT_EQ(Small[I], 0xAA) << Room;
  }
  uLongf Len = 100;
  EXPECT_EQ(Z().compress2(Out.data(), &Len, In.data(), In.size(), 10), Z_STREAM_ERROR);
}

// ------------------------------------------------------------ fields and codes

// Misuses and edge cases, run on both libraries: the same return codes, and
// msg set or not alike.
TEST(ZLibDeflate, ReturnCodesAsZlibGivesThem) {
  const Bytes In = zqtest::TextBytes(3000, 61);
  using TScenario = std::function<std::vector<int>(const ZqZlib&)>;
  auto Init = [](const ZqZlib& L, z_stream& S, int Level, int Bits, int MemLevel = 8, int Strategy = 0,
                 int Method = Z_DEFLATED) {
    S = z_stream{};
    return L.deflateInit2_(&S, Level, Method, Bits, MemLevel, Strategy, ZLIB_VERSION, static_cast<int>(sizeof(S)));
  };
  const std::vector<std::pair<const char*, TScenario>> Scenarios = {
      {"bad parameters",
       [&](const ZqZlib& L) {
         std::vector<int> R;
         z_stream S;
         for (auto [Level, Bits, Mem, Strategy, Method] :
              std::vector<std::array<int, 5>>{{10, 15, 8, 0, 8},
                                              {-2, 15, 8, 0, 8},
                                              {6, 7, 8, 0, 8},
                                              {6, 16, 8, 0, 8},
                                              {6, 32, 8, 0, 8},
                                              {6, -7, 8, 0, 8},
                                              {6, -16, 8, 0, 8},
                                              {6, 15, 0, 0, 8},
                                              {6, 15, 10, 0, 8},
                                              {6, 15, 8, -1, 8},
                                              {6, 15, 8, 5, 8},
                                              {6, 15, 8, 0, 7}}) {
           R.push_back(Init(L, S, Level, Bits, Mem, Strategy, Method));
           if (R.back() == Z_OK) L.deflateEnd(&S);
         }
         R.push_back(L.deflateInit2_(nullptr, 6, 8, 15, 8, 0, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))));
         S = z_stream{};
         R.push_back(L.deflateInit_(&S, 6, "2.0.0", static_cast<int>(sizeof(z_stream))));
         R.push_back(L.deflateInit_(&S, 6, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)) - 8));
         R.push_back(L.deflateInit_(&S, 6, nullptr, static_cast<int>(sizeof(z_stream))));
         return R;
       }},
      {"calls on no stream or a bad flush",
       [&](const ZqZlib& L) {
         std::vector<int> R;
         z_stream S{};
         R.push_back(L.deflate(nullptr, Z_NO_FLUSH));
         R.push_back(L.deflate(&S, Z_NO_FLUSH));  // never initialised
         R.push_back(L.deflateEnd(&S));
         R.push_back(L.deflateReset(nullptr));
         R.push_back(L.deflateParams(nullptr, 1, 0));
         R.push_back(L.deflateSetHeader(nullptr, nullptr));
         R.push_back(L.deflatePending(nullptr, nullptr, nullptr));
         Init(L, S, 6, 15);
         uint8_t Out[100];
         S.next_out = Out;
         S.avail_out = 100;
         R.push_back(L.deflate(&S, Z_TREES));
         R.push_back(L.deflate(&S, -1));
         R.push_back(L.deflateParams(&S, 10, 0));
         R.push_back(L.deflateParams(&S, 6, 5));
         R.push_back(L.deflateSetHeader(&S, nullptr));  // zlib wrapper
         // A stream moved by copying the struct is not the stream.
         z_stream Moved = S;
         R.push_back(L.deflate(&Moved, Z_NO_FLUSH));
         S.next_out = nullptr;
         R.push_back(L.deflate(&S, Z_NO_FLUSH));
         S.next_out = Out;
         S.avail_in = 5;
         S.next_in = nullptr;
         R.push_back(L.deflate(&S, Z_NO_FLUSH));
         S.avail_in = 0;
         R.push_back(L.deflateEnd(&S));
         R.push_back(L.deflateEnd(&S));  // ended
         R.push_back(L.deflate(&S, Z_FINISH));
         return R;
       }},
      {"no room, nothing to do, repeated flushes",
       [&](const ZqZlib& L) {
         std::vector<int> R;
         z_stream S{};
         Init(L, S, 6, 15);
         uint8_t Out[10000];
         S.next_out = Out;
         S.avail_out = 0;
         S.next_in = const_cast<Bytef*>(In.data());
         S.avail_in = 100;
         R.push_back(L.deflate(&S, Z_NO_FLUSH));
         R.push_back(S.msg != nullptr);
         R.push_back(static_cast<int>(S.avail_in));
         S.avail_out = sizeof(Out);
         S.avail_in = 0;
         R.push_back(L.deflate(&S, Z_NO_FLUSH));  // the header goes out
         R.push_back(L.deflate(&S, Z_NO_FLUSH));  // nothing to do
         R.push_back(L.deflate(&S, Z_SYNC_FLUSH));
         R.push_back(L.deflate(&S, Z_SYNC_FLUSH));  // nothing to add
         R.push_back(L.deflate(&S, Z_PARTIAL_FLUSH));
         R.push_back(L.deflate(&S, Z_FULL_FLUSH));  // stronger: goes ahead
         R.push_back(L.deflate(&S, Z_FULL_FLUSH));
         S.avail_in = 100;
         R.push_back(L.deflate(&S, Z_SYNC_FLUSH));
         R.push_back(static_cast<int>(S.avail_in));
         R.push_back(L.deflateEnd(&S));  // not finished
         return R;
       }},
      {"the end",
       [&](const ZqZlib& L) {
         std::vector<int> R;
         z_stream S{};
         Init(L, S, 6, 31);
         uint8_t Out[10000];
         S.next_out = Out;
         S.avail_out = 5;
         S.next_in = const_cast<Bytef*>(In.data());
         S.avail_in = static_cast<uInt>(In.size());
         R.push_back(L.deflate(&S, Z_FINISH));
         R.push_back(L.deflate(&S, Z_NO_FLUSH));  // after Z_FINISH
         S.avail_out = sizeof(Out) - 5;
         int Last;
         while ((Last = L.deflate(&S, Z_FINISH)) == Z_OK) {
         }
         R.push_back(Last);
         R.push_back(L.deflate(&S, Z_FINISH));  // again
         S.avail_in = 3;
         R.push_back(L.deflate(&S, Z_FINISH));  // more input after the end
         S.avail_in = 0;
         R.push_back(L.deflateEnd(&S));
         // Ended right after init, and after the first call.
         Init(L, S, 6, 15);
         R.push_back(L.deflateEnd(&S));
         return R;
       }},
  };
  for (const auto& [Name, Run] : Scenarios) EXPECT_EQ(Run(Z()), Run(System())) << Name;
}

// total_in, total_out, adler, data_type and msg through a stream, and
// deflateReset starting over with the same bytes.
TEST(ZLibDeflate, FieldsAndReset) {
  const Bytes Text = zqtest::TextBytes(20000, 71);
  const Bytes Binary = zqtest::RandomBytes(20000, 72);
  for (TWrap Wrap : {wrRaw, wrZLib, wrGZip}) {
    z_stream S{};
    ASSERT_EQ(OurDeflateInit2(&S, 6, WindowArg(Wrap, 15), 8, 0), Z_OK);
    EXPECT_EQ(S.msg, nullptr);
    EXPECT_EQ(S.adler, Wrap == wrGZip ? 0u : 1u);
    Bytes First;
    for (int Round = 0; Round < 2; ++Round) {
      for (const Bytes* In : {&Text, &Binary}) {
        Bytes Out(40000);
        S.next_in = const_cast<Bytef*>(In->data());
        S.avail_in = static_cast<uInt>(In->size());
        S.next_out = Out.data();
        S.avail_out = static_cast<uInt>(Out.size());
        ASSERT_EQ(Z().deflate(&S, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(S.total_in, In->size());
        EXPECT_EQ(S.total_out, Out.size() - S.avail_out);
        EXPECT_EQ(S.data_type, In == &Text ? Z_TEXT : Z_BINARY) << WrapNames[Wrap];
        if (Wrap == wrZLib) { EXPECT_EQ(S.adler, adler32(1, In->data(), static_cast<uInt>(In->size()))); }
        if (Wrap == wrGZip) { EXPECT_EQ(S.adler, crc32(0, In->data(), static_cast<uInt>(In->size()))); }
        Out.resize(S.total_out);
        if (In == &Text) {
          if (Round == 0) First = Out;
          else EXPECT_TRUE(Out == First) << "reset gives the same bytes";
        }
        ASSERT_EQ(Round == 0 && In == &Text ? Z().deflateReset(&S) : Z().deflateResetKeep(&S), Z_OK);
        EXPECT_EQ(S.total_in, 0u);
        EXPECT_EQ(S.total_out, 0u);
        EXPECT_EQ(S.data_type, Z_UNKNOWN);
      }
    }
    EXPECT_EQ(Z().deflateEnd(&S), Z_OK);
  }
}

// A gzip header from deflateSetHeader: the same bytes zlib writes, and
// zlib reads every field back.
TEST(ZLibDeflate, GzipHeaderFields) {
  const Bytes In = zqtest::TextBytes(5000, 81);
  Bytes Extra = {'A', 'B', 4, 0, 1, 2, 3, 4};
  char Name[] = "file.txt";
  char Comment[] = "a comment";
  for (int Variant = 0; Variant < 3; ++Variant) {
    gz_header H{};
    H.text = 1;
    H.time = 0x5f3e2d1c;
    H.os = 11;
    if (Variant >= 1) {
      H.extra = Extra.data();
      H.extra_len = static_cast<uInt>(Extra.size());
      H.name = reinterpret_cast<Bytef*>(Name);
    }
    if (Variant == 2) {
      H.comment = reinterpret_cast<Bytef*>(Comment);
      H.hcrc = 1;
    }
    Bytes Streams[2];
    for (const ZqZlib* Lib : {&Z(), &System()}) {
      z_stream S{};
      ASSERT_EQ(Lib->deflateInit2_(&S, 9, Z_DEFLATED, 31, 8, 0, ZLIB_VERSION, static_cast<int>(sizeof(S))), Z_OK);
      ASSERT_EQ(Lib->deflateSetHeader(&S, &H), Z_OK);
      Bytes& Out = Streams[Lib == &Z() ? 0 : 1];
      Out.resize(20000);
      S.next_in = const_cast<Bytef*>(In.data());
      S.avail_in = static_cast<uInt>(In.size());
      S.next_out = Out.data();
      S.avail_out = 7;  // the header goes out in pieces
      while (Lib->deflate(&S, Z_FINISH) == Z_OK) S.avail_out = static_cast<uInt>(Out.data() + Out.size() - S.next_out);
      Out.resize(S.total_out);
      Lib->deflateEnd(&S);
    }
    const size_t HeaderLength = 10 + (Variant >= 1 ? 2 + Extra.size() + sizeof(Name) : 0) +
                                (Variant == 2 ? sizeof(Comment) + 2 : 0);
    ASSERT_GE(Streams[0].size(), HeaderLength);
    EXPECT_TRUE(Bytes(Streams[0].begin(), Streams[0].begin() + static_cast<ptrdiff_t>(HeaderLength)) ==
                Bytes(Streams[1].begin(), Streams[1].begin() + static_cast<ptrdiff_t>(HeaderLength)))
        << Variant;
    // zlib reads the fields back.
    z_stream S{};
    ASSERT_EQ(inflateInit2(&S, 31), Z_OK);
    gz_header Got{};
    Bytes GotExtra(100), GotName(100), GotComment(100);
    Got.extra = GotExtra.data();
    Got.extra_max = 100;
    Got.name = GotName.data();
    Got.name_max = 100;
    Got.comment = GotComment.data();
    Got.comm_max = 100;
    ASSERT_EQ(inflateGetHeader(&S, &Got), Z_OK);
    Bytes Back(10000);
    S.next_in = Streams[0].data();
    S.avail_in = static_cast<uInt>(Streams[0].size());
    S.next_out = Back.data();
    S.avail_out = static_cast<uInt>(Back.size());
    EXPECT_EQ(inflate(&S, Z_FINISH), Z_STREAM_END) << Variant;
    EXPECT_EQ(Got.done, 1);
    EXPECT_EQ(Got.text, 1);
    EXPECT_EQ(Got.time, H.time);
    EXPECT_EQ(Got.os, 11);
    EXPECT_EQ(Got.hcrc, H.hcrc);
    if (Variant >= 1) {
      EXPECT_EQ(Got.extra_len, Extra.size());
      EXPECT_STREQ(reinterpret_cast<char*>(GotName.data()), Name);
    }
    if (Variant == 2) { EXPECT_STREQ(reinterpret_cast<char*>(GotComment.data()), Comment); }
    inflateEnd(&S);
  }
}

// ------------------------------------------------------------ memory

namespace {

// An allocator that counts the bytes it hands out (and may refuse the
// FailAt-th request).
struct TCounter {
  size_t Live = 0;
  size_t Peak = 0;
  size_t Calls = 0;
  size_t FailAt = SIZE_MAX;
  std::map<void*, size_t> Blocks;
  // The map's own nodes are not the stream's memory.
  struct TBookkeeping {
    bool Was = TFreeStore::Counting;
    TBookkeeping() { TFreeStore::Counting = false; }
    ~TBookkeeping() { TFreeStore::Counting = Was; }
  };
  static voidpf Alloc(voidpf Opaque, uInt Items, uInt Size) {
    auto* C = static_cast<TCounter*>(Opaque);
    if (C->Calls++ == C->FailAt) return nullptr;
    TBookkeeping Pause;
    const size_t N = static_cast<size_t>(Items) * Size;
    void* P = std::malloc(N ? N : 1);
    C->Blocks[P] = N;
    C->Live += N;
    C->Peak = std::max(C->Peak, C->Live);
    return P;
  }
  static void Free(voidpf Opaque, voidpf P) {
    auto* C = static_cast<TCounter*>(Opaque);
    TBookkeeping Pause;
    auto It = C->Blocks.find(P);
    if (It == C->Blocks.end()) {
      ADD_FAILURE() << "freed a block it never gave";
      return;
    }
    C->Live -= It->second;
    C->Blocks.erase(It);
    std::free(P);
  }
};

// Peak bytes through zalloc while compressing In at the given window and
// memory level (a zlib stream, level 6); Out gets the stream and FreeStore
// the number of allocations the calls made outside zalloc.
size_t PeakMemory(const ZqZlib& Lib, int Bits, int MemLevel, const Bytes& In, Bytes& Out, size_t& FreeStore) {
  TCounter C;
  z_stream S{};
  S.zalloc = TCounter::Alloc;
  S.zfree = TCounter::Free;
  S.opaque = &C;
  Out.assign(In.size() + 1000, 0);
  TFreeStore::Count = 0;
  TFreeStore::Counting = true;
  const int Init = Lib.deflateInit2_(&S, 6, Z_DEFLATED, Bits, MemLevel, 0, ZLIB_VERSION, static_cast<int>(sizeof(S)));
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  const int Deflate = Lib.deflate(&S, Z_FINISH);
  const int End = Lib.deflateEnd(&S);
  TFreeStore::Counting = false;
  FreeStore = TFreeStore::Count;
  EXPECT_EQ(Init, Z_OK);
  EXPECT_EQ(Deflate, Z_STREAM_END);
  EXPECT_EQ(End, Z_OK);
  Out.resize(S.total_out);
  EXPECT_EQ(C.Live, 0u) << "everything given back";
  return C.Peak;
}

}  // namespace

// Every byte of a stream's memory goes through zalloc and back through
// zfree, nothing comes from the free store, and the peak stays within 1.5
// times zlib's at every window and memory level (programs size their pools
// by zlib's formula, which is printed beside both). Each stream inflates
// with zlib at its window.
TEST(ZLibDeflate, MemoryThroughTheCallersAllocator) {
  const Bytes In = MixedBytes(100000, 91);
  // Tables shared by every stream of the process (the fixed codes) are built
  // from the free store on first use: a first stream builds them uncounted.
  {
    Bytes Stream;
    size_t Ignored = 0;
    PeakMemory(Z(), 15, 8, In, Stream, Ignored);
  }
  std::printf("windowBits memLevel   ours    zlib  zlib formula\n");
  for (int Bits = 8; Bits <= 15; ++Bits)
    for (int MemLevel = 1; MemLevel <= 9; ++MemLevel) {
      Bytes Stream, Back, Unused;
      size_t FreeStore = 0, Ignored = 0;
      const size_t Mine = PeakMemory(Z(), Bits, MemLevel, In, Stream, FreeStore);
      const size_t Theirs = PeakMemory(System(), Bits, MemLevel, In, Unused, Ignored);
      std::printf("%10d %8d %7zu %7zu %7d\n", Bits, MemLevel, Mine, Theirs, (1 << (Bits + 2)) + (1 << (MemLevel + 9)));
      EXPECT_LE(Mine * 2, Theirs * 3) << Bits << " " << MemLevel;
      EXPECT_EQ(FreeStore, 0u) << Bits << " " << MemLevel;
      EXPECT_TRUE(OracleInflate(Stream, Bits, Back) && Back == In) << Bits << " " << MemLevel;
    }
}

// A zalloc that fails at any one request: Z_MEM_ERROR from the call that
// needed it, never a crash, and deflateEnd (or the failed init) gives back
// everything.
TEST(ZLibDeflate, FailingAllocator) {
  const Bytes In = MixedBytes(50000, 92);
  for (const auto& [Bits, MemLevel] : {std::pair{15, 8}, {9, 1}}) {
    for (size_t FailAt = 0; FailAt < 40; ++FailAt) {
      TCounter C;
      C.FailAt = FailAt;
      z_stream S{};
      S.zalloc = TCounter::Alloc;
      S.zfree = TCounter::Free;
      S.opaque = &C;
      const int Init = OurDeflateInit2(&S, 9, Bits, MemLevel, 0);
      if (Init != Z_OK) {
        EXPECT_EQ(Init, Z_MEM_ERROR) << FailAt;
        EXPECT_EQ(C.Live, 0u) << FailAt;
        continue;
      }
      Bytes Out(100000);
      S.next_in = const_cast<Bytef*>(In.data());
      S.avail_in = static_cast<uInt>(In.size());
      S.next_out = Out.data();
      S.avail_out = static_cast<uInt>(Out.size());
      const int R = Z().deflate(&S, Z_FINISH);
      EXPECT_TRUE(R == Z_STREAM_END || R == Z_MEM_ERROR) << Bits << " " << FailAt << " " << R;
      Z().deflateEnd(&S);
      EXPECT_EQ(C.Live, 0u) << Bits << " " << FailAt;
    }
  }
}
