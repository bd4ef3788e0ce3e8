// zqHuffman: the back end of the deflate compressor.
//
// TzqHuffman collects the literals and matches of one block, then writes the
// block into the pending output buffer as a stored, fixed-code or
// dynamic-code block, whichever is cheapest. TzqHuffmanTree holds one
// alphabet of a block: its frequencies, its length-limited code lengths and
// its canonical codes, stored bit-reversed so that they go to the
// least-significant-bit-first bit writer unchanged.
//
// The code builder is fully deterministic: the same frequencies always give
// the same lengths and codes, so the same input always gives the same bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "zqExport.h"
#include "zqUtils.h"
#include "zqZLibBuffer.h"

namespace zq {

class TzqHuffman;

// Length and distance symbols by table, computed at compile time from their
// defining loops: a distance symbol depends only on the two highest set bits
// of distance - 1, so values from 256 on are looked up by their bits 7..14.
struct TzqHuffmanCodeTables {
  uint16_t Length[256];
  uint8_t DistLow[256];
  uint8_t DistHigh[256];
};

constexpr TzqHuffmanCodeTables MakeHuffmanCodeTables() {
  TzqHuffmanCodeTables T{};
  for (int32_t V = 0; V < 256; ++V) {
    int32_t Code = 257, R = V;
    if (V == 255) {
      Code = 285;
      R = 0;
    } else {
      while (R >= 8) {
        Code += 4;
        R >>= 1;
      }
    }
    T.Length[V] = static_cast<uint16_t>(Code + R);
  }
  for (int32_t I = 0; I < 256; ++I) {
    for (int32_t Pass = 0; Pass < 2; ++Pass) {
      int32_t R = Pass == 0 ? I : I << 7, Code = 0;
      while (R >= 4) {
        Code += 2;
        R >>= 1;
      }
      (Pass == 0 ? T.DistLow : T.DistHigh)[I] = static_cast<uint8_t>(Code + R);
    }
  }
  return T;
}

inline constexpr TzqHuffmanCodeTables HuffmanCodeTables = MakeHuffmanCodeTables();

// One alphabet of a block (literal/length, distance or code length).
//
// Per block: frequencies are counted from zero, Build gives lengths,
// AssignCodes (dynamic block) or UseFixedCodes (fixed block) gives codes,
// EmitSymbol writes them, Reset empties the tree again.
class ZQ_API TzqHuffmanTree : public TObject {
public:
  // ASymbolCount symbols; at least AMinCodeCount code lengths are sent in a
  // dynamic header; no code is longer than AMaxCodeLength bits. Everything
  // the tree writes goes to the owner's pending output buffer.
  TzqHuffmanTree(TzqHuffman* AOwner, int32_t ASymbolCount, int32_t AMinCodeCount, int32_t AMaxCodeLength);

  // All frequencies 0; lengths and codes empty (a reference to the shared
  // fixed tables is dropped, the tables themselves stay).
  void Reset();

  // Writes the code of Symbol. Needs AssignCodes or UseFixedCodes first.
  void EmitSymbol(int32_t Symbol);
  // Makes the tree use the given codes and lengths; nothing is copied.
  void UseFixedCodes(const TzqShortArray& Codes, const TzqByteArray& Lengths);

  // Builds the Huffman tree from the frequencies: sets CodeCount, the code
  // lengths (none above the maximum) and the length counts. Raises -107 if
  // the internal consistency check fails.
  void Build();
  // Canonical codes, bit-reversed, from the lengths of Build.
  void AssignCodes();
  // Sum over all symbols of frequency times code length, in bits.
  int32_t EncodedBitCount() const;
  // Counts into LengthTree's frequencies every code-length symbol that
  // WriteLengths would write for this tree.
  void CountLengthSymbols(TzqHuffmanTree& LengthTree) const;
  // Writes the first CodeCount code lengths, run-length coded with
  // LengthTree's codes.
  void WriteLengths(TzqHuffmanTree& LengthTree) const;

