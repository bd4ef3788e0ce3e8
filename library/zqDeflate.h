// zqDeflate: the deflate compressor, raw (RFC 1951) or zlib-wrapped (RFC 1950).
//
// Calling order (a pull-style object):
//   1. Create with a level (-1 = 6, 0 stored only, 1 fastest .. 9 smallest
//      with matches taken as they are found, 10 .. 12 smaller still: each
//      block parsed for the least coded size) and whether to leave out the
//      zlib header and trailer.
//   2. SetInput(data, offset, count); the bytes are read in place and must
//      stay unchanged until NeedsInput() is true.
//   3. Call Deflate(output, offset, length) until NeedsInput() is true;
//      each call returns how many bytes it placed into output.
//   4. Repeat 2 and 3 for more input.
//   5. Finish(), then call Deflate until Finished() is true. When the last
//      bytes fill the output exactly, one more call (returning 0) is needed.
//      Finish may come before the last range has been taken: every byte of
//      it is still compressed before the final block.
// Optionally, SetDictionary before step 2 loads a preset history that the
// first bytes may refer back to (a stream cut from the middle of a larger
// one, or data that starts like a known sample). Flush() between steps
// ends what was given so far on a byte boundary, so that it can be decoded
// before the stream goes on.
// The output bytes depend on the input, the level and the strategy, never on
// how the output is pulled. How the input is sliced matters only at level 0,
// where stored blocks are cut where the input arrived, and, very rarely, at
// levels 1-4, where the window can shift one position earlier when a slice
// ends there (dropping a candidate exactly 32506 bytes back, or the bytes a
// block could be stored from); levels 5-12 give the same bytes for any
// slicing.
//
// Levels 10-12 work on chunks of 256 KiB and take about 8.5 MiB per deflater
// (TzqOptimalEngine::MemoryBytes), allocated when such a level is first set;
// levels 0-9 take about 650 KB, or less with a compact footprint or smaller
// sizes (TzqDeflaterFootprint, TzqDeflaterSizes).
#pragma once

#include <cstdint>
#include <memory>

#include "zqChecksum.h"
#include "zqExport.h"
#include "zqHuffman.h"
#include "zqUtils.h"
#include "zqZLibBase.h"
#include "zqZLibBuffer.h"

namespace zq {

// The deflater's match engine: owns the sliding window (64 KiB by default:
// two halves of 2^AWindowBits bytes), takes the
// caller's input into it (keeping its Adler-32 when asked), and cuts it into
// blocks with one of three compression functions: stored (level 0), greedy
// matching (levels 1-4) or lazy matching (levels 5-9). Blocks go through its
// TzqHuffman encoder into the deflater's pending buffer.
class ZQ_API TzqDeflaterEngine : public TObject {
public:
  static constexpr int32_t WindowSize = 65536;
  static constexpr int32_t HalfWindow = 32768;
  static constexpr int32_t HashSize = 32768;
  static constexpr int32_t HashMask = HashSize - 1;
  static constexpr int32_t HashShift = 5;
  static constexpr int32_t MinMatch = 3;
  static constexpr int32_t MaxMatch = 258;
  static constexpr int32_t MinLookahead = MaxMatch + MinMatch + 1;  // 262
  static constexpr int32_t MaxDistance = HalfWindow - MinLookahead;  // 32506
  static constexpr int32_t ShiftThreshold = WindowSize - MinLookahead;  // 65274
  static constexpr int32_t TooFar = 4096;

