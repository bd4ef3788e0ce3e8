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
// Parsing. Costs are in sixteenths of a bit (the code length of the symbol
// plus its extra bits). Given costs, the cheapest parse of a range is found
// backwards: the cost to the end from position i is the cheaper of a literal
// followed by the rest, and, for every length the cache offers at i, a match
// of that length with the nearest distance that reaches it. Every length is
// tried, not only the longest: a shorter match often lands where a better
// one starts. The lengths go eight at a time through vector lanes that keep
// only the least cost, so the pass stores for each position just the cost
// and whether a match won; which match, and how long, is found afterwards
// for the positions on the cheapest path alone. The first costs of a chunk
// are those of the block before it (in a stream's first chunk, of a greedy
// parse of the cached matches); each later pass prices the next one
// from the symbols the previous pass chose: by their code lengths, or, in
// the passes over a block before its last, by their shares of the block
// (log2 of total over count), whose fractions steer the passes better than
// whole code lengths do. Only the last pass over a block prices every
// length: the passes before it only steer the costs and the block
// boundaries, and do as well with fewer lengths: the pass over the chunk
// with the longest match's top eight, the others with every match's (or,
// at level 10, again the longest's).
//
// Blocks. After the passes over the whole chunk, the parse is cut into
// pieces of 2048 symbols, and the block boundaries are chosen among the
// piece boundaries by a shortest path whose edge weights estimate a block's
// size from the entropy of its symbols plus the size of a code table: blocks
// end where the statistics change, and stay whole (up to 65536 symbols)
// where one table serves both sides. Each block is then parsed again a few
// times with costs from its own symbols. The engine writes its blocks
// itself, with the shared code builder's codes and header writer: stored,
// fixed or dynamic, whichever is smallest, and a block's symbols in slices
// that each fit the emptied pending buffer.
#include "zqDeflateOptimalImpl.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// so that positions keep their tree slots. The window moves only once its
// history reaches 512 KiB: every move rebases all the tables.
constexpr int32_t HistoryBytes = 32768;
constexpr int32_t SlideAt = 16 * HistoryBytes;
static_assert(TzqOptimalEngine::WindowBytes == SlideAt + TzqOptimalEngine::ChunkSize);
// Word compares read up to 8 bytes past the last byte compared.
constexpr int32_t WindowSlack = 16;

constexpr int32_t LitLenCount = TzqHuffman::LiteralCount;
constexpr int32_t DistCount = TzqHuffman::DistanceCount;
constexpr int32_t SymbolKinds = LitLenCount + DistCount;

// A choice of the parser: length in bits 16..24, distance below (a literal
// is a choice of length 1). A cache entry and a chosen match add the
// distance symbol in bits 27..31, so that the passes over them need not
// look it up again.
constexpr uint32_t Pack(int32_t Length, int32_t Distance) {
  return (static_cast<uint32_t>(Length) << 16) | static_cast<uint32_t>(Distance);
}
inline uint32_t PackMatch(int32_t Length, int32_t Distance) {
  return Pack(Length, Distance) | (static_cast<uint32_t>(TzqHuffman::DistanceCode(Distance - 1)) << 27);
}
constexpr int32_t LengthOf(uint32_t Entry) { return static_cast<int32_t>((Entry >> 16) & 0x1FF); }
constexpr int32_t DistanceOf(uint32_t Entry) { return static_cast<int32_t>(Entry & 0xFFFF); }
constexpr int32_t DistanceSymbolOf(uint32_t Entry) { return static_cast<int32_t>(Entry >> 27); }
// A cache entry taken at a shorter length: a choice that keeps its distance
// symbol.
constexpr uint32_t ShortenedTo(uint32_t Entry, int32_t Length) {
  return (Entry & ~(0x1FFu << 16)) | (static_cast<uint32_t>(Length) << 16);
}
static_assert(TzqOptimalEngine::MaxDistance <= 0xFFFF && MaxMatch <= 0x1FF && DistCount <= 32);

// The parser prices lengths in groups of ParseLanes, each read as one row of
// length costs: the group ending at Top reads the rows from RowOffset(Top),
// against the costs ahead from RowStart(Top). From MinMatch + ParseLanes - 1
// on, those are the lengths Top - ParseLanes + 1 .. Top themselves; a group
// ending lower starts at MinMatch instead, in a short row of its own that
// prices the lengths above Top out of reach.
constexpr int32_t ParseLanes = 8;
constexpr int32_t ShortTops = ParseLanes - 1;  // Top = MinMatch .. MinMatch + ShortTops - 1
// The short rows, then the cost of every length L from MinMatch on at
// LongRows + L.
constexpr int32_t LongRows = ShortTops * ParseLanes - MinMatch;
constexpr int32_t LengthRowsSize = LongRows + MaxMatch + 1;
constexpr int32_t RowOffset(int32_t Top) {
  return Top >= MinMatch + ShortTops ? LongRows + Top - ParseLanes + 1 : (Top - MinMatch) * ParseLanes;
}
constexpr int32_t RowStart(int32_t Top) { return std::max(MinMatch, Top - ParseLanes + 1); }
static_assert(RowOffset(MinMatch + ShortTops) == LongRows + MinMatch && RowStart(MinMatch + ShortTops) == MinMatch);

// Blocks are chosen among boundaries every PieceSymbols symbols, at most
// MaxPieces pieces to a block.
constexpr int32_t PieceSymbols = 2048;
constexpr int32_t MaxPieces = 32;
constexpr int32_t MaxBlockSymbols = PieceSymbols * MaxPieces;
constexpr int32_t MaxPiecesPerChunk = TzqOptimalEngine::ChunkSize / PieceSymbols + 1;

