// zqChecksum: CRC-32 and Adler-32.
//
// CRC-32 is a remainder of polynomial division over GF(2), so it is linear:
// the register after a 16-byte block V followed by D more bits equals V times
// x^D, reduced. The fast kernels keep several 128-bit blocks in flight and
// move each forward ("fold" it) across the data with two carry-less
// multiplications by precomputed x^k mod P, XORing in the next block; only at
// the end is the one remaining 128-bit value reduced to 32 bits. That is
// about two multiplications per 16 bytes with no table look-ups, and
// independent accumulators hide the multiplier's latency. With 512-bit
// vectors one instruction folds four blocks at once. Inputs too large for
// the caches are also prefetched well ahead: the processor's own prefetcher
// alone leaves such a stream from memory short of requests. The kernel is chosen
// once per process from what the processor offers; the portable one runs
// "slicing by 8": eight tables, all derived at compile time from the one
// standard table, fold eight input bytes per round with eight independent
// look-ups instead of a chain of eight dependent ones. It also finishes the
// last few bytes behind the vector kernels. Every kernel gives the same
// function, bit for bit.
//
// Adler-32 defers the two modulo reductions to the end of runs within which
// the sums cannot overflow 32 bits. Over a run of n bytes b[0..n) starting
// from sums (s1, s2):
//   s1' = s1 + sum b[i]          s2' = s2 + n*s1 + sum (n - i)*b[i]
// so the vector kernel takes 32 bytes per step: one instruction sums them
// into s1's lanes, a multiply-add with the weights 32..1 gives their share of
// s2, and s2 also gains 32 times the s1 that stood before the step, which is
// summed up separately and multiplied once per run.
#include "zqChecksum.h"

#include <array>
#include <cstring>

#include "zqByteOrder.h"
#include "zqChecksumImpl.h"
#include "zqZLibBase.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define ZQ_X86_DISPATCH 1
#include <immintrin.h>
#else
#define ZQ_X86_DISPATCH 0
#endif

