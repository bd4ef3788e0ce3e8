// zqZLibCompress: the one-shot calls compress, compress2 and compressBound,
// on the stream calls of this library.
#include "zqZLibApiImpl.h"

extern "C" {

int compress2(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen, int level) {
  if (!destLen) return Z_STREAM_ERROR;
  z_stream Strm{};
  int Err = deflateInit_(&Strm, level, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
  if (Err != Z_OK) return Err;
  // Lengths beyond what avail_in/avail_out hold go in slices.
  constexpr uLong MaxSlice = 1u << 30;
  const uLong Room = *destLen;
  uLong InLeft = sourceLen, OutLeft = Room;
  Strm.next_in = const_cast<Bytef*>(source);
  Strm.next_out = dest;
  *destLen = 0;
  do {
    if (Strm.avail_out == 0) {
      Strm.avail_out = static_cast<uInt>(OutLeft < MaxSlice ? OutLeft : MaxSlice);
      OutLeft -= Strm.avail_out;
    }
    if (Strm.avail_in == 0) {
      Strm.avail_in = static_cast<uInt>(InLeft < MaxSlice ? InLeft : MaxSlice);
      InLeft -= Strm.avail_in;
    }
    if (Strm.avail_out == 0) {
      // No room left at all: the output does not fit.
      Err = Z_BUF_ERROR;
      break;
    }
    Err = deflate(&Strm, InLeft ? Z_NO_FLUSH : Z_FINISH);
  } while (Err == Z_OK);
  *destLen = Strm.total_out;
  deflateEnd(&Strm);
  return Err == Z_STREAM_END ? Z_OK : Err;
}

int compress(Bytef* dest, uLongf* destLen, const Bytef* source, uLong sourceLen) {
  return compress2(dest, destLen, source, sourceLen, Z_DEFAULT_COMPRESSION);
}

uLong compressBound(uLong sourceLen) { return deflateBound(Z_NULL, sourceLen); }

}  // extern "C"
