// CRC-32 and Adler-32 speed: zq against zlib, libdeflate and ISA-L in one
// run, on two shapes of input: a 64 MiB buffer hashed once per iteration
// (memory-bound) and a 1 MiB buffer hashed again and again (cache-resident).
// zq's portable kernels run beside the one chosen for this processor, so the
// gain of the vector kernels shows in the same run. Rates are bytes/s.
//
//   bench_checksum [--benchmark_filter=crc32] [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "testutil.h"
#include "zqChecksum.h"
#include "zqChecksumImpl.h"

namespace {

using zqtest::Bytes;
using namespace zq::ChecksumImpl;

using TChecksum = uint32_t (*)(const Bytes&);

// zlib's length parameter is 32 bits wide; every buffer here fits.
uint32_t ZqCrc(const Bytes& B) { return zq::Crc32Update(0, B.data(), B.size()); }
uint32_t ZqCrcTable(const Bytes& B) { return Crc32UpdateWith(crcTable, 0, B.data(), B.size()); }
uint32_t ZqCrcClmul128(const Bytes& B) { return Crc32UpdateWith(crcClmul128, 0, B.data(), B.size()); }
uint32_t ZlibCrc(const Bytes& B) { return static_cast<uint32_t>(crc32(0, B.data(), static_cast<uInt>(B.size()))); }
uint32_t LibdeflateCrc(const Bytes& B) { return libdeflate_crc32(0, B.data(), B.size()); }
uint32_t IsalCrc(const Bytes& B) { return crc32_gzip_refl(0, B.data(), B.size()); }

uint32_t ZqAdler(const Bytes& B) { return zq::Adler32Update(1, B.data(), B.size()); }
uint32_t ZqAdlerScalar(const Bytes& B) { return Adler32UpdateWith(adlerScalar, 1, B.data(), B.size()); }
uint32_t ZlibAdler(const Bytes& B) {
  return static_cast<uint32_t>(adler32(1, B.data(), static_cast<uInt>(B.size())));
}
uint32_t LibdeflateAdler(const Bytes& B) { return libdeflate_adler32(1, B.data(), B.size()); }
uint32_t IsalAdler(const Bytes& B) { return isal_adler32(1, B.data(), B.size()); }

void BM_Checksum(benchmark::State& State, const Bytes* B, TChecksum F) {
  for (auto _ : State) benchmark::DoNotOptimize(F(*B));
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(B->size()));
}

struct TPeer {
  const char* Name;
  TChecksum F;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  static const Bytes Big = zqtest::RandomBytes(64u << 20, 1);
  static const Bytes Small = zqtest::RandomBytes(1u << 20, 2);
  const TPeer Crcs[] = {{"zq", ZqCrc},         {"zq-table", ZqCrcTable}, {"zq-clmul128", ZqCrcClmul128},
                        {"zlib", ZlibCrc},     {"libdeflate", LibdeflateCrc}, {"isal", IsalCrc}};
  const TPeer Adlers[] = {{"zq", ZqAdler},
                          {"zq-scalar", ZqAdlerScalar},
                          {"zlib", ZlibAdler},
                          {"libdeflate", LibdeflateAdler},
                          {"isal", IsalAdler}};
  const std::string Chosen = ChosenCrcKernel() == crcClmul512   ? "clmul512"
                             : ChosenCrcKernel() == crcClmul128 ? "clmul128"
                                                                : "table";
  benchmark::AddCustomContext("zq crc32 kernel", Chosen);
  benchmark::AddCustomContext("zq adler32 kernel", ChosenAdlerKernel() == adlerAvx2 ? "avx2" : "scalar");
  for (const auto& [Label, B] : {std::pair{"64MiB", &Big}, std::pair{"1MiB", &Small}}) {
    // Every peer must agree before any is timed.
    for (const TPeer& P : Crcs) {
      if (P.F(*B) != ZlibCrc(*B)) throw std::runtime_error(std::string("crc32 differs: ") + P.Name);
      benchmark::RegisterBenchmark((std::string("crc32/") + P.Name + "/" + Label).c_str(), BM_Checksum, B, P.F);
    }
    for (const TPeer& P : Adlers) {
      if (P.F(*B) != ZlibAdler(*B)) throw std::runtime_error(std::string("adler32 differs: ") + P.Name);
      benchmark::RegisterBenchmark((std::string("adler32/") + P.Name + "/" + Label).c_str(), BM_Checksum, B, P.F);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
