// zqParallelGZipReader: the sequential reader, with stretches decoded ahead.
//
// The caller's thread runs an ordinary TzqGZipInflateStream (the chain) over
// the compressed bytes, in order. Ahead of it, the input is cut into chunks
// that workers decode:
// - where the input has the bytes 00 00 FF FF 00 00 00 FF FF (two empty
//   stored blocks, after which a blocked member starts a stretch that needs
//   no history), chunks run from such a mark to a later one and are decoded
//   as independent;
// - elsewhere, chunks are stretches of a fixed compressed size; a worker
//   searches the first for a plausible block start and decodes from there
//   with the 32 KiB before it unknown (zqChunkInflateImpl.h), up to the first
//   block end at or past the chunk's end.
//
// The chain moves from block boundary to block boundary. Standing at one,
// with the member's output before it known, it takes over a chunk only when
// the chunk's decoding began exactly there: decoding is a function of the
// bits and the history, so the chunk's usable part, its markers replaced by
// the history's bytes, is exactly what the sequential reader would write
// next. Where no chunk begins at the chain's boundary (a gap before the
// first chunk, a block start the search missed or guessed wrong, a usable
// part cut short), the caller's thread decodes from the boundary itself,
// with the history known, by the same inflater the chain uses, up to the
// next chunk, and takes that over the same way. When even that cannot move
// on (the member's last block, damage, a block too big to hold), the chain
// reads the bytes itself up to the next member's data, raising the
// sequential reader's errors after writing the sequential reader's bytes.
//
// The caller's thread also decodes chunks itself when it would otherwise
// wait for one, so that n threads means n decoders.
#include "zqParallelGZipReader.h"

#include <time.h>
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "zqChecksum.h"
#include "zqChunkInflateImpl.h"
#include "zqDeflate.h"
#include "zqFilterStreamImpl.h"
#include "zqGZipIndex.h"
#include "zqGZipIndexImpl.h"
#include "zqInflate.h"
#include "zqParallelGZip.h"
#include "zqThreadImpl.h"

namespace zq {

namespace {

constexpr uint8_t Mark[9] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF};
constexpr int64_t MarkSize = sizeof(Mark);
// Chunks between marks shorter than this (compressed) are joined to the
// next, and no chunk spans more than MaxMarksPerChunk marks, which bounds
// what one expands to for blocked members (a mark every 4 MiB of input).
constexpr int64_t MinChunkInput = 256 * 1024;
constexpr int32_t MaxMarksPerChunk = 4;
// How far past its end a chunk's input reaches, for the block that
// straddles the end.
constexpr int64_t Overhang = 512 * 1024;
constexpr int32_t HistorySize = TzqOutputWindow::WindowSize;  // what back-references reach
constexpr int32_t ChunksPerThread = 2;
// The longest chunk between two index points (at least four chunks' size).
constexpr int64_t MaxIndexChunkInput = 8 * 1024 * 1024;
// However many threads, no more chunks than this wait at once.
constexpr int32_t MaxChunksWaiting = 32;
// A chunk's room: symbols with markers (two bytes each) and bytes after
// them, MaxChunkOutput bytes in all.
constexpr int64_t RoomSymbols = TzqParallelGZipInflateStream::MaxChunkOutput / 2;

// Rooms and held input are large buffers filled from the front: where the
// system offers huge pages on request, they take them, so that filling one
// faults once per 2 MiB rather than once per 4 KiB (a fresh room's faults
// cost a worker about half the time of decoding into it).
struct TLargeFree {
  void operator()(void* P) const noexcept { std::free(P); }
};
template <typename T>
using TLarge = std::unique_ptr<T[], TLargeFree>;
template <typename T>
TLarge<T> NewLarge(size_t ACount) {
  constexpr size_t HugePage = size_t{2} << 20;
  const size_t Bytes = (ACount * sizeof(T) + HugePage - 1) / HugePage * HugePage;
  void* P = std::aligned_alloc(HugePage, Bytes);
  if (!P) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  madvise(P, Bytes, MADV_HUGEPAGE);
#endif
  return TLarge<T>(static_cast<T*>(P));
}

using TRoom = TLarge<uint16_t>;
TRoom NewRoom() { return NewLarge<uint16_t>(static_cast<size_t>(RoomSymbols)); }

// Where the compressed input is held. Chunks read their bytes in place, so
// a block's bytes never move while a chunk holds it: dropping the bytes no
// longer needed moves the rest to the front of a block nobody else holds.
struct TInputBlock {
  explicit TInputBlock(int64_t ACapacity) : Data(NewLarge<uint8_t>(static_cast<size_t>(ACapacity))), Capacity(ACapacity) {}
  TLarge<uint8_t> Data;
  int64_t Capacity;
};

// One stretch of compressed bytes and, once decoded, its usable part.
struct TChunk {
  int64_t Start = 0;  // absolute offsets in the compressed input
  int64_t End = 0;
  int64_t EndBit = 0;  // where the chunk should end: End * 8, or an index point's offset
  bool Independent = false;  // begins at a mark
  // Begins at an index point, decoded with the point's history; which of
  // its bytes the data used, so they can be checked against the real ones.
  bool FromIndex = false;
  std::vector<uint8_t> History;
  std::vector<uint64_t> WindowUse;
  // From Start, Overhang past End where it had arrived, in a block of
  // input the chunk holds.
  std::shared_ptr<const TInputBlock> InputBlock;
  const uint8_t* Input = nullptr;
  int64_t InputSize = 0;
  TRoom Room;  // RoomSymbols, touched as used
  TzqChunkDecode Job;
  int64_t StartBit = -1;  // absolute; -1: no block start found
  // Set by the chain to make a worker give the chunk up; how far the
  // worker has come (a bit of Input, -1 while it searches) and since when
  // it decodes (steady clock, ns), for the chain to judge whether waiting
  // for it pays.
  std::atomic<bool> Cancel{false};
  std::atomic<int64_t> Progress{-1};
  std::atomic<int64_t> DecodeBegan{0};
  std::atomic<int64_t> DecodeFrom{-1};
  // Guarded by the lock:
  bool Claimed = false;   // a decoder has it
  bool Done = false;
  bool ByWorker = false;  // decoded by a worker
  bool Dropped = false;   // no longer among the pipeline's chunks
  bool Abandoned = false;  // the chain gave up waiting and decoded it itself
  // The chain stopped the worker to take over what it had done (written by
  // the worker only under a test's block count, see DecodeChunk).
  bool Cut = false;
  bool Counted = false;    // the chain went on from its boundary to its start once (chain only)
  int64_t Began = 0;      // when a worker claimed it (steady clock, ns)
  int64_t CpuNs = 0;      // the worker's thread CPU time and wall time on it
  int64_t WallNs = 0;
  // A run of whole members from Start to End instead of a stretch inside
  // one: decoded as the sequential reader decodes them, into Out; MembersOk
  // where they were members to the last byte, MemberCount of them, the
  // last ending with Trailer.
  bool Members = false;
  bool MembersOk = false;
  int32_t MemberCount = 0;
  uint8_t Trailer[8] = {};
  uint8_t Fixed[10] = {};  // the last member's fixed header bytes
  // A run found by the gzip magic (its members state no size): it begins
  // at a magic and ends where the worker found a member's end at a magic
  // at or after Target (or at its input's end, where InputToEnd).
  bool Found = false;
  bool InputToEnd = false;
  int64_t Target = 0;
  std::unique_ptr<TMemoryStream> Out;
};

// Where the first gzip magic with the deflate method (1F 8B 08) begins in
// the N bytes at P, or -1.
int64_t NextMagic(const uint8_t* P, int64_t N) {
  for (int64_t I = 0; I + 3 <= N;) {
    const void* F = std::memchr(P + I, 0x1F, static_cast<size_t>(N - 2 - I));
    if (!F) return -1;
    I = static_cast<const uint8_t*>(F) - P;
    if (P[I + 1] == 0x8B && P[I + 2] == 8) return I;
    ++I;
  }
  return -1;
}

// The size of the member whose header begins at P, as its header states it
// in a BC subfield (bgzip's: BSIZE + 1); 0 where P begins no such header,
// -1 where the N bytes there end before the subfield does.
int64_t StatedMemberSize(const uint8_t* P, int64_t N) {
  constexpr int64_t Fixed = 12;  // the ten fixed bytes and XLEN
  if (N < 4) return -1;  // too few bytes to tell
  if (P[0] != 0x1F || P[1] != 0x8B || P[2] != 8 || (P[3] & 4) == 0) return 0;
  if (N < Fixed) return -1;
  const int64_t ExtraEnd = Fixed + (P[10] | (P[11] << 8));
  if (N < ExtraEnd) return -1;
  for (int64_t I = Fixed; I + 4 <= ExtraEnd;) {
    const int64_t Length = P[I + 2] | (P[I + 3] << 8);
    if (P[I] == 'B' && P[I + 1] == 'C' && Length == 2 && I + 6 <= ExtraEnd) {
      const int64_t Size = (P[I + 4] | (P[I + 5] << 8)) + 1;
      return Size >= ExtraEnd + 8 + 2 ? Size : 0;  // header, empty data, trailer at least
    }
    I += 4 + Length;
  }
  return 0;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// CPU time of the calling thread: set against wall time, it tells whether
// the thread got a core while it worked.
int64_t ThreadCpuNs() {
  timespec T{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &T) != 0) return 0;
  return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

// CPU time of the whole process, every thread of it.
int64_t ProcessCpuNs() {
  timespec T{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T) != 0) return 0;
  return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

// CPU time of another thread of the process (0 where it cannot be read).
int64_t ThreadCpuNs(std::thread& Thread) {
  clockid_t Clock{};
  timespec T{};
  if (pthread_getcpuclockid(Thread.native_handle(), &Clock) != 0 || clock_gettime(Clock, &T) != 0) return 0;
  return static_cast<int64_t>(T.tv_sec) * 1000000000 + T.tv_nsec;
}

// Finds where C's decoding starts and decodes it; never raises. A start
// whose decoding stops before reaching half way to the chunk's end is taken
// for a false one (random bytes pass for a stored block's header now and
// then, and the bytes it stores always "decode"), and the search goes on
// after it, a few times.
void DecodeChunk(TChunk& C) {
  TzqChunkDecode& J = C.Job;
  J.Cancel = &C.Cancel;
  J.Progress = &C.Progress;
  auto Begin = [&C](int64_t Bit) {
    C.DecodeFrom.store(Bit, std::memory_order_relaxed);
    C.Progress.store(Bit, std::memory_order_relaxed);
    C.DecodeBegan.store(NowNs(), std::memory_order_relaxed);
  };
  // A test's block count that stopped the decoding short stands for the
  // chain stopping it (the worker writes Cut only then; otherwise it is
  // the chain's).
  auto Decode = [&C, &J] {
    zq::DecodeChunk(J);
    if (J.StopAfterBlocks > 0) C.Cut = !J.ReachedTarget && J.EndBit > J.StartBit;
  };
  J.Input = C.Input;
  J.InputSize = C.InputSize;
  J.TargetBit = C.EndBit - C.Start * 8;
  J.Independent = C.Independent;
  J.Marked = C.Room.get();
  J.MarkedCap = RoomSymbols;
  if (C.FromIndex) {
    J.StartBit = C.StartBit - C.Start * 8;
    J.HistoryKnown = true;
    J.History = C.History.data();
    J.HistoryCount = static_cast<int32_t>(C.History.size());
    C.WindowUse.assign(TzqGZipIndex::HistorySize / 64, 0);
    J.WindowUse = C.WindowUse.data();
    J.Output = nullptr;
    Begin(J.StartBit);
    Decode();
    return;
  }
  if (C.Independent) {
    J.StartBit = 0;
    J.Output = nullptr;
    Begin(0);
    Decode();
    return;
  }
  // The search goes a slice at a time, so that a chain that gave the chunk
  // up stops it soon (some data makes the search crawl).
  constexpr int64_t SearchSlice = int64_t{1} << 20;  // bits
  constexpr int32_t Tries = 8;
  int64_t From = 0;
  for (int32_t Try = 0; Try < Tries && From < J.TargetBit; ++Try) {
    int64_t Found = -1;
    for (int64_t To = From; Found < 0 && From < J.TargetBit; From = To) {
      if (C.Cancel.load(std::memory_order_relaxed)) return;
      To = std::min(J.TargetBit, From + SearchSlice);
      Found = FindBlockStart(J.Input, J.InputSize, From, To);
    }
    if (Found < 0) break;
    J.StartBit = Found;
    J.Output = nullptr;
    Begin(Found);
    Decode();
    // Stopped by the chain (or by a test's block count), which takes over
    // what was decoded if the chain stands exactly at this start (then it
    // is no false one).
    const bool Stopped = C.Cancel.load(std::memory_order_relaxed) || J.StopAfterBlocks > 0;
    if (J.ReachedTarget || J.EndBit - J.StartBit >= J.TargetBit / 2 || (Stopped && J.EndBit > J.StartBit)) {
      C.StartBit = C.Start * 8 + Found;
      return;
    }
    From = Found + 1;
  }
}

}  // namespace

struct TzqParallelGZipInflateStream::TPipeline {
  TPipeline(TStream* ADestination, int32_t AThreads)
      : FOutput(ADestination), FTarget(&FOutput), FChain(&FOutput), FThreads(AThreads), FWorkerCount(WorkersFor(AThreads)) {}
  ~TPipeline() { StopWorkers(); }