  // One count per symbol; the block encoder adds to them while tallying.
  TzqShortArray& Frequencies() { return FFrequencies; }
  const TzqShortArray& Frequencies() const { return FFrequencies; }
  // Code length per symbol (0: no code); empty before Build.
  const TzqByteArray& CodeLengths() const { return FCodeLengths; }
  // Bit-reversed code per symbol; empty before AssignCodes.
  const TzqShortArray& ReversedCodes() const { return FReversedCodes; }
  // Entry k: how many symbols have a code of length k + 1.
  const TzqIntArray& LengthCounts() const { return FLengthCounts; }
  // Number of code lengths a dynamic header sends for this tree.
  int32_t CodeCount() const { return FCodeCount; }
  int32_t SymbolCount() const { return FFrequencies.Length(); }

private:
  // Code lengths from the node table of Build (NumNodes nodes, two
  // entries each), limited to FMaxCodeLength; Depth is scratch for
  // NumNodes entries.
  void AssignLengths(const int32_t* Children, int32_t NumNodes, int32_t* Depth);
  template <typename TSink>
  void WalkLengths(TSink&& Sink) const;

  TzqShortArray FFrequencies;
  TzqByteArray FCodeLengths;
  int32_t FMinCodeCount;
  int32_t FCodeCount = 0;
  TzqShortArray FReversedCodes;
  TzqIntArray FLengthCounts;
  int32_t FMaxCodeLength;
  TzqHuffman* FOwner;
};

// The block encoder: buffers up to 16384 symbols (literals and matches), or
// a smaller limit, and writes them as one deflate block.
class ZQ_API TzqHuffman : public TObject {
public:
  static constexpr int32_t BufferSize = 16384;
  static constexpr int32_t LiteralCount = 286;
  static constexpr int32_t DistanceCount = 30;
  static constexpr int32_t BitLengthCount = 19;
  static constexpr int32_t EndOfBlock = 256;

  // Every block is written into APendingBuf, which the caller keeps alive.
  // A block holds at most ASymbolLimit symbols (1..BufferSize): fewer make
  // smaller blocks and a smaller buffer for them.
  explicit TzqHuffman(TzqDeflateBuffer* APendingBuf, int32_t ASymbolLimit = BufferSize);
  ~TzqHuffman() override;

  // Forgets every buffered symbol and frequency.
  void Reset();

  // Buffers one literal; returns IsFull().
  bool TallyLit(uint8_t Literal) {
    TzqTally T = BeginTally();
    const bool Full = TallyLit(T, Literal);
    EndTally(T);
    return Full;
  }

  // Buffers one match of Length (3..258) bytes copied from Distance
  // (1..32767) bytes back; returns IsFull().
  bool TallyDist(int32_t Distance, int32_t Length) {
    TzqTally T = BeginTally();
    const bool Full = TallyDist(T, Distance, Length);
    EndTally(T);
    return Full;
  }

  // Tallying from a hot loop: the loop takes the buffer cursor into a local
  // TzqTally (BeginTally), tallies through it with the static TallyLit and
  // TallyDist, and hands it back with EndTally before anything else of the
  // encoder runs. A local cursor stays in registers.
  //
  // A symbol is one 32-bit entry: the distance (0 for a literal) above the
  // literal byte or the match length - 3 in the low 8 bits.
  struct TzqTally {
    uint32_t* Symbols;
    int16_t* LiteralFreq;
    int16_t* DistanceFreq;
    int32_t Count;
    // The symbol limit: the block must be ended once Count reaches it.
    int32_t Limit;
  };
  TzqTally BeginTally() const { return {FSymbolBuf, FLiteralFreq, FDistanceFreq, FSymbolCount, FSymbols.Length()}; }
  void EndTally(const TzqTally& T) { FSymbolCount = T.Count; }
  static bool TallyLit(TzqTally& T, uint8_t Literal) {
    T.Symbols[T.Count++] = Literal;
    ++T.LiteralFreq[Literal];
    return T.Count >= T.Limit;
  }
  static bool TallyDist(TzqTally& T, int32_t Distance, int32_t Length) {
    const int32_t V = Length - 3;
    T.Symbols[T.Count++] = (static_cast<uint32_t>(Distance) << 8) | static_cast<uint32_t>(V);
    ++T.LiteralFreq[LengthCode(V)];
    ++T.DistanceFreq[DistanceCode(Distance - 1)];
    return T.Count >= T.Limit;
  }

