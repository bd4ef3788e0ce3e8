// zqParallelGZip: one gzip member, compressed by several threads.
//
// Deflate lets a stream be cut anywhere into pieces that decode on their
// own, provided each piece ends on a byte boundary and all but the last
// leave the final-block bit clear. So the input is cut into blocks of a
// fixed size, and each block becomes such a piece, compressed by its own
// deflater in raw mode:
//
//   - the deflater is primed with the 32 KiB of input before the block as
//     its history, so matches reach back across the cut as they would in
//     one stream, and the ratio stays within a fraction of a percent of a
//     single stream's;
//   - every block but the last ends with a flush: its data in non-final
//     blocks, then an empty non-final stored block, whose header bits are
//     padded to a byte and followed by 00 00 FF FF; the last block ends with
//     the final block as usual;
//   - each block's CRC-32 is computed by the thread that compresses it and
//     the member's CRC-32 is combined from them in input order, so the data
//     is read once.
//
// Where the cuts fall depends only on the input length and the block size,
// and what each piece holds only on its data and its history; so the bytes
// are the same for any number of threads, which only decides who compresses.
// A full block waits until a byte beyond it arrives before it goes out,
// because until then it may be the last one.
//
// The pipeline. The caller's thread copies its writes into the block being
// filled (history first, copied from the tail of the block before), hands
// full blocks to a queue, and writes compressed blocks to the destination
// strictly in input order as they complete. Workers take blocks from the
// queue, compress them and mark them done. A fixed pool of blocks, two per
// worker plus the one being filled, bounds memory: when every block is in
// flight, the caller waits for the oldest one, writes it and reuses it. With
// one thread there are no workers: blocks are compressed on the caller's
// thread when they are handed over, which gives the same bytes; a member
// that fits in one block is compressed that way too.
//
// Failure. A worker catches whatever compressing a block raises and stores
// it in the block; the caller raises it when that block's turn comes to be
// written. Any failure stops the pipeline: the workers are told to stop,
// finish the block in their hands, and are joined; blocks still queued are
// dropped with the pool.
#include "zqParallelGZip.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "zqChecksum.h"
#include "zqDeflate.h"
#include "zqFilterStreamImpl.h"
#include "zqZLibStreams.h"

namespace zq {

namespace {

constexpr int32_t HistorySize = 32 * 1024;
constexpr int32_t BlocksPerWorker = 2;

static_assert(TzqParallelGZipDeflateStream::MinBlockSize >= HistorySize,
              "a block must hold the whole history of the block after it");

// One block of input and, once compressed, its piece of the member.
struct TBlock {
  std::vector<uint8_t> Input;  // history, then data
  int32_t HistoryLength = 0;
  int32_t DataLength = 0;
  bool Last = false;
  TzqByteArray Output;
  int32_t OutputLength = 0;
  uint32_t Crc = 0;
  bool Done = false;  // guarded by the pipeline's lock once handed to a worker
  std::exception_ptr Error;
};

// Compresses B into B.Output with D, which may have compressed other blocks
// before: Reset makes it a fresh stream.
void CompressBlock(TzqDeflater& D, TBlock& B) {
  const uint8_t* In = B.Input.data();
  D.Reset();
  if (B.HistoryLength > 0) D.SetDictionary(In, 0, B.HistoryLength);
  D.SetInput(In, B.HistoryLength, B.DataLength);
  if (B.Last) D.Finish();
  else D.Flush();
  B.OutputLength = 0;
  for (;;) {
    // Room for what a block could grow to is set once; a block that
    // compresses worse than stored still gets the room it needs.
    if (B.Output.Length() - B.OutputLength < 1024) B.Output.SetLength(B.Output.Length() + B.Output.Length() / 2 + 4096);
    const int32_t Room = B.Output.Length() - B.OutputLength;
    const int32_t N = D.Deflate(B.Output, B.OutputLength, Room);
    B.OutputLength += N;
    if (N < Room) break;
  }
  if (B.Last ? !D.Finished() : !D.NeedsInput()) RaiseZLibError(zqErrDeflateInput);
  B.Crc = Crc32Update(0, In + B.HistoryLength, static_cast<size_t>(B.DataLength));
}

}  // namespace

// ---------------------------------------------------------------- pipeline

struct TzqParallelGZipDeflateStream::TPipeline {
  TPipeline(TStream* ATarget, int32_t ALevel, TzqCompressionStrategy AStrategy, int32_t AThreads, int32_t ABlockSize)
      : FTarget(ATarget),
        FLevel(ALevel),
        FStrategy(AStrategy),
        FThreads(AThreads),
        FBlockSize(ABlockSize),
        FMaxInFlight(AThreads > 1 ? BlocksPerWorker * AThreads : 1) {
    FCurrent = AcquireBlock();
  }
  ~TPipeline() { StopWorkers(); }

  void Take(const uint8_t* P, int32_t N);
  void Finish();
  void StopWorkers() noexcept;

private:
  TBlock* AcquireBlock();
  void StartNextBlock();
  void Submit(TBlock* B);
  void StartWorkers();
  void WorkerLoop();
  bool WriteOldest(bool AWait);

