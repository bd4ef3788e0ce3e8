// zqInflate: the deflate decompressor, raw (RFC 1951) or zlib-wrapped
// (RFC 1950), as a resumable push decoder.
//
// Calling order:
//   1. Create with ARawDeflate true for raw deflate data, false for a zlib
//      stream (two header bytes before, a big-endian Adler-32 after).
//   2. SetInput(bytes, offset, count), only while NeedsInput() is true (a
//      new inflater needs input). The bytes are read in place and must stay
//      unchanged until NeedsInput() is true again.
//   3. Call Inflate(dest, offset, count) until NeedsInput(), Finished() or
//      NeedsDictionary() says to stop; each call returns how many bytes it
//      placed into dest, fewer than count only when it cannot go on without
//      more input or the stream is complete (or, when asked to, at the end
//      of a block: see SetStopAtBlockEnd).
//   4. Repeat 2 and 3.
// A one-byte slice goes straight into the bit accumulator, so NeedsInput()
// is true at once after it; before handing the next slice, let Inflate run
// until a call returns fewer bytes than asked.
//
// Slices may end anywhere, even inside a code: the decoder keeps its place
// and resumes with the next slice. The output does not depend on how input
// and output are sliced. The inflater never holds more than 32768 decoded
// bytes that have not been handed out.
//
// Errors are raised as EzqZLibError. Bytes decoded before damage in the data
// are not lost: a call that meets damage first hands out what was decoded
// before it (so it may return fewer bytes than asked), and the error is
// raised by the first call that has nothing left to hand out, and again by
// every call after that. While such an error waits, NeedsInput() is false,
// so a caller that calls Inflate until NeedsInput() meets it.
#pragma once

#include <cstdint>
#include <memory>

#include "zqChecksum.h"
#include "zqExport.h"
#include "zqUtils.h"
#include "zqZLibBase.h"
#include "zqZLibBuffer.h"

namespace zq {

class TzqInflater;

// The decoded bytes: the last History() of them (back-references reach that
// far; 32768 unless asked otherwise) and those not yet handed out, at most
// Capacity(). Before any output exists the history reads as zeros, so a
// reference that reaches before the start of the stream copies zeros.
class ZQ_API TzqOutputWindow : public TObject {
public:
  static constexpr int32_t WindowSize = 32768;
  // The smallest history a window keeps.
  static constexpr int32_t MinHistory = 256;

  TzqOutputWindow();
  // A window that holds at most Capacity (MaxMatch..WindowSize) unread
  // bytes and has Room (at least Capacity) bytes behind the history to
  // write into before it slides: smaller than the default (WindowSize
  // each, and three windows of room) at the price of more frequent slides.
  // History (MinHistory..WindowSize) is how many bytes of output it keeps
  // for back-references; raises -106 for any value out of range.
  TzqOutputWindow(int32_t Capacity, int32_t Room, int32_t History = WindowSize);

  // Appends one byte. Raises -112 when Capacity() bytes are unread.
  void WriteByte(uint8_t Value);
  // Appends Length bytes copied from Distance bytes back, front to back, so a
  // run may repeat bytes it has itself written. Raises -112 when that would
  // leave more than Capacity() bytes unread, -106 for a negative length or a
  // distance outside 1..History().
  void CopyMatch(int32_t Length, int32_t Distance);
  // Appends up to Count whole bytes from Source (which must be byte aligned,
  // else -105), no more than FreeSpace() and than Source holds; returns how
  // many.
  int32_t CopyStored(TzqInflateBuffer& Source, int32_t Count);
  // Moves up to Count of the oldest unread bytes to Dest[Offset..]; returns
  // how many. Raises -113 for a negative count, -106 for a null Dest or a
  // negative offset when there are bytes to move.
  int32_t CopyOut(uint8_t* Dest, int32_t Offset, int32_t Count);

  int32_t UnreadCount() const { return FUnread; }
  int32_t FreeSpace() const { return FCapacity - FUnread; }
  int32_t Capacity() const { return FCapacity; }
  int32_t History() const { return FHistory; }

private:
  friend class TzqInflater;

  // Makes room for Count more bytes plus the copy slack behind them.
  void Reserve(int32_t Count);
  void Slide();
  // Takes the history from decoded bytes that went straight to the caller:
  // the History() + Unread bytes that end at End, of which the last Unread
  // count as not yet handed out. The window must hold no unread bytes.
  void Adopt(const uint8_t* End, int32_t Unread);

