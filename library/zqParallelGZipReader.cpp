// zqParallelGZipReader: the sequential reader, with stretches decoded ahead.
//
// The caller's thread runs an ordinary TzqGZipInflateStream (the chain) over
// the compressed bytes, in order. Ahead of it, the input is searched for the
// bytes 00 00 FF FF 00 00 00 FF FF: two empty stored blocks, after which a
// blocked member starts a stretch that needs no history. The stretches
// between such marks (chunks) are decoded by workers, each with a fresh raw
// inflater and no history, stopping at every block end to note where the
// blocks end; a chunk's usable part is its output up to the last block end
// before anything went wrong (an error, a back-reference before its start,
// the final block, or the output cap).
//
// A chunk is taken over only when the chain itself arrives exactly at the
// chunk's start on a block boundary, inside a member's data, with nothing
// held back: then the chunk's usable part is exactly what the chain would
// decode next, because it was decoded from the same bits, by the same
// inflater, with every back-reference inside the chunk (one that reaches
// before the chunk's start raises in a worker, whose history is empty, and
// ends the usable part before it). The chain takes the output and its CRC,
// and restarts its inflater after it with the last 32 KiB as history. If
// the usable part is the whole chunk, the chain arrives at the next chunk's
// start on a block boundary again. Anything else (a mark inside the data
// that is not a block boundary, damage, a member's end) is decoded by the
// chain itself, which raises the sequential reader's errors after writing
// the sequential reader's bytes.
//
// The caller's thread also decodes chunks itself when it would otherwise
// wait for one, so that n threads means n decoders.
#include "zqParallelGZipReader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zqChecksum.h"
#include "zqFilterStreamImpl.h"
#include "zqInflate.h"
#include "zqParallelGZip.h"

namespace zq {

namespace {

constexpr uint8_t Mark[9] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF};
constexpr int64_t MarkSize = sizeof(Mark);
// Chunks shorter than this (compressed) are joined to the next, and no
// chunk spans more than MaxMarksPerChunk marks, which bounds what one chunk
// expands to for blocked members (a mark every 4 MiB of input).
constexpr int64_t MinChunkInput = 256 * 1024;
constexpr int32_t MaxMarksPerChunk = 4;
constexpr int32_t HistorySize = TzqOutputWindow::WindowSize;  // what back-references reach
constexpr int32_t ChunksPerThread = 2;
// However many threads, no more chunks than this wait at once.
constexpr int32_t MaxChunksWaiting = 32;

// One stretch of compressed bytes and, once decoded, its output.
struct TChunk {
  int64_t Start = 0;  // absolute offsets in the compressed input
  int64_t End = 0;
  std::vector<uint8_t> Input;
  std::unique_ptr<uint8_t[]> Output;  // MaxChunkOutput bytes, touched as used
  int64_t OutputLength = 0;
  uint32_t Crc = 0;
  bool Good = false;     // decoded exactly up to End, ending between blocks
  bool Claimed = false;  // a decoder has it (guarded by the lock)
  bool Done = false;     // guarded by the lock
};

// Decodes a chunk with no history into its output buffer; never raises. It is good only when every
// bit of it decodes without error into at most MaxChunkOutput bytes, with no
// back-reference before its start and no final block, and the last bit
// ends a block.
void DecodeChunk(TChunk& C) {
  try {
    TzqCrc32 Crc;
    TzqInflater D(true);
    D.SetOutputCheck(&Crc);
    D.SetInput(C.Input.data(), 0, static_cast<int32_t>(C.Input.size()));
    const int64_t Cap = TzqParallelGZipInflateStream::MaxChunkOutput;
    int64_t Length = 0;
    for (;;) {
      const auto Room = static_cast<int32_t>(std::min<int64_t>(Cap - Length, INT32_MAX));
      if (Room == 0) return;  // expands too far: the chain decodes it
      const int32_t K = D.Inflate(C.Output.get() + Length, 0, Room);
      Length += K;
      if (D.Finished()) return;  // a member's end: the chain decodes it
      if (K == 0) break;
    }
    C.OutputLength = Length;
    C.Crc = Crc.Value();
    C.Good = D.BetweenBlocks();
  } catch (...) {
    // Damage, or a reference before the chunk: the chain meets it itself.
  }
}

}  // namespace

struct TzqParallelGZipInflateStream::TPipeline {
  TPipeline(TStream* ADestination, int32_t AThreads) : FTarget(ADestination), FChain(ADestination), FThreads(AThreads) {}
  ~TPipeline() { StopWorkers(); }

  void Take(const uint8_t* P, int32_t N);
  void Finish();
  void StopWorkers() noexcept;