  // Every block goes into APendingBuf, which the caller keeps alive. The
  // sizes (the defaults are the constants above): a window of two halves
  // of 2^AWindowBits (9..15) bytes, matches reaching at most
  // 2^AWindowBits - MinLookahead back; 2^AHashBits (8..15) hash chains;
  // blocks of at most ASymbolLimit symbols (TzqHuffman) and, when stored,
  // of at most AStoredLimit (1..65535) bytes. Raises -106 outside these
  // ranges. ACompactChains: the lazy levels walk a table of each
  // position's first and third predecessors instead of its next four, one
  // table that the greedy levels share, which
  // takes 128 KiB instead of 320 with the full window; the output is the
  // same, levels 1-9 somewhat slower.
  explicit TzqDeflaterEngine(TzqDeflateBuffer* APendingBuf, int32_t AWindowBits = 15, int32_t AHashBits = 15,
                             int32_t ASymbolLimit = TzqHuffman::BufferSize, int32_t AStoredLimit = MaxStoredBlock,
                             bool ACompactChains = false);
  ~TzqDeflaterEngine() override;

  // A new stream: no input taken, Adler-32 back to 1, hash chains empty.
  // Level, strategy and the input range stay.
  void Reset();
  // Raises -101 while the previous range has bytes not taken yet and -106
  // for a negative offset or count; the bytes are read in place.
  void SetInput(const void* Data, int32_t Offset, int32_t Count);
  bool NeedsInput() const { return FInputPos == FInputLimit; }
  // Puts the last up to 32 KiB (half the window) of Data[0 .. Count-1]
  // into the window as history and inserts it into the hash chains; nothing
  // is compressed or written. Raises -109 unless the engine is fresh from Reset (no range
  // given, no history loaded).
  void SetDictionary(const uint8_t* Data, int32_t Count);
  // Loads the search parameters of Level (0..9); when the compression
  // function changes, first writes out what the old one has collected.
  void Configure(int32_t Level);
  void Configure(TzqCompressionLevel) = delete;  // not a number: DeflateLevelOf converts
  // Compresses what it can. True: more can be done at once once the pending
  // buffer has been drained; false: nothing more without new input, or the
  // last block has been written. AFlush: compress everything that has been
  // taken; AFinish: the block at the end of the input is the last one.
  // Raises -108 for an unknown compression function.
  bool Compress(bool AFlush, bool AFinish);
  // Adler-32 of all input taken since Reset, kept only while the owner says
  // it needs it (a raw stream has no trailer to put it in); 1 otherwise.
  uint32_t AdlerValue() const { return FAdler; }
  void SetAdlerNeeded(bool ANeeded) { FAdlerNeeded = ANeeded; }
  void SetStrategy(TzqCompressionStrategy AStrategy) { FMatchStrategy = AStrategy; }
  TzqCompressionStrategy Strategy() const { return FMatchStrategy; }
  // True from Reset until input or history arrives.
  bool IsFresh() const { return FCurPos == 1 && FBlockBegin == 1 && FBytesAhead == 0 && FInputData == nullptr; }
  // The last up to 32 KiB compressed so far (every byte taken, once a flush
  // has written them all); Count gets their number.
  const uint8_t* History(int32_t& Count) const;
  // Continues a stream that another engine has begun: Reset, the last up to
  // 32 KiB of History[0 .. Count-1] as history, and Adler as the checksum of
  // everything before.
  void ContinueAfter(const uint8_t* History, int32_t Count, uint32_t Adler);
  // Like History, but counting the bytes taken and not yet compressed too.
  const uint8_t* Recent(int32_t& Count) const;
  // Bytes of the current input range not taken yet.
  int32_t InputLeft() const { return FInputLimit - FInputPos; }
  // Forgets the part of the input range not taken yet (the caller gives it
  // again later); what was taken stays.
  void DropInput() { FInputLimit = FInputPos; }
  // The farthest a match may reach back, 1 .. MaxDistance (the default), for
  // a decoder with a smaller window; a smaller window's own limit stays in
  // force. Kept across Reset. Raises -106 outside that range.
  void SetMaxDistance(int32_t ADistance);
  // Takes over Source's whole state: window, chains, parameters and the
  // block being collected (its encoder's counts). Both must have the same
  // sizes and chain form (-109 otherwise).
  void CopyStateFrom(const TzqDeflaterEngine& Source);
  bool CompactChains() const { return FCompactChains; }

private:
  void Refill();
  void ShiftWindow();
  // Starts the rolling hash from the two bytes at FCurPos.
  void SeedHash() {
    FHashValue = (static_cast<uint32_t>(FWindow[FCurPos]) << FGeo.HashShift) ^ FWindow[FCurPos + 1];
  }
  // Makes the chains of ALanes (1, 2 or 4) steps per entry current,
  // deriving them from the current form.
  void UseChains(int32_t ALanes);
  int32_t ChainLanes() const;
  // Inserts the positions From .. To-1 into the current chains.
  void InsertRange(int32_t From, int32_t To);
  bool CompressStored(bool AFlush, bool AFinish);
  template <int32_t Stride, bool Full>
  bool CompressFast(bool AFlush, bool AFinish);
  template <int32_t Lanes, bool Full>
  bool CompressLazy(bool AFlush, bool AFinish);