namespace zq {

namespace {

// ---------------------------------------------------------------------------
// Arithmetic modulo the CRC polynomial, in the reflected bit order the
// register uses: bit d of a 32-bit value is the coefficient of x^(31-d).
// Multiplying by x is then a right shift, and x^32 reduces to the polynomial's
// low terms.

constexpr uint32_t CrcPolynomial = 0xEDB88320u;  // P without its x^32 term

constexpr uint32_t MulXModP(uint32_t V) { return (V & 1) ? (V >> 1) ^ CrcPolynomial : V >> 1; }

// x^K mod P, for the fold distances, which are small.
constexpr uint32_t XPowModP(uint32_t K) {
  uint32_t V = 0x80000000u;  // x^0
  while (K--) V = MulXModP(V);
  return V;
}

// A * B mod P, by Horner's rule over A's coefficients from x^31 down.
constexpr uint32_t MulModP(uint32_t A, uint32_t B) {
  uint32_t R = 0;
  for (int D = 0; D < 32; ++D) {
    R = MulXModP(R);
    if ((A >> D) & 1) R ^= B;
  }
  return R;
}

static_assert(XPowModP(32) == CrcPolynomial, "x^32 reduces to the low terms of P");
static_assert(MulModP(XPowModP(40), XPowModP(77)) == XPowModP(117));

// x^(2^I) mod P for every I a 64-bit bit count can need, by squaring.
constexpr std::array<uint32_t, 67> MakeXPow2Table() {
  std::array<uint32_t, 67> T{};
  T[0] = XPowModP(1);
  for (size_t I = 1; I < T.size(); ++I) T[I] = MulModP(T[I - 1], T[I - 1]);
  return T;
}

constexpr auto XPow2Table = MakeXPow2Table();

// x^(8 * Bytes) mod P in O(log Bytes) multiplications.
uint32_t XPowBytesModP(uint64_t Bytes) {
  uint32_t R = XPowModP(0);
  for (size_t I = 3; Bytes != 0; ++I, Bytes >>= 1)
    if (Bytes & 1) R = MulModP(R, XPow2Table[I]);
  return R;
}

// ---------------------------------------------------------------------------
// Portable CRC-32: slicing by 8.

constexpr std::array<std::array<uint32_t, 256>, 8> MakeSliceTables() {
  std::array<std::array<uint32_t, 256>, 8> T{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = MulXModP(c);
    T[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (size_t s = 1; s < 8; ++s) T[s][n] = T[0][T[s - 1][n] & 0xFF] ^ (T[s - 1][n] >> 8);
  return T;
}

constexpr auto SliceTables = MakeSliceTables();


uint32_t Crc32Table(uint32_t Crc, const uint8_t* P, size_t Len) {
  uint32_t C = ~Crc;
  const auto& T = SliceTables;
  while (Len >= 8) {
    const uint32_t A = LoadLE32(P) ^ C;
    const uint32_t B = LoadLE32(P + 4);
    C = T[7][A & 0xFF] ^ T[6][(A >> 8) & 0xFF] ^ T[5][(A >> 16) & 0xFF] ^ T[4][A >> 24] ^ T[3][B & 0xFF] ^
        T[2][(B >> 8) & 0xFF] ^ T[1][(B >> 16) & 0xFF] ^ T[0][B >> 24];
    P += 8;
    Len -= 8;
  }
  while (Len--) C = T[0][(C ^ *P++) & 0xFF] ^ (C >> 8);
  return ~C;
}

// ---------------------------------------------------------------------------
// Folding constants.
//
// A 128-bit block loaded little-endian holds, at bit b, the coefficient of
// x^(127-b): its low 64-bit half H is the high-degree half. Carry-less
// multiplication of two such reflected 64-bit halves yields their product
// times x (bit k of the 128-bit result is the coefficient of x^(126-k)), and
// a 32-bit constant K stored in the low half of a 64-bit lane stands for
// K * x^32. So multiplying a half by such a lane multiplies it by K * x^33.
//
// Folding a block V = H*x^64 + L forward by D bits needs V*x^D, which is
// congruent to H*(x^(D+31) mod P)*x^33 + L*(x^(D-33) mod P)*x^33; each
// product fits in 128 bits.
struct TFoldPair {
  uint64_t High;  // multiplies the high-degree half H
  uint64_t Low;   // multiplies the low-degree half L
};

constexpr TFoldPair FoldBy(uint32_t Bits) { return {XPowModP(Bits + 31), XPowModP(Bits - 33)}; }

// Reducing the last block to 32 bits replaces x^64 three times: a 32- or
// 64-bit piece H that stands for H * x^64 becomes H * (x^63 mod P) * x, of
// lower degree and with the same remainder. (Stored in the high 32 bits of a
// lane the constant stands for itself; in the low 32 bits, for itself times
// x^32.)
constexpr uint64_t Reduce63 = XPowModP(63);

// Barrett reduction of a polynomial Z of degree < 64 to Z mod P: the quotient
// floor(Z / P) equals floor(floor(Z / x^32) * Mu / x^32), with Mu =
// floor(x^64 / P), a 33-bit polynomial, so two multiplications and no
// division find it. Both Mu and P are stored reflected over 33 bits
// (bit d is the coefficient of x^(32-d)).
constexpr uint64_t Reflect33(uint64_t V) {
  uint64_t R = 0;
  for (int J = 0; J <= 32; ++J)
    if ((V >> J) & 1) R |= uint64_t{1} << (32 - J);
  return R;
}

constexpr uint64_t NormalPolynomial() {  // P in the usual order, x^32 included
  uint64_t N = 0;
  for (int D = 0; D < 32; ++D)
    if ((CrcPolynomial >> D) & 1) N |= uint64_t{1} << (31 - D);
  return N | (uint64_t{1} << 32);
}

constexpr uint64_t BarrettMu() {
  constexpr uint64_t Pn = NormalPolynomial();
  // Long division of x^64 by P; the first quotient bit (x^32) is taken at
  // once so that the remainder fits in 64 bits.
  uint64_t Q = uint64_t{1} << 32;
  uint64_t R = (Pn ^ (uint64_t{1} << 32)) << 32;
  for (int J = 31; J >= 0; --J)
    if ((R >> (J + 32)) & 1) {
      Q |= uint64_t{1} << J;
      R ^= Pn << J;
    }
  return Reflect33(Q);
}

constexpr uint64_t BarrettMuReflected = BarrettMu();
constexpr uint64_t PolynomialReflected = Reflect33(NormalPolynomial());
static_assert(PolynomialReflected == ((uint64_t{CrcPolynomial} << 1) | 1));

#if ZQ_X86_DISPATCH

// ---------------------------------------------------------------------------
// CRC-32 on 128-bit vectors.

#define ZQ_TARGET_CLMUL128 __attribute__((target("pclmul,sse4.1")))
#define ZQ_TARGET_CLMUL512 __attribute__((target("pclmul,sse4.1,avx2,avx512f,avx512bw,avx512vl,vpclmulqdq")))

ZQ_TARGET_CLMUL128 inline __m128i FoldConstants(TFoldPair K) {
  return _mm_set_epi64x(static_cast<long long>(K.Low), static_cast<long long>(K.High));
}

ZQ_TARGET_CLMUL128 inline __m128i Load128(const uint8_t* P) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(P));
}

// X moved forward by the distance K was made for, plus the block Next.
ZQ_TARGET_CLMUL128 inline __m128i Fold128(__m128i X, __m128i K, __m128i Next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X, K, 0x00), _mm_clmulepi64_si128(X, K, 0x11)), Next);
}