  TStream* FTarget;
  TzqGZipInflateStream FChain;
  const int32_t FThreads;
  int64_t FChunksTaken = 0;

private:
  void Scan();
  void Pump(bool AFinal);
  void FeedChain(int64_t AUpTo);
  void LaunchChunks();
  void TakeOver(TChunk& C);
  // Keeps a decoded chunk's output buffer for the next chunk: its pages
  // are already mapped.
  void ReleaseOutput(TChunk& C) { FSpareOutputs.push_back(std::move(C.Output)); }
  void RunChunk(const std::shared_ptr<TChunk>& C);
  void StartWorkers();
  void WorkerLoop();

  // Compressed bytes from FInBase on; those before FFed are no longer needed
  // once no chunk is still to be made from them.
  std::vector<uint8_t> FIn;
  int64_t FInBase = 0;
  int64_t FFed = 0;      // the chain has been given everything before this
  int64_t FScanned = 0;  // marks have been searched for up to here
  std::deque<int64_t> FMarks;  // chunk starts found after FFed, in order
  int64_t FLaunchedTo = 0;     // chunks have been made up to here
  std::deque<std::shared_ptr<TChunk>> FChunks;  // made, in order
  std::vector<std::unique_ptr<uint8_t[]>> FSpareOutputs;

  std::mutex FLock;
  std::condition_variable FWork;  // a chunk to decode, or stop
  std::condition_variable FDone;  // a chunk was decoded
  std::deque<std::shared_ptr<TChunk>> FQueue;
  std::vector<std::thread> FWorkers;
  bool FStop = false;
};

void TzqParallelGZipInflateStream::TPipeline::Take(const uint8_t* P, int32_t N) {
  // Keep only what is still needed: bytes before the chain's position that
  // no chunk will be made of.
  const int64_t Keep = std::min(FFed, FLaunchedTo);
  if (Keep - FInBase > static_cast<int64_t>(FIn.size() / 2) && Keep > FInBase) {
    FIn.erase(FIn.begin(), FIn.begin() + (Keep - FInBase));
    FInBase = Keep;
  }
  FIn.insert(FIn.end(), P, P + N);
  Scan();
  Pump(false);
}

// Finds the marks in the bytes that arrived; a mark's end is a chunk start.
void TzqParallelGZipInflateStream::TPipeline::Scan() {
  const int64_t End = FInBase + static_cast<int64_t>(FIn.size());
  int64_t From = std::max(FScanned - (MarkSize - 1), FInBase);
  const uint8_t* Base = FIn.data() - FInBase;
  while (From + MarkSize <= End) {
    const void* Hit = std::memchr(Base + From + 3, 0xFF, static_cast<size_t>(End - From - 3));
    if (!Hit) break;
    // Hit is the first FF of the first 00 00 FF FF.
    const int64_t At = static_cast<const uint8_t*>(Hit) - Base - 2;
    if (At + MarkSize > End) break;
    if (std::memcmp(Base + At, Mark, MarkSize) == 0) {
      const int64_t Start = At + MarkSize;
      if (Start > FFed && (FMarks.empty() || Start > FMarks.back())) FMarks.push_back(Start);
      From = Start;
    } else {
      From = At + 3;
    }
  }
  FScanned = std::max(FScanned, End - (MarkSize - 1));
}

// Makes chunks between marks (joining short ones) and queues them, as long
// as fewer than ChunksPerThread per thread are waiting to be taken over. A
// chunk is made once the mark that ends it has arrived.
void TzqParallelGZipInflateStream::TPipeline::LaunchChunks() {
  const size_t Limit = static_cast<size_t>(std::min(ChunksPerThread * FThreads, MaxChunksWaiting));
  size_t I = 0;
  while (I < FMarks.size() && FMarks[I] < FLaunchedTo) ++I;
  while (FChunks.size() < Limit && I < FMarks.size()) {
    const int64_t Start = FMarks[I];
    size_t J = I + 1;
    for (int32_t Marks = 1; J < FMarks.size() && FMarks[J] - Start < MinChunkInput && Marks < MaxMarksPerChunk; ++Marks)
      ++J;
    if (J == FMarks.size()) break;
    auto C = std::make_shared<TChunk>();
    if (FSpareOutputs.empty()) {
      C->Output.reset(new uint8_t[static_cast<size_t>(MaxChunkOutput)]);
    } else {
      C->Output = std::move(FSpareOutputs.back());
      FSpareOutputs.pop_back();
    }
    C->Start = Start;
    C->End = FMarks[J];
    C->Input.assign(FIn.begin() + (C->Start - FInBase), FIn.begin() + (C->End - FInBase));
    FLaunchedTo = C->End;
    FChunks.push_back(C);
    if (FWorkers.empty()) StartWorkers();
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FQueue.push_back(C);
    }
    FWork.notify_one();
    I = J;
  }
}

