// Levels 10-12: the optimal-parsing engine behind TzqDeflater, seen through
// the deflater's public calling order and the gzip writers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "testutil.h"
#include "zqDeflate.h"
#include "zqOneShot.h"
#include "zqParallelGZip.h"
#include "zqZLibStreams.h"

using namespace zq;
using zqtest::Bytes;

namespace {

struct TzqRun {
  int32_t Level = 12;
  bool NoWrapper = true;
  TzqCompressionStrategy Strategy = csDefault;
  size_t InSlice = SIZE_MAX;     // input handed over in ranges of this size
  int32_t OutSlice = 16384;      // output pulled in arrays of this size
  size_t FlushAt = SIZE_MAX;     // a Flush once this much input is given
  const Bytes* History = nullptr;
};

Bytes Compress(const Bytes& In, const TzqRun& O = {}) {
  TzqDeflater D(O.Level, O.NoWrapper);
  D.SetStrategy(O.Strategy);
  if (O.History) D.SetDictionary(O.History->data(), 0, static_cast<int32_t>(O.History->size()));
  Bytes Out;
  TzqByteArray Chunk(O.OutSlice);
  auto Pull = [&] {
    const int32_t N = D.Deflate(Chunk, 0, O.OutSlice);
    Out.insert(Out.end(), Chunk.data(), Chunk.data() + N);
    return N;
  };
  for (size_t Pos = 0; Pos < In.size();) {
    size_t N = std::min(O.InSlice, In.size() - Pos);
    if (Pos < O.FlushAt) N = std::min(N, O.FlushAt - Pos);
    D.SetInput(In.data(), static_cast<int32_t>(Pos), static_cast<int32_t>(N));
    Pos += N;
    while (!D.NeedsInput()) Pull();
    if (Pos == O.FlushAt) {
      D.Flush();
      while (Pull() == O.OutSlice) {
      }
    }
  }
  D.Finish();
  while (!D.Finished()) Pull();
  return Out;
}

Bytes ZlibDecoded(const Bytes& S, int WindowBits) {
  Bytes Out;
  EXPECT_TRUE(zqtest::ZlibDecode(S, Out, WindowBits));
  return Out;
}

struct TzqInput {
  const char* Name;
  Bytes Data;
  // How much larger than level 9 the output may be, in percent. Long runs
  // of a few byte values fill one tree with near-equal suffixes, where the
  // bounded tree walk misses the long matches that level 9's deep chain
  // walk finds; and every 256 KiB chunk of zeros ends a block.
  int32_t OverLevel9 = 0;
};

// Small and odd cases, data that repeats at every scale, data that does not
// compress, and real files across several 256 KiB chunks.
std::vector<TzqInput> Inputs() {
  std::vector<TzqInput> V = {
      {"empty", {}},
      {"one byte", {42}},
      {"short text", Bytes(std::begin("abracadabra abracadabra"), std::end("abracadabra abracadabra"))},
      {"text", zqtest::TextBytes(700000, 5)},
      {"runs", zqtest::RunBytes(300000, 6), 30},
      {"zeros", Bytes(600000, 0), 10},
      {"random", zqtest::RandomBytes(200000, 7)},
  };
  for (const char* F : {"bible.txt", "gdb-x86_64.elf", "jpeg-gz.tar"}) {
    Bytes B = zqtest::CorpusBytes(F, 600000);
    if (!B.empty()) V.push_back({F, std::move(B)});
  }
  return V;
}

}  // namespace

// Every input at every new level decodes with zlib, raw and wrapped; the
// wrapped header says "maximum compression"; nothing comes out larger than
// level 9 gives (with the exceptions the inputs name), nor more than the
// stored form's overhead beyond the input.
TEST(DeflateOptimal, RoundTripsAndSizes) {
  for (const auto& [Name, In, OverLevel9] : Inputs()) {
    const size_t Level9 = Compress(In, {.Level = 9}).size() * static_cast<size_t>(100 + OverLevel9) / 100;
    const size_t StoredBound = In.size() + 5 * (In.size() / 65531 + 1) + 8;
    for (int32_t Level = 10; Level <= 12; ++Level) {
      const Bytes Raw = Compress(In, {.Level = Level});
      EXPECT_EQ(ZlibDecoded(Raw, -15), In) << Name << " " << Level;
      EXPECT_LE(Raw.size(), Level9) << Name << " " << Level;
      EXPECT_LE(Raw.size(), StoredBound) << Name << " " << Level;
      const Bytes Wrapped = Compress(In, {.Level = Level, .NoWrapper = false});
      EXPECT_EQ(ZlibDecoded(Wrapped, 15), In) << Name << " " << Level;
      ASSERT_GE(Wrapped.size(), 2u);
      EXPECT_EQ(Wrapped[1] >> 6, 3) << "FLEVEL " << Name << " " << Level;
    }
  }
}

