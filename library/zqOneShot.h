// zqOneShot: whole buffers in, whole buffers out. Each call compresses or
// decompresses one buffer held in memory and returns the result in a new
// container, for callers that have all their data at hand and want neither
// streams nor objects.
//
//   std::vector<uint8_t> Gz = zq::GZipCompress(Data);
//   std::string Text = zq::GZipDecompress<std::string>(Gz);
//
// The result's type is the calls' template argument: std::vector<uint8_t>
// when none is given, or any contiguous, resizable container of one-byte
// elements (ByteContainer below): std::string, std::vector<std::byte>,
// std::vector<char>, ... The input is a span of bytes, of std::byte, or a
// string_view.
//
// Formats: gzip (RFC 1952), zlib (RFC 1950) and raw deflate (RFC 1951).
// Inputs and outputs may be of any size the machine can hold, beyond 4 GiB
// too.
//
// Compressing: Level is a numeric deflate level as TzqDeflater takes it,
// -1 (= 6), 0 (stored) .. 9, and 10 .. 12, the slower levels that parse
// each block for the least coded size; a level it refuses raises
// EzqZLibError -106. The bytes are exactly those the stream classes give at
// that level with the default strategy:
//   GZipCompress     a single gzip member with the plain 10-byte header
//                    (FLG, MTIME and OS 0; XFL 0, or 2 at levels 10-12), as
//                    TzqGZipDeflateStream with flags 0 writes it;
//   ZLibCompress     TzqDeflater with the zlib wrapper, given the whole
//                    buffer and Finish before any output is taken;
//   DeflateCompress  the same without the wrapper.
// (At level 0 only, where stored blocks are cut where the input stops, the
// gzip member's deflate data can end in an empty final block where
// DeflateCompress marks its last data block final: the gzip writer learns
// of the end only after its last write.)
// A TzqCompressionLevel is not a numeric level: passing one does not
// compile (use DeflateLevelOf to convert).
//
// Decompressing:
//   GZipDecompress     every gzip member in Data, one after another, their
//                      output joined; bytes after the last member that do
//                      not begin another one are ignored, as are no bytes at
//                      all (empty in, empty out).
//   ZLibDecompress     one zlib stream, Adler-32 checked.
//   DeflateDecompress  one raw deflate stream.
//   For zlib and raw deflate, bytes after the end of the stream are ignored.
// Damaged data raises EzqZLibError with the code the stream classes give:
// among others -125 for input that ends inside a stream (for zlib and raw
// deflate, empty input too), -126 for data that does not begin like gzip,
// -115 for a zlib header that names no deflate data, -114 for a zlib header
// whose check bits fail, -103 / -104 / -119 for failed checks.
//
// MaxOutput bounds what a decompressor produces, so that a small hostile
// input (a "bomb" expanding a thousandfold) cannot take all memory: the call
// raises -129 "Output limit exceeded" as soon as the data asks for byte
// MaxOutput + 1, and it never holds more than MaxOutput output bytes on the
// way (the result grows in steps, none beyond MaxOutput). Output of exactly
// MaxOutput bytes is not an error.
//
// The result is decoded into the returned container itself, not gathered
// elsewhere and copied at the end, whatever its type; its capacity may
// exceed its size (shrinking it would copy it). Failing to allocate raises
// std::bad_alloc (or the container's std::length_error).
//
// The overloads taking std::error_code& throw nothing: on success they
// clear Ec; on failure they set it and return an empty container. An
// EzqZLibError becomes its code in ErrorCategory() (value = ErrorCode()),
// a failed allocation std::errc::not_enough_memory; anything else the
// library's -110 "Unknown error".
//
// The calls are templates only over the result: the work is done inside the
// library, which sees the container through the small OneShotImpl
// interface at the end of this header.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "zqExport.h"
#include "zqZLibBase.h"

