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
//
// Over a seekable source the reading goes through TzqGZipCursor instead
// (zqGZipIndexImpl.h), which frames members with the same rules but drives
// the inflater itself, so it can start at an access point and record points
// as it goes. A seek picks the last point at or before the target and
// decodes forward from it, unless decoding on from where the cursor stands
// is no longer.
//
// With threads, a thread of the stream's own (TAhead) reads the source and
// writes it into TzqParallelGZipInflateStream, whose destination is a small
// ring of buffers: it decodes into the buffer being filled (WriteSpace),
// hands it over full, and waits for an empty one, so at most AheadBuffers
// buffers are ever decoded ahead of the caller. A buffer is also handed over
// part-full when the caller is waiting for one, so a slow source is read as
// it arrives. What the parallel reader raises is kept with the bytes written
// before it and raised by the Read that finds no byte before it; the
// parallel reader writes exactly what the sequential one writes before the
// same error, so the caller sees the same bytes and the same failure. To
// stop early the caller's side sets a flag and wakes the thread: waiting
// for an empty buffer it unwinds with TCancelled, between input slices it
// returns.
#include "zqGZipReadStream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "zqChecksum.h"
#include "zqGZipIndex.h"
#include "zqGZipIndexImpl.h"
#include "zqParallelGZip.h"
#include "zqParallelGZipReader.h"
#include "zqThreadImpl.h"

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
// The index a reader over a seekable source records: a point every 4 MiB
// (recording costs a few per cent of the decoding time there), the whole
// index within 8 MiB, which keeps the spacing at 4 MiB up to some GB of
// text and doubles it as often as needed beyond.
constexpr int64_t OwnSpacing = int64_t{4} << 20;
constexpr size_t OwnBudget = size_t{8} << 20;
// Nor closer than this in the compressed data: 4 MiB that come from so
// little input are mostly long copies, which decode several times faster
// than the spacing assumes.
constexpr int64_t OwnMinInput = 256 * 1024;

// Decoding ahead: buffers decoded and not yet read, at most, and the slices
// of the source the decoding thread reads.
constexpr size_t AheadBuffers = 4;
constexpr size_t AheadBufferSize = 1024 * 1024;
constexpr size_t AheadInputSize = 256 * 1024;

// Unwinds the decoding thread when the stream goes away; never leaves it.
struct TCancelled {};

}  // namespace

// ------------------------------------------------------------------ TAhead

// The decoding thread's side (Run, and the TStream the parallel reader
// writes into) and the caller's (Take, the published state), sharing the
// queue under FLock.
struct TzqGZipReadStream::TAhead final : public TStream {
  struct TBuffer {
    std::unique_ptr<uint8_t[]> Data;
    size_t Length = 0;
  };

  // ABase >= 0: the source is seekable and the data starts there.
  TAhead(TStream* ASource, int64_t ABase, const TzqGZipIndex* AIndex, int32_t AThreads)
      : FSource(ASource), FBase(ABase), FIndex(AIndex), FThreadCount(AThreads) {
    for (size_t I = 0; I < AheadBuffers; ++I) FSpare.push_back({std::make_unique<uint8_t[]>(AheadBufferSize), 0});
    FFill = std::move(FSpare.back());
    FSpare.pop_back();
    FThread = StartLibraryThread([this] { Run(); });
  }

  ~TAhead() override {
    {
      std::lock_guard<std::mutex> L(FLock);
      FStop = true;
    }
    FEmptied.notify_all();
    FThread.join();
  }

  // ---- the caller's side

  // Copies up to Count decoded bytes to Dest (skips them when Dest is
  // null), fewer only at the end of the data or before a failure; the
  // call that has no byte before the failure raises it, and so does every
  // later one.
  size_t Take(uint8_t* Dest, size_t Count) {
    size_t Done = 0;
    while (Done < Count) {
      if (FTakePos < FTake.Length) {
        const size_t N = std::min(Count - Done, FTake.Length - FTakePos);
        if (Dest) std::memcpy(Dest + Done, FTake.Data.get() + FTakePos, N);
        FTakePos += N;
        Done += N;
        continue;
      }
      std::unique_lock<std::mutex> L(FLock);
      if (FTake.Data) {
        FTake.Length = 0;
        FSpare.push_back(std::move(FTake));
        FTake = TBuffer();
        FTakePos = 0;
        FEmptied.notify_one();
      }
      FWaiting = true;
      FFilled.wait(L, [this] { return !FReady.empty() || FDone; });
      FWaiting = false;
      if (!FReady.empty()) {
        FTake = std::move(FReady.front());
        FReady.pop_front();
        FTakePos = 0;
        continue;
      }
      if (FFailure && Done == 0) std::rethrow_exception(FFailure);
      break;
    }
    return Done;
  }