  TzqByteArray FBuffer;
  uint8_t* FBuf;
  int32_t FWritePos;
  int32_t FUnread = 0;
  int32_t FCapacity = WindowSize;
  int32_t FHistory = WindowSize;
  // A slide keeps History() bytes before the unread ones, not only before
  // the write position (CopyHandedOut reads them).
  bool FKeepHandedOut = false;
  int32_t FBufferSize;
};

// Decode table of one canonical prefix code (RFC 1951, 3.2.2), built from its
// code lengths. Codes of up to RootBits bits resolve in one lookup, longer
// ones through one sub-table.
class ZQ_API TzqInflaterHuffmanTree : public TObject {
public:
  // Which alphabet the lengths describe: it decides what the entries carry
  // and which incomplete codes are accepted.
  enum TzqTreeKind : uint8_t { tkLitLen, tkDist, tkCodeLen };

  // Builds the table from Count code lengths (each 0..15; 0 = unused), one
  // per symbol. A Compact table of a literal/length or distance code has a
  // narrower root: a fraction of the memory, for a second lookup on more
  // codes. Raises -124 for lengths that do not form a usable code:
  // over-subscribed lengths; incomplete lengths, except that a distance code
  // may have no codes at all or a single code of length 1, and a
  // literal/length code a single code of length 1; a literal/length code
  // without end-of-block (the block could never end); a length above 15.
  // Raises -106 for a negative count or more lengths than the alphabet has
  // symbols (288, 32, 19).
  TzqInflaterHuffmanTree(const uint8_t* Lengths, int32_t Count, TzqTreeKind Kind, bool Compact = false);
  TzqInflaterHuffmanTree(const TzqByteArray& Lengths, TzqTreeKind Kind, bool Compact = false)
      : TzqInflaterHuffmanTree(Lengths.data(), Lengths.Length(), Kind, Compact) {}
  // A copy with a table of its own.
  TzqInflaterHuffmanTree(const TzqInflaterHuffmanTree& Source);
  TzqInflaterHuffmanTree& operator=(const TzqInflaterHuffmanTree&) = delete;

  // Decodes and consumes one symbol. Returns -1, consuming nothing, when
  // Bits holds too few bits and has no more input. A bit pattern that no
  // code covers raises -116 (literal/length) or -117 (distance).
  int32_t DecodeSymbol(TzqInflateBuffer& Bits) const;

  TzqTreeKind Kind() const { return FKind; }
  bool Compact() const { return FCompact; }

private:
  friend class TzqInflater;
  friend class TzqInflaterHeader;

  // The entry for Bits, the full length of its code and the code's bits at
  // the entry's own level (the root or a sub-table).
  uint32_t Resolve(uint32_t Bits, int32_t& CodeLength, int32_t& LevelBits) const;
  uint32_t DecodeEntry(TzqInflateBuffer& Bits, bool& Ready, int32_t& LevelBits) const;
  int32_t SymbolOf(uint32_t Entry) const;

  TzqTreeKind FKind;
  bool FCompact = false;
  int32_t FRootBits;
  // Entries of FWords words each (see the decoder's source for the layout).
  TzqSourceElements<uint32_t> FTable;
  uint32_t FWords = 1;
  uint32_t FEntries = 0;
  // Bits the decoder looks at before it knows a code: 9, or the longest code
  // that starts with those 9 bits when some code there is longer.
  uint8_t FPeekWidth[512];
};

// The fixed codes of RFC 1951, 3.2.6, built once, shared by all inflaters.
// A failure to build them raises -111.
ZQ_API const TzqInflaterHuffmanTree& FixedLitLenTree();
ZQ_API const TzqInflaterHuffmanTree& FixedDistTree();

// Reads the header of one block with dynamic codes, resumably, and builds the
// block's two tables from it.
class ZQ_API TzqInflaterHeader : public TObject {
public:
  // ACompactTables: the tables built are compact (see TzqInflaterHuffmanTree).
  explicit TzqInflaterHeader(bool ACompactTables = false) : FCompactTables(ACompactTables) {}
  // A copy that goes on reading from the same place, with arrays and table
  // of its own.
  TzqInflaterHeader(const TzqInflaterHeader& Source);
  TzqInflaterHeader& operator=(const TzqInflaterHeader&) = delete;

