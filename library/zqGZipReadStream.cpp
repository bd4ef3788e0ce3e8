// zqGZipReadStream: the pull reader, built on the push reader.
//
// The push reader (TzqGZipInflateStream) writes everything a slice of input
// lets it decode before its Write returns, so the pull reader bounds memory
// by bounding the slices instead: deflate cannot expand one input byte into
// more than 1032 output bytes (a 258-byte match coded in two bits), so a
// slice of s bytes, plus the few bytes the inflater may still hold from
// earlier slices, decodes into at most (s + HeldMargin) * MaxExpansion
// bytes. Each slice is sized to what the sink has room for, and the sink is
// a fixed buffer: the stream's own, or the caller's when a Read asks for at
// least a whole buffer's worth, so that large reads are decoded in place.
//
// Everything else (headers, carried bytes, trailers, concatenated members,
// trailing bytes, errors) is the push reader's, so both readers accept and
// refuse exactly the same data.
#include "zqGZipReadStream.h"

#include <algorithm>
#include <cstring>

namespace zq {

namespace {

constexpr size_t InputSize = 64 * 1024;
constexpr size_t OutputSize = 1024 * 1024;
// Output bytes per input byte at most, and input bytes the inflater may hold
// from earlier slices (its bit accumulator and the carried byte), rounded
// up generously.
constexpr size_t MaxExpansion = 1032;
constexpr size_t HeldMargin = 32;
// Below this the slices get too small to be worth a call.
constexpr size_t MinSlice = 64;
static_assert(OutputSize / MaxExpansion > HeldMargin + MinSlice, "an empty buffer always takes a slice");

}  // namespace

// ------------------------------------------------------------------ TSink

int32_t TzqGZipReadStream::TSink::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  // The slices are sized so that this never happens; if it did, losing
  // bytes silently would be the worst outcome.
  if (static_cast<size_t>(Count) > Free()) RaiseZLibError(zqErrWindowFull);
  std::memcpy(FData + FLength, Buffer, static_cast<size_t>(Count));
  FLength += static_cast<size_t>(Count);
  return Count;
}

int32_t TzqGZipReadStream::TSink::WriteSpace(uint8_t*& Data) {
  Data = FData + FLength;
  return static_cast<int32_t>(std::min<size_t>(Free(), INT32_MAX));
}

void TzqGZipReadStream::TSink::CommitWrite(int32_t Count) {
  if (Count < 0 || static_cast<size_t>(Count) > Free()) throw EStreamError("Stream write error");
  FLength += static_cast<size_t>(Count);
}

// ------------------------------------------------------ TzqGZipReadStream

TzqGZipReadStream::TzqGZipReadStream(TStream* ASource) : FSource(ASource), FFilter(&FSink) {
  if (!ASource) RaiseZLibError(zqErrArgumentRange);
}

TzqGZipReadStream::~TzqGZipReadStream() = default;

int32_t TzqGZipReadStream::Write(const void*, int32_t) { RaiseZLibError(zqErrStreamOperation); }

void TzqGZipReadStream::Refill() {
  try {
    for (;;) {
      if (FInPos == FInEnd) {
        // Bytes in hand go back to the caller before the source is asked
        // again, so a reader of a slow pipe sees data as it arrives.
        if (FSink.Length() > 0 || FEnded) return;
        if (FIn.empty()) FIn.resize(InputSize);
        const int32_t N = FSource->Read(FIn.data(), static_cast<int32_t>(FIn.size()));
        if (N < 0 || static_cast<size_t>(N) > FIn.size()) throw EStreamError("Stream read error");
        if (N == 0) {
          FEnded = true;
          FFilter.Finish();
          return;
        }
        FInPos = 0;
        FInEnd = static_cast<size_t>(N);
      }
      const size_t Room = FSink.Free() / MaxExpansion;
      if (Room < HeldMargin + MinSlice) return;
      const size_t Slice = std::min(Room - HeldMargin, FInEnd - FInPos);
      FFilter.Write(FIn.data() + FInPos, static_cast<int32_t>(Slice));
      FInPos += Slice;
    }
  } catch (...) {
    // Kept, not raised: what was decoded before the failure is returned
    // first, and the failure comes with the Read that finds nothing else.
    FFailure = std::current_exception();
  }
}

void TzqGZipReadStream::AimAtBuffer() {
  if (FOut.empty()) FOut.resize(OutputSize);
  FSink.Aim(FOut.data(), FOut.size());
  FOutPos = FOutEnd = 0;
}

bool TzqGZipReadStream::FillBuffer() {
  if (FOutPos < FOutEnd) return true;
  if (!FFailure) {
    AimAtBuffer();
    Refill();
    FOutEnd = FSink.Length();
  }
  if (FOutEnd == 0 && FFailure) std::rethrow_exception(FFailure);
  return FOutEnd > 0;
}

int32_t TzqGZipReadStream::Read(void* Buffer, int32_t Count) {
  if (Count < 0 || (Count > 0 && !Buffer)) RaiseZLibError(zqErrArgumentRange);
  uint8_t* Dest = static_cast<uint8_t*>(Buffer);
  const size_t Want = static_cast<size_t>(Count);
  size_t Done = 0;
  while (Done < Want) {
    if (FOutPos < FOutEnd) {
      const size_t Take = std::min(Want - Done, FOutEnd - FOutPos);
      std::memcpy(Dest + Done, FOut.data() + FOutPos, Take);
      FOutPos += Take;
      Done += Take;
      continue;
    }
    if (FFailure) {
      if (Done > 0) break;  // the bytes before the failure first
      std::rethrow_exception(FFailure);
    }
    size_t Got;
    if (Want - Done >= OutputSize) {
      // A large read is decoded straight into the caller's memory.
      FSink.Aim(Dest + Done, Want - Done);
      Refill();
      Got = FSink.Length();
      Done += Got;
    } else {
      AimAtBuffer();
      Refill();
      Got = FOutEnd = FSink.Length();
    }
    if (Got == 0 && !FFailure) break;  // the end of the data
  }
  FPosition += static_cast<int64_t>(Done);
  return static_cast<int32_t>(Done);
}

int64_t TzqGZipReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Target = -1;
  if (Origin == soBeginning) Target = Offset;
  else if (Origin == soCurrent) Target = FPosition + Offset;
  if (Target < FPosition) RaiseZLibError(zqErrStreamOperation);
  while (FPosition < Target) {
    if (!FillBuffer()) break;
    const size_t Skip = static_cast<size_t>(std::min<int64_t>(Target - FPosition, static_cast<int64_t>(FOutEnd - FOutPos)));
    FOutPos += Skip;
    FPosition += static_cast<int64_t>(Skip);
  }
  return FPosition;
}

bool TzqGZipReadStream::HeaderParsed() {
  while (!FFilter.HeaderParsed() && !FEnded && !FFailure) {
    // Whatever the reading decodes stays in the buffer for Read; the buffer
    // is only refilled when empty, so this stops once it holds anything.
    if (FOutPos < FOutEnd) break;
    if (!FillBuffer()) break;
  }
  if (!FFilter.HeaderParsed() && FFailure) std::rethrow_exception(FFailure);
  return FFilter.HeaderParsed();
}

const TzqGZipHeader& TzqGZipReadStream::Header() {
  HeaderParsed();
  return FFilter.Header();
}

}  // namespace zq
