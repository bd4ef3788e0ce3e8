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
// queue, compress them and mark them done. A pool of blocks bounds memory:
// when every block is in flight, the caller waits for the oldest one, writes
// it and reuses it. With one thread there are no workers: blocks are
// compressed on the caller's thread when they are handed over, which gives
// the same bytes; a member that fits in one block is compressed that way too.
//
// Memory. The pool's size is fixed up front from each block's worst case, so
// that the budget holds however the data compresses; what a block actually
// takes follows its data. Its input room doubles as bytes arrive, up to a
// whole block with its history. Its output is a list of chunks, each as
// large as all before it, so a growing output is never copied, and cut to
// what the block's data can compress to, so a one-byte member gets a chunk
// of about a kilobyte. Blocks are reused with their room and chunks, which
// therefore are allocated only while the pool fills up. Deflaters (most of a
// worker's memory) are shared the same way: a worker takes an idle one with
// its block and returns it after, so there are never more of them than
// blocks being compressed at once.
//
// The index. Every block start is a place where decoding can begin: the
// block before it ended with a flush, so it lies on a byte boundary between
// deflate blocks, and what the block's back-references reach is the history
// it was compressed with. So an index comes nearly free. The caller's thread
// marks the blocks whose start is due to be a point as it cuts the input;
// the worker that compresses such a block also decodes the first 32 KiB of
// its output with a match observer, to keep only the history bytes the data
// refers to (as an index built by decoding keeps them; the rest are zeroed
// and cost almost nothing stored); and the caller's thread records the point
// as it writes the block, in order, when the compressed offset, the CRC-32
// of the data before it and the data's size are known. The member's bytes
// do not change.
//
// Failure. A worker catches whatever compressing a block raises and stores
// it in the block; the caller raises it when that block's turn comes to be
// written. Any failure stops the pipeline: the workers are told to stop,
// finish the block in their hands, and are joined; blocks still queued are
// dropped with the pool.
#include "zqParallelGZip.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zqChecksum.h"
#include "zqByteOrder.h"
#include "zqDeflate.h"
#include "zqFilterStreamImpl.h"
#include "zqGZipIndex.h"
#include "zqGZipIndexImpl.h"
#include "zqInflate.h"
#include "zqZLibStreams.h"
#include "zqThreadImpl.h"