// A block's symbols go out in slices, each into the emptied pending buffer:
// the slice, with a block header before it, must fit. The deflater's buffer
// holds two stored blocks of full length.
constexpr int32_t SliceSymbols = 16384;
constexpr int32_t MaxHeaderBits = 3 + 14 + 3 * format::CodeLenAlphabetSize +
                                  (format::NumLitLenSymbols + format::NumDistSymbols) * (7 + 7);
static_assert((int64_t{SliceSymbols} * format::MaxMatchBits + MaxHeaderBits + 64) / 8 <= 2 * (MaxStoredBlock + 5));
constexpr int32_t StoredHeaderBytes = 5;

struct TzqLevelEffort {
  int32_t MaxDepth, NiceLength, ChunkPasses, BlockPasses;
  // How the passes over a block before its last price lengths.
  TzqOptimalEngine::TzqPricing SteerPricing;
};
// A pass over the data takes about an eighth of level 10's time, and each
// one gains less than the one before. A deeper search buys back much of
// what a pass fewer gives away, for little time: most walks end well before
// the depth does. Below 258, a nice length leaves more positions inside
// long matches unsearched, and the parser fewer lengths to price. Level
// 10 steers its blocks with the cheapest pricing, and searches least.
constexpr TzqLevelEffort Efforts[3] = {
    {24, 96, 1, 2, TzqOptimalEngine::prLongest},
    {64, 200, 1, 3, TzqOptimalEngine::prTops},
    {100, 258, 1, 4, TzqOptimalEngine::prTops},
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

// Walks the tree of Pos. Entry: Pos has at least 4 bytes ahead, Nice <=
// MaxLen <= the bytes ahead. With Record, writes to Out every match longer
// than BestLen (and than each one before it) and returns the end of what it
// wrote. With Insert, Pos becomes the root, the walk splitting the tree
// around it. The walk stops at a match of Nice bytes (an inserted node takes
// over that node's subtrees), after Depth nodes, or at the first node too far
// back (the open subtrees end there).
//
// Every node is compared from its first byte. In an exact tree the bytes a
// node shares with both bounds of the walk could be skipped; but a node
// that took over subtrees at a nice length, or with fewer bytes ahead near
// the end of a chunk, sorts only approximately, and a skipped byte could
// then differ. Compared in full, every match is real whatever the tree
// looks like; an approximate tree only costs candidates.
template <bool Record, bool Insert>
inline uint32_t* TreeWalk(const uint8_t* W, int32_t* Head4, int32_t* Child, int32_t Pos, int32_t MaxLen,
                          int32_t Nice, int32_t Depth, int32_t BestLen, uint32_t* Out) {
  const uint32_t H = Hash4(W + Pos);
  int32_t Cur = Head4[H];
  int32_t Unused[2];
  int32_t* PendingLt = Unused;
  int32_t* PendingGt = Unused + 1;
  if constexpr (Insert) {
    Head4[H] = Pos;
    PendingLt = Child + 2 * (Pos & SlotMask);
    PendingGt = PendingLt + 1;
  }
  if (Pos - Cur > TzqOptimalEngine::MaxDistance) {
    *PendingLt = NoPos;
    *PendingGt = NoPos;
    return Out;
  }
  const uint8_t* const In = W + Pos;
  for (;;) {
    const uint8_t* const M = W + Cur;
    int32_t* const Node = Child + 2 * (Cur & SlotMask);
    const int32_t Len = Extend(In, M, 0, MaxLen);
    if constexpr (Record) {
      if (Len > BestLen) {
        BestLen = Len;
        *Out++ = PackMatch(Len, Pos - Cur);
      }
    }
    if (Len >= Nice) {
      *PendingLt = Node[0];
      *PendingGt = Node[1];
      return Out;
    }
    if (M[Len] < In[Len]) {
      if constexpr (Insert) {
        *PendingLt = Cur;
        PendingLt = Node + 1;
      }
      Cur = Node[1];
    } else {
      if constexpr (Insert) {
        *PendingGt = Cur;
        PendingGt = Node;
      }
      Cur = Node[0];
    }
    if (--Depth == 0 || Pos - Cur > TzqOptimalEngine::MaxDistance) {
      *PendingLt = NoPos;
      *PendingGt = NoPos;
      return Out;
    }
  }
}

// n * log2(n) for the symbol counts of a block.
const float* NLogN() {
  static const std::vector<float> Table = [] {
    std::vector<float> T(MaxBlockSymbols + 2);
    for (size_t N = 1; N < T.size(); ++N) T[N] = static_cast<float>(static_cast<double>(N) * std::log2(N));
    return T;
  }();
  return Table.data();
}

}  // namespace

// Cost in sixteenths of a bit of every literal, every match length (symbol
// and extra bits) and every distance symbol (with its extra bits); length
// costs laid out in rows for the parser (RowOffset).
struct TzqOptimalEngine::TzqCostModel {
  static constexpr int32_t CostScale = 16;
  // No symbol costs 32 bits a byte, so this is far above any cost to the
  // end of a chunk, and adding two such costs to it still fits.
  static constexpr int32_t Unreachable = 1 << 29;
  static_assert(int64_t{ChunkSize} * 32 * CostScale * 4 <= Unreachable);
  int32_t Literal[256];
  int32_t Distance[DistCount];
  int32_t LengthRows[LengthRowsSize];

  int32_t Length(int32_t L) const { return LengthRows[LongRows + L]; }