  // Waits until the first member's header is read or the decoding ended;
  // raises the failure when it ended without one.
  bool WaitForHeader() {
    std::unique_lock<std::mutex> L(FLock);
    FFilled.wait(L, [this] { return FHeaderParsed || FDone; });
    if (!FHeaderParsed && FFailure) std::rethrow_exception(FFailure);
    return FHeaderParsed;
  }

  // The decoding ended without a failure and every byte was taken.
  bool Exhausted() {
    std::lock_guard<std::mutex> L(FLock);
    return FDone && !FFailure && FReady.empty() && FTakePos == FTake.Length;
  }

  template <typename T>
  T Published(T TAhead::*Field) {
    std::lock_guard<std::mutex> L(FLock);
    return this->*Field;
  }

  // ---- the decoding thread's side: the parallel reader's destination

  int32_t Read(void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const auto* From = static_cast<const uint8_t*>(Buffer);
    for (size_t Done = 0, Want = Count > 0 ? static_cast<size_t>(Count) : 0; Done < Want;) {
      if (FFill.Length == AheadBufferSize) Hand();
      const size_t N = std::min(Want - Done, AheadBufferSize - FFill.Length);
      std::memcpy(FFill.Data.get() + FFill.Length, From + Done, N);
      FFill.Length += N;
      Done += N;
    }
    return Count;
  }
  int32_t WriteSpace(uint8_t*& Data) override {
    if (FFill.Length == AheadBufferSize) Hand();
    Data = FFill.Data.get() + FFill.Length;
    return static_cast<int32_t>(AheadBufferSize - FFill.Length);
  }
  void CommitWrite(int32_t Count) override {
    if (Count < 0 || static_cast<size_t>(Count) > AheadBufferSize - FFill.Length)
      throw EStreamError("Stream write error");
    FFill.Length += static_cast<size_t>(Count);
  }

private:
  void Run() {
    std::exception_ptr Failure;
    try {
      FReader = std::make_unique<TzqParallelGZipInflateStream>(this, FThreadCount);
      if (FIndex) FReader->SetIndex(FIndex);
      // Others may have moved a seekable source (an index checks its end).
      if (FBase >= 0) FSource->Seek(FBase, soBeginning);
      std::vector<uint8_t> In(AheadInputSize);
      for (;;) {
        if (Stopping()) {
          FReader.reset();
          return;
        }
        int32_t N = 0;
        try {
          N = FSource->Read(In.data(), static_cast<int32_t>(In.size()));
          if (N < 0 || static_cast<size_t>(N) > In.size()) throw EStreamError("Stream read error");
        } catch (...) {
          // The sequential reader had decoded all that the input before
          // this read holds; the parallel reader may still hold some of
          // it. Finishing decodes it (and raises -125 where the data was
          // cut, which the read's failure replaces).
          const std::exception_ptr ReadFailure = std::current_exception();
          try {
            FReader->Finish();
          } catch (const EzqZLibError& E) {
            if (E.ErrorCode() != zqErrUnexpectedEnd) throw;
          }
          std::rethrow_exception(ReadFailure);
        }
        if (N == 0) break;
        FReader->Write(In.data(), N);
        Publish(false);
      }
      FReader->Finish();
    } catch (const TCancelled&) {
      FReader.reset();
      return;
    } catch (...) {
      Failure = std::current_exception();
    }
    std::lock_guard<std::mutex> L(FLock);
    if (FReader) Tell();
    if (FFill.Length > 0) FReady.push_back(std::move(FFill));
    FFailure = Failure;
    FDone = true;
    FFilled.notify_all();
    // Its threads and buffers go now, not with the stream.
    FReader.reset();
  }

