// zqDeflate: the deflater and its match engine.
//
// TzqDeflater is a thin state machine around a pending output buffer: each
// Deflate call first hands out what is pending, and only when the caller's
// array still has room does it ask the engine for more. Every block is
// therefore written into an empty buffer.
//
// The engine copies input once, straight into a 64 KiB window (two halves of
// 32 KiB), updating the Adler-32 over the same run when a zlib trailer needs
// it. When the compressor gets near the top of the window, the upper half
// moves down and the head table and the current chain table are rebased in
// one pass: one move per 32 KiB of input.
//
// Matching follows hash chains of 16-bit window positions. The chain walk is
// the hot spot at every level above 1, and it is bound by the latency of its
// loads, so each step does as little as possible: one 16-bit load and compare
// at the end of the best match so far rejects almost every candidate, and only
// survivors are compared eight bytes at a time. On the lazy path each chain
// entry holds the next four positions of the chain rather than one, which an
// insertion gets for the price of one load, so the walk waits for memory once
// per four steps instead of at every step; head, chain and window (64 + 256 +
// 64 KiB) stay in the second-level cache. The greedy path walks at most a few
// steps per position and inserts nearly every position, so it keeps one-step
// chains (64 KiB), where an insertion is a single store. The matching loops
// keep their state, the encoder's tally cursor included, in registers.
#include "zqDeflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "zqByteOrder.h"
#include "zqDeflateFormatImpl.h"
#include "zqDeflateOptimalImpl.h"

