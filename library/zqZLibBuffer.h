// zqZLibBuffer: the compressor's pending output buffer and the inflater's
// input bit reader. Both speak deflate's bit order: the first bit of the
// stream is bit 0 of its first byte.
#pragma once

#include <cassert>
#include <cstdint>

#include "zqByteOrder.h"
#include "zqExport.h"
#include "zqUtils.h"

namespace zq {

// Compressed output produced but not yet handed to the caller. Bit fields go
// through a 64-bit accumulator that moves out four bytes at a time; whole
// bytes (WriteByte, WriteShortLSB/MSB, WriteBlock) go straight into the store
// and are used only while the accumulator is empty. The store never grows;
// its writers keep within it.
class ZQ_API TzqDeflateBuffer : public TObject {
public:
  explicit TzqDeflateBuffer(int32_t Size);

  void Reset() {
    FStartPos = 0;
    FEndPos = 0;
    FAccum = 0;
    FAccumBits = 0;
  }

  void WriteByte(uint8_t Value) {
    assert(FEndPos < FStore.Length());
    FStore.data()[FEndPos++] = Value;
  }
  void WriteShortLSB(int32_t Value) {
    assert(FAccumBits == 0);
    WriteByte(static_cast<uint8_t>(Value));
    WriteByte(static_cast<uint8_t>(Value >> 8));
  }
  void WriteShortMSB(int32_t Value) {
    assert(FAccumBits == 0);
    WriteByte(static_cast<uint8_t>(Value >> 8));
    WriteByte(static_cast<uint8_t>(Value));
  }

  // Appends the Count (at most 16) low bits of Value, bit 0 first. Value has
  // no bits set at or above bit Count.
  void WriteBits(uint32_t Value, int32_t Count) {
    assert(Count >= 0 && Count <= 16 && (Value >> Count) == 0);
    assert(FAccumBits < 32 && FEndPos + 4 <= FStore.Length());
    FAccum |= static_cast<uint64_t>(Value) << FAccumBits;
    FAccumBits += Count;
    if (FAccumBits >= 32) {
      StoreLE32(FStore.data() + FEndPos, static_cast<uint32_t>(FAccum));
      FEndPos += 4;
      FAccum >>= 32;
      FAccumBits -= 32;
    }
  }

  // Bit writing for a loop that writes many codes: the loop holds the bits
  // in a register (TzqBitState), adds up to 56 bits with PutBits between two
  // FlushBytes, and hands the state back with EndBits. FlushBytes stores 8
  // bytes at once, of which only the completed ones count, so the store
  // needs 8 bytes of room beyond the data written.
  struct TzqBitState {
    uint64_t Accum;
    uint32_t Bits;
    uint8_t* Out;
  };
  TzqBitState BeginBits() {
    return {FAccum, static_cast<uint32_t>(FAccumBits), FStore.data() + FEndPos};
  }
  void EndBits(const TzqBitState& S) {
    assert(S.Bits < 8 && S.Out + 8 <= FStore.data() + FStore.Length());
    FAccum = S.Accum;
    FAccumBits = static_cast<int32_t>(S.Bits);
    FEndPos = static_cast<int32_t>(S.Out - FStore.data());
  }
  static void PutBits(TzqBitState& S, uint64_t Value, uint32_t Count) {
    assert(S.Bits + Count <= 64 && (Value >> Count) == 0);
    S.Accum |= Value << S.Bits;
    S.Bits += Count;
  }
  static void FlushBytes(TzqBitState& S) {
    StoreLE64(S.Out, S.Accum);
    S.Out += S.Bits >> 3;
    S.Accum >>= S.Bits & ~7u;
    S.Bits &= 7;
  }

