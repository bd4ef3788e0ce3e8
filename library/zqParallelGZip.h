// zqParallelGZip: a gzip member (RFC 1952) written by several threads.
//
// TzqParallelGZipDeflateStream is a write-only filter like
// TzqGZipDeflateStream (zqZLibStreams.h) and is used the same way: write the
// uncompressed bytes into it in pieces of any size, then call Finish() to
// complete the member. Any gzip reader decodes the result.
//
// The input is cut into blocks of BlockSize bytes, compressed independently
// of one another, each with the 32 KiB of input before it as history, but
// for one block about every 4 MiB of input, which starts without history
// and follows the bytes 00 00 FF FF 00 00 00 FF FF (two empty stored
// blocks) on a byte boundary: a reader can start decoding there on its own.
// So the output bytes depend on the input, the level, the strategy, the
// flags and the block size, but never on the number of threads or on how
// the input was sliced into writes; they differ from a single-stream
// member's bytes and are slightly larger (every block boundary costs a few
// bytes and resets the block statistics).
//
// Memory stays bounded whatever the input length and the options. A block
// takes room only as its data arrives (a short member with a large block
// size stays small), and nothing holds the whole input. The blocks in flight
// are counted at their worst case, BlockSize + 32 KiB of input and about as
// many compressed bytes (data that does not compress), and as many are
// allowed as fit in MemoryBudget, up to two per thread plus the one being
// filled, but never fewer than two: one being filled and one being
// compressed. So at the default block size every thread has its two blocks,
// while large blocks trade threads for memory (64 MiB blocks: two blocks,
// about 256 MiB at worst, whatever the thread count). No more threads are
// started than blocks can be in flight, and each compressing thread holds
// under 1 MiB of its own. The destination is written only on the caller's
// thread, during Write and Finish, in order.
//
// Errors behave as for TzqGZipDeflateStream: a destination whose Write moves
// fewer bytes than asked raises EStreamError; an error from the destination
// or from compressing any block reaches the caller as an exception from
// Write or Finish, and the stream is failed for good: every later Write and
// Finish raises that first error again, and the destructor writes nothing
// more. Threads start with the second block; when the system refuses one,
// Write or Finish raises zq::Exception with the message "cannot start N
// threads: " and the system's reason, after joining those that did start,
// and the stream is failed in the same way. Writing after Finish raises
// -109. Worker threads are stopped and joined on every path: after Finish,
// after a failure, after Abandon, and in the destructor, which never throws.
// They block asynchronous signals: those stay the program's threads' to
// handle.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "zqExport.h"
#include "zqRuntime.h"
#include "zqUtils.h"
#include "zqZLibBase.h"

namespace zq {

class TzqGZipIndex;

class ZQ_API TzqParallelGZipDeflateStream : public TStream {
public:
  static constexpr int32_t DefaultBlockSize = 128 * 1024;
  // A block must at least cover the history the next block refers to.
  static constexpr int32_t MinBlockSize = 32 * 1024;
  static constexpr int32_t MaxBlockSize = 64 * 1024 * 1024;
  // Beyond this many threads a member gains nothing but memory and stacks.
  static constexpr int32_t MaxThreads = 256;
  // What the blocks in flight may take together, each counted at its worst
  // case (see the notes on memory above).
  static constexpr int64_t MemoryBudget = int64_t{256} * 1024 * 1024;

