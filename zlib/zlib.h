/* zlib.h: zq's implementation of the zlib 1.2.13 C interface.
 *
 * Every function, type, constant and macro of that interface is declared
 * here with the documented layout and values, so that a program written for
 * it compiles against this header unchanged and a program already built for
 * it runs on this library (libz.so.1) unchanged. The compressed formats are
 * RFC 1950 (zlib), RFC 1951 (raw deflate) and RFC 1952 (gzip).
 *
 * How a stream is used (deflate and inflate alike):
 *   1. Set zalloc, zfree and opaque (Z_NULL for malloc/free), and for
 *      inflate next_in/avail_in, then call the Init function. Everything
 *      the stream holds (windows, buffers, tables, bookkeeping) comes from
 *      zalloc and goes back through zfree, within 1.5 times what zlib takes
 *      at the same windowBits and memLevel for deflate, and at windowBits
 *      15 for inflate.
 *   2. Point next_in/avail_in at input and next_out/avail_out at room, and
 *      call deflate or inflate. Each call takes what input it can, writes
 *      what output fits, and advances the four fields and total_in/total_out.
 *   3. Repeat with more input or room. Z_FINISH says no more input follows;
 *      Z_STREAM_END says the stream is complete and all output delivered.
 *   4. Call the End function to release the state.
 * Return codes: Z_OK progress was made; Z_STREAM_END the end was reached;
 * Z_NEED_DICT a preset dictionary is needed (adler holds its Adler-32);
 * Z_BUF_ERROR no progress was possible (not fatal: give input or room and
 * call again); Z_STREAM_ERROR the stream or a parameter is invalid;
 * Z_DATA_ERROR the input is corrupt (msg says why); Z_MEM_ERROR zalloc
 * failed; Z_VERSION_ERROR the header and the library disagree.
 */
#ifndef ZQ_ZLIB_H
#define ZQ_ZLIB_H

#include "zconf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZLIB_VERSION "1.2.13"
#define ZLIB_VERNUM 0x12d0
#define ZLIB_VER_MAJOR 1
#define ZLIB_VER_MINOR 2
#define ZLIB_VER_REVISION 13
#define ZLIB_VER_SUBREVISION 0

typedef voidpf (*alloc_func) OF((voidpf opaque, uInt items, uInt size));
typedef void (*free_func) OF((voidpf opaque, voidpf address));

struct internal_state;

/* The stream: the caller sets next_in/avail_in, next_out/avail_out and the
 * three allocation fields; the library keeps the rest up to date. */
typedef struct z_stream_s {
    z_const Bytef *next_in;   /* next input byte */
    uInt avail_in;            /* bytes available at next_in */
    uLong total_in;           /* input bytes read so far */

    Bytef *next_out;          /* next output byte goes here */
    uInt avail_out;           /* room left at next_out */
    uLong total_out;          /* output bytes written so far */

    z_const char *msg;        /* last error message, or Z_NULL */
    struct internal_state FAR *state; /* library's private state */

    alloc_func zalloc;        /* allocates the state */
    free_func zfree;          /* releases it */
    voidpf opaque;            /* passed to zalloc and zfree */

    int data_type;            /* deflate: a guess at the input's type;
                                 inflate: decoder state bits */
    uLong adler;              /* Adler-32 or CRC-32 of the data so far */
    uLong reserved;           /* kept for layout */
} z_stream;

typedef z_stream FAR *z_streamp;

/* A gzip header: written by deflate (deflateSetHeader), filled in by
 * inflate (inflateGetHeader). */
typedef struct gz_header_s {
    int text;        /* true when the data is believed to be text */
    uLong time;      /* modification time */
    int xflags;      /* extra flags (not used when writing) */
    int os;          /* operating system */
    Bytef *extra;    /* extra field, or Z_NULL */
    uInt extra_len;  /* extra field length */
    uInt extra_max;  /* room at extra (reading) */
    Bytef *name;     /* zero-terminated file name, or Z_NULL */
    uInt name_max;   /* room at name (reading) */
    Bytef *comment;  /* zero-terminated comment, or Z_NULL */
    uInt comm_max;   /* room at comment (reading) */
    int hcrc;        /* true when the header has (or gets) a CRC */
    int done;        /* true once the header has been read */
} gz_header;

