// zqParallelGZipReader: gzip data decoded on several cores.
//
// TzqParallelGZipInflateStream is a write-only filter used exactly like
// TzqGZipInflateStream (zqZLibStreams.h): write the bytes of one or more
// gzip members into it in pieces of any size, call Finish() after the last
// write; the decoded bytes reach the destination in order, written on the
// caller's thread. What it writes, the error it raises and where it stops
// are exactly the sequential reader's, on any input: it is the sequential
// reader, with stretches of member data decoded ahead on other threads and
// taken over only where that is provably the same.
//
// Where it gains: members cut into independent stretches, such as the
// blocked members TzqParallelGZipDeflateStream writes (and `pigz -i`), mark
// the start of each stretch with two empty stored blocks; such a stretch
// decodes without the data before it. Given an index of the data
// (SetIndex), stretches start at its points with their histories. In any
// other member, stretches start where a search of the bits finds a block
// (with dynamic codes, or stored) and are decoded with the 32 KiB before
// them unknown until it is known. Runs of small members are decoded whole
// by workers, each run as the sequential reader would, and taken in order:
// cut where their headers state their sizes (bgzip's), or at gzip magics,
// taken only where the caller's thread stands at a member's end exactly at
// a run's start. Members of fixed-code blocks only, or of one huge block,
// decode at sequential speed, and so do small inputs.
//
// Decoding ahead is adaptive. It starts only once the caller's thread has
// decoded the first 4 MiB of input by itself with a whole core to itself,
// and the program's other threads (one writing the output to a file, say)
// left most of another core free meanwhile; otherwise it pauses as below,
// and it also does when later measurements find them so. The caller's
// thread never waits for a worker longer than decoding the stretch itself
// would take (it then decodes it and the worker gives it up), and while it
// waits it decodes a later stretch as a worker would. Cutting stretches
// ahead pauses, for a stretch of input that doubles each time, where it
// does not pay: stretches that are not taken over (no block found, a wrong
// one, given up) or that the caller's thread came through in not much less
// time than decoding them would have taken, or workers that get little
// CPU; after a second pause (or at once when the workers get under a third
// of a core, a block is megabytes long, or the first 4 MiB decoded about
// as fast as they could be copied, as stored blocks do) the rest of the
// member is read as the sequential reader reads it. No more workers are started than there are processors beside
// the caller's, and they end as soon as the input has ended and no stretch
// is left for them. So with any thread count, on idle or busy processors,
// it costs about what the sequential reader costs where decoding ahead does
// not pay. Its threads block asynchronous signals, which stay the
// program's own threads' to handle.
//
// Memory stays bounded whatever the ratio: at most two stretches per thread
// (and 32 in all) are decoded ahead, each holding at most MaxChunkOutput
// bytes (a stretch that would expand further is cut short, and the rest
// decoded on the caller's thread), and about MaxBufferedInput compressed
// bytes are held (with an index too: a stretch ends at a point at most
// 8 MiB of input past its start, and where the next point is further off,
// the caller's thread decodes on by itself). Stretches read their input in
// place, so a block of input they still read stays, beside the one that
// takes new input, until they are done with it.
// Threads are joined on every path; the destructor never throws.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "zqExport.h"
#include "zqRuntime.h"
#include "zqZLibBase.h"
#include "zqZLibStreams.h"

namespace zq {

class TzqGZipIndex;

class ZQ_API TzqParallelGZipInflateStream : public TStream {
public:
  static constexpr int64_t MaxChunkOutput = int64_t{24} * 1024 * 1024;
  static constexpr int64_t MaxBufferedInput = int64_t{32} * 1024 * 1024;
  // Compressed input shorter than this is read faster by the sequential
  // reader (TzqGZipInflateStream): starting workers (threads, the first
  // touch of their rooms, stretches decoded before their history is known)
  // costs more than they win back before the input ends. A caller that
  // knows its input's size, and uses no index, picks the sequential reader
  // below it, as TzqGZip and the tool do.
  static constexpr int64_t MinThreadedInput = int64_t{16} * 1024 * 1024;
  // Whether threads can pay for AInputBytes of compressed input still to
  // come (negative: not known, as from a pipe).
  static constexpr bool ThreadsCanPay(int64_t AInputBytes) {
    return AInputBytes < 0 || AInputBytes >= MinThreadedInput;
  }

  // AThreads: 0 for one per processor the system reports, 1 for none but
  // the caller's (then it is the sequential reader), at most
  // TzqParallelGZipDeflateStream::MaxThreads; others raise -106, as does a
  // null destination.
  explicit TzqParallelGZipInflateStream(TStream* ADestination, int32_t AThreads = 0);
  ~TzqParallelGZipInflateStream() override;