// X * x^32 mod P: the CRC register after the bytes X stands for, the
// register they started from having been XORed into their first four.
ZQ_TARGET_CLMUL128 uint32_t ReduceBlock(__m128i X) {
  const __m128i K63 = _mm_set_epi64x(static_cast<long long>(Reduce63), static_cast<long long>(Reduce63 << 32));
  const __m128i KBarrett =
      _mm_set_epi64x(static_cast<long long>(PolynomialReflected), static_cast<long long>(BarrettMuReflected));
  const __m128i Low32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i Zero = _mm_setzero_si128();
  // 128 -> 96 -> 64 bits: the first 64 bits (the highest degrees), replaced
  // by a congruent product, land on the bits after them.
  X = _mm_xor_si128(_mm_clmulepi64_si128(X, K63, 0x00), _mm_unpackhi_epi64(Zero, X));
  X = _mm_xor_si128(_mm_clmulepi64_si128(X, K63, 0x00), _mm_unpackhi_epi64(Zero, X));
  // Now the high half Y alone remains, and the register is Y * x^32 mod P.
  // Y's top 32 coefficients times x^64 become a polynomial of degree < 64.
  const __m128i Y = _mm_srli_si128(X, 8);
  const __m128i Z = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(Y, Low32), K63, 0x10), _mm_srli_epi64(Y, 32));
  // Z mod P: the quotient from Mu, then Z minus quotient times P.
  const __m128i Q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(Z, Low32), KBarrett, 0x00), Low32);
  const __m128i R = _mm_xor_si128(Z, _mm_clmulepi64_si128(Q, KBarrett, 0x10));
  return static_cast<uint32_t>(_mm_extract_epi32(R, 1));
}

// Folds the rest of the input 16 bytes at a time into X, reduces it and
// finishes the last bytes with the tables; returns the finished CRC.
ZQ_TARGET_CLMUL128 uint32_t FinishBlocks(__m128i X, const uint8_t* P, size_t Len) {
  const __m128i K16 = FoldConstants(FoldBy(128));
  while (Len >= 16) {
    X = Fold128(X, K16, Load128(P));
    P += 16;
    Len -= 16;
  }
  return Crc32Table(~ReduceBlock(X), P, Len);
}

// Inputs larger than a core's L2 cache usually stream in from memory, and
// the processor's own prefetcher, which stops at each 4 KiB page, keeps too
// few lines in flight to feed a loop this fast. There the vector kernels
// ask for each line CrcPrefetchAhead bytes before it folds it (into L2, so
// that L1 keeps the lines in use), which lets the stream run at the
// memory's pace. Smaller inputs are mostly cached already and skip the
// extra instructions.
constexpr size_t CrcStreamingInput = size_t{2} << 20;
constexpr size_t CrcPrefetchAhead = 16384;

// One round: each of the four blocks folded 64 bytes forward over the next
// 64 bytes at P.
ZQ_TARGET_CLMUL128 inline void FoldRound64(__m128i& X0, __m128i& X1, __m128i& X2, __m128i& X3, __m128i K64,
                                           const uint8_t* P) {
  X0 = Fold128(X0, K64, Load128(P));
  X1 = Fold128(X1, K64, Load128(P + 16));
  X2 = Fold128(X2, K64, Load128(P + 32));
  X3 = Fold128(X3, K64, Load128(P + 48));
}

