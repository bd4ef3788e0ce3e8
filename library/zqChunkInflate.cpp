// zqChunkInflate: finding block starts, and decoding with unknown history.
//
// Finding. A block with dynamic codes opens with a header that random bits
// rarely survive: three fixed bits, two counts in range, a code-length code
// that is exactly complete, lengths whose repeats stay inside the table, and
// two more complete codes. The search looks at every bit offset, but
// a word-wide test picks the offsets whose first three bits can open a
// non-final stored or dynamic block (one in four), and the completeness of
// the code-length code (read four lengths per table lookup) turns away
// nearly all of those before any lengths are decoded. A stored block is
// taken when its padding is zero and LEN is the complement of NLEN: that
// finds the empty stored blocks writers use to flush, and the stored blocks
// of incompressible data.
//
// Decoding with unknown history. Until the 32 KiB before the stretch is
// known, the output is kept as 16-bit symbols: a byte, or a marker naming a
// byte of that window. A back-reference copies symbols, markers included, so
// the markers spread only as far as the data really depends on the window.
// At every block end the last 32768 symbols are checked; once none is a
// marker, nothing later can reach a marker any more, and the rest is decoded
// by the ordinary inflater, as bytes, with those symbols as its history. The
// caller replaces the markers once the window is known.
//
// The symbol decoder is written for this one job: the whole stretch is in
// memory, so it reads with a 64-bit bit buffer and no resumable state, and
// it declines anything unusual (incomplete codes other than the distance
// code's two allowed forms, counts past the alphabets' real symbols) rather
// than decide it: the caller then decodes that part sequentially and gets
// the sequential decoder's verdict.
#include "zqChunkInflateImpl.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "zqByteOrder.h"
#include "zqChecksum.h"
#include "zqDeflateFormatImpl.h"
#include "zqInflate.h"

namespace zq {

namespace {

using namespace format;

constexpr int32_t WindowSize = MaxDistance;
static_assert(WindowSize == TzqOutputWindow::WindowSize);

// ------------------------------------------------------------ bits

// Reads bits from a buffer held whole. Past its end it reads zeros and
// counts them (Over), so the decoders never read outside the buffer and
// notice afterwards that they went past it.
struct TBitReader {
  const uint8_t* Begin = nullptr;
  const uint8_t* P = nullptr;
  const uint8_t* End = nullptr;
  uint64_t Buf = 0;
  int32_t Count = 0;
  int32_t Over = 0;

  TBitReader(const uint8_t* Data, int64_t Size, int64_t Bit) : Begin(Data), P(Data + (Bit >> 3)), End(Data + Size) {
    Refill();
    Drop(static_cast<int32_t>(Bit & 7));
  }
  // Afterwards at least 56 bits are held.
  void Refill() {
    if (End - P >= 8) {
      Buf |= LoadLE64(P) << Count;
      P += (63 - Count) >> 3;
      Count |= 56;
      return;
    }
    while (Count <= 56) {
      uint64_t Byte = 0;
      if (P < End) Byte = *P++;
      else ++Over;
      Buf |= Byte << Count;
      Count += 8;
    }
  }
  uint32_t Peek(int32_t N) const { return static_cast<uint32_t>(Buf & ((uint64_t{1} << N) - 1)); }
  void Drop(int32_t N) {
    Buf >>= N;
    Count -= N;
  }
  uint32_t Take(int32_t N) {
    const uint32_t V = Peek(N);
    Drop(N);
    return V;
  }
  // Bits consumed since Begin, zeros past the end included.
  int64_t Position() const { return (static_cast<int64_t>(P - Begin) + Over) * 8 - Count; }
  // More than one word of zeros past the end: every position from here on
  // lies past it.
  bool Exhausted() const { return Over > 8; }
};

// ------------------------------------------------------------ tables

// A table entry: Value << 16 | Extra << 8 | Kind << 5 | Bits. Bits is what
// the code takes (at its table level); for a length or distance Value is the
// base and Extra the extra bits; for a link to a sub-table Value is where it
// starts and Extra how many bits index it.
enum : uint32_t { kLiteral = 0, kLength = 1, kEnd = 2, kLink = 3, kBad = 4 };
constexpr uint32_t Entry(uint32_t Kind, uint32_t Bits, uint32_t Value = 0, uint32_t Extra = 0) {
  return Value << 16 | Extra << 8 | Kind << 5 | Bits;
}
constexpr uint32_t KindOf(uint32_t E) { return (E >> 5) & 7; }
constexpr uint32_t BitsOf(uint32_t E) { return E & 31; }
constexpr uint32_t ExtraOf(uint32_t E) { return (E >> 8) & 0xFF; }
constexpr uint32_t ValueOf(uint32_t E) { return E >> 16; }

enum TCode : uint8_t { cLitLen, cDist, cCodeLen };

#if defined(__GNUC__)
#define ZQ_CHUNK_INLINE inline __attribute__((always_inline))
#else
#define ZQ_CHUNK_INLINE inline
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#define ZQ_CHUNK_X86_DISPATCH 1
#else
#define ZQ_CHUNK_X86_DISPATCH 0
#endif

// The entry of the next code in Buf, following a link into its sub-table
// (whose root bits it drops); the caller drops BitsOf(result).
ZQ_CHUNK_INLINE uint32_t LookUp(const uint32_t* Table, uint64_t RootMask, int32_t RootBits, uint64_t& Buf,
                                int32_t& Count) {
  const uint32_t E = Table[Buf & RootMask];
  if (KindOf(E) != kLink) return E;
  Buf >>= RootBits;
  Count -= RootBits;
  return Table[ValueOf(E) + (Buf & ((uint64_t{1} << ExtraOf(E)) - 1))];
}

// Lengths whose code a table can be built for: not over-subscribed, and
// complete except for a distance code with no codes or one code of length
// one (whose unused patterns decode as errors); a literal/length code must
// have an end-of-block code.
bool UsableLengths(const uint8_t* Lengths, int32_t Count, TCode Code) {
  int32_t PerLength[MaxCodeLength + 1] = {};
  for (int32_t I = 0; I < Count; ++I) ++PerLength[Lengths[I]];
  int32_t Left = 1;
  for (int32_t L = 1; L <= MaxCodeLength; ++L) {
    Left = Left * 2 - PerLength[L];
    if (Left < 0) return false;
  }
  if (Code == cLitLen && Lengths[EndOfBlock] == 0) return false;
  if (Left == 0) return true;
  const int32_t Used = Count - PerLength[0];
  return Code == cDist && (Used == 0 || (Used == 1 && PerLength[1] == 1));
}

// A two-level decoding table: RootBits bits index the first level, longer
// codes continue in sub-tables of one size.
class TTable {
public:
  explicit TTable(int32_t ARootBits) : FRootBits(ARootBits) {}

