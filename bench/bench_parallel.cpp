// Gzip members of the concatenated corpus (built in memory), written by the
// single-stream TzqGZipDeflateStream and by TzqParallelGZipDeflateStream with
// 1, 2 and 4 threads, level 6, blocks of 128 KiB. Input goes in as writes of
// 64 KiB; the output is only counted. Times are wall-clock (the work runs on
// other threads); rates are of uncompressed input; "size" is the member's
// length in bytes. Then members of three kinds decoded on 1, 2 and 4
// threads, and by ISA-L and libdeflate (see BM_ParallelDecode).
//
//   bench_parallel --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// ZQ_BENCH_FILES=bible,gdb limits the concatenation to the corpus files whose
// names contain one of the comma-separated words.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

#include "testutil.h"
#include "zqParallelGZip.h"
#include "zqParallelGZipReader.h"
#include "zqZLibStreams.h"

namespace {

using zqtest::Bytes;

constexpr int32_t WriteSize = 64 * 1024;
constexpr int32_t Level = 6;

const Bytes& Concatenation() {
  static const Bytes All = [] {
    Bytes B;
    for (const char* Name : zqtest::CorpusFiles) {
      if (!zqtest::BenchFileSelected(Name)) continue;
      const Bytes F = zqtest::CorpusBytes(Name);
      B.insert(B.end(), F.begin(), F.end());
    }
    return B;
  }();
  return All;
}

int64_t ProcessCpuNs() {
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

// A destination that only counts.
class TCountingStream : public zq::TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override {
    FCount += Count;
    return Count;
  }
  int64_t Seek(int64_t, zq::TSeekOrigin) override { return FCount; }
  int64_t Count() const { return FCount; }

private:
  int64_t FCount = 0;
};

template <typename TFilter>
void Feed(TFilter& S, const Bytes& In) {
  for (size_t Pos = 0; Pos < In.size(); Pos += WriteSize)
    S.Write(In.data() + Pos, static_cast<int32_t>(std::min<size_t>(WriteSize, In.size() - Pos)));
  S.Finish();
}

void Report(benchmark::State& State, const Bytes& In, int64_t Size) {
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(In.size()));
  State.counters["size"] = static_cast<double>(Size);
}

void BM_SingleStream(benchmark::State& State) {
  const Bytes& In = Concatenation();
  if (In.empty()) return State.SkipWithError("corpus missing");
  int64_t Size = 0;
  for (auto _ : State) {
    TCountingStream Out;
    zq::TzqGZipDeflateStream S(&Out, Level, zq::csDefault, 0);
    Feed(S, In);
    Size = Out.Count();
  }
  Report(State, In, Size);
}

void BM_Parallel(benchmark::State& State) {
  const Bytes& In = Concatenation();
  if (In.empty()) return State.SkipWithError("corpus missing");
  const auto Threads = static_cast<int32_t>(State.range(0));
  int64_t Size = 0;
  for (auto _ : State) {
    TCountingStream Out;
    zq::TzqParallelGZipDeflateStream S(&Out, Level, zq::csDefault, 0, Threads);
    Feed(S, In);
    Size = Out.Count();
  }
  Report(State, In, Size);
}