  // Everything decoded passes here on its way to the destination, so that
  // an index being recorded sees the bytes after each point (its checks
  // cover them).
  struct TOutput : TStream {
    explicit TOutput(TStream* ADest) : Dest(ADest) {}
    TStream* Dest;
    TzqGZipIndex* Index = nullptr;
    int64_t Written = 0;
    uint8_t* Room = nullptr;
    void Feed(const uint8_t* P, int32_t N) {
      if (Index && !Index->FComplete && N > 0) Index->FeedDecoded(Written, P, static_cast<size_t>(N));
      Written += N;
    }
    int32_t Read(void*, int32_t) override { return 0; }
    // Time spent in the destination, and the CPU time of it; the rest of
    // it was waiting (a destination slower than decoding, such as a pipe
    // whose reader needs a core of its own).
    int64_t SpentNs = 0;
    int64_t SpentCpuNs = 0;
    int64_t WaitNs() const { return SpentNs - SpentCpuNs; }
    // Off while the chain reads on by itself (SetReadingOn): the thread's
    // CPU clock costs a system call per read.
    bool Timing = true;
    template <typename F>
    auto Timed(F Body) {
      if (!Timing) return Body();
      const int64_t T0 = NowNs(), Cpu0 = ThreadCpuNs();
      auto R = Body();
      SpentNs += NowNs() - T0;
      SpentCpuNs += std::min(ThreadCpuNs() - Cpu0, NowNs() - T0);
      return R;
    }
    int32_t Write(const void* Buffer, int32_t Count) override {
      const int32_t N = Timed([&] { return Dest->Write(Buffer, Count); });
      Feed(static_cast<const uint8_t*>(Buffer), N);
      return N;
    }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return Dest->Seek(Offset, Origin); }
    int32_t WriteSpace(uint8_t*& Data) override {
      const int32_t N = Timed([&] { return Dest->WriteSpace(Data); });
      Room = Data;
      return N;
    }
    void CommitWrite(int32_t Count) override {
      Timed([&] {
        Dest->CommitWrite(Count);
        return 0;
      });
      Feed(Room, Count);
    }
  };

  void Take(const uint8_t* P, int32_t N);
  void Finish();
  void StopWorkers() noexcept;

  TOutput FOutput;
  TStream* FTarget;
  TzqGZipInflateStream FChain;
  const int32_t FThreads;
  // Workers to start: one fewer than the threads asked for, and never more
  // than the processors beside the caller's (more decoders than processors
  // only take turns on them).
  static int32_t WorkersFor(int32_t AThreads) {
    const auto Processors = static_cast<int32_t>(std::thread::hardware_concurrency());
    return std::max(0, Processors > 0 ? std::min(AThreads, Processors) - 1 : AThreads - 1);
  }
  int32_t FWorkerCount;
  bool Sequential() const { return FWorkerCount == 0 && !FIndexOut; }
  // The caller's thread waits for every chunk a worker is to decode, and
  // with FStopAfterBlocks each worker stops its chunk after that many
  // blocks (tests).
  bool FHold = false;
  int32_t FStopAfterBlocks = 0;
  void SetHold(bool AHold, int32_t AStopAfterBlocks) {
    FHold = AHold;
    FStopAfterBlocks = AHold ? AStopAfterBlocks : 0;
    FWorkerCount = AHold ? std::max(1, FThreads - 1) : WorkersFor(FThreads);
  }
  int64_t FChunkSize = DefaultChunkSize;
  const TzqGZipIndex* FIndex = nullptr;
  int32_t FIndexNext = 0;  // the first point not yet made a chunk's start
  // The index left behind, and the output offset of its last point.
  TzqGZipIndex* FIndexOut = nullptr;
  int64_t FLastPoint = 0;
  TzqGZipIndex::TzqHistoryPacker FHistoryPacker;
  void RecordMemberStart();
  void RecordBoundary();
  bool PointDue() const {
    return FIndexOut && (FIndexOut->Count() == 0 || FChain.FTotalOut >= FLastPoint + FIndexOut->Spacing());
  }
  int64_t FChunksTaken = 0;
  TzqParallelGZipInflateStream::TzqDecodeAheadStats FStats;

private:
  size_t ChunkLimit() const {
    return static_cast<size_t>(std::min(ChunksPerThread * (FWorkerCount + 1), MaxChunksWaiting));
  }
  // Whether to wait for a chunk a worker has, or give it up and decode it
  // here (the chain never waits longer than decoding it itself would take).
  enum TAwait : uint8_t { awDone, awNotYet, awMine };
  TAwait Await(TChunk& C, bool AInputThere);
  // What came of a chunk cut ahead, for deciding whether cutting pays.
  void Outcome(bool APaid);
  void Pause(bool AStarved = false);
  // Before any chunk is cut, the caller's thread decodes the first
  // ProbeInput bytes by itself and watches what share of a core it gets
  // while decoding (its writes left out: a slow destination is not a busy
  // processor). Under a whole core, no processor is free: starting workers
  // would only take turns with other work, and the reader goes on as the
  // sequential reader (trying again after a pause), having allocated
  // nothing for them. The same holds when the program's other threads
  // leave less than most of a core (NoCoreLeft). A few milliseconds of
  // decoding make the measurement; less is swayed by the start (a thread
  // writing the output is only getting under way).
  static constexpr int64_t ProbeInput = 4 * 1024 * 1024;
  static constexpr double MinProbeShare = 0.85;
  bool FProbing = false;
  int64_t FProbeSince = 0;  // when the probe began (steady clock)
  void EndProbe();
  void ReadOn();
  void CannotMoveOn();
  // The chain has read a member's header: it stands at a block boundary,
  // unless it is to read on through this member too (returns false).
  // Members smaller than a stretch gain nothing from cutting ahead, and
  // decoding them here would only add a copy of their output: after
  // SmallMembers of them in a row (bgzip writes members of 64 KiB), the
  // chain reads on through the rest as they come.
  bool AtMemberData();
  static constexpr int32_t SmallMembers = 2;
  int64_t FMemberDataAt = -1;  // where the current member's data began (-1: before the first)
  int32_t FSmallMembers = 0;   // members in a row, up to the current one, smaller than a stretch
  // Runs of small members whose headers state their sizes (bgzip's) go to
  // workers whole instead: each decodes a run of a stretch's worth as the
  // sequential reader would, and the chain takes the runs in order, or
  // decodes one itself where nobody has begun it or its decoding failed
  // (damage, whose error the chain then meets). Runs stop for good at the
  // first member that states no size, or a size that proves wrong, or when
  // workers get too little of a core; the chain then reads on by itself.
  bool FRuns = false;       // the chain reads runs of members
  bool FRunsOver = false;   // runs were tried in this stream and stopped
  bool FRunsMade = false;   // no more runs will be made
  int64_t FRunsFrom = 0;    // where the first run begins: the end of the member the chain is in
  int64_t FRunsTo = 0;      // where the next run begins
  int64_t FRunAt = 0;       // how far the next run's members have been found
  int32_t FRunMembers = 0;  // and how many, stating FRunOutput bytes of output in all
  int64_t FRunOutput = 0;
  int32_t FRunsWasted = 0;  // runs a worker failed on that the chain then read whole
  // Output per run as the members' trailers state it, which cuts runs of
  // highly compressed data short: their output stays bounded, and far
  // under MaxChunkOutput, past which a run is given up.
  static constexpr int64_t RunOutput = int64_t{8} << 20;
  static constexpr int64_t MaxRunRatio = 8;
  bool StartRuns();
  // When the first bytes came, and this thread's and the program's other
  // threads' CPU time then; where the last try at runs failed on them.
  int64_t FStartedAt = 0, FStartedCpu = 0, FStartedOthers = 0;
  int64_t FRunsRetryAt = 0;
  const uint8_t* FHeaderView = nullptr;  // the current member's header, where the input is not held
  void PumpRuns(bool AFinal);
  // Queues C for the workers (starting them first).
  void Launch(const std::shared_ptr<TChunk>& C);
  bool TakeRun(const TChunk& C);
  enum TRunTurn : uint8_t { rtLater, rtMine, rtDone };
  TRunTurn AwaitRun(TChunk& C, bool AFinal, bool AClaim);
  // Runs of members that state no size: each begins at a gzip magic a
  // stretch after the last one began, and a worker ends it at the first
  // member end at a magic past a stretch, which is where the next one
  // begins when that magic is a member's; the chain takes a run only
  // where it stands at a member's end exactly at the run's start, and
  // reads on by itself to the next run otherwise.
  bool FRunsFound = false;
  static constexpr int64_t FoundRunSlack = 256 * 1024;
  int64_t FRunStart = -1;  // the next found run's start, once found
  int32_t FRunsFailed = 0;
  void MakeFoundRuns(bool AFinal);
  void PumpFoundRuns(bool AFinal);
  void MakeRuns(bool AFinal);
  void EndRuns();
  bool FeedChainTo(int64_t AEnd, bool AWithin);
  static void DecodeMembers(TChunk& C);
  bool FBlockTooBig = false;  // DecodeHere ended inside a block, out of input
  bool FReadOn = false;     // paused for long: the chain is to read on by itself
  bool FReadingOn = false;  // and does, up to the next member's data
  // Sets FReadingOn; the destination's writes are timed only while it is
  // off (nothing looks at the figures while the chain reads on by itself).
  void SetReadingOn(bool AOn) {
    FReadingOn = AOn;
    FOutput.Timing = !AOn;
  }
  // Drops every chunk ahead; their workers stop soon.
  void DropAllChunks();
  // Costs measured as it goes (wall ns per compressed bit): the chain's own
  // decoding, a worker's, and taking a worker's chunk over.
  double FOwnNsPerBit = 0.4;
  double FOwnNs = 0;    // the chain's own decoding, time and bits, older calls weighing less
  double FOwnBits = 0;
  static constexpr double OwnDecay = 0.75;
  double FWorkerNsPerBit = 0.8;
  double FTakeNsPerBit = 0.05;
  int64_t FAdvancedAt = 0;  // when the chain last moved to a new boundary (steady clock)
  double FWorkerShare = -1;  // a worker's CPU time over its wall time, smoothed (-1: not measured yet)
  // This thread's CPU time over wall time while it decodes (its writes left
  // out), smoothed over windows of some milliseconds: under a whole core
  // while workers run, the processors are oversubscribed (by other work, or
  // by whatever takes the output, such as a pipe's reader), and the workers
  // take this thread's time rather than idle processors'.
  double FCallerShare = -1;
  // This thread's decoding since the last measurement (or the probe's).
  int64_t FShareNs = 0;
  int64_t FShareCpuNs = 0;
  // Whether this thread waits for the destination much of the time: then
  // the output, not decoding, sets the pace, and the CPU workers spend is
  // taken from whatever moves the output on.
  bool OutputBound();
  int64_t FWaitSince = 0;     // when the current measurement began (steady clock)
  int64_t FWaitAtSince = 0;   // FOutput.WaitNs() then
  // The CPU time the process spent outside the decoding threads (this one
  // and the workers): the program's other threads, such as one that writes
  // the output to a file, whose copies into the system's cache need a good
  // part of a core. What is left of the processors after that and this
  // thread must come to most of a core, or workers only take turns with the
  // program's own work.
  int64_t OthersCpuNs();
  bool NoCoreLeft(int64_t AOthersNs, int64_t AWallNs) const;
  int64_t FOthersAtSince = 0;  // OthersCpuNs() when the current measurement began
  int64_t FRetiredCpuNs = 0;   // the CPU time of workers stopped so far
  int32_t FFailures = 0;      // chunks cut ahead in a row that did not pay
  int64_t FBackoff = 1;       // the next pause, in chunks' worth of input
  int64_t FPauseUntil = 0;    // no chunks are cut ahead before the chain reaches here
  bool FStarted = false;      // the first bytes have come
  bool FAllLaunched = false;  // the input has ended and every chunk has been made (under the lock)
  void AllLaunched() {
    if (FHold) return;  // the caller's thread counts on the workers to the end
    {
      std::lock_guard<std::mutex> Guard(FLock);
      FAllLaunched = true;
    }
    FWork.notify_all();
  }
  void Scan();
  void Pump(bool AFinal);
  bool FeedChain();
  bool DecodeHere(int64_t ATargetBit);
  void LaunchChunks(bool AFinal);
  enum TIndexChunk : uint8_t { icMade, icWait, icNone };
  TIndexChunk MakeIndexChunk(TChunk& C, int64_t AInEnd, bool AFinal);
  bool HistoryAgrees(const TChunk& C);
  bool SameStoredStart(const TChunk& C, int64_t ABit) const;
  void DropChunk();
  // Gives C the held input from AStart to AEnd (absolute offsets).
  void SetInput(TChunk& C, int64_t AStart, int64_t AEnd) const {
    C.InputBlock = FInBlock;
    C.Input = FInBlock->Data.get() + (AStart - FInBase);
    C.InputSize = AEnd - AStart;
  }
  void MakeRoom(int64_t ACount);
  int64_t InEnd() const { return FInBase + FInSize; }
  const uint8_t* InData() const { return FInBlock ? FInBlock->Data.get() : nullptr; }
  void TakeOver(const TzqChunkDecode& J, int64_t ABaseBit);
  // AHelper: for the caller's thread while it waits, which takes the
  // first chunk nobody has begun.
  std::shared_ptr<TChunk> PickChunk(bool AHelper = false);
  // Decodes C as a worker does, the lock held on entry and on return.
  void RunChunk(const std::shared_ptr<TChunk>& C, std::unique_lock<std::mutex>& Guard);
  static constexpr double MinHelpNs = 2e6;
  // How long the chain waits for a worker it stopped to reach its next
  // block end (a block takes well under a millisecond as a rule).
  static constexpr int64_t MaxCutWaitNs = 2000000;
  void StartWorkers();
  void WorkerLoop();