  // The sizes in the form the loops use them.
  struct TzqGeometry {
    int32_t Half;            // one half of the window, 2^WindowBits
    uint32_t WindowMask;     // Half - 1: a position's slot in the chain tables
    int32_t ShiftThreshold;  // 2 * Half - MinLookahead
    int32_t MaxDistance;     // Half - MinLookahead
    int32_t HashSize;
    uint32_t HashMask;
    int32_t HashShift;
    int32_t StoredLimit;
  };
  TzqGeometry FGeo;
  // The default sizes: the matching loops take them as constants.
  bool FFullSizes = false;
  uint32_t FHashValue = 0;
  // Trailing history positions (0..2) not yet in the hash chains: their
  // third byte is the first byte of input.
  int32_t FHistoryTail = 0;
  bool FAdlerNeeded = true;
  uint32_t FAdler = 1;
  TzqShortArray FHashHead;
  // The chains come in several forms, of which one is kept up to date: the
  // greedy path walks short chains and wants cheap insertions, and uses one
  // predecessor per window position modulo half the window (FHashPrev); the
  // lazy path walks long chains and uses four entries per position, its
  // next four predecessors (FHashHops), read and written as one 64-bit
  // value with the nearest in the low bits, so one load gives four steps of
  // the walk. The four-step table is allocated when it first becomes
  // current. The compact form has one table of two entries per position
  // (FHashHops, FHashPrev left empty): the greedy path keeps the first
  // (FPrev points at it, a stride of two), the lazy path both.
  TzqShortArray FHashPrev;
  TzqShortArray FHashHops;
  int32_t FLanes = 1;
  bool FCompactChains;
  int32_t FMatchPos = 0;
  int32_t FMatchLength = 0;
  bool FLiteralPending = false;
  int32_t FBlockBegin = 1;
  int32_t FCurPos = 1;
  int32_t FBytesAhead = 0;
  TzqByteArray FWindowBuf;
  TzqCompressionStrategy FMatchStrategy = csDefault;
  int32_t FMaxChain = 0;
  int32_t FMaxLazy = 0;
  int32_t FNiceLength = 0;
  int32_t FGoodLength = 0;
  int32_t FMaxDistance = MaxDistance;
  int32_t FCompressFunc = 0;
  const uint8_t* FInputData = nullptr;
  int32_t FInputPos = 0;
  int32_t FInputLimit = 0;
  TzqDeflateBuffer* FPendingBuf;
  std::unique_ptr<TzqHuffman> FBlockEncoder;
  // Raw views of the window and the hash tables (entries read unsigned).
  uint8_t* FWindow;
  uint16_t* FHead;
  uint16_t* FPrev;
  uint16_t* FHops;
};

class TzqOptimalEngine;

// How much memory a deflater holds at levels 0-9; the output is the same
// either way.
//   dfFast     about 650 KB: the lazy levels (5-9) walk a four-step copy of
//              the hash chains (256 KiB), and the pending buffer has room
//              for two blocks.
//   dfCompact  about 395 KB: one table of each position's first and third
//              predecessors (128 KiB) serves every level, so the lazy
//              levels run about 8% slower and the greedy ones about 5%; the pending buffer has room for
//              one block, and grows to two only when a level change writes
//              a block while the previous one still waits to be handed out.
enum TzqDeflaterFootprint : uint8_t { dfFast, dfCompact };

// The sizes of a deflater's tables at levels 0-9, for callers that budget
// memory by a window and memory level (the zlib interface). The defaults
// are the deflater's own; smaller sizes give other streams, as valid, with
// less memory and usually a little less compression.
struct TzqDeflaterSizes {
  // 8..15: the window keeps 2^WindowBits bytes of history (at least 512),
  // and no match reaches farther back than that less 262 bytes.
  int32_t WindowBits = 15;
  // 1..9: 2^(MemLevel + 7) hash chains and blocks of up to
  // 2^(MemLevel + 6) symbols, both at most the defaults' (those of 8).
  int32_t MemLevel = 8;
};

class ZQ_API TzqDeflater : public TObject {
public:
  // Raises -106 for a level outside -1..12.
  TzqDeflater(int32_t ALevel, bool ANoWrapper);
  // The same with a footprint and sizes; -106 also for sizes outside their
  // ranges.
  TzqDeflater(int32_t ALevel, bool ANoWrapper, TzqDeflaterFootprint AFootprint,
              const TzqDeflaterSizes& ASizes = TzqDeflaterSizes());
  TzqDeflater(TzqCompressionLevel, bool) = delete;  // not a number: DeflateLevelOf converts
  ~TzqDeflater() override;