namespace zq {

namespace {

constexpr int32_t HistorySize = 32 * 1024;
constexpr int32_t BlocksPerWorker = 2;
// Input room starts here and doubles.
constexpr size_t MinInputRoom = 64 * 1024;
// Output chunks lie between these sizes.
constexpr int64_t MinOutputChunk = 16 * 1024;
constexpr int64_t MaxOutputChunk = 4 * 1024 * 1024;

static_assert(TzqParallelGZipDeflateStream::MinBlockSize >= HistorySize,
              "a block must hold the whole history of the block after it");

// The most compressed bytes DataLength bytes are expected to need. Data that
// does not compress goes out in stored blocks of up to 64 KiB at 5 bytes of
// framing each, and the flush or the final block adds a few bytes; the
// margin here is several times that. It sizes the output chunks and counts
// in the budget; a block that somehow needs more still gets it.
constexpr int64_t OutputBound(int64_t DataLength) { return DataLength + DataLength / 1024 + 1024; }

// A block at its largest: its input with history, and its output.
constexpr int64_t WorstBlockBytes(int64_t BlockSize) { return HistorySize + BlockSize + OutputBound(BlockSize); }

static_assert(2 * WorstBlockBytes(TzqParallelGZipDeflateStream::MaxBlockSize) <=
                  TzqParallelGZipDeflateStream::MemoryBudget + 1024 * 1024,
              "the two blocks the pipeline cannot do without stay about within the budget");

// About every IndependentSpan bytes of input, a block starts without
// history, and the block before it ends with a second empty stored block
// after its flush, so the member holds 00 00 FF FF 00 00 00 FF FF on a byte
// boundary right before it. A reader can start decoding there with an
// empty window, on another core, and knows where to look; the cost is one
// block's worth of lost history and five bytes per span, under 0.05 %.
constexpr int64_t IndependentSpan = 4 * 1024 * 1024;
constexpr uint8_t IndependenceMark[5] = {0x00, 0x00, 0x00, 0xFF, 0xFF};

// How many blocks the pool may hold: two per worker and the one being
// filled, as far as the budget allows, and never fewer than the two the
// pipeline needs (the block being filled takes its history from the one
// before, which must still be there).
int32_t PoolLimit(int32_t Threads, int32_t BlockSize) {
  const int64_t Wanted = Threads > 1 ? int64_t{BlocksPerWorker} * Threads + 1 : 2;
  const int64_t Affordable = TzqParallelGZipDeflateStream::MemoryBudget / WorstBlockBytes(BlockSize);
  return static_cast<int32_t>(std::clamp<int64_t>(Affordable, 2, Wanted));
}

// One block of input and, once compressed, its piece of the member.
struct TBlock {
  std::vector<uint8_t> Input;  // history, then data; room reserved as they arrive
  int32_t HistoryLength = 0;
  int32_t DataLength = 0;
  bool Last = false;
  bool Marked = false;  // the next block starts without history: mark the end
  bool Point = false;   // its start is an access point of the index
  // For a point: the history with the bytes the block's first 32 KiB do not
  // refer to zeroed.
  std::vector<uint8_t> PointHistory;
  // The compressed bytes fill the chunks in order; the chunks stay with
  // the block for its next use.
  std::vector<TzqByteArray> Output;
  int32_t OutputLength = 0;
  uint32_t Crc = 0;
  bool Done = false;  // guarded by the pipeline's lock once handed to a worker
  std::exception_ptr Error;
};

// Appends N bytes to B's input, doubling its room as needed. Room for more
// than half a block becomes room for all of AFull, a whole block with its
// history, so that a block grown on the first block of a member (which has
// no history) needs no second step when it is reused.
void AppendInput(TBlock& B, const uint8_t* P, size_t N, size_t AFull) {
  std::vector<uint8_t>& In = B.Input;
  if (In.size() + N > In.capacity()) {
    const size_t Room = std::max({In.size() + N, 2 * In.capacity(), MinInputRoom});
    In.reserve(Room > AFull / 2 ? AFull : Room);
  }
  In.insert(In.end(), P, P + N);
}

// Appends N bytes after the compressed bytes of B, in the chunks that
// follow them, adding a chunk when they run out.
void AppendOutput(TBlock& B, const uint8_t* P, int32_t N) {
  int32_t Skip = B.OutputLength;
  for (size_t I = 0; N > 0; ++I) {
    if (I == B.Output.size()) B.Output.emplace_back(static_cast<int32_t>(MinOutputChunk));
    TzqByteArray& Chunk = B.Output[I];
    if (Skip >= Chunk.Length()) {
      Skip -= Chunk.Length();
      continue;
    }
    const int32_t Take = std::min(N, Chunk.Length() - Skip);
    std::memcpy(Chunk.data() + Skip, P, static_cast<size_t>(Take));
    B.OutputLength += Take;
    P += Take;
    N -= Take;
    Skip = 0;
  }
}

// Marks the history bytes a back-reference copies, for a decoder started
// at a block with HistoryLength bytes of history (output position 0 is the
// block's first byte).
class THistoryUse : public TzqInflater::TzqMatchObserver {
public:
  THistoryUse(std::vector<uint8_t>& AUsed, int32_t AHistoryLength) : FUsed(AUsed), FHistoryLength(AHistoryLength) {}
  void Match(int64_t Position, int32_t Distance, int32_t Length) override {
    const int64_t From = std::max<int64_t>(Position - Distance, -FHistoryLength);
    const int64_t To = std::min<int64_t>(Position - Distance + Length, 0);
    if (From < To)
      std::fill(FUsed.begin() + (FHistoryLength + From), FUsed.begin() + (FHistoryLength + To), uint8_t{1});
  }

private:
  std::vector<uint8_t>& FUsed;
  int32_t FHistoryLength;
};

// Fills B.PointHistory, the 32 KiB before the block, from B's history and
// compressed output: only a back-reference within 32 KiB of the block's
// start can reach before it, and a block other than the last is at least
// that long, so decoding that much of the block tells every history byte a
// reader starting there needs. A block compressed without history uses
// none: its point's history is all zeros. (A point is never a member's
// first block, so 32 KiB of output always lie before it.)
void KeepUsedHistory(TBlock& B) {
  const int32_t Length = B.HistoryLength;
  B.PointHistory.assign(static_cast<size_t>(HistorySize), 0);
  if (Length == 0) return;
  std::copy(B.Input.begin(), B.Input.begin() + Length, B.PointHistory.begin() + (HistorySize - Length));
  std::vector<uint8_t> Used(static_cast<size_t>(Length), 0);
  THistoryUse Observer(Used, Length);
  TzqInflater Inf(true);
  Inf.StartAt(B.Input.data(), Length, 0);
  Inf.SetMatchObserver(&Observer);
  std::vector<uint8_t> Scratch(HistorySize);
  int32_t Left = B.OutputLength;
  for (size_t I = 0; Left > 0 && Inf.TotalOut() < HistorySize; ++I) {
    const int32_t N = std::min(Left, B.Output[I].Length());
    Left -= N;
    Inf.SetInput(B.Output[I].data(), 0, N);
    while (Inf.TotalOut() < HistorySize &&
           Inf.Inflate(Scratch.data(), 0, static_cast<int32_t>(HistorySize - Inf.TotalOut())) > 0) {
    }
  }
  for (int32_t I = 0; I < Length; ++I)
    if (!Used[static_cast<size_t>(I)]) B.PointHistory[static_cast<size_t>(HistorySize - Length + I)] = 0;
}

// Compresses B into B.Output with D, which may have compressed other blocks
// before: Reset makes it a fresh stream.
void CompressBlock(TzqDeflater& D, TBlock& B) {
  const uint8_t* In = B.Input.data();
  D.Reset();
  if (B.HistoryLength > 0) D.SetDictionary(In, 0, B.HistoryLength);
  D.SetInput(In, B.HistoryLength, B.DataLength);
  if (B.Last) D.Finish();
  else D.Flush();
  const int64_t Bound = OutputBound(B.DataLength);
  int64_t Room = 0;  // in the chunks before I
  B.OutputLength = 0;
  for (size_t I = 0;; ++I) {
    if (I == B.Output.size()) {
      int64_t Length = std::clamp(Room, MinOutputChunk, MaxOutputChunk);
      if (Room < Bound) Length = std::min(Length, Bound - Room);
      B.Output.emplace_back(static_cast<int32_t>(Length));
    }
    TzqByteArray& Chunk = B.Output[I];
    const int32_t N = D.Deflate(Chunk, 0, Chunk.Length());
    B.OutputLength += N;
    Room += Chunk.Length();
    if (N < Chunk.Length()) break;
  }
  if (B.Last ? !D.Finished() : !D.NeedsInput()) RaiseZLibError(zqErrDeflateInput);
  // After the flush the output is on a byte boundary: the mark is one more
  // empty stored block, header byte included.
  if (B.Marked) AppendOutput(B, IndependenceMark, sizeof(IndependenceMark));
  B.Crc = Crc32Update(0, In + B.HistoryLength, static_cast<size_t>(B.DataLength));
  if (B.Point) KeepUsedHistory(B);
}

std::unique_ptr<TzqDeflater> NewCompressor(int32_t ALevel, TzqCompressionStrategy AStrategy) {
  auto D = std::make_unique<TzqDeflater>(ALevel, true);
  D->SetStrategy(AStrategy);
  return D;
}

}  // namespace

// ---------------------------------------------------------------- pipeline

struct TzqParallelGZipDeflateStream::TPipeline {
  TPipeline(TStream* ATarget, int32_t ALevel, TzqCompressionStrategy AStrategy, int32_t AThreads, int32_t ABlockSize,
            int64_t AHeaderBytes)
      : FTarget(ATarget),
        FLevel(ALevel),
        FStrategy(AStrategy),
        FThreads(AThreads),
        FBlockSize(ABlockSize),
        FPoolLimit(PoolLimit(AThreads, ABlockSize)),
        FIndependentEvery(std::max<int64_t>(1, IndependentSpan / ABlockSize)),
        FWrittenBytes(AHeaderBytes) {
    FCurrent = AcquireBlock();
  }
  ~TPipeline() { StopWorkers(); }