typedef gz_header FAR *gz_headerp;

/* Flush values for deflate and inflate. */
#define Z_NO_FLUSH      0
#define Z_PARTIAL_FLUSH 1
#define Z_SYNC_FLUSH    2
#define Z_FULL_FLUSH    3
#define Z_FINISH        4
#define Z_BLOCK         5
#define Z_TREES         6

/* Return codes; negative values are errors. */
#define Z_OK            0
#define Z_STREAM_END    1
#define Z_NEED_DICT     2
#define Z_ERRNO        (-1)
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR   (-3)
#define Z_MEM_ERROR    (-4)
#define Z_BUF_ERROR    (-5)
#define Z_VERSION_ERROR (-6)

/* Compression levels. */
#define Z_NO_COMPRESSION         0
#define Z_BEST_SPEED             1
#define Z_BEST_COMPRESSION       9
#define Z_DEFAULT_COMPRESSION  (-1)

/* Compression strategies. */
#define Z_FILTERED            1
#define Z_HUFFMAN_ONLY        2
#define Z_RLE                 3
#define Z_FIXED               4
#define Z_DEFAULT_STRATEGY    0

/* Values of data_type after deflate. */
#define Z_BINARY   0
#define Z_TEXT     1
#define Z_ASCII    Z_TEXT
#define Z_UNKNOWN  2

/* The only compression method. */
#define Z_DEFLATED   8

#define Z_NULL  0

#define zlib_version zlibVersion()

/* ---------------------------------------------------------- basic calls */

/* The library's version string, "1.2.13"; a program compares its first
 * character with ZLIB_VERSION's to know the interface matches. */
ZEXTERN const char * ZEXPORT zlibVersion OF((void));

/* Compresses as described above. flush: Z_NO_FLUSH lets the compressor
 * decide; Z_SYNC_FLUSH ends with a byte-aligned empty stored block so that
 * everything so far can be decoded; Z_FULL_FLUSH does the same and forgets
 * the history, so decoding may restart there; Z_PARTIAL_FLUSH and Z_BLOCK
 * complete the current block; Z_FINISH ends the stream. After a flush, call
 * again with the same flush value while avail_out comes back zero. */
ZEXTERN int ZEXPORT deflate OF((z_streamp strm, int flush));
ZEXTERN int ZEXPORT deflateEnd OF((z_streamp strm));

/* Decompresses as described above. Z_BLOCK stops at block boundaries and
 * Z_TREES also after each block header; data_type then tells where. */
ZEXTERN int ZEXPORT inflate OF((z_streamp strm, int flush));
ZEXTERN int ZEXPORT inflateEnd OF((z_streamp strm));

/* ------------------------------------------------------- advanced calls */

/* deflateInit2: method Z_DEFLATED; windowBits 8..15 for a zlib stream,
 * -8..-15 for raw deflate, 24..31 (16 + 8..15) for gzip; memLevel 1..9;
 * strategy one of the five above. */
ZEXTERN int ZEXPORT deflateSetDictionary OF((z_streamp strm, const Bytef *dictionary, uInt dictLength));
ZEXTERN int ZEXPORT deflateGetDictionary OF((z_streamp strm, Bytef *dictionary, uInt *dictLength));
ZEXTERN int ZEXPORT deflateCopy OF((z_streamp dest, z_streamp source));
ZEXTERN int ZEXPORT deflateReset OF((z_streamp strm));
ZEXTERN int ZEXPORT deflateParams OF((z_streamp strm, int level, int strategy));
ZEXTERN int ZEXPORT deflateTune OF((z_streamp strm, int good_length, int max_lazy, int nice_length, int max_chain));
/* An upper bound on the compressed size of sourceLen bytes, for the
 * stream's parameters (or the widest ones when strm is Z_NULL). */