  // Reads as much of the header as Bits allows. True when all code lengths
  // have been read; false when input ran out first (nothing is lost). Raises
  // -110 for a repeat with nothing to repeat or one that runs past the last
  // length, -124 for a code-length code that is not complete.
  bool Decode(TzqInflateBuffer& Bits);
  // The block's tables; call only after Decode returned true. Raise -124 for
  // lengths that do not form a usable code (see TzqInflaterHuffmanTree).
  std::unique_ptr<TzqInflaterHuffmanTree> BuildLitLenTree() const;
  std::unique_ptr<TzqInflaterHuffmanTree> BuildDistTree() const;

private:
  enum : int32_t { hsLitCount, hsDistCount, hsLenCodeCount, hsLenCodeLens, hsLengths, hsRepeat };

  bool DecodeLengths(TzqInflateBuffer& Bits);
  bool DecodeLengthsFast(TzqInflateBuffer& Bits);

  TzqByteArray FLenCodeLens;
  TzqByteArray FLengths;
  std::unique_ptr<TzqInflaterHuffmanTree> FLenCodeTree;
  bool FCompactTables = false;
  int32_t FState = hsLitCount;
  int32_t FLitCount = 0;
  int32_t FDistCount = 0;
  int32_t FLenCodeCount = 0;
  int32_t FTotalCount = 0;
  int32_t FRepeatKind = 0;
  uint8_t FLastLength = 0;
  int32_t FIndex = 0;
};

class ZQ_API TzqInflater : public TObject {
public:
  // AWindowCapacity (MaxMatch..32768) bounds the decoded bytes held before
  // they are handed out, which sizes the window: the default suits most
  // callers; a smaller one saves memory at the price of sliding the window
  // more often. Output and return values do not depend on it.
  // AHistory (MinHistory..32768) is how far back references may reach and
  // how much output the window keeps for them: data written with a smaller
  // window decodes in less memory, and a reference farther back is damage
  // (-117, DistanceTooFar). Below 32768 the decode tables of dynamic blocks
  // are compact as well.
  explicit TzqInflater(bool ARawDeflate, int32_t AWindowCapacity = TzqOutputWindow::WindowSize,
                       int32_t AHistory = TzqOutputWindow::WindowSize);
  ~TzqInflater() override;

  // Takes the next slice of compressed input. Raises -101 while bytes of the
  // previous slice are still unloaded, -106 for a negative offset or count or
  // a null Bytes with a positive count.
  void SetInput(const void* Bytes, int32_t Offset, int32_t Count);
  // Every byte of the last slice has been loaded into the bit accumulator
  // (undecoded bits may still be held); the next slice may be handed in.
  // False while an error waits to be raised by the next Inflate.
  bool NeedsInput() const { return FPendingError == 0 && FBits->NeedsInput(); }
  // The zlib header asked for a preset dictionary, whose identifier has been
  // read. Dictionaries are not supported: the inflater stops here.
  bool NeedsDictionary() const { return FState == stDictionaryId && FBitsToRead == 0; }
  // The stream is complete and every decoded byte has been handed out.
  bool Finished() const { return FState == stFinished && FOutWindow->UnreadCount() == 0; }
  // Input bytes not consumed: the unloaded bytes of the slice plus the whole
  // bytes held in the bit accumulator. After Finished() these are the bytes
  // that follow the deflate data (or the zlib trailer).
  int32_t RemainingInput() const { return FBits->BytesLeft(); }
  // Copies the whole bytes held in the bit accumulator, not yet consumed, in
  // stream order, to Dest (8 bytes of room suffice) and returns their count.
  // They precede the unloaded bytes of the slice, and may have come from an
  // earlier slice: after Finished() a caller recovers what followed the
  // deflate data from these bytes and then the last RemainingInput() minus
  // this count bytes of the slice.
  int32_t CopyHeldBytes(uint8_t* Dest) const { return FBits->CopyHeldBytes(Dest); }