// The point of the levels: on text and code they beat level 9 clearly.
TEST(DeflateOptimal, SmallerThanLevel9) {
  for (const char* F : {"bible.txt", "gdb-x86_64.elf", "gtk3-gir.xml"}) {
    const Bytes In = zqtest::CorpusBytes(F, 1000000);
    if (In.empty()) GTEST_SKIP() << "corpus missing";
    const size_t Level9 = Compress(In, {.Level = 9}).size();
    const size_t Level10 = Compress(In, {.Level = 10}).size();
    const size_t Level12 = Compress(In, {.Level = 12}).size();
    EXPECT_LT(Level10 * 100, Level9 * 99) << F;
    EXPECT_LE(Level12, Level10) << F;
  }
}

// The bytes depend only on the input and the flush points: not on how the
// input is sliced (chunks fill the same way whatever arrives) nor on how the
// output is pulled.
TEST(DeflateOptimal, SameBytesForAnySlicing) {
  const Bytes Text = zqtest::TextBytes(600000, 11);
  const Bytes Expected = Compress(Text, {.Level = 11});
  for (size_t InSlice : {size_t{4099}, size_t{65536}, size_t{262145}})
    for (int32_t OutSlice : {1, 97, 100000})
      EXPECT_EQ(Compress(Text, {.Level = 11, .InSlice = InSlice, .OutSlice = OutSlice}), Expected)
          << InSlice << " " << OutSlice;
  const Bytes Small = zqtest::TextBytes(5000, 12);
  EXPECT_EQ(Compress(Small, {.Level = 10, .InSlice = 1, .OutSlice = 3}), Compress(Small, {.Level = 10}));
}

