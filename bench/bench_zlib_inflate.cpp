// Inflate through zlib's interface on the corpus: our libz.so.1 (opened
// beside the system's zlib, as the tests open it) against the system's
// zlib, and zq's own TzqInflater beside them for what the interface costs.
// Rates are MB/s (10^6 bytes) of uncompressed output.
//
// Each decoder reads one zlib stream (made by the system's zlib at level 6)
// given whole, into a 256 KiB output buffer reused for every call, the way
// a program that streams its output drives inflate; "small" runs hand out
// 16 KiB of output per call instead. "blocks" runs read the same data as
// raw deflate into output blocks that grow from 32 KiB to 32 MiB, one call
// per block, the way CPython's decompressobj().decompress (and so
// gzip.decompress) hands out room: large buffers, each new call starting in
// a fresh one. The blocks are reused, so page faults stay out of the figure.
//
//   bench_zlib_inflate [--benchmark_filter=...] [--benchmark_min_time=0.3s]
//
// ZQ_BENCH_FILES=bible,gdb limits the run to the corpus files whose names
// contain one of the comma-separated words.
#include <benchmark/benchmark.h>

#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"
#include "zlibtestutil.h"
#include "zqInflate.h"

namespace {

using zqtest::Bytes;

struct Sample {
  size_t Size = 0;
  Bytes Compressed;
};

// Ends a stream inflated to its end (raises otherwise); returns its output size.
size_t EndStream(const ZqZlib* Ours, z_stream& S, int Ret) {
  if (Ret != Z_STREAM_END) throw std::runtime_error("inflate");
  const size_t Total = S.total_out;
  if (Ours) Ours->inflateEnd(&S);
  else inflateEnd(&S);
  return Total;
}

size_t InflateWith(const ZqZlib* Ours, const Bytes& In, Bytes& Out, uInt Piece) {
  z_stream S{};
  const int Init = Ours ? Ours->inflateInit_(&S, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) : inflateInit(&S);
  if (Init != Z_OK) throw std::runtime_error("inflateInit");
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  int Ret = Z_OK;
  while (Ret == Z_OK) {
    S.next_out = Out.data();
    S.avail_out = Piece;
    Ret = Ours ? Ours->inflate(&S, Z_NO_FLUSH) : inflate(&S, Z_NO_FLUSH);
  }
  return EndStream(Ours, S, Ret);
}

// CPython's room for decompressobj().decompress: blocks of these sizes,
// the last one repeated as long as output keeps coming.
constexpr uInt GrowingBlocks[] = {32u << 10, 64u << 10, 256u << 10, 1u << 20, 4u << 20,
                                  8u << 20,  16u << 20, 16u << 20,  32u << 20};

size_t InflateBlocks(const ZqZlib* Ours, const Bytes& Raw, std::vector<Bytes>& Blocks) {
  z_stream S{};
  const int Init = Ours ? Ours->inflateInit2_(&S, -15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)))
                        : inflateInit2(&S, -15);
  if (Init != Z_OK) throw std::runtime_error("inflateInit2");
  S.next_in = const_cast<Bytef*>(Raw.data());
  S.avail_in = static_cast<uInt>(Raw.size());
  int Ret = Z_OK;
  for (size_t K = 0; Ret == Z_OK; ++K) {
    const uInt Size = GrowingBlocks[K < std::size(GrowingBlocks) ? K : std::size(GrowingBlocks) - 1];
    if (K == Blocks.size()) Blocks.emplace_back(Size);
    S.next_out = Blocks[K].data();
    S.avail_out = Size;
    Ret = Ours ? Ours->inflate(&S, Z_SYNC_FLUSH) : inflate(&S, Z_SYNC_FLUSH);
  }
  return EndStream(Ours, S, Ret);
}

size_t InflateZq(const Bytes& In, Bytes& Out, uInt Piece) {
  zq::TzqInflater Inf(false);
  Inf.SetInput(In.data(), 0, static_cast<int32_t>(In.size()));
  size_t Total = 0;
  while (!Inf.Finished()) {
    const int32_t N = Inf.Inflate(Out.data(), 0, static_cast<int32_t>(Piece));
    if (N == 0 && !Inf.Finished()) throw std::runtime_error("zq: truncated");
    Total += static_cast<size_t>(N);
  }
  return Total;
}

void Register(const std::string& Name, const Sample& S) {
  for (uInt Piece : {256u * 1024u, 16u * 1024u}) {
    const std::string Suffix = Piece == 16u * 1024u ? "/small" : "";
    const auto Add = [&](const std::string& Who, auto Body) {
      benchmark::RegisterBenchmark((Name + "/" + Who + Suffix).c_str(), [&S, Piece, Body](benchmark::State& St) {
        Bytes Out(Piece);
        for (auto _ : St) {
          const size_t N = Body(S.Compressed, Out, Piece);
          if (N != S.Size) St.SkipWithError("wrong size");
          benchmark::DoNotOptimize(Out.data());
        }
        St.SetBytesProcessed(static_cast<int64_t>(St.iterations()) * static_cast<int64_t>(S.Size));
      });
    };
    Add("zlib-interface-zq", [](const Bytes& In, Bytes& Out, uInt P) { return InflateWith(&Ours(), In, Out, P); });
    Add("zlib-interface-system", [](const Bytes& In, Bytes& Out, uInt P) { return InflateWith(nullptr, In, Out, P); });
    Add("zq-inflater", [](const Bytes& In, Bytes& Out, uInt P) { return InflateZq(In, Out, P); });
  }
  // The zlib stream less its 2-byte header and 4-byte trailer is the raw
  // deflate data.
  const Bytes Raw(S.Compressed.begin() + 2, S.Compressed.end() - 4);
  for (const bool Zq : {true, false}) {
    const std::string Who = Zq ? "zlib-interface-zq" : "zlib-interface-system";
    benchmark::RegisterBenchmark((Name + "/" + Who + "/blocks").c_str(), [&S, Raw, Zq](benchmark::State& St) {
      std::vector<Bytes> Blocks;
      for (auto _ : St) {
        if (InflateBlocks(Zq ? &Ours() : nullptr, Raw, Blocks) != S.Size) St.SkipWithError("wrong size");
        benchmark::DoNotOptimize(Blocks.data());
      }
      St.SetBytesProcessed(static_cast<int64_t>(St.iterations()) * static_cast<int64_t>(S.Size));
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  static std::vector<std::pair<std::string, Sample>> Samples;
  Samples.reserve(std::size(zqtest::CorpusFiles));
  for (const char* Name : zqtest::CorpusFiles) {
    if (!zqtest::BenchFileSelected(Name)) continue;
    const Bytes Data = zqtest::CorpusBytes(Name);
    if (Data.empty()) continue;
    Sample S;
    S.Size = Data.size();
    uLongf Len = compressBound(Data.size());
    S.Compressed.resize(Len);
    if (compress2(S.Compressed.data(), &Len, Data.data(), Data.size(), 6) != Z_OK) return 1;
    S.Compressed.resize(Len);
    Samples.emplace_back(Name, std::move(S));
  }
  for (const auto& [Name, S] : Samples) Register(Name, S);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