  // Compressed bytes from FInBase on, FInSize of them in FInBlock; those
  // before FFed are no longer needed once no chunk is still to be made from
  // them. FInBlocks holds every block, for reuse once no chunk holds it.
  std::shared_ptr<TInputBlock> FInBlock;
  std::vector<std::shared_ptr<TInputBlock>> FInBlocks;
  int64_t FInSize = 0;
  int64_t FInBase = 0;
  int64_t FFed = 0;      // the chain has been given everything before this
  int64_t FScanned = 0;  // marks have been searched for up to here
  int64_t FLastMark = 0;  // where the last mark found ends
  static constexpr int64_t NoMarksSpan = int64_t{32} << 20;
  std::deque<int64_t> FMarks;  // chunk starts found after FFed, in order
  int64_t FLaunchedTo = 0;     // chunks have been made up to here
  std::deque<std::shared_ptr<TChunk>> FChunks;  // made, in order
  // Buffers of chunks done with, kept for the next ones: their pages are
  // already mapped.
  std::vector<TRoom> FSpareRooms;  // guarded by the lock
  std::vector<std::unique_ptr<TMemoryStream>> FSpareOuts;  // runs' output, their pages mapped (under the lock)
  std::vector<uint8_t> FPiece;  // markers replaced, a piece at a time
  std::unique_ptr<uint8_t[]> FResolve;  // symbol -> byte, for the chunk being taken over

  // The chain stands at a block boundary in a member's data, at bit
  // FBoundary of the input (its byte FFed, after FBoundary & 7 bits).
  bool FAtBoundary = false;
  int64_t FBoundary = 0;

  std::mutex FLock;
  std::condition_variable FWork;  // a chunk to decode, or stop
  std::condition_variable FDone;  // a chunk was decoded
  std::deque<std::shared_ptr<TChunk>> FQueue;
  int32_t FUntaken = 0;  // chunks workers decoded that the chain has not reached yet
  std::vector<std::thread> FWorkers;
  // Each worker's CPU time as it ended (-1 while it runs): the clock of a
  // thread that has ended can no longer be read.
  std::unique_ptr<std::atomic<int64_t>[]> FWorkerEndCpuNs;
  bool FStop = false;
};

namespace {
// A rate smoothed over the last few measurements.
void Smooth(double& Rate, double Sample) { Rate += (Sample - Rate) / 4; }
}  // namespace

// Takes a large write in slices, so that what is held stays bounded
// however much one write brings.
void TzqParallelGZipInflateStream::TPipeline::Take(const uint8_t* P, int32_t N) {
  if (!FStarted) {
    FStarted = true;
    FStartedAt = NowNs();
    FStartedCpu = ThreadCpuNs();
    FStartedOthers = OthersCpuNs();
    if (!FHold && FWorkerCount > 0) {
      FProbing = true;
      FPauseUntil = ProbeInput;
      FProbeSince = NowNs();
      FOthersAtSince = OthersCpuNs();
    }
  }
  while (N > 0) {
    if (FReadingOn && FFed == InEnd()) {
      // The chain reads on by itself and has everything held: it takes the
      // bytes as they come, without their copy, up to the next member's
      // data.
      bool AtDataStart = false;
      const int32_t K = FChain.WriteToDataStart(P, N, AtDataStart);
      FFed += K;
      FInSize = 0;
      FInBase = FFed;
      FScanned = std::max(FScanned, FFed);
      FLaunchedTo = std::max(FLaunchedTo, FFed);
      if (AtDataStart) {
        // The header just read is still in P, where runs find its size.
        FHeaderView = K >= FChain.FHeaderBytes ? P + K - FChain.FHeaderBytes : nullptr;
        AtMemberData();
        FHeaderView = nullptr;
      }
      P += K;
      N -= K;
      continue;
    }
    const auto Slice = static_cast<int32_t>(std::min<int64_t>(N, FChunkSize));
    MakeRoom(Slice);
    std::memcpy(FInBlock->Data.get() + FInSize, P, static_cast<size_t>(Slice));
    FInSize += Slice;
    if (FIndexOut && !FIndexOut->FComplete)
      FIndexOut->FeedCompressed(InEnd() - Slice, P, static_cast<size_t>(Slice));
    if (!FRuns) Scan();
    Pump(false);
    P += Slice;
    N -= Slice;
  }
}

// Room for ACount more bytes of input. Only what is still needed is kept:
// bytes before the chain's position that no chunk will be made of are
// dropped, which moves the bytes kept to the front of a block, so that
// happens only once what is dropped outweighs them and is a few MiB (or the
// block would overflow): each byte then moves at most a few times in all,
// rather than once per write. A block a chunk still reads is left as it is,
// and the bytes kept go to another.
void TzqParallelGZipInflateStream::TPipeline::MakeRoom(int64_t ACount) {
  const int64_t Keep = std::min(FFed, FLaunchedTo);
  const int64_t Dead = Keep - FInBase, Live = FInSize - Dead;
  // While no chunk is ahead (the probe, a pause, reading on), the bytes
  // kept are only what the chain's next call may read: dropping early then
  // moves little and keeps the block's pages those already touched, where
  // waiting for 8 MiB faulted in fresh pages for every byte of a small input.
  const int64_t MinDrop = FChunks.empty() ? int64_t{1} << 20 : int64_t{8} << 20;
  const bool Fits = FInBlock && FInSize + ACount <= FInBlock->Capacity;
  const bool Drop = Dead > 0 && Dead >= Live && (Dead >= MinDrop || !Fits);
  if (Fits && !Drop) return;
  // Whatever moves, the bytes behind the chain go: kept, they were copied
  // again at every move, and a block held by a slow worker's stretch made
  // every slice of input copy all the input held into a new block.
  const int64_t KeepFrom = std::max<int64_t>(Dead, 0);
  const int64_t Kept = FInSize - KeepFrom;
  // Workers let go of their chunks (and the blocks those hold) under the
  // lock: holding it, a block found held by nobody has been read for the
  // last time.
  std::lock_guard<std::mutex> Guard(FLock);
  if (FInBlock && FInBlock.use_count() == 2 && Kept + ACount <= FInBlock->Capacity) {
    // Held by FInBlocks and here only.
    std::memmove(FInBlock->Data.get(), FInBlock->Data.get() + KeepFrom, static_cast<size_t>(Kept));
  } else {
    // Room for all the input that may be held, so that it rarely grows:
    // a block no chunk holds any more, or a new one.
    // Half as much again as may be held, so that moving the live bytes to
    // the front frees room for at least a third as many.
    const int64_t Capacity = std::max(MaxBufferedInput + MaxBufferedInput / 2 + FChunkSize, Kept + ACount);
    std::shared_ptr<TInputBlock> Next;
    for (std::shared_ptr<TInputBlock>& B : FInBlocks)
      if (B != FInBlock && B.use_count() == 1 && B->Capacity >= Capacity) Next = B;
    if (!Next) {
      // Blocks too small or still held by chunks go once nothing holds them.
      std::erase_if(FInBlocks, [this](const std::shared_ptr<TInputBlock>& B) { return B != FInBlock && B.use_count() == 1; });
      Next = std::make_shared<TInputBlock>(Capacity);
      FInBlocks.push_back(Next);
    }
    if (Kept > 0) std::memcpy(Next->Data.get(), FInBlock->Data.get() + KeepFrom, static_cast<size_t>(Kept));
    FInBlock = std::move(Next);
  }
  FInBase += KeepFrom;
  FInSize = Kept;
}

// Finds the marks in the bytes that arrived; a mark's end is a chunk start.
void TzqParallelGZipInflateStream::TPipeline::Scan() {
  const int64_t End = InEnd();
  // No chunk starts before the pause ends (or ever, without workers, or
  // while the chain reads on by itself).
  if (FWorkerCount == 0 || FReadingOn) return;
  const int64_t From = std::max({FScanned - (MarkSize - 1), FInBase, FPauseUntil - MarkSize});
  // A writer that leaves marks does so all through a member: where none
  // has come for a long stretch of a member's data, the rest of the member
  // is not searched (its stretches are cut by size, as without marks).
  if (From - std::max(FLastMark, FMemberDataAt) > NoMarksSpan) {
    FScanned = std::max(FScanned, End - (MarkSize - 1));
    return;
  }
  const uint8_t* Base = InData() - FInBase;
  // A mark's bytes 2 and 3 are FF FF, a pair that compressed data holds
  // about once in 64 KiB: the input is screened for it a block at a time
  // in a loop the compiler vectorizes, and only a block that holds one is
  // looked at byte by byte. Q runs over where the pair would be.
  constexpr int64_t PairAt = 2;
  constexpr int64_t Block = 64;
  int64_t Next = From;  // where the next mark may start (marks do not overlap)
  auto Look = [&](int64_t Q, int64_t N) {
    const uint8_t* B = Base + Q;
    for (int64_t K = 0; K < N; ++K) {
      if (B[K] != 0xFF || B[K + 1] != 0xFF) continue;
      const int64_t At = Q + K - PairAt;
      if (At < Next || std::memcmp(Base + At, Mark, MarkSize) != 0) continue;
      const int64_t Start = At + MarkSize;
      if (Start > FFed && (FMarks.empty() || Start > FMarks.back())) FMarks.push_back(Start);
      Next = Start;
      FLastMark = Start;
    }
  };
  const int64_t QEnd = End - MarkSize + PairAt + 1;  // the pair's byte after it is held too
  int64_t Q = From + PairAt;
  for (; Q + Block <= QEnd; Q += Block) {
    const uint8_t* B = Base + Q;
    uint8_t Pairs = 0;
    for (int64_t K = 0; K < Block; ++K) Pairs |= static_cast<uint8_t>((B[K] & B[K + 1]) == 0xFF);
    if (Pairs) Look(Q, Block);
  }
  if (Q < QEnd) Look(Q, QEnd - Q);
  FScanned = std::max(FScanned, End - (MarkSize - 1));
}