  // As TzqGZipInflateStream::Write: returns Count or raises; bytes decoded
  // before an error have been written to the destination. Compressed bytes
  // are copied: Buffer may be released on return.
  int32_t Write(const void* Buffer, int32_t Count) override;
  int32_t Read(void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // As TzqGZipInflateStream::Finish.
  void Finish();

  // What TzqGZipInflateStream tells of the member whose header was read
  // last (after a header error, the one refused).
  uint8_t MemberMethod() const;
  uint8_t MemberFlags() const;
  uint16_t StoredHeaderCrc() const;
  uint16_t ComputedHeaderCrc() const;
  int32_t MemberCount() const;
  int64_t TrailingBytes() const;
  bool TrailingNonZero() const;
  bool HeaderParsed() const;
  const TzqGZipHeader& Header() const;
  // Stretches decoded on other threads and taken over so far (for tests
  // and figures).
  int64_t ChunksTaken() const;

  // What decoding ahead cost and gained so far (for figures): stretches cut
  // ahead, taken over, decoded by a worker but not usable where the caller's
  // thread stood, and given up by it; stretches it stopped part way to take
  // over what a worker had done (counted among those taken too); pauses;
  // the workers' CPU and wall time on their stretches; the caller's
  // thread's wall and CPU time taking stretches over and decoding between
  // them, and the bytes of each.
  struct TzqDecodeAheadStats {
    int64_t Launched = 0;
    int64_t Taken = 0;
    int64_t Unusable = 0;
    int64_t Abandoned = 0;
    int64_t Cut = 0;
    int64_t Pauses = 0;
    int64_t WorkerCpuNs = 0;
    int64_t WorkerWallNs = 0;
    int64_t TakeOverNs = 0;
    int64_t TakeOverCpuNs = 0;
    int64_t TakenBytes = 0;
    int64_t OwnNs = 0;
    int64_t OwnCpuNs = 0;
    int64_t OwnBytes = 0;
  };
  TzqDecodeAheadStats DecodeAheadStats() const;

  // For tests: with AWait set, every stretch cut ahead is decoded by a
  // worker (at least one is started), the caller's thread waits for it,
  // and cutting ahead never pauses, so which stretches are taken over does
  // not depend on timing or load. Never for real use. Only before the first
  // write; raises -109 later.
  // With AStopAfterBlocks > 0 as well, each worker stops its stretch after
  // that many blocks, as when the caller's thread stops a worker part way:
  // the caller's thread takes over what the worker decoded and decodes the
  // rest itself (raises -106 below 0).
  void SetWaitForWorkers(bool AWait, int32_t AStopAfterBlocks = 0);

  // How much compressed input each stretch covers where the data carries no
  // marks (a stretch that begins at a mark ends at one). Smaller stretches
  // spread small inputs over more threads, at the cost of more of the
  // output decoded before the data it refers to is known. Only before the
  // first write; raises -106 outside MinChunkSize..MaxChunkSize, -109 later.
  static constexpr int64_t DefaultChunkSize = int64_t{2} * 1024 * 1024;
  static constexpr int64_t MinChunkSize = int64_t{64} * 1024;
  static constexpr int64_t MaxChunkSize = int64_t{16} * 1024 * 1024;
  int64_t ChunkSize() const;
  void SetChunkSize(int64_t ABytes);

  // Decodes stretches from the access points of AIndex (not owned; it must
  // outlive the stream, or null for none), an index built for the gzip data
  // about to be written: no block starts to search for, and each stretch
  // decoded with its point's history rather than with the history unknown.
  // Nothing is trusted to the index: a stretch is used only where the
  // sequential reading arrives exactly at its point, and only when every
  // byte of the point's history the stretch used is the byte the data
  // really has there, so an index of other data costs speed, never
  // correctness. Only before the first write; raises -109 later.
  void SetIndex(const TzqGZipIndex* AIndex);

  // Leaves an index of the data behind in AIndex (not owned; null for
  // none), which it clears first: access points at the first block boundary
  // the decoding stands at after every ASpacing bytes of output (at least
  // TzqGZipIndex::MinSpacing), each with its whole history, and after
  // Finish what identifies the data. Reading through it gives what reading
  // through TzqGZipIndex::Build's index gives. Its points are where this
  // thread stands between blocks: every ASpacing where it decodes itself,
  // at the ends of stretches decoded elsewhere, and only at member starts
  // where the data is read sequentially, so spans can be longer than
  // ASpacing. After an error it is empty. Only before the first write.
  void SetIndexOutput(TzqGZipIndex* AIndex, int64_t ASpacing = int64_t{1} << 20);

private:
  struct TPipeline;
  std::unique_ptr<TPipeline> FPipeline;
  int32_t FPosition = 0;
  bool FEnded = false;
  bool FWritten = false;
  std::exception_ptr FFailure;
};

}  // namespace zq