  // Writes the same gzip header as TzqGZipDeflateStream with the same
  // AFlags at once (10 bytes with AFlags 0).
  // ADeflateLevel is -1 (= 6) or 0..12 (at 10-12 each compressing thread
  // holds a deflater of about 8.5 MiB). AThreads is the number of threads
  // that compress: 0 for one per online processor, 1 to
  // compress on the caller's thread during Write and Finish. ABlockSize is
  // MinBlockSize..MaxBlockSize. Bad arguments (a null destination, a level
  // or strategy outside its range, a negative thread count, a block size
  // outside its range, or more than MaxThreads threads) raise -106
  // before anything is written.
  TzqParallelGZipDeflateStream(TStream* ADestination, int32_t ADeflateLevel, TzqCompressionStrategy AStrategy,
                               int32_t AFlags, int32_t AThreads = 0, int32_t ABlockSize = DefaultBlockSize);
  TzqParallelGZipDeflateStream(TStream* ADestination, TzqCompressionLevel ALevel, TzqCompressionStrategy AStrategy,
                               int32_t AFlags, int32_t AThreads = 0, int32_t ABlockSize = DefaultBlockSize);
  // Writes a header carrying AHeader's fields, exactly as
  // TzqGZipDeflateStream does with the same description.
  TzqParallelGZipDeflateStream(TStream* ADestination, int32_t ADeflateLevel, TzqCompressionStrategy AStrategy,
                               int32_t AFlags, const TzqGZipHeader& AHeader, int32_t AThreads = 0,
                               int32_t ABlockSize = DefaultBlockSize);
  // An enumerated level would pass here as the number of its position.
  TzqParallelGZipDeflateStream(TStream*, TzqCompressionLevel, TzqCompressionStrategy, int32_t, const TzqGZipHeader&,
                               int32_t = 0, int32_t = 0) = delete;
  // Finishes a member that was neither finished nor failed, swallowing any
  // error doing so (call Finish on the normal path), and joins the threads.
  ~TzqParallelGZipDeflateStream() override;

  // Takes Count bytes (copied: Buffer may be released on return); returns
  // Count. May write the compressed bytes of earlier blocks, and waits for
  // a block to complete when the blocks in flight are at their limit.
  // Position() and the trailer count only writes that succeeded.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Reads nothing: the stream is write-only.
  int32_t Read(void* Buffer, int32_t Count) override;
  // Only a seek that does not move succeeds; any other raises -102.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  // Compresses the last block, writes every compressed byte not yet
  // written, the CRC-32 and the size, and joins the threads. Called once;
  // later calls do nothing. After a failure it raises that failure.
  void Finish();

  // Gives the member up, for a caller that cannot complete it (its source
  // failed, or it was cancelled): stops and joins the threads (after the
  // blocks they are compressing at that moment), drops every block and any
  // failure, and writes nothing more, in particular no final block and no
  // trailer, so no reader accepts what reached the destination as a whole
  // member. The stream is failed for good: later Write and Finish raise
  // -109 and the destructor writes nothing. After Finish the member stays
  // as it was written.
  void Abandon() noexcept;

  // Leaves an index of the member behind in AIndex (not owned; null for
  // none), which it clears first, for TzqGZipReadStream and the parallel
  // reader to start from (see zqGZipIndex.h). Its points are the member's
  // start and then the start of the first block at least ASpacing bytes
  // (at least TzqGZipIndex::MinSpacing) of input after the last point:
  // every block starts on a byte boundary between deflate blocks, and its
  // history is the input before it, which the writer holds, so nothing is
  // decoded. With blocks larger than ASpacing every block start is a
  // point. Offsets count from the member's first byte (the destination's
  // position when the stream was made); after Finish the index also holds
  // what identifies the member, and can be saved. The member's bytes are
  // the same with an index as without. After a failure or Abandon the
  // index is empty. Only before the first byte is written: raises -109
  // later, -106 for a spacing below the minimum.
  void SetIndexOutput(TzqGZipIndex* AIndex, int64_t ASpacing = int64_t{1} << 20);

  // The number of threads that compress (0 given: the number chosen) and
  // the block size.
  int32_t Threads() const { return FThreads; }
  int32_t BlockSize() const { return FBlockSize; }

private:
  // The blocks, the threads and the order of output; defined with the code.
  struct TPipeline;

  void Fail();

  std::unique_ptr<TPipeline> FPipeline;
  int32_t FThreads;
  int32_t FBlockSize;
  TzqGZipIndex* FIndexOutput = nullptr;  // emptied on failure
  std::vector<uint8_t> FHeader;           // as written: an index's first point checks it
  int32_t FPosition = 0;  // bytes written by callers, modulo 2^32
  bool FFinished = false;
  bool FAbandoned = false;
  std::exception_ptr FFailure;
};

}  // namespace zq
