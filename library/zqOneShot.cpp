// zqOneShot: the whole-buffer calls, as thin drivers of the stream classes.
//
// Compressing feeds the buffer to TzqGZipDeflateStream or TzqDeflater in
// slices the classes' 32-bit counts can take, and collects what they hand
// out; so the bytes are the classes' own by construction. The deflater is
// told of the end together with the last slice, as a caller with the whole
// buffer would; the gzip writer learns of it only after the last write, as
// its callers' writes do.
//
// Decompressing decodes straight into the caller's result container, seen
// through OneShotImpl::TzqResultBuffer, whatever its type. The container is
// a reserved block whose front holds the output so far; the room behind it
// is made addressable a little at a time (resize zero-fills it while it is
// about to be written anyway, so the fill stays in the cache) and offered to
// the decoder: to TzqInflater::Inflate directly for zlib and raw deflate, to
// the gzip reader through a TStream that offers the room by WriteSpace. When
// the block is full, the decoder is asked for a single byte before anything
// grows, so output that ends exactly at the block's end is never moved; a
// byte that does come makes the block grow geometrically, up to MaxOutput and
// no further, and the byte after MaxOutput raises -129.
//
// Every move copies the output and touches fresh pages, which costs more
// than decoding (and holds the old block and the new one at once), so the
// first block is sized well where possible: a gzip member's size field, when
// it is plausible, sizes it exactly, so a single member is decoded without
// the container ever moving; otherwise it is a few times the input (up to a
// bound), and a growth goes at least as far as the output so far promises
// for the whole input.
#include "zqOneShot.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "zqByteOrder.h"
#include "zqDeflate.h"
#include "zqInflate.h"
#include "zqZLibStreams.h"

namespace zq {

namespace {

// The stream classes count bytes in int32_t: buffers go to them in slices
// of at most this many bytes.
constexpr size_t MaxSlice = size_t{1} << 30;
// The gzip reader gets its input in slices of this size, so that the output
// block knows roughly how far it has read when it grows.
constexpr size_t ReadSlice = size_t{256} << 10;
// Room behind the output is zero-filled at most this much ahead of the
// decoder. Each call the decoder gets keeps its first 32 KiB in its own
// window too, so a call should get much more than that.
constexpr size_t FillStep = size_t{1} << 20;
// The smallest growth of the output block, so that a poor first guess does
// not cost many small moves.
constexpr size_t MinGrowth = size_t{64} << 10;
// First guess at the output of a stream without a size field, as a multiple
// of its input, and its bounds: a guess is reserved address space, which a
// system that does not overcommit must back, and growing from a low guess
// costs little, as growth scales with the output so far.
constexpr size_t GuessRatio = 4;
constexpr size_t MinGuess = size_t{4} << 10;
constexpr size_t MaxGuess = size_t{64} << 20;
// No deflate data expands more than about 1032 times (a 258-byte copy coded
// in two bits); a gzip size field claiming more than this many times the
// whole input is not believed.
constexpr size_t MaxExpansion = 1032;
// Room for compressed output given to TzqDeflater per call.
constexpr int32_t DeflateScratch = 64 << 10;
// Smallest gzip member: 10-byte header, an empty final block, 8-byte trailer.
constexpr size_t MinGZipMember = 20;

// The output of a decoder: the bytes so far at the front of the caller's
// container, never more than Max of them. The container's size runs ahead
// of the output by the room being offered; its capacity is the block.
class TzqOutputBlock {
public:
  // AData is empty; a failure leaves it to the caller to drop.
  TzqOutputBlock(OneShotImpl::TzqResultBuffer& AData, size_t AFirst, size_t AMax) : FData(AData), FMax(AMax) {
    FData.Reserve(std::min(AFirst, AMax));
  }

  size_t Used() const { return FUsed; }

  // The allocated room behind the output, addressable, at most FillStep of
  // it and never past Max; Size 0 when the block is full. Valid until the
  // next call.
  uint8_t* Spare(size_t& Size) {
    const size_t Limit = std::min(FData.Capacity(), FMax);
    const size_t Want = FUsed + std::min(Limit - FUsed, FillStep);
    if (FData.Size() < Want) FData.Resize(Want);
    Size = FData.Size() - FUsed;
    return FData.Data() + FUsed;
  }
  // Takes the first N bytes of the last Spare as output.
  void Commit(size_t N) { FUsed += N; }
  // Appends N bytes, growing the block when they do not fit; raises -129
  // when they would take the output past Max.
  void Append(const uint8_t* P, size_t N) {
    if (N > FMax - FUsed) RaiseZLibError(zqErrOutputLimit);
    if (N > FData.Capacity() - FUsed) Grow(FUsed + N);
    FData.Resize(FUsed + N);
    std::memcpy(FData.Data() + FUsed, P, N);
    FUsed += N;
  }
  // How much of the compressed input the output so far came from.
  void SetInputRead(size_t ARead, size_t ATotal) {
    FRead = ARead;
    FTotal = ATotal;
  }
  // Shortens the container to the output, which it keeps.
  void Take() { DropRoom(); }

private:
  // Shrinking never moves the bytes.
  void DropRoom() { FData.Resize(FUsed); }

