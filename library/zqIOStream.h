// zqIOStream: gzip through the standard library's iostreams.
//
//   std::ofstream File("report.txt.gz", std::ios::binary);
//   zq::TzqGZipOStream Gz(File, 9);
//   Gz << "total: " << Total << '\n';
//   Gz.Finish();                       // the trailer; raises on failure
//
//   std::ifstream In("report.txt.gz", std::ios::binary);
//   zq::TzqGZipIStream Text(In);
//   for (std::string Line; std::getline(Text, Line);) Use(Line);
//   if (Text.bad()) ...                // damaged or cut off, never a quiet end
//
// The streams are thin std::ostream / std::istream wrappers over two
// std::streambuf classes that can also be used alone. Both keep memory
// bounded: the writer holds one 64 KiB buffer and the compressor, the reader
// one buffer and TzqGZipReadStream's (about 1.2 MiB in all), whatever the
// data's ratio.
//
// Errors. Damaged, truncated or non-gzip input, a failing sink or source,
// or a bad level, raise the library's exceptions (EzqZLibError with its code,
// EStreamError) from the stream buffers. A std::istream or std::ostream
// catches them and sets badbit; with exceptions(std::ios::badbit) the
// library's exception itself reaches the caller. A reader never reports a
// cut-off member as an ordinary end of file.
//
// Threads. The reader takes a thread count as TzqGZipReadStream::SetThreads
// does (0 for one per online processor, 1, the default, for the caller's
// thread only): with 2 or more the data is decoded ahead on threads of its
// own while the caller reads, with the same bytes and errors, and the
// source istream is read on that thread, so the caller leaves it alone
// while the stream is used.
//
// Finishing. A gzip member ends with a final block and a trailer, which the
// writer can only write once it knows the data is complete. The rule is the
// same for TzqGZipOStream and TzqGZipOStreamBuf alone:
//   - Finish() is the call for the normal path: it writes the rest of the
//     member and its trailer, flushes the sink, and raises on failure
//     (TzqGZipOStream also sets badbit). Later calls do nothing.
//   - Destroyed without Finish(), either finishes the member itself, but
//     swallows any error doing so (a destructor never throws): only
//     Finish() tells whether the member is complete.
//   - Destroyed by an exception leaving the scope it was made in, or after
//     a Finish() that failed, neither finishes: the member is left without
//     its end, which every reader reports as cut off, so the part written
//     before the failure never reads as the whole.
//
// TIStreamAdapter and TOStreamAdapter go the other way: they present a
// std::istream or std::ostream as a TStream, so that TzqGZip's stream forms
// and the filter streams take iostreams.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <vector>

#include "zqExport.h"
#include "zqGZipReadStream.h"
#include "zqRuntime.h"
#include "zqZLibStreams.h"

namespace zq {

// A std::istream as a read-only TStream. Read returns what the istream gives
// (fewer bytes only at its end) and raises EStreamError when it goes bad;
// Size() is -1 (unknown), Position() the bytes read through the adapter;
// Write and a Seek that would move raise EStreamError.
class ZQ_API TIStreamAdapter : public TStream {
public:
  explicit TIStreamAdapter(std::istream& ASource) : FSource(ASource) {}
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return -1; }

private:
  std::istream& FSource;
  int64_t FPosition = 0;
};

// A std::ostream as a write-only TStream. Write moves every byte or raises
// EStreamError (the ostream went bad); Read returns 0; Position() is the
// bytes written through the adapter; a Seek that would move raises.
class ZQ_API TOStreamAdapter : public TStream {
public:
  explicit TOStreamAdapter(std::ostream& ASink) : FSink(ASink) {}
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

private:
  std::ostream& FSink;
  int64_t FPosition = 0;
};

// Compresses what is put into it into one gzip member on Sink, at deflate
// level Level (-1 = 6, or 0..9; others raise -106). Finishes as described
// under "Finishing" above.
class ZQ_API TzqGZipOStreamBuf : public std::streambuf {
public:
  explicit TzqGZipOStreamBuf(std::ostream& Sink, int32_t Level = 6);
  TzqGZipOStreamBuf(std::ostream&, TzqCompressionLevel) = delete;  // a level is a number here
  ~TzqGZipOStreamBuf() override;

  // Compresses what is buffered, writes the rest of the member and its
  // trailer, and flushes Sink. Raises on failure; later calls do nothing.
  void Finish();
  bool Finished() const { return FFinished; }

protected:
  int_type overflow(int_type Ch) override;
  std::streamsize xsputn(const char_type* S, std::streamsize N) override;
  int sync() override;

private:
  void Drain();

  TOStreamAdapter FSink;
  TzqGZipDeflateStream FFilter;
  std::vector<char> FBuffer;
  bool FFinished = false;
  bool FFinishFailed = false;
  int FUncaught;  // exceptions in flight when the buffer was made
};

// Decompresses the gzip data read from Source: concatenated members are
// read one after another, bytes after the last member are ignored, and
// damaged or cut-off data raises (see above).
class ZQ_API TzqGZipIStreamBuf : public std::streambuf {
public:
  explicit TzqGZipIStreamBuf(std::istream& Source);
  // Decodes on AThreads threads (see above); raises -106 for a count
  // SetThreads refuses.
  TzqGZipIStreamBuf(std::istream& Source, int32_t AThreads);
  ~TzqGZipIStreamBuf() override;

  // The first member's header (see TzqGZipReadStream::Header).
  const TzqGZipHeader& Header() { return FReader.Header(); }

protected:
  int_type underflow() override;
  std::streamsize xsgetn(char_type* S, std::streamsize N) override;

private:
  TIStreamAdapter FSource;
  TzqGZipReadStream FReader;
  std::vector<char> FBuffer;
};

// A std::ostream that writes one gzip member to Sink. Call Finish() on the
// normal path; destroyed without it, the stream finishes as described under
// "Finishing" above (its stream buffer does the work).
class ZQ_API TzqGZipOStream : public std::ostream {
public:
  explicit TzqGZipOStream(std::ostream& Sink, int32_t Level = 6);
  TzqGZipOStream(std::ostream&, TzqCompressionLevel) = delete;  // a level is a number here
  ~TzqGZipOStream() override;

  // Completes the member and flushes Sink. Raises the library's exception on
  // failure, whatever this stream's exception mask, and sets badbit.
  void Finish();

private:
  TzqGZipOStreamBuf FBuf;
};

// A std::istream of the data decompressed from the gzip data read from
// Source.
class ZQ_API TzqGZipIStream : public std::istream {
public:
  explicit TzqGZipIStream(std::istream& Source);
  // Decodes on AThreads threads (see above); raises -106 for a count
  // TzqGZipReadStream::SetThreads refuses.
  TzqGZipIStream(std::istream& Source, int32_t AThreads);
  ~TzqGZipIStream() override;

  const TzqGZipHeader& Header() { return FBuf.Header(); }

private:
  TzqGZipIStreamBuf FBuf;
};

}  // namespace zq