namespace zq {

static_assert(TzqDeflaterEngine::MinMatch == format::MinMatch && TzqDeflaterEngine::MaxMatch == format::MaxMatch);
static_assert(TzqDeflaterEngine::HalfWindow == format::MaxDistance);

namespace {

// Zero bytes beyond the window: a hash seed taken at the very top of a full
// window (a level change right there) reads two of them.
constexpr int32_t WindowSlack = 8;

enum : int32_t {
  dsInit = 0,
  dsFlushing = 4,
  dsFinishing = 8,
  dsBusy = 16,
  dsFinished = 30,
};

enum : int32_t { cfStored = 0, cfFast = 1, cfLazy = 2 };

struct TzqLevelParams {
  int32_t GoodLength, MaxLazy, NiceLength, MaxChain, CompressFunc;
};

constexpr TzqLevelParams LevelTable[10] = {
    {0, 0, 0, 0, cfStored},        {4, 4, 8, 4, cfFast},        {4, 5, 16, 8, cfFast},
    {4, 6, 32, 32, cfFast},        {4, 4, 16, 16, cfFast},      {8, 16, 32, 32, cfLazy},
    {8, 16, 128, 128, cfLazy},     {8, 32, 128, 256, cfLazy},   {32, 128, 258, 1024, cfLazy},
    {32, 258, 258, 4096, cfLazy},
};

// The pending buffer holds a block of up to MaxBlockBytes: a stored block
// of full length with its header (the block-type bits padded to a byte, LEN
// and NLEN). The spare room takes the zlib trailer behind a final stored
// block of full length, a block written by a level change while earlier
// bytes are still pending, and the 8-byte stores of the symbol writer.
constexpr int32_t StoredHeaderBytes = 5;
constexpr int32_t MaxBlockBytes = MaxStoredBlock + StoredHeaderBytes;
constexpr int32_t PendingSlack = 64;
constexpr int32_t PendingCapacity = 2 * MaxBlockBytes + PendingSlack;
static_assert(PendingSlack >= 2 + 4 + 8 + 1, "zlib header and trailer, one word store, one partial byte");
// Whole bytes of primed bits (TzqDeflater::Prime) that may wait in the
// pending buffer. Deflate hands them out before it compresses anything, so
// at most a block written by a level change joins them.
constexpr int32_t MaxPrimedBytes = 32;
static_assert(MaxPrimedBytes + 2 + MaxBlockBytes + PendingSlack <= PendingCapacity);
// The engines write a block only into an emptied buffer (a level change
// aside, before which a compact buffer grows to the full capacity); the
// trailer of a final block goes behind it into the slack: a compact
// buffer holds one block and the slack.

// A coded block is never larger than a stored one: the encoder writes the
// cheaper of the fixed and dynamic forms, and the fixed form of a full block
// stays below MaxBlockBytes. The dynamic cost it compares leaves out the
// extra bits of the repeat codes in its header, at most 7 bits for every
// three lengths.
constexpr int64_t MaxCodedBlockBits(int32_t Symbols = TzqHuffman::BufferSize) {
  int32_t LiteralBits = 0, LengthBits = 0;
  for (int32_t S = 0; S < format::NumLiterals; ++S) LiteralBits = std::max(LiteralBits, format::FixedLitLenLength(S));
  for (int32_t I = 0; I < format::NumLengthSymbols; ++I) {
    const int32_t Bits = format::FixedLitLenLength(format::FirstLengthSymbol + I) + format::LengthExtra[I];
    LengthBits = std::max(LengthBits, Bits);
  }
  const int32_t SymbolBits = std::max(LiteralBits, LengthBits + format::FixedDistLength + format::MaxDistExtra);
  const int32_t RepeatBits = (format::NumLitLenSymbols + format::NumDistSymbols) / 3 * 7;
  return 7 + 3 + int64_t{Symbols} * SymbolBits + format::FixedLitLenLength(format::EndOfBlock) +
         RepeatBits;
}
static_assert(MaxCodedBlockBits() <= 8 * int64_t{MaxBlockBytes});

// What a window and memory level (TzqDeflaterSizes) make of the engine's
// sizes, and the largest block it writes. Stored blocks are cut at four
// bytes per symbol, so the default sizes keep the full stored length.
struct TzqSizing {
  int32_t WindowBits, HashBits, SymbolLimit, StoredLimit, BlockBytes;
};
constexpr TzqSizing SizingOf(const TzqDeflaterSizes& S) {
  const int32_t Symbols = int32_t{1} << (std::min(S.MemLevel, 8) + 6);
  const int32_t Stored = std::min(MaxStoredBlock, 4 * Symbols);
  const int32_t Coded = static_cast<int32_t>((MaxCodedBlockBits(Symbols) + 7) / 8);
  return {std::max(S.WindowBits, 9), std::min(S.MemLevel + 7, 15), Symbols, Stored,
          std::max(Stored + StoredHeaderBytes, Coded)};
}
static_assert(SizingOf(TzqDeflaterSizes()).BlockBytes == MaxBlockBytes &&
              SizingOf(TzqDeflaterSizes()).StoredLimit == MaxStoredBlock &&
              SizingOf(TzqDeflaterSizes()).SymbolLimit == TzqHuffman::BufferSize);
// A block behind a waiting one, or behind primed bits and a header.
constexpr int32_t FullPendingOf(int32_t BlockBytes) { return 2 * BlockBytes + MaxPrimedBytes + 8 + PendingSlack; }

struct TzqChainParams {
  int32_t MaxChain, NiceLength, GoodLength;
  // Farthest distance a match may reach back.
  int32_t MaxDistance;
  // A position's slot in the chain tables: position modulo half the window.
  uint32_t SlotMask;
};

// The hash of three bytes, rolled one byte at a time: Shift is a third of
// the hash's bits, rounded up, so the oldest byte is gone after three steps;
// the hash has at least 8 bits, so it keeps all of the newest byte, and
// positions on one chain that agree in their first two bytes agree in the
// third. SlotMask as in TzqChainParams.
struct TzqHashShape {
  uint32_t Shift, Mask, SlotMask;
};

inline uint32_t SeedValue(const uint8_t* W, int32_t Pos, const TzqHashShape& S) {
  return (static_cast<uint32_t>(W[Pos]) << S.Shift) ^ W[Pos + 1];
}

// Inserts Pos into the one-step hash chains, continuing Hash with the byte
// at Pos + 2; returns the previous head of the chain (0 for none).
// Stride: entries per slot of Prev (2 in the compact table, whose
// first lane is the one-step chain).
template <int32_t Stride>
inline int32_t InsertHash(const uint8_t* W, uint16_t* Head, uint16_t* Prev, uint32_t& Hash, int32_t Pos,
                          const TzqHashShape& S) {
  const uint32_t H = ((Hash << S.Shift) ^ W[Pos + 2]) & S.Mask;
  const int32_t Result = Head[H];
  Prev[Stride * (static_cast<uint32_t>(Pos) & S.SlotMask)] = static_cast<uint16_t>(Result);
  Head[H] = static_cast<uint16_t>(Pos);
  Hash = H;
  return Result;
}

// Eight-byte steps from MinMatch end exactly at MaxMatch.
static_assert((format::MaxMatch - format::MinMatch + 1) % 8 == 0);

// The four chain positions that follow the one in Slot of the four-step
// table, as one value with the nearest in the low 16 bits.
inline uint64_t LoadHops(const uint16_t* Hops, uint32_t Slot, uint32_t SlotMask) {
  uint64_t V;
  std::memcpy(&V, Hops + 4 * (Slot & SlotMask), 8);
  return V;
}

// InsertHash for the many-step chains: returns the positions that precede
// Pos on its chain, the previous head in the low 16 bits (0 there: none).
//
// Four lanes: an entry holds the next four predecessors, the previous head
// and the first three of its own; the entry costs one load of the head's.
//
// Two lanes (the compact table): an entry holds the first and the third
// predecessor. A walk that knows two neighbours on a chain, b and c, gets the
// next three from two loads it can issue together: c's entry gives the one
// after c and the third after it, b's the third after b. That is three steps
// per load latency where first-and-second entries give two. The entry costs
// two loads, the head's (its first and third, ours second and fourth) and its
// first predecessor's (ours third); the three nearest come back for the walk.
//
// Lanes behind a 0, or behind a position half a window or more back, hold
// leftovers; the chain walk stops before it reaches them.
template <int32_t Lanes>
inline uint64_t InsertHops(const uint8_t* W, uint16_t* Head, uint16_t* Hops, uint32_t& Hash, int32_t Pos,
                           const TzqHashShape& S) {
  const uint32_t H = ((Hash << S.Shift) ^ W[Pos + 2]) & S.Mask;
  const uint32_t Result = Head[H];
  uint64_t Entry;
  if constexpr (Lanes == 4) {
    Entry = (LoadHops(Hops, Result, S.SlotMask) << 16) | Result;
    std::memcpy(Hops + Lanes * (static_cast<uint32_t>(Pos) & S.SlotMask), &Entry, 2 * Lanes);
  } else {
    const uint32_t Second = Hops[2 * (Result & S.SlotMask)];
    const uint32_t Third = Hops[2 * (Second & S.SlotMask)];
    const uint32_t Own = Result | (Third << 16);
    std::memcpy(Hops + 2 * (static_cast<uint32_t>(Pos) & S.SlotMask), &Own, 4);
    Entry = Result | (static_cast<uint64_t>(Second) << 16) | (static_cast<uint64_t>(Third) << 32);
  }
  Head[H] = static_cast<uint16_t>(Pos);
  Hash = H;
  return Entry;
}

// A hint that the head of Pos's chain is wanted soon: Hash is the hash of
// the position before it. The loop usually gets there after branches it
// cannot predict, which would otherwise delay the load.
inline void PrefetchHead(const uint8_t* W, const uint16_t* Head, uint32_t Hash, int32_t Pos,
                         const TzqHashShape& S) {
#if defined(__GNUC__)
  __builtin_prefetch(Head + (((Hash << S.Shift) ^ W[Pos + 2]) & S.Mask));
#else
  (void)W, (void)Head, (void)Hash, (void)Pos, (void)S;
#endif
}


// Number of equal leading bytes at Scan and Match, 3..258, taking the first
// three as equal. Eight bytes per step; the last step ends exactly at offset
// 258, so nothing beyond it is read.
inline int32_t MatchLength(const uint8_t* Scan, const uint8_t* Match) {
  int32_t Len = 3;
  for (;;) {
    const uint64_t X = LoadNative64(Scan + Len) ^ LoadNative64(Match + Len);
    if (X != 0) {
      if constexpr (std::endian::native == std::endian::little)
        Len += std::countr_zero(X) >> 3;
      else
        Len += std::countl_zero(X) >> 3;
      return std::min(Len, TzqDeflaterEngine::MaxMatch);
    }
    Len += 8;
    if (Len >= TzqDeflaterEngine::MaxMatch) return TzqDeflaterEngine::MaxMatch;
  }
}

// The chain walk for a match longer than MatchLen at Pos, starting from
// Candidate; returns the new match length (the best length found, cut to
// Ahead) and moves MatchPos to a longer match when there is one. A candidate
// can only beat the best match so far if it agrees at the byte that would
// make it longer, so that byte (and the one before it, and the first two) is
// checked before anything else. The third byte needs no check: positions on
// one chain that agree in their first two bytes agree in the third through
// the hash.
//
// The walk is bound by the latency of its loads. With the one-step chains
// (Lanes 1; Chains is the one-step table and Candidate the previous head)
// every step waits for the next position. With the many-step chains
// (Chains is that table and Candidate what InsertHops returned) the loads
// that name the next group of positions go out before this group is
// compared: one load names four steps (Lanes 4), or two loads together
// name three (Lanes 2, the compact table of first and third predecessors).
template <int32_t Lanes, int32_t Stride = 1>
#if defined(__GNUC__)
__attribute__((always_inline)) inline
#endif
int32_t FindMatch(const uint8_t* W, const uint16_t* Chains, int32_t Pos, int32_t Ahead, uint64_t Candidate,
                  int32_t MatchLen, int32_t& MatchPos, const TzqChainParams& P) {
  int32_t Chain = P.MaxChain;
  int32_t Nice = P.NiceLength;
  int32_t BestLen = std::max(MatchLen, 2);
  const int32_t Limit = std::max(Pos - P.MaxDistance, 0);
  if (BestLen >= P.GoodLength) Chain >>= 2;
  if (Ahead < Nice) Nice = Ahead;

  const uint8_t* const Scan = W + Pos;
  // The two bytes that end the best match so far and the two that start
  // every match, each pair compared in one load.
  const uint16_t ScanStart = LoadNative16(Scan);
  uint16_t ScanEnd = LoadNative16(Scan + BestLen - 1);
  int32_t BestPos = MatchPos;
  // True when the match at Cur reaches the nice length: the walk ends.
  auto Examine = [&](int32_t Cur) {
    const uint8_t* const Match = W + Cur;
    if (LoadNative16(Match + BestLen - 1) == ScanEnd && LoadNative16(Match) == ScanStart) {
      const int32_t Len = MatchLength(Scan, Match);
      if (Len > BestLen) {
        BestPos = Cur;
        BestLen = Len;
        if (BestLen >= Nice) return true;
        ScanEnd = LoadNative16(Scan + BestLen - 1);
      }
    }
    return false;
  };
  // The first candidate has been checked for distance by the caller.
  if constexpr (Lanes == 4) {
    constexpr int32_t LastLane = 16 * (Lanes - 1);
    uint64_t Hops = Candidate;
    uint64_t Next = Chain > Lanes ? LoadHops(Chains, static_cast<uint32_t>(Hops >> LastLane), P.SlotMask) : 0;
    if (!Examine(static_cast<int32_t>(Hops & 0xFFFF))) {
      Hops >>= 16;
      int32_t Left = Lanes - 1;
      for (;;) {
        const int32_t Cur = static_cast<int32_t>(Hops & 0xFFFF);
        if (Cur <= Limit || --Chain == 0) break;
        if (Examine(Cur)) break;
        Hops >>= 16;
        if (--Left == 0) {
          Hops = Next;
          Next = LoadHops(Chains, static_cast<uint32_t>(Hops >> LastLane), P.SlotMask);
          Left = Lanes;
        }
      }
    }
  } else if constexpr (Lanes == 2) {
    // Three neighbours (a, b, c) on the chain at a time; the next three
    // come from the entries of b and c, loaded before a, b and c are
    // examined.
    auto EntryOf = [&](uint32_t At) {
      uint32_t E;
      std::memcpy(&E, Chains + 2 * (At & P.SlotMask), 4);
      return E;
    };
    uint32_t A = static_cast<uint32_t>(Candidate) & 0xFFFF;
    uint32_t B = static_cast<uint32_t>(Candidate >> 16) & 0xFFFF;
    uint32_t C = static_cast<uint32_t>(Candidate >> 32) & 0xFFFF;
    uint32_t EB = EntryOf(B), EC = EntryOf(C);
    if (!Examine(static_cast<int32_t>(A))) {
      for (;;) {
        if (static_cast<int32_t>(B) <= Limit || --Chain == 0 || Examine(static_cast<int32_t>(B))) break;
        if (static_cast<int32_t>(C) <= Limit || --Chain == 0 || Examine(static_cast<int32_t>(C))) break;
        A = EC & 0xFFFF;
        B = EB >> 16;
        C = EC >> 16;
        EB = EntryOf(B);
        EC = EntryOf(C);
        if (static_cast<int32_t>(A) <= Limit || --Chain == 0 || Examine(static_cast<int32_t>(A))) break;
      }
    }
  } else {
    int32_t Cur = static_cast<int32_t>(Candidate);
    bool Walk = true;
    if (BestLen == 2) {
      // Nothing to beat yet (always so on the greedy path): the walk skips
      // to the first candidate whose first three bytes agree, one masked
      // word compare per step, and goes on from there as usual.
      const uint32_t Mask3 = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
      const uint32_t ScanWord = LoadNative32(Scan) & Mask3;
      while ((LoadNative32(W + Cur) & Mask3) != ScanWord) {
        Cur = Chains[Stride * (static_cast<uint32_t>(Cur) & P.SlotMask)];
        if (Cur <= Limit || --Chain == 0) {
          Walk = false;
          break;
        }
      }
    }
    if (Walk) {
      do {
        if (Examine(Cur)) break;
        Cur = Chains[Stride * (static_cast<uint32_t>(Cur) & P.SlotMask)];
      } while (Cur > Limit && --Chain != 0);
    }
  }
  MatchPos = BestPos;
  return std::min(BestLen, Ahead);
}

}  // namespace

// --------------------------------------------------------- TzqDeflaterEngine

TzqDeflaterEngine::TzqDeflaterEngine(TzqDeflateBuffer* APendingBuf, int32_t AWindowBits, int32_t AHashBits,
                                     int32_t ASymbolLimit, int32_t AStoredLimit, bool ACompactChains)
    : FGeo([&] {
        if (AWindowBits < 9 || AWindowBits > 15 || AHashBits < 8 || AHashBits > 15 || AStoredLimit < 1 ||
            AStoredLimit > MaxStoredBlock)
          RaiseZLibError(zqErrArgumentRange);
        const int32_t Half = int32_t{1} << AWindowBits;
        const int32_t Hashes = int32_t{1} << AHashBits;
        return TzqGeometry{Half,   static_cast<uint32_t>(Half - 1), 2 * Half - MinLookahead, Half - MinLookahead,
                           Hashes, static_cast<uint32_t>(Hashes - 1), (AHashBits + 2) / 3, AStoredLimit};
      }()),
      FHashHead(FGeo.HashSize),
      FHashPrev(ACompactChains ? 0 : FGeo.Half),
      FHashHops(ACompactChains ? 2 * FGeo.Half : 0),
      FCompactChains(ACompactChains),
      FWindowBuf(2 * FGeo.Half + WindowSlack),
      FPendingBuf(APendingBuf),
      FBlockEncoder(std::make_unique<TzqHuffman>(APendingBuf, ASymbolLimit)),
      FWindow(FWindowBuf.data()),
      FHead(reinterpret_cast<uint16_t*>(FHashHead.data())),
      FPrev(reinterpret_cast<uint16_t*>(ACompactChains ? FHashHops.data() : FHashPrev.data())),
      FHops(ACompactChains ? reinterpret_cast<uint16_t*>(FHashHops.data()) : nullptr) {
  FMaxDistance = FGeo.MaxDistance;
  FFullSizes = FGeo.Half == HalfWindow && FGeo.HashSize == HashSize && ASymbolLimit == TzqHuffman::BufferSize;
}

TzqDeflaterEngine::~TzqDeflaterEngine() { FBlockEncoder.reset(); }

void TzqDeflaterEngine::Reset() {
  FBlockEncoder->Reset();
  FAdler = 1;
  FCurPos = 1;
  FBlockBegin = 1;
  FBytesAhead = 0;
  FLiteralPending = false;
  FMatchLength = 2;
  // A new stream starts without input: bytes of an abandoned range that were
  // never taken must neither be read later nor block the next SetInput.
  FInputData = nullptr;
  FInputPos = 0;
  FInputLimit = 0;
  FHistoryTail = 0;
  std::memset(FHead, 0, sizeof(uint16_t) * static_cast<size_t>(FGeo.HashSize));
  // Only the current form of the chains matters; the other is derived from
  // it whenever it becomes current.
  if (FLanes > 1 || FCompactChains)
    std::memset(FHops, 0, sizeof(uint16_t) * static_cast<size_t>(FHashHops.Length()));
  else
    std::memset(FPrev, 0, sizeof(uint16_t) * static_cast<size_t>(FGeo.Half));
}

void TzqDeflaterEngine::SetInput(const void* Data, int32_t Offset, int32_t Count) {
  if (FInputPos < FInputLimit) RaiseZLibError(zqErrOldInput);
  if (Offset < 0 || Count < 0 || Count > INT32_MAX - Offset) RaiseZLibError(zqErrArgumentRange);
  FInputData = static_cast<const uint8_t*>(Data);
  FInputPos = Offset;
  FInputLimit = Offset + Count;
}

void TzqDeflaterEngine::SetDictionary(const uint8_t* Data, int32_t Count) {
  if (FCurPos != 1 || FBlockBegin != 1 || FBytesAhead != 0 || FInputData != nullptr)
    RaiseZLibError(zqErrInvalidState);
  // Position 0 stays unused (0 ends a chain); the history takes positions
  // 1 .. N and compression continues right behind it.
  const int32_t N = std::min(Count, FGeo.Half);
  if (N <= 0) return;
  std::memcpy(FWindow + 1, Data + (Count - N), static_cast<size_t>(N));
  InsertRange(1, std::max(1, N - 1));
  FHistoryTail = std::min(N, MinMatch - 1);
  FCurPos = 1 + N;
  FBlockBegin = FCurPos;
}

// Position 0 holds history only after the window has moved; leaving it out
// costs at most one byte of reach.
const uint8_t* TzqDeflaterEngine::History(int32_t& Count) const {
  Count = std::min(FCurPos - 1, FGeo.Half);
  return FWindow + FCurPos - Count;
}

const uint8_t* TzqDeflaterEngine::Recent(int32_t& Count) const {
  Count = std::min(FCurPos - 1 + FBytesAhead, FGeo.Half);
  return FWindow + FCurPos + FBytesAhead - Count;
}

void TzqDeflaterEngine::CopyStateFrom(const TzqDeflaterEngine& Source) {
  if (Source.FGeo.Half != FGeo.Half || Source.FGeo.HashSize != FGeo.HashSize ||
      Source.FGeo.StoredLimit != FGeo.StoredLimit ||
      Source.FBlockEncoder->SymbolLimit() != FBlockEncoder->SymbolLimit() || Source.FCompactChains != FCompactChains)
    RaiseZLibError(zqErrInvalidState);
  FHashValue = Source.FHashValue;
  FHistoryTail = Source.FHistoryTail;
  FAdlerNeeded = Source.FAdlerNeeded;
  FAdler = Source.FAdler;
  FMatchPos = Source.FMatchPos;
  FMatchLength = Source.FMatchLength;
  FLiteralPending = Source.FLiteralPending;
  FBlockBegin = Source.FBlockBegin;
  FCurPos = Source.FCurPos;
  FBytesAhead = Source.FBytesAhead;
  FMatchStrategy = Source.FMatchStrategy;
  FMaxChain = Source.FMaxChain;
  FMaxLazy = Source.FMaxLazy;
  FNiceLength = Source.FNiceLength;
  FGoodLength = Source.FGoodLength;
  FMaxDistance = Source.FMaxDistance;
  FCompressFunc = Source.FCompressFunc;
  FInputData = Source.FInputData;
  FInputPos = Source.FInputPos;
  FInputLimit = Source.FInputLimit;
  std::memcpy(FWindow, Source.FWindow, static_cast<size_t>(FWindowBuf.Length()));
  std::memcpy(FHead, Source.FHead, sizeof(uint16_t) * static_cast<size_t>(FGeo.HashSize));
  if (FCompactChains) {
    std::memcpy(FHops, Source.FHops, sizeof(uint16_t) * static_cast<size_t>(FHashHops.Length()));
  } else if (Source.FLanes > 1) {
    if (FHashHops.Length() != Source.FLanes * FGeo.Half) {
      FHashHops = TzqShortArray(Source.FLanes * FGeo.Half);
      FHops = reinterpret_cast<uint16_t*>(FHashHops.data());
    }
    std::memcpy(FHops, Source.FHops, sizeof(uint16_t) * static_cast<size_t>(Source.FLanes * FGeo.Half));
  } else {
    std::memcpy(FPrev, Source.FPrev, sizeof(uint16_t) * static_cast<size_t>(FGeo.Half));
  }
  FLanes = Source.FLanes;
  FBlockEncoder->CopyStateFrom(*Source.FBlockEncoder);
}

void TzqDeflaterEngine::SetMaxDistance(int32_t ADistance) {
  if (ADistance < 1 || ADistance > MaxDistance) RaiseZLibError(zqErrArgumentRange);
  FMaxDistance = std::min(ADistance, FGeo.MaxDistance);
}

void TzqDeflaterEngine::ContinueAfter(const uint8_t* History, int32_t Count, uint32_t Adler) {
  Reset();
  SetDictionary(History, Count);
  FAdler = Adler;
}

void TzqDeflaterEngine::InsertRange(int32_t From, int32_t To) {
  if (From >= To) return;
  const TzqHashShape Shape{static_cast<uint32_t>(FGeo.HashShift), FGeo.HashMask, FGeo.WindowMask};
  uint32_t Hash = SeedValue(FWindow, From, Shape);
  for (int32_t P = From; P < To; ++P) {
    if (FLanes == 4)
      InsertHops<4>(FWindow, FHead, FHops, Hash, P, Shape);
    else if (FLanes == 2)
      InsertHops<2>(FWindow, FHead, FHops, Hash, P, Shape);
    else if (FCompactChains)
      InsertHash<2>(FWindow, FHead, FPrev, Hash, P, Shape);
    else
      InsertHash<1>(FWindow, FHead, FPrev, Hash, P, Shape);
  }
}

// Every form gives the others: a one-step entry is the nearest lane of a
// many-step one, and a many-step entry is that many steps along the
// one-step chains. Lanes derived past a position half a window or more back
// are leftovers, as they are when InsertHops builds them.
void TzqDeflaterEngine::UseChains(int32_t ALanes) {
  if (ALanes == FLanes) return;
  const uint32_t Half = static_cast<uint32_t>(FGeo.Half);
  if (FCompactChains) {
    // One table of two lanes, whose first lane is the one-step chain: the
    // second, three steps along it, is derived in place (it reads first
    // lanes only), and the
    // one-step form just stops keeping it.
    if (ALanes == 2) {
      const uint32_t Mask = FGeo.WindowMask;
      for (uint32_t S = 0; S < Half; ++S) {
        const uint32_t Second = FHops[2 * (FHops[2 * S] & Mask)];
        FHops[2 * S + 1] = FHops[2 * (Second & Mask)];
      }
    }
    FLanes = ALanes;
    return;
  }
  if (FLanes > 1) {
    for (uint32_t S = 0; S < Half; ++S) FPrev[S] = FHops[static_cast<size_t>(FLanes) * S];
  }
  if (ALanes > 1) {
    // Made on first use: the greedy levels never need it.
    if (FHashHops.Length() != ALanes * FGeo.Half) {
      FHashHops = TzqShortArray();
      FHashHops = TzqShortArray(ALanes * FGeo.Half);
      FHops = reinterpret_cast<uint16_t*>(FHashHops.data());
    }
    for (uint32_t S = 0; S < Half; ++S) {
      uint32_t Cur = S;
      for (int32_t K = 0; K < ALanes; ++K) {
        Cur = FPrev[Cur & FGeo.WindowMask];
        FHops[static_cast<size_t>(ALanes) * S + static_cast<size_t>(K)] = static_cast<uint16_t>(Cur);
      }
    }
  }
  FLanes = ALanes;
}

void TzqDeflaterEngine::Configure(int32_t Level) {
  const TzqLevelParams& P = LevelTable[Level];
  FGoodLength = P.GoodLength;
  FMaxLazy = P.MaxLazy;
  FNiceLength = P.NiceLength;
  FMaxChain = P.MaxChain;
  if (P.CompressFunc == FCompressFunc) return;

  switch (FCompressFunc) {
    case cfStored:
      if (FBlockBegin < FCurPos) {
        FBlockEncoder->FlushStoredBlock(FWindowBuf, FBlockBegin, FCurPos - FBlockBegin, false);
        FBlockBegin = FCurPos;
      }
      SeedHash();
      break;
    case cfFast:
      if (FBlockBegin < FCurPos) {
        FBlockEncoder->FlushBlock(FWindowBuf, FBlockBegin, FCurPos - FBlockBegin, false);
        FBlockBegin = FCurPos;
      }
      break;
    case cfLazy:
      if (FLiteralPending) FBlockEncoder->TallyLit(FWindow[FCurPos - 1]);
      if (FBlockBegin < FCurPos) {
        FBlockEncoder->FlushBlock(FWindowBuf, FBlockBegin, FCurPos - FBlockBegin, false);
        FBlockBegin = FCurPos;
      }
      FLiteralPending = false;
      FMatchLength = 2;
      break;
    default:
      break;
  }
  FCompressFunc = P.CompressFunc;
  if (FCompressFunc != cfStored) UseChains(ChainLanes());
}

// The lazy levels walk four-step chains, or the compact table of first and
// third predecessors; the greedy levels one-step chains.
int32_t TzqDeflaterEngine::ChainLanes() const {
  if (FCompressFunc != cfLazy) return 1;
  return FCompactChains ? 2 : 4;
}

void TzqDeflaterEngine::Refill() {
  if (FCurPos >= FGeo.ShiftThreshold) ShiftWindow();
  while (FBytesAhead < MinLookahead && FInputPos < FInputLimit) {
    const int32_t N = std::min(2 * FGeo.Half - FBytesAhead - FCurPos, FInputLimit - FInputPos);
    std::memcpy(FWindow + FCurPos + FBytesAhead, FInputData + FInputPos, static_cast<size_t>(N));
    if (FAdlerNeeded) FAdler = Adler32Update(FAdler, FInputData + FInputPos, static_cast<size_t>(N));
    FInputPos += N;
    FBytesAhead += N;
  }
  if (FHistoryTail > 0 && FBytesAhead >= MinMatch - 1) {
    // The last history positions go into the chains once the input bytes
    // that complete their first three bytes have arrived.
    InsertRange(FCurPos - FHistoryTail, FCurPos);
    FHistoryTail = 0;
  }
  if (FBytesAhead >= MinMatch) SeedHash();
}

void TzqDeflaterEngine::ShiftWindow() {
  const int32_t Half = FGeo.Half;
  std::memcpy(FWindow, FWindow + Half, static_cast<size_t>(Half));
  FMatchPos -= Half;
  FCurPos -= Half;
  FBlockBegin -= Half;
  // Positions in the lower half leave the window, and with them position
  // Half itself, which would become the "no position" value 0. A table
  // entry at or above Half moves down by Half, any other becomes 0; the
  // chain table moves the same way as the heads, entry by entry. With the
  // full window, v - 32768 is v and 0x7FFF, with no comparison.
  auto Rebase = [Half](uint16_t* T, int32_t Count) {
    if (Half == HalfWindow) {
      for (int32_t I = 0; I < Count; ++I) {
        const uint32_t V = T[I];
        T[I] = static_cast<uint16_t>(V & 0x7FFFu & (0u - (V >> 15)));
      }
    } else {
      const uint32_t H = static_cast<uint32_t>(Half);
      for (int32_t I = 0; I < Count; ++I) {
        const uint32_t V = T[I];
        T[I] = static_cast<uint16_t>(V >= H ? V - H : 0);
      }
    }
  };
  Rebase(FHead, FGeo.HashSize);
  if (FLanes > 1 || FCompactChains)
    Rebase(FHops, FHashHops.Length());
  else
    Rebase(FPrev, Half);
}

bool TzqDeflaterEngine::Compress(bool AFlush, bool AFinish) {
  bool Progress;
  do {
    Refill();
    const bool FlushNow = AFlush && FInputPos == FInputLimit;
    switch (FCompressFunc) {
      case cfStored:
        Progress = CompressStored(FlushNow, AFinish);
        break;
      case cfFast:
        if (FFullSizes)
          Progress = FCompactChains ? CompressFast<2, true>(FlushNow, AFinish)
                                    : CompressFast<1, true>(FlushNow, AFinish);
        else
          Progress = FCompactChains ? CompressFast<2, false>(FlushNow, AFinish)
                                    : CompressFast<1, false>(FlushNow, AFinish);
        break;
      case cfLazy:
        if (FFullSizes)
          Progress = FLanes == 4 ? CompressLazy<4, true>(FlushNow, AFinish) : CompressLazy<2, true>(FlushNow, AFinish);
        else
          Progress = FLanes == 4 ? CompressLazy<4, false>(FlushNow, AFinish)
                                 : CompressLazy<2, false>(FlushNow, AFinish);
        break;
      default:
        RaiseZLibError(zqErrCompressFunction);
    }
  } while (Progress && FPendingBuf->IsFlushed());
  return Progress;
}

bool TzqDeflaterEngine::CompressStored(bool AFlush, bool AFinish) {
  if (!AFlush && FBytesAhead == 0) return false;
  // The bytes collected never exceed the stored limit (with the full
  // window they never reach it): what lies beyond waits ahead, so a level
  // change can always write them as one block.
  const int32_t Take = std::min(FBytesAhead, std::max(FGeo.StoredLimit - (FCurPos - FBlockBegin), 0));
  FCurPos += Take;
  FBytesAhead -= Take;
  const int32_t Length = FCurPos - FBlockBegin;
  if (!(Length >= FGeo.StoredLimit || (FBlockBegin < FGeo.Half && Length >= FGeo.MaxDistance) || AFlush))
    return true;
  // A block is the last one only when no input is left to take: Finish may
  // come while a range is still waiting, and its bytes must not fall
  // behind the final block.
  const bool Last = AFinish && AFlush && FBytesAhead == 0;
  FBlockEncoder->FlushStoredBlock(FWindowBuf, FBlockBegin, Length, Last);
  FBlockBegin += Length;
  return !Last;
}

// The matching loops keep the scan state (position, bytes ahead, hash, held
// match, tally cursor) in locals and write it back to the fields before
// anything else of the engine runs (a window shift, a block flush) and when
// they return.

//
// Stride: entries per slot of the one-step chains (see InsertHash). Full:
// the default sizes, which the loops then know as constants.
template <int32_t Stride, bool Full>
bool TzqDeflaterEngine::CompressFast(bool AFlush, bool AFinish) {
  if (FBytesAhead < MinLookahead && !AFlush) return false;
  const uint8_t* const W = FWindow;
  uint16_t* const Head = FHead;
  uint16_t* const Prev = FPrev;
  TzqHuffman& Encoder = *FBlockEncoder;
  TzqHuffman::TzqTally Tally = Encoder.BeginTally();
  const TzqChainParams Params{FMaxChain, FNiceLength, FGoodLength, FMaxDistance, Full ? HashMask : FGeo.WindowMask};
  const TzqHashShape Shape = Full ? TzqHashShape{HashShift, HashMask, HashMask}
                                  : TzqHashShape{static_cast<uint32_t>(FGeo.HashShift), FGeo.HashMask, FGeo.WindowMask};
  const int32_t ShiftAt = Full ? ShiftThreshold : FGeo.ShiftThreshold;
  const int32_t MaxLazy = FMaxLazy;
  const bool Matching = FMatchStrategy != csHuffman;
  int32_t Cur = FCurPos, Ahead = FBytesAhead, MatchPos = FMatchPos, MatchLen = FMatchLength;
  uint32_t Hash = FHashValue;
  auto Save = [&] {
    Encoder.EndTally(Tally);
    FCurPos = Cur;
    FBytesAhead = Ahead;
    FMatchPos = MatchPos;
    FMatchLength = MatchLen;
    FHashValue = Hash;
  };

  // Up to Stop, a position needs none of the checks at the loop's head: the
  // input ahead is long enough (or is flushed) and the window need not move.
  // Ahead falls exactly as Cur rises, so Stop holds until one of them acts.
  auto StopAt = [&] { return std::min(ShiftAt, Cur + Ahead - (AFlush ? 1 : MinLookahead)); };
  int32_t Stop = StopAt();
  for (;;) {
    if (Cur > Stop) {
      if (!(Ahead >= MinLookahead || AFlush)) break;
      if (Ahead == 0) {
        Save();
        Encoder.FlushBlock(FWindowBuf, FBlockBegin, Cur - FBlockBegin, AFinish);
        FBlockBegin = Cur;
        return false;
      }
      if (Cur > ShiftAt) {
        Save();
        ShiftWindow();
        Cur = FCurPos;
        MatchPos = FMatchPos;
      }
      Stop = StopAt();
    }
    // A position goes into the chains only with its three bytes known: the
    // match search takes the third byte as equal through the hash, so a
    // position hashed with a byte not yet given (the last two before a
    // flush) would later match with whatever byte arrives there.
    int32_t Candidate = 0;
    if (Ahead >= MinMatch) {
      Candidate = InsertHash<Stride>(W, Head, Prev, Hash, Cur, Shape);
      PrefetchHead(W, Head, Hash, Cur + 1, Shape);
    }
    bool Found = false;
    if (Candidate != 0 && Matching && Cur - Candidate <= Params.MaxDistance) {
      // No match is ever held here (MatchLen is 2), which the search can
      // build in.
      MatchLen = FindMatch<1, Stride>(W, Prev, Cur, Ahead, static_cast<uint64_t>(Candidate), MinMatch - 1, MatchPos,
                                  Params);
      Found = MatchLen >= MinMatch;
    }
    if (Found) {
      TzqHuffman::TallyDist(Tally, Cur - MatchPos, MatchLen);
      Ahead -= MatchLen;
      if (MatchLen <= MaxLazy && Ahead >= MinMatch) {
        for (int32_t K = 1; K < MatchLen; ++K) {
          ++Cur;
          InsertHash<Stride>(W, Head, Prev, Hash, Cur, Shape);
        }
        ++Cur;
      } else {
        // A long match is skipped without inserting its positions.
        Cur += MatchLen;
        if (Ahead >= MinMatch - 1) Hash = SeedValue(W, Cur, Shape);
      }
      MatchLen = 2;
    } else {
      TzqHuffman::TallyLit(Tally, W[Cur]);
      ++Cur;
      --Ahead;
    }
    if (Tally.Count >= (Full ? TzqHuffman::BufferSize : Tally.Limit)) {
      const bool Last = AFinish && Ahead == 0;
      Save();
      Encoder.FlushBlock(FWindowBuf, FBlockBegin, Cur - FBlockBegin, Last);
      FBlockBegin = Cur;
      return !Last;
    }
  }
  Save();
  return true;
}

// Lazy evaluation: the decision for the byte at FCurPos - 1 waits until the
// match starting at FCurPos is known; the held match is taken unless the new
// one is strictly longer.
//
// Lanes picks the form of the chains it inserts into and walks: a
// many-step table (Chains is FHops) or the one-step table (FPrev). Full as
// in CompressFast.
template <int32_t Lanes, bool Full>
bool TzqDeflaterEngine::CompressLazy(bool AFlush, bool AFinish) {
  if (FBytesAhead < MinLookahead && !AFlush) return false;
  const uint8_t* const W = FWindow;
  uint16_t* const Head = FHead;
  uint16_t* const Chains = Lanes > 1 ? FHops : FPrev;
  const TzqHashShape Shape = Full ? TzqHashShape{HashShift, HashMask, HashMask}
                                  : TzqHashShape{static_cast<uint32_t>(FGeo.HashShift), FGeo.HashMask, FGeo.WindowMask};
  // Inserts Pos and returns its predecessors: four of them with the nearest
  // in the low bits, or the one.
  auto Insert = [&](uint32_t& H, int32_t Pos) -> uint64_t {
    if constexpr (Lanes > 1)
      return InsertHops<Lanes>(W, Head, Chains, H, Pos, Shape);
    else
      return static_cast<uint64_t>(InsertHash<1>(W, Head, Chains, H, Pos, Shape));
  };
  TzqHuffman& Encoder = *FBlockEncoder;
  TzqHuffman::TzqTally Tally = Encoder.BeginTally();
  const TzqChainParams Params{FMaxChain, FNiceLength, FGoodLength, FMaxDistance, Full ? HashMask : FGeo.WindowMask};
  const int32_t ShiftAt = Full ? ShiftThreshold : FGeo.ShiftThreshold;
  const bool Matching = FMatchStrategy != csHuffman;
  const bool Filtered = FMatchStrategy == csFiltered;
  int32_t Cur = FCurPos, Ahead = FBytesAhead, MatchPos = FMatchPos, MatchLen = FMatchLength;
  uint32_t Hash = FHashValue;
  bool Pending = FLiteralPending;
  auto Save = [&] {
    Encoder.EndTally(Tally);
    FCurPos = Cur;
    FBytesAhead = Ahead;
    FMatchPos = MatchPos;
    FMatchLength = MatchLen;
    FHashValue = Hash;
    FLiteralPending = Pending;
  };

  while (Ahead >= MinLookahead || AFlush) {
    if (Ahead == 0) {
      if (Pending) TzqHuffman::TallyLit(Tally, W[Cur - 1]);
      Pending = false;
      Save();
      Encoder.FlushBlock(FWindowBuf, FBlockBegin, Cur - FBlockBegin, AFinish);
      FBlockBegin = Cur;
      return false;
    }
    if (Cur >= ShiftAt) {
      Save();
      ShiftWindow();
      Cur = FCurPos;
      MatchPos = FMatchPos;
    }
    const int32_t PrevPos = MatchPos;
    const int32_t PrevLen = MatchLen;
    if (Ahead >= MinMatch) {
      const uint64_t Hops = Insert(Hash, Cur);
      PrefetchHead(W, Head, Hash, Cur + 1, Shape);
      const int32_t Candidate = static_cast<int32_t>(Hops & 0xFFFF);
      if (Matching && Candidate != 0 && Cur - Candidate <= Params.MaxDistance) {
        // Nothing beats a held match of the longest length: the search
        // would leave the position and only cut the length to what is ahead.
        MatchLen = MatchLen >= MaxMatch ? std::min(MatchLen, Ahead)
                                        : FindMatch<Lanes>(W, Chains, Cur, Ahead, Hops, MatchLen, MatchPos, Params);
        // Short matches far back cost more than their literals; csFiltered
        // drops every short match.
        if (MatchLen >= MinMatch && MatchLen <= 5 &&
            (Filtered || (MatchLen == MinMatch && Cur - MatchPos > TooFar)))
          MatchLen = 2;
      }
    }
    if (PrevLen >= MinMatch && MatchLen <= PrevLen) {
      TzqHuffman::TallyDist(Tally, Cur - 1 - PrevPos, PrevLen);
      for (int32_t K = 2; K < PrevLen; ++K) {
        ++Cur;
        --Ahead;
        if (Ahead >= MinMatch) Insert(Hash, Cur);
      }
      ++Cur;
      --Ahead;
      Pending = false;
      MatchLen = 2;
    } else {
      if (Pending) TzqHuffman::TallyLit(Tally, W[Cur - 1]);
      Pending = true;
      ++Cur;
      --Ahead;
    }
    if (Tally.Count >= (Full ? TzqHuffman::BufferSize : Tally.Limit)) {
      // A held byte belongs to the next block.
      const int32_t Length = Cur - FBlockBegin - (Pending ? 1 : 0);
      const bool Last = AFinish && Ahead == 0 && !Pending;
      Save();
      Encoder.FlushBlock(FWindowBuf, FBlockBegin, Length, Last);
      FBlockBegin += Length;
      return !Last;
    }
  }
  Save();
  return true;
}

// --------------------------------------------------------------- TzqDeflater

TzqDeflater::TzqDeflater(int32_t ALevel, bool ANoWrapper) : TzqDeflater(ALevel, ANoWrapper, dfFast) {}

TzqDeflater::TzqDeflater(int32_t ALevel, bool ANoWrapper, TzqDeflaterFootprint AFootprint,
                         const TzqDeflaterSizes& ASizes)
    : FNoWrapper(ANoWrapper) {
  if (ASizes.WindowBits < 8 || ASizes.WindowBits > 15 || ASizes.MemLevel < 1 || ASizes.MemLevel > 9)
    RaiseZLibError(zqErrArgumentRange);
  const TzqSizing Z = SizingOf(ASizes);
  FFullPending = AFootprint == dfCompact ? FullPendingOf(Z.BlockBytes) : PendingCapacity;
  FPendingBuf = std::make_unique<TzqDeflateBuffer>(AFootprint == dfCompact ? Z.BlockBytes + PendingSlack
                                                                            : FFullPending);
  FMatchEngine = std::make_unique<TzqDeflaterEngine>(FPendingBuf.get(), Z.WindowBits, Z.HashBits, Z.SymbolLimit,
                                                     Z.StoredLimit, AFootprint == dfCompact);
  FMatchEngine->SetAdlerNeeded(!ANoWrapper);
  SetStrategy(csDefault);
  SetLevel(ALevel);
  Reset();
}

TzqDeflater::~TzqDeflater() {
  FOptimalEngine.reset();
  FMatchEngine.reset();
  FPendingBuf.reset();
}

void TzqDeflater::SetInput(const void* Data, int32_t Offset, int32_t Count) {
  if ((FStateFlags & dsFinishing) != 0 || FSyncStep != ssNone) RaiseZLibError(zqErrInvalidState);
  if (Count > 0 && !Data) RaiseZLibError(zqErrArgumentRange);
  if (FOptimal)
    FOptimalEngine->SetInput(Data, Offset, Count);
  else
    FMatchEngine->SetInput(Data, Offset, Count);
}

void TzqDeflater::SetDictionary(const void* Buffer, int32_t Offset, int32_t Count) {
  if (FStateFlags != (FNoWrapper ? dsBusy : dsInit) || FHasDictionary) RaiseZLibError(zqErrInvalidState);
  if (Offset < 0 || Count < 0 || Count > INT32_MAX - Offset) RaiseZLibError(zqErrArgumentRange);
  const uint8_t* Data = static_cast<const uint8_t*>(Buffer) + Offset;
  if (FOptimal)
    FOptimalEngine->SetDictionary(Data, Count);
  else
    FMatchEngine->SetDictionary(Data, Count);
  if (Count == 0) return;
  FHasDictionary = true;
  FDictionaryId = Adler32Update(1, Data, static_cast<size_t>(Count));
}

bool TzqDeflater::NeedsInput() const { return FOptimal ? FOptimalEngine->NeedsInput() : FMatchEngine->NeedsInput(); }

bool TzqDeflater::EngineCompress(bool AFlush, bool AFinish) {
  return FOptimal ? FOptimalEngine->Compress(AFlush, AFinish) : FMatchEngine->Compress(AFlush, AFinish);
}

int32_t TzqDeflater::Deflate(TzqByteArray& Output, int32_t Offset, int32_t Length) {
  if (Offset < 0 || Length < 0 || Length > Output.Length() - Offset) RaiseZLibError(zqErrArgumentRange);
  return DeflateTo(Output.data() + Offset, Length);
}

int32_t TzqDeflater::DeflateTo(uint8_t* Output, int32_t Length) {
  if (Length < 0) RaiseZLibError(zqErrArgumentRange);
  const int32_t Requested = Length;
  int32_t Offset = 0;
  if (FStateFlags < dsBusy) {
    // Level bits of the header: level 0 lands on 3 through the unsigned wrap.
    uint32_t LevelBits = (static_cast<uint32_t>(FCompressLevel) - 1) >> 1;
    if (LevelBits > 3) LevelBits = 3;
    int32_t Header = 0x7800 | static_cast<int32_t>(LevelBits << 6) | (FHasDictionary ? 0x20 : 0);
    Header += 31 - (Header % 31);
    FPendingBuf->WriteShortMSB(Header);
    if (FHasDictionary) {
      FPendingBuf->WriteShortMSB(static_cast<int32_t>(FDictionaryId >> 16));
      FPendingBuf->WriteShortMSB(static_cast<int32_t>(FDictionaryId & 0xFFFF));
    }
    FStateFlags = (FStateFlags & (dsFlushing | dsFinishing)) | dsBusy;
  }
  for (;;) {
    const int32_t N = FPendingBuf->FlushTo(Output + Offset, Length);
    Offset += N;
    Length -= N;
    if (Length == 0 || FStateFlags == dsFinished) break;
    // A change of engine comes first: a flush or finish requested after it
    // then runs on the new engine.
    if (SwitchPending()) {
      SwitchEngineStep();
      continue;
    }
    if (FSyncStep != ssNone) {
      SyncFlushStep();
      continue;
    }
    if (EngineCompress((FStateFlags & dsFlushing) != 0, (FStateFlags & dsFinishing) != 0)) continue;
    if (FStateFlags == dsBusy) break;
    if (FStateFlags == (dsBusy | dsFlushing | dsFinishing)) {
      FPendingBuf->AlignToByte();
      if (!FNoWrapper) {
        const uint32_t Adler = FOptimal ? FOptimalEngine->AdlerValue() : FMatchEngine->AdlerValue();
        FPendingBuf->WriteShortMSB(static_cast<int32_t>(Adler >> 16));
        FPendingBuf->WriteShortMSB(static_cast<int32_t>(Adler & 0xFFFF));
      }
      FStateFlags = dsFinished;
    }
  }
  return Requested - Length;
}

// A flush runs ahead of everything else Deflate does, Finish included, so its
// bytes do not depend on when the caller finishes. The matching levels write
// the last block when asked to flush and report that nothing is left. The
// stored level cuts a block wherever it is asked to flush, and with nothing
// left it writes an empty block every time it is asked; so it first takes
// all input without flushing, which leaves less than one block, and is then
// asked exactly once.
void TzqDeflater::SyncFlushStep() {
  switch (FSyncStep) {
    case ssCompress:
      if (FCompressLevel == 0) {
        if (!FMatchEngine->Compress(false, false)) FSyncStep = ssLastStored;
      } else if (!EngineCompress(true, false)) {
        FSyncStep = FSyncMarker ? ssMarker : ssNone;
      }
      break;
    case ssLastStored:
      FMatchEngine->Compress(true, false);
      FSyncStep = FSyncMarker ? ssMarker : ssNone;
      break;
    case ssMarker:
      // An empty non-final stored block: it ends on a byte boundary.
      FPendingBuf->WriteBits(0, 3);
      FPendingBuf->AlignToByte();
      FPendingBuf->WriteShortLSB(0);
      FPendingBuf->WriteShortLSB(0xFFFF);
      FSyncStep = ssNone;
      break;
    case ssNone:
      break;
  }
}

void TzqDeflater::Flush(bool AWithMarker) {
  if ((FStateFlags & dsFinishing) != 0) RaiseZLibError(zqErrInvalidState);
  if (FSyncStep == ssNone) {
    FSyncStep = ssCompress;
    FSyncMarker = AWithMarker;
  }
}

int32_t TzqDeflater::InputLeft() const {
  return FOptimal ? FOptimalEngine->InputLeft() : FMatchEngine->InputLeft();
}

void TzqDeflater::DropInput() {
  if (FOptimal)
    FOptimalEngine->DropInput();
  else
    FMatchEngine->DropInput();
}

bool TzqDeflater::Prime(int32_t Bits, uint32_t Value) {
  if (Bits < 0 || Bits > 16) RaiseZLibError(zqErrArgumentRange);
  if (FStateFlags == dsFinished || FPendingBuf->PendingBytes() > MaxPrimedBytes) return false;
  if (Bits == 0) return true;
  FPendingBuf->WriteBits(Value & ((1u << Bits) - 1), Bits);
  // The block writers expect fewer than 8 bits held.
  FPendingBuf->MoveWholeBytes();
  return true;
}

int32_t TzqDeflater::PendingBytes() const { return FPendingBuf->PendingBytes() + FPendingBuf->AccumBits() / 8; }

int32_t TzqDeflater::PendingBits() const { return FPendingBuf->AccumBits() % 8; }

const uint8_t* TzqDeflater::Recent(int32_t& Count) const {
  if (FOptimal) return FOptimalEngine->History(Count);
  return FMatchEngine->Recent(Count);
}

void TzqDeflater::SetMaxDistance(int32_t ADistance) { FMatchEngine->SetMaxDistance(ADistance); }

void TzqDeflater::CopyStateFrom(const TzqDeflater& Source) {
  if (Source.FNoWrapper != FNoWrapper || Source.FOptimal || Source.FCompressLevel >= TzqOptimalEngine::FirstLevel)
    RaiseZLibError(zqErrInvalidState);
  FCompressLevel = Source.FCompressLevel;
  FStateFlags = Source.FStateFlags;
  FSyncStep = Source.FSyncStep;
  FSyncMarker = Source.FSyncMarker;
  FHasDictionary = Source.FHasDictionary;
  FDictionaryId = Source.FDictionaryId;
  FOptimal = false;
  FClassicLevel = Source.FClassicLevel;
  FSwitchStoredTaken = Source.FSwitchStoredTaken;
  FPendingBuf->CopyFrom(*Source.FPendingBuf);
  FMatchEngine->CopyStateFrom(*Source.FMatchEngine);
}

void TzqDeflater::Finish() { FStateFlags |= dsFlushing | dsFinishing; }

bool TzqDeflater::Finished() const { return FStateFlags == dsFinished && FPendingBuf->IsFlushed(); }

// The old engine writes out everything given to it as a flush would,
// without the marker (level 0 the way SyncFlushStep does it), and hands the
// last 32 KiB and the checksum to the new one, whose matches may then reach
// back across the change.
void TzqDeflater::SwitchEngineStep() {
  if (!FOptimal && FClassicLevel == 0 && !FSwitchStoredTaken) {
    if (!FMatchEngine->Compress(false, false)) FSwitchStoredTaken = true;
    return;
  }
  if (FOptimal || FClassicLevel != 0) {
    if (EngineCompress(true, false)) return;
  } else {
    FMatchEngine->Compress(true, false);
  }
  FSwitchStoredTaken = false;
  int32_t Count = 0;
  if (FOptimal) {
    const uint8_t* History = FOptimalEngine->History(Count);
    FMatchEngine->ContinueAfter(History, Count, FOptimalEngine->AdlerValue());
  } else {
    const uint8_t* History = FMatchEngine->History(Count);
    FOptimalEngine->ContinueAfter(History, Count, FMatchEngine->AdlerValue());
  }
  FOptimal = !FOptimal;
}

void TzqDeflater::Reset() {
  FStateFlags = FNoWrapper ? dsBusy : dsInit;
  FSyncStep = ssNone;
  FHasDictionary = false;
  FSwitchStoredTaken = false;
  FPendingBuf->Reset();
  FMatchEngine->Reset();
  if (FOptimalEngine) FOptimalEngine->Reset();
  FOptimal = FCompressLevel >= TzqOptimalEngine::FirstLevel;
}

void TzqDeflater::SetLevel(int32_t ALevel) {
  if (ALevel == -1) ALevel = 6;
  if (ALevel < 0 || ALevel > TzqOptimalEngine::LastLevel) RaiseZLibError(zqErrArgumentRange);
  if (ALevel == FCompressLevel) return;
  const bool Optimal = ALevel >= TzqOptimalEngine::FirstLevel;
  // A compact buffer may have to take a block behind one still waiting
  // (written by the configuration below), or blocks of levels 10-12.
  if (Optimal) FPendingBuf->Reserve(std::max(FFullPending, PendingCapacity));
  if (!FPendingBuf->IsFlushed()) FPendingBuf->Reserve(FFullPending);
  if (Optimal) {
    if (!FOptimalEngine) {
      FOptimalEngine = std::make_unique<TzqOptimalEngine>(FPendingBuf.get());
      FOptimalEngine->SetAdlerNeeded(!FNoWrapper);
      FOptimalEngine->SetStrategy(FMatchEngine->Strategy());
    }
    FOptimalEngine->Configure(ALevel);
  } else {
    // While the other engine holds the stream this one has nothing
    // collected, and configuring it writes nothing.
    FMatchEngine->Configure(ALevel);
    FClassicLevel = ALevel;
  }
  FCompressLevel = ALevel;
  // Before anything has been given there is nothing to hand over.
  if (SwitchPending() && (FOptimal ? FOptimalEngine->IsFresh() : FMatchEngine->IsFresh())) {
    FOptimal = Optimal;
    FSwitchStoredTaken = false;
  }
}

void TzqDeflater::SetStrategy(TzqCompressionStrategy AStrategy) {
  CheckStrategy(AStrategy);
  FMatchEngine->SetStrategy(AStrategy);
  if (FOptimalEngine) FOptimalEngine->SetStrategy(AStrategy);
}

}  // namespace zq
