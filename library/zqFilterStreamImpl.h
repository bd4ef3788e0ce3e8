// zqFilterStreamImpl: what the write-only gzip filter streams share. Internal:
// not installed.
#pragma once

#include <cstdint>

#include "zqByteOrder.h"
#include "zqRuntime.h"
#include "zqSafetyImpl.h"
#include "zqZLibBase.h"

namespace zq {

// A filter stream cannot move: a seek succeeds only when it names the
// current position, which is the number of bytes written so far; any other
// raises -102.
inline int64_t FilterSeek(int32_t Position, int64_t Offset, TSeekOrigin Origin) {
  int64_t Target = 0;
  if (Origin == soBeginning) Target = Offset;
  else if (Origin == soCurrent || Origin == soEnd) Target = static_cast<int64_t>(Position) + Offset;
  if (ZQ_SAFETY_CHECK(Target != Position)) RaiseZLibError(zqErrStreamOperation);
  return Target;
}

// The fixed part of a gzip member header (RFC 1952).
constexpr uint8_t GZipId1 = 0x1F;
constexpr uint8_t GZipId2 = 0x8B;
constexpr uint8_t GZipDeflated = 8;

// Checks byte AIndex of a member's fixed header as it arrives: ID1 and ID2
// (-126), the method (-115) and the reserved FLG bits (-127). Later bytes
// say nothing about whether the member can be decoded.
inline void CheckGZipFixedByte(int32_t AIndex, uint8_t B) {
  if (ZQ_SAFETY_CHECK((AIndex == 0 && B != GZipId1) || (AIndex == 1 && B != GZipId2))) RaiseZLibError(zqErrNotGZip);
  if (ZQ_SAFETY_CHECK(AIndex == 2 && B != GZipDeflated)) RaiseZLibError(zqErrCompressionMethod);
  if (ZQ_SAFETY_CHECK(AIndex == 3 && (B & zqGZipFlagsReserved) != 0)) RaiseZLibError(zqErrGZipFlags);
}

// What a member's 10 fixed header bytes say, into H (names and comments
// are added as they are read).
inline void FillGZipHeader(TzqGZipHeader& H, const uint8_t* Fixed) {
  const uint8_t Flags = Fixed[3];
  H.Text = (Flags & zqGZipFlagText) != 0;
  H.HeaderCrc = (Flags & zqGZipFlagHeaderCrc) != 0;
  H.HasExtra = (Flags & zqGZipFlagExtra) != 0;
  H.HasName = (Flags & zqGZipFlagName) != 0;
  H.HasComment = (Flags & zqGZipFlagComment) != 0;
  H.MTime = LoadLE32(Fixed + 4);
  H.XFL = Fixed[8];
  H.OS = Fixed[9];
}

// A + B modulo 2^32, as the gzip size field and the stream positions count.
inline int32_t Wrap32(int32_t A, int32_t B) {
  return static_cast<int32_t>(static_cast<uint32_t>(A) + static_cast<uint32_t>(B));
}

// The gzip trailer: CRC-32 and size modulo 2^32, little-endian, each written
// in full or raised.
inline void WriteGZipTrailer(TStream& Target, uint32_t Crc, uint32_t Size) {
  uint8_t Tail[8];
  StoreLE32(Tail, Crc);
  StoreLE32(Tail + 4, Size);
  Target.WriteBuffer(Tail, 8);
}

}  // namespace zq
