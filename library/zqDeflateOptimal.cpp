// zqDeflateOptimal: near-optimal parsing for levels 10-12.
//
// The lazy matcher of the lower levels decides at each position between two
// candidates. Here the engine instead collects every useful match of a whole
// chunk first, then chooses the sequence of literals and matches whose coded
// size is smallest, under a model of what each symbol will cost once the
// block's Huffman codes are built. The costs depend on the parse and the
// parse on the costs, so the two are refined in turns.
//
// Match finding. Positions are kept in binary trees, one per hash of four
// bytes: each node has the earlier positions whose suffix sorts below it on
// the left and those above it on the right. Inserting a position walks down
// from the root, the most recent position, splitting the tree around the new
// suffix; on the way it meets the suffixes that share the longest prefix with
// it, and each one that is longer than all before is a match. So one walk
// gives the best distance for every length at once, which hash chains cannot.
// Nodes live in a table of 32768 slots indexed by position, so a match
// reaches 32767 bytes back. Three-byte matches come from a small hash table
// of their own. A match of the nice length or longer ends the search, and the
// positions it covers are only inserted, not searched: repetitive data would
// otherwise cost a full walk per byte for nothing.
//
// The matches of a chunk (up to 256 KiB) go into a cache: per position, its
// matches in order of increasing length, each the nearest found that long.
//
// Parsing. Costs are in bits (the code length of the symbol plus its extra
// bits). Given costs, the cheapest parse of a range is found backwards: the
// cost to the end from position i is the cheaper of a literal followed by
// the rest, and, for every length the cache offers at i, a match of that
// length with the nearest distance that reaches it. Every length is tried,
// not only the longest: a shorter match often lands where a better one
// starts. The first costs come from a greedy parse of the cached matches;
// each later pass builds Huffman codes from the symbols the previous pass
// chose and prices the next one with them.
//
// Blocks. After the passes over the whole chunk, the parse is cut into
// pieces of 1024 symbols, and the block boundaries are chosen among the
// piece boundaries by a shortest path whose edge weights estimate a block's
// size from the entropy of its symbols plus the size of a code table: blocks
// end where the statistics change, and stay whole where one table serves
// both sides. Each block is then parsed again a few times with costs from
// its own symbols, and written through the shared block encoder, which picks
// the cheapest of the stored, fixed and dynamic forms.
#include "zqDeflateOptimalImpl.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "zqByteOrder.h"
#include "zqChecksum.h"
#include "zqDeflateFormatImpl.h"

