// zqGZip: TzqGZip, the component that compresses a file or stream into a
// gzip member and uncompresses gzip data back, in batches, reporting progress
// after every batch. It runs on the caller's thread unless SetThreads asks
// for more.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "zqExport.h"
#include "zqRuntime.h"
#include "zqUtils.h"
#include "zqZLibBase.h"

namespace zq {

class TzqGZipIndex;

class ZQ_API TzqGZip : public TComponent {
public:
  explicit TzqGZip(TComponent* AOwner);

  // Compresses the file ASource into the file ADestination. The member is
  // written to a file without a name (or a hidden one) in ADestination's
  // folder, which takes the name ADestination only once it is complete
  // (TCommitFileStream): until then an existing ADestination keeps its old
  // bytes, and an operation that fails or is cancelled leaves nothing by
  // that name. The source is held open with other writers excluded, so a
  // destination that is the source itself is refused before anything is
  // written.
  void Compress(const std::string& ASource, const std::string& ADestination);
  // The stream forms read the source in batches of at most BatchSize bytes
  // until a read returns 0, firing OnProgress(bytes so far, total) after each
  // batch; total is the source's size less its position when the operation
  // starts, or -1 when the source's Size() is negative (unknown).
  //
  // Compresses ASource from its position to its end into one gzip member
  // appended at ADestination's position. Every byte goes to the destination
  // or the operation raises. When the copy does not complete (reading the
  // source fails, OnProgress raises, or the operation is cancelled), the
  // error is passed on and the member is left without its end: no final
  // block and no trailer, so every gzip reader reports it as cut off instead
  // of taking part of the data for all of it. When writing the destination
  // fails, nothing more is written to it.
  void Compress(TStream* ASource, TStream* ADestination);
  // Uncompresses the gzip data from ASource's position to its end, appending
  // the bytes at ADestination's position. Concatenated members are all
  // decoded; bytes after the last member are ignored (see LastTrailingBytes).
  // Raises -125 when the data ends inside a member; an empty source is not
  // an error.
  void Uncompress(TStream* ASource, TStream* ADestination);

  // Stops the operation in progress at the end of its current batch: it
  // raises -128 "Operation cancelled" from there, with the effects of any
  // other failure at that point (see Compress). Safe to call from any thread
  // and from OnProgress. It acts on the operation in progress only: each
  // operation starts uncancelled.
  void Cancel() noexcept { FCancelled.store(true, std::memory_order_relaxed); }