ZEXTERN uLong ZEXPORT deflateBound OF((z_streamp strm, uLong sourceLen));
ZEXTERN int ZEXPORT deflatePending OF((z_streamp strm, unsigned *pending, int *bits));
ZEXTERN int ZEXPORT deflatePrime OF((z_streamp strm, int bits, int value));
ZEXTERN int ZEXPORT deflateSetHeader OF((z_streamp strm, gz_headerp head));

/* inflateInit2: windowBits 8..15 zlib, -8..-15 raw, +16 gzip only, +32
 * zlib or gzip by the header; 0 takes the window size from the header. */
ZEXTERN int ZEXPORT inflateSetDictionary OF((z_streamp strm, const Bytef *dictionary, uInt dictLength));
ZEXTERN int ZEXPORT inflateGetDictionary OF((z_streamp strm, Bytef *dictionary, uInt *dictLength));
ZEXTERN int ZEXPORT inflateSync OF((z_streamp strm));
ZEXTERN int ZEXPORT inflateCopy OF((z_streamp dest, z_streamp source));
ZEXTERN int ZEXPORT inflateReset OF((z_streamp strm));
ZEXTERN int ZEXPORT inflateReset2 OF((z_streamp strm, int windowBits));
ZEXTERN int ZEXPORT inflatePrime OF((z_streamp strm, int bits, int value));
ZEXTERN long ZEXPORT inflateMark OF((z_streamp strm));
ZEXTERN int ZEXPORT inflateGetHeader OF((z_streamp strm, gz_headerp head));

/* Call-back decoding: in() supplies input, out() takes each window full. */
typedef unsigned (*in_func) OF((void FAR *, z_const unsigned char FAR * FAR *));
typedef int (*out_func) OF((void FAR *, unsigned char FAR *, unsigned));

ZEXTERN int ZEXPORT inflateBack OF((z_streamp strm, in_func in, void FAR *in_desc, out_func out, void FAR *out_desc));
ZEXTERN int ZEXPORT inflateBackEnd OF((z_streamp strm));

/* Bits describing how the library was built: the sizes of uInt, uLong,
 * voidpf and z_off_t in bits 0-7, then option flags. */
ZEXTERN uLong ZEXPORT zlibCompileFlags OF((void));

/* -------------------------------------------------------- utility calls */

/* One-shot zlib streams. On entry *destLen is the room at dest, on return
 * the bytes written; Z_BUF_ERROR when the room is too small. */
ZEXTERN int ZEXPORT compress OF((Bytef *dest, uLongf *destLen, const Bytef *source, uLong sourceLen));
ZEXTERN int ZEXPORT compress2 OF((Bytef *dest, uLongf *destLen, const Bytef *source, uLong sourceLen, int level));
ZEXTERN uLong ZEXPORT compressBound OF((uLong sourceLen));
ZEXTERN int ZEXPORT uncompress OF((Bytef *dest, uLongf *destLen, const Bytef *source, uLong sourceLen));
ZEXTERN int ZEXPORT uncompress2 OF((Bytef *dest, uLongf *destLen, const Bytef *source, uLong *sourceLen));

/* ------------------------------------------------------- gzip file calls */

typedef struct gzFile_s *gzFile;