// Makes chunks from FLaunchedTo on and queues them, as long as fewer than
// ChunksPerThread per thread are waiting to be taken over: from a mark to a
// later one (joining short ones), or, where no mark comes within a chunk's
// size, a stretch of FChunkSize bytes. A chunk is made once its input has
// arrived: the mark that ends it, or Overhang bytes past its end.
void TzqParallelGZipInflateStream::TPipeline::LaunchChunks(bool AFinal) {
  const size_t Limit = ChunkLimit();
  const int64_t InEnd = this->InEnd();
  FLaunchedTo = std::max(FLaunchedTo, FFed);
  if (FProbing && FFed >= FPauseUntil) EndProbe();
  if (FFed < FPauseUntil || FWorkerCount == 0 || FReadingOn) return;
  while (!FMarks.empty() && FMarks.front() < FLaunchedTo) FMarks.pop_front();
  while (FChunks.size() < Limit) {
    auto C = std::make_shared<TChunk>();
    if (FIndex) {
      const TIndexChunk Made = MakeIndexChunk(*C, InEnd, AFinal);
      if (Made == icWait) return;
      if (Made == icNone) {
        // Past the index's last point: the other ways of cutting.
        FIndex = nullptr;
        continue;
      }
    } else if (!FMarks.empty() && FMarks.front() - FLaunchedTo < FChunkSize) {
      // From the first mark to a later one; the bytes before the mark are a
      // gap the caller decodes.
      const int64_t Start = FMarks.front();
      size_t J = 1;
      for (int32_t Marks = 1; J < FMarks.size() && FMarks[J] - Start < MinChunkInput && Marks < MaxMarksPerChunk; ++Marks)
        ++J;
      int64_t End;
      if (J < FMarks.size()) {
        End = FMarks[J];
      } else {
        // No mark after it yet: once a chunk's worth past it has come
        // without one, the chunk ends at the first block end there.
        End = Start + FChunkSize;
        if (InEnd < End + Overhang && !AFinal) return;
        if (End >= InEnd) {
          if (AFinal) AllLaunched();
          return;  // the input's last stretch: the caller decodes it
        }
      }
      C->Start = Start;
      C->End = End;
      C->StartBit = Start * 8;
      C->Independent = true;
      SetInput(*C, C->Start, std::min(InEnd, J < FMarks.size() ? End : End + Overhang));
      FMarks.erase(FMarks.begin(), FMarks.begin() + static_cast<ptrdiff_t>(J));
    } else {
      C->Start = FLaunchedTo;
      C->End = C->Start + FChunkSize;
      if (!FMarks.empty()) C->End = std::min(C->End, FMarks.front());
      if (InEnd < C->End + Overhang && !AFinal) return;
      if (C->End >= InEnd) {
        if (AFinal) AllLaunched();
        return;  // the input's last stretch: the caller decodes it
      }
      const int64_t InputEnd = std::min(InEnd, C->End + Overhang);
      SetInput(*C, C->Start, InputEnd);
    }
    if (!C->FromIndex) C->EndBit = C->End * 8;
    FLaunchedTo = C->End;
    Launch(C);
  }
}

void TzqParallelGZipInflateStream::TPipeline::Launch(const std::shared_ptr<TChunk>& C) {
  ++FStats.Launched;
  FChunks.push_back(C);
  if (FWorkers.empty()) StartWorkers();
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FQueue.push_back(C);
  }
  FWork.notify_all();
}

// The chunk from the next block-boundary point of the index to the first
// such point at least a chunk's size further in the same member, once the
// input reaches past it. False when there is none (yet): past the index's
// last point the caller decodes the rest.
TzqParallelGZipInflateStream::TPipeline::TIndexChunk TzqParallelGZipInflateStream::TPipeline::MakeIndexChunk(
    TChunk& C, int64_t AInEnd, bool AFinal) {
  const int32_t Count = FIndex->Count();
  auto Boundary = [&](int32_t I) { return !FIndex->Point(I).MemberStart; };
  while (FIndexNext < Count && (!Boundary(FIndexNext) || FIndex->Point(FIndexNext).CompressedBits < FLaunchedTo * 8))
    ++FIndexNext;
  for (;;) {
    if (FIndexNext >= Count) return icNone;
    const TzqGZipIndex::TzqAccessPoint& P = FIndex->Point(FIndexNext);
    // A chunk ends at a point within reach: one waiting for a point far
    // off would hold all the input up to it.
    const int64_t Reach = P.CompressedBits / 8 + std::max(4 * FChunkSize, MaxIndexChunkInput);
    int32_t E = FIndexNext + 1;
    int32_t Last = -1;  // the last boundary point of the member within reach
    for (; E < Count && Boundary(E) && FIndex->Point(E).CompressedBits / 8 <= Reach; ++E) {
      Last = E;
      if (FIndex->Point(E).CompressedBits / 8 >= P.CompressedBits / 8 + FChunkSize) break;
    }
    if (E >= Count || !Boundary(E) || FIndex->Point(E).CompressedBits / 8 > Reach) E = Last;
    if (E < 0) {
      // No later point in this member: the next member's points.
      ++FIndexNext;
      while (FIndexNext < Count && !Boundary(FIndexNext)) ++FIndexNext;
      continue;
    }
    const TzqGZipIndex::TzqAccessPoint& Q = FIndex->Point(E);
    const int64_t Start = P.CompressedBits / 8;
    const int64_t End = (Q.CompressedBits + 7) / 8;
    if (!AFinal && AInEnd < End + Overhang) return icWait;
    if (End > AInEnd) return icNone;  // a point past the data's end: not this data's index
    C.History.resize(static_cast<size_t>(P.HistoryLength));
    try {
      FIndex->GetHistory(FIndexNext, C.History.data());
    } catch (const EzqGZipIndexError&) {
      FIndexNext = E;  // a point whose history is damaged starts no chunk
      continue;
    }
    C.FromIndex = true;
    C.Start = Start;
    C.End = Q.CompressedBits / 8;
    C.StartBit = P.CompressedBits;
    C.EndBit = Q.CompressedBits;
    const int64_t InputEnd = std::min(AInEnd, End + Overhang);
    SetInput(C, Start, InputEnd);
    FIndexNext = E;
    return icMade;
  }
}

// A member's data begins: its start is a point when one is due (the first
// member's always is).
void TzqParallelGZipInflateStream::TPipeline::RecordMemberStart() {
  if (!PointDue()) return;
  TzqGZipIndex::TzqAccessPoint P;
  P.Uncompressed = FChain.FTotalOut;
  P.CompressedBits = (FFed - FChain.FHeaderBytes) * 8;
  P.MemberStart = true;
  P.Member = FChain.MemberCount();
  FIndexOut->AddPoint(P, nullptr, 0);
  if (P.Member == 0) FIndexOut->SetFirstHeaderSize(static_cast<int32_t>(FChain.FHeaderBytes));
  FIndexOut->FeedCompressed(FInBase, InData(), static_cast<size_t>(FInSize));
  FLastPoint = P.Uncompressed;
}

// The chain stands at a block boundary inside a member's data: a point
// when one is due, with the member's history.
void TzqParallelGZipInflateStream::TPipeline::RecordBoundary() {
  if (!PointDue()) return;
  uint8_t History[HistorySize];
  TzqGZipIndex::TzqAccessPoint P;
  P.Uncompressed = FChain.FTotalOut;
  P.CompressedBits = FBoundary;
  P.Member = FChain.MemberCount();
  P.MemberCrc = FChain.FCrc.Value();
  P.MemberSize = FChain.FDataSize;
  P.HistoryLength = FChain.CopyMemberHistory(History, HistorySize);
  FIndexOut->AddPointWithHistory(P, History, FHistoryPacker);
  FIndexOut->FeedCompressed(FInBase, InData(), static_cast<size_t>(FInSize));
  FLastPoint = P.Uncompressed;
}

// Whether every history byte a chunk from the index used is the member's
// real byte there: only then is its output what the chain would decode.
bool TzqParallelGZipInflateStream::TPipeline::HistoryAgrees(const TChunk& C) {
  uint8_t Real[HistorySize];
  const int32_t Have = FChain.CopyMemberHistory(Real, HistorySize);
  const auto Given = static_cast<int32_t>(C.History.size());
  for (size_t W = 0; W < C.WindowUse.size(); ++W) {
    for (uint64_t Bits = C.WindowUse[W]; Bits != 0; Bits &= Bits - 1) {
      const int32_t I = static_cast<int32_t>(W * 64) + std::countr_zero(Bits);
      const int32_t InGiven = I - (HistorySize - Given);
      const int32_t InReal = I - (HistorySize - Have);
      if (InGiven < 0 || InReal < 0 || C.History[static_cast<size_t>(InGiven)] != Real[InReal]) return false;
    }
  }
  return true;
}

// Whether decoding from ABit reads the same blocks as C's decoding from its
// start a few bits earlier: both read a stored block's header (three zero
// bits) and zero padding up to the same byte, where its length is; from
// there on the two are the same bits.
bool TzqParallelGZipInflateStream::TPipeline::SameStoredStart(const TChunk& C, int64_t ABit) const {
  if (C.StartBit < C.Start * 8 || ABit <= C.StartBit) return false;
  auto LengthAt = [](int64_t Bit) { return (Bit + 3 + 7) / 8 * 8; };
  const int64_t Aligned = LengthAt(ABit);
  if (LengthAt(C.StartBit) != Aligned) return false;
  for (int64_t Bit = C.StartBit - C.Start * 8; Bit < Aligned - C.Start * 8; ++Bit) {
    if ((Bit >> 3) >= C.InputSize) return false;
    if ((C.Input[static_cast<size_t>(Bit >> 3)] >> (Bit & 7)) & 1) return false;
  }
  return true;
}

// Gives up the first chunk: a worker that has it drops the result, and its
// buffers wait for the next chunks.
void TzqParallelGZipInflateStream::TPipeline::DropChunk() {
  std::shared_ptr<TChunk> C = FChunks.front();
  FChunks.pop_front();
  std::lock_guard<std::mutex> Guard(FLock);
  C->Dropped = true;
  if (C->Claimed && !C->Done) {
    // Still being decoded: the worker stops at its next block end, and
    // its buffers go with it.
    C->Cancel.store(true, std::memory_order_relaxed);
    return;
  }
  if (C->Done && C->ByWorker) --FUntaken;
  C->Claimed = true;
  if (C->Room) FSpareRooms.push_back(std::move(C->Room));
  if (C->Out && FRuns && FSpareOuts.size() < ChunkLimit()) FSpareOuts.push_back(std::move(C->Out));
  C->InputBlock.reset();
  FWork.notify_all();  // the workers' choice depends on what the chain has taken
}