  bool Stopping() {
    std::lock_guard<std::mutex> L(FLock);
    return FStop;
  }

  // Tells the caller's side what the reader knows, and hands over the
  // buffer being filled when it is full, or when the caller waits and it
  // holds something.
  void Publish(bool Full) {
    std::unique_lock<std::mutex> L(FLock);
    Tell();
    if (Full || (FWaiting && FFill.Length > 0)) {
      FReady.push_back(std::move(FFill));
      FFilled.notify_all();
      FEmptied.wait(L, [this] { return !FSpare.empty() || FStop; });
      if (FStop) throw TCancelled();
      FFill = std::move(FSpare.back());
      FSpare.pop_back();
    } else {
      FFilled.notify_all();
    }
  }

  void Hand() { Publish(true); }

  // Copies what the reader knows for the caller's side; under FLock.
  void Tell() {
    if (!FHeaderParsed && FReader->HeaderParsed()) {
      FHeader = FReader->Header();
      FHeaderParsed = true;
    }
    FMembers = FReader->MemberCount();
    FTrailingBytes = FReader->TrailingBytes();
    FTrailingNonZero = FReader->TrailingNonZero();
  }

  TStream* FSource;
  const int64_t FBase;
  const TzqGZipIndex* FIndex;
  const int32_t FThreadCount;
  std::unique_ptr<TzqParallelGZipInflateStream> FReader;  // the decoding thread's
  TBuffer FFill;                                          // the decoding thread's
  TBuffer FTake;                                          // the caller's
  size_t FTakePos = 0;                                    // the caller's

  std::mutex FLock;
  std::condition_variable FFilled;   // a buffer is ready, the header known, or the decoding ended
  std::condition_variable FEmptied;  // a buffer came back, or the stream goes away
  std::deque<TBuffer> FReady;
  std::vector<TBuffer> FSpare;
  bool FWaiting = false;
  bool FStop = false;
  bool FDone = false;
  std::exception_ptr FFailure;

public:
  // Published under FLock.
  bool FHeaderParsed = false;
  TzqGZipHeader FHeader;
  int32_t FMembers = 0;
  int64_t FTrailingBytes = 0;
  bool FTrailingNonZero = false;

private:
  std::thread FThread;  // last: started once everything above exists
};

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

TzqGZipReadStream::TzqGZipReadStream(TStream* ASource) : TzqGZipReadStream(ASource, nullptr) {}

TzqGZipReadStream::TzqGZipReadStream(TStream* ASource, const TzqGZipIndex* AIndex)
    : FSource(ASource), FIndex(AIndex), FFilter(&FSink) {
  if (!ASource) RaiseZLibError(zqErrArgumentRange);
  if (AIndex) {
    AIndex->CheckSource(ASource);
    StartCursor(ASource->Position());
    return;
  }
  // A source that can tell its size can seek; one that cannot (or raises
  // on the question) is read forward only.
  int64_t Base = -1;
  try {
    if (ASource->Size() >= 0) Base = ASource->Position();
  } catch (const Exception&) {
    Base = -1;
  }
  if (Base < 0) return;
  FOwnIndex = std::make_unique<TzqGZipIndex>();
  FOwnIndex->FSpacing = OwnSpacing;
  StartCursor(Base);
  FCursor->SetRecorder(FOwnIndex.get(), OwnBudget, OwnMinInput);
}

TzqGZipReadStream::~TzqGZipReadStream() = default;

void TzqGZipReadStream::StartCursor(int64_t ABase) {
  FBase = ABase;
  FCursor = std::make_unique<TzqGZipCursor>(FSource, ABase, true);
}

const TzqGZipIndex& TzqGZipReadStream::Points() const { return FIndex ? *FIndex : *FOwnIndex; }

int64_t TzqGZipReadStream::Size() {
  // Decoding ahead records no points and does not check a caller's index's
  // claims, so the size is known only once the data has been read to its end.
  if (FAhead) return FCursor && FAhead->Exhausted() ? FPosition : -1;
  if (FIndex && !FSizeChecked) {
    // A size that fails its check leaves a fresh reader at the start: it
    // goes back to where reading stood.
    const int64_t Here = FCursor->Position();
    if (!CheckSizeClaim() && Here > 0) FCursor->Read(nullptr, Here);
  }
  if (!FCursor || !Points().FComplete) return -1;
  return Points().UncompressedSize();
}