  // Fills up to Count bytes of Dest from Offset on; returns how many. Raises
  // -106 for a negative count or offset, a null Dest with a positive count
  // (or, for the array form, a range outside Dest). A count of 0 lets the
  // decoder advance through headers without output, but only once every
  // decoded byte has been handed out. Bytes of Dest past those returned,
  // within Count, may have been overwritten.
  int32_t Inflate(uint8_t* Dest, int32_t Offset, int32_t Count);
  int32_t Inflate(TzqByteArray& Dest, int32_t Offset, int32_t Count);
  // Inflate for a caller that keeps the output contiguous: Dest[Offset -
  // Behind, Offset) holds, unchanged, the last Behind bytes this inflater
  // handed out (counting the history given to StartAt). With a window's
  // worth behind, decoding goes straight into Dest from the first byte of
  // the call instead of through the inflater's own window first, which
  // matters to a caller that stops at every block end. Everything else is
  // exactly Inflate's.
  int32_t InflateContinuing(uint8_t* Dest, int32_t Offset, int32_t Count, int32_t Behind);
  // Inflate without the copy: decodes what Inflate would and lends the
  // decoded bytes instead of filling an array. Sets Data to them and returns
  // their count, 0 (Data null) where Inflate would return 0 for any Count.
  // The bytes stay valid and unchanged until the next call on this inflater.
  // Errors as for Inflate, after the bytes decoded before them were lent.
  int32_t InflateLent(const uint8_t*& Data);
  // A raw inflater can keep a checksum of its output for the caller: from
  // this call on, every byte Inflate or InflateLent hands out is also added
  // to Check, in order, as it is handed out (and decoded bytes are summed
  // while they are still in the cache). Check is not owned and must outlive
  // the calls; null stops it. Raises -113 on a zlib inflater, whose output
  // already goes into its own Adler-32.
  void SetOutputCheck(TzqCheckSum* Check);

  // ---- Random access: stopping at block ends, starting at one ----
  //
  // An access point is a block boundary: decoding can start there given the
  // bit where the next block begins and the 32768 bytes of output before it
  // (the history its back-references reach into). These calls find such
  // points while decoding and start decoding at one; none of them costs
  // anything per symbol, and an inflater that never calls them decodes as
  // before.

  // With true, Inflate and InflateLent come back early at the end of every
  // block but the last, as soon as every byte decoded up to that end has
  // been handed out: they return what they handed out in that call
  // (possibly nothing) and AtBlockEnd() is true until the next call. That
  // is where a caller records a point: the input consumed so far (the bits
  // it gave less RemainingBits()), TotalOut(), and CopyHistory. The next
  // call decodes the next block.
  void SetStopAtBlockEnd(bool Enabled) { FStopAtBlockEnd = Enabled; }
  bool AtBlockEnd() const { return FAtBlockEnd; }
  // True when every bit given so far has been decoded up to the end of a
  // block that was not the last, and every decoded byte handed out: the
  // next bit given begins a block.
  bool BetweenBlocks() const {
    return FState == stBlockHeader && !FFinalBlock && FPendingError == 0 && RemainingBits() == 0 &&
           FOutWindow->UnreadCount() == 0;
  }
  // Input given and not yet consumed, in bits: the unloaded bytes of the
  // slice and the bits held (RemainingInput counts only whole bytes).
  int64_t RemainingBits() const { return int64_t{FBits->UnloadedBytes()} * 8 + FBits->BitsHeld(); }
  // Decoded bytes handed out so far, by Inflate and InflateLent.
  int64_t TotalOut() const { return FTotalOut; }
  // Copies the last Count (0..History()) bytes of output to Dest, the
  // history given to StartAt or zeros standing in for bytes before the
  // stream's start. Only while no decoded byte waits to be handed out (at a
  // block end, for instance); raises -109 otherwise, -106 for a count outside
  // 0..History() or a null Dest with a positive count.
  void CopyHistory(uint8_t* Dest, int32_t Count) const;
  // Starts a raw inflater at a block boundary in the middle of a stream:
  // the Count bytes of History (at most History(), the output just before the
  // boundary, its last byte last) are what back-references reach into, and
  // the first SkipBits (0..7) bits of the input, the part of the boundary's
  // byte that belongs to the block before, are dropped. Only on a new raw
  // inflater, before its first SetInput; raises -109 otherwise, -106 for a
  // count or SkipBits out of range. Output and TotalOut() start from 0.
  void StartAt(const uint8_t* History, int32_t Count, int32_t SkipBits);

  // Told of every back-reference before it is copied: Position is where
  // its first byte goes (in TotalOut() terms), and it copies Length bytes
  // from Distance bytes back.
  class TzqMatchObserver {
  public:
    virtual ~TzqMatchObserver() = default;
    virtual void Match(int64_t Position, int32_t Distance, int32_t Length) = 0;
  };
  // Sets the observer (not owned), or none with null. While one is set,
  // every symbol goes through the careful path, several times slower: meant
  // for short stretches, such as finding out which bytes of a point's
  // history the data after it uses.
  void SetMatchObserver(TzqMatchObserver* Observer) {
    FMatchObserver = Observer;
    FFastLoop = FFastWanted && Observer == nullptr;
  }

