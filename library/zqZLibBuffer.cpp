// zqZLibBuffer: pending output buffer and input bit reader.
//
// The output buffer is a flat store with a start and an end index: writers
// append at the end, Flush hands out from the start, and a Flush that has
// more room than there are pending bytes rewinds both indices, so every block
// the compressor writes starts at the front of an empty store.
//
// The input reader keeps the unloaded part of its slice at an even length so
// that a refill can always take two bytes at once; an odd slice has its first
// byte loaded as soon as it arrives.
#include "zqZLibBuffer.h"

#include <cstdint>
#include <cstring>

#include "zqSafetyImpl.h"
#include "zqZLibBase.h"

namespace zq {

// ------------------------------------------------------- TzqDeflateBuffer

TzqDeflateBuffer::TzqDeflateBuffer(int32_t Size) : FStore(Size) {}

void TzqDeflateBuffer::WriteBlock(const TzqByteArray& Source, int32_t Offset, int32_t Count) {
  if (Count <= 0) return;
  if (Offset < 0 || Count > Source.Length() - Offset || Count > FStore.Length() - FEndPos)
    RaiseZLibError(zqErrArgumentRange);
  std::memcpy(FStore.data() + FEndPos, Source.data() + Offset, static_cast<size_t>(Count));
  FEndPos += Count;
}

void TzqDeflateBuffer::AlignToByte() {
  while (FAccumBits > 0) {
    WriteByte(static_cast<uint8_t>(FAccum));
    FAccum >>= 8;
    FAccumBits -= 8;
  }
  FAccum = 0;
  FAccumBits = 0;
}

int32_t TzqDeflateBuffer::Flush(TzqByteArray& Output, int32_t Offset, int32_t Length) {
  if (Offset < 0 || Length < 0 || Length > Output.Length() - Offset) RaiseZLibError(zqErrArgumentRange);
  return FlushTo(Output.data() + Offset, Length);
}

int32_t TzqDeflateBuffer::FlushTo(uint8_t* Output, int32_t Length) {
  assert(Length >= 0);
  while (FAccumBits >= 8) {
    WriteByte(static_cast<uint8_t>(FAccum));
    FAccum >>= 8;
    FAccumBits -= 8;
  }
  const int32_t N = FEndPos - FStartPos;
  if (Length > N) {
    if (N > 0) std::memcpy(Output, FStore.data() + FStartPos, static_cast<size_t>(N));
    FStartPos = 0;
    FEndPos = 0;
    return N;
  }
  if (Length > 0) std::memcpy(Output, FStore.data() + FStartPos, static_cast<size_t>(Length));
  FStartPos += Length;
  return Length;
}

// ------------------------------------------------------- TzqInflateBuffer

void TzqInflateBuffer::SetInput(const uint8_t* Bytes, int32_t Offset, int32_t Count) {
  if (ZQ_SAFETY_CHECK(FBytePos < FByteEnd)) RaiseZLibError(zqErrOldInput);
  if (ZQ_SAFETY_CHECK(Offset < 0 || Count < 0 || Count > INT32_MAX - Offset)) RaiseZLibError(zqErrArgumentRange);
  // An odd slice puts its first byte straight into the accumulator; refuse it
  // when the accumulator is that full (it keeps at most MaxBitsHeld bits
  // between reads, which the decode loop relies on) rather than lose bits.
  if (ZQ_SAFETY_CHECK((Count & 1) != 0 && FBitsHeld > MaxBitsHeld - 8)) RaiseZLibError(zqErrOldInput);
  FBytes = Bytes;
  int32_t Start = Offset;
  if ((Count & 1) != 0) {
    FBitBuf |= static_cast<uint64_t>(Bytes[Offset]) << FBitsHeld;
    FBitsHeld += 8;
    Start = Offset + 1;
  }
  FBytePos = Start;
  FByteEnd = Offset + Count;
}

int32_t TzqInflateBuffer::ReadAlignedBytes(uint8_t* Dest, int32_t Offset, int32_t Count) {
  if (ZQ_SAFETY_CHECK(Count < 0)) RaiseZLibError(zqErrArgumentRange);
  if (ZQ_SAFETY_CHECK((FBitsHeld & 7) != 0)) RaiseZLibError(zqErrNotByteAligned);
  int32_t Taken = 0;
  while (FBitsHeld > 0 && Count > 0) {
    Dest[Offset++] = static_cast<uint8_t>(FBitBuf);
    FBitBuf >>= 8;
    FBitsHeld -= 8;
    --Count;
    ++Taken;
  }
  if (Count == 0) return Taken;
  int32_t Avail = FByteEnd - FBytePos;
  const int32_t N = Count < Avail ? Count : Avail;
  if (N > 0) std::memcpy(Dest + Offset, FBytes + FBytePos, static_cast<size_t>(N));
  FBytePos += N;
  if (((FByteEnd - FBytePos) & 1) != 0) {
    FBitBuf = FBytes[FBytePos];
    FBytePos += 1;
    FBitsHeld = 8;
  }
  return Taken + N;
}

int32_t TzqInflateBuffer::CopyHeldBytes(uint8_t* Dest) const {
  // Held bits always end on a byte boundary of the stream (bytes are loaded
  // whole), so a partly consumed byte sits at the bottom, below the whole ones.
  const int32_t N = FBitsHeld / 8;
  const int32_t Partial = FBitsHeld & 7;
  for (int32_t I = 0; I < N; ++I) Dest[I] = static_cast<uint8_t>(FBitBuf >> (Partial + 8 * I));
  return N;
}

void TzqInflateBuffer::InsertBits(uint32_t Value, int32_t Count) {
  if (ZQ_SAFETY_CHECK(Count < 0 || Count > 16)) RaiseZLibError(zqErrArgumentRange);
  if (ZQ_SAFETY_CHECK(FBytePos != FByteEnd || FBitsHeld + Count > MaxBitsHeld - 16))
    RaiseZLibError(zqErrInvalidState);
  FBitBuf |= static_cast<uint64_t>(Value & ((1u << Count) - 1)) << FBitsHeld;
  FBitsHeld += Count;
}

void TzqInflateBuffer::EndBits(const TzqBitState& S) {
  const uint8_t* const Begin = FBytes + FBytePos;
  const uint8_t* const End = FBytes + FByteEnd;
  assert(S.End == End && S.Next >= Begin && S.Next <= End && S.Count <= 63);
  // Whole bytes held beyond what lazy loading would hold go back to the
  // slice, but never more than were loaded since BeginBits: the bits held
  // then came from earlier slices.
  const uint8_t* Next = S.Next;
  uint32_t Count = S.Count;
  uint32_t Give = Count >> 3;
  const uint32_t Loaded = static_cast<uint32_t>(Next - Begin);
  if (Give > Loaded) Give = Loaded;
  Next -= Give;
  Count -= Give * 8;
  // An odd remainder has its first byte loaded, as SetInput does.
  if (((End - Next) & 1) != 0) {
    assert(Count + 8 <= 63);
    FBitBuf = (S.Bits & ((uint64_t{1} << Count) - 1)) | (static_cast<uint64_t>(*Next) << Count);
    ++Next;
    Count += 8;
  } else {
    FBitBuf = S.Bits & ((uint64_t{1} << Count) - 1);
  }
  FBitsHeld = static_cast<int32_t>(Count);
  FBytePos = static_cast<int32_t>(Next - FBytes);
  assert(((FByteEnd - FBytePos) & 1) == 0);
  assert(FBitsHeld < 16 || Next == Begin);
  assert(FBitsHeld <= MaxBitsHeld);
}

}  // namespace zq
