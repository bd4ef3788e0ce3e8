// zqZLibBase: compression levels and strategies, the gzip header
// description, the library's one exception type and its table of error
// codes and messages, and that table as a std::error_category.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "zqExport.h"
#include "zqRuntime.h"

namespace zq {

// How hard to compress. The ordinal indexes DeflateLevels.
enum TzqCompressionLevel : uint8_t { zqDefault, zqNoCompression, zqBestSpeed, zqBestCompression };

// What the match finder does: csHuffman turns matching off, csFiltered drops
// short matches on the lazy path, csRLE and csFixed compress as csDefault.
enum TzqCompressionStrategy : uint8_t { csDefault, csFiltered, csHuffman, csRLE, csFixed };

// Deflate level for each TzqCompressionLevel; -1 means the default level 6.
inline constexpr int32_t DeflateLevels[4] = {-1, 0, 1, 9};

// The longest stored block the compressor writes. With its one header byte
// and four length bytes it fills the 65536-byte pending buffer exactly.
inline constexpr int32_t MaxStoredBlock = 65535 < 65531 ? 65535 : 65531;

// FLG bits of a gzip member header (RFC 1952).
constexpr uint8_t zqGZipFlagText = 0x01;
constexpr uint8_t zqGZipFlagHeaderCrc = 0x02;
constexpr uint8_t zqGZipFlagExtra = 0x04;
constexpr uint8_t zqGZipFlagName = 0x08;
constexpr uint8_t zqGZipFlagComment = 0x10;
constexpr uint8_t zqGZipFlagsReserved = 0xE0;
// Operating-system byte of a header written on a Unix-like system.
constexpr uint8_t zqGZipOsUnix = 3;

// The descriptive fields of a gzip member header. A default-constructed
// description adds nothing: the header is the plain 10 bytes with MTIME,
// XFL and OS 0.
//
// Writing: a field that holds a value is written and its FLG bit set. Name
// and Comment are written as the bytes given (Latin-1 by the format's rule),
// followed by a zero byte; they must not contain a zero byte themselves and
// Extra must not exceed 65535 bytes, or the constructor raises -106.
// HeaderCrc adds the FHCRC field.
//
// Reading (TzqGZipInflateStream::Header): the first member's fields; Name
// and Comment keep at most MaxKeptText bytes each (the rest is skipped),
// Extra is skipped and stays empty, Text tells whether FTEXT was set.
struct TzqGZipHeader {
  static constexpr size_t MaxKeptText = 4096;
  bool HasName = false;
  std::string Name;
  bool HasComment = false;
  std::string Comment;
  bool HasExtra = false;
  std::vector<uint8_t> Extra;
  bool HeaderCrc = false;
  bool Text = false;
  uint32_t MTime = 0;
  uint8_t XFL = 0;
  uint8_t OS = 0;
};

// Error codes. Every raise takes its message from ZLibErrorMessage.
enum : int32_t {
  zqErrOldInput = -101,
  zqErrStreamOperation = -102,
  zqErrInvalidCrc = -103,
  zqErrInvalidDataSize = -104,
  zqErrNotByteAligned = -105,
  zqErrArgumentRange = -106,
  zqErrHeapInvariant = -107,
  zqErrCompressFunction = -108,
  zqErrInvalidState = -109,
  zqErrUnknown = -110,
  zqErrStaticTree = -111,
  zqErrWindowFull = -112,
  zqErrInvalidOperation = -113,
  zqErrHeaderChecksum = -114,
  zqErrCompressionMethod = -115,
  zqErrRepLengthCode = -116,
  zqErrRepDistCode = -117,
  zqErrInflaterMode = -118,
  zqErrAdlerChecksum = -119,
  zqErrBlockType = -120,
  zqErrStoredBlock = -121,
  zqErrNeedDictionary = -122,
  zqErrDeflateInput = -123,
  zqErrHuffmanLengths = -124,
  zqErrUnexpectedEnd = -125,
  zqErrNotGZip = -126,
  zqErrGZipFlags = -127,
  zqErrCancelled = -128,
  zqErrOutputLimit = -129,
};

// The library's error codes as std::error_code values: name() is "zq",
// value() one of the codes above (-101 ...), message() the table's text for
// it ("unknown error" for a value not in the table). Codes of this category
// compare equal only to codes of this category with the same value.
ZQ_API const std::error_category& ErrorCategory() noexcept;
// std::error_code(ACode, ErrorCategory()).
ZQ_API std::error_code MakeErrorCode(int32_t ACode) noexcept;

// The exception raised by every compression unit. ErrorCode() is one of the
// codes above; the message is exactly the text the table gives for it.
class ZQ_API EzqZLibError : public Exception {
public:
  EzqZLibError(const std::string& AMessage, int32_t AErrorCode) : Exception(AMessage), FErrorCode(AErrorCode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }
  // The same error as a std::error_code of ErrorCategory().
  std::error_code Code() const noexcept { return MakeErrorCode(FErrorCode); }

private:
  int32_t FErrorCode;
};

// The message for an error code, or an empty string for a code not in the
// table.
ZQ_API const char* ZLibErrorMessage(int32_t ACode);

// Raises EzqZLibError with the table's message for ACode.
[[noreturn]] ZQ_API void RaiseZLibError(int32_t ACode);

// DeflateLevels[ALevel], raising -106 for a value outside the enumeration
// (a cast from a wider integer can produce one).
ZQ_API int32_t DeflateLevelOf(TzqCompressionLevel ALevel);
// Raises -106 for a value outside TzqCompressionStrategy.
ZQ_API void CheckStrategy(TzqCompressionStrategy AStrategy);

}  // namespace zq