  // Test hook: with false, every symbol goes through the careful decoding
  // path instead of the fast loop; with Portable, the fast loop is the
  // build for any processor even where one for the processor's own
  // instructions is chosen. All give the same output, return values,
  // NeedsInput() and RemainingInput(); the tests use this to check exactly
  // that. Fast, chosen for the processor, by default.
  void SetFastLoop(bool Enabled, bool Portable = false) {
    FFastWanted = Enabled;
    FFastLoop = Enabled && FMatchObserver == nullptr;
    FPortableLoop = Portable;
  }

  // ---- For a caller that keeps the input, the position and the window
  // size itself (the zlib interface) ----

  // A copy of this inflater, to go on decoding independently: same state,
  // history, held bits and options. Only between calls, with no slice
  // unloaded (GiveBackInput first), else -109; only of a raw inflater,
  // else -113. The output check and match observer are not carried over.
  explicit TzqInflater(const TzqInflater& Source);
  TzqInflater& operator=(const TzqInflater&) = delete;
  // Hands back the input not consumed: the unloaded part of the slice and
  // up to MaxHeldBytes whole bytes held (the last ones loaded); returns how
  // many bytes that is. Afterwards NeedsInput() is true and the bits still
  // held are the next ones decoded; the caller hands the rest in again.
  int32_t GiveBackInput(int32_t MaxHeldBytes) { return FBits->GiveBack(MaxHeldBytes); }
  // Makes this inflater as new (same kind and window), keeping its memory
  // and its options: the stops asked for, the output check, the fast loop
  // choice. The distance limit goes back to History(). Drops any slice given.
  void Restart();
  int32_t BitsHeld() const { return FBits->BitsHeld(); }
  // Decoded bytes waiting to be handed out.
  int32_t PendingOutput() const { return FOutWindow->UnreadCount(); }
  // Puts Count (0..16) bits of Value in front of the input to come (after
  // the bits held); a negative Count drops every bit held. Raises -109
  // while part of a slice is unloaded or too many bits are held.
  void PrimeBits(int32_t Count, uint32_t Value);
  // Rejects, as damage, back-references more than Distance (1..History())
  // bytes back: for data written with a smaller window. Distances in
  // range decode as before; the check goes on the careful path's and the
  // fast loop's checked distance test.
  void SetMaxDistance(int32_t Distance);
  // The last error raised was -117 for a distance beyond the output (or
  // the maximum set), not for a code no data may use.
  bool DistanceTooFar() const { return FDistanceTooFar; }
  // With true, Inflate and InflateLent also come back early once a
  // block's header (and, for a dynamic block, its code tables) has been
  // read, before any of its data is decoded; AtHeaderEnd() is true until
  // the next call.
  void SetStopAfterHeader(bool Enabled) { FStopAfterHeader = Enabled; }
  bool AtHeaderEnd() const { return FAtHeaderEnd; }
  // The block being decoded, or the one that just ended, is marked last.
  bool InLastBlock() const { return FFinalBlock; }
  // Every decoded byte handed out and the next bits begin a block header
  // or, after the last block, the end of the deflate data.
  bool AtBlockBoundary() const {
    return FState == stBlockHeader && FPendingError == 0 && FOutWindow->UnreadCount() == 0;
  }
  // Between a stored block's header bits and its length field.
  bool AtStoredLength() const { return FState == stStoredLen; }
  // Inside a stored block (its length read): how many of its bytes are
  // still to be read from the input; -1 elsewhere.
  int32_t StoredBytesLeft() const { return FState == stStoredData ? FStoredLeft : -1; }
  // Inside the data of a Huffman block.
  bool InCodedData() const { return FState >= stLitLen && FState <= stDistExtra; }
  // Decode table entries the current block's codes take (0 for fixed
  // codes and outside blocks).
  int32_t TableEntries() const;
  // Bytes of output kept for back-references (AHistory).
  int32_t History() const { return FOutWindow->History(); }
  // Copies the last Count (0..History()) bytes handed out, like CopyHistory,
  // but also while decoded bytes wait to be handed out (they are not
  // included). With those waiting, only an inflater made with a capacity or
  // history of its own is sure to keep a whole History() before them; raises
  // -109 when it does not.
  void CopyHandedOut(uint8_t* Dest, int32_t Count) const;

private:
  enum : int32_t {
    stZLibHeader,
    stDictionaryId,
    stBlockHeader,
    stStoredLen,
    stStoredNLen,
    stStoredData,
    stDynamicHeader,
    stLitLen,
    stLenExtra,
    stDist,
    stDistExtra,
    stTrailer,
    stFinished
  };
  enum TzqFastExit : uint8_t { feInput, feWindow, feEndOfBlock };