ZQ_TARGET_CLMUL128 uint32_t Crc32Clmul128(uint32_t Crc, const uint8_t* P, size_t Len) {
  if (Len < 64) return Crc32Table(Crc, P, Len);
  // Four blocks in flight, each folded 64 bytes forward per round. The
  // register enters as in the byte-wise loop, XORed into the first bytes.
  const __m128i K64 = FoldConstants(FoldBy(512));
  __m128i X0 = _mm_xor_si128(Load128(P), _mm_cvtsi32_si128(static_cast<int>(~Crc)));
  __m128i X1 = Load128(P + 16);
  __m128i X2 = Load128(P + 32);
  __m128i X3 = Load128(P + 48);
  P += 64;
  Len -= 64;
  if (Len >= CrcStreamingInput) {
    // The lines prefetched all lie inside the input.
    while (Len >= CrcPrefetchAhead + 64) {
      _mm_prefetch(reinterpret_cast<const char*>(P + CrcPrefetchAhead), _MM_HINT_T1);
      FoldRound64(X0, X1, X2, X3, K64, P);
      P += 64;
      Len -= 64;
    }
  }
  while (Len >= 64) {
    FoldRound64(X0, X1, X2, X3, K64, P);
    P += 64;
    Len -= 64;
  }
  const __m128i K16 = FoldConstants(FoldBy(128));
  X1 = Fold128(X0, K16, X1);
  X2 = Fold128(X1, K16, X2);
  X3 = Fold128(X2, K16, X3);
  return FinishBlocks(X3, P, Len);
}

// ---------------------------------------------------------------------------
// CRC-32 on 512-bit vectors: each vector holds four consecutive blocks.

ZQ_TARGET_CLMUL512 inline __m512i Load512(const uint8_t* P) { return _mm512_loadu_si512(P); }

ZQ_TARGET_CLMUL512 inline __m512i FoldConstants512(TFoldPair K) {
  const auto High = static_cast<long long>(K.High), Low = static_cast<long long>(K.Low);
  return _mm512_set_epi64(Low, High, Low, High, Low, High, Low, High);
}

ZQ_TARGET_CLMUL512 inline __m512i Fold512(__m512i X, __m512i K, __m512i Next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(X, K, 0x00), _mm512_clmulepi64_epi128(X, K, 0x11), Next,
                                   0x96);  // three-way XOR
}

// One round: each of the four vectors folded 256 bytes forward over the
// next 256 bytes at P.
ZQ_TARGET_CLMUL512 inline void FoldRound256(__m512i& X0, __m512i& X1, __m512i& X2, __m512i& X3, __m512i K256,
                                            const uint8_t* P) {
  X0 = Fold512(X0, K256, Load512(P));
  X1 = Fold512(X1, K256, Load512(P + 64));
  X2 = Fold512(X2, K256, Load512(P + 128));
  X3 = Fold512(X3, K256, Load512(P + 192));
}