  TStream* const FTarget;
  const int32_t FLevel;
  const TzqCompressionStrategy FStrategy;
  const int32_t FThreads;
  const int32_t FBlockSize;
  const int32_t FMaxInFlight;

  std::vector<std::unique_ptr<TBlock>> FPool;
  std::vector<TBlock*> FFree;
  TBlock* FCurrent = nullptr;    // being filled by Take
  std::deque<TBlock*> FInFlight;  // handed over, in input order
  std::unique_ptr<TzqDeflater> FInlineCompressor;

  std::mutex FLock;
  std::condition_variable FWorkReady;  // FQueue gained a block, or FStop
  std::condition_variable FBlockDone;  // a block's Done turned true
  std::deque<TBlock*> FQueue;          // handed over, waiting for a worker
  bool FStop = false;
  std::vector<std::thread> FWorkers;

  uint32_t FCrc = 0;       // of the blocks written so far
  uint32_t FDataSize = 0;  // every byte taken, modulo 2^32
};

TBlock* TzqParallelGZipDeflateStream::TPipeline::AcquireBlock() {
  if (FFree.empty()) {
    if (static_cast<int32_t>(FPool.size()) <= FMaxInFlight) {
      auto B = std::make_unique<TBlock>();
      B->Input.resize(static_cast<size_t>(HistorySize) + static_cast<size_t>(FBlockSize));
      B->Output.SetLength(FBlockSize + FBlockSize / 64 + 4096);
      FFree.push_back(B.get());
      FPool.push_back(std::move(B));
    } else {
      // Every block is in flight: the oldest one makes room.
      WriteOldest(true);
    }
  }
  TBlock* B = FFree.back();
  FFree.pop_back();
  B->HistoryLength = 0;
  B->DataLength = 0;
  B->Last = false;
  return B;
}

void TzqParallelGZipDeflateStream::TPipeline::StartNextBlock() {
  TBlock* Next = AcquireBlock();
  TBlock* Full = FCurrent;
  // Full holds a whole block, which is at least as long as the history.
  std::memcpy(Next->Input.data(), Full->Input.data() + Full->HistoryLength + Full->DataLength - HistorySize,
              HistorySize);
  Next->HistoryLength = HistorySize;
  FCurrent = Next;
  Submit(Full);
}

void TzqParallelGZipDeflateStream::TPipeline::Take(const uint8_t* P, int32_t N) {
  while (N > 0) {
    if (FCurrent->DataLength == FBlockSize) StartNextBlock();
    const int32_t Count = std::min(N, FBlockSize - FCurrent->DataLength);
    std::memcpy(FCurrent->Input.data() + FCurrent->HistoryLength + FCurrent->DataLength, P,
                static_cast<size_t>(Count));
    FCurrent->DataLength += Count;
    FDataSize += static_cast<uint32_t>(Count);
    P += Count;
    N -= Count;
  }
  while (WriteOldest(false)) {
  }
}

void TzqParallelGZipDeflateStream::TPipeline::Finish() {
  TBlock* B = FCurrent;
  FCurrent = nullptr;
  B->Last = true;
  Submit(B);
  while (WriteOldest(true)) {
  }
  WriteGZipTrailer(*FTarget, FCrc, FDataSize);
  StopWorkers();
}

void TzqParallelGZipDeflateStream::TPipeline::Submit(TBlock* B) {
  B->Done = false;
  B->Error = nullptr;
  FInFlight.push_back(B);
  // Without workers, or for a member of one block, the caller compresses.
  if (FThreads <= 1 || (B->Last && FInFlight.size() == 1 && FWorkers.empty())) {
    if (!FInlineCompressor) {
      FInlineCompressor = std::make_unique<TzqDeflater>(FLevel, true);
      FInlineCompressor->SetStrategy(FStrategy);
    }
    CompressBlock(*FInlineCompressor, *B);
    B->Done = true;
    return;
  }
  if (FWorkers.empty()) StartWorkers();
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FQueue.push_back(B);
  }
  FWorkReady.notify_one();
}

// Writes the oldest block in flight when it is done (waiting for it with
// AWait) and returns whether it did.
bool TzqParallelGZipDeflateStream::TPipeline::WriteOldest(bool AWait) {
  if (FInFlight.empty()) return false;
  TBlock* B = FInFlight.front();
  {
    std::unique_lock<std::mutex> Guard(FLock);
    if (!B->Done) {
      if (!AWait) return false;
      FBlockDone.wait(Guard, [B] { return B->Done; });
    }
  }
  if (B->Error) std::rethrow_exception(B->Error);
  FTarget->WriteBuffer(B->Output.data(), B->OutputLength);
  FCrc = Crc32Combine(FCrc, B->Crc, B->DataLength);
  FInFlight.pop_front();
  FFree.push_back(B);
  return true;
}

void TzqParallelGZipDeflateStream::TPipeline::StartWorkers() {
  FWorkers.reserve(static_cast<size_t>(FThreads));
  try {
    for (int32_t I = 0; I < FThreads; ++I) FWorkers.emplace_back([this] { WorkerLoop(); });
  } catch (...) {
    StopWorkers();
    throw;
  }
}