  // Copies Source[Offset .. Offset+Count-1] into the store. Raises -106 for
  // a range outside Source or more bytes than the store has room for.
  void WriteBlock(const TzqByteArray& Source, int32_t Offset, int32_t Count);
  // Moves the held bits out as whole bytes, padding the last with zero bits.
  void AlignToByte();
  // Moves the whole bytes held in the accumulator into the store; fewer
  // than 8 bits stay held.
  void MoveWholeBytes() {
    while (FAccumBits >= 8) {
      WriteByte(static_cast<uint8_t>(FAccum));
      FAccum >>= 8;
      FAccumBits -= 8;
    }
  }
  // Hands up to Length pending bytes to Output[Offset..]; returns how many.
  // Raises -106 for a range outside Output. Every whole byte held in the accumulator counts as pending. A call with
  // more room than pending bytes empties the buffer; fewer than 8 bits may
  // stay in the accumulator.
  int32_t Flush(TzqByteArray& Output, int32_t Offset, int32_t Length);
  // The same into Output[0 .. Length-1], which the caller guarantees.
  int32_t FlushTo(uint8_t* Output, int32_t Length);
  // Takes over Source's pending bytes and bits (a copy of a stream); the
  // store grows to Source's size when smaller.
  void CopyFrom(const TzqDeflateBuffer& Source) {
    Reserve(Source.FStore.Length());
    FStartPos = Source.FStartPos;
    FEndPos = Source.FEndPos;
    FAccum = Source.FAccum;
    FAccumBits = Source.FAccumBits;
    if (FEndPos > 0) std::memcpy(FStore.data(), Source.FStore.data(), static_cast<size_t>(FEndPos));
  }
  // Grows the store to Size bytes, keeping what it holds; a smaller Size
  // changes nothing.
  void Reserve(int32_t Size) {
    if (Size > FStore.Length()) FStore.SetLength(Size);
  }
  // True when no byte is in the store (bits may still be held).
  bool IsFlushed() const { return FEndPos == 0; }

  int32_t PendingBytes() const { return FEndPos - FStartPos; }
  int32_t AccumBits() const { return FAccumBits; }
  int32_t Capacity() const { return FStore.Length(); }

private:
  int32_t FStartPos = 0;
  int32_t FEndPos = 0;
  uint64_t FAccum = 0;
  int32_t FAccumBits = 0;
  TzqByteArray FStore;
};

// The inflater's view of its compressed input: a borrowed slice of the
// caller's bytes, served as bits (least significant first) or, for stored
// blocks, as whole bytes. Nothing is copied and no read blocks: when a
// request cannot be met the reader says so and consumes nothing.
//
// The bytes handed to SetInput must stay valid and unchanged until
// NeedsInput() is true. Bits left in the accumulator carry over: a new slice
// is appended behind them.
//
// The loading rule: bytes are loaded lazily, two at a time, only
// when a request needs more bits than are held; so NeedsInput() turns true
// exactly when a request has needed the last pair of the slice. An odd slice
// has its first byte loaded at once, which keeps the unloaded part even.
// Between requests the accumulator holds at most MaxBitsHeld bits.
class ZQ_API TzqInflateBuffer : public TObject {
public:
  static constexpr int32_t MaxBitsHeld = 56;

  TzqInflateBuffer() { Clear(); }

  void Clear() {
    FBytePos = 0;
    FByteEnd = 0;
    FBitBuf = 0;
    FBitsHeld = 0;
  }

  // Takes Bytes[Offset .. Offset+Count-1]. Raises -101 while bytes of the
  // previous slice are still unloaded, or when an odd slice finds no room for
  // its first byte (more than MaxBitsHeld - 8 bits held: several one-byte
  // slices in a row without decoding in between); -106 for a negative offset
  // or count.
  void SetInput(const uint8_t* Bytes, int32_t Offset, int32_t Count);

  // The next N (0..16) bits, first stream bit in bit 0, or -1 when fewer are
  // available. Consumes nothing.
  int32_t LookBits(int32_t N) {
    assert(N >= 0 && N <= 16);
    if (N > FBitsHeld) {
      if (FBytePos == FByteEnd) return -1;
      const uint64_t W = static_cast<uint64_t>(FBytes[FBytePos]) | (static_cast<uint64_t>(FBytes[FBytePos + 1]) << 8);
      FBitBuf |= W << FBitsHeld;
      FBytePos += 2;
      FBitsHeld += 16;
    }
    return static_cast<int32_t>(FBitBuf & ((uint64_t{1} << N) - 1));
  }
  // Consumes N bits that LookBits has just shown.
  void SkipBits(int32_t N) {
    assert(N >= 0 && N <= FBitsHeld);
    FBitBuf >>= N;
    FBitsHeld -= N;
  }

