// zqZLibBase: compression levels and strategies, the library's one exception
// type and its table of error codes and messages.
#pragma once

#include <cstdint>
#include <string>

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
};

// The exception raised by every compression unit. ErrorCode() is one of the
// codes above; the message is exactly the text the table gives for it.
class EzqZLibError : public Exception {
public:
  EzqZLibError(const std::string& AMessage, int32_t AErrorCode) : Exception(AMessage), FErrorCode(AErrorCode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  int32_t FErrorCode;
};

// The message for an error code, or an empty string for a code not in the
// table.
const char* ZLibErrorMessage(int32_t ACode);

// Raises EzqZLibError with the table's message for ACode.
[[noreturn]] void RaiseZLibError(int32_t ACode);

// DeflateLevels[ALevel], raising -106 for a value outside the enumeration
// (a cast from a wider integer can produce one).
int32_t DeflateLevelOf(TzqCompressionLevel ALevel);
// Raises -106 for a value outside TzqCompressionStrategy.
void CheckStrategy(TzqCompressionStrategy AStrategy);

}  // namespace zq