void TzqParallelGZipDeflateStream::TPipeline::WorkerLoop() {
  std::unique_ptr<TzqDeflater> Compressor;
  for (;;) {
    TBlock* B;
    {
      std::unique_lock<std::mutex> Guard(FLock);
      FWorkReady.wait(Guard, [this] { return FStop || !FQueue.empty(); });
      if (FStop) return;
      B = FQueue.front();
      FQueue.pop_front();
    }
    try {
      if (!Compressor) {
        Compressor = std::make_unique<TzqDeflater>(FLevel, true);
        Compressor->SetStrategy(FStrategy);
      }
      CompressBlock(*Compressor, *B);
    } catch (...) {
      B->Error = std::current_exception();
      Compressor.reset();
    }
    {
      std::lock_guard<std::mutex> Guard(FLock);
      B->Done = true;
    }
    FBlockDone.notify_one();
  }
}

void TzqParallelGZipDeflateStream::TPipeline::StopWorkers() noexcept {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FStop = true;
  }
  FWorkReady.notify_all();
  for (std::thread& T : FWorkers) {
    if (!T.joinable()) continue;
    try {
      T.join();
    } catch (...) {
      // Joining a running thread of ours cannot fail; if the system says
      // otherwise there is nothing better to do than go on.
    }
  }
  FWorkers.clear();
}

// ------------------------------------------------------------------ stream

TzqParallelGZipDeflateStream::TzqParallelGZipDeflateStream(TStream* ADestination, TzqCompressionLevel ALevel,
                                                           TzqCompressionStrategy AStrategy, int32_t AFlags,
                                                           int32_t AThreads, int32_t ABlockSize)
    : TzqParallelGZipDeflateStream(ADestination, DeflateLevelOf(ALevel), AStrategy, AFlags, AThreads, ABlockSize) {}

TzqParallelGZipDeflateStream::TzqParallelGZipDeflateStream(TStream* ADestination, int32_t ADeflateLevel,
                                                           TzqCompressionStrategy AStrategy, int32_t AFlags,
                                                           int32_t AThreads, int32_t ABlockSize)
    : TzqParallelGZipDeflateStream(ADestination, ADeflateLevel, AStrategy, AFlags, TzqGZipHeader(), AThreads,
                                   ABlockSize) {}

TzqParallelGZipDeflateStream::TzqParallelGZipDeflateStream(TStream* ADestination, int32_t ADeflateLevel,
                                                           TzqCompressionStrategy AStrategy, int32_t AFlags,
                                                           const TzqGZipHeader& AHeader, int32_t AThreads,
                                                           int32_t ABlockSize)
    : FThreads(AThreads), FBlockSize(ABlockSize) {
  if (!ADestination || ADeflateLevel < -1 || ADeflateLevel > 9 || AThreads < 0 || AThreads > MaxThreads ||
      ABlockSize < MinBlockSize || ABlockSize > MaxBlockSize)
    RaiseZLibError(zqErrArgumentRange);
  CheckStrategy(AStrategy);
  if (FThreads == 0)
    FThreads =
        static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(MaxThreads)));
  const std::vector<uint8_t> Header = GZipHeaderBytes(AFlags, AHeader);
  ADestination->WriteBuffer(Header.data(), static_cast<int32_t>(Header.size()));
  FPipeline = std::make_unique<TPipeline>(ADestination, ADeflateLevel, AStrategy, FThreads, FBlockSize);
}

TzqParallelGZipDeflateStream::~TzqParallelGZipDeflateStream() {
  if (!FFinished && !FFailure) {
    try {
      Finish();
    } catch (...) {
      // A destructor must not throw; callers who need to know call Finish.
    }
  }
  FPipeline.reset();
}

// After a failure the blocks no longer describe what reached the
// destination, so the pipeline goes, joining its threads.
void TzqParallelGZipDeflateStream::Fail() {
  FFailure = std::current_exception();
  FPipeline.reset();
}

int32_t TzqParallelGZipDeflateStream::Write(const void* Buffer, int32_t Count) {
  if (Count < 0 || (Count > 0 && !Buffer)) RaiseZLibError(zqErrArgumentRange);
  if (FFailure) std::rethrow_exception(FFailure);
  if (FFinished) RaiseZLibError(zqErrInvalidState);
  if (Count == 0) return 0;
  try {
    FPipeline->Take(static_cast<const uint8_t*>(Buffer), Count);
  } catch (...) {
    Fail();
    throw;
  }
  FPosition = Wrap32(FPosition, Count);
  return Count;
}

int32_t TzqParallelGZipDeflateStream::Read(void*, int32_t) { return 0; }

int64_t TzqParallelGZipDeflateStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  return FilterSeek(FPosition, Offset, Origin);
}

void TzqParallelGZipDeflateStream::Finish() {
  if (FFailure) std::rethrow_exception(FFailure);
  if (FFinished) return;
  try {
    FPipeline->Finish();
  } catch (...) {
    Fail();
    throw;
  }
  FFinished = true;
  FPipeline.reset();
}

}  // namespace zq