// The chain stands at J's start, a block boundary at absolute bit ABaseBit
// + J.StartBit, and J's usable part is exactly what it would decode next:
// writes it, with its markers replaced by the member's bytes before it, and
// moves the chain to its end. The caller has checked that J's markers reach
// no further back than the member's output.
void TzqParallelGZipInflateStream::TPipeline::TakeOver(const TzqChunkDecode& J, int64_t ABaseBit) {
  uint8_t Before[HistorySize];
  const int32_t Have = FChain.CopyMemberHistory(Before, HistorySize);
  // Marker + I is byte I of the 32 KiB before the start; Before holds its
  // last Have bytes. Every symbol is looked up in one table: byte values
  // map to themselves, markers to the window's bytes (zeros stand in for
  // bytes before the member, which the caller saw no marker reaches).
  if (!FResolve) {
    FResolve.reset(new uint8_t[ResolveTableSize]());
    for (int32_t I = 0; I < 256; ++I) FResolve[static_cast<size_t>(I)] = static_cast<uint8_t>(I);
  }
  uint8_t* const Window = FResolve.get() + Marker;
  std::memset(Window, 0, static_cast<size_t>(HistorySize - Have));
  std::memcpy(Window + (HistorySize - Have), Before, static_cast<size_t>(Have));
  const uint8_t* const Table = FResolve.get();
  TzqCrc32 Crc;
  if (J.MarkedLength > 0) {
    constexpr int64_t PieceSize = 256 * 1024;
    // The bytes go straight into the destination's room where it offers
    // one of a good size, and into a piece of our own, then written, where
    // it does not.
    constexpr int32_t MinimumRoom = 64 * 1024;
    for (int64_t Done = 0; Done < J.MarkedLength;) {
      uint8_t* Room = nullptr;
      const int32_t RoomSize = FTarget->WriteSpace(Room);
      const bool InRoom = RoomSize >= MinimumRoom && Room != nullptr;
      const int64_t N = std::min(J.MarkedLength - Done, InRoom ? int64_t{RoomSize} : PieceSize);
      if (!InRoom && FPiece.size() < PieceSize) FPiece.resize(PieceSize);
      const uint16_t* From = J.Marked + Done;
      uint8_t* To = InRoom ? Room : FPiece.data();
      ResolveSymbols(Table, From, To, N);
      Crc.Update(To, static_cast<int32_t>(N));
      if (InRoom) FTarget->CommitWrite(static_cast<int32_t>(N));
      else FTarget->WriteBuffer(To, static_cast<int32_t>(N));
      Done += N;
    }
  }
  for (int64_t Done = 0; Done < J.OutputLength;) {
    const auto N = static_cast<int32_t>(std::min<int64_t>(J.OutputLength - Done, 1 << 30));
    FTarget->WriteBuffer(J.Output + Done, N);
    Done += N;
  }
  // The history after it: the last 32 KiB of what came before, the part
  // with markers and the bytes.
  uint8_t History[HistorySize];
  const int64_t Length = J.MarkedLength + J.OutputLength;
  const auto FromBytes = static_cast<int32_t>(std::min<int64_t>(J.OutputLength, HistorySize));
  const auto FromMarked = static_cast<int32_t>(std::min<int64_t>(J.MarkedLength, HistorySize - FromBytes));
  const auto FromBefore = std::min(Have, HistorySize - FromBytes - FromMarked);
  int32_t Count = 0;
  std::memcpy(History, Before + (Have - FromBefore), static_cast<size_t>(FromBefore));
  Count += FromBefore;
  ResolveSymbols(Table, J.Marked + (J.MarkedLength - FromMarked), History + Count, FromMarked);
  Count += FromMarked;
  if (FromBytes > 0) std::memcpy(History + Count, J.Output + (J.OutputLength - FromBytes), static_cast<size_t>(FromBytes));
  Count += FromBytes;
  const uint32_t ChunkCrc = Crc32Combine(Crc.Value(), J.OutputCrc, J.OutputLength);
  const int64_t EndBit = ABaseBit + J.EndBit;
  FChain.ResumeData(ChunkCrc, Length, History, Count, static_cast<int32_t>(EndBit & 7));
  FFed = EndBit >> 3;
  FBoundary = EndBit;
}

// Decodes on this thread from the chain's boundary, by the chain itself,
// up to the first block end at or past ATargetBit, and moves the chain
// there; false when it stands at no block boundary after (the member's
// data ended, or the input given ended inside a block).
//
// The chain's own inflater decodes straight into the destination's room,
// as the sequential reader does, and stops at the block end: no byte is
// staged or copied on the way, and damage raises the sequential reader's
// error after its bytes, since these are its calls. The input given
// reaches Overhang past the target, for the block that straddles it; a
// block longer than that leaves the chain in the block, reading on.
bool TzqParallelGZipInflateStream::TPipeline::DecodeHere(int64_t ATargetBit) {
  const int64_t InEnd = this->InEnd();
  const int64_t Given = std::min<int64_t>(std::min(InEnd, (ATargetBit >> 3) + 1 + Overhang) - FFed, INT32_MAX);
  // A lone byte is left to the chain's own way of taking input.
  if (Given < 2) return false;
  const int64_t T0 = NowNs(), Cpu0 = ThreadCpuNs();
  // What the destination takes is left out of this thread's share of a core.
  const int64_t SpentNs0 = FOutput.SpentNs, SpentCpuNs0 = FOutput.SpentCpuNs;
  const int64_t Out0 = FChain.FTotalOut;
  // An index being left behind takes a point at the first block end past
  // its spacing: the chain stops there to record it.
  const int64_t StopOut = FIndexOut ? FLastPoint + FIndexOut->Spacing() : INT64_MAX;
  int64_t Used = 0;
  const TzqGZipInflateStream::TBlockStop Stop =
      FChain.DecodeToBlockEnd(InData() + (FFed - FInBase), static_cast<int32_t>(Given), ATargetBit - FFed * 8, StopOut, Used);
  const int64_t Ns = NowNs() - T0;
  const int64_t CpuNs = ThreadCpuNs() - Cpu0;
  FShareNs += Ns - (FOutput.SpentNs - SpentNs0);
  FShareCpuNs += CpuNs - (FOutput.SpentCpuNs - SpentCpuNs0);
  if (!FProbing) {
    constexpr int64_t ShareWindowNs = 20000000;
    if (FShareNs >= ShareWindowNs) {
      const double Share = std::min(1.0, static_cast<double>(FShareCpuNs) / static_cast<double>(FShareNs));
      if (FCallerShare < 0) FCallerShare = Share;
      else Smooth(FCallerShare, Share);
      FShareNs = FShareCpuNs = 0;
    }
  }
  FStats.OwnNs += Ns;
  FStats.OwnCpuNs += CpuNs;
  FAdvancedAt = T0 + Ns;
  FStats.OwnBytes += FChain.FTotalOut - Out0;
  const int64_t Bits = Used - (FBoundary & 7);
  // Weighted by the bits: a call that moves a few bits (up to a stretch's
  // start just past the boundary) costs its set-up, which a per-call rate
  // would blow up a thousandfold.
  FOwnNs = FOwnNs * OwnDecay + static_cast<double>(Ns);
  FOwnBits = FOwnBits * OwnDecay + static_cast<double>(std::max<int64_t>(Bits, 1));
  FOwnNsPerBit = FOwnNs / FOwnBits;
  const int64_t EndBit = FFed * 8 + Used;
  FFed = EndBit >> 3;  // whole bytes, but for a boundary's
  if (Stop == TzqGZipInflateStream::bsBoundary) {
    FBoundary = EndBit;
    return true;
  }
  // In a block bigger than the input given: the chain reads on through
  // the member rather than decode ever more of it here.
  if (Stop == TzqGZipInflateStream::bsInput) FBlockTooBig = true;
  return false;
}

// Feeds the chain the bytes it reads itself, up to the start of the next
// member's data. True when it stands there.
bool TzqParallelGZipInflateStream::TPipeline::FeedChain() {
  const int64_t InEnd = this->InEnd();
  while (FFed < InEnd) {
    const int64_t N = std::min<int64_t>(InEnd - FFed, 1 << 20);
    bool AtDataStart = false;
    FFed += FChain.WriteToDataStart(InData() + (FFed - FInBase), static_cast<int32_t>(N), AtDataStart);
    // Chunks the chain has passed are of no more use.
    while (!FChunks.empty() && FChunks.front()->End <= FFed) DropChunk();
    if (AtDataStart && (AtMemberData() || FRuns)) return true;
  }
  return false;
}

// Moves the chain on, as far as the input allows: from each boundary over
// the chunk that begins there, over what this thread decodes up to the next
// chunk, or, where neither moves it, by reading the bytes itself up to the
// next member's data. Chunks wait to be taken over until enough are in
// flight to keep every thread busy, or too much input is held, or the input
// has ended. While cutting ahead is paused, or too much input is held with
// no chunk ahead (an index whose next point is far off), this thread
// decodes on by itself.
void TzqParallelGZipInflateStream::TPipeline::Pump(bool AFinal) {
  const int64_t InEnd = this->InEnd();
  const size_t Limit = ChunkLimit();
  for (;;) {
    if (FRuns) {
      if (FRunsFound) PumpFoundRuns(AFinal);
      else PumpRuns(AFinal);
      if (FRuns) return;
      continue;
    }
    if (FReadOn && FAtBoundary) ReadOn();
    LaunchChunks(AFinal);
    if (!FAtBoundary) {
      if (!FeedChain()) return;
      continue;
    }
    // Chunks wholly behind the boundary are of no use.
    while (!FChunks.empty() && FChunks.front()->EndBit <= FBoundary) DropChunk();
    int64_t Target;
    if (!FChunks.empty() && FChunks.front()->Start * 8 <= FBoundary) {
      const std::shared_ptr<TChunk> C = FChunks.front();
      Target = C->EndBit;
      // Until enough chunks are in flight to keep the workers busy, more
      // input comes first.
      const bool Full = AFinal || FChunks.size() >= Limit || InEnd - FFed >= MaxBufferedInput;
      const bool InputThere = AFinal || InEnd >= (Target >> 3) + 1 + Overhang;
      bool Mine = false, Ready = false;
      {
        std::lock_guard<std::mutex> Guard(FLock);
        if (!C->Claimed && !FHold && Full && InputThere) {
          // Nobody has begun it: this thread decodes it with the history
          // known, without markers to replace.
          C->Claimed = true;
          Mine = true;
        }
        Ready = C->Done;
      }
      if (!Mine && !Ready) {
        if (!Full) return;
        const TAwait A = Await(*C, InputThere);
        if (A == awNotYet) return;  // unclaimed, and the input not yet far enough for this thread
        Mine = A == awMine;
      }
      if (Mine) {
        const bool Moved = DecodeHere(Target);
        if (Moved) RecordBoundary();
        {
          std::lock_guard<std::mutex> Guard(FLock);
          // A chunk given up is the worker's to finish: it stops soon.
          if (!C->Abandoned) C->Done = true;
        }
        DropChunk();
        if (!Moved) CannotMoveOn();
        continue;
      }
      const TzqChunkDecode& J = C->Job;
      if (C->StartBit > FBoundary && J.EndBit > J.StartBit && !C->Counted) {
        // The worker's search found a block start past the chain's
        // boundary (the bits between often hold only an empty stored
        // block): this thread decodes up to it, and takes the chunk over if
        // it stands exactly there then.
        if (!AFinal && InEnd < (C->StartBit >> 3) + 1 + Overhang) return;
        C->Counted = true;
        if (DecodeHere(C->StartBit)) RecordBoundary();
        else CannotMoveOn();
        continue;
      }
      // The chunk began at the boundary, and its markers reach no further
      // back than the member's output.
      const bool Taken = (C->StartBit == FBoundary || SameStoredStart(*C, FBoundary)) && J.EndBit > J.StartBit &&
                         J.Reach <= std::min<int64_t>(HistorySize, FChain.FDataSize) &&
                         (!C->FromIndex || HistoryAgrees(*C));
      if (C->ByWorker) {
        // A chunk cut short was decoded only up to where it stopped.
        const int64_t Decoded = C->Cut ? J.EndBit : C->EndBit - C->Start * 8;
        const double Bits = static_cast<double>(std::max<int64_t>(Decoded, 1));
        Smooth(FWorkerNsPerBit, static_cast<double>(C->WallNs) / Bits);
        if (C->WallNs > 0) {
          const double Share = std::min(1.0, static_cast<double>(C->CpuNs) / static_cast<double>(C->WallNs));
          if (FWorkerShare < 0) FWorkerShare = Share;  // the first measurement
          else Smooth(FWorkerShare, Share);
        }
        FStats.WorkerCpuNs += C->CpuNs;
        FStats.WorkerWallNs += C->WallNs;
      }
      bool Paid = false;
      if (Taken) {
        const int64_t T0 = NowNs(), Cpu0 = ThreadCpuNs();
        TakeOver(J, C->Start * 8);
        const int64_t Ns = NowNs() - T0;
        const int64_t Since = FAdvancedAt;
        FAdvancedAt = T0 + Ns;
        ++FChunksTaken;
        if (C->Cut && !J.ReachedTarget) ++FStats.Cut;
        FStats.TakeOverNs += Ns;
        FStats.TakeOverCpuNs += ThreadCpuNs() - Cpu0;
        FStats.TakenBytes += J.MarkedLength + J.OutputLength;
        const auto Bits = static_cast<double>(std::max<int64_t>(J.EndBit - J.StartBit, 1));
        // A stretch taken over pays only where this thread came through it
        // well under the time decoding it would have taken: waiting for it,
        // handing it over and taking it in included. Stretches that decode
        // about as fast as they are copied (stored bytes) never do.
        constexpr double MaxTakeShare = 0.7;
        Paid = static_cast<double>(T0 + Ns - Since) < MaxTakeShare * Bits * FOwnNsPerBit;
        Smooth(FTakeNsPerBit, static_cast<double>(Ns) / Bits);
        RecordBoundary();
      } else {
        ++FStats.Unusable;
      }
      // A chunk cut short is judged by the stretches before and after it:
      // a short part taken over can hardly pay for the wait for its block
      // end, and says nothing of whether cutting ahead pays.
      if (!C->Cut || Paid) Outcome(Paid);
      DropChunk();
      if (Taken) continue;
    } else if (!FChunks.empty()) {
      Target = FChunks.front()->Start * 8;
    } else if (AFinal) {
      // Nothing ahead: the chain reads the rest itself.
      FAtBoundary = false;
      continue;
    } else {
      // No chunk ahead. While cutting is paused, this thread decodes on by
      // itself, a chunk's worth at a time; otherwise it waits for chunks to
      // be made, unless that holds too much input.
      const bool Paused = FFed < FPauseUntil || FWorkerCount == 0;
      int64_t Ahead = InEnd - Overhang - 1 - FFed;
      if (FProbing && FFed < FPauseUntil) {
        // The probe's stretch, and no further: cutting starts at its end.
        // It is decoded a piece at a time as the input comes (the probe's
        // measures add up over the pieces), so that little input is held.
        constexpr int64_t ProbePiece = 1024 * 1024;
        if (Ahead < std::min(FPauseUntil - FFed, ProbePiece)) return;
        Ahead = std::min(Ahead, FPauseUntil - FFed);
      } else if (Paused ? Ahead < FChunkSize : InEnd - FFed < MaxBufferedInput / 2) {
        return;
      }
      Target = (FFed + Ahead) * 8;
    }
    // This thread decodes up to the target, once the input reaches past it.
    if (!AFinal && InEnd < (Target >> 3) + 1 + Overhang) return;
    if (DecodeHere(Target)) RecordBoundary();
    else CannotMoveOn();
  }
}

