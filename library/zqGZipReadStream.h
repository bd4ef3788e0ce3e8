// zqGZipReadStream: gzip data pulled through a readable stream.
//
// TzqGZipReadStream is the pull-style counterpart of TzqGZipInflateStream:
// it is given the source of the compressed bytes instead of a destination,
// and each Read returns decoded bytes, taking compressed bytes from the
// source only as they are needed:
//
//   zq::TFileStream In("big.log.gz", zq::fmOpenRead);
//   zq::TzqGZipReadStream Gz(&In);
//   while (int32_t N = Gz.Read(Buf, sizeof Buf)) Use(Buf, N);
//
// It reads what the push reader reads, with the same checks and the same
// errors: concatenated members are decoded one after another, bytes after
// the last member are counted and ignored, damaged data raises the
// inflater's codes, -103 or -104, and data that ends inside a member raises
// -125 "Unexpected end of compressed data" instead of looking like an end.
// Every byte decoded before the damage is returned by the Reads before the
// one that raises. After an error every later Read raises it again.
//
// Memory stays bounded whatever the ratio: the inflater's window, one input
// buffer and one output buffer (about 1.1 MiB in all), never what one input
// block expands to. The source is not owned: the caller keeps it alive
// while the stream is used.
//
// Seeking. Over a source that cannot seek (a pipe, an iostream adapter) the
// stream only moves forward, by reading, and never seeks the source. Over a
// seekable source (a file, a memory stream) it moves anywhere: it records
// access points as it reads (see zqGZipIndex.h), about one every 4 MiB of
// output, kept within 8 MiB of memory by spacing them wider as the data
// grows, so going back costs at most one span of decoding, and going to or
// from the end costs one pass the first time. Given an index built for
// the data, every seek costs at most one span from the start, plus the
// checks of the index (the first time a point is used: a CRC pass over the
// compressed bytes before it not checked yet, its history and its first
// 32 KiB of output, or for gztool's format the spans before and after it;
// the first time the end matters, the last span).
//
// What a seek checks. Reading that starts at an access point inside a
// member checks that member's CRC-32 and size when it reaches the member's
// end all the same (the index keeps the CRC of the output before each
// point), so every member read to its end is checked in full; bytes read
// from a member whose end is not reached are checked only as far as
// deflate's own structure goes, as with any reader that stops early.
//
// Threads. With SetThreads(n), n of 2 or more (or 0 on a machine with
// several processors), the data is decoded ahead on a thread of the
// stream's own, which runs TzqParallelGZipInflateStream on n threads into a
// few buffers of 1 MiB that Read takes from; the caller's thread only copies
// out. The bytes, the error and where it comes are the sequential
// reader's: everything decoded before an error is returned first, and the
// error is the same exception with the same message. At most four buffers
// wait, plus what the parallel reader holds. That thread reads the source
// from its position on, so the caller leaves the source alone while the
// stream is used; destroying the stream half-way stops and joins it (after
// a read of the source in progress returns). Seeking forward skips through
// the buffers; any other seek over a seekable source stops that thread and
// continues on the caller's, as without threads, from the given index's
// points or else from the start (the decoding thread records no points).
// The stream's threads block asynchronous signals: those stay the program's
// threads' to handle.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "zqExport.h"
#include "zqRuntime.h"
#include "zqZLibBase.h"
#include "zqZLibStreams.h"

namespace zq {

class TzqGZipCursor;
class TzqGZipIndex;

class ZQ_API TzqGZipReadStream : public TStream {
public:
  // ASource must not be null (-106). Decoding starts at its position.
  explicit TzqGZipReadStream(TStream* ASource);
  // Reads with the access points of AIndex (not owned: the caller keeps it
  // alive and unchanged while the stream is used), built for the gzip data
  // from ASource's position to its end. Raises EzqGZipIndexError "Index does
  // not match the data" when TzqGZipIndex::CheckSource finds that the
  // source is not that data, -102 for a source that cannot seek. A null
  // AIndex reads as the one-argument form.
  //
  // Each point is checked when first used, before any of its bytes are
  // returned (see zqGZipIndex.h). A point that fails makes the stream set
  // the index aside for good: IndexProblem() then says why, and the stream
  // goes on as the one-argument form does over a seekable source, decoding
  // from the start, so the bytes returned are the data's whatever the index
  // holds, short of a forgery the checks cannot see (zqGZipIndex.h says
  // which). Damage in the data itself raises as always.
  TzqGZipReadStream(TStream* ASource, const TzqGZipIndex* AIndex);
  ~TzqGZipReadStream() override;

  // Count decoded bytes, fewer only at the end of the data (after the last
  // member and whatever follows it) or just before an error; 0 at the end. A negative
  // Count or a null Buffer with a positive Count raises -106.
  int32_t Read(void* Buffer, int32_t Count) override;
  // The stream is read-only: raises -102.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Moves to an offset of the decoded data and returns it; an offset past
  // the end stops at the end (reads there return 0). Over a source that
  // cannot seek, only forward from the beginning or the current position
  // (moving back, or from the end, raises -102); over a seekable one,
  // anywhere, from any origin (an offset before 0 raises -106). Damaged
  // data met on the way raises as Read does.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // The decoded size when it is known (with an index, or once a seekable
  // source has been read to its end), else -1, as for a pipe.
  int64_t Size() override;

