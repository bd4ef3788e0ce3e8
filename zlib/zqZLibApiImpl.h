// zqZLibApiImpl: what every part of the C interface shares: how a z_stream
// holds its state, how memory comes from the caller's zalloc/zfree/opaque,
// how the Init calls check the caller's header, and how the library's
// exceptions become return codes. Each source of this directory includes
// this header instead of zlib.h.
//
// A stream's state is a C++ object placed in memory from zalloc. It derives
// from internal_state, whose first members let every call check that the
// state belongs to this stream and to the right kind of call (a deflate
// state handed to inflate is refused, not misread). While a call runs, a
// TzqZStreamCall installs the stream's allocator as the source of zq's
// arrays, so the windows and tables the library's classes allocate come
// from zalloc too and go back through zfree.
#pragma once

// The exported calls keep default visibility; everything else in the
// library is hidden.
#define ZQ_ZLIB_BUILDING 1
#define ZEXTERN extern __attribute__((visibility("default")))
#include "zlib.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "zqUtils.h"
#include "zqZLibBase.h"

// What zlib.h leaves opaque: the head of every stream state.
struct internal_state {
  enum TKind : uint32_t { skNone = 0, skDeflate = 0x7a71440fu, skInflate = 0x7a71490fu, skInflateBack = 0x7a71420fu };
  z_streamp Strm = nullptr;
  TKind Kind = skNone;
  // Memory for the library's arrays, through this stream's allocator.
  zq::TzqMemorySource Memory{};
  virtual ~internal_state() = default;
};

namespace zq::zlibapi {

// The zalloc/zfree the library installs when the caller leaves them Z_NULL.
voidpf DefaultAlloc(voidpf Opaque, uInt Items, uInt Size);
void DefaultFree(voidpf Opaque, voidpf Address);

// True when the caller's header matches this library: the same major
// version (its first character) and the same z_stream size.
bool VersionMatches(const char* Version, int StreamSize);

// Fills Z_NULL zalloc/zfree with the defaults.
void UseDefaultAllocators(z_streamp Strm);

// Bytes from the stream's zalloc (nullptr when it fails or Bytes does not
// fit its item count), and back through its zfree.
void* StreamAlloc(z_streamp Strm, size_t Bytes);
void StreamFree(z_streamp Strm, void* Block);

// A state object of type S (derived from internal_state) built in memory
// from zalloc, with its Memory set to the same allocator. Returns nullptr
// when zalloc fails or the constructor throws (everything is given back).
template <typename S, typename... TArgs>
S* NewState(z_streamp Strm, internal_state::TKind Kind, TArgs&&... Args);
// Destroys a state made by NewState and returns its memory; Strm->state is
// set to Z_NULL.
void DeleteState(z_streamp Strm);

// The stream's state when it is a live state of the given kind belonging to
// this very stream; nullptr otherwise (Z_NULL stream, never initialised,
// ended, copied by assignment, or of the other kind).
template <typename S>
S* StateOf(z_streamp Strm, internal_state::TKind Kind) {
  if (!Strm || !Strm->state || !Strm->zalloc || !Strm->zfree) return nullptr;
  internal_state* St = Strm->state;
  if (St->Strm != Strm || St->Kind != Kind) return nullptr;
  return static_cast<S*>(St);
}

// For the duration of a call: zq's arrays allocate through the stream's
// allocator.
class TzqZStreamCall {
public:
  explicit TzqZStreamCall(internal_state* State) : FScope(&State->Memory) {}

private:
  TzqMemorySourceScope FScope;
};

// Runs Body (returning an int code) and turns what it throws into a code:
// std::bad_alloc -> Z_MEM_ERROR; EzqZLibError -> Z_DATA_ERROR for damaged
// data, Z_STREAM_ERROR for a misuse, with strm->msg set from ErrorMsg.
int CodeFromException(z_streamp Strm);
template <typename F>
int Guarded(z_streamp Strm, F&& Body) {
  try {
    return std::forward<F>(Body)();
  } catch (...) {
    return CodeFromException(Strm);
  }
}

// Messages for strm->msg: static strings, never freed.
const char* ErrorMsg(int Code);

// The msg text for an inflater error code; TooFar tells a distance that
// reaches before the window from a distance code the format does not have.
const char* InflateErrorText(int32_t Code, bool TooFar);

// ------------------------------------------------------------ definitions

template <typename S, typename... TArgs>
S* NewState(z_streamp Strm, internal_state::TKind Kind, TArgs&&... Args) {
  void* Block = StreamAlloc(Strm, sizeof(S));
  if (!Block) return nullptr;
  TzqMemorySource Memory{
      [](void* Context, size_t Bytes) -> void* { return StreamAlloc(static_cast<z_streamp>(Context), Bytes); },
      [](void* Context, void* P) { StreamFree(static_cast<z_streamp>(Context), P); }, Strm};
  S* State = nullptr;
  try {
    TzqMemorySourceScope Scope(&Memory);
    State = new (Block) S(std::forward<TArgs>(Args)...);
  } catch (...) {
    StreamFree(Strm, Block);
    return nullptr;
  }
  State->Strm = Strm;
  State->Kind = Kind;
  State->Memory = Memory;
  Strm->state = State;
  return State;
}

}  // namespace zq::zlibapi