ZQ_TARGET_CLMUL512 uint32_t Crc32Clmul512(uint32_t Crc, const uint8_t* P, size_t Len) {
  if (Len < 256) return Crc32Clmul128(Crc, P, Len);
  // Sixteen blocks in flight, each folded 256 bytes forward per round.
  const __m512i K256 = FoldConstants512(FoldBy(2048));
  const __m512i First = _mm512_setr_epi32(static_cast<int>(~Crc), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  __m512i X0 = _mm512_xor_si512(Load512(P), First);
  __m512i X1 = Load512(P + 64);
  __m512i X2 = Load512(P + 128);
  __m512i X3 = Load512(P + 192);
  P += 256;
  Len -= 256;
  if (Len >= CrcStreamingInput) {
    // The lines prefetched all lie inside the input.
    while (Len >= CrcPrefetchAhead + 256) {
      for (size_t Line = 0; Line < 256; Line += 64)
        _mm_prefetch(reinterpret_cast<const char*>(P + CrcPrefetchAhead + Line), _MM_HINT_T1);
      FoldRound256(X0, X1, X2, X3, K256, P);
      P += 256;
      Len -= 256;
    }
  }
  while (Len >= 256) {
    FoldRound256(X0, X1, X2, X3, K256, P);
    P += 256;
    Len -= 256;
  }
  const __m512i K64 = FoldConstants512(FoldBy(512));
  X1 = Fold512(X0, K64, X1);
  X2 = Fold512(X1, K64, X2);
  X3 = Fold512(X2, K64, X3);
  while (Len >= 64) {
    X3 = Fold512(X3, K64, Load512(P));
    P += 64;
    Len -= 64;
  }
  // The four blocks of X3 onto its last one. (The zero-masking form of the
  // extraction keeps GCC from warning about the plain one's undefined source.)
  __m128i X = _mm512_maskz_extracti32x4_epi32(0xF, X3, 3);
  X = Fold128(_mm512_maskz_extracti32x4_epi32(0xF, X3, 2), FoldConstants(FoldBy(128)), X);
  X = Fold128(_mm512_maskz_extracti32x4_epi32(0xF, X3, 1), FoldConstants(FoldBy(256)), X);
  X = Fold128(_mm512_maskz_extracti32x4_epi32(0xF, X3, 0), FoldConstants(FoldBy(384)), X);
  return FinishBlocks(X, P, Len);
}

#endif  // ZQ_X86_DISPATCH

// ---------------------------------------------------------------------------
// Adler-32.

constexpr uint32_t AdlerBase = 65521;

// Whether s2 stays within 32 bits over a run of N bytes of 0xFF that starts
// from sums just below the base.
constexpr bool AdlerRunFits(uint64_t N) {
  return 255 * N * (N + 1) / 2 + (N + 1) * (AdlerBase - 1) <= UINT32_MAX;
}

constexpr size_t AdlerRun = 3800;
static_assert(AdlerRunFits(AdlerRun));

uint32_t Adler32Scalar(uint32_t Adler, const uint8_t* P, size_t Len) {
  uint32_t S1 = Adler & 0xFFFF;
  uint32_t S2 = Adler >> 16;
  while (Len > 0) {
    size_t N = Len < AdlerRun ? Len : AdlerRun;
    Len -= N;
    while (N >= 8) {
      S1 += P[0]; S2 += S1;
      S1 += P[1]; S2 += S1;
      S1 += P[2]; S2 += S1;
      S1 += P[3]; S2 += S1;
      S1 += P[4]; S2 += S1;
      S1 += P[5]; S2 += S1;
      S1 += P[6]; S2 += S1;
      S1 += P[7]; S2 += S1;
      P += 8;
      N -= 8;
    }
    while (N--) {
      S1 += *P++;
      S2 += S1;
    }
    S1 %= AdlerBase;
    S2 %= AdlerBase;
  }
  return S1 | (S2 << 16);
}

#if ZQ_X86_DISPATCH

constexpr size_t AdlerStep = 32;
// The longest whole number of steps between reductions. Lanes may wrap in
// between: sums modulo 2^32 are exact as long as the true total fits.
constexpr size_t AdlerVectorRun = 173 * AdlerStep;
static_assert(AdlerRunFits(AdlerVectorRun) && !AdlerRunFits(AdlerVectorRun + AdlerStep));

__attribute__((target("avx2"))) inline uint32_t HorizontalSum(__m256i V) {
  __m128i X = _mm_add_epi32(_mm256_castsi256_si128(V), _mm256_extracti128_si256(V, 1));
  X = _mm_add_epi32(X, _mm_shuffle_epi32(X, 0x4E));
  X = _mm_add_epi32(X, _mm_shuffle_epi32(X, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(X));
}

__attribute__((target("avx2"))) uint32_t Adler32Avx2(uint32_t Adler, const uint8_t* P, size_t Len) {
  uint32_t S1 = Adler & 0xFFFF;
  uint32_t S2 = Adler >> 16;
  // Byte i of a step counts 32 - i times into s2.
  const __m256i Weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                           13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i Ones = _mm256_set1_epi16(1);
  const __m256i Zero = _mm256_setzero_si256();
  while (Len >= AdlerStep) {
    size_t N = (Len < AdlerVectorRun ? Len : AdlerVectorRun) & ~(AdlerStep - 1);
    Len -= N;
    __m256i Sum1 = _mm256_setr_epi32(static_cast<int>(S1), 0, 0, 0, 0, 0, 0, 0);
    __m256i Sum2 = _mm256_setr_epi32(static_cast<int>(S2), 0, 0, 0, 0, 0, 0, 0);
    __m256i Before = Zero;  // the sum of s1 before each step
    do {
      const __m256i D = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(P));
      Before = _mm256_add_epi32(Before, Sum1);
      Sum1 = _mm256_add_epi32(Sum1, _mm256_sad_epu8(D, Zero));
      Sum2 = _mm256_add_epi32(Sum2, _mm256_madd_epi16(_mm256_maddubs_epi16(D, Weights), Ones));
      P += AdlerStep;
      N -= AdlerStep;
    } while (N != 0);
    S1 = HorizontalSum(Sum1) % AdlerBase;
    S2 = (HorizontalSum(Sum2) + (HorizontalSum(Before) << 5)) % AdlerBase;
  }
  return Adler32Scalar(S1 | (S2 << 16), P, Len);
}

#endif  // ZQ_X86_DISPATCH

// ---------------------------------------------------------------------------
// Choosing the kernels.

using TChecksumFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

using namespace ChecksumImpl;

TChecksumFn CrcKernelFn(TzqCrcKernel K) {
  if (!CrcKernelRuns(K)) return Crc32Table;
  switch (K) {
#if ZQ_X86_DISPATCH
    case crcClmul128: return Crc32Clmul128;
    case crcClmul512: return Crc32Clmul512;
#endif
    default: return Crc32Table;
  }
}

TChecksumFn AdlerKernelFn(TzqAdlerKernel K) {
  if (!AdlerKernelRuns(K)) return Adler32Scalar;
#if ZQ_X86_DISPATCH
  if (K == adlerAvx2) return Adler32Avx2;
#endif
  return Adler32Scalar;
}

}  // namespace

