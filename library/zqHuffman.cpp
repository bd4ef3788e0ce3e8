// zqHuffman: block encoder and Huffman code builder.
//
// The encoder buffers a block as two flat arrays (distance, literal-or-length)
// and keeps the frequencies of all three alphabets up to date while tallying,
// so choosing the block form needs only sums over the frequency tables.
#include "zqHuffman.h"

#include <cstring>

#include "zqZLibBase.h"

namespace zq {

namespace {

struct TzqFixedTables {
  TzqShortArray LiteralCodes{TzqHuffman::LiteralCount};
  TzqByteArray LiteralLengths{TzqHuffman::LiteralCount};
  TzqShortArray DistanceCodes{TzqHuffman::DistanceCount};
  TzqByteArray DistanceLengths{TzqHuffman::DistanceCount};

  TzqFixedTables() {
    for (int32_t S = 0; S < TzqHuffman::LiteralCount; ++S) {
      int32_t Code, Len;
      if (S < 144) {
        Code = (S + 0x30) << 8;
        Len = 8;
      } else if (S < 256) {
        Code = (S + 0x100) << 7;
        Len = 9;
      } else if (S < 280) {
        Code = (S - 0x100) << 9;
        Len = 7;
      } else {
        Code = (S - 0x58) << 8;
        Len = 8;
      }
      LiteralCodes[S] = TzqHuffman::ReverseBits(Code);
      LiteralLengths[S] = static_cast<uint8_t>(Len);
    }
    for (int32_t S = 0; S < TzqHuffman::DistanceCount; ++S) {
      DistanceCodes[S] = TzqHuffman::ReverseBits(S << 11);
      DistanceLengths[S] = 5;
    }
  }
};

const TzqFixedTables& FixedTables() {
  static const TzqFixedTables Tables;
  return Tables;
}

}  // namespace

// ------------------------------------------------------------ TzqHuffmanTree

TzqHuffmanTree::TzqHuffmanTree(TzqHuffman* AOwner, int32_t ASymbolCount, int32_t AMinCodeCount,
                               int32_t AMaxCodeLength)
    : FFrequencies(ASymbolCount),
      FMinCodeCount(AMinCodeCount),
      FLengthCounts(AMaxCodeLength),
      FMaxCodeLength(AMaxCodeLength),
      FOwner(AOwner) {}

void TzqHuffmanTree::Reset() {
  std::memset(FFrequencies.data(), 0, sizeof(int16_t) * static_cast<size_t>(FFrequencies.Length()));
  FReversedCodes = TzqShortArray();
  FCodeLengths = TzqByteArray();
}

// ---------------------------------------------------------------- TzqHuffman

const TzqShortArray& TzqHuffman::FixedLiteralCodes() { return FixedTables().LiteralCodes; }
const TzqByteArray& TzqHuffman::FixedLiteralLengths() { return FixedTables().LiteralLengths; }
const TzqShortArray& TzqHuffman::FixedDistanceCodes() { return FixedTables().DistanceCodes; }
const TzqByteArray& TzqHuffman::FixedDistanceLengths() { return FixedTables().DistanceLengths; }

TzqHuffman::TzqHuffman(TzqDeflateBuffer* APendingBuf)
    : FLiteralTree(std::make_unique<TzqHuffmanTree>(this, LiteralCount, 257, 15)),
      FDistanceTree(std::make_unique<TzqHuffmanTree>(this, DistanceCount, 1, 15)),
      FBitLengthTree(std::make_unique<TzqHuffmanTree>(this, BitLengthCount, 4, 7)),
      FDistances(BufferSize),
      FLiterals(BufferSize),
      FPendingBuf(APendingBuf),
      FDistanceBuf(FDistances.data()),
      FLiteralBuf(FLiterals.data()),
      FLiteralFreq(FLiteralTree->Frequencies().data()),
      FDistanceFreq(FDistanceTree->Frequencies().data()) {}

TzqHuffman::~TzqHuffman() {
  FBitLengthTree.reset();
  FDistanceTree.reset();
  FLiteralTree.reset();
}

void TzqHuffman::Reset() {
  FSymbolCount = 0;
  FExtraBits = 0;
  FLiteralTree->Reset();
  FDistanceTree->Reset();
  FBitLengthTree->Reset();
}

void TzqHuffman::FlushBlock(const TzqByteArray&, int32_t, int32_t, bool) {
  RaiseZLibError(zqErrCompressFunction);  // compressed blocks are not written yet
}

void TzqHuffman::FlushStoredBlock(const TzqByteArray& Window, int32_t Offset, int32_t Length, bool LastBlock) {
  FPendingBuf->WriteBits(LastBlock ? 1 : 0, 3);
  FPendingBuf->AlignToByte();
  FPendingBuf->WriteShortLSB(Length);
  FPendingBuf->WriteShortLSB(~Length);
  FPendingBuf->WriteBlock(Window, Offset, Length);
  Reset();
}

}  // namespace zq