void TzqParallelGZipInflateStream::TPipeline::FeedChain(int64_t AUpTo) {
  // The chain's reader never receives a one-byte write in the middle of a
  // member's data when it can be avoided; it copes with one anyway.
  while (FFed < AUpTo) {
    const int64_t N = std::min<int64_t>(AUpTo - FFed, 1 << 20);
    FChain.Write(FIn.data() + (FFed - FInBase), static_cast<int32_t>(N));
    FFed += N;
  }
}

// Has C decoded: on this thread when no worker has it yet; while a worker
// has it, this thread decodes the chunks after it that nobody has taken.
void TzqParallelGZipInflateStream::TPipeline::RunChunk(const std::shared_ptr<TChunk>& C) {
  std::unique_lock<std::mutex> Guard(FLock);
  while (!C->Done) {
    std::shared_ptr<TChunk> Job;
    if (!C->Claimed) {
      Job = C;
    } else {
      for (const auto& Later : FChunks)
        if (!Later->Claimed) {
          Job = Later;
          break;
        }
    }
    if (!Job) {
      FDone.wait(Guard, [&] { return C->Done; });
      return;
    }
    Job->Claimed = true;
    Guard.unlock();
    DecodeChunk(*Job);
    Guard.lock();
    Job->Done = true;
  }
}

// The chain stands at C's start on a block boundary, and C decoded into
// exactly what the chain would decode next.
void TzqParallelGZipInflateStream::TPipeline::TakeOver(TChunk& C) {
  // The history: the chunk's last 32 KiB, completed from before it.
  uint8_t History[HistorySize];
  const auto Own = static_cast<int32_t>(std::min<int64_t>(C.OutputLength, HistorySize));
  int32_t Count = FChain.CopyMemberHistory(History, HistorySize - Own);
  std::memcpy(History + Count, C.Output.get() + (C.OutputLength - Own), static_cast<size_t>(Own));
  Count += Own;
  for (int64_t Done = 0; Done < C.OutputLength;) {
    const auto N = static_cast<int32_t>(std::min<int64_t>(C.OutputLength - Done, 1 << 30));
    FTarget->WriteBuffer(C.Output.get() + Done, N);
    Done += N;
  }
  FChain.ResumeData(C.Crc, C.OutputLength, History, Count, 0);
  FFed = C.End;
  ++FChunksTaken;
}

// Moves the chain on: through the gaps between chunks by itself, and at
// each chunk's start either over the chunk (taken over) or through it.
// Chunks wait to be taken over until enough are in flight to keep every
// thread busy, or too much input is held, or the input has ended.
void TzqParallelGZipInflateStream::TPipeline::Pump(bool AFinal) {
  const int64_t End = FInBase + static_cast<int64_t>(FIn.size());
  const size_t Limit = static_cast<size_t>(std::min(ChunksPerThread * FThreads, MaxChunksWaiting));
  for (;;) {
    LaunchChunks();
    while (!FMarks.empty() && FMarks.front() < FFed) FMarks.pop_front();
    if (FChunks.empty()) {
      // Nothing ahead: the chain goes on to the first mark, or as far as no
      // mark can begin in bytes not seen yet.
      int64_t UpTo = End;
      if (!FMarks.empty()) UpTo = FMarks.front();
      else if (!AFinal) UpTo = End - (MarkSize - 1);
      if (UpTo > FFed) FeedChain(UpTo);
      FLaunchedTo = std::max(FLaunchedTo, FFed);
      if (AFinal && FMarks.empty()) return;
      if (!AFinal) return;
      // At the last mark with the input ended: no chunk can start there.
      if (!FMarks.empty() && FMarks.front() <= FFed) FMarks.pop_front();
      continue;
    }
    std::shared_ptr<TChunk> C = FChunks.front();
    bool Ready;
    {
      std::lock_guard<std::mutex> Guard(FLock);
      Ready = C->Done;
    }
    if (!AFinal && !Ready && FChunks.size() < Limit && End - FFed < MaxBufferedInput) {
      // Let the workers get ahead; the chain catches up to the first chunk.
      if (FFed < C->Start) FeedChain(C->Start);
      return;
    }
    if (FFed < C->Start) FeedChain(C->Start);
    FChunks.pop_front();
    if (FFed == C->Start && FChain.AtDataBlockBoundary()) {
      RunChunk(C);
      if (C->Good) TakeOver(*C);
      ReleaseOutput(*C);
    } else {
      // The chain decodes the chunk's bytes itself; a worker that has it
      // drops the result.
      std::lock_guard<std::mutex> Guard(FLock);
      C->Claimed = true;
    }
  }
}

