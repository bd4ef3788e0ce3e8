// zqZLibApi: what every call of the C interface shares (stream memory, the
// header check, exceptions to return codes) and the small calls that belong
// to no stream: zlibVersion, zlibCompileFlags, zError.
#include "zqZLibApiImpl.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace zq::zlibapi {

voidpf DefaultAlloc(voidpf, uInt Items, uInt Size) {
  // Nothing here relies on cleared memory (a caller's zalloc need not clear
  // it either; the arrays clear themselves), so the blocks of every stream
  // and of every dynamic block's decode tables are not cleared twice.
  const size_t Bytes = size_t{Items} * Size;
  if (Size != 0 && Bytes / Size != Items) return nullptr;
  return std::malloc(Bytes != 0 ? Bytes : 1);
}

void DefaultFree(voidpf, voidpf Address) { std::free(Address); }

bool VersionMatches(const char* Version, int StreamSize) {
  return Version != nullptr && Version[0] == ZLIB_VERSION[0] && StreamSize == static_cast<int>(sizeof(z_stream));
}

void UseDefaultAllocators(z_streamp Strm) {
  if (!Strm->zalloc) {
    Strm->zalloc = DefaultAlloc;
    Strm->opaque = Z_NULL;
  }
  if (!Strm->zfree) Strm->zfree = DefaultFree;
}

void* StreamAlloc(z_streamp Strm, size_t Bytes) {
  if (Bytes == 0) Bytes = 1;
  if (Bytes > UINT_MAX) return nullptr;
  return Strm->zalloc(Strm->opaque, 1, static_cast<uInt>(Bytes));
}

void StreamFree(z_streamp Strm, void* Block) {
  if (Block) Strm->zfree(Strm->opaque, Block);
}

void DeleteState(z_streamp Strm) {
  internal_state* State = Strm->state;
  if (!State) return;
  {
    // Arrays still held by the state go back through the same allocator.
    TzqMemorySourceScope Scope(&State->Memory);
    State->~internal_state();
  }
  StreamFree(Strm, State);
  Strm->state = Z_NULL;
}

const char* ErrorMsg(int Code) {
  switch (Code) {
    case Z_NEED_DICT: return "need dictionary";
    case Z_STREAM_END: return "stream end";
    case Z_OK: return "";
    case Z_ERRNO: return "file error";
    case Z_STREAM_ERROR: return "stream error";
    case Z_DATA_ERROR: return "data error";
    case Z_MEM_ERROR: return "insufficient memory";
    case Z_BUF_ERROR: return "buffer error";
    case Z_VERSION_ERROR: return "incompatible version";
    default: return "";
  }
}

int CodeFromException(z_streamp Strm) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    if (Strm) Strm->msg = const_cast<char*>(ErrorMsg(Z_MEM_ERROR));
    return Z_MEM_ERROR;
  } catch (const EzqZLibError& E) {
    int Code = Z_DATA_ERROR;
    switch (E.ErrorCode()) {
      case zqErrOldInput:
      case zqErrStreamOperation:
      case zqErrArgumentRange:
      case zqErrCompressFunction:
      case zqErrInvalidState:
      case zqErrInvalidOperation:
        Code = Z_STREAM_ERROR;
        break;
      default:
        break;
    }
    if (Strm) {
      const char* Text = ZLibErrorMessage(E.ErrorCode());
      Strm->msg = const_cast<char*>(Text && *Text ? Text : ErrorMsg(Code));
    }
    return Code;
  } catch (...) {
    if (Strm) Strm->msg = const_cast<char*>(ErrorMsg(Z_STREAM_ERROR));
    return Z_STREAM_ERROR;
  }
}

}  // namespace zq::zlibapi

using namespace zq::zlibapi;

extern "C" {

const char* zlibVersion(void) { return ZLIB_VERSION; }

// Bits 0-7: the sizes of uInt, uLong, voidpf and z_off_t (two bits each,
// 0 for 16 bits, 1 for 32, 2 for 64, 3 for other); the option bits above
// stay clear: no debug build, no assembler, no restricted variant.
uLong zlibCompileFlags(void) {
  auto SizeCode = [](size_t Bytes) -> uLong {
    switch (Bytes) {
      case 2: return 0;
      case 4: return 1;
      case 8: return 2;
      default: return 3;
    }
  };
  return SizeCode(sizeof(uInt)) | (SizeCode(sizeof(uLong)) << 2) | (SizeCode(sizeof(voidpf)) << 4) |
         (SizeCode(sizeof(z_off_t)) << 6);
}

const char* zError(int err) {
  // Codes outside the table give an empty string rather than reading out of
  // bounds.
  return ErrorMsg(err);
}

}  // extern "C"