  // Largest number of source bytes read and passed on at a time (8192).
  int32_t BatchSize() const { return FBatchSize; }
  // A negative value raises -106; 0 copies nothing.
  void SetBatchSize(int32_t Value);
  // Level used by Compress (zqDefault). Setting it also sets DeflateLevel
  // to the matching number (-1, 0, 1 or 9).
  TzqCompressionLevel CompressionLevel() const { return FCompressionLevel; }
  void SetCompressionLevel(TzqCompressionLevel Value);
  // The numeric deflate level Compress uses: -1 (= 6) or 0..12; other values
  // raise -106. Of CompressionLevel and DeflateLevel, the one set last
  // decides the level.
  int32_t DeflateLevel() const { return FDeflateLevel; }
  void SetDeflateLevel(int32_t Value);
  void SetDeflateLevel(TzqCompressionLevel) = delete;  // SetCompressionLevel takes the enumeration
  TzqCompressionStrategy Strategy() const { return FStrategy; }
  // Values outside the enumerations raise -106 (as do null streams passed to
  // the operations).
  void SetStrategy(TzqCompressionStrategy Value);
  // Low 8 bits become the FLG byte of the gzip header (0).
  int32_t Flags() const { return FFlags; }
  void SetFlags(int32_t Value) { FFlags = Value; }
  // The descriptive header fields Compress writes (file name, comment,
  // extra field, MTIME, XFL, OS, header CRC); the default adds none, so
  // the header is the plain one FLG describes. See TzqGZipHeader.
  const TzqGZipHeader& Header() const { return FHeader; }
  void SetHeader(const TzqGZipHeader& Value) { FHeader = Value; }
  // Compress writes one of two kinds of member, both readable by any gzip
  // reader:
  //   - a single deflate stream, compressed on the caller's thread: when
  //     Threads is 1 and BlockSize is 0 (the defaults);
  //   - a member cut into blocks that are compressed independently, each
  //     with the 32 KiB before it as history (TzqParallelGZipDeflateStream,
  //     zqParallelGZip.h): when Threads is 0 or 2 or more, or BlockSize is
  //     set (or an index is asked for: SetIndexOutput).
  // The blocked member's bytes depend on the block size but not on the
  // number of threads: with a BlockSize, Threads 1 compresses it on the
  // caller's thread, into the same bytes that Threads 8 gives, and Threads
  // 0 gives the blocked member on a machine with one processor too.
  //
  // Threads (1): 0 for one per online processor, 1 for the caller's thread
  // only, up to TzqParallelGZipDeflateStream::MaxThreads (256); others raise
  // -106. Other than 1, Uncompress decodes on that many threads too
  // (TzqParallelGZipInflateStream, zqParallelGZipReader.h), writing exactly
  // what the sequential reader writes and raising exactly its errors; 1
  // keeps the sequential reader.
  int32_t Threads() const { return FThreads; }
  void SetThreads(int32_t Value);
  // Block size of the blocked member, 0 (the default: 128 KiB when Threads
  // asks for the blocked member) or 32 KiB..64 MiB; others raise -106.
  int32_t BlockSize() const { return FBlockSize; }
  void SetBlockSize(int32_t Value);
  // Makes Compress leave an index of the member it writes in AIndex (not
  // owned, null for none; it must outlive the operation), with a point about
  // every ASpacing bytes of input (at least TzqGZipIndex::MinSpacing, else
  // -106): see TzqParallelGZipDeflateStream::SetIndexOutput. The points are
  // the blocked member's block starts, so with an index Compress writes the
  // blocked member (at the default block size when BlockSize is 0), on the
  // caller's thread when Threads is 0 or 1. After a Compress that fails the
  // index is empty (left as it was when not even the member's header could
  // be written). Uncompress leaves it alone.
  void SetIndexOutput(TzqGZipIndex* AIndex, int64_t ASpacing = int64_t{1} << 20);
  const TzqProgressEvent& OnProgress() const { return FOnProgress; }
  void SetOnProgress(TzqProgressEvent Value) { FOnProgress = std::move(Value); }

  // After Uncompress: the bytes that followed the last member and whether
  // any of them was not zero (gzip-style tools warn about those).
  int64_t LastTrailingBytes() const { return FLastTrailingBytes; }
  bool LastTrailingNonZero() const { return FLastTrailingNonZero; }
  // After a successful Uncompress: the first member's header, when there
  // was a member.
  bool LastHeaderParsed() const { return FLastHeaderParsed; }
  const TzqGZipHeader& LastHeader() const { return FLastHeader; }

protected:
  // Fires OnProgress with this component as Sender.
  virtual void DoProgress(int64_t ABytesProceed, int64_t ATotalBytes);

private:
  // Buffer belongs to the caller so that it can outlive the filter stream.
  void CopyStream(TStream* ASource, TStream* ADestination, std::vector<uint8_t>& Buffer);

  int32_t FBatchSize = 8192;
  TzqCompressionLevel FCompressionLevel = zqDefault;
  int32_t FDeflateLevel = DeflateLevels[zqDefault];
  TzqCompressionStrategy FStrategy = csDefault;
  int32_t FFlags = 0;
  TzqGZipHeader FHeader;
  int32_t FThreads = 1;
  int32_t FBlockSize = 0;
  TzqGZipIndex* FIndexOutput = nullptr;
  int64_t FIndexSpacing = 0;
  TzqProgressEvent FOnProgress;
  std::atomic<bool> FCancelled{false};
  int64_t FLastTrailingBytes = 0;
  bool FLastTrailingNonZero = false;
  bool FLastHeaderParsed = false;
  TzqGZipHeader FLastHeader;
};

}  // namespace zq