// ------------------------------------------------------- checking an index

// Sets the caller's index aside and goes on as without one: a cursor of our
// own at the start, recording points (the caller moves it where it needs).
void TzqGZipReadStream::DropIndex(const std::string& AWhy) {
  FIndexProblem = AWhy;
  FIndex = nullptr;
  FPointChecked.clear();
  FPrefixChecked = 0;
  FPrefixCrc = 0;
  FOwnIndex = std::make_unique<TzqGZipIndex>();
  FOwnIndex->FSpacing = OwnSpacing;
  StartCursor(FBase);
  FCursor->SetRecorder(FOwnIndex.get(), OwnBudget, OwnMinInput);
}

// A point is checked by decoding from it on a cursor of its own: first the
// compressed bytes before it against their CRCs (that it is the data the
// index was built for, up to the point), then the first bytes it decodes to
// against the point's output check. A point that has neither (gztool's
// format) is decoded the whole way to the next point, which decoding must
// reach exactly at a block boundary; and when it has a window, the output
// right after it must be the same as decoding gets there from the point
// before, whose output went through the point's true window.
bool TzqGZipReadStream::CheckPoint(int32_t I) {
  const TzqGZipIndex& Index = *FIndex;
  if (FPointChecked.empty()) FPointChecked.assign(static_cast<size_t>(Index.Count()), 0);
  if (FPointChecked[static_cast<size_t>(I)]) return true;
  const TzqGZipIndex::TzqAccessPoint& P = Index.Point(I);
  bool Good = false;
  try {
    if (!Index.FImported) {
      TzqGZipCursor Side(FSource, FBase, true);
      Side.StartAt(Index, I);
      const int32_t Length = Index.OutputCheckLength(I);
      std::vector<uint8_t> Out(static_cast<size_t>(Length));
      Good = CheckPrefix(I) && Side.Read(Out.data(), Length) == Length &&
             Index.OutputCheckOf(I, Out.data(), Out.size()) == Index.FPoints[static_cast<size_t>(I)].OutputCheck;
    } else {
      const int64_t Length = std::min<int64_t>(TzqGZipIndex::HistorySize, Index.UncompressedSize() - P.Uncompressed);
      std::vector<uint8_t> Expected, Got;
      Good = true;
      if (I >= 1 && P.HistoryLength > 0 && Length > 0) {
        const TzqGZipIndex::TzqAccessPoint& O = Index.Point(I - 1);
        TzqGZipCursor Back(FSource, FBase, true);
        Back.StartAt(Index, I - 1);
        Back.WatchFor(P.Uncompressed, P.CompressedBits);
        Expected.resize(static_cast<size_t>(Length));
        const int64_t Span = P.Uncompressed - O.Uncompressed;
        Good = Back.Read(nullptr, Span) == Span && Back.Read(Expected.data(), Length) == Length && Back.Reached();
      }
      TzqGZipCursor Side(FSource, FBase, true);
      Side.StartAt(Index, I);
      // Watched from the start: the next point may come within the bytes
      // compared.
      if (I + 1 < Index.Count()) Side.WatchFor(Index.Point(I + 1).Uncompressed, Index.Point(I + 1).CompressedBits);
      int64_t Done = 0;
      if (Good && !Expected.empty()) {
        Got.resize(Expected.size());
        Done = Side.Read(Got.data(), Length);
        Good = Done == Length && Got == Expected;
      }
      if (Good && I + 1 < Index.Count()) {
        // One byte past the next point, so that the block end before it
        // has been seen.
        const int64_t Span = Index.Point(I + 1).Uncompressed - P.Uncompressed;
        Good = Done + Side.Read(nullptr, std::max<int64_t>(Span + 1 - Done, 0)) >= Span && Side.Reached();
      } else if (Good) {
        Good = P.Uncompressed + Done + Side.Read(nullptr, std::numeric_limits<int64_t>::max()) ==
                   Index.UncompressedSize() &&
               Side.Ended();
        FSizeChecked = Good;
      }
    }
  } catch (const Exception&) {
    // Damaged data would raise the same from the start, and will, once
    // reading gets there without the index.
    Good = false;
  }
  if (!Good) {
    DropIndex("Index damaged or of other data: point " + std::to_string(I) + " does not decode as recorded");
    return false;
  }
  FPointChecked[static_cast<size_t>(I)] = 1;
  return true;
}

