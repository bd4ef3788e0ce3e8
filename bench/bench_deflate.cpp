// Deflate speed and size on the corpus: TzqDeflater against the system's
// zlib (levels up to 9) and libdeflate at the same level, all writing raw
// deflate (zlib with windowBits -15 and memLevel 8), all given the whole
// input at once; zq's output is pulled out in 16384-byte arrays the way the
// gzip writer drives it, libdeflate writes into one buffer of its bound, as
// it must. Levels 10-12 are the slow levels that parse each block for the
// least coded size. Each corpus file is run alone, and so is their
// concatenation (built in memory). Rates are of uncompressed input, as
// Google Benchmark prints them (M = 2^20 bytes); the counter "size" is the
// compressed size in bytes and "ratio" the compressed size per input byte.
//
//   bench_deflate [--benchmark_filter=...] [--benchmark_min_time=0.1s]
//
// ZQ_BENCH_FILES=bible,gdb limits the run to the corpus files whose names
// contain one of the comma-separated words ("concat" selects the
// concatenation).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"
#include "zqDeflate.h"

namespace {

using zqtest::Bytes;

constexpr int32_t OutSize = 16384;
constexpr int Levels[] = {1, 6, 9, 10, 11, 12};
constexpr int LastZlibLevel = 9;

// Both return the compressed size; the output is only counted, as a caller
// that writes each piece on would see it.
size_t DeflateZq(const Bytes& In, int Level, zq::TzqByteArray& Scratch) {
  zq::TzqDeflater D(Level, true);
  size_t Total = 0;
  D.SetInput(In.data(), 0, static_cast<int32_t>(In.size()));
  while (!D.NeedsInput()) Total += static_cast<size_t>(D.Deflate(Scratch, 0, OutSize));
  D.Finish();
  while (!D.Finished()) Total += static_cast<size_t>(D.Deflate(Scratch, 0, OutSize));
  return Total;
}

size_t DeflateZlib(const Bytes& In, int Level, Bytes& Scratch) {
  z_stream S{};
  if (deflateInit2(&S, Level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  int R;
  do {
    S.next_out = Scratch.data();
    S.avail_out = OutSize;
    R = deflate(&S, Z_FINISH);
    if (R == Z_STREAM_ERROR) throw std::runtime_error("deflate");
  } while (R != Z_STREAM_END);
  const size_t Total = S.total_out;
  deflateEnd(&S);
  return Total;
}

size_t DeflateLibdeflate(const Bytes& In, libdeflate_compressor* C, Bytes& Out) {
  const size_t N = libdeflate_deflate_compress(C, In.data(), In.size(), Out.data(), Out.size());
  if (N == 0) throw std::runtime_error("libdeflate_deflate_compress");
  return N;
}

void Report(benchmark::State& State, const Bytes& In, size_t Compressed) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(In.size()));
  State.counters["size"] = static_cast<double>(Compressed);
  State.counters["ratio"] = static_cast<double>(Compressed) / static_cast<double>(In.size());
}

void BM_Zq(benchmark::State& State, const Bytes* In, int Level) {
  zq::TzqByteArray Scratch(OutSize);
  size_t Size = 0;
  for (auto _ : State) benchmark::DoNotOptimize(Size = DeflateZq(*In, Level, Scratch));
  Report(State, *In, Size);
}

void BM_Zlib(benchmark::State& State, const Bytes* In, int Level) {
  Bytes Scratch(OutSize);
  size_t Size = 0;
  for (auto _ : State) benchmark::DoNotOptimize(Size = DeflateZlib(*In, Level, Scratch));
  Report(State, *In, Size);
}

void BM_Libdeflate(benchmark::State& State, const Bytes* In, int Level) {
  libdeflate_compressor* C = libdeflate_alloc_compressor(Level);
  if (C == nullptr) {
    State.SkipWithError("libdeflate_alloc_compressor");
    return;
  }
  Bytes Out(libdeflate_deflate_compress_bound(C, In->size()));
  size_t Size = 0;
  for (auto _ : State) benchmark::DoNotOptimize(Size = DeflateLibdeflate(*In, C, Out));
  libdeflate_free_compressor(C);
  Report(State, *In, Size);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Kept alive until the run ends: the benchmarks refer to them.
  static std::vector<std::pair<std::string, Bytes>> Inputs;
  Bytes Concat;
  for (const char* Name : zqtest::CorpusFiles) {
    Bytes Data = zqtest::CorpusBytes(Name);
    if (Data.empty()) continue;
    Concat.insert(Concat.end(), Data.begin(), Data.end());
    if (zqtest::BenchFileSelected(Name)) Inputs.emplace_back(Name, std::move(Data));
  }
  if (!Concat.empty() && zqtest::BenchFileSelected("concat")) Inputs.emplace_back("concat", std::move(Concat));
  if (Inputs.empty()) {
    std::fprintf(stderr, "no corpus files found under %s\n", ZQ_CORPUS_DIR);
    return 1;
  }
  for (const auto& [Name, Data] : Inputs) {
    for (int Level : Levels) {
      const std::string Suffix = "/" + Name + "/L" + std::to_string(Level);
      benchmark::RegisterBenchmark(("zq" + Suffix).c_str(), BM_Zq, &Data, Level)->Unit(benchmark::kMillisecond);
      if (Level <= LastZlibLevel)
        benchmark::RegisterBenchmark(("zlib" + Suffix).c_str(), BM_Zlib, &Data, Level)->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("libdeflate" + Suffix).c_str(), BM_Libdeflate, &Data, Level)
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
