// zqDeflateFormatImpl: the numbers of the deflate format (RFC 1951), shared
// by the compressor and the decompressor so that both directions read them
// from one place. Internal: never installed, never included by an installed
// header. Margins elsewhere are written in terms of these constants and
// checked with static_assert, so changing one here re-checks them all.
#pragma once

#include <cstdint>

namespace zq::format {

// ------------------------------------------------------------ matches

constexpr int32_t MinMatch = 3;
constexpr int32_t MaxMatch = 258;
// Back-references reach at most this far.
constexpr int32_t MaxDistance = 32768;

// ------------------------------------------------------------ alphabets

constexpr int32_t NumLiterals = 256;
constexpr int32_t EndOfBlock = 256;
constexpr int32_t FirstLengthSymbol = 257;
// Literal/length and distance symbols a stream may use (286, 30), and the
// sizes of the alphabets the code lengths describe (288, 32): the last two
// symbols of each take part in the code but never stand for anything.
constexpr int32_t NumLengthSymbols = 29;
constexpr int32_t NumLitLenSymbols = FirstLengthSymbol + NumLengthSymbols;
constexpr int32_t NumDistSymbols = 30;
constexpr int32_t LitLenAlphabetSize = 288;
constexpr int32_t DistAlphabetSize = 32;
constexpr int32_t CodeLenAlphabetSize = 19;

// Longest code of the literal/length and distance codes, and of the
// code-length code.
constexpr int32_t MaxCodeLength = 15;
constexpr int32_t MaxCodeLenCodeLength = 7;

// ------------------------------------------------------------ bases and extra bits

// Length symbol 257 + I stands for LengthBase[I] plus LengthExtra[I] extra
// bits; distance symbol I for DistBase[I] plus DistExtra[I] extra bits.
constexpr uint16_t LengthBase[NumLengthSymbols] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t LengthExtra[NumLengthSymbols] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DistBase[NumDistSymbols] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                               33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                               1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DistExtra[NumDistSymbols] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constexpr int32_t MaxOf(const uint8_t* Values, int32_t Count) {
  int32_t M = 0;
  for (int32_t I = 0; I < Count; ++I)
    if (Values[I] > M) M = Values[I];
  return M;
}
constexpr int32_t MaxLengthExtra = MaxOf(LengthExtra, NumLengthSymbols);
constexpr int32_t MaxDistExtra = MaxOf(DistExtra, NumDistSymbols);

// The most bits one match takes in the stream: length code and extra bits,
// distance code and extra bits.
constexpr int32_t MaxMatchBits = MaxCodeLength + MaxLengthExtra + MaxCodeLength + MaxDistExtra;

// The tables cover every length and every distance exactly once.
constexpr bool BasesCover(const uint16_t* Base, const uint8_t* Extra, int32_t Count, int32_t First, int32_t Last) {
  int32_t Next = First;
  for (int32_t I = 0; I < Count; ++I) {
    // The last length has a symbol of its own, which overlaps the range of
    // the symbol before it.
    if (Base[I] != Next && !(I == Count - 1 && Base[I] == Last && Extra[I] == 0)) return false;
    if (Base[I] == Next) Next = Base[I] + (1 << Extra[I]);
  }
  return Next == Last + 1;
}
static_assert(BasesCover(LengthBase, LengthExtra, NumLengthSymbols, MinMatch, MaxMatch));
static_assert(BasesCover(DistBase, DistExtra, NumDistSymbols, 1, MaxDistance));

// ------------------------------------------------------------ dynamic headers

// Order in which a dynamic header sends the code-length code's lengths.
constexpr uint8_t CodeLengthOrder[CodeLenAlphabetSize] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};

// ------------------------------------------------------------ fixed codes

// Code length of each symbol in the fixed codes of a block of type 1.
constexpr int32_t FixedLitLenLength(int32_t Symbol) {
  return Symbol < 144 ? 8 : Symbol < 256 ? 9 : Symbol < 280 ? 7 : 8;
}
constexpr int32_t FixedDistLength = 5;

constexpr bool FixedCodesComplete() {
  int64_t Space = 0;
  for (int32_t S = 0; S < LitLenAlphabetSize; ++S) Space += int64_t{1} << (MaxCodeLength - FixedLitLenLength(S));
  return Space == (int64_t{1} << MaxCodeLength) &&
         DistAlphabetSize * (int64_t{1} << (MaxCodeLength - FixedDistLength)) == (int64_t{1} << MaxCodeLength);
}
static_assert(FixedCodesComplete());

// ------------------------------------------------------------ bit reversal

// Codes are defined first bit in the most significant place, while the
// stream is read and written least significant bit first: tables index by,
// and writers send, the reversed code.
struct TzqByteReversal {
  uint8_t Table[256] = {};
  constexpr TzqByteReversal() {
    for (int32_t I = 0; I < 256; ++I)
      for (int32_t B = 0; B < 8; ++B)
        if ((I >> B) & 1) Table[I] |= static_cast<uint8_t>(0x80 >> B);
  }
};
inline constexpr TzqByteReversal ByteReversal;

// The low 16 bits of Value in reverse order.
constexpr uint32_t ReverseBits16(uint32_t Value) {
  return (static_cast<uint32_t>(ByteReversal.Table[Value & 0xFF]) << 8) | ByteReversal.Table[(Value >> 8) & 0xFF];
}

// The Length (1..16) low bits of Code in reverse order.
constexpr uint32_t ReverseBits(uint32_t Code, int32_t Length) {
  return ReverseBits16(Code) >> (16 - Length);
}

}  // namespace zq::format
