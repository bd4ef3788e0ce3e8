// zqHuffman: block encoder and Huffman code builder.
//
// The encoder buffers a block as one flat array of 32-bit symbols (distance
// above, literal or length below) and keeps the frequencies of the
// literal/length and distance alphabets up to date while tallying, so
// choosing the block form needs only sums over the frequency tables (the
// extra bits included). Tallying is one store, one or two increments and two
// table look-ups (the length and distance symbols come from compile-time
// tables made by the defining loops). The symbols are walked once, when the chosen form is
// written, through a 64-bit bit register that stores eight bytes at a time.
//
// The code builder works on plain integer arrays: a binary heap of symbols,
// then of tree nodes, whose weights carry the summed frequency above and the
// subtree depth in the low byte, so equal frequencies prefer the shallower
// subtree. Lengths beyond the limit are repaired by moving leaves down one
// level at a time from just above the limit, then handed out again in the
// order the leaves were merged, which keeps the result deterministic.
#include "zqHuffman.h"

#include <algorithm>
#include <cstring>

#include "zqDeflateFormatImpl.h"
#include "zqZLibBase.h"

namespace zq {

// The encoder's alphabets and its symbol arithmetic agree with the format.
static_assert(TzqHuffman::LiteralCount == format::NumLitLenSymbols);
static_assert(TzqHuffman::DistanceCount == format::NumDistSymbols);
static_assert(TzqHuffman::BitLengthCount == format::CodeLenAlphabetSize);
static_assert(TzqHuffman::EndOfBlock == format::EndOfBlock);

constexpr bool SymbolArithmeticMatchesFormat() {
  for (int32_t I = 0; I < format::NumLengthSymbols; ++I)
    if (TzqHuffman::LengthExtraBits(format::FirstLengthSymbol + I) != format::LengthExtra[I]) return false;
  for (int32_t D = 0; D < format::NumDistSymbols; ++D)
    if (TzqHuffman::DistanceExtraBits(D) != format::DistExtra[D]) return false;
  // Every length and distance gets the symbol whose range holds it; the
  // longest match has a symbol of its own.
  for (int32_t Length = format::MinMatch; Length <= format::MaxMatch; ++Length) {
    const int32_t I = TzqHuffman::LengthCode(Length - format::MinMatch) - format::FirstLengthSymbol;
    if (I < 0 || I >= format::NumLengthSymbols || Length < format::LengthBase[I] ||
        Length >= format::LengthBase[I] + (1 << format::LengthExtra[I]))
      return false;
    if (Length == format::MaxMatch && I != format::NumLengthSymbols - 1) return false;
  }
  for (int32_t Distance = 1; Distance <= format::MaxDistance; ++Distance) {
    const int32_t D = TzqHuffman::DistanceCode(Distance - 1);
    if (D < 0 || D >= format::NumDistSymbols || Distance < format::DistBase[D] ||
        Distance >= format::DistBase[D] + (1 << format::DistExtra[D]))
      return false;
  }
  return true;
}
static_assert(SymbolArithmeticMatchesFormat());

int16_t TzqHuffman::ReverseBits(int32_t Value) {
  return static_cast<int16_t>(format::ReverseBits16(static_cast<uint32_t>(Value)));
}

namespace {

using format::CodeLengthOrder;

// No code of any alphabet is longer than this.
constexpr int32_t MaxBits = format::MaxCodeLength;

struct TzqFixedTables {
  TzqShortArray LiteralCodes{TzqHuffman::LiteralCount};
  TzqByteArray LiteralLengths{TzqHuffman::LiteralCount};
  TzqShortArray DistanceCodes{TzqHuffman::DistanceCount};
  TzqByteArray DistanceLengths{TzqHuffman::DistanceCount};

