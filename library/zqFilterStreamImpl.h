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