  // False for lengths UsableLengths refuses.
  bool Build(const uint8_t* Lengths, int32_t Count, TCode Code) {
    if (!UsableLengths(Lengths, Count, Code)) return false;
    int32_t PerLength[MaxCodeLength + 1] = {};
    int32_t Longest = 0;
    for (int32_t I = 0; I < Count; ++I) {
      ++PerLength[Lengths[I]];
      Longest = std::max<int32_t>(Longest, Lengths[I]);
    }
    uint32_t Next[MaxCodeLength + 2] = {};
    uint32_t CodeValue = 0;
    PerLength[0] = 0;
    for (int32_t L = 1; L <= MaxCodeLength; ++L) {
      CodeValue = (CodeValue + static_cast<uint32_t>(PerLength[L - 1])) << 1;
      Next[L] = CodeValue;
    }
    const uint32_t RootSize = uint32_t{1} << FRootBits;
    const int32_t SubBits = std::max(Longest - FRootBits, 0);
    // First the links: one sub-table for each root pattern that longer
    // codes share.
    FEntries.assign(RootSize, Entry(kBad, 0));
    uint32_t Codes[MaxCodeLength + 2];
    std::memcpy(Codes, Next, sizeof(Codes));
    for (int32_t S = 0; S < Count; ++S) {
      const int32_t L = Lengths[S];
      if (L <= FRootBits) continue;
      const uint32_t Reversed = ReverseBits(Codes[L]++, L);
      uint32_t& Root = FEntries[Reversed & (RootSize - 1)];
      if (KindOf(Root) != kLink) {
        Root = Entry(kLink, static_cast<uint32_t>(FRootBits), static_cast<uint32_t>(FEntries.size()),
                     static_cast<uint32_t>(SubBits));
        FEntries.resize(FEntries.size() + (size_t{1} << SubBits), Entry(kBad, 0));
      }
    }
    for (int32_t S = 0; S < Count; ++S) {
      const int32_t L = Lengths[S];
      if (L == 0) continue;
      const uint32_t Reversed = ReverseBits(Next[L]++, L);
      if (L <= FRootBits) {
        const uint32_t E = SymbolEntry(S, static_cast<uint32_t>(L), Code);
        for (uint32_t I = Reversed; I < RootSize; I += uint32_t{1} << L) FEntries[I] = E;
      } else {
        const uint32_t Link = FEntries[Reversed & (RootSize - 1)];
        const uint32_t E = SymbolEntry(S, static_cast<uint32_t>(L - FRootBits), Code);
        const uint32_t Step = uint32_t{1} << (L - FRootBits);
        for (uint32_t I = Reversed >> FRootBits; I < (uint32_t{1} << SubBits); I += Step) FEntries[ValueOf(Link) + I] = E;
      }
    }
    return true;
  }