  // Raises -109 after Finish, -101 while the previous range is not used up,
  // -106 for a negative offset or count or a null Data with a positive
  // count.
  void SetInput(const void* Data, int32_t Offset, int32_t Count);
  bool NeedsInput() const;
  // Preset history: the start of the stream may be coded as copies from the
  // last up to 32 KiB of Buffer[Offset .. Offset+Count-1] (a copy reaches at
  // most 32506 bytes back); those bytes themselves are not part of the
  // stream. A decoder needs the same bytes
  // (at least their last 32 KiB) as its history. With the zlib wrapper the
  // header gets the preset-dictionary flag and the Adler-32 of all Count
  // bytes, and the trailer still covers only the input. An empty history
  // changes nothing. Allowed only at the start of a stream: after creation
  // or Reset, before any SetInput, before any other SetDictionary, and with
  // the wrapper before the first Deflate; otherwise raises -109. A negative
  // offset or count raises -106. The bytes are copied; Reset forgets them.
  void SetDictionary(const void* Buffer, int32_t Offset, int32_t Count);
  // Writes at most Length bytes to Output[Offset..]; returns how many.
  // Raises -106, changing nothing, when the range does not lie inside
  // Output.
  int32_t Deflate(TzqByteArray& Output, int32_t Offset, int32_t Length);
  // The same into Output[0 .. Length-1], which the caller guarantees.
  int32_t DeflateTo(uint8_t* Output, int32_t Length);
  // A sync point: every byte given so far is compressed into non-final
  // blocks, followed by an empty non-final stored block (three header bits,
  // zero bits to the next byte boundary, then 00 00 FF FF). Deflate hands
  // these bytes out; the flush is complete when a Deflate call returns less
  // than the room it was given. From the bytes handed out until then, a
  // decoder restores every byte given before the flush. The stream then goes
  // on with SetInput (later matches may still reach back across the flush)
  // or ends with Finish. Raises -109 after Finish; until the flush is
  // complete, SetInput raises -109 and a second Flush adds nothing.
  //
  // AWithMarker false leaves out the empty stored block: the blocks so far
  // are complete, but the last of them may end inside a byte, whose bits
  // (PendingBits) the next block or the end of the stream completes.
  void Flush(bool AWithMarker = true);
  void Finish();
  bool Finished() const;
  // Starts a new stream; level and strategy stay. Input not yet taken is
  // dropped: the caller may release it.
  void Reset();
  // -1 stands for 6; other values outside 0..12 raise -106. Between streams
  // or before the first input, the level applies from the start. In the
  // middle of a stream: within levels 0-9, the block collected so far is
  // closed and the input not yet taken goes on at the new level; between
  // 0-9 and 10-12, everything given until the next Deflate call is first
  // compressed at the old level into non-final blocks.
  void SetLevel(int32_t ALevel);
  void SetLevel(TzqCompressionLevel) = delete;  // not a number: DeflateLevelOf converts
  // A value outside the enumeration raises -106.
  void SetStrategy(TzqCompressionStrategy AStrategy);

