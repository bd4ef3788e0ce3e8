// zqIOStream: the iostream adapters.
//
// The writer's stream buffer gathers what is put into it in a 64 KiB put
// area and hands it to a TzqGZipDeflateStream whose destination is the
// user's std::ostream (through TOStreamAdapter); large writes skip the put
// area. The reader's stream buffer refills a 64 KiB get area from a
// TzqGZipReadStream pulling from the user's std::istream (through
// TIStreamAdapter), and large reads skip the get area.
//
// The stream buffers report failures by letting the library's exceptions
// through: the standard streams catch an exception from their buffer, set
// badbit, and rethrow it when badbit is in their exception mask. Returning
// EOF instead would make damaged data look like its end.
#include "zqIOStream.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace zq {

namespace {

constexpr size_t BufferSize = 64 * 1024;

// A TStream position never moves but by reading or writing.
int64_t AdapterSeek(int64_t Position, int64_t Offset, TSeekOrigin Origin) {
  if ((Origin == soCurrent && Offset == 0) || (Origin == soBeginning && Offset == Position)) return Position;
  throw EStreamError("Stream seek error");
}

}  // namespace

// ------------------------------------------------------------- adapters

int32_t TIStreamAdapter::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || FSource.eof()) return 0;
  FSource.read(static_cast<char*>(Buffer), Count);
  if (FSource.bad()) throw EStreamError("Stream read error");
  const auto Got = static_cast<int32_t>(FSource.gcount());
  FPosition += Got;
  return Got;
}

int32_t TIStreamAdapter::Write(const void*, int32_t) { throw EStreamError("Stream write error"); }

int64_t TIStreamAdapter::Seek(int64_t Offset, TSeekOrigin Origin) { return AdapterSeek(FPosition, Offset, Origin); }

int32_t TOStreamAdapter::Read(void*, int32_t) { return 0; }

int32_t TOStreamAdapter::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  FSink.write(static_cast<const char*>(Buffer), Count);
  if (!FSink) throw EStreamError("Stream write error");
  FPosition += Count;
  return Count;
}

int64_t TOStreamAdapter::Seek(int64_t Offset, TSeekOrigin Origin) { return AdapterSeek(FPosition, Offset, Origin); }

// ---------------------------------------------------- TzqGZipOStreamBuf

TzqGZipOStreamBuf::TzqGZipOStreamBuf(std::ostream& Sink, int32_t Level)
    : FSink(Sink), FFilter(&FSink, Level, csDefault, 0), FBuffer(BufferSize), FUncaught(std::uncaught_exceptions()) {
  setp(FBuffer.data(), FBuffer.data() + FBuffer.size());
}

// Finishes on the normal path only: an exception leaving the scope, or a
// failed Finish, leaves the member without its end.
TzqGZipOStreamBuf::~TzqGZipOStreamBuf() {
  if (FFinished) return;
  if (!FFinishFailed && std::uncaught_exceptions() <= FUncaught) {
    try {
      Finish();
      return;
    } catch (...) {
      // A destructor must not throw; callers who need to know call Finish.
    }
  }
  FFilter.Abandon();
}

void TzqGZipOStreamBuf::Drain() {
  const std::ptrdiff_t N = pptr() - pbase();
  setp(FBuffer.data(), FBuffer.data() + FBuffer.size());
  if (N > 0) FFilter.Write(FBuffer.data(), static_cast<int32_t>(N));
}

TzqGZipOStreamBuf::int_type TzqGZipOStreamBuf::overflow(int_type Ch) {
  if (FFinished) RaiseZLibError(zqErrInvalidState);
  Drain();
  if (!traits_type::eq_int_type(Ch, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(Ch);
    pbump(1);
  }
  return traits_type::not_eof(Ch);
}

std::streamsize TzqGZipOStreamBuf::xsputn(const char_type* S, std::streamsize N) {
  if (N < static_cast<std::streamsize>(epptr() - pptr())) return std::streambuf::xsputn(S, N);
  if (FFinished) RaiseZLibError(zqErrInvalidState);
  Drain();
  for (std::streamsize Done = 0; Done < N;) {
    const auto Piece = static_cast<int32_t>(std::min<std::streamsize>(N - Done, INT32_MAX));
    FFilter.Write(S + Done, Piece);
    Done += Piece;
  }
  return N;
}

int TzqGZipOStreamBuf::sync() {
  if (!FFinished) Drain();
  return 0;
}

void TzqGZipOStreamBuf::Finish() {
  if (FFinished) return;
  try {
    Drain();
    FFilter.Finish();
  } catch (...) {
    FFinishFailed = true;
    throw;
  }
  FFinished = true;
}

// ---------------------------------------------------- TzqGZipIStreamBuf

TzqGZipIStreamBuf::TzqGZipIStreamBuf(std::istream& Source)
    : FSource(Source), FReader(&FSource), FBuffer(BufferSize) {
  setg(FBuffer.data(), FBuffer.data(), FBuffer.data());
}

TzqGZipIStreamBuf::TzqGZipIStreamBuf(std::istream& Source, int32_t AThreads) : TzqGZipIStreamBuf(Source) {
  FReader.SetThreads(AThreads);
}

TzqGZipIStreamBuf::~TzqGZipIStreamBuf() = default;

TzqGZipIStreamBuf::int_type TzqGZipIStreamBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  const int32_t N = FReader.Read(FBuffer.data(), static_cast<int32_t>(FBuffer.size()));
  setg(FBuffer.data(), FBuffer.data(), FBuffer.data() + N);
  return N > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize TzqGZipIStreamBuf::xsgetn(char_type* S, std::streamsize N) {
  // What the get area holds first, then large reads straight from the
  // reader.
  std::streamsize Done = std::min<std::streamsize>(N, egptr() - gptr());
  std::memcpy(S, gptr(), static_cast<size_t>(Done));
  gbump(static_cast<int>(Done));
  while (Done < N) {
    if (N - Done < static_cast<std::streamsize>(FBuffer.size())) {
      if (traits_type::eq_int_type(underflow(), traits_type::eof())) break;
      const std::streamsize Take = std::min<std::streamsize>(N - Done, egptr() - gptr());
      std::memcpy(S + Done, gptr(), static_cast<size_t>(Take));
      gbump(static_cast<int>(Take));
      Done += Take;
      continue;
    }
    const auto Want = static_cast<int32_t>(std::min<std::streamsize>(N - Done, INT32_MAX));
    const int32_t Got = FReader.Read(S + Done, Want);
    if (Got == 0) break;
    Done += Got;
  }
  return Done;
}

// ------------------------------------------------------- the streams

TzqGZipOStream::TzqGZipOStream(std::ostream& Sink, int32_t Level) : std::ostream(nullptr), FBuf(Sink, Level) {
  rdbuf(&FBuf);
}

// The stream buffer, destroyed next, finishes or leaves the member.
TzqGZipOStream::~TzqGZipOStream() = default;

void TzqGZipOStream::Finish() {
  try {
    FBuf.Finish();
  } catch (...) {
    try {
      setstate(std::ios::badbit);
    } catch (...) {
      // badbit is in the exception mask: the library's own error is the
      // one to pass on.
    }
    throw;
  }
}

TzqGZipIStream::TzqGZipIStream(std::istream& Source) : std::istream(nullptr), FBuf(Source) { rdbuf(&FBuf); }

TzqGZipIStream::TzqGZipIStream(std::istream& Source, int32_t AThreads)
    : std::istream(nullptr), FBuf(Source, AThreads) {
  rdbuf(&FBuf);
}

TzqGZipIStream::~TzqGZipIStream() = default;

}  // namespace zq