  // True when the symbol limit (16384 by default) is reached; the block must
  // be ended before the next tally.
  bool IsFull() const { return FSymbolCount >= FSymbols.Length(); }
  int32_t SymbolLimit() const { return FSymbols.Length(); }
  int32_t SymbolCount() const { return FSymbolCount; }
  // Takes over Source's collected symbols and counts (a copy of a stream
  // in the middle of a block); both encoders have the same sizes.
  void CopyStateFrom(const TzqHuffman& Source);
  // Extra bits of all buffered matches (length and distance), in bits.
  int32_t ExtraBits() const;

  // Writes every buffered symbol as one block, with the final-block bit when
  // LastBlock, in the cheapest of the three forms, then resets. Window[Offset
  // .. Offset+Length-1] are the input bytes the symbols stand for; a negative
  // Offset says they are gone, and the stored form is then not considered.
  void FlushBlock(const TzqByteArray& Window, int32_t Offset, int32_t Length, bool LastBlock);
  // Writes Window[Offset .. Offset+Length-1] (Length 0..65535) as a stored
  // block, then resets.
  void FlushStoredBlock(const TzqByteArray& Window, int32_t Offset, int32_t Length, bool LastBlock);

  // Writes the dynamic block header that follows the three block-type bits;
  // LengthCodeCount code-length code lengths are sent (4..19).
  void WriteTrees(int32_t LengthCodeCount);
  // Writes the buffered symbols and the end-of-block code with the codes the
  // literal/length and distance trees hold.
  void WriteSymbols();

  // Length symbol (257..285) for Value = match length - 3 (0..255).
  static constexpr int32_t LengthCode(int32_t Value) { return HuffmanCodeTables.Length[Value]; }
  // Distance symbol (0..29) for Value = distance - 1 (0..32767).
  static constexpr int32_t DistanceCode(int32_t Value) {
    return Value < 256 ? HuffmanCodeTables.DistLow[Value] : HuffmanCodeTables.DistHigh[Value >> 7];
  }
  // Extra bits that follow length symbol Code (257..285) and distance
  // symbol Code (0..29).
  static constexpr int32_t LengthExtraBits(int32_t Code) {
    return (Code >= 265 && Code < 285) ? (Code - 261) / 4 : 0;
  }
  static constexpr int32_t DistanceExtraBits(int32_t Code) { return Code >= 4 ? Code / 2 - 1 : 0; }

  // The low 16 bits of Value in reverse order.
  static int16_t ReverseBits(int32_t Value);

  TzqDeflateBuffer* PendingBuf() const { return FPendingBuf; }
  TzqHuffmanTree& LiteralTree() { return *FLiteralTree; }
  TzqHuffmanTree& DistanceTree() { return *FDistanceTree; }
  TzqHuffmanTree& BitLengthTree() { return *FBitLengthTree; }

  // The fixed codes of the deflate format (bit-reversed) and their lengths:
  // 286 literal/length and 30 distance entries, built once and shared.
  static const TzqShortArray& FixedLiteralCodes();
  static const TzqByteArray& FixedLiteralLengths();
  static const TzqShortArray& FixedDistanceCodes();
  static const TzqByteArray& FixedDistanceLengths();

private:
  std::unique_ptr<TzqHuffmanTree> FLiteralTree;
  std::unique_ptr<TzqHuffmanTree> FDistanceTree;
  std::unique_ptr<TzqHuffmanTree> FBitLengthTree;
  TzqIntArray FSymbols;
  int32_t FSymbolCount = 0;
  TzqDeflateBuffer* FPendingBuf;
  // Raw views of the arrays above, which never move: tallying is the
  // innermost step of compression.
  uint32_t* FSymbolBuf;
  int16_t* FLiteralFreq;
  int16_t* FDistanceFreq;
};

}  // namespace zq