  int32_t BitsHeld() const { return FBitsHeld; }
  // Unread input in whole bytes, counting whole bytes held in the accumulator.
  int32_t BytesLeft() const { return (FByteEnd - FBytePos) + FBitsHeld / 8; }
  // Bytes of the slice not yet loaded into the accumulator.
  int32_t UnloadedBytes() const { return FByteEnd - FBytePos; }
  // True once every byte of the slice has been loaded into the accumulator.
  bool NeedsInput() const { return FBytePos == FByteEnd; }
  // For a reader whose caller keeps the input between calls (the zlib
  // interface): forgets the unloaded part of the slice and drops up to
  // MaxHeldBytes whole bytes held, the last ones loaded, so that the caller
  // can hand them in again; returns how many bytes that gives back in all.
  // The bits still held stay the next ones read.
  int32_t GiveBack(int32_t MaxHeldBytes) {
    int32_t Held = FBitsHeld >> 3;
    if (Held > MaxHeldBytes) Held = MaxHeldBytes;
    if (Held < 0) Held = 0;
    FBitsHeld -= 8 * Held;
    FBitBuf &= (uint64_t{1} << FBitsHeld) - 1;
    const int32_t Given = (FByteEnd - FBytePos) + Held;
    FBytes = nullptr;
    FBytePos = 0;
    FByteEnd = 0;
    return Given;
  }
  // Puts Count (0..16) bits of Value in front of the input still to come,
  // behind the bits held; only while no byte of the slice is unloaded and
  // at most MaxBitsHeld - 16 bits are held (else -109).
  void InsertBits(uint32_t Value, int32_t Count);
  // Takes over Source's bits and slice, for a copy of an inflater.
  void CopyFrom(const TzqInflateBuffer& Source) {
    FBytes = Source.FBytes;
    FBytePos = Source.FBytePos;
    FByteEnd = Source.FByteEnd;
    FBitBuf = Source.FBitBuf;
    FBitsHeld = Source.FBitsHeld;
  }
  // Drops every bit held.
  void ClearBits() {
    FBitBuf = 0;
    FBitsHeld = 0;
  }
  // Drops the bits up to the next byte boundary.
  void AlignToByte() {
    FBitBuf >>= (FBitsHeld & 7);
    FBitsHeld -= (FBitsHeld & 7);
  }
  // Copies up to Count whole bytes to Dest[Offset..]; returns how many.
  // Raises -106 for a negative count and -105 when a partial byte is held.
  int32_t ReadAlignedBytes(uint8_t* Dest, int32_t Offset, int32_t Count);
  // Copies the whole bytes held in the accumulator, in stream order, to Dest
  // (room for 8 bytes suffices) and returns their count; consumes nothing.
  // Together with the unloaded bytes of the slice they make up BytesLeft().
  int32_t CopyHeldBytes(uint8_t* Dest) const;

  // Word-at-a-time reading for a decode loop, the reader's counterpart of
  // the pending buffer's BeginBits/EndBits. BeginBits hands out the held
  // bits and the unloaded part of the slice (Next .. End). The loop keeps
  // Bits/Count as its accumulator (Count at most 63), loads whole bytes from
  // Next on its own, never at or past End, and hands the state back with
  // EndBits before any other call on the reader. EndBits puts the whole
  // bytes loaded but not consumed back into the slice and so restores the
  // loading rule: fewer than 16 bits held and an even count unloaded, as if
  // every byte had been loaded lazily (bits held at BeginBits, when nothing
  // was loaded after them, stay held).
  struct TzqBitState {
    const uint8_t* Next;
    const uint8_t* End;
    uint64_t Bits;
    uint32_t Count;
  };
  TzqBitState BeginBits() const {
    return {FBytes + FBytePos, FBytes + FByteEnd, FBitBuf, static_cast<uint32_t>(FBitsHeld)};
  }
  void EndBits(const TzqBitState& S);

private:
  const uint8_t* FBytes = nullptr;
  int32_t FBytePos = 0;
  int32_t FByteEnd = 0;
  uint64_t FBitBuf = 0;
  int32_t FBitsHeld = 0;
};

}  // namespace zq
