// The zlib-compatible library under test, reached beside the system's zlib.
//
// The suites compare our libz.so.1 with the system's zlib in one process.
// Linking both would make every call bind to one of them, so the tests link
// the system's zlib as usual (the oracle) and open ours with dlopen and
// RTLD_LOCAL: its calls are reached only through the pointers below, and the
// library binds its own internal calls to itself (it is linked with
// -Bsymbolic), so neither side ever calls into the other. The two share
// one binary interface, so the system's zlib.h gives the types both use.
#pragma once

#include <dlfcn.h>
#include <zlib.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

// Every call of zlib 1.2.13's interface, by name.
#define ZQ_ZLIB_CALLS(X)                                                                                     \
  X(zlibVersion) X(zlibCompileFlags) X(zError)                                                               \
  X(deflateInit_) X(deflateInit2_) X(deflate) X(deflateEnd) X(deflateSetDictionary) X(deflateGetDictionary) \
  X(deflateCopy) X(deflateReset) X(deflateResetKeep) X(deflateParams) X(deflateTune) X(deflateBound)        \
  X(deflatePending) X(deflatePrime) X(deflateSetHeader)                                                      \
  X(inflateInit_) X(inflateInit2_) X(inflate) X(inflateEnd) X(inflateSetDictionary) X(inflateGetDictionary) \
  X(inflateSync) X(inflateSyncPoint) X(inflateCopy) X(inflateReset) X(inflateReset2) X(inflateResetKeep)    \
  X(inflatePrime) X(inflateMark) X(inflateGetHeader) X(inflateBackInit_) X(inflateBack) X(inflateBackEnd)   \
  X(inflateUndermine) X(inflateValidate) X(inflateCodesUsed)                                                 \
  X(compress) X(compress2) X(compressBound) X(uncompress) X(uncompress2)                                     \
  X(adler32) X(adler32_z) X(adler32_combine) X(adler32_combine64) X(crc32) X(crc32_z) X(crc32_combine)       \
  X(crc32_combine64) X(crc32_combine_gen) X(crc32_combine_gen64) X(crc32_combine_op) X(get_crc_table)        \
  X(gzopen) X(gzopen64) X(gzdopen) X(gzbuffer) X(gzsetparams) X(gzread) X(gzfread) X(gzwrite) X(gzfwrite)    \
  X(gzprintf) X(gzvprintf) X(gzputs) X(gzgets) X(gzputc) X(gzgetc) X(gzgetc_) X(gzungetc) X(gzflush)         \
  X(gzseek) X(gzseek64) X(gzrewind) X(gztell) X(gztell64) X(gzoffset) X(gzoffset64) X(gzeof) X(gzdirect)     \
  X(gzclose) X(gzclose_r) X(gzclose_w) X(gzerror) X(gzclearerr)

// Our library's calls; a pointer is null when the library lacks the call.
struct ZqZlib {
  void* Handle = nullptr;
#define ZQ_ZLIB_POINTER(name) decltype(&::name) name = nullptr;
  ZQ_ZLIB_CALLS(ZQ_ZLIB_POINTER)
#undef ZQ_ZLIB_POINTER
};

// Loaded once; a library that cannot be opened ends the test program.
inline const ZqZlib& Ours() {
  static const ZqZlib Lib = [] {
    ZqZlib L;
    L.Handle = dlopen(ZQ_ZLIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!L.Handle) {
      std::fprintf(stderr, "cannot open %s: %s\n", ZQ_ZLIB_PATH, dlerror());
      std::abort();
    }
#define ZQ_ZLIB_LOOKUP(name) L.name = reinterpret_cast<decltype(&::name)>(dlsym(L.Handle, #name));
    ZQ_ZLIB_CALLS(ZQ_ZLIB_LOOKUP)
#undef ZQ_ZLIB_LOOKUP
    return L;
  }();
  return Lib;
}

// The system's zlib through the same table, so that one scenario can run
// on both libraries and their answers be compared.
inline const ZqZlib& System() {
  static const ZqZlib Lib = [] {
    ZqZlib L;
#define ZQ_ZLIB_SYSTEM(name) L.name = &::name;
    ZQ_ZLIB_CALLS(ZQ_ZLIB_SYSTEM)
#undef ZQ_ZLIB_SYSTEM
    return L;
  }();
  return Lib;
}

// Init calls with the header's version and stream size, as the macros of
// zlib.h pass them.
inline int OurDeflateInit2(z_stream* S, int Level, int WindowBits, int MemLevel, int Strategy) {
  return Ours().deflateInit2_(S, Level, Z_DEFLATED, WindowBits, MemLevel, Strategy, ZLIB_VERSION,
                              static_cast<int>(sizeof(z_stream)));
}
inline int OurInflateInit2(z_stream* S, int WindowBits) {
  return Ours().inflateInit2_(S, WindowBits, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
}

// Free-store allocations made on this thread while counting is on: a test
// turns it on around a stream's calls to show that they take nothing beyond
// the caller's zalloc (an allocator's own bookkeeping turns it off). A test
// program that uses it defines the counting operators once, at namespace
// scope, with ZQ_ZLIB_COUNT_FREE_STORE(); our library, opened with dlopen,
// takes its operator new from the program too.
struct TFreeStore {
  static inline thread_local bool Counting = false;
  static inline thread_local size_t Count = 0;
};

// The compiler, seeing malloc and free behind new and delete, would take
// them for a mismatched pair; they are kept out of its sight.
[[gnu::noinline]] inline void* FreeStoreTake(std::size_t N) { return std::malloc(N ? N : 1); }
[[gnu::noinline]] inline void FreeStoreGive(void* P) noexcept { std::free(P); }

#define ZQ_ZLIB_COUNT_FREE_STORE()                                        \
  void* operator new(std::size_t N) {                                     \
    if (TFreeStore::Counting) ++TFreeStore::Count;                        \
    if (void* P = FreeStoreTake(N)) return P;                             \
    throw std::bad_alloc();                                               \
  }                                                                       \
  void operator delete(void* P) noexcept { FreeStoreGive(P); }            \
  void operator delete(void* P, std::size_t) noexcept { FreeStoreGive(P); }
