// zqByteOrder: loads and stores of 16, 32 and 64-bit values at any address,
// in a stated byte order. Every unit that reads or writes multi-byte values
// goes through these. It is installed only because the pending buffer's
// inline bit writer (zqZLibBuffer.h) stores through it; it is not part of the
// library's calling interface.
//
// Each helper is a fixed-size memcpy, which compilers turn into a single
// unaligned move, plus a byte swap where the host order differs.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zq {

namespace byteorder_detail {

template <typename T>
constexpr T Swap(T V) {
  T R = 0;
  for (size_t I = 0; I < sizeof(T); ++I) {
    R = static_cast<T>((R << 8) | (V & 0xFF));
    V = static_cast<T>(V >> 8);
  }
  return R;
}

template <typename T>
inline T LoadNative(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof(T));
  return V;
}

template <typename T>
inline void StoreNative(uint8_t* P, T V) {
  std::memcpy(P, &V, sizeof(T));
}

template <typename T>
constexpr T ToLE(T V) {
  if constexpr (std::endian::native == std::endian::little) return V;
  else return Swap(V);
}

}  // namespace byteorder_detail

// Host order: for values that are only compared or copied, never taken apart.
inline uint16_t LoadNative16(const uint8_t* P) { return byteorder_detail::LoadNative<uint16_t>(P); }
inline uint32_t LoadNative32(const uint8_t* P) { return byteorder_detail::LoadNative<uint32_t>(P); }
inline uint64_t LoadNative64(const uint8_t* P) { return byteorder_detail::LoadNative<uint64_t>(P); }
inline void StoreNative64(uint8_t* P, uint64_t V) { byteorder_detail::StoreNative(P, V); }

// Little-endian: the first byte is the least significant.
inline uint16_t LoadLE16(const uint8_t* P) {
  return byteorder_detail::ToLE(byteorder_detail::LoadNative<uint16_t>(P));
}
inline uint32_t LoadLE32(const uint8_t* P) {
  return byteorder_detail::ToLE(byteorder_detail::LoadNative<uint32_t>(P));
}
inline uint64_t LoadLE64(const uint8_t* P) {
  return byteorder_detail::ToLE(byteorder_detail::LoadNative<uint64_t>(P));
}
inline void StoreLE32(uint8_t* P, uint32_t V) { byteorder_detail::StoreNative(P, byteorder_detail::ToLE(V)); }
inline void StoreLE64(uint8_t* P, uint64_t V) { byteorder_detail::StoreNative(P, byteorder_detail::ToLE(V)); }

}  // namespace zq