  // For a streaming interface that hands its caller's input over call by
  // call. InputLeft: bytes of the current range not taken yet; DropInput
  // forgets them (they are given again later); what was taken stays.
  int32_t InputLeft() const;
  void DropInput();
  // Appends the Bits (0..16) low bits of Value to the output before
  // anything compressed after them. False, adding nothing, after the stream
  // has ended or when primed bytes are still waiting beyond a small limit;
  // raises -106 for Bits outside 0..16.
  bool Prime(int32_t Bits, uint32_t Value);
  // Output produced and not handed out yet: whole bytes, and the bits of a
  // partial byte (0..7) behind them.
  int32_t PendingBytes() const;
  int32_t PendingBits() const;
  // True while a Flush has not completed.
  bool Flushing() const { return FSyncStep != ssNone; }
  // The last up to 32 KiB of input taken, compressed or not.
  const uint8_t* Recent(int32_t& Count) const;
  // The farthest a match may reach back (1 .. 32506, the default), for a
  // decoder with a smaller window; levels 0-9 only.
  void SetMaxDistance(int32_t ADistance);
  // Makes this deflater a copy of Source, which goes on independently: the
  // same bytes come out of both for the same calls. Both must have the same
  // wrapper setting, and Source must be at levels 0-9 (-109 otherwise).
  void CopyStateFrom(const TzqDeflater& Source);

private:
  // One step of a pending Flush; called with the pending buffer emptied.
  void SyncFlushStep();
  // One step of a pending change between the engines of levels 0-9 and
  // 10-12; called with the pending buffer emptied.
  void SwitchEngineStep();
  bool SwitchPending() const { return (FCompressLevel >= 10) != FOptimal; }
  // The engine in use.
  bool EngineCompress(bool AFlush, bool AFinish);

  int32_t FCompressLevel = 0;
  bool FNoWrapper;
  int32_t FStateFlags = 0;
  // Progress of a Flush that Deflate has not completed yet.
  enum TSyncStep : uint8_t { ssNone, ssCompress, ssLastStored, ssMarker };
  TSyncStep FSyncStep = ssNone;
  bool FSyncMarker = true;
  // Preset-dictionary id for the zlib header, when a history was loaded.
  bool FHasDictionary = false;
  uint32_t FDictionaryId = 0;
  std::unique_ptr<TzqDeflateBuffer> FPendingBuf;
  std::unique_ptr<TzqDeflaterEngine> FMatchEngine;
  // Levels 10-12, made when one is first set.
  std::unique_ptr<TzqOptimalEngine> FOptimalEngine;
  // Which engine holds the stream; differs from the level's engine while a
  // change between them is pending.
  bool FOptimal = false;
  // Level the engine of levels 0-9 was last configured with.
  int32_t FClassicLevel = 0;
  // A pending change away from level 0 first takes all input unflushed.
  bool FSwitchStoredTaken = false;
  // The pending buffer's room for a block written behind one still waiting
  // (a level change); a compact buffer grows to it only then.
  int32_t FFullPending = 0;
};

}  // namespace zq