void TzqParallelGZipInflateStream::TPipeline::Finish() {
  Pump(true);
  StopWorkers();
  FChain.Finish();
}

void TzqParallelGZipInflateStream::TPipeline::StartWorkers() {
  const int32_t Count = FThreads - 1;  // the caller's thread decodes too
  try {
    for (int32_t I = 0; I < Count; ++I) FWorkers.emplace_back([this] { WorkerLoop(); });
  } catch (const std::system_error& E) {
    StopWorkers();
    throw Exception("cannot start " + std::to_string(Count) + " threads: " + E.code().message());
  }
}

void TzqParallelGZipInflateStream::TPipeline::WorkerLoop() {
  std::unique_lock<std::mutex> Guard(FLock);
  for (;;) {
    FWork.wait(Guard, [this] { return FStop || !FQueue.empty(); });
    if (FStop) return;
    std::shared_ptr<TChunk> C = FQueue.front();
    FQueue.pop_front();
    if (C->Claimed) continue;
    C->Claimed = true;
    Guard.unlock();
    DecodeChunk(*C);
    Guard.lock();
    C->Done = true;
    FDone.notify_all();
  }
}

void TzqParallelGZipInflateStream::TPipeline::StopWorkers() noexcept {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FStop = true;
    FQueue.clear();
  }
  FWork.notify_all();
  for (std::thread& T : FWorkers) T.join();
  FWorkers.clear();
}

// ------------------------------------------------------------ the stream

TzqParallelGZipInflateStream::TzqParallelGZipInflateStream(TStream* ADestination, int32_t AThreads) {
  if (!ADestination || AThreads < 0 || AThreads > TzqParallelGZipDeflateStream::MaxThreads)
    RaiseZLibError(zqErrArgumentRange);
  int32_t Threads = AThreads;
  if (Threads == 0) Threads = static_cast<int32_t>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1,
                                                                       TzqParallelGZipDeflateStream::MaxThreads));
  FPipeline = std::make_unique<TPipeline>(ADestination, Threads);
}

TzqParallelGZipInflateStream::~TzqParallelGZipInflateStream() = default;

int32_t TzqParallelGZipInflateStream::Read(void*, int32_t) { return 0; }

int64_t TzqParallelGZipInflateStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  return FilterSeek(FPosition, Offset, Origin);
}

int32_t TzqParallelGZipInflateStream::Write(const void* Buffer, int32_t Count) {
  if (Count < 0 || (Count > 0 && !Buffer)) RaiseZLibError(zqErrArgumentRange);
  if (FFailure) std::rethrow_exception(FFailure);
  if (FEnded) RaiseZLibError(zqErrInvalidState);
  if (Count == 0) return 0;
  try {
    if (FPipeline->FThreads <= 1) FPipeline->FChain.Write(Buffer, Count);
    else FPipeline->Take(static_cast<const uint8_t*>(Buffer), Count);
  } catch (...) {
    FFailure = std::current_exception();
    FPipeline->StopWorkers();
    throw;
  }
  FPosition = Wrap32(FPosition, Count);
  return Count;
}

void TzqParallelGZipInflateStream::Finish() {
  if (FFailure) std::rethrow_exception(FFailure);
  if (FEnded) return;
  FEnded = true;
  try {
    if (FPipeline->FThreads <= 1) FPipeline->FChain.Finish();
    else FPipeline->Finish();
  } catch (...) {
    FFailure = std::current_exception();
    FPipeline->StopWorkers();
    throw;
  }
}

uint8_t TzqParallelGZipInflateStream::MemberMethod() const { return FPipeline->FChain.MemberMethod(); }
uint8_t TzqParallelGZipInflateStream::MemberFlags() const { return FPipeline->FChain.MemberFlags(); }
uint16_t TzqParallelGZipInflateStream::StoredHeaderCrc() const { return FPipeline->FChain.StoredHeaderCrc(); }
uint16_t TzqParallelGZipInflateStream::ComputedHeaderCrc() const { return FPipeline->FChain.ComputedHeaderCrc(); }
int32_t TzqParallelGZipInflateStream::MemberCount() const { return FPipeline->FChain.MemberCount(); }
int64_t TzqParallelGZipInflateStream::TrailingBytes() const { return FPipeline->FChain.TrailingBytes(); }
bool TzqParallelGZipInflateStream::TrailingNonZero() const { return FPipeline->FChain.TrailingNonZero(); }
bool TzqParallelGZipInflateStream::HeaderParsed() const { return FPipeline->FChain.HeaderParsed(); }
const TzqGZipHeader& TzqParallelGZipInflateStream::Header() const { return FPipeline->FChain.Header(); }
int64_t TzqParallelGZipInflateStream::ChunksTaken() const { return FPipeline->FChunksTaken; }

}  // namespace zq