  // The canonical codes of the fixed lengths, over the whole alphabet (the
  // two symbols never sent still take their place in the code), each
  // left-aligned in 16 bits like the codes AssignCodes makes.
  TzqFixedTables() {
    int32_t Count[MaxBits + 1] = {};
    for (int32_t S = 0; S < format::LitLenAlphabetSize; ++S) ++Count[format::FixedLitLenLength(S)];
    int32_t Next[MaxBits + 1] = {};
    for (int32_t L = 1; L < MaxBits; ++L) Next[L + 1] = Next[L] + (Count[L] << (16 - L));
    for (int32_t S = 0; S < TzqHuffman::LiteralCount; ++S) {
      const int32_t Len = format::FixedLitLenLength(S);
      LiteralCodes[S] = TzqHuffman::ReverseBits(Next[Len]);
      LiteralLengths[S] = static_cast<uint8_t>(Len);
      Next[Len] += 1 << (16 - Len);
    }
    for (int32_t S = 0; S < TzqHuffman::DistanceCount; ++S) {
      DistanceCodes[S] = TzqHuffman::ReverseBits(S << (16 - format::FixedDistLength));
      DistanceLengths[S] = static_cast<uint8_t>(format::FixedDistLength);
    }
  }
};

const TzqFixedTables& FixedTables() {
  // Built once for the whole process and freed at its exit, so never from
  // whatever memory source the first caller has installed for its own
  // arrays (that source may be gone long before the exit).
  static const TzqFixedTables Tables = [] {
    TzqMemorySourceScope ProcessWide(nullptr);
    return TzqFixedTables();
  }();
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

void TzqHuffmanTree::EmitSymbol(int32_t Symbol) {
  FOwner->PendingBuf()->WriteBits(static_cast<uint16_t>(FReversedCodes[Symbol]), FCodeLengths[Symbol]);
}

void TzqHuffmanTree::UseFixedCodes(const TzqShortArray& Codes, const TzqByteArray& Lengths) {
  FReversedCodes = Codes;
  FCodeLengths = Lengths;
}

// The heap is ordered by weight with strict comparisons throughout, and ties
// go to the left child; with leaves numbered in heap order this pins down
// exactly which symbol gets which length.
//
// Its scratch (heap, node table, weights, depths: at most nine entries per
// symbol) lives on the stack for the alphabets of deflate, so that building
// a block's codes takes no memory from the deflater's allocator.
void TzqHuffmanTree::Build() {
  const int32_t N = FFrequencies.Length();
  const int16_t* Freq = FFrequencies.data();
  constexpr int32_t LocalSymbols = 288;
  constexpr int32_t ScratchPerSymbol = 9;
  int32_t Local[ScratchPerSymbol * LocalSymbols];
  TzqIntArray Spill;  // a larger alphabet than deflate's
  int32_t* Scratch = Local;
  const int32_t Room = std::max(N, 2);
  if (Room > LocalSymbols) {
    Spill = TzqIntArray(ScratchPerSymbol * Room);
    Scratch = Spill.data();
  } else {
    std::memset(Local, 0, sizeof(int32_t) * static_cast<size_t>(ScratchPerSymbol * Room));
  }
  int32_t* Heap = Scratch;
  int32_t HeapLen = 0;
  int32_t Highest = 0;

  for (int32_t S = 0; S < N; ++S) {
    const int32_t F = Freq[S];
    if (F == 0) continue;
    int32_t P = HeapLen++;
    while (P > 0) {
      const int32_t Parent = (P - 1) / 2;
      if (Freq[Heap[Parent]] <= F) break;
      Heap[P] = Heap[Parent];
      P = Parent;
    }
    Heap[P] = S;
    Highest = S;
  }
  // A code needs two leaves; zero-frequency fillers make up the number.
  while (HeapLen < 2) {
    int32_t Filler = 0;
    if (Highest < 2) {
      Filler = Highest + 1;
      Highest = Filler;
    }
    Heap[HeapLen++] = Filler;
  }
  FCodeCount = std::max(Highest + 1, FMinCodeCount);

  const int32_t NumLeafs = HeapLen;
  int32_t* Children = Heap + Room;          // 4 * NumLeafs - 2 entries
  int32_t* Weights = Children + 4 * Room;   // 2 * NumLeafs - 1
  int32_t* Depth = Weights + 2 * Room;      // 2 * NumLeafs - 1
  for (int32_t I = 0; I < NumLeafs; ++I) {
    const int32_t Node = Heap[I];
    Children[2 * I] = Node;
    Children[2 * I + 1] = -1;
    Weights[I] = Freq[Node] << 8;
    Heap[I] = I;
  }
  int32_t Last = NumLeafs;

  // Moves the hole at the root down to the bottom, then lets Item rise from
  // there past strictly heavier parents only.
  auto ReplaceRoot = [&](int32_t Item) {
    int32_t Hole = 0, Child = 1;
    while (Child < HeapLen) {
      if (Child + 1 < HeapLen && Weights[Heap[Child]] > Weights[Heap[Child + 1]]) ++Child;
      Heap[Hole] = Heap[Child];
      Hole = Child;
      Child = 2 * Child + 1;
    }
    const int32_t W = Weights[Item];
    while (Hole > 0) {
      const int32_t Parent = (Hole - 1) / 2;
      if (Weights[Heap[Parent]] <= W) break;
      Heap[Hole] = Heap[Parent];
      Hole = Parent;
    }
    Heap[Hole] = Item;
  };

  while (HeapLen > 1) {
    const int32_t First = Heap[0];
    const int32_t LastItem = Heap[--HeapLen];
    ReplaceRoot(LastItem);
    const int32_t Second = Heap[0];
    const int32_t Node = Last++;
    Children[2 * Node] = First;
    Children[2 * Node + 1] = Second;
    // Summed frequency above, the deeper child's depth plus one below.
    Weights[Node] = Weights[First] + Weights[Second] - std::min(Weights[First] & 0xFF, Weights[Second] & 0xFF) + 1;
    ReplaceRoot(Node);
  }
  if (Heap[0] != 2 * NumLeafs - 2) RaiseZLibError(zqErrHeapInvariant);
  AssignLengths(Children, 2 * NumLeafs - 1, Depth);
}

void TzqHuffmanTree::AssignLengths(const int32_t* Children, int32_t NumNodes, int32_t* Depth) {
  const int32_t M = FMaxCodeLength;
  FCodeLengths = TzqByteArray(FFrequencies.Length());
  uint8_t* Lengths = FCodeLengths.data();
  const int32_t NumLeafs = (NumNodes + 1) / 2;
  // Count[L] is the number of codes of length L (1..M); FLengthCounts keeps
  // it from index 0.
  int32_t Count[MaxBits + 1] = {};
  int32_t Overflow = 0;
  auto Publish = [&] { std::memcpy(FLengthCounts.data(), Count + 1, sizeof(int32_t) * static_cast<size_t>(M)); };

  Depth[NumNodes - 1] = 0;
  for (int32_t I = NumNodes - 1; I >= 0; --I) {
    const int32_t D = Depth[I];
    if (Children[2 * I + 1] != -1) {
      int32_t ChildDepth = D + 1;
      if (ChildDepth > M) {
        ChildDepth = M;
        ++Overflow;
      }
      Depth[Children[2 * I]] = ChildDepth;
      Depth[Children[2 * I + 1]] = ChildDepth;
    } else {
      ++Count[D];
      Lengths[Children[2 * I]] = static_cast<uint8_t>(D);
    }
  }
  if (Overflow == 0) {
    Publish();
    return;
  }

  // Too deep: every overflowing inner node is one unit of 2^-M too much code
  // space. Move leaves one level deeper, starting just above the limit,
  // until the excess is paid back.
  int32_t L = M;
  do {
    --L;
    while (Count[L] == 0) --L;
    do {
      --Count[L];
      ++L;
      ++Count[L];
      Overflow -= 1 << (M - L);
    } while (Overflow > 0 && L < M);
  } while (Overflow > 0);
  Count[M] += Overflow;
  Count[M - 1] -= Overflow;

  // Hand the repaired lengths to the leaves in the order the inner nodes
  // took them as children: the lightest merges get the longest codes.
  int32_t Len = M;
  int32_t Left = Count[M];
  for (int32_t I = 2 * NumLeafs; I < 2 * NumNodes; ++I) {
    const int32_t Node = Children[I];
    if (Node >= NumLeafs) continue;
    while (Left == 0) Left = Count[--Len];
    Lengths[Children[2 * Node]] = static_cast<uint8_t>(Len);
    --Left;
  }
  Publish();
}

void TzqHuffmanTree::AssignCodes() {
  const int32_t M = FMaxCodeLength;
  const int32_t* Count = FLengthCounts.data();  // Count[L - 1]: codes of length L
  int32_t Next[MaxBits + 1];
  Next[1] = 0;
  for (int32_t L = 1; L < M; ++L) Next[L + 1] = Next[L] + (Count[L - 1] << (16 - L));
  FReversedCodes = TzqShortArray(FFrequencies.Length());
  int16_t* Codes = FReversedCodes.data();
  const uint8_t* Lengths = FCodeLengths.data();
  for (int32_t S = 0; S < FCodeCount; ++S) {
    const int32_t L = Lengths[S];
    if (L == 0) continue;
    Codes[S] = TzqHuffman::ReverseBits(Next[L]);
    Next[L] += 1 << (16 - L);
  }
}

int32_t TzqHuffmanTree::EncodedBitCount() const {
  int32_t Sum = 0;
  const int16_t* Freq = FFrequencies.data();
  const uint8_t* Lengths = FCodeLengths.data();
  for (int32_t S = 0; S < FFrequencies.Length(); ++S) Sum += Freq[S] * Lengths[S];
  return Sum;
}

// The one walk over the code lengths shared by counting and writing: Sink
// gets each code-length symbol with its repeat value (unused for 0..15).
template <typename TSink>
void TzqHuffmanTree::WalkLengths(TSink&& Sink) const {
  const uint8_t* Lengths = FCodeLengths.data();
  int32_t I = 0, Previous = -1;
  while (I < FCodeCount) {
    const int32_t Current = Lengths[I];
    int32_t Run = 1, MaxRun;
    if (Current == 0) {
      MaxRun = 138;
    } else {
      MaxRun = 6;
      if (Current != Previous) {
        Sink(Current, 0);
        Run = 0;
      }
    }
    Previous = Current;
    ++I;
    while (I < FCodeCount && Lengths[I] == Current) {
      ++I;
      if (++Run >= MaxRun) break;
    }
    if (Run < 3) {
      for (int32_t K = 0; K < Run; ++K) Sink(Current, 0);
    } else if (Current != 0) {
      Sink(16, Run - 3);
    } else if (Run <= 10) {
      Sink(17, Run - 3);
    } else {
      Sink(18, Run - 11);
    }
  }
}

void TzqHuffmanTree::CountLengthSymbols(TzqHuffmanTree& LengthTree) const {
  int16_t* Freq = LengthTree.FFrequencies.data();
  WalkLengths([Freq](int32_t Symbol, int32_t) { ++Freq[Symbol]; });
}

void TzqHuffmanTree::WriteLengths(TzqHuffmanTree& LengthTree) const {
  TzqDeflateBuffer* Out = FOwner->PendingBuf();
  WalkLengths([&](int32_t Symbol, int32_t Repeat) {
    LengthTree.EmitSymbol(Symbol);
    if (Symbol == 16) {
      Out->WriteBits(static_cast<uint32_t>(Repeat), 2);
    } else if (Symbol == 17) {
      Out->WriteBits(static_cast<uint32_t>(Repeat), 3);
    } else if (Symbol == 18) {
      Out->WriteBits(static_cast<uint32_t>(Repeat), 7);
    }
  });
}

// ---------------------------------------------------------------- TzqHuffman

const TzqShortArray& TzqHuffman::FixedLiteralCodes() { return FixedTables().LiteralCodes; }
const TzqByteArray& TzqHuffman::FixedLiteralLengths() { return FixedTables().LiteralLengths; }
const TzqShortArray& TzqHuffman::FixedDistanceCodes() { return FixedTables().DistanceCodes; }
const TzqByteArray& TzqHuffman::FixedDistanceLengths() { return FixedTables().DistanceLengths; }

TzqHuffman::TzqHuffman(TzqDeflateBuffer* APendingBuf, int32_t ASymbolLimit)
    : FLiteralTree(std::make_unique<TzqHuffmanTree>(this, LiteralCount, 257, format::MaxCodeLength)),
      FDistanceTree(std::make_unique<TzqHuffmanTree>(this, DistanceCount, 1, format::MaxCodeLength)),
      FBitLengthTree(std::make_unique<TzqHuffmanTree>(this, BitLengthCount, 4, format::MaxCodeLenCodeLength)),
      FSymbols(ASymbolLimit >= 1 && ASymbolLimit <= BufferSize ? ASymbolLimit
                                                                : (RaiseZLibError(zqErrArgumentRange), 0)),
      FPendingBuf(APendingBuf),
      FSymbolBuf(reinterpret_cast<uint32_t*>(FSymbols.data())),
      FLiteralFreq(FLiteralTree->Frequencies().data()),
      FDistanceFreq(FDistanceTree->Frequencies().data()) {}

TzqHuffman::~TzqHuffman() {
  FBitLengthTree.reset();
  FDistanceTree.reset();
  FLiteralTree.reset();
}

void TzqHuffman::CopyStateFrom(const TzqHuffman& Source) {
  Reset();
  FSymbolCount = Source.FSymbolCount;
  std::memcpy(FSymbolBuf, Source.FSymbolBuf, sizeof(uint32_t) * static_cast<size_t>(FSymbolCount));
  std::memcpy(FLiteralFreq, Source.FLiteralFreq, sizeof(int16_t) * LiteralCount);
  std::memcpy(FDistanceFreq, Source.FDistanceFreq, sizeof(int16_t) * DistanceCount);
}

void TzqHuffman::Reset() {
  FSymbolCount = 0;
  FLiteralTree->Reset();
  FDistanceTree->Reset();
  FBitLengthTree->Reset();
}

// The extra bits follow from the frequencies, so tallying need not count
// them.
int32_t TzqHuffman::ExtraBits() const {
  int32_t Sum = 0;
  for (int32_t Code = 265; Code < 285; ++Code) Sum += FLiteralFreq[Code] * LengthExtraBits(Code);
  for (int32_t Code = 4; Code < DistanceCount; ++Code) Sum += FDistanceFreq[Code] * DistanceExtraBits(Code);
  return Sum;
}

void TzqHuffman::FlushBlock(const TzqByteArray& Window, int32_t Offset, int32_t Length, bool LastBlock) {
  ++FLiteralFreq[EndOfBlock];
  const int32_t Extra = ExtraBits();
  FLiteralTree->Build();
  FDistanceTree->Build();
  FLiteralTree->CountLengthSymbols(*FBitLengthTree);
  FDistanceTree->CountLengthSymbols(*FBitLengthTree);
  FBitLengthTree->Build();

  const uint8_t* BlLengths = FBitLengthTree->CodeLengths().data();
  int32_t BlCount = 4;
  for (int32_t R = 18; R >= 5; --R) {
    if (BlLengths[CodeLengthOrder[R]] != 0) {
      BlCount = R + 1;
      break;
    }
  }
  const int32_t DynamicBits = 14 + 3 * BlCount + FBitLengthTree->EncodedBitCount() +
                              FLiteralTree->EncodedBitCount() + FDistanceTree->EncodedBitCount() + Extra;
  int32_t FixedBits = Extra;
  const uint8_t* FixedLit = FixedLiteralLengths().data();
  const uint8_t* FixedDist = FixedDistanceLengths().data();
  for (int32_t S = 0; S < LiteralCount; ++S) FixedBits += FLiteralFreq[S] * FixedLit[S];
  for (int32_t S = 0; S < DistanceCount; ++S) FixedBits += FDistanceFreq[S] * FixedDist[S];
  const int32_t Best = FixedBits <= DynamicBits ? FixedBits : DynamicBits;

  if (Offset >= 0 && Length + 4 < (Best >> 3)) {
    FlushStoredBlock(Window, Offset, Length, LastBlock);
    return;
  }
  if (FixedBits == Best) {
    FPendingBuf->WriteBits(LastBlock ? 3 : 2, 3);
    FLiteralTree->UseFixedCodes(FixedLiteralCodes(), FixedLiteralLengths());
    FDistanceTree->UseFixedCodes(FixedDistanceCodes(), FixedDistanceLengths());
  } else {
    FPendingBuf->WriteBits(LastBlock ? 5 : 4, 3);
    WriteTrees(BlCount);
  }
  WriteSymbols();
  Reset();
}

void TzqHuffman::WriteTrees(int32_t LengthCodeCount) {
  FBitLengthTree->AssignCodes();
  FLiteralTree->AssignCodes();
  FDistanceTree->AssignCodes();
  FPendingBuf->WriteBits(static_cast<uint32_t>(FLiteralTree->CodeCount() - 257), 5);
  FPendingBuf->WriteBits(static_cast<uint32_t>(FDistanceTree->CodeCount() - 1), 5);
  FPendingBuf->WriteBits(static_cast<uint32_t>(LengthCodeCount - 4), 4);
  const uint8_t* BlLengths = FBitLengthTree->CodeLengths().data();
  for (int32_t R = 0; R < LengthCodeCount; ++R) FPendingBuf->WriteBits(BlLengths[CodeLengthOrder[R]], 3);
  FLiteralTree->WriteLengths(*FBitLengthTree);
  FDistanceTree->WriteLengths(*FBitLengthTree);
}

// The symbols go through a 64-bit register: a match (length code, length
// extra bits, distance code, distance extra bits) is at most 48 bits, so
// with the whole bytes moved out after every symbol (fewer than 8 bits left)
// one more symbol always fits. Before the walk, every literal and every
// match length gets its whole bit string (code, then extra bits) and its
// bit count in one table entry, and every distance symbol its code, code
// length and extra-bit count, so a match costs two table entries and two
// additions to the register.
static_assert(7 + format::MaxMatchBits <= 64);
void TzqHuffman::WriteSymbols() {
  const uint16_t* LitCodes = reinterpret_cast<const uint16_t*>(FLiteralTree->ReversedCodes().data());
  const uint8_t* LitLens = FLiteralTree->CodeLengths().data();
  const uint16_t* DistCodes = reinterpret_cast<const uint16_t*>(FDistanceTree->ReversedCodes().data());
  const uint8_t* DistLens = FDistanceTree->CodeLengths().data();
  // Bit string in the low 32 bits, bit count above.
  uint64_t Literal[256], Length[256];
  for (uint32_t V = 0; V < 256; ++V) {
    Literal[V] = LitCodes[V] | (static_cast<uint64_t>(LitLens[V]) << 32);
    const uint32_t Lc = static_cast<uint32_t>(LengthCode(static_cast<int32_t>(V)));
    const uint32_t LBits = static_cast<uint32_t>(LengthExtraBits(static_cast<int32_t>(Lc)));
    const uint32_t Bits = LitCodes[Lc] | ((V & ((1u << LBits) - 1)) << LitLens[Lc]);
    Length[V] = Bits | (static_cast<uint64_t>(LitLens[Lc] + LBits) << 32);
  }
  // Code in bits 0..15, code length in 16..23, extra-bit count in 24..31.
  uint32_t Distance[DistanceCount];
  for (int32_t Dc = 0; Dc < DistanceCount; ++Dc)
    Distance[Dc] = DistCodes[Dc] | (static_cast<uint32_t>(DistLens[Dc]) << 16) |
                   (static_cast<uint32_t>(DistanceExtraBits(Dc)) << 24);

  const uint32_t* Symbols = FSymbolBuf;
  using TzqBits = TzqDeflateBuffer;
  TzqBits::TzqBitState Out = FPendingBuf->BeginBits();
  TzqBits::FlushBytes(Out);
  for (int32_t I = 0, N = FSymbolCount; I < N; ++I) {
    const uint32_t Dist = Symbols[I] >> 8;
    const uint32_t V = Symbols[I] & 0xFF;
    if (Dist == 0) {
      const uint64_t E = Literal[V];
      TzqBits::PutBits(Out, static_cast<uint32_t>(E), static_cast<uint32_t>(E >> 32));
    } else {
      const uint64_t E = Length[V];
      TzqBits::PutBits(Out, static_cast<uint32_t>(E), static_cast<uint32_t>(E >> 32));
      const uint32_t W = Dist - 1;
      const uint32_t D = Distance[DistanceCode(static_cast<int32_t>(W))];
      const uint32_t CodeLen = (D >> 16) & 0xFF, Extra = D >> 24;
      TzqBits::PutBits(Out, (D & 0xFFFF) | ((W & ((1u << Extra) - 1)) << CodeLen), CodeLen + Extra);
    }
    TzqBits::FlushBytes(Out);
  }
  TzqBits::PutBits(Out, LitCodes[EndOfBlock], LitLens[EndOfBlock]);
  TzqBits::FlushBytes(Out);
  FPendingBuf->EndBits(Out);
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
