// The parts of zlib.h a compiled program depends on: the sizes and field
// offsets of its structures and the values of its constants, as (name,
// value) pairs. A unit that includes this after one zlib.h or another
// defines a function returning that header's values, so that two headers
// can be compared without meeting in one unit.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#define ZQ_ZLIB_ABI_FACTS(F)                                                                                  \
  F(sizeof(z_stream)) F(offsetof(z_stream, next_in)) F(offsetof(z_stream, avail_in))                          \
  F(offsetof(z_stream, total_in)) F(offsetof(z_stream, next_out)) F(offsetof(z_stream, avail_out))            \
  F(offsetof(z_stream, total_out)) F(offsetof(z_stream, msg)) F(offsetof(z_stream, state))                    \
  F(offsetof(z_stream, zalloc)) F(offsetof(z_stream, zfree)) F(offsetof(z_stream, opaque))                    \
  F(offsetof(z_stream, data_type)) F(offsetof(z_stream, adler)) F(offsetof(z_stream, reserved))               \
  F(sizeof(gz_header)) F(offsetof(gz_header, text)) F(offsetof(gz_header, time))                              \
  F(offsetof(gz_header, xflags)) F(offsetof(gz_header, os)) F(offsetof(gz_header, extra))                     \
  F(offsetof(gz_header, extra_len)) F(offsetof(gz_header, extra_max)) F(offsetof(gz_header, name))            \
  F(offsetof(gz_header, name_max)) F(offsetof(gz_header, comment)) F(offsetof(gz_header, comm_max))           \
  F(offsetof(gz_header, hcrc)) F(offsetof(gz_header, done)) F(sizeof(struct gzFile_s))                        \
  F(offsetof(struct gzFile_s, have)) F(offsetof(struct gzFile_s, next)) F(offsetof(struct gzFile_s, pos))     \
  F(sizeof(uInt)) F(sizeof(uLong)) F(sizeof(z_off_t)) F(sizeof(z_size_t)) F(sizeof(z_crc_t))                  \
  F(sizeof(Bytef)) F(sizeof(voidpf)) F(ZLIB_VERNUM) F(ZLIB_VER_MAJOR) F(ZLIB_VER_MINOR)                       \
  F(ZLIB_VER_REVISION) F(ZLIB_VER_SUBREVISION) F(Z_NO_FLUSH) F(Z_PARTIAL_FLUSH) F(Z_SYNC_FLUSH)               \
  F(Z_FULL_FLUSH) F(Z_FINISH) F(Z_BLOCK) F(Z_TREES) F(Z_OK) F(Z_STREAM_END) F(Z_NEED_DICT) F(Z_ERRNO)          \
  F(Z_STREAM_ERROR) F(Z_DATA_ERROR) F(Z_MEM_ERROR) F(Z_BUF_ERROR) F(Z_VERSION_ERROR) F(Z_NO_COMPRESSION)      \
  F(Z_BEST_SPEED) F(Z_BEST_COMPRESSION) F(Z_DEFAULT_COMPRESSION) F(Z_FILTERED) F(Z_HUFFMAN_ONLY) F(Z_RLE)     \
  F(Z_FIXED) F(Z_DEFAULT_STRATEGY) F(Z_BINARY) F(Z_TEXT) F(Z_ASCII) F(Z_UNKNOWN) F(Z_DEFLATED) F(Z_NULL)      \
  F(MAX_WBITS) F(MAX_MEM_LEVEL) F(sizeof(ZLIB_VERSION))

#define ZQ_ZLIB_ABI_FACT(x) {#x, static_cast<long long>(x)},
#define ZQ_ZLIB_DEFINE_ABI_FACTS(Function)                                 \
  std::vector<std::pair<std::string, long long>> Function() {              \
    return {ZQ_ZLIB_ABI_FACTS(ZQ_ZLIB_ABI_FACT)};                          \
  }
