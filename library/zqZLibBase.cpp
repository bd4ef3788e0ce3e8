// zqZLibBase: the message table. One text per code, exact, in one place, so
// that every raise in the library reads the same table.
#include "zqZLibBase.h"

namespace zq {

namespace {

struct TzqErrorEntry {
  int32_t Code;
  const char* Message;
};

constexpr TzqErrorEntry ErrorMessages[] = {
    {zqErrOldInput, "Old input was not completely processed"},
    {zqErrStreamOperation, "Invalid Stream operation"},
    {zqErrInvalidCrc, "Uncompressing error - invalid crc"},
    {zqErrInvalidDataSize, "Uncompressing error - invalid data size"},
    {zqErrNotByteAligned, "Bit buffer is not byte aligned"},
    {zqErrArgumentRange, "Argument out of range"},
    {zqErrHeapInvariant, "Heap invariant violated"},
    {zqErrCompressFunction, "Invalid compress function"},
    {zqErrInvalidState, "Invalid state for this operation"},
    {zqErrUnknown, "Unknown error"},
    {zqErrStaticTree, "Static tree length illegal"},
    {zqErrWindowFull, "Window is full"},
    {zqErrInvalidOperation, "Invalid operation"},
    {zqErrHeaderChecksum, "Header checksum illegal"},
    {zqErrCompressionMethod, "Compression Method unknown"},
    {zqErrRepLengthCode, "Illegal rep length code"},
    {zqErrRepDistCode, "Illegal rep dist code"},
    {zqErrInflaterMode, "Inflater unknown mode"},
    {zqErrAdlerChecksum, "Adler chksum doesn't match"},
    {zqErrBlockType, "Unknown block type "},
    {zqErrStoredBlock, "Broken uncompressed block"},
    {zqErrNeedDictionary, "Need a dictionary"},
    {zqErrDeflateInput, "Can not deflate all input"},
    {zqErrHuffmanLengths, "Invalid Huffman code lengths"},
    {zqErrUnexpectedEnd, "Unexpected end of compressed data"},
    {zqErrNotGZip, "Not in gzip format"},
    {zqErrGZipFlags, "Unsupported gzip header flags"},
    {zqErrCancelled, "Operation cancelled"},
    {zqErrOutputLimit, "Output limit exceeded"},
};

}  // namespace

const char* ZLibErrorMessage(int32_t ACode) {
  for (const auto& E : ErrorMessages)
    if (E.Code == ACode) return E.Message;
  return "";
}

void RaiseZLibError(int32_t ACode) { throw EzqZLibError(ZLibErrorMessage(ACode), ACode); }

namespace {

// Messages come from the same table as the exceptions', so an error reads
// the same whichever way it reaches the caller.
class TzqErrorCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "zq"; }
  std::string message(int AValue) const override {
    const char* Text = ZLibErrorMessage(AValue);
    return *Text != '\0' ? Text : "unknown error";
  }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  // Function-local, so it exists before any static initialiser can ask for
  // it; a category compares by address, so there must be exactly one.
  static const TzqErrorCategory Category;
  return Category;
}

std::error_code MakeErrorCode(int32_t ACode) noexcept { return std::error_code(ACode, ErrorCategory()); }

int32_t DeflateLevelOf(TzqCompressionLevel ALevel) {
  if (ALevel > zqBestCompression) RaiseZLibError(zqErrArgumentRange);
  return DeflateLevels[ALevel];
}

void CheckStrategy(TzqCompressionStrategy AStrategy) {
  if (AStrategy > csFixed) RaiseZLibError(zqErrArgumentRange);
}

}  // namespace zq