namespace ChecksumImpl {

bool CrcKernelRuns(TzqCrcKernel K) {
  switch (K) {
    case crcTable: return true;
#if ZQ_X86_DISPATCH
    case crcClmul128: return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    case crcClmul512:
      return CrcKernelRuns(crcClmul128) && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
#endif
    default: return false;
  }
}

bool AdlerKernelRuns(TzqAdlerKernel K) {
  switch (K) {
    case adlerScalar: return true;
#if ZQ_X86_DISPATCH
    case adlerAvx2: return __builtin_cpu_supports("avx2");
#endif
    default: return false;
  }
}

TzqCrcKernel ChosenCrcKernel() {
  static const TzqCrcKernel K = CrcKernelRuns(crcClmul512)   ? crcClmul512
                                : CrcKernelRuns(crcClmul128) ? crcClmul128
                                                             : crcTable;
  return K;
}

TzqAdlerKernel ChosenAdlerKernel() {
  static const TzqAdlerKernel K = AdlerKernelRuns(adlerAvx2) ? adlerAvx2 : adlerScalar;
  return K;
}

uint32_t Crc32UpdateWith(TzqCrcKernel K, uint32_t Crc, const uint8_t* P, size_t Len) {
  return CrcKernelFn(K)(Crc, P, Len);
}

uint32_t Adler32UpdateWith(TzqAdlerKernel K, uint32_t Adler, const uint8_t* P, size_t Len) {
  return AdlerKernelFn(K)(Adler, P, Len);
}

}  // namespace ChecksumImpl