  // A new block of at least Need bytes: twice the old one, or more when the
  // output so far, scaled up to the whole input, promises more (an eighth
  // over that), so that data which expands much more than the first guess
  // moves once or twice rather than at every doubling; never beyond Max.
  // Only the output moves, not the zero-filled room behind it.
  void Grow(size_t Need) {
    const size_t Capacity = FData.Capacity();
    size_t Target = Capacity > FMax / 2 ? FMax : std::max(Capacity * 2, MinGrowth);
    if (FRead > 0 && FTotal > FRead) {
      const double Scale = static_cast<double>(FTotal) / static_cast<double>(FRead);
      const double Projected = static_cast<double>(FUsed) * Scale * 1.125;
      if (Projected > static_cast<double>(Target))
        Target = Projected >= static_cast<double>(FMax) ? FMax : static_cast<size_t>(Projected);
    }
    Target = std::max(std::min(Target, FMax), Need);
    DropRoom();
    FData.Reserve(Target);
  }

  OneShotImpl::TzqResultBuffer& FData;  // [0, FUsed) output, then zero-filled room
  size_t FUsed = 0;
  size_t FMax;
  size_t FRead = 0;
  size_t FTotal = 0;
};

// A write-only stream over an output block, offering its room to writers
// that can build their bytes in place.
class TzqBlockStream : public TStream {
public:
  explicit TzqBlockStream(TzqOutputBlock& AOut) : FOut(AOut) {}