  bool Step();
  bool ReadZLibHeader();
  // Reads the rest of the FBitsToRead bits of FReadChecksum, a byte at a
  // time, most significant first; false while they have not all arrived.
  bool ReadBigEndianValue();
  bool ReadDictionaryId();
  bool ReadTrailer();
  bool DecodeBlockData();
  TzqFastExit DecodeFast();
  TzqFastExit DecodeFastInto(uint8_t* Out, int32_t Free, int32_t& Written, int32_t& Error);
  bool CanDecodeDirect(int32_t Behind, int32_t Room) const;
  bool DecodeDirect(uint8_t* Dest, int32_t& Offset, int32_t& Count, int32_t& Total, int32_t Behind);
  void SyncWindow();
  // A block has ended (its end-of-block code, or its last stored byte).
  void EndBlock() {
    FCurLitLen = nullptr;
    FCurDist = nullptr;
    FState = stBlockHeader;
    FBlockEnded = FStopAtBlockEnd && !FFinalBlock;
  }
  int32_t Deliver(uint8_t* Dest, int32_t Offset, int32_t Count);
  // A block end or header end asked for has been reached: makes it
  // AtBlockEnd or AtHeaderEnd and returns true.
  bool TellStop() {
    if (!FBlockEnded && !FHeaderEnded) return false;
    FAtBlockEnd = FBlockEnded;
    FAtHeaderEnd = FHeaderEnded;
    FBlockEnded = false;
    FHeaderEnded = false;
    return true;
  }
  int32_t Lend(const uint8_t*& Data);

  int32_t FState;
  uint32_t FReadChecksum = 0;
  int32_t FBitsToRead = 0;
  int32_t FMatchLength = 0;
  int32_t FMatchDistance = 0;
  int32_t FStoredLeft = 0;
  bool FFinalBlock = false;
  bool FRawDeflate;
  bool FFastLoop = true;
  bool FFastWanted = true;
  bool FPortableLoop = false;
  bool FStopAtBlockEnd = false;
  // A block ended and the caller has not been told yet; the call that tells
  // it sets FAtBlockEnd.
  bool FBlockEnded = false;
  bool FAtBlockEnd = false;
  bool FStopAfterHeader = false;
  bool FHeaderEnded = false;
  bool FAtHeaderEnd = false;
  bool FDistanceTooFar = false;
  // Dynamic blocks get compact tables (a small window asks for little memory).
  bool FCompactTables = false;
  int32_t FMaxDistance = TzqOutputWindow::WindowSize;
  // Bits of the first slice that belong to the block before a StartAt point.
  int32_t FSkipBits = 0;
  // Bytes of history given to StartAt, before the first decoded byte.
  int64_t FHistoryCount = 0;
  // True once the decoded bytes and the history fill a window: from then on
  // every distance the format allows reaches real output.
  bool WindowIsFull() const { return FHistoryCount + FTotalOut >= FOutWindow->History(); }
  int64_t FTotalOut = 0;
  TzqMatchObserver* FMatchObserver = nullptr;
  int32_t FPendingError = 0;
  // Set while the last WindowSize bytes of output sit in the caller's array,
  // just before this, and not in the window (during one Inflate call only).
  const uint8_t* FHistoryEnd = nullptr;
  std::unique_ptr<TzqAdler32> FChecksum;
  // What every byte handed out goes into: the zlib stream's Adler-32, a
  // caller's checksum, or nothing.
  TzqCheckSum* FOutputCheck = nullptr;
  std::unique_ptr<TzqInflateBuffer> FBits;
  std::unique_ptr<TzqOutputWindow> FOutWindow;
  std::unique_ptr<TzqInflaterHeader> FHeader;
  const TzqInflaterHuffmanTree* FCurLitLen = nullptr;
  const TzqInflaterHuffmanTree* FCurDist = nullptr;
  std::unique_ptr<TzqInflaterHuffmanTree> FBlockLitLen;
  std::unique_ptr<TzqInflaterHuffmanTree> FBlockDist;
};

}  // namespace zq