namespace zq {

// A container the one-shot calls can return: contiguous elements of one
// byte each that may be copied as bytes, with resize, reserve and capacity
// as std::vector and std::string have them, created and moved without
// throwing (so the error_code forms keep their promise).
template <typename T>
concept ByteContainer =
    std::ranges::contiguous_range<T> && std::ranges::sized_range<T> &&
    sizeof(std::ranges::range_value_t<T>) == 1 && std::is_trivially_copyable_v<std::ranges::range_value_t<T>> &&
    std::is_nothrow_default_constructible_v<T> && std::is_nothrow_move_constructible_v<T> &&
    requires(T& C, const T& K, size_t N) {
      C.resize(N);
      C.reserve(N);
      { K.capacity() } -> std::convertible_to<size_t>;
    };

namespace OneShotImpl {

enum TFormat : uint8_t { ofGZip, ofZLib, ofRaw };

// The result container as the library sees it. Resize zero-fills what it
// adds and never moves the bytes when it shrinks; Reserve keeps the bytes.
class TzqResultBuffer {
public:
  virtual uint8_t* Data() noexcept = 0;
  virtual size_t Size() const noexcept = 0;
  virtual size_t Capacity() const noexcept = 0;
  virtual void Resize(size_t N) = 0;
  virtual void Reserve(size_t N) = 0;

protected:
  ~TzqResultBuffer() = default;
};

template <ByteContainer TResult>
class TzqContainerBuffer final : public TzqResultBuffer {
public:
  explicit TzqContainerBuffer(TResult& AResult) : FResult(AResult) {}
  uint8_t* Data() noexcept override { return reinterpret_cast<uint8_t*>(std::ranges::data(FResult)); }
  size_t Size() const noexcept override { return static_cast<size_t>(std::ranges::size(FResult)); }
  size_t Capacity() const noexcept override { return static_cast<size_t>(FResult.capacity()); }
  void Resize(size_t N) override { FResult.resize(N); }
  void Reserve(size_t N) override { FResult.reserve(N); }

private:
  TResult& FResult;
};

ZQ_API void Encode(TzqResultBuffer& Out, std::span<const uint8_t> Data, TFormat Format, int32_t Level);
ZQ_API void Decode(TzqResultBuffer& Out, std::span<const uint8_t> Data, TFormat Format, size_t MaxOutput);
// Returns false with Ec set on failure.
ZQ_API bool Decode(TzqResultBuffer& Out, std::span<const uint8_t> Data, TFormat Format, size_t MaxOutput,
                   std::error_code& Ec) noexcept;

inline std::span<const uint8_t> AsBytes(std::span<const std::byte> Data) {
  return {reinterpret_cast<const uint8_t*>(Data.data()), Data.size()};
}
inline std::span<const uint8_t> AsBytes(std::string_view Data) {
  return {reinterpret_cast<const uint8_t*>(Data.data()), Data.size()};
}

template <ByteContainer TResult>
TResult Encoded(std::span<const uint8_t> Data, TFormat Format, int32_t Level) {
  TResult Result;
  TzqContainerBuffer<TResult> Buffer(Result);
  Encode(Buffer, Data, Format, Level);
  return Result;
}
template <ByteContainer TResult>
TResult Decoded(std::span<const uint8_t> Data, TFormat Format, size_t MaxOutput) {
  TResult Result;
  TzqContainerBuffer<TResult> Buffer(Result);
  Decode(Buffer, Data, Format, MaxOutput);
  return Result;
}
template <ByteContainer TResult>
TResult Decoded(std::span<const uint8_t> Data, TFormat Format, size_t MaxOutput, std::error_code& Ec) noexcept {
  TResult Result;
  TzqContainerBuffer<TResult> Buffer(Result);
  if (!Decode(Buffer, Data, Format, MaxOutput, Ec)) return TResult();
  return Result;
}

}  // namespace OneShotImpl

// ------------------------------------------------------------ compressing

template <ByteContainer TResult = std::vector<uint8_t>>
TResult GZipCompress(std::span<const uint8_t> Data, int32_t Level = 6) {
  return OneShotImpl::Encoded<TResult>(Data, OneShotImpl::ofGZip, Level);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult ZLibCompress(std::span<const uint8_t> Data, int32_t Level = 6) {
  return OneShotImpl::Encoded<TResult>(Data, OneShotImpl::ofZLib, Level);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult DeflateCompress(std::span<const uint8_t> Data, int32_t Level = 6) {
  return OneShotImpl::Encoded<TResult>(Data, OneShotImpl::ofRaw, Level);
}

// ---------------------------------------------------------- decompressing

template <ByteContainer TResult = std::vector<uint8_t>>
TResult GZipDecompress(std::span<const uint8_t> Data, size_t MaxOutput = SIZE_MAX) {
  return OneShotImpl::Decoded<TResult>(Data, OneShotImpl::ofGZip, MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult ZLibDecompress(std::span<const uint8_t> Data, size_t MaxOutput = SIZE_MAX) {
  return OneShotImpl::Decoded<TResult>(Data, OneShotImpl::ofZLib, MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult DeflateDecompress(std::span<const uint8_t> Data, size_t MaxOutput = SIZE_MAX) {
  return OneShotImpl::Decoded<TResult>(Data, OneShotImpl::ofRaw, MaxOutput);
}

template <ByteContainer TResult = std::vector<uint8_t>>
TResult GZipDecompress(std::span<const uint8_t> Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept {
  return OneShotImpl::Decoded<TResult>(Data, OneShotImpl::ofGZip, MaxOutput, Ec);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult ZLibDecompress(std::span<const uint8_t> Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept {
  return OneShotImpl::Decoded<TResult>(Data, OneShotImpl::ofZLib, MaxOutput, Ec);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult DeflateDecompress(std::span<const uint8_t> Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept {
  return OneShotImpl::Decoded<TResult>(Data, OneShotImpl::ofRaw, MaxOutput, Ec);
}

// ------------------------------------- bytes held as std::byte or characters

template <ByteContainer TResult = std::vector<uint8_t>>
TResult GZipCompress(std::span<const std::byte> Data, int32_t Level = 6) {
  return GZipCompress<TResult>(OneShotImpl::AsBytes(Data), Level);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult ZLibCompress(std::span<const std::byte> Data, int32_t Level = 6) {
  return ZLibCompress<TResult>(OneShotImpl::AsBytes(Data), Level);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult DeflateCompress(std::span<const std::byte> Data, int32_t Level = 6) {
  return DeflateCompress<TResult>(OneShotImpl::AsBytes(Data), Level);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult GZipCompress(std::string_view Data, int32_t Level = 6) {
  return GZipCompress<TResult>(OneShotImpl::AsBytes(Data), Level);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult ZLibCompress(std::string_view Data, int32_t Level = 6) {
  return ZLibCompress<TResult>(OneShotImpl::AsBytes(Data), Level);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult DeflateCompress(std::string_view Data, int32_t Level = 6) {
  return DeflateCompress<TResult>(OneShotImpl::AsBytes(Data), Level);
}

template <ByteContainer TResult = std::vector<uint8_t>>
TResult GZipDecompress(std::span<const std::byte> Data, size_t MaxOutput = SIZE_MAX) {
  return GZipDecompress<TResult>(OneShotImpl::AsBytes(Data), MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult ZLibDecompress(std::span<const std::byte> Data, size_t MaxOutput = SIZE_MAX) {
  return ZLibDecompress<TResult>(OneShotImpl::AsBytes(Data), MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult DeflateDecompress(std::span<const std::byte> Data, size_t MaxOutput = SIZE_MAX) {
  return DeflateDecompress<TResult>(OneShotImpl::AsBytes(Data), MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult GZipDecompress(std::span<const std::byte> Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept {
  return GZipDecompress<TResult>(OneShotImpl::AsBytes(Data), Ec, MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult ZLibDecompress(std::span<const std::byte> Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept {
  return ZLibDecompress<TResult>(OneShotImpl::AsBytes(Data), Ec, MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult DeflateDecompress(std::span<const std::byte> Data, std::error_code& Ec,
                          size_t MaxOutput = SIZE_MAX) noexcept {
  return DeflateDecompress<TResult>(OneShotImpl::AsBytes(Data), Ec, MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult GZipDecompress(std::string_view Data, size_t MaxOutput = SIZE_MAX) {
  return GZipDecompress<TResult>(OneShotImpl::AsBytes(Data), MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult ZLibDecompress(std::string_view Data, size_t MaxOutput = SIZE_MAX) {
  return ZLibDecompress<TResult>(OneShotImpl::AsBytes(Data), MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult DeflateDecompress(std::string_view Data, size_t MaxOutput = SIZE_MAX) {
  return DeflateDecompress<TResult>(OneShotImpl::AsBytes(Data), MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult GZipDecompress(std::string_view Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept {
  return GZipDecompress<TResult>(OneShotImpl::AsBytes(Data), Ec, MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult ZLibDecompress(std::string_view Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept {
  return ZLibDecompress<TResult>(OneShotImpl::AsBytes(Data), Ec, MaxOutput);
}
template <ByteContainer TResult = std::vector<uint8_t>>
TResult DeflateDecompress(std::string_view Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept {
  return DeflateDecompress<TResult>(OneShotImpl::AsBytes(Data), Ec, MaxOutput);
}

// An enumerated level would silently convert to the number of its position
// (zqBestCompression is 3), so it is refused at compile time, whatever the
// data's type and the result's.
template <ByteContainer TResult = std::vector<uint8_t>, typename TData>
TResult GZipCompress(const TData&, TzqCompressionLevel) = delete;
template <ByteContainer TResult = std::vector<uint8_t>, typename TData>
TResult ZLibCompress(const TData&, TzqCompressionLevel) = delete;
template <ByteContainer TResult = std::vector<uint8_t>, typename TData>
TResult DeflateCompress(const TData&, TzqCompressionLevel) = delete;

}  // namespace zq
