// Random access on the corpus: the benchmark corpus's files concatenated
// and compressed by zlib at level 6 as one gzip member (what `gzip -6`
// writes), 88.8 MB of output. Times building an index at 1 MiB spacing
// (counters: points and bytes of the saved index) and a 4 KiB read at a
// random offset through TzqGZipReadStream with that index, each read
// seeking first. Peers with an index of their own are command-line tools
// and Python modules, so they are timed as processes, outside this program.
//
//   bench_index [--benchmark_filter=...] [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "testutil.h"
#include "zqGZipIndex.h"
#include "zqGZipReadStream.h"

namespace {

using zqtest::Bytes;

struct TSample {
  Bytes Plain;
  zq::TMemoryStream Gz;
  zq::TzqGZipIndex Index;
};

void BM_Build(benchmark::State& State, TSample* S) {
  size_t Saved = 0;
  int32_t Points = 0;
  for (auto _ : State) {
    S->Gz.SetPosition(0);
    zq::TzqGZipIndex Index;
    Index.Build(&S->Gz, zq::TzqGZipIndex::DefaultSpacing);
    zq::TMemoryStream Out;
    Index.SaveToStream(&Out);
    Saved = static_cast<size_t>(Out.Size());
    Points = Index.Count();
  }
  State.counters["points"] = Points;
  State.counters["index_bytes"] = static_cast<double>(Saved);
  State.counters["MB/s"] = benchmark::Counter(static_cast<double>(S->Plain.size()) * static_cast<double>(State.iterations()) / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_RandomRead4K(benchmark::State& State, TSample* S) {
  S->Gz.SetPosition(0);
  zq::TzqGZipReadStream R(&S->Gz, &S->Index);
  std::mt19937_64 Rnd(1);
  Bytes Buf(4096);
  for (auto _ : State) {
    const int64_t At = static_cast<int64_t>(Rnd() % (S->Plain.size() - Buf.size()));
    R.Seek(At, zq::soBeginning);
    if (R.Read(Buf.data(), 4096) != 4096 || Buf[100] != S->Plain[static_cast<size_t>(At) + 100])
      State.SkipWithError("wrong bytes");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static TSample S;
  for (const char* Name : zqtest::CorpusFiles) {
    const Bytes Data = zqtest::CorpusBytes(Name);
    S.Plain.insert(S.Plain.end(), Data.begin(), Data.end());
  }
  if (S.Plain.empty()) throw std::runtime_error("no corpus");
  const Bytes Gz = zqtest::ZlibEncode(S.Plain, 6, 31);
  S.Gz.Write(Gz.data(), static_cast<int32_t>(Gz.size()));
  S.Gz.SetPosition(0);
  S.Index.Build(&S.Gz, zq::TzqGZipIndex::DefaultSpacing);
  benchmark::RegisterBenchmark("index/build-1MiB", BM_Build, &S)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("index/read-4KiB", BM_RandomRead4K, &S)->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
