// zqOneShot: whole buffers in, whole buffers out. Each call compresses or
// decompresses one buffer held in memory and returns the result as a new
// vector, for callers that have all their data at hand and want neither
// streams nor objects.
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
// The result is decoded into the returned vector itself, not gathered
// elsewhere and copied at the end; its capacity may exceed its size
// (shrinking it would copy it). Failing to allocate raises std::bad_alloc.
//
// The overloads taking std::error_code& throw nothing: on success they
// clear Ec; on failure they set it and return an empty vector. An
// EzqZLibError becomes its code in ErrorCategory() (value = ErrorCode()),
// a failed allocation std::errc::not_enough_memory; anything else the
// library's -110 "Unknown error".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "zqExport.h"
#include "zqZLibBase.h"

namespace zq {

ZQ_API std::vector<uint8_t> GZipCompress(std::span<const uint8_t> Data, int32_t Level = 6);
ZQ_API std::vector<uint8_t> ZLibCompress(std::span<const uint8_t> Data, int32_t Level = 6);
ZQ_API std::vector<uint8_t> DeflateCompress(std::span<const uint8_t> Data, int32_t Level = 6);

ZQ_API std::vector<uint8_t> GZipDecompress(std::span<const uint8_t> Data, size_t MaxOutput = SIZE_MAX);
ZQ_API std::vector<uint8_t> ZLibDecompress(std::span<const uint8_t> Data, size_t MaxOutput = SIZE_MAX);
ZQ_API std::vector<uint8_t> DeflateDecompress(std::span<const uint8_t> Data, size_t MaxOutput = SIZE_MAX);

ZQ_API std::vector<uint8_t> GZipDecompress(std::span<const uint8_t> Data, std::error_code& Ec,
                                    size_t MaxOutput = SIZE_MAX) noexcept;
ZQ_API std::vector<uint8_t> ZLibDecompress(std::span<const uint8_t> Data, std::error_code& Ec,
                                    size_t MaxOutput = SIZE_MAX) noexcept;
ZQ_API std::vector<uint8_t> DeflateDecompress(std::span<const uint8_t> Data, std::error_code& Ec,
                                       size_t MaxOutput = SIZE_MAX) noexcept;

// The same calls over bytes held as std::byte or as characters.
ZQ_API std::vector<uint8_t> GZipCompress(std::span<const std::byte> Data, int32_t Level = 6);
ZQ_API std::vector<uint8_t> ZLibCompress(std::span<const std::byte> Data, int32_t Level = 6);
ZQ_API std::vector<uint8_t> DeflateCompress(std::span<const std::byte> Data, int32_t Level = 6);
ZQ_API std::vector<uint8_t> GZipCompress(std::string_view Data, int32_t Level = 6);
ZQ_API std::vector<uint8_t> ZLibCompress(std::string_view Data, int32_t Level = 6);
ZQ_API std::vector<uint8_t> DeflateCompress(std::string_view Data, int32_t Level = 6);

ZQ_API std::vector<uint8_t> GZipDecompress(std::span<const std::byte> Data, size_t MaxOutput = SIZE_MAX);
ZQ_API std::vector<uint8_t> ZLibDecompress(std::span<const std::byte> Data, size_t MaxOutput = SIZE_MAX);
ZQ_API std::vector<uint8_t> DeflateDecompress(std::span<const std::byte> Data, size_t MaxOutput = SIZE_MAX);
ZQ_API std::vector<uint8_t> GZipDecompress(std::span<const std::byte> Data, std::error_code& Ec,
                                    size_t MaxOutput = SIZE_MAX) noexcept;
ZQ_API std::vector<uint8_t> ZLibDecompress(std::span<const std::byte> Data, std::error_code& Ec,
                                    size_t MaxOutput = SIZE_MAX) noexcept;
ZQ_API std::vector<uint8_t> DeflateDecompress(std::span<const std::byte> Data, std::error_code& Ec,
                                       size_t MaxOutput = SIZE_MAX) noexcept;
ZQ_API std::vector<uint8_t> GZipDecompress(std::string_view Data, size_t MaxOutput = SIZE_MAX);
ZQ_API std::vector<uint8_t> ZLibDecompress(std::string_view Data, size_t MaxOutput = SIZE_MAX);
ZQ_API std::vector<uint8_t> DeflateDecompress(std::string_view Data, size_t MaxOutput = SIZE_MAX);
ZQ_API std::vector<uint8_t> GZipDecompress(std::string_view Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept;
ZQ_API std::vector<uint8_t> ZLibDecompress(std::string_view Data, std::error_code& Ec, size_t MaxOutput = SIZE_MAX) noexcept;
ZQ_API std::vector<uint8_t> DeflateDecompress(std::string_view Data, std::error_code& Ec,
                                       size_t MaxOutput = SIZE_MAX) noexcept;

// An enumerated level would silently convert to the number of its position
// (zqBestCompression is 3), so it is refused at compile time, whatever the
// data's type.
template <typename TData>
std::vector<uint8_t> GZipCompress(const TData&, TzqCompressionLevel) = delete;
template <typename TData>
std::vector<uint8_t> ZLibCompress(const TData&, TzqCompressionLevel) = delete;
template <typename TData>
std::vector<uint8_t> DeflateCompress(const TData&, TzqCompressionLevel) = delete;

}  // namespace zq
