// zqZLibChecksum: adler32 and crc32 of the C interface on zq's checksum
// kernels, their _z, _combine, _combine64, _combine_gen and _combine_op
// forms, and get_crc_table.
//
// Combining CRCs is linear algebra over GF(2): the CRC of A followed by B is
// the CRC of A multiplied by x^(8*len(B)) modulo the polynomial, xor the CRC
// of B. crc32_combine_gen computes that power once (by squaring, in the
// CRC's reflected bit order); crc32_combine_op applies it with one
// multiplication, so a caller combining many pieces of one length pays for
// the power only once.
#include "zqChecksum.h"
#include "zqZLibApiImpl.h"

namespace {

using namespace zq;

// Product of A and B modulo the CRC-32 polynomial, both in the reflected
// bit order the CRC uses (bit 31 is the constant term).
uint32_t MultModP(uint32_t A, uint32_t B) {
  uint32_t M = 1u << 31;
  uint32_t P = 0;
  for (;;) {
    if (A & M) {
      P ^= B;
      if ((A & (M - 1)) == 0) break;
    }
    M >>= 1;
    B = B & 1 ? (B >> 1) ^ 0xedb88320u : B >> 1;
  }
  return P;
}

// x^(8*Len) modulo the polynomial, reflected.
uint32_t ShiftOperator(int64_t Len) {
  uint32_t Op = 1u << 31;  // the polynomial 1
  uint32_t Sq = 1u << 23;  // x^8, reflected
  uint64_t N = static_cast<uint64_t>(Len);
  while (N) {
    if (N & 1) Op = MultModP(Sq, Op);
    Sq = MultModP(Sq, Sq);
    N >>= 1;
  }
  return Op;
}

uint32_t AdlerCombine(uint32_t Adler1, uint32_t Adler2, int64_t Len2) {
  // A negative length has no meaning; the result then says so plainly.
  if (Len2 < 0) return 0xffffffffu;
  constexpr uint32_t Base = 65521;
  const uint32_t Rem = static_cast<uint32_t>(Len2 % Base);
  uint32_t Sum1 = Adler1 & 0xffff;
  uint32_t Sum2 = (Rem * Sum1) % Base;
  Sum1 += (Adler2 & 0xffff) + Base - 1;
  Sum2 += ((Adler1 >> 16) & 0xffff) + ((Adler2 >> 16) & 0xffff) + Base - Rem;
  if (Sum1 >= Base) Sum1 -= Base;
  if (Sum1 >= Base) Sum1 -= Base;
  if (Sum2 >= (Base << 1)) Sum2 -= (Base << 1);
  if (Sum2 >= Base) Sum2 -= Base;
  return Sum1 | (Sum2 << 16);
}

}  // namespace

extern "C" {

uLong adler32_z(uLong adler, const Bytef* buf, z_size_t len) {
  // No buffer asks for the starting value.
  if (!buf) return 1;
  return Adler32Update(static_cast<uint32_t>(adler), buf, len);
}

uLong adler32(uLong adler, const Bytef* buf, uInt len) { return adler32_z(adler, buf, len); }

uLong crc32_z(uLong crc, const Bytef* buf, z_size_t len) {
  if (!buf) return 0;
  return Crc32Update(static_cast<uint32_t>(crc), buf, len);
}

uLong crc32(uLong crc, const Bytef* buf, uInt len) { return crc32_z(crc, buf, len); }

uLong adler32_combine64(uLong adler1, uLong adler2, z_off64_t len2) {
  return AdlerCombine(static_cast<uint32_t>(adler1), static_cast<uint32_t>(adler2), len2);
}

uLong adler32_combine(uLong adler1, uLong adler2, z_off_t len2) {
  return AdlerCombine(static_cast<uint32_t>(adler1), static_cast<uint32_t>(adler2), len2);
}

uLong crc32_combine64(uLong crc1, uLong crc2, z_off64_t len2) {
  return Crc32Combine(static_cast<uint32_t>(crc1), static_cast<uint32_t>(crc2), len2);
}

uLong crc32_combine(uLong crc1, uLong crc2, z_off_t len2) {
  return Crc32Combine(static_cast<uint32_t>(crc1), static_cast<uint32_t>(crc2), len2);
}

uLong crc32_combine_gen64(z_off64_t len2) { return len2 <= 0 ? 1u << 31 : ShiftOperator(len2); }

uLong crc32_combine_gen(z_off_t len2) { return crc32_combine_gen64(len2); }

uLong crc32_combine_op(uLong crc1, uLong crc2, uLong op) {
  return MultModP(static_cast<uint32_t>(op), static_cast<uint32_t>(crc1)) ^ static_cast<uint32_t>(crc2 & 0xffffffffu);
}

const z_crc_t* get_crc_table(void) {
  static_assert(sizeof(z_crc_t) == sizeof(uint32_t));
  return reinterpret_cast<const z_crc_t*>(CrcTable);
}

}  // extern "C"