// A flush makes everything given so far decodable from the bytes handed
// out up to then, and the stream goes on (and still decodes) after it.
TEST(DeflateOptimal, FlushMakesInputDecodable) {
  const Bytes In = zqtest::TextBytes(400000, 13);
  for (size_t FlushAt : {size_t{1000}, size_t{300000}}) {
    TzqDeflater D(12, true);
    D.SetInput(In.data(), 0, static_cast<int32_t>(FlushAt));
    Bytes S;
    TzqByteArray Out(1 << 16);
    D.Flush();
    for (;;) {
      const int32_t N = D.Deflate(Out, 0, Out.Length());
      S.insert(S.end(), Out.data(), Out.data() + N);
      if (N < Out.Length()) break;
    }
    ASSERT_GE(S.size(), 4u);
    EXPECT_EQ(Bytes(S.end() - 4, S.end()), (Bytes{0, 0, 0xFF, 0xFF}));
    z_stream Z{};
    ASSERT_EQ(inflateInit2(&Z, -15), Z_OK);
    Bytes Prefix(FlushAt + 16);
    Z.next_in = S.data();
    Z.avail_in = static_cast<uInt>(S.size());
    Z.next_out = Prefix.data();
    Z.avail_out = static_cast<uInt>(Prefix.size());
    EXPECT_EQ(inflate(&Z, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(Z.total_out, FlushAt);
    inflateEnd(&Z);
    EXPECT_TRUE(std::equal(In.begin(), In.begin() + static_cast<ptrdiff_t>(FlushAt), Prefix.begin()));
    EXPECT_EQ(ZlibDecoded(Compress(In, {.FlushAt = FlushAt}), -15), In) << FlushAt;
  }
}

// A preset history is reached into at these levels too, and decodes with
// zlib given the same history (the zlib header names it).
TEST(DeflateOptimal, PresetHistory) {
  const Bytes Sample = zqtest::TextBytes(50000, 21);
  const Bytes In(Sample.begin() + 20000, Sample.begin() + 30000);
  const Bytes With = Compress(In, {.Level = 12, .NoWrapper = false, .History = &Sample});
  const Bytes Without = Compress(In, {.Level = 12, .NoWrapper = false});
  EXPECT_LT(With.size() * 4, Without.size());
  z_stream Z{};
  ASSERT_EQ(inflateInit(&Z), Z_OK);
  Bytes Out(In.size() + 16);
  Z.next_in = const_cast<Bytef*>(With.data());
  Z.avail_in = static_cast<uInt>(With.size());
  Z.next_out = Out.data();
  Z.avail_out = static_cast<uInt>(Out.size());
  ASSERT_EQ(inflate(&Z, Z_FINISH), Z_NEED_DICT);
  ASSERT_EQ(inflateSetDictionary(&Z, Sample.data(), static_cast<uInt>(Sample.size())), Z_OK);
  EXPECT_EQ(inflate(&Z, Z_FINISH), Z_STREAM_END);
  Out.resize(Z.total_out);
  inflateEnd(&Z);
  EXPECT_EQ(Out, In);
}

// Level changes in the middle of a stream, within 10-12 and across to the
// lower levels and back (level 0 included), keep the stream whole; a reset
// object gives the bytes of a new one.
TEST(DeflateOptimal, LevelChangesAndReset) {
  const Bytes In = zqtest::TextBytes(500000, 41);
  const int32_t Levels[] = {6, 12, 0, 11, 3, 10, 9, 12};
  for (int32_t OutSlice : {100, 1 << 17}) {
    TzqDeflater D(Levels[0], false);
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
    EXPECT_EQ(ZlibDecoded(S, 15), In) << OutSlice;
  }
  // Reset, and a level set before any input, leave nothing behind.
  TzqDeflater D(3, true);
  D.SetLevel(12);
  const Bytes Part(In.begin(), In.begin() + 70000);
  auto Run = [&] {
    Bytes S;
    TzqByteArray Out(1 << 16);
    D.SetInput(Part.data(), 0, static_cast<int32_t>(Part.size()));
    D.Finish();
    while (!D.Finished()) {
      const int32_t N = D.Deflate(Out, 0, Out.Length());
      S.insert(S.end(), Out.data(), Out.data() + N);
    }
    return S;
  };
  const Bytes First = Run();
  EXPECT_EQ(First, Compress(Part, {.Level = 12}));
  D.Reset();
  EXPECT_EQ(Run(), First);
}

// csHuffman turns matching off at these levels too.
TEST(DeflateOptimal, HuffmanOnly) {
  const Bytes In = zqtest::TextBytes(100000, 51);
  const Bytes S = Compress(In, {.Level = 12, .Strategy = csHuffman});
  Bytes Decoded;
  const auto Blocks = zqtest::TzqTraceReader(S).Blocks(&Decoded);
  EXPECT_EQ(Decoded, In);
  for (const auto& Sym : zqtest::AllSymbols(Blocks)) ASSERT_GE(Sym.Literal, 0);
}

// Levels outside -1..12 are refused.
TEST(DeflateOptimal, LevelRange) {
  for (int32_t Bad : {-2, 13}) {
    EXPECT_EQ(zqtest::ErrorCodeOf([&] { TzqDeflater D(Bad, true); }), -106) << Bad;
    TzqDeflater D(12, true);
    EXPECT_EQ(zqtest::ErrorCodeOf([&] { D.SetLevel(Bad); }), -106) << Bad;
  }
}

// The gzip writers at these levels: XFL 2, members that zlib and our reader
// decode, and a parallel member whose bytes do not depend on the number of
// threads.
TEST(DeflateOptimal, GZipWriters) {
  const Bytes In = zqtest::TextBytes(700000, 61);
  for (int32_t Level : {10, 12}) {
    TMemoryStream Sink;
    {
      TzqGZipDeflateStream W(&Sink, Level, csDefault, 0);
      W.Write(In.data(), static_cast<int32_t>(In.size()));
      W.Finish();
    }
    Bytes G(static_cast<size_t>(Sink.Size()));
    Sink.SetPosition(0);
    Sink.Read(G.data(), static_cast<int32_t>(G.size()));
    ASSERT_GT(G.size(), 10u);
    EXPECT_EQ(G[8], 2) << Level;
    EXPECT_EQ(ZlibDecoded(G, 31), In) << Level;
    EXPECT_EQ(GZipDecompress(G), In) << Level;
    EXPECT_EQ(GZipCompress(In, Level), G) << Level;

    std::vector<Bytes> Parallel;
    for (int32_t Threads : {1, 3}) {
      TMemoryStream P;
      {
        TzqParallelGZipDeflateStream W(&P, Level, csDefault, 0, Threads, 64 * 1024);
        W.Write(In.data(), static_cast<int32_t>(In.size()));
        W.Finish();
      }
      Bytes B(static_cast<size_t>(P.Size()));
      P.SetPosition(0);
      P.Read(B.data(), static_cast<int32_t>(B.size()));
      Parallel.push_back(B);
    }
    EXPECT_EQ(Parallel[0], Parallel[1]) << Level;
    ASSERT_GT(Parallel[0].size(), 10u);
    EXPECT_EQ(Parallel[0][8], 2) << Level;
    EXPECT_EQ(GZipDecompress(Parallel[0]), In) << Level;
  }
}