  // The entry of the next code; the caller drops BitsOf(result) bits. The
  // reader must hold at least the longest code's bits.
  const uint32_t* Entries() const { return FEntries.data(); }
  int32_t RootBits() const { return FRootBits; }

  uint32_t Decode(TBitReader& R) const {
    return LookUp(FEntries.data(), (uint64_t{1} << FRootBits) - 1, FRootBits, R.Buf, R.Count);
  }

private:
  static uint32_t SymbolEntry(int32_t S, uint32_t Bits, TCode Code) {
    switch (Code) {
      case cCodeLen: return Entry(kLiteral, Bits, static_cast<uint32_t>(S));
      case cDist:
        if (S >= NumDistSymbols) return Entry(kBad, Bits);
        return Entry(kLength, Bits, DistBase[S], DistExtra[S]);
      case cLitLen:
        if (S < NumLiterals) return Entry(kLiteral, Bits, static_cast<uint32_t>(S));
        if (S == EndOfBlock) return Entry(kEnd, Bits);
        if (S >= NumLitLenSymbols) return Entry(kBad, Bits);
        return Entry(kLength, Bits, LengthBase[S - FirstLengthSymbol], LengthExtra[S - FirstLengthSymbol]);
    }
    return Entry(kBad, Bits);
  }

  int32_t FRootBits;
  std::vector<uint32_t> FEntries;
};

constexpr int32_t LitLenRootBits = 10;
constexpr int32_t DistRootBits = 8;

// The Kraft sum, in 1/128ths, of four 3-bit code-length-code lengths.
struct TKraft4 {
  uint16_t Sum[4096] = {};
  constexpr TKraft4() {
    for (uint32_t I = 0; I < 4096; ++I)
      for (uint32_t K = 0; K < 4; ++K) {
        const uint32_t L = (I >> (3 * K)) & 7;
        if (L) Sum[I] = static_cast<uint16_t>(Sum[I] + (128u >> L));
      }
  }
};
constexpr TKraft4 Kraft4;

// Reads a dynamic block's header after its first three bits: the code
// lengths of both codes into Lengths (NumLitLen, then NumDist of them).
// False for counts past the real symbols, a code-length code that is not
// complete, a repeat with nothing to repeat or running past the end, or
// input that ran out.
bool ReadDynamicHeader(TBitReader& R, TTable& CodeLenTable, uint8_t* Lengths, int32_t& NumLitLen, int32_t& NumDist) {
  R.Refill();
  NumLitLen = static_cast<int32_t>(R.Take(5)) + FirstLengthSymbol;
  NumDist = static_cast<int32_t>(R.Take(5)) + 1;
  const int32_t NumCodeLen = static_cast<int32_t>(R.Take(4)) + 4;
  if (NumLitLen > NumLitLenSymbols || NumDist > NumDistSymbols) return false;
  uint8_t CodeLenLengths[CodeLenAlphabetSize] = {};
  for (int32_t I = 0; I < NumCodeLen; ++I) {
    if (R.Count < 3) R.Refill();
    CodeLenLengths[CodeLengthOrder[I]] = static_cast<uint8_t>(R.Take(3));
  }
  if (!CodeLenTable.Build(CodeLenLengths, CodeLenAlphabetSize, cCodeLen)) return false;
  const int32_t Total = NumLitLen + NumDist;
  for (int32_t I = 0; I < Total;) {
    if (R.Count < MaxCodeLenCodeLength + 7) {
      R.Refill();
      if (R.Exhausted()) return false;
    }
    const uint32_t E = CodeLenTable.Decode(R);
    R.Drop(static_cast<int32_t>(BitsOf(E)));
    const uint32_t Symbol = ValueOf(E);
    if (Symbol < 16) {
      Lengths[I++] = static_cast<uint8_t>(Symbol);
      continue;
    }
    uint8_t Value = 0;
    int32_t Repeat;
    if (Symbol == 16) {
      if (I == 0) return false;
      Value = Lengths[I - 1];
      Repeat = 3 + static_cast<int32_t>(R.Take(2));
    } else if (Symbol == 17) {
      Repeat = 3 + static_cast<int32_t>(R.Take(3));
    } else {
      Repeat = 11 + static_cast<int32_t>(R.Take(7));
    }
    if (Repeat > Total - I) return false;
    std::memset(Lengths + I, Value, static_cast<size_t>(Repeat));
    I += Repeat;
  }
  return !R.Exhausted();
}

// ------------------------------------------------------------ finding

// Whether a dynamic block header that holds up starts at Bit.
bool DynamicHeaderAt(const uint8_t* Data, int64_t Size, int64_t Bit, TTable& CodeLenTable) {
  TBitReader R(Data, Size, Bit + 3);
  uint8_t Lengths[LitLenAlphabetSize + DistAlphabetSize];
  int32_t NumLitLen = 0, NumDist = 0;
  if (!ReadDynamicHeader(R, CodeLenTable, Lengths, NumLitLen, NumDist)) return false;
  if (R.Position() > Size * 8) return false;
  return UsableLengths(Lengths, NumLitLen, cLitLen) && UsableLengths(Lengths + NumLitLen, NumDist, cDist);
}

bool StoredHeaderAt(const uint8_t* Data, int64_t Size, int64_t Bit) {
  const int64_t Aligned = (Bit + 3 + 7) & ~int64_t{7};
  const int64_t Byte = Aligned >> 3;
  if (Byte + 4 > Size) return false;
  // The three header bits are zero (the caller saw to it) and so is the
  // padding up to the byte boundary.
  const int32_t Pad = static_cast<int32_t>(Aligned - Bit - 3);
  const uint32_t PadBits = static_cast<uint32_t>(Data[(Bit + 3) >> 3]) >> ((Bit + 3) & 7);
  if (Pad > 0 && (PadBits & ((1u << Pad) - 1)) != 0) return false;
  return (LoadLE16(Data + Byte) ^ LoadLE16(Data + Byte + 2)) == 0xFFFF;
}

// ------------------------------------------------------------ decoding with markers

// Tables for the fixed codes, built once.
struct TFixedTables {
  TTable LitLen{LitLenRootBits};
  TTable Dist{DistRootBits};
  TFixedTables() {
    uint8_t L[LitLenAlphabetSize];
    for (int32_t I = 0; I < LitLenAlphabetSize; ++I) L[I] = static_cast<uint8_t>(FixedLitLenLength(I));
    LitLen.Build(L, LitLenAlphabetSize, cLitLen);
    uint8_t D[DistAlphabetSize];
    std::fill(D, D + DistAlphabetSize, static_cast<uint8_t>(FixedDistLength));
    Dist.Build(D, DistAlphabetSize, cDist);
  }
};
const TFixedTables& FixedTables() {
  static const TFixedTables Tables;
  return Tables;
}

bool FreeOfMarkers(const uint16_t* P, int64_t Count) {
  uint16_t Any = 0;
  for (int64_t I = 0; I < Count; ++I) Any |= P[I];
  return (Any & Marker) == 0;
}

// Room kept after the cap: a match may copy up to fifteen symbols past its
// end.
constexpr int64_t CopySlack = 16;

enum TBlockEnd : uint8_t { beDone, beStop };

// Decodes one block's symbols with the given tables into Out from O on.
// The hot loop of the marker phase: the bit buffer lives in locals, one
// refill serves a literal/length, its extra bits and a distance with its
// extra bits (at most 48 bits), and matches copy eight or four symbols a
// step where the distance allows.

ZQ_CHUNK_INLINE TBlockEnd DecodeSymbolsBody(TBitReader& R, const TTable& LitLen, const TTable& Dist, uint16_t* Out,
                                            int64_t& AO, int64_t Cap, int32_t& Reach) {
  const uint32_t* const LT = LitLen.Entries();
  const uint32_t* const DT = Dist.Entries();
  // The root widths are the decoding tables' fixed ones, known to the
  // compiler: no masks held in registers.
  constexpr int32_t LitRoot = LitLenRootBits;
  constexpr int32_t DistRoot = DistRootBits;
  constexpr uint64_t LitMask = (uint64_t{1} << LitRoot) - 1;
  constexpr uint64_t DistMask = (uint64_t{1} << DistRoot) - 1;
  assert(LitLen.RootBits() == LitRoot && Dist.RootBits() == DistRoot);
  uint64_t Buf = R.Buf;
  int32_t Count = R.Count;
  const uint8_t* P = R.P;
  const uint8_t* const FastEnd = R.End - 8;
  int64_t O = AO;
  const int64_t Limit = Cap - MaxMatch;
  TBlockEnd Result = beStop;
  // The root entry of the next code, looked up as soon as its bits are held
  // (Ahead), so that the load runs beside the refill that follows.
  uint32_t Next = 0;
  bool Ahead = false;
  for (;;) {
    if (O > Limit) break;
    if (P <= FastEnd) {
      Buf |= LoadLE64(P) << Count;
      P += (63 - Count) >> 3;
      Count |= 56;
    } else {
      R.Buf = Buf;
      R.Count = Count;
      R.P = P;
      R.Refill();
      Buf = R.Buf;
      Count = R.Count;
      P = R.P;
      if (R.Exhausted()) break;
    }
    uint32_t E = Ahead ? Next : LT[Buf & LitMask];
    if (KindOf(E) == kLink) {
      Buf >>= LitRoot;
      Count -= LitRoot;
      E = LT[ValueOf(E) + (Buf & ((uint64_t{1} << ExtraOf(E)) - 1))];
    }
    Buf >>= BitsOf(E);
    Count -= static_cast<int32_t>(BitsOf(E));
    if (KindOf(E) == kLiteral) {
      Out[O++] = static_cast<uint16_t>(ValueOf(E));
      // Up to two more literals from the same refill while their codes are
      // in the root table (at most RootBits long) and the bits are there.
      for (int32_t More = 0; More < 2 && Count >= LitRoot; ++More) {
        const uint32_t L = LT[Buf & LitMask];
        if (KindOf(L) != kLiteral) break;
        Buf >>= BitsOf(L);
        Count -= static_cast<int32_t>(BitsOf(L));
        Out[O++] = static_cast<uint16_t>(ValueOf(L));
      }
      Next = LT[Buf & LitMask];
      Ahead = Count >= LitRoot;
      continue;
    }
    if (KindOf(E) != kLength) {
      if (KindOf(E) == kEnd) Result = beDone;
      break;
    }
    const auto Length = static_cast<int64_t>(ValueOf(E) + (Buf & ((uint64_t{1} << ExtraOf(E)) - 1)));
    Buf >>= ExtraOf(E);
    Count -= static_cast<int32_t>(ExtraOf(E));
    const uint32_t D = LookUp(DT, DistMask, DistRoot, Buf, Count);
    Buf >>= BitsOf(D);
    Count -= static_cast<int32_t>(BitsOf(D));
    if (KindOf(D) != kLength) break;
    const auto Distance = static_cast<int64_t>(ValueOf(D) + (Buf & ((uint64_t{1} << ExtraOf(D)) - 1)));
    Buf >>= ExtraOf(D);
    Count -= static_cast<int32_t>(ExtraOf(D));
    Next = LT[Buf & LitMask];
    Ahead = Count >= LitRoot;
    uint16_t* Dst = Out + O;
    if (Distance <= O) {
      const uint16_t* Src = Dst - Distance;
      // Steps may write past the match, into room the next symbols
      // overwrite (or the slack); with the distance at least a step, every
      // step reads symbols already written.
      if (Distance >= 16) {
        for (int64_t I = 0; I < Length; I += 16) std::memcpy(Dst + I, Src + I, 32);
      } else if (Distance >= 8) {
        for (int64_t I = 0; I < Length; I += 8) std::memcpy(Dst + I, Src + I, 16);
      } else if (Distance >= 4) {
        for (int64_t I = 0; I < Length; I += 4) std::memcpy(Dst + I, Src + I, 8);
      } else {
        for (int64_t I = 0; I < Length; ++I) Dst[I] = Src[I];
      }
    } else {
      Reach = std::max(Reach, static_cast<int32_t>(Distance - O));
      for (int64_t I = 0; I < Length; ++I) {
        const int64_t From = O + I - Distance;
        Dst[I] = From >= 0 ? Out[From] : static_cast<uint16_t>(Marker + WindowSize + From);
      }
    }
    O += Length;
  }
  R.Buf = Buf;
  R.Count = Count;
  R.P = P;
  AO = O;
  return Result;
}

TBlockEnd DecodeSymbolsPlain(TBitReader& R, const TTable& LitLen, const TTable& Dist, uint16_t* Out, int64_t& O,
                             int64_t Cap, int32_t& Reach) {
  return DecodeSymbolsBody(R, LitLen, Dist, Out, O, Cap, Reach);
}

#if ZQ_CHUNK_X86_DISPATCH
// Shifts by a register count without flag merging: the same loop, shorter
// dependency chains.
__attribute__((target("bmi,bmi2"))) TBlockEnd DecodeSymbolsBmi2(TBitReader& R, const TTable& LitLen,
                                                                const TTable& Dist, uint16_t* Out, int64_t& O,
                                                                int64_t Cap, int32_t& Reach) {
  return DecodeSymbolsBody(R, LitLen, Dist, Out, O, Cap, Reach);
}
#endif

TBlockEnd DecodeSymbols(TBitReader& R, const TTable& LitLen, const TTable& Dist, uint16_t* Out, int64_t& O,
                        int64_t Cap, int32_t& Reach) {
#if ZQ_CHUNK_X86_DISPATCH
  static const bool HasBmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  if (HasBmi2) return DecodeSymbolsBmi2(R, LitLen, Dist, Out, O, Cap, Reach);
#endif
  return DecodeSymbolsPlain(R, LitLen, Dist, Out, O, Cap, Reach);
}

// Decodes with markers from Job.StartBit. True when it stopped at a block
// end with the last WindowSize symbols free of markers, for the bytes to go
// on from there; Job's EndBit and MarkedLength describe the usable part.
// Whether the owner gave the stretch up (or a test's block count is
// reached) at a block end, after Blocks blocks.
bool GivenUp(const TzqChunkDecode& Job, int32_t Blocks) {
  return (Job.Cancel && Job.Cancel->load(std::memory_order_relaxed)) ||
         (Job.StopAfterBlocks > 0 && Blocks >= Job.StopAfterBlocks);
}

bool DecodeMarked(TzqChunkDecode& Job) {
  TBitReader R(Job.Input, Job.InputSize, Job.StartBit);
  const int64_t SizeBits = Job.InputSize * 8;
  uint16_t* const Out = Job.Marked;
  const int64_t Cap = Job.MarkedCap - CopySlack;
  int64_t O = 0;
  int32_t Reach = 0;
  TTable LitLen(LitLenRootBits), Dist(DistRootBits), CodeLen(MaxCodeLenCodeLength);
  uint8_t Lengths[LitLenAlphabetSize + DistAlphabetSize];
  for (int32_t Blocks = 0;; ++Blocks) {
    // A block boundary: what is before it is usable.
    const int64_t Bit = R.Position();
    if (Bit > SizeBits) return false;
    Job.EndBit = Bit;
    Job.MarkedLength = O;
    Job.Reach = Reach;
    if (Bit >= Job.TargetBit) {
      Job.ReachedTarget = true;
      return false;
    }
    if (GivenUp(Job, Blocks)) return false;
    if (Job.Progress) Job.Progress->store(Bit, std::memory_order_relaxed);
    if (O >= WindowSize && FreeOfMarkers(Out + O - WindowSize, WindowSize)) return true;
    R.Refill();
    if (R.Exhausted() || R.Take(1) != 0) return false;  // the last block is left to the caller
    const uint32_t Type = R.Take(2);
    if (Type == 0) {
      R.Drop(R.Count & 7);
      const uint32_t Len = R.Take(16);
      if ((Len ^ R.Take(16)) != 0xFFFF) return false;
      // Whole bytes from here on: go back to reading them from the buffer.
      const int64_t At = R.Position() >> 3;
      if (At + Len > Job.InputSize || O + Len > Cap) return false;
      for (uint32_t I = 0; I < Len; ++I) Out[O + I] = Job.Input[At + I];
      O += Len;
      R = TBitReader(Job.Input, Job.InputSize, (At + Len) * 8);
      continue;
    }
    const TTable* L = &FixedTables().LitLen;
    const TTable* D = &FixedTables().Dist;
    if (Type == 2) {
      int32_t NumLitLen = 0, NumDist = 0;
      if (!ReadDynamicHeader(R, CodeLen, Lengths, NumLitLen, NumDist)) return false;
      if (!LitLen.Build(Lengths, NumLitLen, cLitLen) || !Dist.Build(Lengths + NumLitLen, NumDist, cDist)) return false;
      L = &LitLen;
      D = &Dist;
    } else if (Type != 1) {
      return false;
    }
    if (DecodeSymbols(R, *L, *D, Out, O, Cap, Reach) != beDone) return false;
  }
}

// Marks the window bytes that back-references copy.
class TWindowUse : public TzqInflater::TzqMatchObserver {
public:
  explicit TWindowUse(uint64_t* ABits) : FBits(ABits) {}
  void Match(int64_t Position, int32_t Distance, int32_t Length) override {
    const int64_t From = Position - Distance;
    const int64_t To = std::min<int64_t>(From + Length, 0);
    for (int64_t I = From + WindowSize; I < To + WindowSize; ++I)
      FBits[static_cast<size_t>(I) / 64] |= uint64_t{1} << (I % 64);
  }

private:
  uint64_t* FBits;
};

// Decodes bytes with the ordinary inflater from Bit on, given the history
// before it, recording each block end reached.
void DecodeBytes(TzqChunkDecode& Job, int64_t Bit, const uint8_t* History, int32_t HistoryCount) {
  if (!Job.Output) {
    Job.Output = reinterpret_cast<uint8_t*>(Job.Marked + Job.MarkedLength);
    Job.OutputCap = (Job.MarkedCap - Job.MarkedLength) * 2;
  }
  const int64_t From = Bit >> 3;
  const int64_t Given = std::min<int64_t>(Job.InputSize - From, INT32_MAX);
  if (Given <= 0) return;
  TzqCrc32 Crc;
  TzqInflater D(true);
  D.StartAt(History, HistoryCount, static_cast<int32_t>(Bit & 7));
  D.SetOutputCheck(&Crc);
  D.SetStopAtBlockEnd(true);
  D.SetInput(Job.Input + From, 0, static_cast<int32_t>(Given));
  // Only the first window's worth of output can reach before the start:
  // the observer (which sends every symbol down the careful path) watches
  // that far.
  TWindowUse Use(Job.WindowUse);
  bool Watching = Job.WindowUse != nullptr;
  if (Watching) {
    std::memset(Job.WindowUse, 0, WindowSize / 8);
    D.SetMatchObserver(&Use);
  }
  const int64_t GivenEnd = (From + Given) * 8;
  int64_t Length = 0;
  int32_t Blocks = 0;
  for (;;) {
    if (Watching && Length >= WindowSize) {
      D.SetMatchObserver(nullptr);
      Watching = false;
    }
    int64_t Room = std::min<int64_t>(Job.OutputCap - Length, INT32_MAX);
    if (Watching) Room = std::min<int64_t>(Room, WindowSize - Length);
    if (Room <= 0) return;
    // The output so far is contiguous: the inflater reaches back into it
    // rather than going through its window after every block end.
    const int32_t K = D.InflateContinuing(Job.Output + Length - std::min<int64_t>(Length, WindowSize),
                                          static_cast<int32_t>(std::min<int64_t>(Length, WindowSize)),
                                          static_cast<int32_t>(Room),
                                          static_cast<int32_t>(std::min<int64_t>(Length, WindowSize)));
    Length += K;
    if (D.AtBlockEnd()) {
      Job.EndBit = GivenEnd - D.RemainingBits();
      Job.OutputLength = Length;
      Job.OutputCrc = Crc.Value();
      if (Job.EndBit >= Job.TargetBit) {
        Job.ReachedTarget = true;
        return;
      }
      if (GivenUp(Job, ++Blocks)) return;
      if (Job.Progress) Job.Progress->store(Job.EndBit, std::memory_order_relaxed);
      continue;
    }
    if (K == 0 || D.Finished()) return;
  }
}

}  // namespace

int64_t FindBlockStart(const uint8_t* Data, int64_t Size, int64_t FromBit, int64_t ToBit) {
  TTable CodeLen(MaxCodeLenCodeLength);
  ToBit = std::min(ToBit, Size * 8);
  // Whole words while eight bytes can be loaded at the word's start byte.
  for (int64_t Bit = FromBit; Bit < ToBit;) {
    const int64_t Byte = Bit >> 3;
    uint64_t Word;
    int32_t Span;  // offsets from Bit whose three bits the word holds
    if (Byte + 8 <= Size) {
      Word = LoadLE64(Data + Byte) >> (Bit & 7);
      Span = 64 - static_cast<int32_t>(Bit & 7) - 2;
    } else {
      Word = 0;
      for (int64_t I = Byte; I < Size; ++I) Word |= uint64_t{Data[I]} << ((I - Byte) * 8);
      Word >>= (Bit & 7);
      Span = static_cast<int32_t>((Size - Byte) * 8 - (Bit & 7)) - 2;
      if (Span <= 0) break;
    }
    Span = static_cast<int32_t>(std::min<int64_t>(Span, ToBit - Bit));
    // Offsets whose first bit (BFINAL) and second bit (low bit of BTYPE)
    // are zero: stored (00) or dynamic (10) blocks that are not the last.
    uint64_t Candidates = ~Word & ~(Word >> 1);
    if (Span < 64) Candidates &= (uint64_t{1} << Span) - 1;
    while (Candidates) {
      const int32_t K = std::countr_zero(Candidates);
      Candidates &= Candidates - 1;
      const int64_t At = Bit + K;
      if ((Word >> (K + 2)) & 1) {
        // Dynamic: the counts, then the code-length code's completeness
        // from its lengths, four at a time, before anything else.
        uint64_t Head;
        const int64_t HeadByte = (At + 3) >> 3;
        if (HeadByte + 8 <= Size) Head = LoadLE64(Data + HeadByte) >> ((At + 3) & 7);
        else continue;  // too near the end for a header anyway
        if ((Head & 31) > 29 || ((Head >> 5) & 31) > 29) continue;
        const int32_t NumCodeLen = static_cast<int32_t>((Head >> 10) & 15) + 4;
        // 14 + 57 bits can exceed the word: the lengths come from a second
        // load at their own offset.
        const int64_t LenBit = At + 17;
        if ((LenBit >> 3) + 8 > Size) continue;
        const uint64_t Lens = LoadLE64(Data + (LenBit >> 3)) >> (LenBit & 7);
        const uint64_t Used = Lens & ((uint64_t{1} << (NumCodeLen * 3)) - 1);
        uint32_t Sum = 0;
        for (int32_t Shift = 0; Shift < 60; Shift += 12) Sum += Kraft4.Sum[(Used >> Shift) & 4095];
        if (Sum != 128) continue;
        if (DynamicHeaderAt(Data, Size, At, CodeLen)) return At;
      } else if (StoredHeaderAt(Data, Size, At)) {
        return At;
      }
    }
    Bit += Span;
  }
  return -1;
}

void DecodeChunk(TzqChunkDecode& Job) noexcept {
  Job.EndBit = Job.StartBit;
  Job.MarkedLength = 0;
  Job.OutputLength = 0;
  Job.OutputCrc = 0;
  Job.Reach = 0;
  Job.ReachedTarget = false;
  try {
    if (Job.HistoryKnown) {
      DecodeBytes(Job, Job.StartBit, Job.History, Job.HistoryCount);
    } else if (Job.Independent) {
      DecodeBytes(Job, Job.StartBit, nullptr, 0);
    } else if (DecodeMarked(Job)) {
      uint8_t History[WindowSize];
      const uint16_t* Last = Job.Marked + Job.MarkedLength - WindowSize;
      for (int32_t I = 0; I < WindowSize; ++I) History[I] = static_cast<uint8_t>(Last[I]);
      DecodeBytes(Job, Job.EndBit, History, WindowSize);
    }
  } catch (...) {
    // Damage, or anything the inflater refuses: the usable part ends at the
    // last block end recorded.
  }
}

// ------------------------------------------------------------ markers

// Markers come in clusters: runs of 64 symbols without one narrow in a
// loop the compiler vectorizes, and only runs with one look symbols up.
void ResolveSymbolsPlain(const uint8_t* Table, const uint16_t* From, uint8_t* To, int64_t N) {
  constexpr int64_t Run = 64;
  int64_t I = 0;
  for (; I + Run <= N; I += Run) {
    if (FreeOfMarkers(From + I, Run)) {
      for (int64_t K = 0; K < Run; ++K) To[I + K] = static_cast<uint8_t>(From[I + K]);
    } else {
      for (int64_t K = 0; K < Run; ++K) To[I + K] = Table[From[I + K]];
    }
  }
  for (; I < N; ++I) To[I] = Table[From[I]];
}

namespace {

#if defined(__GNUC__) && defined(__x86_64__)
// ResolveSymbolsPlain with AVX2: sixteen symbols a step, narrowed where
// none is a marker and otherwise looked up eight at a time by gathers,
// where markers are dense (as they are for much of a stretch of text).
__attribute__((target("avx2"))) void ResolveAvx2(const uint8_t* Table, const uint16_t* From, uint8_t* To,
                                                 int64_t N) {
  const __m256i MarkerBits = _mm256_set1_epi16(static_cast<int16_t>(Marker));
  const __m256i LowBytes = _mm256_set1_epi32(0xFF);
  int64_t I = 0;
  for (; I + 16 <= N; I += 16) {
    const __m256i V = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(From + I));
    __m256i Bytes16;  // the sixteen bytes as 16-bit values, in order
    if (_mm256_testz_si256(V, MarkerBits)) {
      Bytes16 = V;
    } else {
      const __m256i Lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(V));
      const __m256i Hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(V, 1));
      const auto* Words = reinterpret_cast<const int*>(Table);
      const __m256i A = _mm256_and_si256(_mm256_i32gather_epi32(Words, Lo, 1), LowBytes);
      const __m256i B = _mm256_and_si256(_mm256_i32gather_epi32(Words, Hi, 1), LowBytes);
      // packus works within 128-bit lanes: A0 B0 A1 B1, put back in order.
      Bytes16 = _mm256_permute4x64_epi64(_mm256_packus_epi32(A, B), 0xD8);
    }
    // Sixteen 16-bit values to sixteen bytes, in order.
    const __m256i Packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(Bytes16, Bytes16), 0xD8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(To + I), _mm256_castsi256_si128(Packed));
  }
  for (; I < N; ++I) To[I] = Table[From[I]];
}
#endif

}  // namespace

void ResolveSymbols(const uint8_t* Table, const uint16_t* From, uint8_t* To, int64_t N) {
#if defined(__GNUC__) && defined(__x86_64__)
  static const bool HasAvx2 = __builtin_cpu_supports("avx2");
  if (HasAvx2) return ResolveAvx2(Table, From, To, N);
#endif
  ResolveSymbolsPlain(Table, From, To, N);
}

}  // namespace zq
