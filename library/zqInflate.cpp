// zqInflate: how the decompressor works, and why it is fast.
//
// The inflater is a state machine over the pieces of a deflate stream (zlib
// header, block headers, stored data, Huffman symbols and their extra bits,
// trailer). Every state reads through the bit reader's LookBits/SkipBits,
// which consume nothing until a whole field is there, so the machine can stop
// at any bit when a slice runs out and pick up from the same bit with the
// next one. That careful path handles headers, stored blocks and the last few
// bytes of each slice.
//
// Most of the work is the body of Huffman blocks, and there a second loop,
// DecodeFast, takes over while the slice holds at least FastInputMargin more
// bytes and the window has room for a longest match. It keeps the bits in a
// local 64-bit word refilled eight bytes at a time without a bounds test (the
// margin makes that safe). The entry of the next literal/length code is
// looked up as soon as the bits before it are consumed, ahead of the refill
// and of the match copy, so neither stands in the chain that carries the bit
// buffer from one symbol to the next. Table entries carry everything the
// loop needs: a literal's byte, or a length or distance base together with
// the code length and the number of extra bits, so a length costs one lookup
// and one masked shift, with no second table. The literal/length table
// resolves codes of up to 11 bits at once and the loop decodes up to three
// literals per refill.
//
// What limits speed is the chain from one code to the next: look up the
// entry, take the next code's bits from just past it, look up again. The
// entry's low byte is the number of bits to consume, so the entry itself is
// the shift count; and the entries of literals, lengths and distances hold
// in their second byte the width of the table looked up next, which makes
// their low 16 bits the control word of a bit-field extract (BMI1 BEXTR):
// on processors that have it (chosen at run time, as for the register-count
// shifts of BMI2) each step of the chain is one extract and one load. To fit
// that, a distance table has a second word per entry with the extract
// control of the distance's extra bits.
//
// Matches closer than 32 bytes and longer than their distance are a period,
// loaded once from before the match and stored over and over from registers
// (below 8 bytes repeated across a word first), so no load waits for the
// match's own stores; the others move 32 bytes a step (one step, loaded
// whole before it is stored, for a short match no longer than its distance).
// The output buffer keeps slack behind its end for the bytes a step writes
// past a match.
//
// A dynamic block's code lengths are read the same way, a word at a time,
// while the slice has room; the careful path finishes near its end.
//
// The loop borrows the bit reader's state (BeginBits) and returns it when it
// stops (EndBits); the reader then puts back, unread, the whole bytes loaded
// ahead, leaving fewer than 16 bits held, as if it had loaded lazily two
// bytes at a time. So NeedsInput, RemainingInput and resumption behave as
// they would had every symbol gone through the careful path; and the loop
// stops at the same symbol the careful path would (when fewer than 258 bytes
// of the window are free), so the decoder never holds more than 32768 bytes
// that have not been handed out.
//
// The window is a flat buffer rather than a ring: the last 32768 bytes of
// output (zeros before the stream starts) followed by room to write into.
// When the room runs short the last 32768 bytes (and any not yet handed
// out) slide to the front, once per 96 KiB of output. Matches and copy-outs
// never wrap, so both are plain block moves. An inflater made for data
// written with a smaller window keeps only that much history (at least 256
// bytes) and as much room as asked for; its references are all checked
// against that reach. When the caller's array is large (a window of
// history already handed out by the same call, and room for a window
// more), the fast loop writes straight into it, in the same rounds the
// window would have gone through, and the window takes its history back
// only when something else needs it.
//
// The careful path looks at symbols exactly as lazily as it reads them: 9
// bits first, then, only when a longer code starts with them, the longest
// such code; so the moment the last pair of a slice gets loaded, and with it
// NeedsInput, depends on the data alone and not on the table layout.
//
// Random access costs nothing per symbol. A block's end sets a flag that
// the Inflate loop looks at once per block or window round
// (SetStopAtBlockEnd); the output count moves once per copy-out; a start at
// an access point only fills the window's history and drops the first bits
// of the first slice; and a match observer is called from the careful path
// alone, to which an observed inflater is held.
//
// Decode tables are canonical-code lookup tables built per dynamic block;
// the root is built by doubling, so each code is written once, and the
// table is allocated at exactly the size its sub-tables need, counted
// first. With a small window the tables are compact (narrower roots), and
// the fast loop has a build of its own for them, so the loop for the full
// window keeps its constant masks. Lengths that do not form a complete
// prefix code are rejected when the table is built, except for the two
// incomplete shapes that valid encoders emit; bit patterns those leave
// uncovered raise an error when they are met, so no input can make the
// decoder stall without consuming bits.
#include "zqInflate.h"

#include <cstring>

#include "zqByteOrder.h"
#include "zqDeflateFormatImpl.h"
#include "zqSafetyImpl.h"

#if defined(__GNUC__)
#define ZQ_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ZQ_ALWAYS_INLINE inline
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#define ZQ_X86_DISPATCH 1
#else
#define ZQ_X86_DISPATCH 0
#endif