  // Threads that decode (1, the default): 0 for one per online processor,
  // 1 for the caller's thread only, up to
  // TzqParallelGZipDeflateStream::MaxThreads; others raise -106. Only
  // before the first Read, Seek or Header: later calls raise -109.
  void SetThreads(int32_t AThreads);
  int32_t Threads() const { return FThreads; }

  // The first member's header, reading only as far as needed to have it
  // (the bytes decoded meanwhile are kept for Read). HeaderParsed() is
  // false when the data held no member.
  const TzqGZipHeader& Header();
  bool HeaderParsed();
  // Members decoded and checked so far; bytes after the last member, and
  // whether any of them was not zero (see TzqGZipInflateStream).
  int32_t MemberCount() const;
  int64_t TrailingBytes() const;
  bool TrailingNonZero() const;
  // Why the index given to the constructor was set aside ("Index damaged
  // or of other data: ..."), or empty while it is in use or when none was
  // given. A caller that reports it (a warning) can trust the bytes
  // returned either way.
  const std::string& IndexProblem() const { return FIndexProblem; }

private:
  // Where the push reader writes: a span of memory, the stream's own
  // buffer or, for large reads, the caller's.
  class TSink : public TStream {
  public:
    void Aim(uint8_t* AData, size_t ACapacity) {
      FData = AData;
      FCapacity = ACapacity;
      FLength = 0;
    }
    size_t Length() const { return FLength; }
    size_t Free() const { return FCapacity - FLength; }
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(FLength); }
    int32_t WriteSpace(uint8_t*& Data) override;
    void CommitWrite(int32_t Count) override;

  private:
    uint8_t* FData = nullptr;
    size_t FCapacity = 0;
    size_t FLength = 0;
  };

  // Feeds compressed bytes until the sink holds something and the input in
  // hand is used up, the sink is as full as the expansion bound allows, or
  // the data has ended. Never raises: a failure is kept in FFailure.
  void Refill();
  // Empties the stream's own buffer and makes it the sink.
  void AimAtBuffer();
  // Refills the stream's own buffer when it is empty; false at the end of
  // the data. Raises a kept failure once the buffer is empty.
  bool FillBuffer();

  // Starts the decoding thread, when threads were asked for, at the first
  // use of the data.
  void Begin();

  // Seeking: the indexed reader's half.
  void StartCursor(int64_t ABase);
  int64_t SeekIndexed(int64_t Offset, TSeekOrigin Origin);
  const TzqGZipIndex& Points() const;
  // Checks point I of FIndex (once) and the size claimed (SizeToo); on a
  // failure sets the index aside and returns false.
  bool CheckPoint(int32_t I);
  // Whether the compressed bytes before point I of FIndex have the CRCs
  // recorded (a CRC pass from the furthest point checked so far).
  bool CheckPrefix(int32_t I);
  bool CheckSizeClaim();
  void DropIndex(const std::string& AWhy);

  TStream* FSource;
  // Set when the source can seek: the cursor does all the reading, with
  // the caller's index or the one it records (the push reader below then
  // stays idle).
  std::unique_ptr<TzqGZipCursor> FCursor;
  const TzqGZipIndex* FIndex = nullptr;
  std::unique_ptr<TzqGZipIndex> FOwnIndex;
  // Per point of FIndex: 0 not checked yet, 1 checked and good.
  std::vector<uint8_t> FPointChecked;
  bool FSizeChecked = false;
  // The compressed bytes before this point of FIndex match its CRCs; the
  // CRC of those bytes.
  int32_t FPrefixChecked = 0;
  uint32_t FPrefixCrc = 0;
  std::string FIndexProblem;
  int64_t FBase = 0;
  // The first member's header, when a cursor of its own or the decoding
  // thread read it.
  std::unique_ptr<TzqGZipHeader> FFirstHeader;
  TSink FSink;                 // declared before the reader that writes into it
  TzqGZipInflateStream FFilter;
  std::vector<uint8_t> FIn;    // compressed bytes read from the source
  size_t FInPos = 0;
  size_t FInEnd = 0;
  std::vector<uint8_t> FOut;   // decoded bytes not yet returned
  size_t FOutPos = 0;
  size_t FOutEnd = 0;
  int64_t FPosition = 0;       // decoded bytes returned so far
  bool FEnded = false;         // the source has ended and the reader finished
  std::exception_ptr FFailure;
  // Decoding on threads: the thread and the buffers it fills (while it
  // runs, nothing above reads the source).
  struct TAhead;
  std::unique_ptr<TAhead> FAhead;
  int32_t FThreads = 1;
  bool FBegun = false;
};

}  // namespace zq