ZEXTERN gzFile ZEXPORT gzdopen OF((int fd, const char *mode));
ZEXTERN int ZEXPORT gzbuffer OF((gzFile file, unsigned size));
ZEXTERN int ZEXPORT gzsetparams OF((gzFile file, int level, int strategy));
ZEXTERN int ZEXPORT gzread OF((gzFile file, voidp buf, unsigned len));
ZEXTERN z_size_t ZEXPORT gzfread OF((voidp buf, z_size_t size, z_size_t nitems, gzFile file));
ZEXTERN int ZEXPORT gzwrite OF((gzFile file, voidpc buf, unsigned len));
ZEXTERN z_size_t ZEXPORT gzfwrite OF((voidpc buf, z_size_t size, z_size_t nitems, gzFile file));
ZEXTERN int ZEXPORTVA gzprintf Z_ARG((gzFile file, const char *format, ...));
ZEXTERN int ZEXPORT gzputs OF((gzFile file, const char *s));
ZEXTERN char * ZEXPORT gzgets OF((gzFile file, char *buf, int len));
ZEXTERN int ZEXPORT gzputc OF((gzFile file, int c));
ZEXTERN int ZEXPORT gzgetc OF((gzFile file));
ZEXTERN int ZEXPORT gzungetc OF((int c, gzFile file));
ZEXTERN int ZEXPORT gzflush OF((gzFile file, int flush));
ZEXTERN int ZEXPORT gzrewind OF((gzFile file));
ZEXTERN int ZEXPORT gzeof OF((gzFile file));
ZEXTERN int ZEXPORT gzdirect OF((gzFile file));
ZEXTERN int ZEXPORT gzclose OF((gzFile file));
ZEXTERN int ZEXPORT gzclose_r OF((gzFile file));
ZEXTERN int ZEXPORT gzclose_w OF((gzFile file));
ZEXTERN const char * ZEXPORT gzerror OF((gzFile file, int *errnum));
ZEXTERN void ZEXPORT gzclearerr OF((gzFile file));
ZEXTERN int ZEXPORTVA gzvprintf Z_ARG((gzFile file, const char *format, va_list va));

/* ------------------------------------------------------------ checksums */

/* Running checksums: start from adler32(0, Z_NULL, 0) (1) or
 * crc32(0, Z_NULL, 0) (0) and pass each result back with the next bytes. */
ZEXTERN uLong ZEXPORT adler32 OF((uLong adler, const Bytef *buf, uInt len));
ZEXTERN uLong ZEXPORT adler32_z OF((uLong adler, const Bytef *buf, z_size_t len));
ZEXTERN uLong ZEXPORT crc32 OF((uLong crc, const Bytef *buf, uInt len));
ZEXTERN uLong ZEXPORT crc32_z OF((uLong crc, const Bytef *buf, z_size_t len));
/* crc32_combine_op(crc1, crc2, crc32_combine_gen(len2)) equals
 * crc32_combine(crc1, crc2, len2); the operator may be reused. */
ZEXTERN uLong ZEXPORT crc32_combine_op OF((uLong crc1, uLong crc2, uLong op));

/* ------------------------------------------------------------- internals */

/* The Init calls check the header's version and stream size against the
 * library's; the macros below pass them. */
ZEXTERN int ZEXPORT deflateInit_ OF((z_streamp strm, int level, const char *version, int stream_size));
ZEXTERN int ZEXPORT inflateInit_ OF((z_streamp strm, const char *version, int stream_size));
ZEXTERN int ZEXPORT deflateInit2_ OF((z_streamp strm, int level, int method, int windowBits, int memLevel,
                                      int strategy, const char *version, int stream_size));
ZEXTERN int ZEXPORT inflateInit2_ OF((z_streamp strm, int windowBits, const char *version, int stream_size));
ZEXTERN int ZEXPORT inflateBackInit_ OF((z_streamp strm, int windowBits, unsigned char FAR *window,
                                         const char *version, int stream_size));

#define deflateInit(strm, level) \
    deflateInit_((strm), (level), ZLIB_VERSION, (int)sizeof(z_stream))
#define inflateInit(strm) \
    inflateInit_((strm), ZLIB_VERSION, (int)sizeof(z_stream))
#define deflateInit2(strm, level, method, windowBits, memLevel, strategy) \
    deflateInit2_((strm), (level), (method), (windowBits), (memLevel), \
                  (strategy), ZLIB_VERSION, (int)sizeof(z_stream))