bool TzqParallelGZipInflateStream::TPipeline::AtMemberData() {
  if (FMemberDataAt >= 0) FSmallMembers = FFed - FMemberDataAt < FChunkSize ? FSmallMembers + 1 : 0;
  FMemberDataAt = FFed;
  if (FSmallMembers >= SmallMembers && !FIndexOut && StartRuns()) {
    FAtBoundary = false;
    return false;
  }
  if (FSmallMembers >= SmallMembers && !FIndexOut && !FHold) {
    SetReadingOn(true);
    FAtBoundary = false;
    return false;
  }
  SetReadingOn(false);
  FAtBoundary = true;
  FBoundary = FFed * 8;
  FAdvancedAt = NowNs();
  RecordMemberStart();
  return true;
}

// The chain has read the header of a member after SmallMembers small ones:
// runs begin at this member's end, if its header states where that is and
// workers may run. Not in a stream where runs stopped before, nor while
// cutting ahead is paused (busy cores, input that gains nothing).
bool TzqParallelGZipInflateStream::TPipeline::StartRuns() {
  if (FRunsOver || FWorkerCount == 0 || FStats.Pauses > 0 || FFed < FPauseUntil) return false;
  if (!FHold) {
    // As for the probe: under most of a core for this thread so far (other
    // work on the cores, or a source or destination that sets the pace), or
    // the program's other threads (writing the output) leaving no core
    // free, workers could only take turns with them. Tried again a
    // probe's worth of input later.
    if (FFed < FRunsRetryAt) return false;
    const int64_t Wall = NowNs() - FStartedAt;
    if (Wall <= 0 || static_cast<double>(ThreadCpuNs() - FStartedCpu) < MinProbeShare * static_cast<double>(Wall) ||
        NoCoreLeft(OthersCpuNs() - FStartedOthers, Wall)) {
      FRunsRetryAt = FFed + ProbeInput;
      return false;
    }
  }
  const int64_t HeaderAt = FFed - FChain.FHeaderBytes;
  const uint8_t* Header = FHeaderView;
  if (!Header) {
    if (HeaderAt < FInBase || !InData()) return false;
    Header = InData() + (HeaderAt - FInBase);
  }
  const int64_t Size = StatedMemberSize(Header, FFed - HeaderAt);
  if (Size > 0 && HeaderAt + Size <= FFed) return false;
  FRunsFound = Size <= 0;
  // Stretches cut ahead inside the members are of no more use.
  DropAllChunks();
  FMarks.clear();
  FProbing = false;  // the runs' own measures judge whether workers pay
  SetReadingOn(false);
  FRuns = true;
  FRunsMade = false;
  FRunsFrom = FRunsTo = FRunAt = FRunsFound ? FFed : HeaderAt + Size;
  FRunStart = -1;
  FRunsFailed = 0;
  FRunMembers = 0;
  FRunOutput = 0;
  FLaunchedTo = FFed;
  return true;
}

// Makes found runs while fewer than the chunk limit wait: each from the
// first magic at or after the last one's target, once a stretch and
// FoundRunSlack of input past it have come (the input's end otherwise).
void TzqParallelGZipInflateStream::TPipeline::MakeFoundRuns(bool AFinal) {
  const int64_t InEnd = this->InEnd();
  while (!FRunsMade && FChunks.size() < ChunkLimit()) {
    if (FRunStart < 0) {
      const int64_t At = std::max(FRunAt, FFed);
      const int64_t M = NextMagic(InData() + (At - FInBase), InEnd - At);
      if (M < 0) {
        FRunAt = std::max(At, InEnd - 2);
        if (AFinal) {
          FRunsMade = true;
          AllLaunched();
        }
        return;
      }
      FRunStart = At + M;
    }
    // A stretch, and room past it to find a member's end: members this
    // small end within a few of theirs (a run that finds none fails, and
    // the chain reads it itself).
    const int64_t Want = FRunStart + FChunkSize + FoundRunSlack;
    if (InEnd < Want && !AFinal) return;
    auto C = std::make_shared<TChunk>();
    C->Members = true;
    C->Found = true;
    C->Start = FRunStart;
    C->Target = FRunStart + FChunkSize;
    C->End = std::min(InEnd, Want);  // the input it reads; the worker sets where it ends
    C->InputToEnd = C->End == InEnd && AFinal;
    C->StartBit = C->Start * 8;
    C->EndBit = C->End * 8;
    SetInput(*C, C->Start, C->End);
    FRunsTo = FRunAt = C->Target;
    FRunStart = -1;
    FLaunchedTo = std::max(FLaunchedTo, C->End);
    Launch(C);
    if (C->InputToEnd || C->Target >= InEnd) {
      FRunsMade = true;
      if (AFinal) AllLaunched();
    }
  }
}

// The chain reads on by itself to each found run's start; where it stands at
// a member's end there, it takes the run (decoding it as a worker would when
// nobody has begun it), and otherwise reads on to the next.
void TzqParallelGZipInflateStream::TPipeline::PumpFoundRuns(bool AFinal) {
  for (;;) {
    MakeFoundRuns(AFinal);
    if (FChunks.empty()) {
      if (FRunsMade) {
        EndRuns();
        return;
      }
      // No run begins before where the search has come (a big member, say):
      // the chain reads on by itself that far, so that the input held stays
      // bounded.
      const int64_t To = std::min(FRunStart >= 0 ? FRunStart : FRunAt, InEnd());
      if (To > FFed) FeedChainTo(To, false);
      return;
    }
    const std::shared_ptr<TChunk> C = FChunks.front();
    if (C->Start < FFed) {
      DropChunk();  // the chain has read past its start
      continue;
    }
    if (C->Start > FFed) FeedChainTo(C->Start, false);
    if (!FChain.AtMemberEnd()) {
      DropChunk();  // its magic is not where a member begins
      continue;
    }
    if (AwaitRun(*C, AFinal, false) == rtLater) return;
    if (!C->MembersOk) {
      // No member end at a magic in reach (a big member, damage, other
      // data): the chain reads on by itself, and a second such run in a
      // row ends runs.
      DropChunk();
      if (++FRunsFailed >= 2 && !FHold) {
        EndRuns();
        return;
      }
      if (FChunks.empty() && FRunsMade) {
        EndRuns();
        return;
      }
      if (FChunks.empty()) return;
      continue;
    }
    FRunsFailed = 0;
    const bool Go = TakeRun(*C);
    DropChunk();
    if (!Go) {
      EndRuns();
      return;
    }
  }
}

// Runs stop: the chain reads on by itself, as it does through small members
// that state no size, and no runs are tried again in this stream.
void TzqParallelGZipInflateStream::TPipeline::EndRuns() {
  FRuns = false;
  FRunsOver = true;
  DropAllChunks();
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FSpareOuts.clear();
  }
  SetReadingOn(true);
  FAtBoundary = false;
}

// Feeds the chain the input held up to AEnd (at most). AWithin: AEnd ends
// the member the chain is in, and coming to a member's data before it (the
// member ended sooner than its header stated) stops there, with false.
bool TzqParallelGZipInflateStream::TPipeline::FeedChainTo(int64_t AEnd, bool AWithin) {
  while (FFed < AEnd) {
    const int64_t N = std::min<int64_t>(AEnd - FFed, 1 << 20);
    bool AtDataStart = false;
    FFed += FChain.WriteToDataStart(InData() + (FFed - FInBase), static_cast<int32_t>(N), AtDataStart);
    if (AtDataStart && AWithin) return false;
  }
  return true;
}

// Makes runs from FRunsTo on, each of whole members of a stretch's worth of
// input (less at the input's end or before a member that states no size),
// while fewer than the chunk limit wait.
void TzqParallelGZipInflateStream::TPipeline::MakeRuns(bool AFinal) {
  const int64_t InEnd = this->InEnd();
  while (!FRunsMade && FChunks.size() < ChunkLimit()) {
    // The next run's members, as far as they have come (kept from call to
    // call, so small writes do not walk the same headers again).
    bool Last = false;  // no run after this one
    while (FRunAt - FRunsTo < FChunkSize && FRunOutput < RunOutput) {
      const int64_t Size = StatedMemberSize(InData() + (FRunAt - FInBase), InEnd - FRunAt);
      if (Size == 0 || (AFinal && (Size < 0 || FRunAt + Size > InEnd))) {
        Last = true;
        break;
      }
      if (Size < 0 || FRunAt + Size > InEnd) return;  // the rest of the run is still to come
      FRunOutput += LoadLE32(InData() + (FRunAt + Size - 4 - FInBase));  // the member's stated output
      FRunAt += Size;
      ++FRunMembers;
    }
    // Members that expand more than MaxRunRatio times decode about as fast
    // as their output is copied out of a run: the chain reads them itself.
    if (FRunMembers > 0 && !FHold && FRunOutput > MaxRunRatio * (FRunAt - FRunsTo)) {
      FRunsMade = true;
      return;
    }
    if (FRunMembers > 0) {
      auto C = std::make_shared<TChunk>();
      C->Members = true;
      C->Start = FRunsTo;
      C->End = FRunAt;
      C->EndBit = FRunAt * 8;
      C->StartBit = C->Start * 8;
      SetInput(*C, C->Start, C->End);
      FRunsTo = FRunAt;
      FRunMembers = 0;
      FRunOutput = 0;
      FLaunchedTo = std::max(FLaunchedTo, FRunsTo);
      Launch(C);
    }
    if (Last) {
      FRunsMade = true;
      // Workers stay for stretches of what follows, unless nothing does.
      if (AFinal) AllLaunched();
    }
  }
}

// The chain first reads the member it is in up to the runs' start; then it
// takes each run in turn: a worker's output, or the run decoded here.
void TzqParallelGZipInflateStream::TPipeline::PumpRuns(bool AFinal) {
  if (FFed < FRunsFrom) {
    if (!FeedChainTo(std::min(FRunsFrom, InEnd()), true)) {
      EndRuns();
      AtMemberData();  // the chain stands at a member's data
      return;
    }
    if (FFed < FRunsFrom) return;  // more input first
    if (!FChain.AtMemberEnd()) {
      EndRuns();
      return;
    }
  }
  for (;;) {
    MakeRuns(AFinal);
    if (FChunks.empty()) {
      if (FRunsMade) EndRuns();
      return;
    }
    const std::shared_ptr<TChunk> C = FChunks.front();
    const TRunTurn Turn = AwaitRun(*C, AFinal, !FHold);
    if (Turn == rtLater) return;
    const bool Mine = Turn == rtMine;
    if (Mine || !C->MembersOk) {
      // Decoded here as the sequential reader does (raising any damage's
      // error); members that end elsewhere than the run's end stop runs.
      FeedChainTo(C->End, false);
      {
        std::lock_guard<std::mutex> Guard(FLock);
        if (Mine) C->Done = true;
      }
      DropChunk();
      if (!FChain.AtMemberEnd()) {
        // Members that end elsewhere than their headers say: the chain
        // reads on by itself, from inside a member or the data after them.
        EndRuns();
        return;
      }
      // Whole members a worker gave up on (more output than a run may
      // hold): a second such run ends runs, which would only repeat it.
      if (!Mine && ++FRunsWasted >= 2 && !FHold) {
        EndRuns();
        return;
      }
      continue;
    }
    const bool Go = TakeRun(*C);
    DropChunk();
    if (!Go) {
      EndRuns();
      return;
    }
  }
}

