/* zconf.h: the types and configuration macros behind zlib.h.
 *
 * This header belongs to zq's zlib-compatible library. It gives the
 * documented zlib 1.2.13 interface its basic types (Byte, uInt, uLong,
 * voidpf, z_off_t, z_crc_t, ...) and the small macros that programs written
 * for that interface expect (ZEXTERN, ZEXPORT, OF, FAR, z_const,
 * MAX_WBITS, MAX_MEM_LEVEL). The sizes are those of the platform's C types,
 * so a program compiled against this header and one compiled against any
 * other header of the same interface share one binary layout.
 */
#ifndef ZQ_ZLIB_ZCONF_H
#define ZQ_ZLIB_ZCONF_H

#include <limits.h>
#include <stddef.h>
#include <stdarg.h>
#include <sys/types.h>
#include <unistd.h>

/* Largest windowBits (a 32 KiB history) and memLevel accepted. */
#ifndef MAX_WBITS
#  define MAX_WBITS 15
#endif
#ifndef MAX_MEM_LEVEL
#  define MAX_MEM_LEVEL 9
#endif

/* Old-style prototype wrapper, kept for programs that still use it. */
#ifndef OF
#  define OF(args) args
#endif
#ifndef Z_ARG
#  define Z_ARG(args) args
#endif

/* Declaration and definition decorations. Everything is plain C linkage
 * with default visibility on the platforms this library builds on. */
#ifndef ZEXTERN
#  define ZEXTERN extern
#endif
#ifndef ZEXPORT
#  define ZEXPORT
#endif
#ifndef ZEXPORTVA
#  define ZEXPORTVA
#endif
#ifndef FAR
#  define FAR
#endif

/* Input pointers are const when the program asks for it. */
#if defined(ZLIB_CONST) && !defined(z_const)
#  define z_const const
#elif !defined(z_const)
#  define z_const
#endif

#define STDC 1
#define Z_HAVE_UNISTD_H 1
#define Z_HAVE_STDARG_H 1

typedef unsigned char Byte;
typedef unsigned int uInt;
typedef unsigned long uLong;

typedef Byte FAR Bytef;
typedef char FAR charf;
typedef int FAR intf;
typedef uInt FAR uIntf;
typedef uLong FAR uLongf;

typedef void const *voidpc;
typedef void FAR *voidpf;
typedef void *voidp;

typedef size_t z_size_t;

/* A CRC-32 table entry: an unsigned type of exactly 32 bits. */
#if UINT_MAX == 0xffffffffU
#  define Z_U4 unsigned
typedef unsigned z_crc_t;
#else
#  define Z_U4 unsigned long
typedef unsigned long z_crc_t;
#endif

/* File offsets. z_off_t follows off_t; z_off64_t is the 64-bit offset the
 * *64 functions take. */
#ifndef z_off_t
#  define z_off_t off_t
#endif
#if defined(_LARGEFILE64_SOURCE)
#  define z_off64_t off64_t
#else
#  define z_off64_t z_off_t
#endif

/* A program built for large files gets the *64 entry points under the
 * plain names, as the interface promises. */
#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS - 0 == 64 && defined(_LARGEFILE64_SOURCE)
#  define Z_WANT64
#endif

#endif /* ZQ_ZLIB_ZCONF_H */
