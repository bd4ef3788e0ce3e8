// zqZLibUncompress: uncompress and uncompress2, one zlib stream from memory
// to memory through an inflate stream of its own.
#include <climits>

#include "zqZLibApiImpl.h"

extern "C" {

int uncompress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong* sourceLen) {
  if (!destLen || !sourceLen || (!source && *sourceLen > 0)) return Z_STREAM_ERROR;
  z_stream S{};
  int Ret = inflateInit_(&S, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  if (Ret != Z_OK) return Ret;
  // With no room at all, a one-byte stand-in tells an empty result from a
  // destination that is too small.
  Bytef Spare[1];
  uLong OutLeft = *destLen;
  const bool NoRoom = OutLeft == 0 || !dest;
  if (NoRoom) {
    dest = Spare;
    OutLeft = 1;
  }
  uLong InLeft = *sourceLen;
  S.next_in = const_cast<Bytef*>(source);
  S.next_out = dest;
  // The counts are uInt: feed and drain in pieces that fit.
  do {
    if (S.avail_in == 0) {
      S.avail_in = InLeft > UINT_MAX ? UINT_MAX : static_cast<uInt>(InLeft);
      InLeft -= S.avail_in;
    }
    if (S.avail_out == 0) {
      S.avail_out = OutLeft > UINT_MAX ? UINT_MAX : static_cast<uInt>(OutLeft);
      OutLeft -= S.avail_out;
    }
    Ret = inflate(&S, Z_NO_FLUSH);
  } while (Ret == Z_OK);
  *sourceLen -= InLeft + S.avail_in;
  const uLong Produced = S.total_out;
  const bool OutputFull = OutLeft == 0 && S.avail_out == 0;
  inflateEnd(&S);
  if (!NoRoom) *destLen = Produced;
  switch (Ret) {
    case Z_STREAM_END:
      // An empty result fits in no room; anything else did not.
      return NoRoom && Produced > 0 ? Z_BUF_ERROR : Z_OK;
    case Z_NEED_DICT: return Z_DATA_ERROR;
    case Z_BUF_ERROR:
      // Stuck: for want of room if the output is full, else the input
      // ended before the stream did.
      return OutputFull ? Z_BUF_ERROR : Z_DATA_ERROR;
    default: return Ret;
  }
}

int uncompress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
  return uncompress2(dest, destLen, source, &sourceLen);
}

}  // extern "C"