// The front run C, once enough runs are in flight to keep the workers busy
// (until then more input comes first, as for stretches: rtLater): claimed
// for this thread to decode as the sequential reader does where AClaim and
// nobody has begun it (rtMine), or else decoded, by a worker or by this
// thread as a worker would (rtDone). While a worker has it, this thread
// decodes a later run as a worker would rather than sit idle.
TzqParallelGZipInflateStream::TPipeline::TRunTurn TzqParallelGZipInflateStream::TPipeline::AwaitRun(TChunk& C,
                                                                                                bool AFinal,
                                                                                                bool AClaim) {
  const bool Full = AFinal || FRunsMade || FChunks.size() >= ChunkLimit() || InEnd() - FFed >= MaxBufferedInput;
  std::unique_lock<std::mutex> Guard(FLock);
  if (!C.Claimed && !Full) return rtLater;
  if (!C.Claimed && AClaim) {
    C.Claimed = true;
    return rtMine;
  }
  while (!C.Done) {
    const std::shared_ptr<TChunk> Other = PickChunk(true);
    if (Other) RunChunk(Other, Guard);
    else FDone.wait(Guard);
  }
  return rtDone;
}

// Writes the output of a run a worker decoded and moves the chain past it.
// False where runs are to stop: the worker got under 0.6 of a core (other
// work has the cores), or the destination sets the pace, or the program's
// other threads leave no core free.
bool TzqParallelGZipInflateStream::TPipeline::TakeRun(const TChunk& C) {
  const int64_t T0 = NowNs(), Cpu0 = ThreadCpuNs();
  const int64_t Size = C.Out->Size();
  // In slices, as decoding writes: a destination that writes large writes
  // in line, and smaller ones on a thread of its own (the tool's), keeps
  // its overlap.
  constexpr int64_t Slice = 256 * 1024;
  for (int64_t At = 0; At < Size; At += Slice)
    FTarget->WriteBuffer(C.Out->Memory() + At, static_cast<int32_t>(std::min(Slice, Size - At)));
  FChain.TakeMembers(C.MemberCount, C.End - C.Start, Size, C.Trailer, C.Fixed);
  FFed = C.End;
  ++FChunksTaken;
  FStats.TakeOverNs += NowNs() - T0;
  FStats.TakeOverCpuNs += ThreadCpuNs() - Cpu0;
  FStats.TakenBytes += Size;
  FStats.WorkerCpuNs += C.CpuNs;
  FStats.WorkerWallNs += C.WallNs;
  if (FHold) return true;
  const bool Starved = C.WallNs > 0 && static_cast<double>(C.CpuNs) < 0.6 * static_cast<double>(C.WallNs);
  return !Starved && !OutputBound();
}

// Decodes C's members as the sequential reader decodes them, into C.Out;
// never raises. MembersOk where they were whole members to the run's last
// byte, giving MaxChunkOutput bytes at most.
void TzqParallelGZipInflateStream::TPipeline::DecodeMembers(TChunk& C) {
  // Decoded straight into the output's room, at most MaxChunkOutput bytes.
  struct TSink : TStream {
    explicit TSink(TMemoryStream& AOut) : Out(AOut) {}
    TMemoryStream& Out;
    // The room left, raising where there is none for Want bytes.
    int64_t Left(int64_t Want) const {
      const int64_t Room = MaxChunkOutput - Out.Size();
      if (Room < Want) throw std::length_error("run too big");
      return Room;
    }
    int32_t Read(void*, int32_t) override { return 0; }
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return Out.Seek(Offset, Origin); }
    int32_t Write(const void* Buffer, int32_t Count) override {
      if (Count <= 0) return 0;
      Left(Count);
      return Out.Write(Buffer, Count);
    }
    int32_t WriteSpace(uint8_t*& Data) override {
      const int64_t Room = Left(1);
      return static_cast<int32_t>(std::min<int64_t>(Out.WriteSpace(Data), Room));
    }
    void CommitWrite(int32_t Count) override { Out.CommitWrite(Count); }
  };
  C.MembersOk = false;
  try {
    if (!C.Out) C.Out = std::make_unique<TMemoryStream>();
    C.Out->SetSize(0);
    TSink Sink(*C.Out);
    TzqGZipInflateStream Reader(&Sink);
    int64_t Done = 0;
    auto FeedTo = [&](int64_t To) {
      while (Done < To) {
        if (C.Cancel.load(std::memory_order_relaxed)) return false;
        const int64_t N = std::min<int64_t>(To - Done, 1 << 20);
        Reader.Write(C.Input + Done, static_cast<int32_t>(N));
        Done += N;
      }
      return true;
    };
    if (!C.Found) {
      if (!FeedTo(C.InputSize) || !Reader.AtMemberEnd()) return;
    } else {
      // Up to the target, then from magic to magic until a member ends at
      // one (or at the input's end, where that is the stream's).
      if (!FeedTo(std::min(C.Target - C.Start, C.InputSize))) return;
      for (;;) {
        const int64_t M = NextMagic(C.Input + Done, C.InputSize - Done);
        if (M < 0) {
          if (!C.InputToEnd || !FeedTo(C.InputSize) || !Reader.AtMemberEnd()) return;
          break;
        }
        if (!FeedTo(Done + M)) return;
        if (Reader.AtMemberEnd()) break;
        if (!FeedTo(Done + 1)) return;
      }
      C.End = C.Start + Done;
    }
    C.MemberCount = Reader.MemberCount();
    std::memcpy(C.Trailer, Reader.FTrailer, sizeof(C.Trailer));
    std::memcpy(C.Fixed, Reader.FFixed, sizeof(C.Fixed));
    C.MembersOk = true;
  } catch (...) {
    // Damage, or output past the bound: the chain decodes the run itself.
  }
}

// This thread could not decode on from the boundary: the chain reads on by
// itself up to the next member's data (its last block, or damage, whose
// error it raises). After a block too big to hold, so does the rest of the
// member: the chunks ahead are given up.
void TzqParallelGZipInflateStream::TPipeline::CannotMoveOn() {
  if (FBlockTooBig) {
    FBlockTooBig = false;
    ReadOn();
  }
  FAtBoundary = false;
}

// The chain stands at C's start and C is not decoded yet. Waits while the
// worker that has it will finish (and the chunk be taken over) sooner than
// this thread would decode it, judging by how far the worker has come and
// at what pace. Where the wait would be long or not worth it and the worker
// is past a block end, stops the worker there and takes over what it did
// (the rest of the chunk is then this thread's); where the worker is not
// that far, gives the chunk up (the worker stops at its next block end) and
// leaves it to this thread. An unclaimed chunk is this thread's once the
// input reaches past it.
TzqParallelGZipInflateStream::TPipeline::TAwait TzqParallelGZipInflateStream::TPipeline::Await(TChunk& C,
                                                                                             bool AInputThere) {
  const int64_t Base = C.Start * 8;
  const double Bits = static_cast<double>(C.EndBit - Base);
  const double Own = static_cast<double>(C.EndBit - FBoundary) * FOwnNsPerBit;
  const double Take = Bits * FTakeNsPerBit;
  std::unique_lock<std::mutex> Guard(FLock);
  for (;;) {
    if (C.Done) return awDone;
    if (FHold) {
      // Workers take every chunk: wait for this one.
      FDone.wait(Guard);
      continue;
    }
    if (!C.Claimed) {
      if (!AInputThere) return awNotYet;
      C.Claimed = true;
      return awMine;
    }
    const int64_t Now = NowNs();
    const int64_t Since = C.DecodeBegan.load(std::memory_order_relaxed);
    const int64_t From = C.DecodeFrom.load(std::memory_order_relaxed);
    const int64_t At = C.Progress.load(std::memory_order_relaxed);
    double Left;
    if (From >= 0 && Since > 0 && At > From && Now > Since) {
      // Decoding: at the pace it has kept since it began.
      const double Pace = static_cast<double>(Now - Since) / static_cast<double>(At - From);
      Left = (Bits - static_cast<double>(At)) * Pace;
    } else {
      // Searching, or just begun: at the pace workers have kept so far.
      Left = std::max(0.0, Bits * FWorkerNsPerBit - static_cast<double>(Now - C.Began));
    }
    const bool GiveUp = Left + Take > Own;
    if ((GiveUp || Left >= MinHelpNs) && From >= 0 && At > From && AInputThere) {
      // The worker is past a block end: it stops at its next one, and this
      // thread takes over what it decoded and decodes the rest itself, at
      // its own pace, rather than wait or throw the worker's part away.
      C.Cancel.store(true, std::memory_order_relaxed);
      C.Cut = true;
      const int64_t Until = NowNs() + MaxCutWaitNs;
      while (!C.Done) {
        const int64_t Wait = Until - NowNs();
        if (Wait <= 0) break;
        FDone.wait_for(Guard, std::chrono::nanoseconds(Wait));
      }
      if (C.Done) return awDone;
      // A block too long to wait for: given up after all.
    }
    if (GiveUp || C.Cut) {
      // Not worth waiting for; with the input not yet past the chunk, more
      // input comes first (the chunk may be done by then).
      if (!AInputThere) return awNotYet;
      C.Cancel.store(true, std::memory_order_relaxed);
      C.Abandoned = true;
      ++FStats.Abandoned;
      Guard.unlock();
      Outcome(false);
      return awMine;
    }
    // A long wait: this thread decodes a chunk further on as a worker
    // would, rather than sit idle while the work waits.
    if (Left >= MinHelpNs) {
      const std::shared_ptr<TChunk> Other = PickChunk(true);
      if (Other) {
        RunChunk(Other, Guard);
        continue;
      }
    }
    const auto Slice = static_cast<int64_t>(std::clamp(Left / 4, 50e3, 2e6));
    FDone.wait_for(Guard, std::chrono::nanoseconds(Slice));
  }
}

// Cutting ahead pays when workers' chunks are taken over and the workers
// get a core. After a few chunks in a row that were not (no block start
// found, a wrong one, given up) or while workers get little CPU, it pauses
// for a stretch of input that doubles each time, and then tries again.
void TzqParallelGZipInflateStream::TPipeline::Outcome(bool APaid) {
  if (FHold) return;
  constexpr double MinShare = 0.6;
  constexpr int32_t MaxFailures = 3;
  if (APaid) {
    FFailures = 0;
    FBackoff = 1;
  } else {
    ++FFailures;
  }
  constexpr double MinCallerShare = 0.8;
  // With the output setting the pace, decoding faster cannot gain: the
  // rest of the member is read as the sequential reader reads it.
  if (OutputBound()) Pause(true);
  else if (FFailures >= MaxFailures || (FWorkerShare >= 0 && FWorkerShare < MinShare) ||
           (FCallerShare >= 0 && FCallerShare < MinCallerShare))
    Pause();
}

bool TzqParallelGZipInflateStream::TPipeline::OutputBound() {
  constexpr int64_t WindowNs = 50000000;
  constexpr double MaxWaiting = 0.2;
  const int64_t Now = NowNs();
  if (FWaitSince == 0) {
    FWaitSince = Now;
    FWaitAtSince = FOutput.WaitNs();
    FOthersAtSince = OthersCpuNs();
    return false;
  }
  if (Now - FWaitSince < WindowNs) return false;
  const int64_t Wall = Now - FWaitSince;
  const double Waiting = static_cast<double>(FOutput.WaitNs() - FWaitAtSince) / static_cast<double>(Wall);
  const int64_t Others = OthersCpuNs();
  const bool Crowded = NoCoreLeft(Others - FOthersAtSince, Wall);
  FWaitSince = Now;
  FWaitAtSince = FOutput.WaitNs();
  FOthersAtSince = Others;
  return Waiting > MaxWaiting || Crowded;
}