bool TzqGZipReadStream::CheckPrefix(int32_t I) {
  const TzqGZipIndex& Index = *FIndex;
  if (I <= FPrefixChecked) return true;
  std::vector<uint8_t> Buffer(InputSize);
  int64_t At = Index.Point(FPrefixChecked).CompressedBits / 8;
  FSource->Seek(FBase + At, soBeginning);
  for (int32_t K = FPrefixChecked + 1; K <= I; ++K) {
    const int64_t To = Index.Point(K).CompressedBits / 8;
    while (At < To) {
      const int32_t Want = static_cast<int32_t>(std::min<int64_t>(To - At, static_cast<int64_t>(Buffer.size())));
      const int32_t N = FSource->Read(Buffer.data(), Want);
      if (N <= 0 || N > Want) return false;
      FPrefixCrc = Crc32Update(FPrefixCrc, Buffer.data(), static_cast<size_t>(N));
      At += N;
    }
    if (FPrefixCrc != Index.FPoints[static_cast<size_t>(K)].PrefixCrc) return false;
    FPrefixChecked = K;
  }
  return true;
}

// The size claimed is checked by decoding from the last point to the end.
bool TzqGZipReadStream::CheckSizeClaim() {
  if (!FIndex || FSizeChecked) return FIndex != nullptr;
  const TzqGZipIndex& Index = *FIndex;
  if (Index.Count() == 0) {
    FSizeChecked = true;
    return true;
  }
  const int32_t Last = Index.Count() - 1;
  if (!CheckPoint(Last)) return false;
  if (FSizeChecked) return true;
  bool Good = false;
  try {
    TzqGZipCursor Side(FSource, FBase, true);
    Side.StartAt(Index, Last);
    // The member count too, where the point knows its member.
    Good = Index.Point(Last).Uncompressed + Side.Read(nullptr, std::numeric_limits<int64_t>::max()) ==
               Index.UncompressedSize() &&
           Side.Ended() && (Index.FImported || Side.MemberCount() == Index.MemberCount());
  } catch (const Exception&) {
    Good = false;
  }
  if (!Good) {
    DropIndex("Index damaged or of other data: the data does not end where it says");
    return false;
  }
  FSizeChecked = true;
  return true;
}

int32_t TzqGZipReadStream::MemberCount() const {
  if (FAhead) return FAhead->Published(&TAhead::FMembers);
  return FCursor ? FCursor->MemberCount() : FFilter.MemberCount();
}

int64_t TzqGZipReadStream::TrailingBytes() const {
  if (FAhead) return FAhead->Published(&TAhead::FTrailingBytes);
  return FCursor ? FCursor->TrailingBytes() : FFilter.TrailingBytes();
}

bool TzqGZipReadStream::TrailingNonZero() const {
  if (FAhead) return FAhead->Published(&TAhead::FTrailingNonZero);
  return FCursor ? FCursor->TrailingNonZero() : FFilter.TrailingNonZero();
}

void TzqGZipReadStream::SetThreads(int32_t AThreads) {
  if (AThreads < 0 || AThreads > TzqParallelGZipDeflateStream::MaxThreads) RaiseZLibError(zqErrArgumentRange);
  if (FBegun) RaiseZLibError(zqErrInvalidState);
  FThreads = AThreads;
}

void TzqGZipReadStream::Begin() {
  if (FBegun) return;
  FBegun = true;
  const int32_t Threads =
      FThreads != 0 ? FThreads
                    : static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u,
                                                      static_cast<unsigned>(TzqParallelGZipDeflateStream::MaxThreads)));
  if (Threads < 2) return;
  try {
    FAhead = std::make_unique<TAhead>(FSource, FCursor ? FBase : -1, FIndex, Threads);
  } catch (const std::system_error&) {
    // No thread to be had: the caller's thread reads, as without threads.
  }
}