  void Take(const uint8_t* P, int32_t N);
  void Finish();
  void StopWorkers() noexcept;
  // Records points into AIndex, which starts with the member's start;
  // AHeader is the member's header, already written.
  void SetIndexOutput(TzqGZipIndex* AIndex, int64_t ASpacing, const std::vector<uint8_t>& AHeader);
  bool Started() const { return FTaken > 0; }

private:
  TBlock* AcquireBlock();
  void StartNextBlock();
  void Submit(TBlock* B);
  void StartWorkers();
  void WorkerLoop();
  bool WriteOldest(bool AWait);
  void RecordPoint(const TBlock& B);
  size_t FullInput() const { return static_cast<size_t>(HistorySize) + static_cast<size_t>(FBlockSize); }

  TStream* const FTarget;
  const int32_t FLevel;
  const TzqCompressionStrategy FStrategy;
  const int32_t FThreads;
  const int32_t FBlockSize;
  const int32_t FPoolLimit;

  std::vector<std::unique_ptr<TBlock>> FPool;
  std::vector<TBlock*> FFree;
  TBlock* FCurrent = nullptr;    // being filled by Take
  std::deque<TBlock*> FInFlight;  // handed over, in input order
  std::unique_ptr<TzqDeflater> FInlineCompressor;

  std::mutex FLock;
  std::condition_variable FWorkReady;  // FQueue gained a block, or FStop
  std::condition_variable FBlockDone;  // a block's Done turned true
  std::deque<TBlock*> FQueue;          // handed over, waiting for a worker
  // Deflaters not in a worker's hands; room for one per worker is reserved
  // before they start, so returning one never allocates.
  std::vector<std::unique_ptr<TzqDeflater>> FIdleCompressors;
  bool FStop = false;
  std::vector<std::thread> FWorkers;

