// Reading gzip text line by line with std::getline through TzqGZipIStream,
// on the caller's thread only (threads 1) and decoding ahead (threads 2 or
// more). Wall time is the time reported; CPU time is the whole process's,
// every thread counted.
//
// The file read is ZQ_BENCH_GZ when set (a .gz of any size, read from disk
// each time); otherwise the concatenated corpus compressed once by zlib at
// level 6 into a temporary file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testutil.h"
#include "zqIOStream.h"

namespace {

const std::string& InputPath() {
  static const std::string Path = [] {
    if (const char* Given = std::getenv("ZQ_BENCH_GZ")) return std::string(Given);
    zqtest::Bytes All;
    for (const char* Name :
         {"bible.txt", "debian-packages.txt", "gcide.txt", "gdb-x86_64.elf", "gtk3-gir.xml", "jpeg-gz.tar"}) {
      const zqtest::Bytes B = zqtest::CorpusBytes(Name);
      All.insert(All.end(), B.begin(), B.end());
    }
    const std::string P = zqtest::TempDir() + "/lines.gz";
    zqtest::WriteFile(P, zqtest::ZlibEncode(All, 6, 31));
    return P;
  }();
  return Path;
}

void Lines(benchmark::State& State) {
  const auto Threads = static_cast<int32_t>(State.range(0));
  int64_t Bytes = 0, Count = 0;
  for (auto _ : State) {
    std::ifstream File(InputPath(), std::ios::binary);
    zq::TzqGZipIStream Text(File, Threads);
    Text.exceptions(std::ios::badbit);
    Bytes = Count = 0;
    for (std::string Line; std::getline(Text, Line);) {
      Bytes += static_cast<int64_t>(Line.size()) + 1;
      ++Count;
    }
    benchmark::DoNotOptimize(Bytes);
  }
  State.SetBytesProcessed(Bytes * static_cast<int64_t>(State.iterations()));
  State.counters["lines"] = static_cast<double>(Count);
}

}  // namespace

BENCHMARK(Lines)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

BENCHMARK_MAIN();
