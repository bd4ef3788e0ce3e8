// zqChecksumImpl: the checksum kernels one by one, for the library's own
// tests and benchmarks. Not installed; programs use zqChecksum.h, which picks
// the best kernel once per process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zq::ChecksumImpl {

enum TzqCrcKernel : uint8_t {
  crcTable,     // slicing by 8, any processor
  crcClmul128,  // carry-less multiply on 128-bit vectors (PCLMULQDQ, SSE4.1)
  crcClmul512,  // carry-less multiply on 512-bit vectors (VPCLMULQDQ, AVX-512)
};

enum TzqAdlerKernel : uint8_t {
  adlerScalar,  // any processor
  adlerAvx2,    // 32 bytes per step on 256-bit vectors
};

// Whether this build and this processor can run the kernel.
bool CrcKernelRuns(TzqCrcKernel K);
bool AdlerKernelRuns(TzqAdlerKernel K);
// The kernel Crc32Update and Adler32Update use on this processor.
TzqCrcKernel ChosenCrcKernel();
TzqAdlerKernel ChosenAdlerKernel();

// Crc32Update and Adler32Update through the given kernel, which must run
// here (CrcKernelRuns / AdlerKernelRuns).
uint32_t Crc32UpdateWith(TzqCrcKernel K, uint32_t Crc, const uint8_t* P, size_t Len);
uint32_t Adler32UpdateWith(TzqAdlerKernel K, uint32_t Adler, const uint8_t* P, size_t Len);

}  // namespace zq::ChecksumImpl