int64_t TzqParallelGZipInflateStream::TPipeline::OthersCpuNs() {
  int64_t Ns = ProcessCpuNs() - ThreadCpuNs() - FRetiredCpuNs;
  for (size_t I = 0; I < FWorkers.size(); ++I) {
    std::atomic<int64_t>& End = FWorkerEndCpuNs[I];
    int64_t Cpu = End.load(std::memory_order_acquire);
    if (Cpu < 0) {
      Cpu = ThreadCpuNs(FWorkers[I]);
      // Unreadable: the worker has just ended, and said so first.
      if (Cpu == 0) Cpu = std::max<int64_t>(0, End.load(std::memory_order_acquire));
    }
    Ns -= Cpu;
  }
  return Ns;
}

bool TzqParallelGZipInflateStream::TPipeline::NoCoreLeft(int64_t AOthersNs, int64_t AWallNs) const {
  constexpr double MinCoreLeft = 0.9;
  const auto Processors = static_cast<int32_t>(std::thread::hardware_concurrency());
  if (Processors <= 0 || AWallNs <= 0) return false;
  const double Others = static_cast<double>(AOthersNs) / static_cast<double>(AWallNs);
  return Processors - 1 - Others < MinCoreLeft;
}

// The probe's stretch has been decoded: cutting ahead starts, unless this
// thread got less than a core while it decoded.
void TzqParallelGZipInflateStream::TPipeline::EndProbe() {
  FProbing = false;
  // Input that decodes about as fast as it is copied (stored blocks, at
  // over 300 MB/s of input) cannot gain: handing stretches over costs as
  // much. Stored blocks measure about 0.19 ns a bit over the probe, their
  // first touch of fresh pages included, and compressed members 0.8 or
  // more: the bound sits between, clear of both. This is judged first, on
  // half a megabyte decoded or more, as such input may take under a
  // millisecond over the whole probe.
  constexpr double CheapNsPerBit = 0.4;
  constexpr double MinJudgedBits = 4.0 * 1024 * 1024;
  const bool Cheap = FOwnBits >= MinJudgedBits && FOwnNsPerBit < CheapNsPerBit;
  // Too little decoded to judge the share of a core (the stretch was read
  // with its member's header, or by the chain reading on by itself):
  // workers start.
  constexpr int64_t MinProbeNs = 1000000;
  const int64_t Ns = FShareNs, CpuNs = FShareCpuNs;
  FShareNs = FShareCpuNs = 0;
  if (Ns < MinProbeNs) {
    if (Cheap) Pause(true);
    return;
  }
  if (Cheap || static_cast<double>(CpuNs) / static_cast<double>(Ns) < MinProbeShare ||
      NoCoreLeft(OthersCpuNs() - FOthersAtSince, NowNs() - FProbeSince))
    Pause(true);
}

void TzqParallelGZipInflateStream::TPipeline::Pause(bool AStarved) {
  constexpr int64_t MaxBackoff = 256;
  FPauseUntil = FFed + FBackoff * 4 * FChunkSize;
  FBackoff = std::min(FBackoff * 2, MaxBackoff);
  FFailures = 0;
  // Workers that got under a third of a core: the cores are busy with
  // other work, and the rest of the member is read sequentially at once.
  constexpr double StarvedShare = 0.35;
  const bool Starved = AStarved || (FWorkerShare >= 0 && FWorkerShare < StarvedShare);
  FWorkerShare = -1;  // measured afresh after the pause
  FCallerShare = -1;
  FShareNs = FShareCpuNs = 0;
  // The chunks already made still come; the workers' unstarted ones are
  // left to this thread. From the second pause on, this thread reads the
  // rest of the member as the sequential reader does, which costs less
  // than decoding from boundary to boundary (unless it leaves an index,
  // whose points need the boundaries).
  if ((FStats.Pauses > 0 || Starved) && !FIndexOut) FReadOn = true;
  ++FStats.Pauses;
}

void TzqParallelGZipInflateStream::TPipeline::DropAllChunks() {
  while (!FChunks.empty()) {
    FChunks.front()->Cancel.store(true, std::memory_order_relaxed);
    DropChunk();
  }
}

// Gives up the chunks ahead (their workers stop soon) and lets the chain
// read on by itself up to the next member's data.
void TzqParallelGZipInflateStream::TPipeline::ReadOn() {
  FReadOn = false;
  SetReadingOn(true);
  DropAllChunks();
  FAtBoundary = false;
}

void TzqParallelGZipInflateStream::TPipeline::Finish() {
  Pump(true);
  StopWorkers();
  FChain.Finish();
  if (FIndexOut) {
    // The data's end: what identifies it is its size and its last trailer,
    // which the trailing bytes follow.
    const int64_t InEnd = this->InEnd();
    const int32_t Members = FChain.MemberCount();
    FIndexOut->SetEnd(InEnd, FChain.FTotalOut, Members, InEnd - FChain.TrailingBytes() - 8, FChain.FTrailer);
  }
}

void TzqParallelGZipInflateStream::TPipeline::StartWorkers() {
  const int32_t Count = FWorkerCount;  // the caller's thread decodes too
  FWorkers.reserve(static_cast<size_t>(Count));  // so that adding a started thread cannot fail
  FWorkerEndCpuNs.reset(new std::atomic<int64_t>[static_cast<size_t>(Count)]);
  for (int32_t I = 0; I < Count; ++I) FWorkerEndCpuNs[static_cast<size_t>(I)].store(-1);
  try {
    for (int32_t I = 0; I < Count; ++I) {
      std::atomic<int64_t>& End = FWorkerEndCpuNs[static_cast<size_t>(I)];
      FWorkers.push_back(StartLibraryThread([this, &End] {
        WorkerLoop();
        End.store(ThreadCpuNs(), std::memory_order_release);
      }));
    }
  } catch (const std::system_error& E) {
    StopWorkers();
    throw Exception("cannot start " + std::to_string(Count) + " threads: " + E.code().message());
  }
}

// Which queued chunk a worker decodes next (under the lock), or none. The
// first chunk nobody has begun is left to the caller's thread, which will
// reach it with the history known and decode it without markers, unless
// the caller is behind (decoded chunks are piling up before it): then the
// workers take every chunk.
std::shared_ptr<TChunk> TzqParallelGZipInflateStream::TPipeline::PickChunk(bool AHelper) {
  while (!FQueue.empty() && FQueue.front()->Claimed) FQueue.pop_front();
  if (FQueue.empty()) return nullptr;
  size_t Pick = 0;
  if (FUntaken < 2 && !FHold && !AHelper) {
    Pick = 1;
    while (Pick < FQueue.size() && FQueue[Pick]->Claimed) ++Pick;
    if (Pick == FQueue.size()) return nullptr;
  }
  std::shared_ptr<TChunk> C = FQueue[Pick];
  FQueue.erase(FQueue.begin() + static_cast<ptrdiff_t>(Pick));
  return C;
}

void TzqParallelGZipInflateStream::TPipeline::WorkerLoop() {
  std::unique_lock<std::mutex> Guard(FLock);
  for (;;) {
    std::shared_ptr<TChunk> C;
    // Once every chunk has been made and none waits, a worker is done.
    FWork.wait(Guard, [&] { return FStop || (C = PickChunk()) != nullptr || (FAllLaunched && FQueue.empty()); });
    if (FStop || !C) return;
    RunChunk(C, Guard);
  }
}

void TzqParallelGZipInflateStream::TPipeline::RunChunk(const std::shared_ptr<TChunk>& C,
                                                       std::unique_lock<std::mutex>& Guard) {
  C->Claimed = true;
  C->Began = NowNs();
  // Only chunks a worker decodes need a room: the spares first, whose
  // pages are mapped already.
  if (C->Members && !FSpareOuts.empty()) {
    C->Out = std::move(FSpareOuts.back());
    FSpareOuts.pop_back();
  }
  if (!FSpareRooms.empty() && !C->Members) {
    C->Room = std::move(FSpareRooms.back());
    FSpareRooms.pop_back();
  }
  C->Job.StopAfterBlocks = FStopAfterBlocks;
  Guard.unlock();
  const int64_t Cpu0 = ThreadCpuNs(), Wall0 = NowNs();
  try {
    if (C->Members) {
      DecodeMembers(*C);
    } else {
      if (!C->Room) C->Room = NewRoom();
      DecodeChunk(*C);
    }
  } catch (...) {
    // No memory for it: the stretch stays unusable and the chain's thread
    // decodes it; nothing may escape a worker.
    C->Job.EndBit = C->Job.StartBit;
  }
  const int64_t Cpu = ThreadCpuNs() - Cpu0, Wall = NowNs() - Wall0;
  Guard.lock();
  C->CpuNs = Cpu;
  C->WallNs = Wall;
  C->Done = true;
  C->ByWorker = true;
  if (!C->Dropped) ++FUntaken;
  else if (C->Room) FSpareRooms.push_back(std::move(C->Room));  // given up: its room serves the next
  FDone.notify_all();
}

void TzqParallelGZipInflateStream::TPipeline::StopWorkers() noexcept {
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FStop = true;
    FQueue.clear();
  }
  FWork.notify_all();
  for (std::thread& T : FWorkers) T.join();
  for (size_t I = 0; I < FWorkers.size(); ++I) FRetiredCpuNs += FWorkerEndCpuNs[I].load();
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
    if (FPipeline->Sequential()) FPipeline->FChain.Write(Buffer, Count);
    else FPipeline->Take(static_cast<const uint8_t*>(Buffer), Count);
  } catch (...) {
    FFailure = std::current_exception();
    FPipeline->StopWorkers();
    if (FPipeline->FIndexOut) FPipeline->FIndexOut->Clear();
    throw;
  }
  FPosition = Wrap32(FPosition, Count);
  FWritten = true;
  return Count;
}

void TzqParallelGZipInflateStream::Finish() {
  if (FFailure) std::rethrow_exception(FFailure);
  if (FEnded) return;
  FEnded = true;
  try {
    if (FPipeline->Sequential()) FPipeline->FChain.Finish();
    else FPipeline->Finish();
  } catch (...) {
    FFailure = std::current_exception();
    FPipeline->StopWorkers();
    if (FPipeline->FIndexOut) FPipeline->FIndexOut->Clear();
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

TzqParallelGZipInflateStream::TzqDecodeAheadStats TzqParallelGZipInflateStream::DecodeAheadStats() const {
  TzqDecodeAheadStats S = FPipeline->FStats;
  S.Taken = FPipeline->FChunksTaken;
  return S;
}

void TzqParallelGZipInflateStream::SetWaitForWorkers(bool AWait, int32_t AStopAfterBlocks) {
  if (FWritten || FEnded || FFailure) RaiseZLibError(zqErrInvalidState);
  if (AStopAfterBlocks < 0) RaiseZLibError(zqErrArgumentRange);
  FPipeline->SetHold(AWait, AStopAfterBlocks);
}

int64_t TzqParallelGZipInflateStream::ChunkSize() const { return FPipeline->FChunkSize; }

void TzqParallelGZipInflateStream::SetIndex(const TzqGZipIndex* AIndex) {
  if (FWritten || FEnded || FFailure) RaiseZLibError(zqErrInvalidState);
  FPipeline->FIndex = AIndex;
}

void TzqParallelGZipInflateStream::SetIndexOutput(TzqGZipIndex* AIndex, int64_t ASpacing) {
  if (AIndex && ASpacing < TzqGZipIndex::MinSpacing) RaiseZLibError(zqErrArgumentRange);
  if (FWritten || FEnded || FFailure) RaiseZLibError(zqErrInvalidState);
  FPipeline->FIndexOut = AIndex;
  FPipeline->FOutput.Index = AIndex;
  if (AIndex) {
    AIndex->Clear();
    AIndex->FSpacing = ASpacing;
  }
}

void TzqParallelGZipInflateStream::SetChunkSize(int64_t ABytes) {
  if (ABytes < MinChunkSize || ABytes > MaxChunkSize) RaiseZLibError(zqErrArgumentRange);
  if (FWritten || FEnded || FFailure) RaiseZLibError(zqErrInvalidState);
  FPipeline->FChunkSize = ABytes;
}

}  // namespace zq
