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
// while the stream is used, and the stream never seeks it.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "zqRuntime.h"
#include "zqZLibBase.h"
#include "zqZLibStreams.h"

namespace zq {

class TzqGZipReadStream : public TStream {
public:
  // ASource must not be null (-106).
  explicit TzqGZipReadStream(TStream* ASource);
  ~TzqGZipReadStream() override;

  // Count decoded bytes, fewer only at the end of the data (after the last
  // member and whatever follows it) or just before an error; 0 at the end. A negative
  // Count or a null Buffer with a positive Count raises -106.
  int32_t Read(void* Buffer, int32_t Count) override;
  // The stream is read-only: raises -102.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Moves forward by reading (from the beginning or the current position)
  // and returns the new position, the number of decoded bytes before it,
  // which stops at the end of the data. Moving back, or from the end, raises
  // -102.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // The decoded size is not known before the end: -1, as for a pipe.
  int64_t Size() override { return -1; }

  // The first member's header, reading only as far as needed to have it
  // (the bytes decoded meanwhile are kept for Read). HeaderParsed() is
  // false when the data held no member.
  const TzqGZipHeader& Header();
  bool HeaderParsed();
  // Members decoded and checked so far; bytes after the last member, and
  // whether any of them was not zero (see TzqGZipInflateStream).
  int32_t MemberCount() const { return FFilter.MemberCount(); }
  int64_t TrailingBytes() const { return FFilter.TrailingBytes(); }
  bool TrailingNonZero() const { return FFilter.TrailingNonZero(); }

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

  TStream* FSource;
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
};

}  // namespace zq
