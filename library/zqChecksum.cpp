// zqChecksum: CRC-32 and Adler-32.
//
// CRC-32 runs "slicing by 8": eight tables, all derived at compile time from
// the one standard table, let the loop fold eight input bytes into the
// register per round with eight independent look-ups instead of a chain of
// eight dependent ones. The result is the same function, bit for bit.
//
// Adler-32 defers the two modulo reductions to the end of each run of at most
// 3800 bytes, within which the sums cannot overflow 32 bits; the inner loop
// is unrolled by eight.
#include "zqChecksum.h"

#include <array>

#include "zqByteOrder.h"

namespace zq {

namespace {

constexpr std::array<std::array<uint32_t, 256>, 8> MakeSliceTables() {
  std::array<std::array<uint32_t, 256>, 8> T{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    T[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n)
    for (size_t s = 1; s < 8; ++s) T[s][n] = T[0][T[s - 1][n] & 0xFF] ^ (T[s - 1][n] >> 8);
  return T;
}

constexpr auto SliceTables = MakeSliceTables();

constexpr uint32_t AdlerBase = 65521;
constexpr size_t AdlerRun = 3800;

}  // namespace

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

uint32_t Adler32Update(uint32_t Adler, const uint8_t* P, size_t Len) {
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

void TzqCrc32::UpdateByte(uint8_t B) {
  const uint32_t C = ~FValue;
  FValue = ~(CrcTable[(C ^ B) & 0xFF] ^ (C >> 8));
}

void TzqCrc32::Update(const void* Buffer, int32_t Len) {
  if (Len <= 0) return;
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
  FValue = Adler32Update(FValue, static_cast<const uint8_t*>(Buffer), static_cast<size_t>(Len));
}

}  // namespace zq