int64_t TzqGZipReadStream::SeekIndexed(int64_t Offset, TSeekOrigin Origin) {
  // The caller's index is checked as far as this seek relies on it; when a
  // check fails the stream goes on without it, and so does this seek.
  int64_t Target = Offset;
  if (Origin == soCurrent) {
    Target = FCursor->Position() + Offset;
  } else if (Origin == soEnd) {
    if (FIndex) CheckSizeClaim();
    const TzqGZipIndex& Index = Points();
    // Without the size, one pass to the end finds it (and records points).
    if (!Index.FComplete) FCursor->Read(nullptr, std::numeric_limits<int64_t>::max());
    if (!Index.FComplete) {
      // The pass stopped before the end only for an error: raise it.
      FCursor->Read(nullptr, 1);
    }
    Target = Index.UncompressedSize() + Offset;
  }
  if (Target < 0) RaiseZLibError(zqErrArgumentRange);
  if (FIndex && FIndex->Count() > 0 && Target > FIndex->Point(FIndex->Count() - 1).Uncompressed) CheckSizeClaim();
  const TzqGZipIndex& Index = Points();
  if (Index.FComplete) Target = std::min(Target, Index.UncompressedSize());
  const int32_t I = Index.Find(Target);
  const int64_t Here = FCursor->Position();
  // From a point, unless the cursor already stands between it and the
  // target: then decoding on is no longer.
  if (I >= 0 && !(Here <= Target && Index.Point(I).Uncompressed <= Here)) {
    if (FIndex && !CheckPoint(I)) return SeekIndexed(Target, soBeginning);
    FCursor->StartAt(Index, I);
  }
  FCursor->Read(nullptr, Target - FCursor->Position());
  return FCursor->Position();
}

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
  Begin();
  if (FAhead) {
    const size_t Got = FAhead->Take(static_cast<uint8_t*>(Buffer), static_cast<size_t>(Count));
    FPosition += static_cast<int64_t>(Got);
    return static_cast<int32_t>(Got);
  }
  if (FCursor) return static_cast<int32_t>(FCursor->Read(static_cast<uint8_t*>(Buffer), Count));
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
  Begin();
  if (FAhead) {
    int64_t Target = -1;
    if (Origin == soBeginning) Target = Offset;
    else if (Origin == soCurrent) Target = FPosition + Offset;
    if (Origin != soEnd && Target >= FPosition) {
      FPosition += static_cast<int64_t>(FAhead->Take(nullptr, static_cast<size_t>(Target - FPosition)));
      return FPosition;
    }
    if (!FCursor) RaiseZLibError(zqErrStreamOperation);
    // Back, or from the end, over a seekable source: the caller's thread
    // takes over, from where the cursor can start.
    FAhead.reset();
    if (Origin == soCurrent) return SeekIndexed(Target, soBeginning);
  }
  if (FCursor) return SeekIndexed(Offset, Origin);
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
  Begin();
  if (FAhead) return FAhead->WaitForHeader();
  if (FCursor) {
    if (FCursor->HeaderParsed()) return true;
    if (FFirstHeader) return true;
    if (FCursor->Position() == 0 && FCursor->MemberCount() == 0) {
      FCursor->ReadFirstHeader();
      return FCursor->HeaderParsed();
    }
    // The cursor started past the first header: read it on the side.
    TzqGZipCursor Side(FSource, FBase, true);
    Side.ReadFirstHeader();
    if (!Side.HeaderParsed()) return false;
    FFirstHeader = std::make_unique<TzqGZipHeader>(Side.Header());
    return true;
  }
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
  // A copy of the decoding thread's, kept should that thread go (a seek
  // back hands the reading to the caller's thread).
  if (HeaderParsed() && FAhead && !FFirstHeader) FFirstHeader = std::make_unique<TzqGZipHeader>(FAhead->FHeader);
  if (FFirstHeader) return *FFirstHeader;
  if (FAhead) return FAhead->FHeader;  // no member: the empty header
  return FCursor ? FCursor->Header() : FFilter.Header();
}

}  // namespace zq