namespace zq {

namespace {

using format::MaxCodeLength;
using format::MaxMatch;

// ------------------------------------------------------------ constants

// Table entry layout, 32 bits:
//   bits 0..7    bits to consume: the code's bits at this level, plus the
//                extra bits of a length or distance; RootBits for a link
//   bits 8..11   the code's bits at this level; a link's sub-table index bits
//   bits 12..14  flags
//   bits 16..30  length or distance base, symbol (end of block, symbols that
//                valid data never uses), sub-table start, or NoSymbol for a
//                bit pattern no code covers
// Two kinds of entry are laid out so that their low 16 bits are exactly the
// control word of a bit-field extract (BMI1 BEXTR: start in bits 0..7,
// width in bits 8..15) of the next table's index from the bits that start
// with their code:
//   - a literal is marked by bit 31 and holds its byte in bits 16..23; it has
//     no extra bits, so bits 0..7 are its code's bits; bits 8..15 hold
//     LitLenRootBits;
//   - a length (in the literal/length table, without flags) holds
//     DistRootBits in bits 8..15, its base in bits 16..24 and its code's bits
//     at this level in bits 25..28;
//   - a distance (without flags) holds LitLenRootBits in bits 8..15 and its
//     base in bits 16..31.
// Distance tables have a second word per entry, after the first: for a
// distance, the control word of the extract of its extra bits (start: its
// code's bits at this level, width: the number of extra bits); zero for the
// others.
constexpr uint32_t EntLiteral = 0x80000000;
constexpr uint32_t EntSpecial = 0x4000;  // link, end of block or unusable
constexpr uint32_t EntLink = 0x2000;
constexpr uint32_t EntEndOfBlock = 0x1000;
constexpr uint32_t NoSymbol = 0x7FFF;

constexpr int32_t LitLenRootBits = 11;
constexpr int32_t DistRootBits = 8;
constexpr int32_t CodeLenRootBits = 7;
// Compact tables, for inflaters with a small window: roots of 2 KiB and
// 512 bytes instead of 8 KiB and 2 KiB; codes longer than the root (rare at
// these widths) take a second lookup.
constexpr int32_t CompactLitLenRootBits = 9;
constexpr int32_t CompactDistRootBits = 6;
constexpr int32_t LitLenRootFor(bool Compact) { return Compact ? CompactLitLenRootBits : LitLenRootBits; }
constexpr int32_t DistRootFor(bool Compact) { return Compact ? CompactDistRootBits : DistRootBits; }

// A root entry holds its code's length in four bits, and a link the start of
// its sub-table in fifteen: the root plus the sub-tables (at most one of the
// widest kind per symbol) must stay below NoSymbol entries.
constexpr bool RootFits(int32_t RootBits, int32_t AlphabetSize) {
  return RootBits >= 1 && RootBits <= MaxCodeLength && MaxCodeLength - RootBits <= 15 &&
         (1 << RootBits) + AlphabetSize * (1 << (MaxCodeLength - RootBits)) < int32_t{NoSymbol};
}
static_assert(RootFits(LitLenRootBits, format::LitLenAlphabetSize) &&
              RootFits(DistRootBits, format::DistAlphabetSize) &&
              RootFits(CodeLenRootBits, format::CodeLenAlphabetSize) &&
              RootFits(CompactLitLenRootBits, format::LitLenAlphabetSize) &&
              RootFits(CompactDistRootBits, format::DistAlphabetSize));
// The fast loop's bit budget is worked out for the wider roots.
static_assert(CompactLitLenRootBits <= LitLenRootBits && CompactDistRootBits <= DistRootBits);
// A literal's entry carries the root width in its second byte; distance
// bases stay clear of the literal mark and of NoSymbol.
static_assert(LitLenRootBits < 256 && format::DistBase[format::NumDistSymbols - 1] < NoSymbol);
// The code-length code never needs a sub-table.
static_assert(CodeLenRootBits >= format::MaxCodeLenCodeLength);
// The careful path looks at PeekBits bits before it knows a code's length.
constexpr int32_t PeekBits = 9;
static_assert(PeekBits <= MaxCodeLength);

// ------------------------------------------------------------ the fast loop's margins

// A refill loads one unaligned little-endian word and advances by the whole
// bytes it could add, so it leaves at least RefillBits bits held: the word
// less the up to seven bits of a byte it cannot take whole.
constexpr int32_t RefillBytes = 8;
constexpr uint32_t RefillBits = 8 * (RefillBytes - 1);
// The refill tops the count up by setting the bits of RefillBits in it, which
// only works for a whole 64-bit word.
static_assert(RefillBytes == sizeof(uint64_t));

// Tops the word-at-a-time reader up: the count N of bits held lives in N's
// low six bits (whatever stands above them is ignored), the next word of
// input goes in above the bits held, and the input moves on by the whole
// bytes that setting RefillBits in N added. No bounds test: callers keep a
// margin of unloaded input.
ZQ_ALWAYS_INLINE void RefillWord(const uint8_t*& In, uint64_t& B, uint32_t& N) {
  B |= LoadLE64(In) << (N & 63);
  const uint32_t Held = N;
  N |= RefillBits;
  In += (N - Held) >> 3;
}
// One pass of the loop refills at most three times (at the top, after a run
// of literals, before a distance is consumed), so it reads at most this far
// beyond where it starts.
constexpr int32_t FastRefillsPerPass = 3;
constexpr int32_t FastPassReadAhead = (FastRefillsPerPass - 1) * (RefillBytes - 1) + RefillBytes;
// DecodeFast runs only while this many bytes of the slice are unloaded: a
// pass's read-ahead in whole words, so a pass never reads past the slice.
// Every byte of margin is decoded by the careful path at the end of each
// slice, so it is kept no larger.
constexpr int32_t FastInputMargin = (FastPassReadAhead + RefillBytes - 1) / RefillBytes * RefillBytes;
static_assert(FastInputMargin >= FastPassReadAhead);
// Literals decoded on one refill. The next root entry is looked up before
// the refill that would top the bits up, so each stretch between two refills
// must leave LitLenRootBits for it: after the literals, after a literal
// reached through a sub-table, and after a distance (the refill before it
// comes after the length, which must leave enough for the distance lookup).
constexpr int32_t FastLiteralsPerRefill = 3;
constexpr int32_t MaxLengthBits = MaxCodeLength + format::MaxLengthExtra;
constexpr int32_t MaxDistanceBits = MaxCodeLength + format::MaxDistExtra;
static_assert(FastLiteralsPerRefill * MaxCodeLength + LitLenRootBits <= static_cast<int32_t>(RefillBits));
static_assert(MaxCodeLength + LitLenRootBits <= static_cast<int32_t>(RefillBits));
static_assert(MaxLengthBits + MaxCodeLength <= static_cast<int32_t>(RefillBits));
static_assert(MaxDistanceBits + LitLenRootBits <= static_cast<int32_t>(RefillBits));
// The bit count lives in the low byte of a 32-bit word and serves as a shift
// count modulo 64: whatever the reader holds between reads must be below 64.
static_assert(TzqInflateBuffer::MaxBitsHeld < 64 && RefillBits < 64);

// Matches are copied 2 * CopyWide bytes, or a whole period below that, at a
// step, the first step before the length is looked at, so a copy may write
// this many bytes past the end of the match: a step of 2 * CopyWide bytes
// started one byte before the end.
constexpr int32_t CopyWide = 16;
constexpr int32_t CopyWord = 8;
constexpr int32_t MatchCopyOverrun = 2 * CopyWide - 1;
static_assert(2 * CopyWide - format::MinMatch <= MatchCopyOverrun && CopyWord - 1 <= MatchCopyOverrun);
// The window keeps this much room behind every write: twice what a copy may
// overrun, rounded up to whole wide steps, so the bytes written past a match
// always land inside the buffer, to be overwritten before they are read.
constexpr int32_t CopySlack = (2 * MatchCopyOverrun + CopyWide - 1) / CopyWide * CopyWide;
static_assert(CopySlack >= MatchCopyOverrun);
// The last 32768 bytes of output, up to 32768 unread bytes after a slide,
// the slack, and more room so that slides are rare (one per 96 KiB).
constexpr int32_t WindowBufferSize = 4 * TzqOutputWindow::WindowSize + CopySlack;
static_assert(WindowBufferSize >= 2 * TzqOutputWindow::WindowSize + CopySlack);
static_assert(TzqOutputWindow::WindowSize == format::MaxDistance);

// ------------------------------------------------------------ small helpers

// Moves 32 bytes: all of them are loaded before any is stored, so the
// source may overlap the destination (the bytes stored are the ones that
// stood at Src before). Two 16-byte registers, or one 32-byte one where the
// build has it; a plain array would be kept on the stack.
#if defined(__GNUC__)
typedef uint8_t TzqBytes16 __attribute__((vector_size(CopyWide)));
#else
struct TzqBytes16 {
  uint8_t B[CopyWide];
};
#endif
ZQ_ALWAYS_INLINE void Copy32(uint8_t* Dst, const uint8_t* Src) {
  TzqBytes16 Low, High;
  std::memcpy(&Low, Src, CopyWide);
  std::memcpy(&High, Src + CopyWide, CopyWide);
  std::memcpy(Dst, &Low, CopyWide);
  std::memcpy(Dst + CopyWide, &High, CopyWide);
}

// A period of Dist (1..7) bytes repeated across a word: the period times
// Repeat, and the shifts that turn the word starting at one byte of the
// period into the word that follows it (8 bytes on, 8 mod Dist bytes further
// into the period). The two shifted halves agree wherever they overlap.
struct TzqPeriodWord {
  uint64_t Repeat;
  uint8_t Down;
  uint8_t Up;
};
constexpr TzqPeriodWord MakePeriodWord(uint32_t Dist) {
  uint64_t Repeat = 0;
  for (uint32_t Shift = 0; Shift < 64; Shift += 8 * Dist) Repeat |= uint64_t{1} << Shift;
  const uint32_t Phase = CopyWord % Dist;
  return {Repeat, static_cast<uint8_t>(8 * Phase), static_cast<uint8_t>(8 * (Dist - Phase))};
}
constexpr TzqPeriodWord PeriodWords[CopyWord] = {{},
                                                 MakePeriodWord(1),
                                                 MakePeriodWord(2),
                                                 MakePeriodWord(3),
                                                 MakePeriodWord(4),
                                                 MakePeriodWord(5),
                                                 MakePeriodWord(6),
                                                 MakePeriodWord(7)};
static_assert(PeriodWords[3].Repeat == 0x0001000001000001ull && PeriodWords[3].Down == 16 && PeriodWords[3].Up == 8);

// Appends Len (3..32768) bytes copied from Dist (1..32768) bytes back, with
// the front-to-back meaning of an overlapping copy. Writes up to
// MatchCopyOverrun bytes past Out + Len: callers keep CopySlack behind the
// output.
//
// A load that reads bytes still in flight from a recent store, but not
// exactly the bytes of one store, has to wait for that store to complete.
// So no load here reads bytes this match has written: a distance below 32
// is a period, loaded once from before Out and stored over and over from
// registers, a whole period a step (two overlapping stores that agree);
// below 8 bytes the period is first repeated across a word.
//
// Most matches, even at short distances, are no longer than their distance:
// then the 32-byte steps are right whatever the distance (a byte read from
// Out or beyond lands at or past Dist >= Len, in the overrun). Testing that
// first keeps short-distance matches off the period paths, whose branch
// on the distance is mispredicted about as often as they are taken.
ZQ_ALWAYS_INLINE void CopyMatchWords(uint8_t* Out, uint32_t Dist, uint32_t Len) {
  const uint8_t* Src = Out - Dist;
  uint8_t* const End = Out + Len;
  if (Dist >= Len || Dist >= 2 * CopyWide) {
    // Each step reads bytes older than it or written by an earlier step,
    // or (below 32 bytes back, in the one step a match no longer than its
    // distance takes) bytes that land past the match; so step order gives
    // the overlapping meaning.
    do {
      Copy32(Out, Src);
      Out += 2 * CopyWide;
      Src += 2 * CopyWide;
    } while (Out < End);
  } else if (Dist >= CopyWide) {
    // The period's first and last 16 bytes cover it.
    uint8_t Head[CopyWide], Tail[CopyWide];
    std::memcpy(Head, Src, CopyWide);
    std::memcpy(Tail, Src + Dist - CopyWide, CopyWide);
    do {
      std::memcpy(Out, Head, CopyWide);
      std::memcpy(Out + Dist - CopyWide, Tail, CopyWide);
      Out += Dist;
    } while (Out < End);
  } else if (Dist >= CopyWord) {
    // The same with words.
    const uint64_t Head = LoadNative64(Src);
    const uint64_t Tail = LoadNative64(Src + Dist - CopyWord);
    do {
      StoreNative64(Out, Head);
      StoreNative64(Out + Dist - CopyWord, Tail);
      Out += Dist;
    } while (Out < End);
  } else {
    // A period of 1..7 bytes, repeated across a word and advanced in the
    // register. The load reads Dist valid bytes and some not yet written,
    // masked off.
    const TzqPeriodWord& P = PeriodWords[Dist];
    uint64_t Word = (LoadLE64(Src) & ((uint64_t{1} << (8 * Dist)) - 1)) * P.Repeat;
    do {
      StoreLE64(Out, Word);
      Word = (Word >> P.Down) | (Word << P.Up);
      Out += 8;
    } while (Out < End);
  }
}

constexpr int32_t LengthBaseShift = 16;
constexpr uint32_t LengthBaseMask = 0x1FF;
constexpr int32_t LengthCodeBitsShift = 25;
static_assert(format::LengthBase[format::NumLengthSymbols - 1] <= LengthBaseMask &&
              LengthCodeBitsShift >= LengthBaseShift + 9 && LengthCodeBitsShift + 4 <= 31 && DistRootBits < 256);

bool IsLengthEntry(uint32_t E, TzqInflaterHuffmanTree::TzqTreeKind Kind) {
  return Kind == TzqInflaterHuffmanTree::tkLitLen && (E & (EntLiteral | EntSpecial)) == 0;
}

bool IsDistanceEntry(uint32_t E, TzqInflaterHuffmanTree::TzqTreeKind Kind) {
  return Kind == TzqInflaterHuffmanTree::tkDist && (E & EntSpecial) == 0;
}

// The code's bits at this level, from an entry's words: a literal has no
// extra bits, a length keeps them apart, a distance in its second word.
int32_t CodeBitsOf(uint32_t E, uint32_t Second, TzqInflaterHuffmanTree::TzqTreeKind Kind) {
  if ((E & EntLiteral) != 0) return static_cast<int32_t>(E & 0xFF);
  if (IsLengthEntry(E, Kind)) return static_cast<int32_t>((E >> LengthCodeBitsShift) & 15);
  if (IsDistanceEntry(E, Kind)) return static_cast<int32_t>(Second & 0xFF);
  return static_cast<int32_t>((E >> 8) & 15);
}

// Words per entry in a table of this kind.
constexpr int32_t EntryWords(TzqInflaterHuffmanTree::TzqTreeKind Kind) {
  return Kind == TzqInflaterHuffmanTree::tkDist ? 2 : 1;
}

uint32_t LengthBaseOf(uint32_t E) { return (E >> LengthBaseShift) & LengthBaseMask; }

// The index of the entry a link leads to, from the bits that follow the
// root's: the sub-table's start plus as many of them as the link's width.
ZQ_ALWAYS_INLINE uint64_t SubTableIndex(uint32_t Link, uint64_t After) {
  return (Link >> 16) + (After & ((1u << ((Link >> 8) & 15)) - 1));
}

// The code-length code's repeat symbols 16, 17, 18: extra bits and base.
constexpr int32_t LengthRepeatExtra[3] = {2, 3, 7};
constexpr int32_t LengthRepeatBase[3] = {3, 3, 11};

// The second word of a distance table's entry.
ZQ_ALWAYS_INLINE uint32_t MakeSecondWord(TzqInflaterHuffmanTree::TzqTreeKind Kind, int32_t Symbol, int32_t Length) {
  if (Kind != TzqInflaterHuffmanTree::tkDist || Symbol >= format::NumDistSymbols) return 0;
  return static_cast<uint32_t>(Length) | (static_cast<uint32_t>(format::DistExtra[Symbol]) << 8);
}

template <bool Compact>
ZQ_ALWAYS_INLINE uint32_t MakeEntry(TzqInflaterHuffmanTree::TzqTreeKind Kind, int32_t Symbol, int32_t Length) {
  constexpr uint32_t LitLenRoot = LitLenRootFor(Compact);
  constexpr uint32_t DistRoot = DistRootFor(Compact);
  const uint32_t L = static_cast<uint32_t>(Length);
  const uint32_t S = static_cast<uint32_t>(Symbol);
  switch (Kind) {
    case TzqInflaterHuffmanTree::tkLitLen:
      if (Symbol < format::NumLiterals) return EntLiteral | (S << 16) | (LitLenRoot << 8) | L;
      if (Symbol == format::EndOfBlock) return EntSpecial | EntEndOfBlock | (S << 16) | (L << 8) | L;
      if (Symbol < format::NumLitLenSymbols) {
        const int32_t I = Symbol - format::FirstLengthSymbol;
        return (static_cast<uint32_t>(format::LengthBase[I]) << LengthBaseShift) | (L << LengthCodeBitsShift) |
               (DistRoot << 8) | (L + format::LengthExtra[I]);
      }
      return EntSpecial | (S << 16) | (L << 8) | L;
    case TzqInflaterHuffmanTree::tkDist:
      if (Symbol < format::NumDistSymbols)
        return (static_cast<uint32_t>(format::DistBase[Symbol]) << 16) | (LitLenRoot << 8) |
               (L + format::DistExtra[Symbol]);
      return EntSpecial | (S << 16) | (L << 8) | L;
    case TzqInflaterHuffmanTree::tkCodeLen:
      break;
  }
  return (S << 16) | (L << 8) | L;
}

}  // namespace

// ------------------------------------------------------------ TzqOutputWindow

TzqOutputWindow::TzqOutputWindow() : FBuffer(WindowBufferSize), FBufferSize(WindowBufferSize) {
  FBuf = FBuffer.data();
  FWritePos = WindowSize;
}

TzqOutputWindow::TzqOutputWindow(int32_t Capacity, int32_t Room, int32_t History) {
  if (ZQ_SAFETY_CHECK(Capacity < MaxMatch || Capacity > WindowSize || Room < Capacity || Room > 3 * WindowSize ||
                      History < MinHistory || History > WindowSize))
    RaiseZLibError(zqErrArgumentRange);
  FCapacity = Capacity;
  FHistory = History;
  FKeepHandedOut = true;
  FBufferSize = History + Room + CopySlack;
  FBuffer.SetLength(FBufferSize);
  FBuf = FBuffer.data();
  FWritePos = History;
}

inline void TzqOutputWindow::Reserve(int32_t Count) {
  assert(Count >= 0 && Count <= FCapacity - FUnread);
  if (FWritePos + Count + CopySlack > FBufferSize) Slide();
  // The history a match may reach lies before the write position (and,
  // when kept, before the unread bytes), and the slack fits after the new
  // bytes.
  assert(FWritePos >= FHistory + (FKeepHandedOut ? FUnread : 0));
  assert(FWritePos + Count + CopySlack <= FBufferSize);
}

// Moves the history to the front: the last History() bytes, which is all
// that matches reach, or, when the bytes handed out are kept, those before
// the unread bytes and the unread bytes.
void TzqOutputWindow::Slide() {
  assert(FUnread <= FCapacity && FWritePos >= FHistory + (FKeepHandedOut ? FUnread : 0));
  const int32_t Keep = FHistory + (FKeepHandedOut ? FUnread : 0);
  std::memmove(FBuf, FBuf + FWritePos - Keep, static_cast<size_t>(Keep));
  FWritePos = Keep;
}

void TzqOutputWindow::Adopt(const uint8_t* End, int32_t Unread) {
  assert(FUnread == 0 && Unread >= 0 && Unread <= FCapacity);
  std::memcpy(FBuf, End - FHistory - Unread, static_cast<size_t>(FHistory + Unread));
  FWritePos = FHistory + Unread;
  FUnread = Unread;
}

void TzqOutputWindow::WriteByte(uint8_t Value) {
  if (ZQ_SAFETY_CHECK(FUnread >= FCapacity)) RaiseZLibError(zqErrWindowFull);
  Reserve(1);
  FBuf[FWritePos++] = Value;
  ++FUnread;
}

void TzqOutputWindow::CopyMatch(int32_t Length, int32_t Distance) {
  if (ZQ_SAFETY_CHECK(Length < 0 || Distance < 1 || Distance > FHistory)) RaiseZLibError(zqErrArgumentRange);
  if (ZQ_SAFETY_CHECK(Length > FCapacity - FUnread)) RaiseZLibError(zqErrWindowFull);
  if (Length == 0) return;
  Reserve(Length);
  uint8_t* Out = FBuf + FWritePos;
  if (Length >= format::MinMatch) {
    CopyMatchWords(Out, static_cast<uint32_t>(Distance), static_cast<uint32_t>(Length));
  } else {
    for (int32_t I = 0; I < Length; ++I) Out[I] = Out[I - Distance];
  }
  FWritePos += Length;
  FUnread += Length;
}

int32_t TzqOutputWindow::CopyStored(TzqInflateBuffer& Source, int32_t Count) {
  if (Count > FreeSpace()) Count = FreeSpace();
  if (Count > Source.BytesLeft()) Count = Source.BytesLeft();
  if (Count < 0) Count = 0;
  Reserve(Count);
  const int32_t N = Source.ReadAlignedBytes(FBuf, FWritePos, Count);
  FWritePos += N;
  FUnread += N;
  return N;
}

int32_t TzqOutputWindow::CopyOut(uint8_t* Dest, int32_t Offset, int32_t Count) {
  if (ZQ_SAFETY_CHECK(Count < 0)) RaiseZLibError(zqErrInvalidOperation);
  const int32_t N = Count < FUnread ? Count : FUnread;
  if (N > 0 && (!Dest || Offset < 0)) RaiseZLibError(zqErrArgumentRange);
  if (N > 0) std::memcpy(Dest + Offset, FBuf + FWritePos - FUnread, static_cast<size_t>(N));
  FUnread -= N;
  return N;
}

// ------------------------------------------------------------ TzqInflaterHuffmanTree

namespace {

using TzqTreeKind = TzqInflaterHuffmanTree::TzqTreeKind;

constexpr int32_t RootBitsOf(TzqTreeKind Kind, bool Compact) {
  return Kind == TzqInflaterHuffmanTree::tkLitLen ? LitLenRootFor(Compact)
         : Kind == TzqInflaterHuffmanTree::tkDist ? DistRootFor(Compact)
                                                   : CodeLenRootBits;
}

// The entries a table needs: its root and, for each root prefix that codes
// longer than the root share, a sub-table as wide as PlaceCodes makes it
// (wide enough for the longest code under the prefix). Sorted lists the
// codes in canonical order; LengthEnd[L] is where those of length L end.
uint32_t TableEntriesFor(const uint8_t* Lengths, const uint16_t* Sorted, int32_t Codes, const int32_t* LengthCount,
                         const int32_t* LengthEnd, int32_t RootBits) {
  uint32_t Entries = 1u << RootBits;
  const int32_t First = LengthEnd[RootBits];
  if (First >= Codes) return Entries;
  // The canonical code of the first code longer than the root, counted
  // from the number of codes of each length before it.
  uint32_t Code = 0;
  int32_t CodeLen = Lengths[Sorted[First]];
  for (int32_t L = 1; L <= CodeLen; ++L) Code = (Code + static_cast<uint32_t>(L > 1 ? LengthCount[L - 1] : 0)) << 1;
  uint32_t CurPrefix = ~0u;
  for (int32_t I = First; I < Codes; ++I) {
    const int32_t L = Lengths[Sorted[I]];
    if (I > First) ++Code;
    Code <<= (L - CodeLen);
    CodeLen = L;
    const uint32_t Prefix = Code >> (L - RootBits);
    if (Prefix == CurPrefix) continue;
    CurPrefix = Prefix;
    int32_t SubBits = L - RootBits;
    int32_t Space = (1 << SubBits) - (LengthEnd[L] - I);
    for (int32_t Len = L; Space > 0 && Len < MaxCodeLength;) {
      ++Len;
      ++SubBits;
      Space = (Space << 1) - LengthCount[Len];
    }
    Entries += 1u << SubBits;
  }
  return Entries;
}

// Writes the entries of the Codes codes listed in canonical order in Sorted
// into Table (its root first), and widens PeekWidth where a code is longer
// than PeekBits. Uncovered is the entry for bit patterns no code covers;
// LengthEnd[L] is where the codes of length L end in Sorted, so the codes of
// a length still to come are counted from there when a sub-table is sized.
// One instance per kind of table, so that the entry layout and the words
// per entry are constants here.
//
// The root is built by doubling: while codes of length L are placed, the
// first 2^L entries hold every shorter code already repeated as it must
// be, so each code is written once and copying the filled part onto the
// next 2^L entries makes room for the codes one bit longer.
template <TzqTreeKind Kind, bool Compact>
uint32_t PlaceCodes(uint32_t* Table, uint32_t Entries, uint8_t* PeekWidth, const uint8_t* Lengths,
                    const uint16_t* Sorted, int32_t Codes, const int32_t* LengthCount, const int32_t* LengthEnd,
                    uint32_t Uncovered) {
  constexpr int32_t RootBits = RootBitsOf(Kind, Compact);
  constexpr uint32_t RootSize = 1u << RootBits;
  constexpr uint32_t Words = EntryWords(Kind);
  const auto Put = [Table](uint32_t Index, uint32_t Entry, uint32_t Second) {
    Table[Index * Words] = Entry;
    if constexpr (Words > 1) Table[Index * Words + 1] = Second;
  };
  uint32_t TableSize = RootSize;
  Put(0, Uncovered, 0);
  uint32_t Filled = 1;
  const auto GrowRoot = [&](uint32_t Size) {
    for (; Filled < Size; Filled *= 2) std::memcpy(&Table[Filled * Words], &Table[0], Filled * Words * sizeof(uint32_t));
  };

  uint32_t Code = 0;  // canonical code, first bit in the most significant place
  int32_t CodeLen = 0;
  uint32_t CurPrefix = ~0u;
  uint32_t SubStart = 0;
  int32_t SubBits = 0;
  for (int32_t I = 0; I < Codes; ++I) {
    const int32_t S = Sorted[I];
    const int32_t L = Lengths[S];
    if (I > 0) ++Code;
    Code <<= (L - CodeLen);
    CodeLen = L;
    const uint32_t Rev = format::ReverseBits(Code, L);
    // Codes that start with the same PeekBits bits come one after another,
    // in order of length: the last one written is the longest.
    if (L > PeekBits) PeekWidth[Rev & ((1u << PeekBits) - 1)] = static_cast<uint8_t>(L);
    if (L <= RootBits) {
      GrowRoot(1u << L);
      Put(Rev, MakeEntry<Compact>(Kind, S, L), MakeSecondWord(Kind, S, L));
      continue;
    }
    GrowRoot(RootSize);
    const uint32_t Prefix = Rev & (RootSize - 1);
    if (Prefix != CurPrefix) {
      // A new sub-table: wide enough for the longest code under this prefix.
      // Codes under one prefix are consecutive and grow in length, so fill
      // the prefix's code space with the codes still to come.
      CurPrefix = Prefix;
      SubBits = L - RootBits;
      int32_t Space = (1 << SubBits) - (LengthEnd[L] - I);
      for (int32_t Len = L; Space > 0 && Len < MaxCodeLength;) {
        ++Len;
        ++SubBits;
        Space = (Space << 1) - LengthCount[Len];
      }
      SubStart = TableSize;
      TableSize += 1u << SubBits;
      // Cannot happen for a prefix code (see RootFits and TableEntriesFor).
      if (ZQ_SAFETY_CHECK(SubStart >= NoSymbol || TableSize > Entries)) RaiseZLibError(zqErrHuffmanLengths);
      Put(Prefix,
          EntSpecial | EntLink | (SubStart << 16) | (static_cast<uint32_t>(SubBits) << 8) |
              static_cast<uint32_t>(RootBits),
          0);
    }
    const int32_t SubLen = L - RootBits;
    const uint32_t E = MakeEntry<Compact>(Kind, S, SubLen);
    const uint32_t Second = MakeSecondWord(Kind, S, SubLen);
    for (uint32_t X = Rev >> RootBits; X < (1u << SubBits); X += 1u << SubLen) Put(SubStart + X, E, Second);
  }
  GrowRoot(RootSize);
  return TableSize;
}

}  // namespace

TzqInflaterHuffmanTree::TzqInflaterHuffmanTree(const uint8_t* Lengths, int32_t Count, TzqTreeKind Kind, bool Compact)
    : FKind(Kind), FCompact(Compact && Kind != tkCodeLen) {
  FRootBits = RootBitsOf(Kind, FCompact);
  static_assert(sizeof(FPeekWidth) == (size_t{1} << PeekBits));
  std::memset(FPeekWidth, PeekBits, sizeof(FPeekWidth));
  const int32_t AlphabetSize = Kind == tkLitLen  ? format::LitLenAlphabetSize
                               : Kind == tkDist ? format::DistAlphabetSize
                                                : format::CodeLenAlphabetSize;
  if (ZQ_SAFETY_CHECK(Count < 0 || Count > AlphabetSize)) RaiseZLibError(zqErrArgumentRange);

  // Count the codes of each length and check that they form a prefix code.
  // A length above 15 has a bit above the low four, so one test covers all.
  // The two halves of the symbols keep counts of their own: counting (and
  // sorting below) is a chain of increments in memory, and a run of equal
  // lengths would make each wait for the one before.
  uint32_t AllLengths = 0;
  for (int32_t S = 0; S < Count; ++S) AllLengths |= Lengths[S];
  if (ZQ_SAFETY_CHECK(AllLengths > static_cast<uint32_t>(MaxCodeLength))) RaiseZLibError(zqErrHuffmanLengths);
  const int32_t Half = Count / 2;
  int32_t LowCount[MaxCodeLength + 1] = {};
  int32_t HighCount[MaxCodeLength + 1] = {};
  for (int32_t S = 0; S < Half; ++S) {
    ++LowCount[Lengths[S]];
    ++HighCount[Lengths[Half + S]];
  }
  if (Count > 2 * Half) ++HighCount[Lengths[Count - 1]];
  int32_t LengthCount[MaxCodeLength + 1];
  for (int32_t L = 0; L <= MaxCodeLength; ++L) LengthCount[L] = LowCount[L] + HighCount[L];
  LengthCount[0] = 0;
  int32_t Codes = 0;
  int32_t Left = 1;  // code space still free, in units of the current length
  for (int32_t L = 1; L <= MaxCodeLength; ++L) {
    Left = (Left << 1) - LengthCount[L];
    if (ZQ_SAFETY_CHECK(Left < 0)) RaiseZLibError(zqErrHuffmanLengths);  // over-subscribed
    Codes += LengthCount[L];
  }
  if (Left > 0) {
    // Incomplete. Valid encoders leave a distance code empty when a block
    // holds only literals, and give a lone used symbol a one-bit code; the
    // other half of that code space is simply never sent.
    const bool OneBitCode = Codes == 1 && LengthCount[1] == 1;
    const bool Allowed = (Kind == tkDist && (Codes == 0 || OneBitCode)) || (Kind == tkLitLen && OneBitCode);
    if (ZQ_SAFETY_CHECK(!Allowed)) RaiseZLibError(zqErrHuffmanLengths);
  }
  if (ZQ_SAFETY_CHECK(Kind == tkLitLen && (Count <= format::EndOfBlock || Lengths[format::EndOfBlock] == 0)))
    RaiseZLibError(zqErrHuffmanLengths);

  // Symbols in canonical code order: by length, then by symbol. Unused
  // symbols go after them all, so that they need no branch. Each half
  // places its symbols from offsets of its own.
  int32_t LowOffs[MaxCodeLength + 1];
  int32_t HighOffs[MaxCodeLength + 1];
  int32_t LengthEnd[MaxCodeLength + 1];
  int32_t Next = 0;
  for (int32_t L = 1; L <= MaxCodeLength; ++L) {
    LowOffs[L] = Next;
    HighOffs[L] = Next + LowCount[L];
    Next += LengthCount[L];
    LengthEnd[L] = Next;
  }
  LowOffs[0] = Codes;
  HighOffs[0] = Codes + LowCount[0];
  uint16_t Sorted[format::LitLenAlphabetSize];
  for (int32_t S = 0; S < Half; ++S) {
    Sorted[LowOffs[Lengths[S]]++] = static_cast<uint16_t>(S);
    Sorted[HighOffs[Lengths[Half + S]]++] = static_cast<uint16_t>(Half + S);
  }
  if (Count > 2 * Half) Sorted[HighOffs[Lengths[Count - 1]]++] = static_cast<uint16_t>(Count - 1);

  // Room for the root and exactly the sub-tables the codes need. A complete
  // code writes every entry it uses; an incomplete one (only possible in the
  // two shapes above, without sub-tables) leaves patterns uncovered, known
  // to be uncovered after one bit, or at once for an empty code.
  FWords = static_cast<uint32_t>(EntryWords(Kind));
  FEntries = TableEntriesFor(Lengths, Sorted, Codes, LengthCount, LengthEnd, FRootBits);
  FTable = NewSourceElements<uint32_t>(static_cast<size_t>(FEntries) * FWords);
  const uint32_t Uncovered = EntSpecial | (NoSymbol << 16) | (Codes == 0 ? 0u : 0x101u);
  uint32_t Placed = 0;
  switch (Kind) {
    case tkLitLen:
      Placed = FCompact ? PlaceCodes<tkLitLen, true>(FTable.get(), FEntries, FPeekWidth, Lengths, Sorted, Codes, LengthCount,
                                                     LengthEnd, Uncovered)
                        : PlaceCodes<tkLitLen, false>(FTable.get(), FEntries, FPeekWidth, Lengths, Sorted, Codes, LengthCount,
                                                      LengthEnd, Uncovered);
      break;
    case tkDist:
      Placed = FCompact ? PlaceCodes<tkDist, true>(FTable.get(), FEntries, FPeekWidth, Lengths, Sorted, Codes, LengthCount,
                                                   LengthEnd, Uncovered)
                        : PlaceCodes<tkDist, false>(FTable.get(), FEntries, FPeekWidth, Lengths, Sorted, Codes, LengthCount,
                                                    LengthEnd, Uncovered);
      break;
    case tkCodeLen:
      Placed = PlaceCodes<tkCodeLen, false>(FTable.get(), FEntries, FPeekWidth, Lengths, Sorted, Codes, LengthCount, LengthEnd,
                                            Uncovered);
      break;
  }
  assert(Placed == FEntries);
  (void)Placed;
}

// The entry for the bits in Bits (bits not yet available read as zero) and
// the full length of its code.
uint32_t TzqInflaterHuffmanTree::Resolve(uint32_t Bits, int32_t& CodeLength, int32_t& LevelBits) const {
  uint32_t I = Bits & ((1u << FRootBits) - 1);
  uint32_t E = FTable[I * FWords];
  int32_t Above = 0;
  if ((E & EntLink) != 0) {
    I = static_cast<uint32_t>(SubTableIndex(E, Bits >> FRootBits));
    E = FTable[I * FWords];
    Above = FRootBits;
  }
  LevelBits = CodeBitsOf(E, FWords > 1 ? FTable[I * FWords + 1] : 0, FKind);
  CodeLength = Above + LevelBits;
  return E;
}

// Looks at PeekBits bits, then, when a longer code starts with them, at as many as
// the longest such code has; near the end of the input at whatever is held.
// A missing bit reads as zero and every entry is repeated over all the bits
// that follow its code, so a code that fits in the bits held is the right one
// whatever comes next.
uint32_t TzqInflaterHuffmanTree::DecodeEntry(TzqInflateBuffer& Bits, bool& Ready, int32_t& LevelBits) const {
  int32_t Avail = PeekBits;
  int32_t X = Bits.LookBits(PeekBits);
  if (X >= 0) {
    const int32_t Width = FPeekWidth[X];
    if (Width > PeekBits) {
      const int32_t Y = Bits.LookBits(Width);
      if (Y >= 0) {
        X = Y;
        Avail = Width;
      } else {
        Avail = Bits.BitsHeld();
        X = Bits.LookBits(Avail);
      }
    }
  } else {
    Avail = Bits.BitsHeld();
    X = Bits.LookBits(Avail);
  }
  int32_t Len = 0;
  const uint32_t E = Resolve(static_cast<uint32_t>(X), Len, LevelBits);
  if (Len > Avail) {
    Ready = false;
    return 0;
  }
  if (ZQ_SAFETY_CHECK((E >> 16) == NoSymbol)) RaiseZLibError(FKind == tkDist ? zqErrRepDistCode : zqErrRepLengthCode);
  Bits.SkipBits(Len);
  Ready = true;
  return E;
}

int32_t TzqInflaterHuffmanTree::SymbolOf(uint32_t Entry) const {
  const int32_t V = static_cast<int32_t>(Entry >> 16);
  if ((Entry & EntLiteral) != 0) return V & 0xFF;
  if (FKind == tkCodeLen || (Entry & EntSpecial) != 0) return V;
  if (FKind == tkLitLen) {
    int32_t I = 0;
    while (format::LengthBase[I] != static_cast<int32_t>(LengthBaseOf(Entry))) ++I;
    return format::FirstLengthSymbol + I;
  }
  int32_t I = 0;
  while (format::DistBase[I] != V) ++I;
  return I;
}

int32_t TzqInflaterHuffmanTree::DecodeSymbol(TzqInflateBuffer& Bits) const {
  bool Ready = false;
  int32_t LevelBits = 0;
  const uint32_t E = DecodeEntry(Bits, Ready, LevelBits);
  return Ready ? SymbolOf(E) : -1;
}

// ------------------------------------------------------------ fixed tables

namespace {

// Adds the Count extra bits of a length or distance to Value; false, with
// nothing consumed, while they have not all arrived.
bool AddExtraBits(TzqInflateBuffer& Bits, int32_t Count, int32_t& Value) {
  if (Count <= 0) return true;
  const int32_t V = Bits.LookBits(Count);
  if (V < 0) return false;
  Bits.SkipBits(Count);
  Value += V;
  return true;
}

std::unique_ptr<TzqInflaterHuffmanTree> BuildFixed(bool LitLen) {
  // Built once for the whole process, whichever stream's call first needs
  // it: never from that stream's memory source.
  TzqMemorySourceScope ProcessWide(nullptr);
  try {
    uint8_t Lengths[format::LitLenAlphabetSize];
    if (LitLen) {
      for (int32_t S = 0; S < format::LitLenAlphabetSize; ++S)
        Lengths[S] = static_cast<uint8_t>(format::FixedLitLenLength(S));
      return std::make_unique<TzqInflaterHuffmanTree>(Lengths, format::LitLenAlphabetSize,
                                                      TzqInflaterHuffmanTree::tkLitLen);
    }
    std::memset(Lengths, format::FixedDistLength, format::DistAlphabetSize);
    return std::make_unique<TzqInflaterHuffmanTree>(Lengths, format::DistAlphabetSize, TzqInflaterHuffmanTree::tkDist);
  } catch (const EzqZLibError&) {
    RaiseZLibError(zqErrStaticTree);
  }
}

}  // namespace

const TzqInflaterHuffmanTree& FixedLitLenTree() {
  static const std::unique_ptr<TzqInflaterHuffmanTree> Tree = BuildFixed(true);
  return *Tree;
}

const TzqInflaterHuffmanTree& FixedDistTree() {
  static const std::unique_ptr<TzqInflaterHuffmanTree> Tree = BuildFixed(false);
  return *Tree;
}

// ------------------------------------------------------------ TzqInflaterHeader

// The code-length code is not needed once the lengths are read: its table
// goes back at once, before the block's tables are built.
bool TzqInflaterHeader::Decode(TzqInflateBuffer& Bits) {
  if (!DecodeLengths(Bits)) return false;
  FLenCodeTree.reset();
  return true;
}

bool TzqInflaterHeader::DecodeLengths(TzqInflateBuffer& Bits) {
  int32_t V;
  switch (FState) {
    case hsLitCount:
      if ((V = Bits.LookBits(5)) < 0) return false;
      Bits.SkipBits(5);
      FLitCount = V + 257;
      FState = hsDistCount;
      [[fallthrough]];
    case hsDistCount:
      if ((V = Bits.LookBits(5)) < 0) return false;
      Bits.SkipBits(5);
      FDistCount = V + 1;
      FTotalCount = FLitCount + FDistCount;
      FLengths.SetLength(FTotalCount);
      FState = hsLenCodeCount;
      [[fallthrough]];
    case hsLenCodeCount:
      if ((V = Bits.LookBits(4)) < 0) return false;
      Bits.SkipBits(4);
      FLenCodeCount = V + 4;
      FLenCodeLens.SetLength(format::CodeLenAlphabetSize);
      FIndex = 0;
      FState = hsLenCodeLens;
      [[fallthrough]];
    case hsLenCodeLens:
      while (FIndex < FLenCodeCount) {
        if ((V = Bits.LookBits(3)) < 0) return false;
        Bits.SkipBits(3);
        FLenCodeLens[format::CodeLengthOrder[FIndex]] = static_cast<uint8_t>(V);
        ++FIndex;
      }
      FLenCodeTree = std::make_unique<TzqInflaterHuffmanTree>(FLenCodeLens, TzqInflaterHuffmanTree::tkCodeLen);
      FLenCodeLens.SetLength(0);
      FIndex = 0;
      FState = hsLengths;
      break;
    default:
      if (FIndex == FTotalCount) return true;  // already complete
      break;
  }
  uint8_t* const Lengths = FLengths.data();
  for (;;) {
    if (FState == hsLengths && Bits.UnloadedBytes() >= FastInputMargin) {
      if (DecodeLengthsFast(Bits)) return true;
    }
    if (FState == hsLengths) {
      const int32_t S = FLenCodeTree->DecodeSymbol(Bits);
      if (S < 0) return false;
      if (S < 16) {
        FLastLength = static_cast<uint8_t>(S);
        Lengths[FIndex++] = FLastLength;
        if (FIndex == FTotalCount) return true;
        continue;
      }
      if (S == 16) {
        if (ZQ_SAFETY_CHECK(FIndex == 0)) RaiseZLibError(zqErrUnknown);  // nothing to repeat
      } else {
        FLastLength = 0;
      }
      FRepeatKind = S - 16;
      FState = hsRepeat;
    }
    if ((V = Bits.LookBits(LengthRepeatExtra[FRepeatKind])) < 0) return false;
    Bits.SkipBits(LengthRepeatExtra[FRepeatKind]);
    const int32_t Count = V + LengthRepeatBase[FRepeatKind];
    if (ZQ_SAFETY_CHECK(Count > FTotalCount - FIndex)) RaiseZLibError(zqErrUnknown);
    std::memset(Lengths + FIndex, FLastLength, static_cast<size_t>(Count));
    FIndex += Count;
    if (FIndex == FTotalCount) return true;
    FState = hsLengths;
  }
}

// The code lengths while the slice holds at least FastInputMargin more bytes,
// a word at a time, as the fast decode loop reads (see DecodeFast); the
// careful loop above finishes near the end of the slice. Consumes exactly the
// bits the careful loop would and raises the same errors at the same code.
// True once every length has been read.
bool TzqInflaterHeader::DecodeLengthsFast(TzqInflateBuffer& Bits) {
  constexpr uint64_t CodeMask = (1u << CodeLenRootBits) - 1;
  const TzqInflateBuffer::TzqBitState Lent = Bits.BeginBits();
  const uint8_t* In = Lent.Next;
  const uint8_t* const InStop = Lent.End - FastInputMargin;
  uint64_t B = Lent.Bits;
  uint32_t N = Lent.Count;
  const uint32_t* const Table = FLenCodeTree->FTable.get();
  uint8_t* const Lengths = FLengths.data();
  int32_t Error = 0;
  // The position and the last length live in locals while the loop runs:
  // stores through Lengths could otherwise change the members, as far as
  // the compiler knows, and each would be reloaded after every store.
  int32_t Index = FIndex;
  const int32_t Total = FTotalCount;
  uint8_t Last = FLastLength;
  // One symbol and its repeat bits (at most 7 + 7) per refill.
  static_assert(format::MaxCodeLenCodeLength + 7 <= static_cast<int32_t>(RefillBits));
  while (Index < Total && In <= InStop) {
    RefillWord(In, B, N);
    const uint32_t E = Table[B & CodeMask];
    const uint32_t CodeBits = E & 0xFF;
    const uint32_t Symbol = E >> 16;
    B >>= CodeBits;
    N -= CodeBits;
    if (Symbol < 16) {
      Last = static_cast<uint8_t>(Symbol);
      Lengths[Index++] = Last;
      continue;
    }
    if (Symbol == 16) {
      if (ZQ_SAFETY_CHECK(Index == 0)) {  // nothing to repeat
        Error = zqErrUnknown;
        break;
      }
    } else {
      Last = 0;
    }
    const int32_t Kind = static_cast<int32_t>(Symbol) - 16;
    const uint32_t ExtraBits = static_cast<uint32_t>(LengthRepeatExtra[Kind]);
    const int32_t Count = static_cast<int32_t>(B & ((1u << ExtraBits) - 1)) + LengthRepeatBase[Kind];
    B >>= ExtraBits;
    N -= ExtraBits;
    if (ZQ_SAFETY_CHECK(Count > Total - Index)) {
      Error = zqErrUnknown;
      break;
    }
    std::memset(Lengths + Index, Last, static_cast<size_t>(Count));
    Index += Count;
  }
  FIndex = Index;
  FLastLength = Last;
  Bits.EndBits({In, Lent.End, B, N});
  if (Error != 0) RaiseZLibError(Error);
  return FIndex == FTotalCount;
}

std::unique_ptr<TzqInflaterHuffmanTree> TzqInflaterHeader::BuildLitLenTree() const {
  return std::make_unique<TzqInflaterHuffmanTree>(FLengths.data(), FLitCount, TzqInflaterHuffmanTree::tkLitLen,
                                                  FCompactTables);
}

std::unique_ptr<TzqInflaterHuffmanTree> TzqInflaterHeader::BuildDistTree() const {
  return std::make_unique<TzqInflaterHuffmanTree>(FLengths.data() + FLitCount, FDistCount,
                                                  TzqInflaterHuffmanTree::tkDist, FCompactTables);
}

// ------------------------------------------------------------ TzqInflater

TzqInflater::TzqInflater(bool ARawDeflate, int32_t AWindowCapacity, int32_t AHistory)
    : FState(ARawDeflate ? stBlockHeader : stZLibHeader), FRawDeflate(ARawDeflate) {
  FChecksum = std::make_unique<TzqAdler32>();
  if (!ARawDeflate) FOutputCheck = FChecksum.get();
  FBits = std::make_unique<TzqInflateBuffer>();
  if (AWindowCapacity == TzqOutputWindow::WindowSize && AHistory == TzqOutputWindow::WindowSize)
    FOutWindow = std::make_unique<TzqOutputWindow>();
  else
    FOutWindow = std::make_unique<TzqOutputWindow>(AWindowCapacity, AWindowCapacity, AHistory);
  FMaxDistance = AHistory;
  FCompactTables = AHistory < TzqOutputWindow::WindowSize;
}

TzqInflater::~TzqInflater() = default;

void TzqInflater::SetInput(const void* Bytes, int32_t Offset, int32_t Count) {
  if (Count > 0 && !Bytes) RaiseZLibError(zqErrArgumentRange);
  FBits->SetInput(static_cast<const uint8_t*>(Bytes), Offset, Count);
  if (FSkipBits > 0 && Count > 0) {
    // The slice's first byte (or its first two) is loaded, as the loading
    // rule allows: at least eight bits are there to drop from.
    FBits->LookBits(FSkipBits);
    FBits->SkipBits(FSkipBits);
    FSkipBits = 0;
  }
}

void TzqInflater::StartAt(const uint8_t* History, int32_t Count, int32_t SkipBits) {
  TzqOutputWindow& W = *FOutWindow;
  if (ZQ_SAFETY_CHECK(Count < 0 || Count > W.FHistory || (Count > 0 && !History) || SkipBits < 0 || SkipBits > 7))
    RaiseZLibError(zqErrArgumentRange);
  const bool Fresh = FRawDeflate && FState == stBlockHeader && !FFinalBlock && FTotalOut == 0 &&
                     W.FUnread == 0 && W.FWritePos == W.FHistory && FBits->BitsHeld() == 0 &&
                     FBits->NeedsInput() && FSkipBits == 0;
  if (ZQ_SAFETY_CHECK(!Fresh)) RaiseZLibError(zqErrInvalidState);
  // The window of a new inflater is all zeros before its write position:
  // the history goes at its end.
  if (Count > 0) std::memcpy(W.FBuf + W.FHistory - Count, History, static_cast<size_t>(Count));
  FHistoryCount = Count;
  FSkipBits = SkipBits;
}

void TzqInflater::CopyHistory(uint8_t* Dest, int32_t Count) const {
  const TzqOutputWindow& W = *FOutWindow;
  if (ZQ_SAFETY_CHECK(Count < 0 || Count > W.FHistory || (Count > 0 && !Dest))) RaiseZLibError(zqErrArgumentRange);
  // Between calls the history is always in the window; unread bytes would
  // stand after it.
  if (ZQ_SAFETY_CHECK(W.FUnread != 0 || FHistoryEnd != nullptr)) RaiseZLibError(zqErrInvalidState);
  if (Count > 0) std::memcpy(Dest, W.FBuf + W.FWritePos - Count, static_cast<size_t>(Count));
}

int32_t TzqInflater::Inflate(TzqByteArray& Dest, int32_t Offset, int32_t Count) {
  if (ZQ_SAFETY_CHECK(Offset < 0 || Count < 0 || Count > Dest.Length() - Offset)) RaiseZLibError(zqErrArgumentRange);
  return Inflate(Dest.data(), Offset, Count);
}

void TzqInflater::SetOutputCheck(TzqCheckSum* Check) {
  if (ZQ_SAFETY_CHECK(!FRawDeflate)) RaiseZLibError(zqErrInvalidOperation);
  FOutputCheck = Check;
}

// Copies decoded bytes out. Only a zlib stream's trailer checks the Adler-32,
// so a raw stream pays for a checksum only when its caller asked for one.
int32_t TzqInflater::Deliver(uint8_t* Dest, int32_t Offset, int32_t Count) {
  const int32_t N = FOutWindow->CopyOut(Dest, Offset, Count);
  if (FOutputCheck != nullptr && N > 0) FOutputCheck->Update(Dest + Offset, N);
  FTotalOut += N;
  return N;
}

// Hands out every unread byte of the window in place; the next call may
// slide the window or decode over them, not before.
int32_t TzqInflater::Lend(const uint8_t*& Data) {
  TzqOutputWindow& W = *FOutWindow;
  const int32_t N = W.FUnread;
  if (N == 0) return 0;
  Data = W.FBuf + W.FWritePos - N;
  W.FUnread = 0;
  if (FOutputCheck != nullptr) FOutputCheck->Update(Data, N);
  FTotalOut += N;
  return N;
}

int32_t TzqInflater::InflateLent(const uint8_t*& Data) {
  Data = nullptr;
  if (FPendingError != 0) {
    const int32_t N = Lend(Data);
    if (N > 0) return N;
    RaiseZLibError(FPendingError);
  }
  // The window path of Inflate with an unbounded count: nothing is ever
  // decoded straight into a caller's array, so the window always holds the
  // history itself.
  assert(FHistoryEnd == nullptr);
  FAtBlockEnd = false;
  FAtHeaderEnd = false;
  try {
    for (;;) {
      if (FState != stTrailer) {
        const int32_t N = Lend(Data);
        if (N > 0) return N;
      }
      if (TellStop()) return 0;
      if (!Step() && (FOutWindow->UnreadCount() == 0 || FState == stTrailer)) return 0;
    }
  } catch (const EzqZLibError& E) {
    FPendingError = E.ErrorCode();
    const int32_t N = Lend(Data);
    if (N > 0) return N;
    throw;
  }
}

int32_t TzqInflater::Inflate(uint8_t* Dest, int32_t Offset, int32_t Count) {
  return InflateContinuing(Dest, Offset, Count, 0);
}

int32_t TzqInflater::InflateContinuing(uint8_t* Dest, int32_t Offset, int32_t Count, int32_t Behind) {
  if (ZQ_SAFETY_CHECK(Count < 0 || Offset < 0 || (Count > 0 && !Dest) || Behind < 0 || Behind > Offset))
    RaiseZLibError(zqErrArgumentRange);
  if (FPendingError != 0) {
    const int32_t N = Deliver(Dest, Offset, Count);
    if (N > 0) return N;
    RaiseZLibError(FPendingError);
  }
  int32_t Total = 0;
  const int32_t Start = Offset;
  FAtBlockEnd = false;
  FAtHeaderEnd = false;
  try {
    if (Count == 0) {
      // Only an empty window lets the decoder move on: the trailer's check
      // covers bytes that must all have been handed out first. A stop still
      // to be told of comes first.
      if (FOutWindow->UnreadCount() == 0 && !Finished() && !TellStop()) Step();
      return 0;
    }
    for (;;) {
      // Every Step starts with an empty window: the copy-out before it either
      // emptied it or filled Dest. The trailer adds no bytes.
      if (FState != stTrailer) {
        const int32_t N = Deliver(Dest, Offset, Count);
        Offset += N;
        Count -= N;
        Total += N;
        if (Count == 0) {
          // Dest is full: a stop reached with its last byte is told now.
          if (FOutWindow->UnreadCount() == 0) TellStop();
          break;
        }
      }
      // Checked once per block or window round: the block that just ended
      // has been handed out in full.
      if (TellStop()) break;
      bool More;
      if (CanDecodeDirect(Offset - Start + Behind, Count)) {
        More = DecodeDirect(Dest, Offset, Count, Total, Behind);
      } else {
        // Block headers need no history; everything else may.
        if (FState != stBlockHeader && FState != stDynamicHeader) SyncWindow();
        More = Step();
      }
      if (!More && (FOutWindow->UnreadCount() == 0 || FState == stTrailer)) break;
    }
    SyncWindow();
    return Total;
  } catch (const EzqZLibError& E) {
    SyncWindow();
    // Hand out what was decoded before the damage; the error waits for the
    // first call that has nothing left to hand out.
    FPendingError = E.ErrorCode();
    if (Count > 0) Total += Deliver(Dest, Offset, Count);
    if (Total > 0) return Total;
    throw;
  }
}

bool TzqInflater::Step() {
  TzqInflateBuffer& Bits = *FBits;
  int32_t V;
  switch (FState) {
    case stZLibHeader:
      return ReadZLibHeader();
    case stDictionaryId:
      return ReadDictionaryId();
    case stTrailer:
      return ReadTrailer();
    case stFinished:
      return false;
    case stBlockHeader:
      if (FFinalBlock) {
        if (FRawDeflate) {
          FState = stFinished;
          return false;
        }
        Bits.AlignToByte();
        FBitsToRead = 32;
        FState = stTrailer;
        return true;
      }
      if ((V = Bits.LookBits(3)) < 0) return false;
      Bits.SkipBits(3);
      if ((V & 1) != 0) FFinalBlock = true;
      switch (V >> 1) {
        case 0:
          Bits.AlignToByte();
          FState = stStoredLen;
          break;
        case 1:
          FCurLitLen = &FixedLitLenTree();
          FCurDist = &FixedDistTree();
          FState = stLitLen;
          FHeaderEnded = FStopAfterHeader;
          break;
        case 2:
          // The tables of an earlier block go first, and the header that
          // builds this block's goes once they are built: a stream holds one
          // set at a time.
          FCurLitLen = nullptr;
          FCurDist = nullptr;
          FBlockDist.reset();
          FBlockLitLen.reset();
          FHeader = std::make_unique<TzqInflaterHeader>(FCompactTables);
          FState = stDynamicHeader;
          break;
        default:  // type 3 is reserved: untrusted input
          RaiseZLibError(zqErrBlockType);
      }
      return true;
    case stStoredLen:
      if ((V = Bits.LookBits(16)) < 0) return false;
      FStoredLeft = V;
      Bits.SkipBits(16);
      FState = stStoredNLen;
      [[fallthrough]];
    case stStoredNLen:
      if ((V = Bits.LookBits(16)) < 0) return false;
      Bits.SkipBits(16);
      if (ZQ_SAFETY_CHECK(V != (FStoredLeft ^ 0xFFFF))) RaiseZLibError(zqErrStoredBlock);
      FState = stStoredData;
      if (FStopAfterHeader) {
        FHeaderEnded = true;
        return true;
      }
      [[fallthrough]];
    case stStoredData:
      FStoredLeft -= FOutWindow->CopyStored(Bits, FStoredLeft);
      if (FStoredLeft == 0) {
        EndBlock();
        return true;
      }
      return !Bits.NeedsInput();
    case stDynamicHeader:
      if (!FHeader->Decode(Bits)) return false;
      FBlockLitLen = FHeader->BuildLitLenTree();
      FBlockDist = FHeader->BuildDistTree();
      FHeader.reset();
      FCurLitLen = FBlockLitLen.get();
      FCurDist = FBlockDist.get();
      FState = stLitLen;
      if (FStopAfterHeader) {
        FHeaderEnded = true;
        return true;
      }
      // With the history in the caller's array, the block's data may go
      // there too: let Inflate decide. Either way the data starts with an
      // empty window, so where it goes changes nothing else.
      if (FHistoryEnd != nullptr) return true;
      return DecodeBlockData();
    case stLitLen:
    case stLenExtra:
    case stDist:
    case stDistExtra:
      return DecodeBlockData();
    default:
      RaiseZLibError(zqErrInflaterMode);
  }
}

bool TzqInflater::ReadZLibHeader() {
  const int32_t V = FBits->LookBits(16);
  if (V < 0) return false;
  FBits->SkipBits(16);
  const int32_t Header = ((V & 0xFF) << 8) | (V >> 8);  // CMF first, then FLG
  if (ZQ_SAFETY_CHECK(Header % 31 != 0)) RaiseZLibError(zqErrHeaderChecksum);
  if (ZQ_SAFETY_CHECK(((Header >> 8) & 0x0F) != 8)) RaiseZLibError(zqErrCompressionMethod);
  if ((Header & 0x20) != 0) {
    FState = stDictionaryId;
    FBitsToRead = 32;
  } else {
    FState = stBlockHeader;
  }
  return true;
}

bool TzqInflater::ReadBigEndianValue() {
  while (FBitsToRead > 0) {
    const int32_t V = FBits->LookBits(8);
    if (V < 0) return false;
    FBits->SkipBits(8);
    FReadChecksum = (FReadChecksum << 8) | static_cast<uint32_t>(V);
    FBitsToRead -= 8;
  }
  return true;
}

bool TzqInflater::ReadDictionaryId() {
  ReadBigEndianValue();
  return false;
}

bool TzqInflater::ReadTrailer() {
  if (!ReadBigEndianValue()) return false;
  if (ZQ_SAFETY_CHECK(FChecksum->Value() != FReadChecksum)) RaiseZLibError(zqErrAdlerChecksum);
  FState = stFinished;
  return false;
}

// The careful path: one field at a time through the bit reader, so it can
// stop anywhere. Decoding goes on while a longest match still fits.
bool TzqInflater::DecodeBlockData() {
  TzqInflateBuffer& Bits = *FBits;
  TzqOutputWindow& Window = *FOutWindow;
  int32_t Free = Window.FreeSpace();
  while (Free >= MaxMatch) {
    switch (FState) {
      case stLitLen: {
        if (FFastLoop && Bits.UnloadedBytes() >= FastInputMargin) {
          const TzqFastExit Exit = DecodeFast();
          Free = Window.FreeSpace();
          if (Exit == feEndOfBlock) {
            EndBlock();
            return true;
          }
          if (Exit == feWindow) return true;
        }
        uint32_t E;
        int32_t LevelBits = 0;
        for (;;) {
          bool Ready = false;
          E = FCurLitLen->DecodeEntry(Bits, Ready, LevelBits);
          if (!Ready) return false;
          if ((E & EntLiteral) == 0) break;
          Window.WriteByte(static_cast<uint8_t>(E >> 16));
          if (--Free < MaxMatch) return true;
        }
        if ((E & EntEndOfBlock) != 0) {
          EndBlock();
          return true;
        }
        if (ZQ_SAFETY_CHECK((E & EntSpecial) != 0)) RaiseZLibError(zqErrRepLengthCode);
        FMatchLength = static_cast<int32_t>(LengthBaseOf(E));
        FBitsToRead = static_cast<int32_t>(E & 0xFF) - LevelBits;
        FState = stLenExtra;
      }
        [[fallthrough]];
      case stLenExtra:
        if (!AddExtraBits(Bits, FBitsToRead, FMatchLength)) return false;
        FState = stDist;
        [[fallthrough]];
      case stDist: {
        bool Ready = false;
        int32_t LevelBits = 0;
        const uint32_t E = FCurDist->DecodeEntry(Bits, Ready, LevelBits);
        if (!Ready) return false;
        if (ZQ_SAFETY_CHECK((E & EntSpecial) != 0)) RaiseZLibError(zqErrRepDistCode);
        FMatchDistance = static_cast<int32_t>(E >> 16);
        FBitsToRead = static_cast<int32_t>(E & 0xFF) - LevelBits;
        FState = stDistExtra;
      }
        [[fallthrough]];
      case stDistExtra:
        if (!AddExtraBits(Bits, FBitsToRead, FMatchDistance)) return false;
        // A reference to before the first byte of the stream (and of any
        // history it was started with) is damage: there is nothing there.
        if (ZQ_SAFETY_CHECK((!WindowIsFull() && FMatchDistance > FHistoryCount + FTotalOut + Window.UnreadCount()) ||
                            FMatchDistance > FMaxDistance)) {
          FDistanceTooFar = true;
          RaiseZLibError(zqErrRepDistCode);
        }
        if (FMatchObserver != nullptr)
          FMatchObserver->Match(FTotalOut + Window.UnreadCount(), FMatchDistance, FMatchLength);
        Window.CopyMatch(FMatchLength, FMatchDistance);
        Free -= FMatchLength;
        FState = stLitLen;
        break;
      default:
        RaiseZLibError(zqErrInflaterMode);
    }
  }
  return true;
}

// ------------------------------------------------------------ the fast loop

namespace {

// The state the fast loop works on, kept in locals (registers) while it runs.
struct TzqFastLoop {
  const uint8_t* In;
  const uint8_t* InStop;  // refills are unchecked while In <= InStop
  uint8_t* Out;
  uint8_t* OutStop;  // an item may start while Out <= OutStop
  uint64_t B;
  uint32_t N;
  const uint32_t* LT;
  const uint32_t* DT;
  int32_t Exit;
  int32_t Error;
  // The first byte of real output (or history) behind Out, for the loop
  // that checks distances: until a window's worth stands behind, a distance
  // can reach before the stream's start.
  const uint8_t* Lowest;
  // The farthest distance allowed, for the loop that checks distances.
  uint32_t MaxDistance;
  bool TooFar;
};

constexpr int32_t FastExitInput = 0;
constexpr int32_t FastExitWindow = 1;
constexpr int32_t FastExitEndOfBlock = 2;

#if ZQ_X86_DISPATCH
// BMI1 BEXTR (Control: start in bits 0..7, width in bits 8..15) and BMI2
// BZHI (keeps the bits below the index in Index's low byte), written out
// because the intrinsics cannot be used in a function compiled for both
// builds; only the BMI build of the loop reaches them.
ZQ_ALWAYS_INLINE uint64_t Bextr(uint64_t B, uint32_t Control) {
  uint64_t R;
  __asm__("bextr %2, %1, %0" : "=r"(R) : "r"(B), "r"(uint64_t{Control}));
  return R;
}
ZQ_ALWAYS_INLINE uint64_t Bzhi(uint64_t B, uint32_t Index) {
  uint64_t R;
  __asm__("bzhi %2, %1, %0" : "=r"(R) : "r"(B), "r"(uint64_t{Index}));
  return R;
}
#endif

// The extra bits of an entry E, read from the bits B that start with its
// code: the entry's low byte counts code and extra bits together (below 64),
// CodeBits the code alone.
template <bool Bmi>
ZQ_ALWAYS_INLINE uint32_t ExtraBitsOf(uint64_t B, uint32_t E, uint32_t CodeBits) {
#if ZQ_X86_DISPATCH
  if constexpr (Bmi) return static_cast<uint32_t>(Bzhi(B, E)) >> CodeBits;
#endif
  return static_cast<uint32_t>(B & ((uint64_t{1} << (E & 0xFF)) - 1)) >> CodeBits;
}

// The root index of the code that follows the literal, length or distance
// entry E, in the table whose root is NextRootBits wide, from the bits B
// that start with E's code. With BMI1 it is one bit-field extract whose
// control word is E itself, so the chain from one code to the next is
// extract, load instead of shift, mask, load.
template <bool Bmi, int32_t NextRootBits>
ZQ_ALWAYS_INLINE uint64_t IndexAfter(uint64_t B, uint32_t E) {
#if ZQ_X86_DISPATCH
  if constexpr (Bmi) return Bextr(B, E);
#endif
  return (B >> (E & 63)) & ((uint64_t{1} << NextRootBits) - 1);
}

// The bits of B that the control word C selects: C & 0xFF bits up, as many
// as (C >> 8) & 0xFF (below 32).
template <bool Bmi>
ZQ_ALWAYS_INLINE uint32_t ExtractBits(uint64_t B, uint32_t C) {
#if ZQ_X86_DISPATCH
  if constexpr (Bmi) return static_cast<uint32_t>(Bextr(B, C));
#endif
  return static_cast<uint32_t>(B >> (C & 63)) & ((1u << ((C >> 8) & 31)) - 1);
}

// Compact: the tables are compact ones, with narrower roots.
template <bool Bmi, bool Checked, bool Compact>
ZQ_ALWAYS_INLINE void FastLoopBody(TzqFastLoop& S) {
  constexpr int32_t LitLenRoot = LitLenRootFor(Compact);
  constexpr int32_t DistRoot = DistRootFor(Compact);
  const uint8_t* In = S.In;
  const uint8_t* const InStop = S.InStop;
  uint8_t* Out = S.Out;
  uint8_t* const OutStop = S.OutStop;
  uint64_t B = S.B;
  uint32_t N = S.N;
  const uint32_t* const LT = S.LT;
  const uint32_t* const DT = S.DT;
  constexpr uint64_t LMask = (1u << LitLenRoot) - 1;
  int32_t Exit = FastExitInput;
  int32_t Error = 0;


  // N keeps the number of bits held in its low byte (always 0..63); the bits
  // above are left as they fall, so consuming an entry subtracts the whole
  // entry, whose low byte is the bit count. Shifts take their count modulo
  // 64, which lets the entry itself serve as the shift count.
#define ZQ_REFILL() RefillWord(In, B, N)
#define ZQ_CONSUME(E) \
  do {                \
    B >>= (E) & 63;   \
    N -= (E);         \
  } while (0)
  // Outputs the literal of entry E and looks up the next entry.
#define ZQ_LITERAL_NEXT(E)                                  \
  do {                                                      \
    const uint64_t NextIndex = IndexAfter<Bmi, LitLenRoot>(B, E); \
    ZQ_CONSUME(E);                                          \
    *Out++ = static_cast<uint8_t>((E) >> 16);               \
    (E) = LT[NextIndex];                                    \
  } while (0)

  // The next literal/length entry is looked up as soon as the bits of the
  // item before it are consumed, before the refill that follows: the refill
  // then runs beside the table load instead of in front of it, and the
  // decision literal-or-match is known while a match is still being copied.
  // Bit budget: a refill leaves at least RefillBits held; up to three
  // literals leave enough for the next root lookup; a length (code and extra
  // bits) leaves enough for the distance lookup; before the distance is
  // consumed, fewer bits than it and the next root lookup may need call for
  // a refill, which leaves enough.
  ZQ_REFILL();
  uint32_t E = LT[B & LMask];
  for (;;) {
    if (In > InStop) break;
    if (Out > OutStop) {
      Exit = FastExitWindow;
      break;
    }
    ZQ_REFILL();
    if ((E & EntLiteral) != 0) {
      // Up to FastLiteralsPerRefill (three) literals on one refill. With room
      // for all of them, only the last can end the run.
      if (OutStop - Out >= FastLiteralsPerRefill - 1) {
        ZQ_LITERAL_NEXT(E);
        if ((E & EntLiteral) != 0) {
          ZQ_LITERAL_NEXT(E);
          if ((E & EntLiteral) != 0) {
            ZQ_LITERAL_NEXT(E);
            continue;
          }
        }
      } else {
        ZQ_LITERAL_NEXT(E);
        if (Out > OutStop) continue;
        if ((E & EntLiteral) != 0) {
          ZQ_LITERAL_NEXT(E);
          if (Out > OutStop) continue;
          if ((E & EntLiteral) != 0) {
            ZQ_LITERAL_NEXT(E);
            continue;
          }
        }
      }
      ZQ_REFILL();
    }
    if ((E & EntSpecial) != 0) {
      if ((E & EntLink) != 0) {
        ZQ_CONSUME(E);  // the root bits
        E = LT[SubTableIndex(E, B)];
        if ((E & EntLiteral) != 0) {
          ZQ_LITERAL_NEXT(E);
          continue;
        }
      }
      if ((E & EntSpecial) != 0) {
        if ((E & EntEndOfBlock) != 0) {
          ZQ_CONSUME(E);
          Exit = FastExitEndOfBlock;
        } else {
          Error = zqErrRepLengthCode;
        }
        break;
      }
    }
    // A length: base plus the extra bits that follow the code.
    const uint32_t Length = LengthBaseOf(E) + ExtraBitsOf<Bmi>(B, E, (E >> LengthCodeBitsShift) & 15);
    const uint64_t DistIndex = IndexAfter<Bmi, DistRoot>(B, E);
    ZQ_CONSUME(E);
    uint32_t D = DT[2 * DistIndex];
    uint32_t DExtra = DT[2 * DistIndex + 1];
    if ((D & EntSpecial) != 0) {
      if ((D & EntLink) == 0) {
        Error = zqErrRepDistCode;
        break;
      }
      ZQ_CONSUME(D);
      const uint64_t SubIndex = SubTableIndex(D, B);
      D = DT[2 * SubIndex];
      DExtra = DT[2 * SubIndex + 1];
      if ((D & EntSpecial) != 0) {
        Error = zqErrRepDistCode;
        break;
      }
    }
    // Usually the bits left after the length cover the distance and the
    // next lookup; the refill is needed only when they may not.
    if ((N & 63) < static_cast<uint32_t>(MaxDistanceBits + LitLenRootBits)) ZQ_REFILL();
    const uint32_t Distance = (D >> 16) + ExtractBits<Bmi>(B, DExtra);
    if constexpr (Checked) {
      if (ZQ_SAFETY_CHECK(Distance > static_cast<uintptr_t>(Out - S.Lowest) || Distance > S.MaxDistance)) {
        Error = zqErrRepDistCode;
        S.TooFar = true;
        break;
      }
    }
    const uint64_t NextIndex = IndexAfter<Bmi, LitLenRoot>(B, D);
    ZQ_CONSUME(D);
    E = LT[NextIndex];
    CopyMatchWords(Out, Distance, Length);
    Out += Length;
  }
#undef ZQ_REFILL
#undef ZQ_CONSUME
#undef ZQ_LITERAL_NEXT
  if (Exit == FastExitInput && Error == 0 && Out > OutStop) Exit = FastExitWindow;
  S.In = In;
  S.Out = Out;
  S.B = B;
  S.N = N & 0xFF;
  S.Exit = Exit;
  S.Error = Error;
}

template <bool Checked, bool Compact>
void FastLoopPlain(TzqFastLoop& S) {
  FastLoopBody<false, Checked, Compact>(S);
}

#if ZQ_X86_DISPATCH
// Shifts by a register count without the flag merging of the plain forms,
// and the next index after a literal in one bit-field extract: the literal
// chain (lookup, extract, lookup) gets two cycles shorter.
template <bool Checked, bool Compact>
__attribute__((target("bmi,bmi2"))) void FastLoopBmi2(TzqFastLoop& S) {
  FastLoopBody<true, Checked, Compact>(S);
}
#endif

// Checked: the loop that compares every distance with what stands behind,
// only needed while less than a window's worth does.
// Compact tables come only with a window below 32768 bytes, whose every
// distance is checked.
void RunFastLoop(TzqFastLoop& S, bool Portable, bool Checked, bool Compact) {
  assert(!Compact || Checked);
#if ZQ_X86_DISPATCH
  static const bool HasBmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  if (HasBmi2 && !Portable) {
    if (Compact) FastLoopBmi2<true, true>(S);
    else if (Checked) FastLoopBmi2<true, false>(S);
    else FastLoopBmi2<false, false>(S);
    return;
  }
#endif
  if (Compact) FastLoopPlain<true, true>(S);
  else if (Checked) FastLoopPlain<true, false>(S);
  else FastLoopPlain<false, false>(S);
}

}  // namespace

// The fast path for the body of a Huffman block; see the essay at the top.
//
// Entry assumptions:
//   - state stLitLen, with FCurLitLen and FCurDist set;
//   - the reader has at least FastInputMargin bytes of the slice unloaded and
//     holds at most MaxBitsHeld bits;
//   - the window has at least MaxMatch bytes free.
// While it runs, every item (a run of literals or one match) starts with at
// least FastInputMargin bytes of the slice ahead and at least MaxMatch bytes
// of the window free, and Reserve has made room for all free bytes plus the
// copy slack: so neither refills nor copies test a bound.
// On return:
//   - the window holds exactly the bytes decoded, never more than it had
//     free, and its unread count has grown by as many;
//   - the reader has its state back through EndBits, with the loading rule
//     restored, as if every byte had gone through LookBits;
//   - feEndOfBlock: the end-of-block code has been consumed; feWindow: fewer
//     than MaxMatch bytes of the window are free; feInput: fewer than
//     FastInputMargin bytes of the slice are unloaded, and the careful path
//     takes over. The state is still stLitLen in every case;
//   - a bit pattern no code covers raises -116 or -117, after the bytes
//     decoded before it have reached the window and the reader has its
//     state back.
TzqInflater::TzqFastExit TzqInflater::DecodeFast() {
  TzqOutputWindow& W = *FOutWindow;
  const int32_t Free = W.FreeSpace();
  W.Reserve(Free);
  int32_t Written = 0;
  int32_t Error = 0;
  const TzqFastExit Exit = DecodeFastInto(W.FBuf + W.FWritePos, Free, Written, Error);
  W.FWritePos += Written;
  W.FUnread += Written;
  if (Error != 0) RaiseZLibError(Error);
  return Exit;
}

// The loop proper, writing at Out. Besides the entry assumptions above: Out
// has at least Free (MaxMatch or more) bytes of room and CopySlack behind
// them, and the History() bytes before Out are the last output. Returns
// how many bytes it wrote; a bit pattern no code covers comes back as an
// error code, for the caller to raise once it has accounted for the bytes.
TzqInflater::TzqFastExit TzqInflater::DecodeFastInto(uint8_t* Out, int32_t Free, int32_t& Written, int32_t& Error) {
  TzqInflateBuffer& R = *FBits;
  assert(FState == stLitLen && FCurLitLen != nullptr && FCurDist != nullptr);
  assert(Free >= MaxMatch && R.UnloadedBytes() >= FastInputMargin && R.BitsHeld() <= TzqInflateBuffer::MaxBitsHeld);
  const TzqInflateBuffer::TzqBitState Lent = R.BeginBits();
  // Behind Out stand the history and every byte decoded so far, at least
  // up to a window's worth (the caller's array holds that much before a
  // round decoded into it).
  const int64_t Behind = FHistoryCount + FTotalOut + FOutWindow->UnreadCount();
  const int32_t Reach = FOutWindow->FHistory;
  const bool Checked = Behind < Reach || FMaxDistance < TzqOutputWindow::WindowSize;
  TzqFastLoop S{Lent.Next,
                Lent.End - FastInputMargin,
                Out,
                Out + (Free - MaxMatch),
                Lent.Bits,
                Lent.Count,
                FCurLitLen->FTable.get(),
                FCurDist->FTable.get(),
                0,
                0,
                Checked ? Out - (Behind < Reach ? Behind : Reach) : nullptr,
                static_cast<uint32_t>(FMaxDistance),
                false};
  RunFastLoop(S, FPortableLoop, Checked, FCurLitLen->FCompact);
  if (S.TooFar) FDistanceTooFar = true;

  Written = static_cast<int32_t>(S.Out - Out);
  assert(Written >= 0 && Written <= Free);
  R.EndBits({S.In, Lent.End, S.B, S.N});
  Error = S.Error;
  return S.Exit == FastExitEndOfBlock ? feEndOfBlock : S.Exit == FastExitWindow ? feWindow : feInput;
}

// Decoding straight into the caller's array. The window path decodes in
// rounds: each starts with an empty window and stops once fewer than
// MaxMatch bytes of it are free, at the end of a block, or when input runs
// short. A round written into Dest instead, with room for a whole window,
// stops at exactly the same symbol, so everything observable stays as it
// would be; Dest only has to hold the history (History() bytes handed out
// by this call) before the round and room for a window and the copy slack
// after it. The window takes the history back (SyncWindow) before anything
// else needs it. Returns what Step would have.
bool TzqInflater::CanDecodeDirect(int32_t Behind, int32_t Room) const {
  return FFastLoop && FState == stLitLen && Behind >= FOutWindow->History() &&
         Room >= FOutWindow->Capacity() + CopySlack && FOutWindow->UnreadCount() == 0 &&
         FBits->UnloadedBytes() >= FastInputMargin;
}

bool TzqInflater::DecodeDirect(uint8_t* Dest, int32_t& Offset, int32_t& Count, int32_t& Total, int32_t Behind) {
  const int32_t Start = Offset - Total - Behind;
  int32_t Error = 0;
  do {
    int32_t Written = 0;
    const TzqFastExit Exit = DecodeFastInto(Dest + Offset, FOutWindow->Capacity(), Written, Error);
    if (Exit == feInput && Error == 0) {
      // The careful path finishes this round, in the window: the bytes of
      // the round so far go there too, as not yet handed out.
      FHistoryEnd = nullptr;
      FOutWindow->Adopt(Dest + Offset + Written, Written);
      return DecodeBlockData();
    }
    if (FOutputCheck != nullptr && Written > 0) FOutputCheck->Update(Dest + Offset, Written);
    FTotalOut += Written;
    Offset += Written;
    Count -= Written;
    Total += Written;
    FHistoryEnd = Dest + Offset;
    if (Error != 0) RaiseZLibError(Error);
    if (Exit == feEndOfBlock) {
      EndBlock();
      return true;
    }
  } while (CanDecodeDirect(Offset - Start, Count));
  return true;
}

void TzqInflater::SyncWindow() {
  if (FHistoryEnd == nullptr) return;
  FOutWindow->Adopt(FHistoryEnd, 0);
  FHistoryEnd = nullptr;
}

}  // namespace zq