  // From code lengths; a symbol without a code gets the price of a long one.
  void SetFromLengths(const uint8_t* LitLenLengths, const uint8_t* DistLengths) {
    constexpr int32_t Unused = 13;
    int32_t Lit[LitLenCount], Dist[DistCount];
    for (int32_t S = 0; S < LitLenCount; ++S) Lit[S] = (LitLenLengths[S] != 0 ? LitLenLengths[S] : Unused) * CostScale;
    for (int32_t S = 0; S < DistCount; ++S) Dist[S] = (DistLengths[S] != 0 ? DistLengths[S] : Unused) * CostScale;
    SetFromSymbolCosts(Lit, Dist);
  }
  // From counts: a symbol costs what its share of the block says,
  // log2(total / count), fractions included.
  void SetFromCounts(const int32_t* LitFreq, const int32_t* DistFreq) {
    int32_t Lit[LitLenCount], Dist[DistCount];
    auto Fill = [](const int32_t* Freq, int32_t N, int32_t* Cost) {
      int64_t Total = 0;
      for (int32_t S = 0; S < N; ++S) Total += Freq[S];
      const double LogTotal = std::log2(static_cast<double>(std::max<int64_t>(Total, 1)));
      const int32_t Absent = static_cast<int32_t>((LogTotal + 2) * CostScale);
      for (int32_t S = 0; S < N; ++S)
        Cost[S] = Freq[S] == 0 ? Absent
                               : static_cast<int32_t>(std::max(1.0, LogTotal - std::log2(static_cast<double>(Freq[S]))) *
                                                      CostScale);
    };
    Fill(LitFreq, LitLenCount, Lit);
    Fill(DistFreq, DistCount, Dist);
    SetFromSymbolCosts(Lit, Dist);
  }
  void SetFromSymbolCosts(const int32_t* Lit, const int32_t* Dist) {
    for (int32_t B = 0; B < 256; ++B) Literal[B] = Lit[B];
    for (int32_t L = MinMatch; L <= MaxMatch; ++L) {
      const int32_t Code = TzqHuffman::LengthCode(L - MinMatch);
      LengthRows[LongRows + L] = Lit[Code] + TzqHuffman::LengthExtraBits(Code) * CostScale;
    }
    for (int32_t Top = MinMatch; Top < MinMatch + ShortTops; ++Top)
      for (int32_t K = 0; K < ParseLanes; ++K)
        LengthRows[RowOffset(Top) + K] = MinMatch + K <= Top ? Length(MinMatch + K) : Unreachable;
    for (int32_t D = 0; D < DistCount; ++D) Distance[D] = Dist[D] + TzqHuffman::DistanceExtraBits(D) * CostScale;
  }
};

TzqOptimalEngine::TzqOptimalEngine(TzqDeflateBuffer* APendingBuf)
    : FWindowBuf(WindowBytes + WindowSlack),
      FWindow(FWindowBuf.data()),
      FHead4(size_t{1} << Hash4Bits),
      FHead3(size_t{1} << Hash3Bits),
      FChild(2 * SlotCount),
      FCache(new uint32_t[CacheEntries]),
      FFirstMatch(new uint32_t[ChunkSize + 1]),
      FCost(new int32_t[ChunkSize + 1 + ParseLanes]),
      FChoice(new uint32_t[ChunkSize + 1]),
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
  FDeferred = 0;
  FHaveLastCounts = false;
  FFinalWritten = false;
  FPlan.clear();
  FPlanNext = 0;
  FChunkBegin = FChunkEnd = FEmitPos = 0;
  FBlockOpen = false;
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
  // The last positions wait for the input that completes them, as those at
  // the end of a chunk do.
  FDeferred = std::max(0, N - FNiceLength + 1);
  InsertHistory(0, FDeferred);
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
  for (int32_t P = From; P < To; ++P) {
    const int32_t MaxLen = std::min(MaxMatch, FEnd - P);
    Head3[Hash3(FWindow + P)] = P;
    TreeWalk<false, true>(FWindow, FHead4.data(), FChild.data(), P, MaxLen, std::min(FNiceLength, MaxLen), FMaxDepth,
                          0, nullptr);
  }
}