  // Every FIndependentEvery-th block starts without history (see
  // IndependentSpan); blocks started so far after the first.
  const int64_t FIndependentEvery;
  int64_t FBlocksStarted = 0;

  uint32_t FCrc = 0;       // of the blocks written so far
  uint32_t FDataSize = 0;  // every byte taken, modulo 2^32
  int64_t FTaken = 0;      // every byte taken
  // What reached the destination: the member's bytes (its header
  // included) and the data they hold.
  int64_t FWrittenBytes;
  int64_t FWrittenData = 0;

  TzqGZipIndex* FIndexOut = nullptr;
  int64_t FIndexSpacing = 0;
  int64_t FLastPoint = 0;  // data offset of the last point
  TzqGZipIndex::TzqHistoryPacker FHistoryPacker;
};

TBlock* TzqParallelGZipDeflateStream::TPipeline::AcquireBlock() {
  if (FFree.empty()) {
    if (static_cast<int32_t>(FPool.size()) < FPoolLimit) {
      // Empty: it takes room as its data arrives.
      auto B = std::make_unique<TBlock>();
      FFree.push_back(B.get());
      FPool.push_back(std::move(B));
    } else {
      // Every block is in flight: the oldest one makes room.
      WriteOldest(true);
    }
  }
  TBlock* B = FFree.back();
  FFree.pop_back();
  B->Input.clear();
  B->HistoryLength = 0;
  B->DataLength = 0;
  B->Last = false;
  B->Marked = false;
  B->Point = false;
  return B;
}

void TzqParallelGZipDeflateStream::TPipeline::StartNextBlock() {
  TBlock* Next = AcquireBlock();
  TBlock* Full = FCurrent;
  ++FBlocksStarted;
  if (FBlocksStarted % FIndependentEvery != 0) {
    // Full holds a whole block, which is at least as long as the history.
    AppendInput(*Next, Full->Input.data() + Full->Input.size() - HistorySize, HistorySize, FullInput());
    Next->HistoryLength = HistorySize;
  } else {
    Full->Marked = true;
  }
  if (FIndexOut && FTaken >= FLastPoint + FIndexSpacing) {
    Next->Point = true;
    FLastPoint = FTaken;
  }
  FCurrent = Next;
  Submit(Full);
}

void TzqParallelGZipDeflateStream::TPipeline::Take(const uint8_t* P, int32_t N) {
  while (N > 0) {
    if (FCurrent->DataLength == FBlockSize) StartNextBlock();
    const int32_t Count = std::min(N, FBlockSize - FCurrent->DataLength);
    AppendInput(*FCurrent, P, static_cast<size_t>(Count), FullInput());
    FCurrent->DataLength += Count;
    FDataSize += static_cast<uint32_t>(Count);
    FTaken += Count;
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
  if (FIndexOut) {
    uint8_t Trailer[8];
    StoreLE32(Trailer, FCrc);
    StoreLE32(Trailer + 4, FDataSize);
    FIndexOut->FeedCompressed(FWrittenBytes, Trailer, sizeof Trailer);
    FIndexOut->SetEnd(FWrittenBytes + 8, FWrittenData, 1, FWrittenBytes, Trailer);
  }
  StopWorkers();
}

void TzqParallelGZipDeflateStream::TPipeline::SetIndexOutput(TzqGZipIndex* AIndex, int64_t ASpacing,
                                                             const std::vector<uint8_t>& AHeader) {
  FIndexOut = AIndex;
  FIndexSpacing = ASpacing;
  FLastPoint = 0;
  if (!AIndex) return;
  AIndex->Clear();
  AIndex->FSpacing = ASpacing;
  TzqGZipIndex::TzqAccessPoint Start;
  Start.MemberStart = true;
  AIndex->AddPoint(Start, nullptr, 0);
  AIndex->SetFirstHeaderSize(static_cast<int32_t>(AHeader.size()));
  AIndex->FeedCompressed(0, AHeader.data(), AHeader.size());
}

// B is about to be written: the compressed bytes before it, the CRC-32 and
// the size of the data before it are what a reader starting there needs.
void TzqParallelGZipDeflateStream::TPipeline::RecordPoint(const TBlock& B) {
  TzqGZipIndex::TzqAccessPoint P;
  P.Uncompressed = FWrittenData;
  P.CompressedBits = FWrittenBytes * 8;
  P.MemberCrc = FCrc;
  P.MemberSize = FWrittenData;
  P.HistoryLength = HistorySize;
  FIndexOut->AddPointWithHistory(P, B.PointHistory.data(), FHistoryPacker);
}

void TzqParallelGZipDeflateStream::TPipeline::Submit(TBlock* B) {
  B->Done = false;
  B->Error = nullptr;
  FInFlight.push_back(B);
  // Without workers, or for a member of one block, the caller compresses.
  if (FThreads <= 1 || (B->Last && FInFlight.size() == 1 && FWorkers.empty())) {
    if (!FInlineCompressor) FInlineCompressor = NewCompressor(FLevel, FStrategy);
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
  if (B->Point && FIndexOut) RecordPoint(*B);
  int32_t Left = B->OutputLength;
  for (size_t I = 0; Left > 0; ++I) {
    const int32_t N = std::min(Left, B->Output[I].Length());
    FTarget->WriteBuffer(B->Output[I].data(), N);
    // The index's points check the bytes that follow them, compressed and
    // decoded.
    if (FIndexOut)
      FIndexOut->FeedCompressed(FWrittenBytes + (B->OutputLength - Left), B->Output[I].data(), static_cast<size_t>(N));
    Left -= N;
  }
  if (FIndexOut)
    FIndexOut->FeedDecoded(FWrittenData, B->Input.data() + B->HistoryLength, static_cast<size_t>(B->DataLength));
  FCrc = Crc32Combine(FCrc, B->Crc, B->DataLength);
  FWrittenBytes += B->OutputLength;
  FWrittenData += B->DataLength;
  FInFlight.pop_front();
  FFree.push_back(B);
  return true;
}

// Starts as many workers as asked, but no more than blocks can be in flight:
// the others would never have a block to themselves.
void TzqParallelGZipDeflateStream::TPipeline::StartWorkers() {
  const int32_t Count = std::min(FThreads, FPoolLimit);
  FIdleCompressors.reserve(static_cast<size_t>(Count));
  FWorkers.reserve(static_cast<size_t>(Count));
  try {
    for (int32_t I = 0; I < Count; ++I) FWorkers.push_back(StartLibraryThread([this] { WorkerLoop(); }));
  } catch (const std::system_error& E) {
    StopWorkers();
    throw Exception("cannot start " + std::to_string(Count) + " threads: " + E.code().message());
  } catch (...) {
    StopWorkers();
    throw;
  }
}

void TzqParallelGZipDeflateStream::TPipeline::WorkerLoop() {
  for (;;) {
    TBlock* B;
    std::unique_ptr<TzqDeflater> Compressor;
    {
      std::unique_lock<std::mutex> Guard(FLock);
      FWorkReady.wait(Guard, [this] { return FStop || !FQueue.empty(); });
      if (FStop) return;
      B = FQueue.front();
      FQueue.pop_front();
      if (!FIdleCompressors.empty()) {
        Compressor = std::move(FIdleCompressors.back());
        FIdleCompressors.pop_back();
      }
    }
    try {
      if (!Compressor) Compressor = NewCompressor(FLevel, FStrategy);
      CompressBlock(*Compressor, *B);
    } catch (...) {
      B->Error = std::current_exception();
      Compressor.reset();  // its state is unknown
    }
    {
      std::lock_guard<std::mutex> Guard(FLock);
      B->Done = true;
      if (Compressor) FIdleCompressors.push_back(std::move(Compressor));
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
  if (!ADestination || ADeflateLevel < -1 || ADeflateLevel > 12 || AThreads < 0 || AThreads > MaxThreads ||
      ABlockSize < MinBlockSize || ABlockSize > MaxBlockSize)
    RaiseZLibError(zqErrArgumentRange);
  CheckStrategy(AStrategy);
  if (FThreads == 0)
    FThreads =
        static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 1u, static_cast<unsigned>(MaxThreads)));
  // XFL as TzqGZipDeflateStream writes it at the same level.
  TzqGZipHeader Described = AHeader;
  if (ADeflateLevel >= 10 && Described.XFL == 0) Described.XFL = 2;
  FHeader = GZipHeaderBytes(AFlags, Described);
  ADestination->WriteBuffer(FHeader.data(), static_cast<int32_t>(FHeader.size()));
  FPipeline = std::make_unique<TPipeline>(ADestination, ADeflateLevel, AStrategy, FThreads, FBlockSize,
                                          static_cast<int64_t>(FHeader.size()));
}

TzqParallelGZipDeflateStream::~TzqParallelGZipDeflateStream() {
  if (!FFinished && !FFailure && !FAbandoned) {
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
  if (FIndexOutput) FIndexOutput->Clear();
}

int32_t TzqParallelGZipDeflateStream::Write(const void* Buffer, int32_t Count) {
  if (Count < 0 || (Count > 0 && !Buffer)) RaiseZLibError(zqErrArgumentRange);
  if (FFailure) std::rethrow_exception(FFailure);
  if (FFinished || FAbandoned) RaiseZLibError(zqErrInvalidState);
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
  if (FAbandoned) RaiseZLibError(zqErrInvalidState);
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

void TzqParallelGZipDeflateStream::Abandon() noexcept {
  // Dropping the pipeline joins the workers; the blocks go with it unwritten.
  FPipeline.reset();
  FFailure = nullptr;
  FAbandoned = true;
  if (FIndexOutput && !FFinished) FIndexOutput->Clear();
}

void TzqParallelGZipDeflateStream::SetIndexOutput(TzqGZipIndex* AIndex, int64_t ASpacing) {
  if (AIndex && ASpacing < TzqGZipIndex::MinSpacing) RaiseZLibError(zqErrArgumentRange);
  if (FFinished || FAbandoned || FFailure || FPipeline->Started()) RaiseZLibError(zqErrInvalidState);
  FPipeline->SetIndexOutput(AIndex, ASpacing, FHeader);
  FIndexOutput = AIndex;
}

}  // namespace zq
