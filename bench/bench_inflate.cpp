// Inflate speed on the corpus. Rates are MB/s (10^6 bytes) of uncompressed
// output.
//
// Raw deflate (made by zlib at level 6): TzqInflater against the system's
// zlib, both fed in 8192-byte slices and pulled in 16384-byte arrays, the way
// the gzip reader drives them; zq and libdeflate decoding the whole buffer
// into one array at once are shown beside them.
//
// gzip members (zlib, level 6), CRC-32 checked, each decoder writing into one
// array the size of the data: zlib, ISA-L and zq given the whole member at
// once and fed in 8192-byte slices (zq through TzqGZipInflateStream, whose
// destination offers that array as room to decode into), and libdeflate,
// which decodes whole buffers only.
//
//   bench_inflate [--benchmark_filter=...] [--benchmark_min_time=0.3s]
//
// ZQ_BENCH_FILES=bible,gdb limits the run (and its set-up, which compresses
// every file with zlib first) to the corpus files whose names contain one of
// the comma-separated words.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"
#include "zqInflate.h"
#include "zqZLibStreams.h"

namespace {

using zqtest::Bytes;

constexpr int32_t SliceSize = 8192;
constexpr int32_t OutSize = 16384;

struct Sample {
  Bytes Data;
  Bytes Deflated;
  Bytes Gzipped;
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

// ---------------------------------------------------------------------------
// gzip members.

// Collects a stream's output in a preallocated array, and offers the rest
// of the array as room to decode into.
class TArraySink : public zq::TStream {
public:
  explicit TArraySink(Bytes& Out) : FOut(Out) {}
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (Count > 0) {
      if (static_cast<size_t>(Count) > FOut.size() - FPos) throw std::runtime_error("sink overflow");
      std::memcpy(FOut.data() + FPos, Buffer, static_cast<size_t>(Count));
      FPos += static_cast<size_t>(Count);
    }
    return Count;
  }
  int32_t WriteSpace(uint8_t*& Data) override {
    Data = FOut.data() + FPos;
    return static_cast<int32_t>(std::min<size_t>(FOut.size() - FPos, INT32_MAX));
  }
  void CommitWrite(int32_t Count) override {
    if (Count < 0 || static_cast<size_t>(Count) > FOut.size() - FPos) throw std::runtime_error("sink overflow");
    FPos += static_cast<size_t>(Count);
  }
  int32_t Read(void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, zq::TSeekOrigin) override { return static_cast<int64_t>(FPos); }
  size_t Written() const { return FPos; }

private:
  Bytes& FOut;
  size_t FPos = 0;
};

size_t GunzipZq(const Bytes& In, Bytes& Out, size_t Slice) {
  TArraySink Sink(Out);
  zq::TzqGZipInflateStream Gz(&Sink);
  for (size_t Pos = 0; Pos < In.size(); Pos += Slice)
    Gz.Write(In.data() + Pos, static_cast<int32_t>(std::min(Slice, In.size() - Pos)));
  Gz.Finish();
  return Sink.Written();
}

size_t GunzipZlib(const Bytes& In, Bytes& Out, size_t Slice) {
  z_stream S{};
  if (inflateInit2(&S, 31) != Z_OK) throw std::runtime_error("inflateInit2");
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  size_t Pos = 0;
  int Ret = Z_OK;
  while (Ret != Z_STREAM_END) {
    if (S.avail_in == 0) {
      if (Pos == In.size()) throw std::runtime_error("zlib: truncated");
      const size_t N = std::min(Slice, In.size() - Pos);
      S.next_in = const_cast<Bytef*>(In.data() + Pos);
      S.avail_in = static_cast<uInt>(N);
      Pos += N;
    }
    Ret = inflate(&S, Z_NO_FLUSH);
    if (Ret != Z_OK && Ret != Z_STREAM_END) throw std::runtime_error("zlib inflate");
  }
  const size_t Total = S.total_out;
  inflateEnd(&S);
  return Total;
}

size_t GunzipIsal(const Bytes& In, Bytes& Out, size_t Slice, inflate_state& S) {
  isal_inflate_init(&S);
  S.crc_flag = ISAL_GZIP;
  S.next_out = Out.data();
  S.avail_out = static_cast<uint32_t>(Out.size());
  size_t Pos = 0;
  while (S.block_state != ISAL_BLOCK_FINISH) {
    if (S.avail_in == 0) {
      if (Pos == In.size()) throw std::runtime_error("isa-l: truncated");
      const size_t N = std::min(Slice, In.size() - Pos);
      S.next_in = const_cast<uint8_t*>(In.data() + Pos);
      S.avail_in = static_cast<uint32_t>(N);
      Pos += N;
    }
    if (isal_inflate(&S) != ISAL_DECOMP_OK) throw std::runtime_error("isa-l inflate");
  }
  return S.total_out;
}

enum TGunzip : uint8_t { gzZq, gzZlib, gzIsal, gzLibdeflate };

void BM_Gunzip(benchmark::State& State, const Sample* S, TGunzip Which, size_t Slice) {
  Bytes Out(S->Data.size());
  auto Isal = std::make_unique<inflate_state>();
  libdeflate_decompressor* D = libdeflate_alloc_decompressor();
  for (auto _ : State) {
    size_t N = 0;
    switch (Which) {
      case gzZq: N = GunzipZq(S->Gzipped, Out, Slice); break;
      case gzZlib: N = GunzipZlib(S->Gzipped, Out, Slice); break;
      case gzIsal: N = GunzipIsal(S->Gzipped, Out, Slice, *Isal); break;
      case gzLibdeflate:
        if (libdeflate_gzip_decompress(D, S->Gzipped.data(), S->Gzipped.size(), Out.data(), Out.size(), &N) !=
            LIBDEFLATE_SUCCESS)
          N = 0;
        break;
    }
    if (N != S->Data.size()) State.SkipWithError("gzip: wrong length");
    benchmark::DoNotOptimize(Out.data());
  }
  libdeflate_free_decompressor(D);
  Report(State, *S);
}

void RegisterGunzip(const Sample* P, const char* Name) {
  const size_t Whole = SIZE_MAX;
  const struct {
    const char* Label;
    TGunzip Which;
    size_t Slice;
  } Rows[] = {{"zlib", gzZlib, Whole},         {"zlib-fed8192", gzZlib, SliceSize},
              {"libdeflate", gzLibdeflate, Whole}, {"isal", gzIsal, Whole},
              {"isal-fed8192", gzIsal, SliceSize}, {"zq", gzZq, Whole},
              {"zq-fed8192", gzZq, SliceSize}};
  // Every decoder's output is checked once before timing.
  for (const auto& R : Rows) {
    Bytes Out(P->Data.size());
    size_t N = 0;
    if (R.Which == gzZq) N = GunzipZq(P->Gzipped, Out, R.Slice);
    if (R.Which == gzIsal) {
      auto Isal = std::make_unique<inflate_state>();
      N = GunzipIsal(P->Gzipped, Out, R.Slice, *Isal);
    }
    if (R.Which == gzZlib) N = GunzipZlib(P->Gzipped, Out, R.Slice);
    if (R.Which == gzLibdeflate) {
      libdeflate_decompressor* D = libdeflate_alloc_decompressor();
      libdeflate_gzip_decompress(D, P->Gzipped.data(), P->Gzipped.size(), Out.data(), Out.size(), &N);
      libdeflate_free_decompressor(D);
    }
    if (N != P->Data.size() || Out != P->Data)
      throw std::runtime_error(std::string("gzip output of ") + R.Label + " differs on " + Name);
    benchmark::RegisterBenchmark((std::string("gzip/") + R.Label + "/" + Name).c_str(), BM_Gunzip, P, R.Which,
                                 R.Slice)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static std::vector<Sample> Samples;
  Samples.reserve(std::size(zqtest::CorpusFiles));
  for (const char* Name : zqtest::CorpusFiles) {
    if (!zqtest::BenchFileSelected(Name)) continue;
    Bytes Data = zqtest::CorpusBytes(Name);
    if (Data.empty()) continue;
    // Same output as zlib, checked once before timing.
    Sample S{std::move(Data), {}, {}};
    S.Deflated = zqtest::ZlibEncode(S.Data, 6, -15);
    S.Gzipped = zqtest::ZlibEncode(S.Data, 6, 31);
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
    RegisterGunzip(P, Name);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
