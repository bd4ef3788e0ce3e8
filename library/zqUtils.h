// zqUtils: the array types and the progress callback shared by every unit.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>

#include "zqExport.h"
#include "zqRuntime.h"

namespace zq {

// Where the arrays below take their memory from. By default the free store;
// a caller that must account for every byte (a C interface whose users pass
// their own allocator) installs a source for the arrays created on its
// thread while it runs. An array hands its memory back to the source that
// gave it, whenever and on whichever thread it is freed.
struct TzqMemorySource {
  // Returns nullptr when out of memory.
  void* (*Allocate)(void* Context, size_t Bytes);
  void (*Release)(void* Context, void* Block);
  void* Context;
};

// The source for arrays created on this thread; nullptr means the free
// store. Set it only for a scope (TzqMemorySourceScope).
ZQ_API const TzqMemorySource*& CurrentMemorySource();

// Installs a source for the lifetime of the scope and restores the previous
// one after.
class TzqMemorySourceScope {
public:
  explicit TzqMemorySourceScope(const TzqMemorySource* ASource) : FPrevious(CurrentMemorySource()) {
    CurrentMemorySource() = ASource;
  }
  ~TzqMemorySourceScope() { CurrentMemorySource() = FPrevious; }
  TzqMemorySourceScope(const TzqMemorySourceScope&) = delete;
  TzqMemorySourceScope& operator=(const TzqMemorySourceScope&) = delete;

private:
  const TzqMemorySource* FPrevious;
};

namespace detail {
// A standard allocator over a memory source, for the shared array's control
// block; the source is copied, so it need not outlive the scope.
template <typename U>
struct TzqSourceAllocator {
  using value_type = U;
  TzqMemorySource Source;
  explicit TzqSourceAllocator(const TzqMemorySource& ASource) : Source(ASource) {}
  template <typename V>
  TzqSourceAllocator(const TzqSourceAllocator<V>& Other) : Source(Other.Source) {}
  U* allocate(size_t N) {
    void* P = Source.Allocate(Source.Context, N * sizeof(U));
    if (!P) throw std::bad_alloc();
    return static_cast<U*>(P);
  }
  void deallocate(U* P, size_t) { Source.Release(Source.Context, P); }
  template <typename V>
  bool operator==(const TzqSourceAllocator<V>& Other) const {
    return Source.Context == Other.Source.Context && Source.Release == Other.Source.Release;
  }
};

// Zero-filled elements from the current source, or the free store.
template <typename T>
std::shared_ptr<T[]> NewZeroedElements(size_t Count) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  const TzqMemorySource* Source = CurrentMemorySource();
  if (!Source) return std::shared_ptr<T[]>(new T[Count]());
  void* Raw = Source->Allocate(Source->Context, Count * sizeof(T));
  if (!Raw) throw std::bad_alloc();
  std::memset(Raw, 0, Count * sizeof(T));
  const TzqMemorySource Copy = *Source;
  // Should the control block fail, the deleter frees the elements.
  return std::shared_ptr<T[]>(static_cast<T*>(Raw), [Copy](T* P) { Copy.Release(Copy.Context, P); },
                              TzqSourceAllocator<T>(Copy));
}
}  // namespace detail

// Gives a block back to the source it came from (none: the free store).
struct TzqSourceRelease {
  TzqMemorySource Source{nullptr, nullptr, nullptr};
  void operator()(void* Block) const noexcept {
    if (Source.Release)
      Source.Release(Source.Context, Block);
    else
      ::operator delete(Block);
  }
};

// Sole owner of uninitialised elements of a trivial type, from the current
// source or the free store (NewSourceElements), for buffers that are filled
// before they are read and need no zeroing.
template <typename T>
using TzqSourceElements = std::unique_ptr<T[], TzqSourceRelease>;

template <typename T>
TzqSourceElements<T> NewSourceElements(size_t Count) {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  if (Count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  const TzqMemorySource* Source = CurrentMemorySource();
  void* Raw = Source ? Source->Allocate(Source->Context, Count * sizeof(T)) : ::operator new(Count * sizeof(T));
  if (!Raw) throw std::bad_alloc();
  const TzqMemorySource From = Source ? *Source : TzqMemorySource{nullptr, nullptr, nullptr};
  return TzqSourceElements<T>(static_cast<T*>(Raw), TzqSourceRelease{From});
}

// A growable zero-based array with reference semantics: copying a variable
// shares the elements, so a write through one copy is seen through the other.
// SetLength always leaves the variable with elements of its own (a shared
// array is copied first), keeps the existing elements up to the new length
// and zero-fills the new ones. Hot loops take data() once and index the raw
// pointer; operator[] is not range checked.
template <typename T>
class TzqDynArray {
public:
  TzqDynArray() = default;
  explicit TzqDynArray(int32_t ALength) { SetLength(ALength); }

  int32_t Length() const { return FLength; }

  void SetLength(int32_t ALength) {
    if (ALength <= 0) {
      FStore.reset();
      FLength = 0;
      return;
    }
    if (FStore && FStore.use_count() == 1 && ALength <= FCapacity) {
      if (ALength > FLength)
        std::memset(FStore.get() + FLength, 0, sizeof(T) * static_cast<size_t>(ALength - FLength));
      FLength = ALength;
      return;
    }
    std::shared_ptr<T[]> Fresh = detail::NewZeroedElements<T>(static_cast<size_t>(ALength));
    const int32_t Keep = ALength < FLength ? ALength : FLength;
    if (Keep > 0) std::memcpy(Fresh.get(), FStore.get(), sizeof(T) * static_cast<size_t>(Keep));
    FStore = std::move(Fresh);
    FLength = ALength;
    FCapacity = ALength;
  }

  T& operator[](int32_t Index) { return FStore[Index]; }
  const T& operator[](int32_t Index) const { return FStore[Index]; }
  T* data() { return FStore.get(); }
  const T* data() const { return FStore.get(); }

  // True when both variables refer to the same elements.
  bool SharesWith(const TzqDynArray& Other) const { return FStore == Other.FStore; }

private:
  std::shared_ptr<T[]> FStore;
  int32_t FLength = 0;
  int32_t FCapacity = 0;
};

using TzqByteArray = TzqDynArray<uint8_t>;
using TzqIntArray = TzqDynArray<int32_t>;
using TzqShortArray = TzqDynArray<int16_t>;

// Progress callback: Sender is the component that fires it, ABytesProceed the
// bytes processed so far, ATotalBytes the bytes to process in all.
using TzqProgressEvent = std::function<void(TObject* Sender, int64_t ABytesProceed, int64_t ATotalBytes)>;

}  // namespace zq
