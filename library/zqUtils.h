// zqUtils: the array types and the progress callback shared by every unit.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "zqRuntime.h"

namespace zq {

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
    std::shared_ptr<T[]> Fresh(new T[static_cast<size_t>(ALength)]());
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