  int32_t Write(const void* Buffer, int32_t Count) override {
    if (Count <= 0) return 0;
    FOut.Append(static_cast<const uint8_t*>(Buffer), static_cast<size_t>(Count));
    return Count;
  }
  int32_t Read(void*, int32_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Offset != 0 || Origin == soBeginning) RaiseZLibError(zqErrStreamOperation);
    return static_cast<int64_t>(FOut.Used());
  }
  int32_t WriteSpace(uint8_t*& Data) override {
    size_t Size = 0;
    Data = FOut.Spare(Size);
    FOffered = static_cast<int32_t>(std::min<size_t>(Size, INT32_MAX));
    return FOffered;
  }
  void CommitWrite(int32_t Count) override {
    if (Count < 0 || Count > FOffered) throw EStreamError("Stream write error");
    FOut.Commit(static_cast<size_t>(Count));
    FOffered = 0;
  }

private:
  TzqOutputBlock& FOut;
  int32_t FOffered = 0;
};

size_t GuessedOutput(size_t InputSize) {
  return InputSize > MaxGuess / GuessRatio ? MaxGuess : std::max(InputSize * GuessRatio, MinGuess);
}

// The last member's size field (the output modulo 2^32), when the data ends
// with a member whose field is believable; the usual single member is then
// decoded into a block of exactly its size. Anything else guesses.
size_t GZipFirstBlock(std::span<const uint8_t> Data) {
  if (Data.size() < MinGZipMember) return GuessedOutput(Data.size());
  const size_t Claimed = LoadLE32(Data.data() + Data.size() - 4);
  const size_t Plausible = Data.size() > SIZE_MAX / MaxExpansion ? SIZE_MAX : Data.size() * MaxExpansion;
  return Claimed > 0 && Claimed <= Plausible ? Claimed : GuessedOutput(Data.size());
}

void GZipDecode(OneShotImpl::TzqResultBuffer& Result, std::span<const uint8_t> Data, size_t MaxOutput) {
  TzqOutputBlock Out(Result, GZipFirstBlock(Data), MaxOutput);
  TzqBlockStream Sink(Out);
  TzqGZipInflateStream Reader(&Sink);
  for (size_t Fed = 0; Fed < Data.size();) {
    const size_t N = std::min(Data.size() - Fed, ReadSlice);
    Out.SetInputRead(Fed + N, Data.size());
    Reader.Write(Data.data() + Fed, static_cast<int32_t>(N));
    Fed += N;
  }
  Reader.Finish();
  Out.Take();
}

void InflateDecode(OneShotImpl::TzqResultBuffer& Result, std::span<const uint8_t> Data, bool ARaw,
                   size_t MaxOutput) {
  TzqOutputBlock Out(Result, GuessedOutput(Data.size()), MaxOutput);
  TzqInflater Inflater(ARaw);
  size_t Fed = 0;
  int32_t Stalled = 0;
  for (;;) {
    Out.SetInputRead(Fed - static_cast<size_t>(Inflater.RemainingInput()), Data.size());
    size_t Room = 0;
    uint8_t* Dest = Out.Spare(Room);
    int32_t Asked = 1;
    int32_t Got = 0;
    if (Room > 0) {
      Asked = static_cast<int32_t>(std::min<size_t>(Room, INT32_MAX));
      Got = Inflater.Inflate(Dest, 0, Asked);
      Out.Commit(static_cast<size_t>(Got));
    } else {
      // The block is full: learn whether another byte comes before growing.
      uint8_t Probe = 0;
      Got = Inflater.Inflate(&Probe, 0, 1);
      if (Got > 0) Out.Append(&Probe, 1);
    }
    if (Inflater.Finished()) break;
    if (Inflater.NeedsDictionary()) RaiseZLibError(zqErrNeedDictionary);
    // A short call with input still loaded has an error waiting, which the
    // next call raises; a second call in a row without progress would mean
    // the inflater broke that promise, and would spin here for ever.
    Stalled = Got == 0 && !Inflater.NeedsInput() ? Stalled + 1 : 0;
    if (Stalled > 1) RaiseZLibError(zqErrInvalidState);
    if (Got < Asked && Inflater.NeedsInput()) {
      if (Fed == Data.size()) RaiseZLibError(zqErrUnexpectedEnd);
      const size_t N = std::min(Data.size() - Fed, MaxSlice);
      Inflater.SetInput(Data.data() + Fed, 0, static_cast<int32_t>(N));
      Fed += N;
    }
  }
  Out.Take();
}

// Compressed output is mostly smaller than its input: the first guess is a
// fraction of the input, the same bounds holding.
size_t GuessedCompressed(size_t InputSize) { return std::min(InputSize / GuessRatio + MinGuess, MaxGuess); }

void GZipEncode(OneShotImpl::TzqResultBuffer& Result, std::span<const uint8_t> Data, int32_t Level) {
  TzqOutputBlock Out(Result, GuessedCompressed(Data.size()), SIZE_MAX);
  TzqBlockStream Sink(Out);
  TzqGZipDeflateStream Writer(&Sink, Level, csDefault, 0);
  try {
    for (size_t Fed = 0; Fed < Data.size();) {
      const size_t N = std::min(Data.size() - Fed, MaxSlice);
      Writer.Write(Data.data() + Fed, static_cast<int32_t>(N));
      Fed += N;
    }
    Writer.Finish();
  } catch (...) {
    // The result is dropped: no use finishing the member in the destructor.
    Writer.Abandon();
    throw;
  }
  Out.Take();
}

void DeflateEncode(OneShotImpl::TzqResultBuffer& Result, std::span<const uint8_t> Data, int32_t Level, bool ARaw) {
  TzqDeflater Deflater(Level, ARaw);
  TzqByteArray Scratch(DeflateScratch);
  TzqOutputBlock Out(Result, GuessedCompressed(Data.size()), SIZE_MAX);
  auto Collect = [&] {
    const int32_t N = Deflater.Deflate(Scratch, 0, DeflateScratch);
    Out.Append(Scratch.data(), static_cast<size_t>(N));
  };
  // The end is announced with the last slice, before its output is taken,
  // so the final block holds the last data (no empty block after it).
  size_t Fed = 0;
  do {
    const size_t N = std::min(Data.size() - Fed, MaxSlice);
    if (N > 0) Deflater.SetInput(Data.data() + Fed, 0, static_cast<int32_t>(N));
    Fed += N;
    if (Fed == Data.size()) {
      Deflater.Finish();
      while (!Deflater.Finished()) Collect();
    } else {
      while (!Deflater.NeedsInput()) Collect();
    }
  } while (Fed < Data.size());
  Out.Take();
}

}  // namespace

namespace OneShotImpl {

void Encode(TzqResultBuffer& Out, std::span<const uint8_t> Data, TFormat Format, int32_t Level) {
  if (Format == ofGZip) GZipEncode(Out, Data, Level);
  else DeflateEncode(Out, Data, Level, Format == ofRaw);
}

void Decode(TzqResultBuffer& Out, std::span<const uint8_t> Data, TFormat Format, size_t MaxOutput) {
  if (Format == ofGZip) GZipDecode(Out, Data, MaxOutput);
  else InflateDecode(Out, Data, Format == ofRaw, MaxOutput);
}

bool Decode(TzqResultBuffer& Out, std::span<const uint8_t> Data, TFormat Format, size_t MaxOutput,
            std::error_code& Ec) noexcept {
  try {
    Decode(Out, Data, Format, MaxOutput);
    Ec.clear();
    return true;
  } catch (const EzqZLibError& E) {
    Ec = E.Code();
  } catch (const std::bad_alloc&) {
    Ec = std::make_error_code(std::errc::not_enough_memory);
  } catch (const std::length_error&) {
    // A size beyond what the container can be asked for: memory, too.
    Ec = std::make_error_code(std::errc::not_enough_memory);
  } catch (...) {
    Ec = MakeErrorCode(zqErrUnknown);
  }
  return false;
}

}  // namespace OneShotImpl

}  // namespace zq
