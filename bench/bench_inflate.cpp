// Inflate speed on the corpus: TzqInflater against the system's zlib, both
// fed raw deflate (made by zlib at level 6) in 8192-byte slices and pulled in
// 16384-byte arrays, the way the gzip reader drives them; zq and libdeflate
// decoding the whole buffer into one array at once are shown beside them.
// Rates are MB/s (10^6 bytes) of uncompressed output.
//
//   bench_inflate [--benchmark_filter=...] [--benchmark_min_time=0.3s]
//
// ZQ_BENCH_FILES=bible,gdb limits the run (and its set-up, which compresses
// every file with zlib first) to the corpus files whose names contain one of
// the comma-separated words.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"
#include "zqInflate.h"

namespace {

using zqtest::Bytes;

constexpr int32_t SliceSize = 8192;
constexpr int32_t OutSize = 16384;

const char* const CorpusFiles[] = {"bible.txt",        "debian-packages.txt", "gcide.txt",    "gdb-x86_64.elf",
                                   "gtk3-gir.xml",     "jpeg-gz.tar",         "ladybird.ppm", "libstdcxx-headers.tar",
                                   "wordnet-noun.dat"};

struct Sample {
  Bytes Data;
  Bytes Deflated;
};

// Output is summed into a check value so that no decoder's work can be
// optimised away and a wrong length is noticed.
size_t InflateZq(const Bytes& In, zq::TzqByteArray& Scratch) {
  zq::TzqInflater Inf(true);
  size_t Pos = 0, Total = 0;
  auto Feed = [&] {
    const int32_t N = static_cast<int32_t>(std::min<size_t>(SliceSize, In.size() - Pos));
    Inf.SetInput(In.data(), static_cast<int32_t>(Pos), N);
    Pos += static_cast<size_t>(N);
  };
  Feed();
  for (;;) {
    const int32_t N = Inf.Inflate(Scratch, 0, OutSize);
    Total += static_cast<size_t>(N);
    if (Inf.Finished()) return Total;
    if (N < OutSize) {
      if (Pos == In.size()) throw std::runtime_error("zq: truncated");
      Feed();
    }
  }
}

size_t InflateZlib(const Bytes& In, Bytes& Scratch) {
  z_stream S{};
  if (inflateInit2(&S, -15) != Z_OK) throw std::runtime_error("inflateInit2");
  size_t Pos = 0, Total = 0;
  int Ret = Z_OK;
  while (Ret != Z_STREAM_END) {
    if (S.avail_in == 0) {
      const size_t N = std::min<size_t>(SliceSize, In.size() - Pos);
      S.next_in = const_cast<Bytef*>(In.data() + Pos);
      S.avail_in = static_cast<uInt>(N);
      Pos += N;
    }
    S.next_out = Scratch.data();
    S.avail_out = OutSize;
    Ret = inflate(&S, Z_NO_FLUSH);
    if (Ret != Z_OK && Ret != Z_STREAM_END) throw std::runtime_error("zlib inflate");
    Total += OutSize - S.avail_out;
  }
  inflateEnd(&S);
  return Total;
}

void Report(benchmark::State& State, const Sample& S) {
  State.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(S.Data.size()) * static_cast<double>(State.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}

void BM_Zq(benchmark::State& State, const Sample* S) {
  zq::TzqByteArray Scratch(OutSize);
  for (auto _ : State) {
    const size_t N = InflateZq(S->Deflated, Scratch);
    if (N != S->Data.size()) State.SkipWithError("zq: wrong length");
    benchmark::DoNotOptimize(Scratch.data());
  }
  Report(State, *S);
}

void BM_ZqWhole(benchmark::State& State, const Sample* S) {
  // One byte more than the data, so the call runs on to the end of the stream.
  zq::TzqByteArray Out(static_cast<int32_t>(S->Data.size() + 1));
  for (auto _ : State) {
    zq::TzqInflater Inf(true);
    Inf.SetInput(S->Deflated.data(), 0, static_cast<int32_t>(S->Deflated.size()));
    const int32_t N = Inf.Inflate(Out, 0, Out.Length());
    if (static_cast<size_t>(N) != S->Data.size() || !Inf.Finished()) State.SkipWithError("zq whole: wrong length");
    benchmark::DoNotOptimize(Out.data());
  }
  Report(State, *S);
}

void BM_Zlib(benchmark::State& State, const Sample* S) {
  Bytes Scratch(OutSize);
  for (auto _ : State) {
    const size_t N = InflateZlib(S->Deflated, Scratch);
    if (N != S->Data.size()) State.SkipWithError("zlib: wrong length");
    benchmark::DoNotOptimize(Scratch.data());
  }
  Report(State, *S);
}

void BM_Libdeflate(benchmark::State& State, const Sample* S) {
  libdeflate_decompressor* D = libdeflate_alloc_decompressor();
  Bytes Out(S->Data.size());
  for (auto _ : State) {
    size_t N = 0;
    if (libdeflate_deflate_decompress(D, S->Deflated.data(), S->Deflated.size(), Out.data(), Out.size(), &N) !=
            LIBDEFLATE_SUCCESS ||
        N != S->Data.size())
      State.SkipWithError("libdeflate failed");
    benchmark::DoNotOptimize(Out.data());
  }
  libdeflate_free_decompressor(D);
  Report(State, *S);
}

}  // namespace

bool Selected(const std::string& Name) {
  const char* Env = std::getenv("ZQ_BENCH_FILES");
  if (Env == nullptr || *Env == 0) return true;
  std::string Words = Env;
  size_t Start = 0;
  while (Start <= Words.size()) {
    const size_t End = std::min(Words.find(',', Start), Words.size());
    const std::string Word = Words.substr(Start, End - Start);
    if (!Word.empty() && Name.find(Word) != std::string::npos) return true;
    Start = End + 1;
  }
  return false;
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<Sample> Samples;
  Samples.reserve(std::size(CorpusFiles));
  for (const char* Name : CorpusFiles) {
    if (!Selected(Name)) continue;
    Bytes Data = zqtest::CorpusBytes(Name);
    if (Data.empty()) continue;
    // Same output as zlib, checked once before timing.
    Sample S{std::move(Data), {}};
    S.Deflated = zqtest::ZlibEncode(S.Data, 6, -15);
    Samples.push_back(std::move(S));
    const Sample* P = &Samples.back();
    {
      zq::TzqInflater Inf(true);
      Inf.SetInput(P->Deflated.data(), 0, static_cast<int32_t>(P->Deflated.size()));
      Bytes Out(P->Data.size() + 1);
      const int32_t N = Inf.Inflate(Out.data(), 0, static_cast<int32_t>(Out.size()));
      if (static_cast<size_t>(N) != P->Data.size() || std::memcmp(Out.data(), P->Data.data(), P->Data.size()) != 0)
        throw std::runtime_error(std::string("zq output differs on ") + Name);
    }
    benchmark::RegisterBenchmark((std::string("zq/") + Name).c_str(), BM_Zq, P)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("zq-whole/") + Name).c_str(), BM_ZqWhole, P)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("zlib/") + Name).c_str(), BM_Zlib, P)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("libdeflate/") + Name).c_str(), BM_Libdeflate, P)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