const uint32_t CrcTable[256] = {
#define ZQ_CRC_ROW(i) SliceTables[0][i], SliceTables[0][i + 1], SliceTables[0][i + 2], SliceTables[0][i + 3]
    ZQ_CRC_ROW(0),   ZQ_CRC_ROW(4),   ZQ_CRC_ROW(8),   ZQ_CRC_ROW(12),  ZQ_CRC_ROW(16),  ZQ_CRC_ROW(20),
    ZQ_CRC_ROW(24),  ZQ_CRC_ROW(28),  ZQ_CRC_ROW(32),  ZQ_CRC_ROW(36),  ZQ_CRC_ROW(40),  ZQ_CRC_ROW(44),
    ZQ_CRC_ROW(48),  ZQ_CRC_ROW(52),  ZQ_CRC_ROW(56),  ZQ_CRC_ROW(60),  ZQ_CRC_ROW(64),  ZQ_CRC_ROW(68),
    ZQ_CRC_ROW(72),  ZQ_CRC_ROW(76),  ZQ_CRC_ROW(80),  ZQ_CRC_ROW(84),  ZQ_CRC_ROW(88),  ZQ_CRC_ROW(92),
    ZQ_CRC_ROW(96),  ZQ_CRC_ROW(100), ZQ_CRC_ROW(104), ZQ_CRC_ROW(108), ZQ_CRC_ROW(112), ZQ_CRC_ROW(116),
    ZQ_CRC_ROW(120), ZQ_CRC_ROW(124), ZQ_CRC_ROW(128), ZQ_CRC_ROW(132), ZQ_CRC_ROW(136), ZQ_CRC_ROW(140),
    ZQ_CRC_ROW(144), ZQ_CRC_ROW(148), ZQ_CRC_ROW(152), ZQ_CRC_ROW(156), ZQ_CRC_ROW(160), ZQ_CRC_ROW(164),
    ZQ_CRC_ROW(168), ZQ_CRC_ROW(172), ZQ_CRC_ROW(176), ZQ_CRC_ROW(180), ZQ_CRC_ROW(184), ZQ_CRC_ROW(188),
    ZQ_CRC_ROW(192), ZQ_CRC_ROW(196), ZQ_CRC_ROW(200), ZQ_CRC_ROW(204), ZQ_CRC_ROW(208), ZQ_CRC_ROW(212),
    ZQ_CRC_ROW(216), ZQ_CRC_ROW(220), ZQ_CRC_ROW(224), ZQ_CRC_ROW(228), ZQ_CRC_ROW(232), ZQ_CRC_ROW(236),
    ZQ_CRC_ROW(240), ZQ_CRC_ROW(244), ZQ_CRC_ROW(248), ZQ_CRC_ROW(252),
#undef ZQ_CRC_ROW
};

uint32_t Crc32Update(uint32_t Crc, const uint8_t* P, size_t Len) {
  if (Len < 64) return Crc32Table(Crc, P, Len);
  static const TChecksumFn Kernel = CrcKernelFn(ChosenCrcKernel());
  return Kernel(Crc, P, Len);
}

uint32_t Crc32Combine(uint32_t CrcA, uint32_t CrcB, int64_t LenB) {
  // The register over B started from A's CRC instead of from scratch
  // differs from B's own by A's CRC times x^(8 LenB); the pre- and
  // post-conditioning cancel.
  if (LenB <= 0) return CrcA ^ CrcB;
  return MulModP(CrcA, XPowBytesModP(static_cast<uint64_t>(LenB))) ^ CrcB;
}

uint32_t Adler32Update(uint32_t Adler, const uint8_t* P, size_t Len) {
  static const TChecksumFn Kernel = AdlerKernelFn(ChosenAdlerKernel());
  return Kernel(Adler, P, Len);
}

void TzqCrc32::UpdateByte(uint8_t B) {
  const uint32_t C = ~FValue;
  FValue = ~(CrcTable[(C ^ B) & 0xFF] ^ (C >> 8));
}

void TzqCrc32::Update(const void* Buffer, int32_t Len) {
  if (Len <= 0) return;
  if (!Buffer) RaiseZLibError(zqErrArgumentRange);
  FValue = Crc32Update(FValue, static_cast<const uint8_t*>(Buffer), static_cast<size_t>(Len));
}

void TzqAdler32::UpdateByte(uint8_t B) {
  uint32_t S1 = FValue & 0xFFFF;
  uint32_t S2 = FValue >> 16;
  S1 = (S1 + B) % AdlerBase;
  S2 = (S2 + S1) % AdlerBase;
  FValue = S1 | (S2 << 16);
}

void TzqAdler32::Update(const void* Buffer, int32_t Len) {
  if (Len <= 0) return;
  if (!Buffer) RaiseZLibError(zqErrArgumentRange);
  FValue = Adler32Update(FValue, static_cast<const uint8_t*>(Buffer), static_cast<size_t>(Len));
}

}  // namespace zq