namespace zq {

namespace {

constexpr int32_t MinMatch = format::MinMatch;
constexpr int32_t MaxMatch = format::MaxMatch;
static_assert(TzqOptimalEngine::MaxDistance < format::MaxDistance);

constexpr int32_t SlotCount = 32768;
constexpr int32_t SlotMask = SlotCount - 1;
static_assert(TzqOptimalEngine::MaxDistance < SlotCount);
constexpr int32_t Hash4Bits = 16;
constexpr int32_t Hash3Bits = 15;
// An empty table entry: every position is more than MaxDistance past it.
constexpr int32_t NoPos = INT32_MIN / 2;

// History kept behind the chunk: at least 32 KiB, moved in steps of 32 KiB
// so that positions keep their tree slots.
constexpr int32_t HistoryBytes = 32768;
constexpr int32_t SlideAt = 2 * HistoryBytes;
static_assert(TzqOptimalEngine::WindowBytes == SlideAt + TzqOptimalEngine::ChunkSize);
// Word compares read up to 8 bytes past the last byte compared.
constexpr int32_t WindowSlack = 16;

constexpr int32_t LitLenCount = TzqHuffman::LiteralCount;
constexpr int32_t DistCount = TzqHuffman::DistanceCount;
constexpr int32_t SymbolKinds = LitLenCount + DistCount;

// A cache entry and a choice of the parser: length above, distance below (a
// literal is a choice of length 1).
constexpr uint32_t Pack(int32_t Length, int32_t Distance) {
  return (static_cast<uint32_t>(Length) << 16) | static_cast<uint32_t>(Distance);
}
constexpr int32_t LengthOf(uint32_t Entry) { return static_cast<int32_t>(Entry >> 16); }
constexpr int32_t DistanceOf(uint32_t Entry) { return static_cast<int32_t>(Entry & 0xFFFF); }
static_assert(TzqOptimalEngine::MaxDistance <= 0xFFFF);

// Blocks are chosen among boundaries every PieceSymbols symbols, at most
// MaxPieces pieces to a block; the encoder takes 16384 symbols, and the
// margin absorbs a block whose final parse needs more symbols than the one
// it was cut from.
constexpr int32_t PieceSymbols = 1024;
constexpr int32_t MaxPieces = 15;
static_assert(PieceSymbols * MaxPieces < TzqHuffman::BufferSize);
constexpr int32_t MaxPiecesPerChunk = TzqOptimalEngine::ChunkSize / PieceSymbols + 1;

struct TzqLevelEffort {
  int32_t MaxDepth, NiceLength, ChunkPasses, BlockPasses;
};
constexpr TzqLevelEffort Efforts[3] = {
    {16, 64, 1, 1},
    {40, 128, 2, 2},
    {100, 258, 2, 4},
};

inline uint32_t Hash4(const uint8_t* P) { return (LoadLE32(P) * 0x1E35A7BDu) >> (32 - Hash4Bits); }
inline uint32_t Hash3(const uint8_t* P) { return ((LoadLE32(P) << 8) * 0x1E35A7BDu) >> (32 - Hash3Bits); }

// Number of equal leading bytes at A and B, from Len (known equal) up to
// Max. Word compares may read up to 7 bytes beyond Max.
inline int32_t Extend(const uint8_t* A, const uint8_t* B, int32_t Len, int32_t Max) {
  while (Len < Max) {
    const uint64_t X = LoadNative64(A + Len) ^ LoadNative64(B + Len);
    if (X != 0) {
      if constexpr (std::endian::native == std::endian::little)
        Len += std::countr_zero(X) >> 3;
      else
        Len += std::countl_zero(X) >> 3;
      return std::min(Len, Max);
    }
    Len += 8;
  }
  return Max;
}

// Inserts Pos into its tree. Entry: Pos has at least 4 bytes ahead, Nice <=
// MaxLen <= the bytes ahead. With Record, writes to Out every match longer
// than BestLen (and than each one before it) and returns the end of what it
// wrote; otherwise only inserts. The walk stops at a match of Nice bytes (the
// new node takes over that node's subtrees), after Depth nodes, or at the
// first node too far back (the open subtrees end there).
template <bool Record>
inline uint32_t* TreeInsert(const uint8_t* W, int32_t* Head4, int32_t* Child, int32_t Pos, int32_t MaxLen,
                            int32_t Nice, int32_t Depth, int32_t BestLen, uint32_t* Out) {
  const uint32_t H = Hash4(W + Pos);
  int32_t Cur = Head4[H];
  Head4[H] = Pos;
  int32_t* PendingLt = Child + 2 * (Pos & SlotMask);
  int32_t* PendingGt = PendingLt + 1;
  if (Pos - Cur > TzqOptimalEngine::MaxDistance) {
    *PendingLt = NoPos;
    *PendingGt = NoPos;
    return Out;
  }
  const uint8_t* const In = W + Pos;
  // Common prefix of the suffix with everything below the left bound and
  // above the right bound: every node in between shares the shorter one.
  int32_t LtLen = 0, GtLen = 0;
  for (;;) {
    const uint8_t* const M = W + Cur;
    int32_t Len = std::min(LtLen, GtLen);
    int32_t* const Node = Child + 2 * (Cur & SlotMask);
    if (M[Len] == In[Len]) {
      Len = Extend(In, M, Len + 1, MaxLen);
      if constexpr (Record) {
        if (Len > BestLen) {
          BestLen = Len;
          *Out++ = Pack(Len, Pos - Cur);
        }
      }
      if (Len >= Nice) {
        *PendingLt = Node[0];
        *PendingGt = Node[1];
        return Out;
      }
    }
    if (M[Len] < In[Len]) {
      *PendingLt = Cur;
      PendingLt = Node + 1;
      Cur = Node[1];
      LtLen = Len;
    } else {
      *PendingGt = Cur;
      PendingGt = Node;
      Cur = Node[0];
      GtLen = Len;
    }
    if (--Depth == 0 || Pos - Cur > TzqOptimalEngine::MaxDistance) {
      *PendingLt = NoPos;
      *PendingGt = NoPos;
      return Out;
    }
  }
}

// n * log2(n) for the symbol counts of a block (at most one encoder buffer).
const float* NLogN() {
  static const std::vector<float> Table = [] {
    std::vector<float> T(TzqHuffman::BufferSize + 2);
    for (size_t N = 1; N < T.size(); ++N) T[N] = static_cast<float>(static_cast<double>(N) * std::log2(N));
    return T;
  }();
  return Table.data();
}

}  // namespace

// Cost in bits of every literal, every match length (symbol and extra bits)
// and every distance symbol (with its extra bits).
struct TzqOptimalEngine::TzqCostModel {
  uint32_t Literal[256];
  uint32_t Length[MaxMatch + 1];
  uint32_t Distance[DistCount];