// Decoding: three members of the concatenation at level 6, each decoded by
// the parallel reader with 1, 2 and 4 threads into a counting destination,
// and by ISA-L and libdeflate whole into one buffer, in the same run. Rates
// are of uncompressed output. The members ("member" argument):
//   0  the parallel writer's (4 threads), independent stretches marked;
//   1  zlib's single stream, as gzip makes it: stretches start where a
//      block is found and are decoded with markers;
//   2  zlib's stream flushed every 128 KiB of input, as pigz makes it.
Bytes ZlibMember(const Bytes& In, int64_t FlushEvery) {
  z_stream Z{};
  deflateInit2(&Z, Level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes Out(deflateBound(&Z, static_cast<uLong>(In.size())) + In.size() / 1000 + 4096);
  Z.next_out = Out.data();
  Z.avail_out = static_cast<uInt>(Out.size());
  for (size_t Pos = 0; Pos < In.size();) {
    const size_t N = std::min<size_t>(static_cast<size_t>(FlushEvery), In.size() - Pos);
    Z.next_in = const_cast<Bytef*>(In.data() + Pos);
    Z.avail_in = static_cast<uInt>(N);
    Pos += N;
    deflate(&Z, Pos == In.size() ? Z_FINISH : (FlushEvery < static_cast<int64_t>(In.size()) ? Z_SYNC_FLUSH : Z_NO_FLUSH));
  }
  Out.resize(Z.total_out);
  deflateEnd(&Z);
  return Out;
}

const Bytes& Member(int64_t Kind) {
  static const Bytes Members[3] = {
      [] {
        zq::TMemoryStream Out;
        zq::TzqParallelGZipDeflateStream S(&Out, Level, zq::csDefault, 0, 4);
        Feed(S, Concatenation());
        return Bytes(Out.Memory(), Out.Memory() + Out.Size());
      }(),
      ZlibMember(Concatenation(), int64_t{1} << 40),
      ZlibMember(Concatenation(), 128 * 1024),
  };
  return Members[Kind];
}

void BM_ParallelDecode(benchmark::State& State) {
  if (Concatenation().empty()) return State.SkipWithError("corpus missing");
  const Bytes& Gz = Member(State.range(0));
  const auto Threads = static_cast<int32_t>(State.range(1));
  zq::TzqParallelGZipInflateStream::TzqDecodeAheadStats Last;
  int64_t CpuNs = 0;
  for (auto _ : State) {
    TCountingStream Out;
    zq::TzqParallelGZipInflateStream S(&Out, Threads);
    const int64_t Cpu0 = ProcessCpuNs();
    Feed(S, Gz);
    CpuNs += ProcessCpuNs() - Cpu0;
    Last = S.DecodeAheadStats();
  }
  Report(State, Concatenation(), static_cast<int64_t>(Gz.size()));
  // The process's CPU time (every thread) per output byte, and of the last
  // run: stretches cut ahead, taken over, not usable, given up, pauses; the
  // workers' CPU ns per byte taken over, the caller's thread's CPU ns per
  // byte taking stretches over and decoding between them (per-stretch costs from
  // which more cores can be estimated).
  const auto Out = static_cast<double>(Concatenation().size());
  const auto PerByte = [](int64_t Ns, int64_t Bytes) { return Bytes > 0 ? static_cast<double>(Ns) / static_cast<double>(Bytes) : 0.0; };
  State.counters["cpu_ns/B"] = static_cast<double>(CpuNs) / Out / static_cast<double>(State.iterations());
  State.counters["launched"] = static_cast<double>(Last.Launched);
  State.counters["taken"] = static_cast<double>(Last.Taken);
  State.counters["unusable"] = static_cast<double>(Last.Unusable);
  State.counters["abandoned"] = static_cast<double>(Last.Abandoned);
  State.counters["pauses"] = static_cast<double>(Last.Pauses);
  State.counters["worker_ns/B"] = PerByte(Last.WorkerCpuNs, Last.TakenBytes);
  State.counters["take_ns/B"] = PerByte(Last.TakeOverCpuNs, Last.TakenBytes);
  State.counters["own_ns/B"] = PerByte(Last.OwnCpuNs, Last.OwnBytes);
}

void BM_IsalDecode(benchmark::State& State) {
  if (Concatenation().empty()) return State.SkipWithError("corpus missing");
  const Bytes& Gz = Member(State.range(0));
  Bytes Out(Concatenation().size());
  for (auto _ : State) {
    inflate_state D;
    isal_inflate_init(&D);
    D.crc_flag = ISAL_GZIP;
    D.next_in = const_cast<uint8_t*>(Gz.data());
    D.avail_in = static_cast<uint32_t>(Gz.size());
    D.next_out = Out.data();
    D.avail_out = static_cast<uint32_t>(Out.size());
    if (isal_inflate(&D) != ISAL_DECOMP_OK) return State.SkipWithError("isa-l inflate");
  }
  Report(State, Concatenation(), static_cast<int64_t>(Gz.size()));
}

void BM_LibdeflateDecode(benchmark::State& State) {
  if (Concatenation().empty()) return State.SkipWithError("corpus missing");
  const Bytes& Gz = Member(State.range(0));
  Bytes Out(Concatenation().size());
  libdeflate_decompressor* D = libdeflate_alloc_decompressor();
  for (auto _ : State) {
    size_t N = 0;
    if (libdeflate_gzip_decompress(D, Gz.data(), Gz.size(), Out.data(), Out.size(), &N) != LIBDEFLATE_SUCCESS) {
      State.SkipWithError("libdeflate failed");
      break;
    }
  }
  libdeflate_free_decompressor(D);
  Report(State, Concatenation(), static_cast<int64_t>(Gz.size()));
}

}  // namespace

BENCHMARK(BM_SingleStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Parallel)->Arg(1)->Arg(2)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_ParallelDecode)
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4}})
    ->ArgNames({"member", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_IsalDecode)->DenseRange(0, 2)->ArgName("member")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibdeflateDecode)->DenseRange(0, 2)->ArgName("member")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
