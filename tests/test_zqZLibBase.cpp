/*
 * Checks the zlib error and constant layer. Each error code from -101 to -129 passed to
 * RaiseZLibError must arrive as an EzqZLibError whose code, Message() and what() all match a fixed
 * text. The level table, the stored-block limit, the two enum sizes and one strategy value must
 * keep fixed numbers.
 */
#include <gtest/gtest.h>

#include "zqZLibBase.h"

using namespace zq;

TEST(ZLibBase, MessageTableIsExact) {
  // Texts are compared exactly, so the trailing space in the -120 entry is part of what must
  // match.
  const std::pair<int32_t, const char*> Expected[] = {
      {-101, "Old input was not completely processed"},
      {-102, "Invalid Stream operation"},
      {-103, "Uncompressing error - invalid crc"},
      {-104, "Uncompressing error - invalid data size"},
      {-105, "Bit buffer is not byte aligned"},
      {-106, "Argument out of range"},
      {-107, "Heap invariant violated"},
      {-108, "Invalid compress function"},
      {-109, "Invalid state for this operation"},
      {-110, "Unknown error"},
      {-111, "Static tree length illegal"},
      {-112, "Window is full"},
      {-113, "Invalid operation"},
      {-114, "Header checksum illegal"},
      {-115, "Compression Method unknown"},
      {-116, "Illegal rep length code"},
      {-117, "Illegal rep dist code"},
      {-118, "Inflater unknown mode"},
      {-119, "Adler chksum doesn't match"},
      {-120, "Unknown block type "},
      {-121, "Broken uncompressed block"},
      {-122, "Need a dictionary"},
      {-123, "Can not deflate all input"},
      {-124, "Invalid Huffman code lengths"},
      {-125, "Unexpected end of compressed data"},
      {-126, "Not in gzip format"},
      {-127, "Unsupported gzip header flags"},
      {-128, "Operation cancelled"},
      {-129, "Output limit exceeded"},
  };
  for (const auto& [Code, Text] : Expected) {
    try {
      RaiseZLibError(Code);
      // This is reached only if RaiseZLibError returns instead of throwing, and it prints the code
      // to show which entry failed.
      FAIL() << "no exception for " << Code;
    } catch (const EzqZLibError& E) {
      EXPECT_EQ(E.ErrorCode(), Code);
      EXPECT_EQ(E.Message(), Text);
      EXPECT_STREQ(E.what(), Text);
    }
  }
}

TEST(ZLibBase, LevelsAndConstants) {
  EXPECT_EQ(DeflateLevels[zqDefault], -1);
  EXPECT_EQ(DeflateLevels[zqNoCompression], 0);
  EXPECT_EQ(DeflateLevels[zqBestSpeed], 1);
  EXPECT_EQ(DeflateLevels[zqBestCompression], 9);
  EXPECT_EQ(MaxStoredBlock, 65531);
  // Both enums must stay one byte wide, so giving either a wider underlying type fails here.
  EXPECT_EQ(sizeof(TzqCompressionLevel), 1u);
  EXPECT_EQ(sizeof(TzqCompressionStrategy), 1u);
  EXPECT_EQ(static_cast<int>(csFixed), 4);
}