void TzqOptimalEngine::Configure(int32_t Level) {
  const TzqLevelEffort& E = Efforts[Level - FirstLevel];
  FMaxDepth = E.MaxDepth;
  FNiceLength = E.NiceLength;
  FChunkPasses = E.ChunkPasses;
  FBlockPasses = E.BlockPasses;
  FSteerPricing = E.SteerPricing;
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
  FDeferred -= Delta;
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
      OptimizeChunk(std::min(FEnd, FPos + ChunkSize), FlushNow && FEnd - FPos <= ChunkSize);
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

int32_t TzqOptimalEngine::FindMatches(int32_t End, bool AFinal) {
  uint8_t* const W = FWindow;
  int32_t* const Head3 = FHead3.data();
  int32_t* const Head4 = FHead4.data();
  int32_t* const Child = FChild.data();
  uint32_t* const Cache = FCache.get();
  uint32_t* const CacheStop = Cache + (CacheEntries - (MaxMatch + 1));
  uint32_t* const First = FFirstMatch.get();
  const int32_t Begin = FPos;
  const int32_t Depth = FMaxDepth;
  const bool Matching = FStrategy != csHuffman;
  // Positions left out of the trees at the end of the last chunk go in now,
  // with the bytes that have arrived behind them.
  if (Matching) {
    for (int32_t Q = FDeferred; Q < Begin; ++Q) {
      const int32_t QMax = std::min(MaxMatch, End - Q);
      if (QMax < 4) continue;
      Head3[Hash3(W + Q)] = Q;
      TreeWalk<false, true>(W, Head4, Child, Q, QMax, std::min(FNiceLength, QMax), Depth, 0, nullptr);
    }
  }
  // Near the end of a chunk that more data follows, positions are searched
  // but not inserted: inserted with fewer bytes ahead than the nice length,
  // a node would sort only roughly and cost later searches candidates.
  const int32_t DeferFrom = AFinal ? End : std::max(Begin, End - FNiceLength + 1);
  FDeferred = DeferFrom;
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
      *Out++ = PackMatch(MinMatch, P - Near);
      Best = MinMatch;
    }
    if (P < DeferFrom)
      Out = TreeWalk<true, true>(W, Head4, Child, P, MaxLen, Nice, Depth, Best, Out);
    else
      Out = TreeWalk<true, false>(W, Head4, Child, P, MaxLen, Nice, Depth, Best, Out);
    const int32_t Longest = Out > Cache + First[P - Begin] ? LengthOf(Out[-1]) : 0;
    if (Longest >= Nice) {
      // The positions a long match covers are inserted only.
      for (int32_t K = 1; K < Longest; ++K) {
        const int32_t Q = P + K;
        First[Q - Begin] = static_cast<uint32_t>(Out - Cache);
        const int32_t QMax = std::min(MaxMatch, End - Q);
        if (QMax < 4) continue;
        Head3[Hash3(W + Q)] = Q;
        if (Q < DeferFrom) TreeWalk<false, true>(W, Head4, Child, Q, QMax, std::min(FNiceLength, QMax), Depth, 0, nullptr);
      }
      P += Longest;
    } else {
      ++P;
    }
  }
  First[P - Begin] = static_cast<uint32_t>(Out - Cache);
  // A chunk cut short by a full cache leaves its last positions for the
  // next one, which searches and inserts them itself.
  FDeferred = std::min(FDeferred, P);
  return P;
}

// ------------------------------------------------------------ parsing