#define inflateInit2(strm, windowBits) \
    inflateInit2_((strm), (windowBits), ZLIB_VERSION, (int)sizeof(z_stream))
#define inflateBackInit(strm, windowBits, window) \
    inflateBackInit_((strm), (windowBits), (window), ZLIB_VERSION, (int)sizeof(z_stream))

/* The visible head of a gzFile, which the gzgetc macro reads directly: the
 * bytes buffered for reading (have at next) and the offset in the
 * uncompressed data. */
struct gzFile_s {
    unsigned have;
    unsigned char *next;
    z_off64_t pos;
};
ZEXTERN int ZEXPORT gzgetc_ OF((gzFile file));
#define gzgetc(g) \
    ((g)->have ? ((g)->have--, (g)->pos++, *((g)->next)++) : (gzgetc)(g))

/* Offset-taking calls: the plain names take z_off_t, the *64 names
 * z_off64_t. A large-file build gets the *64 forms under the plain names. */
#ifdef _LARGEFILE64_SOURCE
ZEXTERN gzFile ZEXPORT gzopen64 OF((const char *path, const char *mode));
ZEXTERN z_off64_t ZEXPORT gzseek64 OF((gzFile file, z_off64_t offset, int whence));
ZEXTERN z_off64_t ZEXPORT gztell64 OF((gzFile file));
ZEXTERN z_off64_t ZEXPORT gzoffset64 OF((gzFile file));
ZEXTERN uLong ZEXPORT adler32_combine64 OF((uLong adler1, uLong adler2, z_off64_t len2));
ZEXTERN uLong ZEXPORT crc32_combine64 OF((uLong crc1, uLong crc2, z_off64_t len2));
ZEXTERN uLong ZEXPORT crc32_combine_gen64 OF((z_off64_t len2));
#endif

#if defined(Z_WANT64) && !defined(ZQ_ZLIB_BUILDING)
#  define gzopen gzopen64
#  define gzseek gzseek64
#  define gztell gztell64
#  define gzoffset gzoffset64
#  define adler32_combine adler32_combine64
#  define crc32_combine crc32_combine64
#  define crc32_combine_gen crc32_combine_gen64
#else
ZEXTERN gzFile ZEXPORT gzopen OF((const char *path, const char *mode));
ZEXTERN z_off_t ZEXPORT gzseek OF((gzFile file, z_off_t offset, int whence));
ZEXTERN z_off_t ZEXPORT gztell OF((gzFile file));
ZEXTERN z_off_t ZEXPORT gzoffset OF((gzFile file));
ZEXTERN uLong ZEXPORT adler32_combine OF((uLong adler1, uLong adler2, z_off_t len2));
ZEXTERN uLong ZEXPORT crc32_combine OF((uLong crc1, uLong crc2, z_off_t len2));
ZEXTERN uLong ZEXPORT crc32_combine_gen OF((z_off_t len2));
#endif

/* Further calls: the message for a return code, the CRC-32 table, and the
 * finer controls of inflate and deflate state. */
ZEXTERN const char * ZEXPORT zError OF((int err));
ZEXTERN int ZEXPORT inflateSyncPoint OF((z_streamp strm));
ZEXTERN const z_crc_t FAR * ZEXPORT get_crc_table OF((void));
ZEXTERN int ZEXPORT inflateUndermine OF((z_streamp strm, int subvert));
ZEXTERN int ZEXPORT inflateValidate OF((z_streamp strm, int check));
ZEXTERN unsigned long ZEXPORT inflateCodesUsed OF((z_streamp strm));
ZEXTERN int ZEXPORT inflateResetKeep OF((z_streamp strm));
ZEXTERN int ZEXPORT deflateResetKeep OF((z_streamp strm));

#ifdef __cplusplus
}
#endif

#endif /* ZQ_ZLIB_H */
