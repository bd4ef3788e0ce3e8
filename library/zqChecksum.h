// zqChecksum: running CRC-32 (gzip trailer) and Adler-32 (zlib trailer).
//
// Value() always holds the finished checksum of every byte added since the
// last Reset, so it may be read between updates, and updates may be split in
// any way: the result equals one update over the concatenated bytes.
#pragma once

#include <cstdint>

#include "zqExport.h"
#include "zqRuntime.h"

namespace zq {

class ZQ_API TzqCheckSum : public TObject {
public:
  virtual void Reset() = 0;
  virtual void UpdateByte(uint8_t B) = 0;
  // Adds Len bytes from Buffer; a Len of 0 or less changes nothing. A null
  // Buffer with a positive Len raises -106.
  virtual void Update(const void* Buffer, int32_t Len) = 0;
  uint32_t Value() const { return FValue; }

protected:
  uint32_t FValue = 0;
};

// CRC-32 of RFC 1952 (reflected polynomial 0xEDB88320). A new object, and the
// empty input, have the value 0.
class ZQ_API TzqCrc32 : public TzqCheckSum {
public:
  TzqCrc32() { Reset(); }
  void Reset() override { FValue = 0; }
  void UpdateByte(uint8_t B) override;
  void Update(const void* Buffer, int32_t Len) override;
};

// Adler-32 of RFC 1950. A new object, and the empty input, have the value 1.
class ZQ_API TzqAdler32 : public TzqCheckSum {
public:
  TzqAdler32() { Reset(); }
  void Reset() override { FValue = 1; }
  void UpdateByte(uint8_t B) override;
  void Update(const void* Buffer, int32_t Len) override;
};

// The standard CRC-32 table: entry n is n shifted through eight rounds of the
// reflected polynomial, without pre- or post-conditioning.
extern ZQ_API const uint32_t CrcTable[256];

// Continue a CRC-32 over Len bytes: Crc is a finished value (0 to start).
ZQ_API uint32_t Crc32Update(uint32_t Crc, const uint8_t* P, size_t Len);
// The CRC-32 of A followed by B, from CrcA and CrcB (finished values) and
// LenB, the length of B in bytes (0 or less: B is empty), in O(log LenB) time.
ZQ_API uint32_t Crc32Combine(uint32_t CrcA, uint32_t CrcB, int64_t LenB);
// Continue an Adler-32 over Len bytes: Adler is a finished value (1 to start).
ZQ_API uint32_t Adler32Update(uint32_t Adler, const uint8_t* P, size_t Len);

}  // namespace zq