namespace {

// ------------------------------------------------------------ the backward pass

#if defined(__GNUC__)
#define ZQ_PARSE_INLINE inline __attribute__((always_inline))
#else
#define ZQ_PARSE_INLINE inline
#endif
#if defined(__GNUC__) && defined(__x86_64__) && defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector) && __has_builtin(__builtin_cpu_supports)
#define ZQ_PARSE_AVX2 1
#endif
#endif
#ifndef ZQ_PARSE_AVX2
#define ZQ_PARSE_AVX2 0
#endif

constexpr int32_t Lanes = ParseLanes;
// Until the path is known, a chosen match has neither length nor distance.
constexpr uint32_t Unresolved = 0;
static_assert(Pack(1, 0) == 1u << 16);

// The least cost seen in each of eight lanes: lane K takes the K-th length
// of each group. Two SSE2 registers, or, in plain C++, an array.
static_assert(Lanes == 8);
#if defined(__SSE2__)
ZQ_PARSE_INLINE __m128i MinLanes(__m128i A, __m128i B) {
  const __m128i Lower = _mm_cmplt_epi32(B, A);
  return _mm_or_si128(_mm_and_si128(Lower, B), _mm_andnot_si128(Lower, A));
}
struct TzqLaneMin {
  __m128i Least[2] = {_mm_set1_epi32(INT32_MAX), _mm_set1_epi32(INT32_MAX)};
  // One group of one match: LengthCost and Rest point at its first length.
  ZQ_PARSE_INLINE void Add(const int32_t* LengthCost, const int32_t* Rest, int32_t DistCost) {
    const __m128i D = _mm_set1_epi32(DistCost);
    for (int32_t H = 0; H < 2; ++H) {
      const __m128i C = _mm_add_epi32(
          _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(LengthCost + 4 * H)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(Rest + 4 * H))),
          D);
      Least[H] = MinLanes(Least[H], C);
    }
  }
  ZQ_PARSE_INLINE int32_t Min() const {
    __m128i M = MinLanes(Least[0], Least[1]);
    M = MinLanes(M, _mm_shuffle_epi32(M, _MM_SHUFFLE(1, 0, 3, 2)));
    M = MinLanes(M, _mm_shuffle_epi32(M, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(M);
  }
};
#else
struct TzqLaneMin {
  int32_t Least[Lanes] = {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
  void Add(const int32_t* LengthCost, const int32_t* Rest, int32_t DistCost) {
    for (int32_t K = 0; K < Lanes; ++K) Least[K] = std::min(Least[K], LengthCost[K] + Rest[K] + DistCost);
  }
  int32_t Min() const { return *std::min_element(Least, Least + Lanes); }
};
#endif

#if ZQ_PARSE_AVX2
// The same in one 256-bit register, written as a plain vector so that it
// compiles to AVX2 inside the AVX2 copy of the pass (and is used nowhere
// else).
struct TzqLaneMinWide {
  typedef int32_t TzqVector __attribute__((vector_size(4 * Lanes)));
  TzqVector Least = TzqVector{} + INT32_MAX;
  // A becomes the lane-wise lesser of A and B. (Vectors go by reference:
  // passed by value, their ABI would depend on the target.)
  // Written as a selection, which compilers turn into one lane-wise
  // minimum; as masks, one of them kept a compare and a blend.
  ZQ_PARSE_INLINE static void Lower(TzqVector& A, const TzqVector& B) { A = B < A ? B : A; }
  ZQ_PARSE_INLINE void Add(const int32_t* LengthCost, const int32_t* Rest, int32_t DistCost) {
    TzqVector L, R;
    std::memcpy(&L, LengthCost, sizeof L);
    std::memcpy(&R, Rest, sizeof R);
    const TzqVector C = L + R + DistCost;
    Lower(Least, C);
  }
  ZQ_PARSE_INLINE int32_t Min() const {
    TzqVector M = Least;
    TzqVector S = __builtin_shufflevector(M, M, 4, 5, 6, 7, 0, 1, 2, 3);
    Lower(M, S);
    S = __builtin_shufflevector(M, M, 2, 3, 0, 1, 6, 7, 4, 5);
    Lower(M, S);
    S = __builtin_shufflevector(M, M, 1, 0, 3, 2, 5, 4, 7, 6);
    Lower(M, S);
    return M[0];
  }
};
#endif

// What the backward pass reads and writes: LengthRows as the cost model
// lays them out (RowOffset, RowStart), and Cost readable up to ParseLanes
// entries past the end of the range.
struct TzqParseTables {
  const uint8_t* Window;
  const uint32_t* Cache;
  const uint32_t* First;
  const int32_t* Literal;
  const int32_t* LengthRows;
  const int32_t* Distance;
  int32_t* Cost;
  uint32_t* Choice;
};

// Cost[i] becomes the cheapest cost from i to End and Choice[i] a literal
// or Unresolved: every length of every cached match is priced with that
// match's distance, in groups of Lanes lengths ending at the match's length
// and running down (with prTops, only the group ending at each match's
// length; with prLongest, only that of the longest match). A group may reach below the lengths the match adds (a
// shorter piece of a farther match is still a valid match), which keeps the
// loop free of remainders and of branches. No group reads a cost less than
// MinMatch ahead: those were stored a moment ago, and a wide load that
// overlaps a store in flight waits for it.
template <class TzqLaneMinT, TzqOptimalEngine::TzqPricing Pricing>
ZQ_PARSE_INLINE void ParseBackward(const TzqParseTables& T, int32_t Base, int32_t Begin, int32_t End) {
  const uint8_t* const W = T.Window;
  int32_t* const Cost = T.Cost;
  uint32_t* const Choice = T.Choice;
  const uint32_t* const Cache = T.Cache;
  const uint32_t* const First = T.First;
  const int32_t* const Rows = T.LengthRows;
  const int32_t* const LiteralCost = T.Literal;
  const int32_t* const DistanceCost = T.Distance;
  Cost[End - Base] = 0;
  // The cost just stored, kept in a register: read back from memory, each
  // position would wait for its neighbour's store.
  int32_t Next = 0;
  for (int32_t I = End - 1; I >= Begin; --I) {
    const int32_t R = I - Base;
    const int32_t Literal = Next + LiteralCost[W[I]];
    int32_t Best = Literal;
    uint32_t Step = Pack(1, 0);
    const uint32_t* Match = Cache + First[R];
    const uint32_t* const MatchEnd = Cache + First[R + 1];
    const int32_t Room = End - I;
    if (Match != MatchEnd && Room >= MinMatch) {
      const int32_t* const Ahead = Cost + R;
      TzqLaneMinT Least;
      int32_t Len = MinMatch;
      if constexpr (Pricing == TzqOptimalEngine::prLongest) Match = MatchEnd - 1;
      for (; Match != MatchEnd; ++Match) {
        const int32_t Reach = std::min(LengthOf(*Match), Room);
        const int32_t DistCost = DistanceCost[DistanceSymbolOf(*Match)];
        if constexpr (Pricing == TzqOptimalEngine::prAll) {
          for (int32_t Top = Reach; Top >= Len; Top -= Lanes)
            Least.Add(Rows + RowOffset(Top), Ahead + RowStart(Top), DistCost);
        } else {
          Least.Add(Rows + RowOffset(Reach), Ahead + RowStart(Reach), DistCost);
        }
        Len = Reach + 1;
        if (Reach == Room) break;
      }
      const int32_t MatchCost = Least.Min();
      // A literal choice is 1 << 16 and Unresolved is 0: no branch.
      Step = static_cast<uint32_t>(MatchCost >= Literal) << 16;
      Best = std::min(MatchCost, Literal);
    }
    Cost[R] = Best;
    Choice[R] = Step;
    Next = Best;
  }
}

template <TzqOptimalEngine::TzqPricing Pricing>
void ParseBackwardPlain(const TzqParseTables& T, int32_t Base, int32_t Begin, int32_t End) {
  ParseBackward<TzqLaneMin, Pricing>(T, Base, Begin, End);
}

#if ZQ_PARSE_AVX2
template <TzqOptimalEngine::TzqPricing Pricing>
__attribute__((target("avx2"))) void ParseBackwardAvx2(const TzqParseTables& T, int32_t Base, int32_t Begin,
                                                         int32_t End) {
  ParseBackward<TzqLaneMinWide, Pricing>(T, Base, Begin, End);
}
#endif

template <TzqOptimalEngine::TzqPricing Pricing>
void ParseBackwardBest(const TzqParseTables& T, int32_t Base, int32_t Begin, int32_t End) {
#if ZQ_PARSE_AVX2
  static const bool HasAvx2 = __builtin_cpu_supports("avx2");
  if (HasAvx2) {
    ParseBackwardAvx2<Pricing>(T, Base, Begin, End);
    return;
  }
#endif
  ParseBackwardPlain<Pricing>(T, Base, Begin, End);
}

}  // namespace

void TzqOptimalEngine::ParseRange(int32_t Begin, int32_t End, const TzqCostModel& M, TzqPricing Pricing,
                                  TzqSymbolCounts& Counts) {
  const int32_t Base = FChunkBegin;
  int32_t* const Cost = FCost.get();
  // The short rows read up to ParseLanes costs past the end; those lanes
  // are out of reach, but they must hold numbers that cannot overflow.
  std::fill(Cost + (End - Base) + 1, Cost + (End - Base) + 1 + ParseLanes, 0);
  uint32_t* const Choice = FChoice.get();
  const uint32_t* const Cache = FCache.get();
  const uint32_t* const First = FFirstMatch.get();
  const TzqParseTables T{FWindow, Cache, First, M.Literal, M.LengthRows, M.Distance, Cost, Choice};
  switch (Pricing) {
    case prAll:
      ParseBackwardBest<prAll>(T, Base, Begin, End);
      break;
    case prTops:
      ParseBackwardBest<prTops>(T, Base, Begin, End);
      break;
    case prLongest:
      ParseBackwardBest<prLongest>(T, Base, Begin, End);
      break;
  }
  // The path from Begin: a chosen match is one, at one length, that gives
  // the cost it was chosen for. The longest match at its full length
  // usually does, so the search starts there and runs down. The symbols are
  // counted on the way, for the next pass's prices or the block's codes.
  Counts.Start();
  for (int32_t I = Begin; I < End;) {
    const int32_t R = I - Base;
    if (Choice[R] != Unresolved) {
      ++Counts.Lit[FWindow[I]];
      ++I;
      continue;
    }
    const int32_t* const Ahead = Cost + R;
    const int32_t Room = End - I;
    int32_t L = 0;
    const uint32_t* Match = Cache + First[R + 1];
    do {
      --Match;
      assert(Match >= Cache + First[R]);
      const int32_t Rest = Cost[R] - M.Distance[DistanceSymbolOf(*Match)];
      for (L = std::min(LengthOf(*Match), Room); L >= MinMatch && M.Length(L) + Ahead[L] != Rest; --L) {
      }
    } while (L < MinMatch);
    Choice[R] = ShortenedTo(*Match, L);
    ++Counts.Lit[TzqHuffman::LengthCode(L - MinMatch)];
    ++Counts.Dist[DistanceSymbolOf(*Match)];
    I += L;
  }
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

void TzqOptimalEngine::OptimizeChunk(int32_t End, bool AFinal) {
  const int32_t Begin = FPos;
  FChunkBegin = Begin;
  End = FindMatches(End, AFinal);
  FChunkEnd = End;

  auto Reprice = [&](const TzqSymbolCounts& Counts, bool Entropy) {
    if (Entropy) {
      FCosts->SetFromCounts(Counts.Lit, Counts.Dist);
      return;
    }
    LoadCounts(FCodeBuilder->LiteralTree(), Counts.Lit, LitLenCount);
    LoadCounts(FCodeBuilder->DistanceTree(), Counts.Dist, DistCount);
    FCodeBuilder->LiteralTree().Build();
    FCodeBuilder->DistanceTree().Build();
    FCosts->SetFromLengths(FCodeBuilder->LiteralTree().CodeLengths().data(),
                           FCodeBuilder->DistanceTree().CodeLengths().data());
    FCodeBuilder->Reset();
  };

  // The first prices are the last block's: the data just before describes
  // this chunk far better than a guess does, and steers the pass over it to
  // better block boundaries. The first chunk of a stream takes the longest
  // match wherever there is one, and prices that.
  TzqSymbolCounts Counts;
  if (FHaveLastCounts && FChunkPasses > 0) {
    Counts = FLastCounts;
  } else {
    Counts.Start();
    uint32_t* const Choice = FChoice.get();
    const uint32_t* const Cache = FCache.get();
    const uint32_t* const First = FFirstMatch.get();
    for (int32_t I = Begin; I < End;) {
      const int32_t R = I - Begin;
      if (First[R + 1] != First[R]) {
        const uint32_t Longest = Cache[First[R + 1] - 1];
        Choice[R] = Longest;
        ++Counts.Lit[TzqHuffman::LengthCode(LengthOf(Longest) - MinMatch)];
        ++Counts.Dist[DistanceSymbolOf(Longest)];
        I += LengthOf(Longest);
      } else {
        Choice[R] = Pack(1, 0);
        ++Counts.Lit[FWindow[I]];
        ++I;
      }
    }
  }
  for (int32_t Pass = 0; Pass < FChunkPasses; ++Pass) {
    Reprice(Counts, false);
    ParseRange(Begin, End, *FCosts, prLongest, Counts);
  }
  ChooseBlocks(Begin, End);
  for (TzqBlockPlan& B : FPlan) {
    for (int32_t Pass = 0; Pass < FBlockPasses; ++Pass) {
      const bool Last = Pass + 1 == FBlockPasses;
      Reprice(B.Counts, !Last);
      ParseRange(B.Begin, B.End, *FCosts, Last ? prAll : FSteerPricing, B.Counts);
    }
  }
  FLastCounts = FPlan.back().Counts;
  FHaveLastCounts = true;
  FPlanNext = 0;
  FBlockOpen = false;
}

// ------------------------------------------------------------ block boundaries

void TzqOptimalEngine::ChooseBlocks(int32_t Begin, int32_t End) {
  FPlan.clear();
  // Pieces of PieceSymbols symbols: where each starts, its symbols with
  // their counts (symbol above, count below; distance symbols after the
  // literal/length ones), and its extra bits.
  std::vector<int32_t> PieceStart;
  std::vector<uint32_t> Counts;
  std::vector<uint32_t> PieceFirst;
  std::vector<int32_t> Extra;
  PieceStart.reserve(MaxPiecesPerChunk + 1);
  const uint32_t* const Choice = FChoice.get();
  int32_t Dense[SymbolKinds] = {};
  auto ClosePiece = [&] {
    for (int32_t S = 0; S < SymbolKinds; ++S) {
      if (Dense[S] == 0) continue;
      Counts.push_back((static_cast<uint32_t>(S) << 16) | static_cast<uint32_t>(Dense[S]));
      Dense[S] = 0;
    }
    PieceFirst.push_back(static_cast<uint32_t>(Counts.size()));
  };
  PieceFirst.push_back(0);
  int32_t InPiece = 0;
  for (int32_t I = Begin; I < End;) {
    if (InPiece == 0) {
      PieceStart.push_back(I);
      Extra.push_back(0);
    }
    const uint32_t Step = Choice[I - FChunkBegin];
    const int32_t Len = LengthOf(Step);
    if (Len == 1) {
      ++Dense[FWindow[I]];
    } else {
      const int32_t LCode = TzqHuffman::LengthCode(Len - MinMatch);
      const int32_t DCode = DistanceSymbolOf(Step);
      ++Dense[LCode];
      ++Dense[LitLenCount + DCode];
      Extra.back() += TzqHuffman::LengthExtraBits(LCode) + TzqHuffman::DistanceExtraBits(DCode);
    }
    I += Len;
    if (++InPiece == PieceSymbols) {
      ClosePiece();
      InPiece = 0;
    }
  }
  if (InPiece != 0) ClosePiece();
  const int32_t Pieces = static_cast<int32_t>(PieceStart.size());
  PieceStart.push_back(End);
  // A block starts with the counts of its pieces.
  auto AddBlock = [&](int32_t FromPiece, int32_t ToPiece) {
    TzqBlockPlan& B = FPlan.emplace_back();
    B.Begin = PieceStart[static_cast<size_t>(FromPiece)];
    B.End = PieceStart[static_cast<size_t>(ToPiece)];
    B.Counts.Start();
    for (uint32_t C = PieceFirst[static_cast<size_t>(FromPiece)]; C < PieceFirst[static_cast<size_t>(ToPiece)]; ++C) {
      const uint32_t S = Counts[C] >> 16;
      const int32_t N = static_cast<int32_t>(Counts[C] & 0xFFFF);
      if (S < LitLenCount)
        B.Counts.Lit[S] += N;
      else
        B.Counts.Dist[S - LitLenCount] += N;
    }
  };
  if (Pieces <= 1) {
    AddBlock(0, Pieces);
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
      const uint32_t* C = Counts.data() + PieceFirst[static_cast<size_t>(K)];
      const uint32_t* const CEnd = Counts.data() + PieceFirst[static_cast<size_t>(K) + 1];
      for (; C != CEnd; ++C) {
        const uint32_t S = *C >> 16;
        const int32_t N = static_cast<int32_t>(*C & 0xFFFF);
        const int32_t Old = Merged[S];
        const int32_t New = Old + N;
        Merged[S] = New;
        SumNlogN += Nlog[New] - Nlog[Old];
        if (Old == 0) ++Used;
        (S < LitLenCount ? LitTotal : DistTotal) += N;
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
    AddBlock(Prev, *It);
    Prev = *It;
  }
}

// ------------------------------------------------------------ writing

void TzqOptimalEngine::BeginBlock(const TzqBlockPlan& B, bool Last) {
  const int32_t* const LitFreq = B.Counts.Lit;
  const int32_t* const DistFreq = B.Counts.Dist;
  int64_t Extra = 0;
  for (int32_t Code = format::FirstLengthSymbol; Code < LitLenCount; ++Code)
    Extra += int64_t{LitFreq[Code]} * TzqHuffman::LengthExtraBits(Code);
  for (int32_t Code = 0; Code < DistCount; ++Code) Extra += int64_t{DistFreq[Code]} * TzqHuffman::DistanceExtraBits(Code);

  TzqHuffman& C = *FCodeBuilder;
  C.Reset();
  TzqHuffmanTree& LitTree = C.LiteralTree();
  TzqHuffmanTree& DistTree = C.DistanceTree();
  TzqHuffmanTree& LenTree = C.BitLengthTree();
  LoadCounts(LitTree, LitFreq, LitLenCount);
  LoadCounts(DistTree, DistFreq, DistCount);
  LitTree.Build();
  DistTree.Build();
  LitTree.CountLengthSymbols(LenTree);
  DistTree.CountLengthSymbols(LenTree);
  LenTree.Build();
  const uint8_t* LenLengths = LenTree.CodeLengths().data();
  int32_t LenCodeCount = 4;
  for (int32_t R = format::CodeLenAlphabetSize - 1; R >= 4; --R) {
    if (LenLengths[format::CodeLengthOrder[R]] != 0) {
      LenCodeCount = R + 1;
      break;
    }
  }
  // Sizes in bits of the two coded forms (the repeat codes' extra bits in
  // the header left out, as the shared encoder leaves them out) and of the
  // stored form.
  int64_t DynamicBits = 3 + 14 + 3 * LenCodeCount + LenTree.EncodedBitCount() + Extra;
  int64_t FixedBits = 3 + Extra;
  const uint8_t* LitLengths = LitTree.CodeLengths().data();
  const uint8_t* DistLengths = DistTree.CodeLengths().data();
  for (int32_t S = 0; S < LitLenCount; ++S) {
    DynamicBits += int64_t{LitFreq[S]} * LitLengths[S];
    FixedBits += int64_t{LitFreq[S]} * format::FixedLitLenLength(S);
  }
  for (int32_t S = 0; S < DistCount; ++S) {
    DynamicBits += int64_t{DistFreq[S]} * DistLengths[S];
    FixedBits += int64_t{DistFreq[S]} * format::FixedDistLength;
  }
  const int64_t Length = B.End - B.Begin;
  const int64_t StoredBits =
      8 * (Length + StoredHeaderBytes * ((Length + MaxStoredBlock - 1) / MaxStoredBlock)) + 7;

  FBlockOpen = true;
  FBlockLast = Last;
  FEmitPos = B.Begin;
  FBlockStored = StoredBits < std::min(DynamicBits, FixedBits);
  if (FBlockStored) return;

  const uint16_t* LitCodes;
  const uint8_t* LitLens;
  const uint16_t* DistCodes;
  const uint8_t* DistLens;
  if (FixedBits <= DynamicBits) {
    FPendingBuf->WriteBits(Last ? 3 : 2, 3);
    LitCodes = reinterpret_cast<const uint16_t*>(TzqHuffman::FixedLiteralCodes().data());
    LitLens = TzqHuffman::FixedLiteralLengths().data();
    DistCodes = reinterpret_cast<const uint16_t*>(TzqHuffman::FixedDistanceCodes().data());
    DistLens = TzqHuffman::FixedDistanceLengths().data();
  } else {
    FPendingBuf->WriteBits(Last ? 5 : 4, 3);
    C.WriteTrees(LenCodeCount);
    LitCodes = reinterpret_cast<const uint16_t*>(LitTree.ReversedCodes().data());
    LitLens = LitLengths;
    DistCodes = reinterpret_cast<const uint16_t*>(DistTree.ReversedCodes().data());
    DistLens = DistLengths;
  }
  for (uint32_t V = 0; V < 256; ++V) {
    FLiteralBits[V] = LitCodes[V] | (static_cast<uint64_t>(LitLens[V]) << 32);
    const uint32_t Lc = static_cast<uint32_t>(TzqHuffman::LengthCode(static_cast<int32_t>(V)));
    const uint32_t LBits = static_cast<uint32_t>(TzqHuffman::LengthExtraBits(static_cast<int32_t>(Lc)));
    const uint32_t Bits = LitCodes[Lc] | ((V & ((1u << LBits) - 1)) << LitLens[Lc]);
    FLengthBits[V] = Bits | (static_cast<uint64_t>(LitLens[Lc] + LBits) << 32);
  }
  for (int32_t Dc = 0; Dc < DistCount; ++Dc)
    FDistanceBits[Dc] = DistCodes[Dc] | (static_cast<uint32_t>(DistLens[Dc]) << 16) |
                        (static_cast<uint32_t>(TzqHuffman::DistanceExtraBits(Dc)) << 24);
  FEndCode = LitCodes[TzqHuffman::EndOfBlock];
  FEndLength = LitLens[TzqHuffman::EndOfBlock];
}

// The symbols go through a 64-bit register as in the shared encoder: a
// match takes at most MaxMatchBits, and fewer than 8 bits stay behind after
// every symbol.
static_assert(7 + format::MaxMatchBits <= 64);
void TzqOptimalEngine::EmitBlock(bool AFinish) {
  const TzqBlockPlan& B = FPlan[FPlanNext];
  if (!FBlockOpen) {
    const bool Last = AFinish && FPlanNext + 1 == FPlan.size() && FChunkEnd == FEnd && FInputPos == FInputLimit;
    BeginBlock(B, Last);
  }
  if (FBlockStored) {
    const int32_t N = std::min(MaxStoredBlock, B.End - FEmitPos);
    FBlockEncoder->FlushStoredBlock(FWindowBuf, FEmitPos, N, FBlockLast && FEmitPos + N == B.End);
    FEmitPos += N;
  } else {
    const uint32_t* const Choice = FChoice.get();
    const uint8_t* const W = FWindow;
    using TzqBits = TzqDeflateBuffer;
    TzqBits::TzqBitState Out = FPendingBuf->BeginBits();
    TzqBits::FlushBytes(Out);
    int32_t I = FEmitPos;
    for (int32_t Left = SliceSymbols; I < B.End && Left > 0; --Left) {
      const uint32_t Step = Choice[I - FChunkBegin];
      const int32_t Len = LengthOf(Step);
      if (Len == 1) {
        const uint64_t E = FLiteralBits[W[I]];
        TzqBits::PutBits(Out, static_cast<uint32_t>(E), static_cast<uint32_t>(E >> 32));
      } else {
        assert(std::memcmp(W + I, W + I - DistanceOf(Step), static_cast<size_t>(Len)) == 0);
        const uint64_t E = FLengthBits[Len - MinMatch];
        TzqBits::PutBits(Out, static_cast<uint32_t>(E), static_cast<uint32_t>(E >> 32));
        const uint32_t D1 = static_cast<uint32_t>(DistanceOf(Step) - 1);
        const uint32_t D = FDistanceBits[DistanceSymbolOf(Step)];
        const uint32_t CodeLen = (D >> 16) & 0xFF, ExtraCount = D >> 24;
        TzqBits::PutBits(Out, (D & 0xFFFF) | ((D1 & ((1u << ExtraCount) - 1)) << CodeLen), CodeLen + ExtraCount);
      }
      TzqBits::FlushBytes(Out);
      I += Len;
    }
    if (I == B.End) {
      TzqBits::PutBits(Out, FEndCode, FEndLength);
      TzqBits::FlushBytes(Out);
    }
    FPendingBuf->EndBits(Out);
    FEmitPos = I;
  }
  if (FEmitPos == B.End) {
    FBlockOpen = false;
    ++FPlanNext;
    if (FBlockLast) FFinalWritten = true;
  }
}

}  // namespace zq