// ------------------------------------------------------------ copies and the zlib interface's controls

namespace zq {

TzqInflaterHuffmanTree::TzqInflaterHuffmanTree(const TzqInflaterHuffmanTree& Source)
    : TObject(),
      FKind(Source.FKind),
      FCompact(Source.FCompact),
      FRootBits(Source.FRootBits),
      FWords(Source.FWords),
      FEntries(Source.FEntries) {
  const size_t Words = static_cast<size_t>(FEntries) * FWords;
  FTable = NewSourceElements<uint32_t>(Words);
  std::memcpy(FTable.get(), Source.FTable.get(), Words * sizeof(uint32_t));
  std::memcpy(FPeekWidth, Source.FPeekWidth, sizeof(FPeekWidth));
}

TzqInflaterHeader::TzqInflaterHeader(const TzqInflaterHeader& Source)
    : TObject(),
      FLenCodeLens(Source.FLenCodeLens),
      FLengths(Source.FLengths),
      FCompactTables(Source.FCompactTables),
      FState(Source.FState),
      FLitCount(Source.FLitCount),
      FDistCount(Source.FDistCount),
      FLenCodeCount(Source.FLenCodeCount),
      FTotalCount(Source.FTotalCount),
      FRepeatKind(Source.FRepeatKind),
      FLastLength(Source.FLastLength),
      FIndex(Source.FIndex) {
  // Copies of the arrays share their elements until given their own.
  FLenCodeLens.SetLength(FLenCodeLens.Length());
  FLengths.SetLength(FLengths.Length());
  if (Source.FLenCodeTree) FLenCodeTree = std::make_unique<TzqInflaterHuffmanTree>(*Source.FLenCodeTree);
}

TzqInflater::TzqInflater(const TzqInflater& Source)
    : TObject(),
      FState(Source.FState),
      FReadChecksum(Source.FReadChecksum),
      FBitsToRead(Source.FBitsToRead),
      FMatchLength(Source.FMatchLength),
      FMatchDistance(Source.FMatchDistance),
      FStoredLeft(Source.FStoredLeft),
      FFinalBlock(Source.FFinalBlock),
      FRawDeflate(Source.FRawDeflate),
      FFastLoop(Source.FFastWanted),
      FFastWanted(Source.FFastWanted),
      FPortableLoop(Source.FPortableLoop),
      FStopAtBlockEnd(Source.FStopAtBlockEnd),
      FBlockEnded(Source.FBlockEnded),
      FAtBlockEnd(Source.FAtBlockEnd),
      FStopAfterHeader(Source.FStopAfterHeader),
      FHeaderEnded(Source.FHeaderEnded),
      FAtHeaderEnd(Source.FAtHeaderEnd),
      FDistanceTooFar(Source.FDistanceTooFar),
      FCompactTables(Source.FCompactTables),
      FMaxDistance(Source.FMaxDistance),
      FSkipBits(Source.FSkipBits),
      FHistoryCount(Source.FHistoryCount),
      FTotalOut(Source.FTotalOut),
      FPendingError(Source.FPendingError) {
  if (ZQ_SAFETY_CHECK(!Source.FBits->NeedsInput() || Source.FHistoryEnd != nullptr)) RaiseZLibError(zqErrInvalidState);
  // A zlib inflater's running Adler-32 cannot be carried over.
  if (ZQ_SAFETY_CHECK(!FRawDeflate)) RaiseZLibError(zqErrInvalidOperation);
  FChecksum = std::make_unique<TzqAdler32>();
  FBits = std::make_unique<TzqInflateBuffer>();
  FBits->CopyFrom(*Source.FBits);
  const TzqOutputWindow& W = *Source.FOutWindow;
  if (W.FBufferSize == WindowBufferSize && W.FCapacity == TzqOutputWindow::WindowSize &&
      W.FHistory == TzqOutputWindow::WindowSize)
    FOutWindow = std::make_unique<TzqOutputWindow>();
  else
    FOutWindow =
        std::make_unique<TzqOutputWindow>(W.FCapacity, W.FBufferSize - W.FHistory - CopySlack, W.FHistory);
  FOutWindow->FKeepHandedOut = W.FKeepHandedOut;
  std::memcpy(FOutWindow->FBuf, W.FBuf, static_cast<size_t>(W.FBufferSize));
  FOutWindow->FWritePos = W.FWritePos;
  FOutWindow->FUnread = W.FUnread;
  if (Source.FHeader) FHeader = std::make_unique<TzqInflaterHeader>(*Source.FHeader);
  if (Source.FBlockLitLen) FBlockLitLen = std::make_unique<TzqInflaterHuffmanTree>(*Source.FBlockLitLen);
  if (Source.FBlockDist) FBlockDist = std::make_unique<TzqInflaterHuffmanTree>(*Source.FBlockDist);
  FCurLitLen = Source.FCurLitLen != nullptr && Source.FCurLitLen == Source.FBlockLitLen.get() ? FBlockLitLen.get()
                                                                                               : Source.FCurLitLen;
  FCurDist =
      Source.FCurDist != nullptr && Source.FCurDist == Source.FBlockDist.get() ? FBlockDist.get() : Source.FCurDist;
}

void TzqInflater::Restart() {
  FState = FRawDeflate ? stBlockHeader : stZLibHeader;
  FReadChecksum = 0;
  FBitsToRead = 0;
  FMatchLength = 0;
  FMatchDistance = 0;
  FStoredLeft = 0;
  FFinalBlock = false;
  FBlockEnded = false;
  FAtBlockEnd = false;
  FHeaderEnded = false;
  FAtHeaderEnd = false;
  FDistanceTooFar = false;
  FMaxDistance = FOutWindow->FHistory;
  FSkipBits = 0;
  FHistoryCount = 0;
  FTotalOut = 0;
  FPendingError = 0;
  FHistoryEnd = nullptr;
  FChecksum->Reset();
  FBits->Clear();
  FCurLitLen = nullptr;
  FCurDist = nullptr;
  // The history of a new inflater reads as zeros.
  TzqOutputWindow& W = *FOutWindow;
  W.FUnread = 0;
  W.FWritePos = W.FHistory;
  std::memset(W.FBuf, 0, static_cast<size_t>(W.FHistory));
}

void TzqInflater::PrimeBits(int32_t Count, uint32_t Value) {
  if (Count < 0) {
    FBits->ClearBits();
    return;
  }
  FBits->InsertBits(Value, Count);
}

void TzqInflater::SetMaxDistance(int32_t Distance) {
  if (ZQ_SAFETY_CHECK(Distance < 1 || Distance > FOutWindow->FHistory)) RaiseZLibError(zqErrArgumentRange);
  FMaxDistance = Distance;
}

int32_t TzqInflater::TableEntries() const {
  if (!InCodedData() || FCurLitLen != FBlockLitLen.get()) return 0;
  return static_cast<int32_t>(FBlockLitLen->FEntries + (FBlockDist ? FBlockDist->FEntries : 0));
}

void TzqInflater::CopyHandedOut(uint8_t* Dest, int32_t Count) const {
  const TzqOutputWindow& W = *FOutWindow;
  if (ZQ_SAFETY_CHECK(Count < 0 || Count > W.FHistory || (Count > 0 && !Dest))) RaiseZLibError(zqErrArgumentRange);
  // The unread bytes follow the history; a window that keeps the bytes
  // handed out (any but the default) keeps a whole history before them.
  if (ZQ_SAFETY_CHECK(FHistoryEnd != nullptr || Count > W.FWritePos - W.FUnread)) RaiseZLibError(zqErrInvalidState);
  if (Count > 0) std::memcpy(Dest, W.FBuf + W.FWritePos - W.FUnread - Count, static_cast<size_t>(Count));
}


}  // namespace zq