  // From code lengths; a symbol without a code gets the price of a long one.
  void SetFromLengths(const uint8_t* LitLenLengths, const uint8_t* DistLengths) {
    constexpr uint32_t Unused = 13;
    auto Bits = [](uint8_t L) { return L != 0 ? uint32_t{L} : Unused; };
    for (int32_t B = 0; B < 256; ++B) Literal[B] = Bits(LitLenLengths[B]);
    for (int32_t L = MinMatch; L <= MaxMatch; ++L) {
      const int32_t Code = TzqHuffman::LengthCode(L - MinMatch);
      Length[L] = Bits(LitLenLengths[Code]) + static_cast<uint32_t>(TzqHuffman::LengthExtraBits(Code));
    }
    for (int32_t D = 0; D < DistCount; ++D)
      Distance[D] = Bits(DistLengths[D]) + static_cast<uint32_t>(TzqHuffman::DistanceExtraBits(D));
  }
};

TzqOptimalEngine::TzqOptimalEngine(TzqDeflateBuffer* APendingBuf)
    : FWindowBuf(WindowBytes + WindowSlack),
      FWindow(FWindowBuf.data()),
      FHead4(size_t{1} << Hash4Bits),
      FHead3(size_t{1} << Hash3Bits),
      FChild(2 * SlotCount),
      FCache(CacheEntries),
      FFirstMatch(ChunkSize + 1),
      FCost(ChunkSize + 1),
      FChoice(ChunkSize + 1),
      FCosts(std::make_unique<TzqCostModel>()),
      FPendingBuf(APendingBuf),
      FBlockEncoder(std::make_unique<TzqHuffman>(APendingBuf)),
      FCodeBuilder(std::make_unique<TzqHuffman>(APendingBuf)) {
  Configure(FirstLevel);
  Reset();
}

TzqOptimalEngine::~TzqOptimalEngine() = default;

void TzqOptimalEngine::Reset() {
  FBlockEncoder->Reset();
  FAdler = 1;
  FInputData = nullptr;
  FInputPos = 0;
  FInputLimit = 0;
  FPos = 0;
  FEnd = 0;
  FFinalWritten = false;
  FPlan.clear();
  FPlanNext = 0;
  FChunkBegin = FChunkEnd = FEmitPos = 0;
  std::fill(FHead4.begin(), FHead4.end(), NoPos);
  std::fill(FHead3.begin(), FHead3.end(), NoPos);
  std::fill(FChild.begin(), FChild.end(), NoPos);
}

void TzqOptimalEngine::SetInput(const void* Data, int32_t Offset, int32_t Count) {
  if (FInputPos < FInputLimit) RaiseZLibError(zqErrOldInput);
  if (Offset < 0 || Count < 0 || Count > INT32_MAX - Offset) RaiseZLibError(zqErrArgumentRange);
  FInputData = static_cast<const uint8_t*>(Data);
  FInputPos = Offset;
  FInputLimit = Offset + Count;
}

void TzqOptimalEngine::SetDictionary(const uint8_t* Data, int32_t Count) {
  if (!IsFresh()) RaiseZLibError(zqErrInvalidState);
  const int32_t N = std::min(Count, HistoryBytes);
  if (N <= 0) return;
  std::memcpy(FWindow, Data + (Count - N), static_cast<size_t>(N));
  FPos = FEnd = N;
  InsertHistory(0, N);
}

void TzqOptimalEngine::ContinueAfter(const uint8_t* History, int32_t Count, uint32_t Adler) {
  Reset();
  SetDictionary(History, Count);
  FAdler = Adler;
}

const uint8_t* TzqOptimalEngine::History(int32_t& Count) const {
  Count = std::min(FPos, HistoryBytes);
  return FWindow + FPos - Count;
}

// History positions go into the trees as positions inside a long match do:
// inserted, not searched.
void TzqOptimalEngine::InsertHistory(int32_t From, int32_t To) {
  if (FStrategy == csHuffman) return;
  int32_t* const Head3 = FHead3.data();
  for (int32_t P = From; P + 4 <= To; ++P) {
    const int32_t MaxLen = std::min(MaxMatch, To - P);
    Head3[Hash3(FWindow + P)] = P;
    TreeInsert<false>(FWindow, FHead4.data(), FChild.data(), P, MaxLen, std::min(FNiceLength, MaxLen), FMaxDepth, 0,
                      nullptr);
  }
}

void TzqOptimalEngine::Configure(int32_t Level) {
  const TzqLevelEffort& E = Efforts[Level - FirstLevel];
  FMaxDepth = E.MaxDepth;
  FNiceLength = E.NiceLength;
  FChunkPasses = E.ChunkPasses;
  FBlockPasses = E.BlockPasses;
}

void TzqOptimalEngine::Refill() {
  if (FPos >= SlideAt) Slide();
  const int32_t N = std::min(FPos + ChunkSize - FEnd, FInputLimit - FInputPos);
  if (N <= 0) return;
  std::memcpy(FWindow + FEnd, FInputData + FInputPos, static_cast<size_t>(N));
  if (FAdlerNeeded) FAdler = Adler32Update(FAdler, FInputData + FInputPos, static_cast<size_t>(N));
  FInputPos += N;
  FEnd += N;
}

// Moves the window down by a multiple of 32 KiB, keeping at least 32 KiB of
// history, and every table entry with it; entries that fall out become
// empty.
void TzqOptimalEngine::Slide() {
  const int32_t Delta = (FPos - HistoryBytes) & ~SlotMask;
  std::memmove(FWindow, FWindow + Delta, static_cast<size_t>(FEnd - Delta));
  FPos -= Delta;
  FEnd -= Delta;
  auto Rebase = [Delta](std::vector<int32_t>& T) {
    for (int32_t& V : T) V = V >= Delta ? V - Delta : NoPos;
  };
  Rebase(FHead4);
  Rebase(FHead3);
  Rebase(FChild);
}

bool TzqOptimalEngine::Compress(bool AFlush, bool AFinish) {
  if (FFinalWritten) return false;
  for (;;) {
    if (FPlanNext < FPlan.size()) {
      EmitBlock(AFinish);
      if (FPlanNext == FPlan.size()) {
        FPos = FChunkEnd;
        FPlan.clear();
        FPlanNext = 0;
      }
      return !FFinalWritten;
    }
    Refill();
    const bool FlushNow = AFlush && FInputPos == FInputLimit;
    if (FEnd - FPos >= ChunkSize || (FlushNow && FEnd > FPos)) {
      OptimizeChunk(std::min(FEnd, FPos + ChunkSize));
      continue;
    }
    if (FlushNow && AFinish) {
      FBlockEncoder->FlushBlock(FWindowBuf, FPos, 0, true);
      FFinalWritten = true;
    }
    return false;
  }
}

// ------------------------------------------------------------ match finding

int32_t TzqOptimalEngine::FindMatches(int32_t End) {
  uint8_t* const W = FWindow;
  int32_t* const Head3 = FHead3.data();
  int32_t* const Head4 = FHead4.data();
  int32_t* const Child = FChild.data();
  uint32_t* const Cache = FCache.data();
  uint32_t* const CacheStop = Cache + (CacheEntries - (MaxMatch + 1));
  uint32_t* const First = FFirstMatch.data();
  const int32_t Begin = FPos;
  const int32_t Depth = FMaxDepth;
  const bool Matching = FStrategy != csHuffman;
  uint32_t* Out = Cache;
  int32_t P = Begin;
  while (P < End) {
    First[P - Begin] = static_cast<uint32_t>(Out - Cache);
    if (Out > CacheStop) break;
    const int32_t MaxLen = std::min(MaxMatch, End - P);
    if (MaxLen < 4 || !Matching) {
      ++P;
      continue;
    }
    const int32_t Nice = std::min(FNiceLength, MaxLen);
    int32_t Best = MinMatch - 1;
    const uint32_t H3 = Hash3(W + P);
    const int32_t Near = Head3[H3];
    Head3[H3] = P;
    if (P - Near <= MaxDistance && ((LoadLE32(W + Near) ^ LoadLE32(W + P)) & 0xFFFFFFu) == 0) {
      *Out++ = Pack(MinMatch, P - Near);
      Best = MinMatch;
    }
    Out = TreeInsert<true>(W, Head4, Child, P, MaxLen, Nice, Depth, Best, Out);
    const int32_t Longest = Out > Cache + First[P - Begin] ? LengthOf(Out[-1]) : 0;
    if (Longest >= Nice) {
      // The positions a long match covers are inserted only.
      for (int32_t K = 1; K < Longest; ++K) {
        const int32_t Q = P + K;
        First[Q - Begin] = static_cast<uint32_t>(Out - Cache);
        const int32_t QMax = std::min(MaxMatch, End - Q);
        if (QMax < 4) continue;
        Head3[Hash3(W + Q)] = Q;
        TreeInsert<false>(W, Head4, Child, Q, QMax, std::min(FNiceLength, QMax), Depth, 0, nullptr);
      }
      P += Longest;
    } else {
      ++P;
    }
  }
  First[P - Begin] = static_cast<uint32_t>(Out - Cache);
  return P;
}

// ------------------------------------------------------------ parsing

// The backward pass: FCost[i] is the cheapest cost from i to End, FChoice[i]
// the first step of that path. Lengths run upward through the cached
// matches, each length priced with the distance of the first match that
// reaches it.
void TzqOptimalEngine::ParseRange(int32_t Begin, int32_t End, const TzqCostModel& M) {
  const uint8_t* const W = FWindow;
  const int32_t Base = FChunkBegin;
  uint32_t* const Cost = FCost.data();
  uint32_t* const Choice = FChoice.data();
  const uint32_t* const Cache = FCache.data();
  const uint32_t* const First = FFirstMatch.data();
  Cost[End - Base] = 0;
  for (int32_t I = End - 1; I >= Begin; --I) {
    const int32_t R = I - Base;
    uint32_t Best = Cost[R + 1] + M.Literal[W[I]];
    uint32_t Step = Pack(1, 0);
    const uint32_t* Match = Cache + First[R];
    const uint32_t* const MatchEnd = Cache + First[R + 1];
    if (Match != MatchEnd) {
      const int32_t Room = End - I;
      int32_t Len = MinMatch;
      for (; Match != MatchEnd; ++Match) {
        const int32_t Distance = DistanceOf(*Match);
        const int32_t Reach = std::min(LengthOf(*Match), Room);
        const uint32_t DistCost = M.Distance[TzqHuffman::DistanceCode(Distance - 1)];
        const uint32_t* const Ahead = Cost + R;
        for (; Len <= Reach; ++Len) {
          const uint32_t C = M.Length[Len] + DistCost + Ahead[Len];
          if (C < Best) {
            Best = C;
            Step = Pack(Len, Distance);
          }
        }
        if (Reach == Room) break;
      }
    }
    Cost[R] = Best;
    Choice[R] = Step;
  }
}

void TzqOptimalEngine::CountRange(int32_t Begin, int32_t End, int32_t* LitFreq, int32_t* DistFreq) const {
  std::fill(LitFreq, LitFreq + LitLenCount, 0);
  std::fill(DistFreq, DistFreq + DistCount, 0);
  const uint32_t* const Choice = FChoice.data();
  for (int32_t I = Begin; I < End;) {
    const uint32_t Step = Choice[I - FChunkBegin];
    const int32_t Len = LengthOf(Step);
    if (Len == 1) {
      ++LitFreq[FWindow[I]];
    } else {
      ++LitFreq[TzqHuffman::LengthCode(Len - MinMatch)];
      ++DistFreq[TzqHuffman::DistanceCode(DistanceOf(Step) - 1)];
    }
    I += Len;
  }
  LitFreq[TzqHuffman::EndOfBlock] = 1;
}

namespace {

// Loads counts into a tree of the code builder, scaled down where they
// would overflow its 16-bit frequencies (a used symbol keeps a count).
void LoadCounts(TzqHuffmanTree& Tree, const int32_t* Counts, int32_t N) {
  int32_t Max = 0;
  for (int32_t S = 0; S < N; ++S) Max = std::max(Max, Counts[S]);
  int16_t* Freq = Tree.Frequencies().data();
  constexpr int32_t Limit = 32767;
  for (int32_t S = 0; S < N; ++S) {
    int32_t F = Counts[S];
    if (Max > Limit && F > 0) F = std::max<int32_t>(1, static_cast<int32_t>(int64_t{F} * Limit / Max));
    Freq[S] = static_cast<int16_t>(F);
  }
}

}  // namespace

void TzqOptimalEngine::OptimizeChunk(int32_t End) {
  const int32_t Begin = FPos;
  FChunkBegin = Begin;
  End = FindMatches(End);
  FChunkEnd = End;

  int32_t LitFreq[LitLenCount], DistFreq[DistCount];
  auto Reprice = [&](int32_t From, int32_t To) {
    CountRange(From, To, LitFreq, DistFreq);
    LoadCounts(FCodeBuilder->LiteralTree(), LitFreq, LitLenCount);
    LoadCounts(FCodeBuilder->DistanceTree(), DistFreq, DistCount);
    FCodeBuilder->LiteralTree().Build();
    FCodeBuilder->DistanceTree().Build();
    FCosts->SetFromLengths(FCodeBuilder->LiteralTree().CodeLengths().data(),
                           FCodeBuilder->DistanceTree().CodeLengths().data());
    FCodeBuilder->Reset();
  };

  // The first prices come from taking the longest match wherever there is
  // one.
  {
    uint32_t* const Choice = FChoice.data();
    const uint32_t* const Cache = FCache.data();
    const uint32_t* const First = FFirstMatch.data();
    for (int32_t I = Begin; I < End;) {
      const int32_t R = I - Begin;
      if (First[R + 1] != First[R]) {
        const uint32_t Longest = Cache[First[R + 1] - 1];
        Choice[R] = Longest;
        I += LengthOf(Longest);
      } else {
        Choice[R] = Pack(1, 0);
        ++I;
      }
    }
  }
  for (int32_t Pass = 0; Pass < FChunkPasses; ++Pass) {
    Reprice(Begin, End);
    ParseRange(Begin, End, *FCosts);
  }
  ChooseBlocks(Begin, End);
  for (const TzqBlockPlan& B : FPlan) {
    for (int32_t Pass = 0; Pass < FBlockPasses; ++Pass) {
      Reprice(B.Begin, B.End);
      ParseRange(B.Begin, B.End, *FCosts);
    }
  }
  FPlanNext = 0;
  FEmitPos = FPlan.empty() ? End : FPlan[0].Begin;
}

// ------------------------------------------------------------ block boundaries

void TzqOptimalEngine::ChooseBlocks(int32_t Begin, int32_t End) {
  FPlan.clear();
  // Pieces of PieceSymbols symbols: where each starts, its symbol counts
  // and its extra bits.
  std::vector<int32_t> PieceStart;
  std::vector<uint16_t> Counts;
  std::vector<int32_t> Extra;
  PieceStart.reserve(MaxPiecesPerChunk + 1);
  const uint32_t* const Choice = FChoice.data();
  {
    int32_t InPiece = PieceSymbols;
    uint16_t* C = nullptr;
    for (int32_t I = Begin; I < End;) {
      if (InPiece == PieceSymbols) {
        PieceStart.push_back(I);
        Counts.resize(Counts.size() + SymbolKinds);
        Extra.push_back(0);
        C = Counts.data() + Counts.size() - SymbolKinds;
        InPiece = 0;
      }
      const uint32_t Step = Choice[I - FChunkBegin];
      const int32_t Len = LengthOf(Step);
      if (Len == 1) {
        ++C[FWindow[I]];
      } else {
        const int32_t LCode = TzqHuffman::LengthCode(Len - MinMatch);
        const int32_t DCode = TzqHuffman::DistanceCode(DistanceOf(Step) - 1);
        ++C[LCode];
        ++C[LitLenCount + DCode];
        Extra.back() += TzqHuffman::LengthExtraBits(LCode) + TzqHuffman::DistanceExtraBits(DCode);
      }
      ++InPiece;
      I += Len;
    }
  }
  const int32_t Pieces = static_cast<int32_t>(PieceStart.size());
  PieceStart.push_back(End);
  if (Pieces <= 1) {
    FPlan.push_back({Begin, End});
    return;
  }

  // Shortest path over piece boundaries: Best[j] is the cheapest estimate
  // for the first j pieces, From[j] where its last block starts.
  const float* const Nlog = NLogN();
  std::vector<double> Best(static_cast<size_t>(Pieces) + 1, 0.0);
  std::vector<int32_t> From(static_cast<size_t>(Pieces) + 1, 0);
  int32_t Merged[SymbolKinds];
  for (int32_t J = 1; J <= Pieces; ++J) {
    std::fill(Merged, Merged + SymbolKinds, 0);
    double SumNlogN = 0;
    int32_t LitTotal = 1, DistTotal = 0, Used = 1, ExtraBits = 0;  // the end-of-block symbol
    Best[static_cast<size_t>(J)] = 1e300;
    for (int32_t K = J - 1; K >= 0 && K >= J - MaxPieces; --K) {
      const uint16_t* C = Counts.data() + static_cast<size_t>(K) * SymbolKinds;
      for (int32_t S = 0; S < SymbolKinds; ++S) {
        if (C[S] == 0) continue;
        const int32_t Old = Merged[S];
        const int32_t New = Old + C[S];
        Merged[S] = New;
        SumNlogN += Nlog[New] - Nlog[Old];
        if (Old == 0) ++Used;
        (S < LitLenCount ? LitTotal : DistTotal) += C[S];
      }
      ExtraBits += Extra[static_cast<size_t>(K)];
      // Entropy of each alphabet, plus the extra bits, plus a code table of
      // about four bits per used symbol.
      const double Bits = Nlog[LitTotal] + Nlog[DistTotal] - SumNlogN + ExtraBits + 120.0 + 4.0 * Used;
      const double Total = Best[static_cast<size_t>(K)] + Bits;
      if (Total < Best[static_cast<size_t>(J)]) {
        Best[static_cast<size_t>(J)] = Total;
        From[static_cast<size_t>(J)] = K;
      }
    }
  }
  std::vector<int32_t> Cuts;
  for (int32_t J = Pieces; J > 0; J = From[static_cast<size_t>(J)]) Cuts.push_back(J);
  int32_t Prev = 0;
  for (auto It = Cuts.rbegin(); It != Cuts.rend(); ++It) {
    FPlan.push_back({PieceStart[static_cast<size_t>(Prev)], PieceStart[static_cast<size_t>(*It)]});
    Prev = *It;
  }
}

// ------------------------------------------------------------ writing

void TzqOptimalEngine::EmitBlock(bool AFinish) {
  const TzqBlockPlan& B = FPlan[FPlanNext];
  const int32_t Start = FEmitPos;
  const uint32_t* const Choice = FChoice.data();
  TzqHuffman& Encoder = *FBlockEncoder;
  TzqHuffman::TzqTally Tally = Encoder.BeginTally();
  int32_t I = Start;
  while (I < B.End && Tally.Count < TzqHuffman::BufferSize) {
    const uint32_t Step = Choice[I - FChunkBegin];
    const int32_t Len = LengthOf(Step);
    if (Len == 1)
      TzqHuffman::TallyLit(Tally, FWindow[I]);
    else
      TzqHuffman::TallyDist(Tally, DistanceOf(Step), Len);
    I += Len;
  }
  Encoder.EndTally(Tally);
  bool Last = false;
  if (I == B.End) {
    ++FPlanNext;
    Last = AFinish && FPlanNext == FPlan.size() && FChunkEnd == FEnd && FInputPos == FInputLimit;
    if (FPlanNext < FPlan.size()) FEmitPos = FPlan[FPlanNext].Begin;
  } else {
    FEmitPos = I;
  }
  const int32_t Length = I - Start;
  Encoder.FlushBlock(FWindowBuf, Length <= MaxStoredBlock ? Start : -1, Length, Last);
  if (Last) FFinalWritten = true;
}

}  // namespace zq
