// Fuzz target: TzqInflater on raw and zlib streams.
//
// Input: byte 0 bit 0 = zlib wrapper; bytes 1 and 2 seed the sizes of the
// input slices and of the output arrays; the rest is the stream. Besides
// "no crash, no hang", the decoder must agree with the system's zlib on
// every stream zlib decodes completely.
//
// Raw streams also go through the stretch decoder of the parallel reader,
// started with the history unknown: its markers replaced by a history must
// give exactly what the inflater gives from the same bits with that
// history, up to a block end the inflater reaches too.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zqChunkInflateImpl.h"
#include "zqInflate.h"

namespace {

// Sizes from 1 to 2^k drawn from a small generator, so slices and arrays of
// all sizes occur, with one-byte slices among them, and arrays large enough
// (over two windows) for the decoder to write straight into them.
struct TSizes {
  uint32_t State;
  int32_t Next(int32_t Limit) {
    State = State * 1103515245u + 12345u;
    const uint32_t Shift = (State >> 16) % 18;
    int32_t N = static_cast<int32_t>(1 + ((State >> 8) & ((1u << Shift) - 1)));
    return N < Limit ? N : Limit;
  }
};

bool ZlibReference(const uint8_t* Data, size_t Size, bool Wrapped, std::vector<uint8_t>& Out) {
  z_stream S{};
  if (inflateInit2(&S, Wrapped ? 15 : -15) != Z_OK) return false;
  S.next_in = const_cast<Bytef*>(Data);
  S.avail_in = static_cast<uInt>(Size);
  uint8_t Chunk[16384];
  int R = Z_OK;
  while (R == Z_OK) {
    S.next_out = Chunk;
    S.avail_out = sizeof(Chunk);
    R = inflate(&S, Z_NO_FLUSH);
    Out.insert(Out.end(), Chunk, Chunk + (sizeof(Chunk) - S.avail_out));
    if (R == Z_OK && S.avail_in == 0 && S.avail_out != 0) break;
    if (Out.size() > (8u << 20)) break;
  }
  inflateEnd(&S);
  return R == Z_STREAM_END;
}

void CheckStretch(const uint8_t* Stream, int32_t Len, uint32_t Seed) {
  constexpr int32_t Window = 32768;
  constexpr int64_t Cap = int64_t{1} << 21;
  static std::vector<uint8_t> History(Window);
  for (int32_t I = 0; I < Window; ++I) History[static_cast<size_t>(I)] = static_cast<uint8_t>(I * 131 + Seed);
  static std::vector<uint16_t> Room(static_cast<size_t>(Cap));
  zq::TzqChunkDecode J;
  J.Input = Stream;
  J.InputSize = Len;
  J.StartBit = 0;
  J.TargetBit = static_cast<int64_t>(Len) * 8 * (Seed & 0xFF) / 256;
  J.Marked = Room.data();
  J.MarkedCap = Cap;
  zq::DecodeChunk(J);
  std::vector<uint8_t> Stretch;
  for (int64_t I = 0; I < J.MarkedLength; ++I) {
    const uint16_t S = J.Marked[I];
    Stretch.push_back(S < zq::Marker ? static_cast<uint8_t>(S) : History[S - zq::Marker]);
  }
  if (J.OutputLength > 0) Stretch.insert(Stretch.end(), J.Output, J.Output + J.OutputLength);
  if (J.EndBit == 0) {
    if (!Stretch.empty()) __builtin_trap();
    return;
  }
  // The inflater, block by block, with the history known.
  std::vector<uint8_t> Whole(static_cast<size_t>(Cap));
  int64_t Length = 0;
  try {
    zq::TzqInflater D(true);
    D.StartAt(History.data(), Window, 0);
    D.SetStopAtBlockEnd(true);
    D.SetInput(Stream, 0, Len);
    for (;;) {
      const int32_t K = D.Inflate(Whole.data(), static_cast<int32_t>(Length), static_cast<int32_t>(Cap - Length));
      Length += K;
      if (D.AtBlockEnd()) {
        const int64_t Bit = static_cast<int64_t>(Len) * 8 - D.RemainingBits();
        if (Bit == J.EndBit) {
          if (Length != static_cast<int64_t>(Stretch.size()) ||
              (Length > 0 && std::memcmp(Whole.data(), Stretch.data(), Stretch.size()) != 0))
            __builtin_trap();
          return;
        }
        if (Bit > J.EndBit) break;
        continue;
      }
      if (K == 0 || D.Finished() || Length == Cap) break;
    }
  } catch (const zq::EzqZLibError&) {
  }
  __builtin_trap();  // the stretch ended where the inflater has no block end
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const bool Wrapped = Data[0] & 1;
  TSizes Sizes{static_cast<uint32_t>(Data[1] | (Data[2] << 8))};
  const uint8_t* Stream = Data + 3;
  const int32_t Len = static_cast<int32_t>(Size - 3);

  std::vector<uint8_t> Ours;
  std::vector<uint8_t> Out(1 << 17);
  bool Ok = true;
  try {
    zq::TzqInflater Inf(!Wrapped);
    int32_t Pos = 0;
    for (;;) {
      if (Inf.NeedsInput() && Pos < Len) {
        const int32_t N = Sizes.Next(Len - Pos);
        Inf.SetInput(Stream, Pos, N);
        Pos += N;
      }
      // Run until a call returns fewer bytes than asked, as the calling
      // order requires before the next slice.
      for (;;) {
        const int32_t Want = Sizes.Next(static_cast<int32_t>(Out.size()));
        const int32_t Got = Inf.Inflate(Out.data(), 0, Want);
        Ours.insert(Ours.end(), Out.data(), Out.data() + Got);
        if (Got < Want) break;
        if (Ours.size() > (16u << 20)) break;
      }
      if (Inf.Finished() || Inf.NeedsDictionary() || Ours.size() > (16u << 20)) break;
      if (Pos >= Len && Inf.NeedsInput()) {
        // All input given: one more pull must not find anything new forever.
        const int32_t Got = Inf.Inflate(Out.data(), 0, static_cast<int32_t>(Out.size()));
        Ours.insert(Ours.end(), Out.data(), Out.data() + Got);
        if (Got == 0) break;
      }
    }
    Ok = Inf.Finished();
  } catch (const zq::EzqZLibError&) {
    Ok = false;
  }
  if (!Wrapped) CheckStretch(Stream, Len, static_cast<uint32_t>(Data[1] | (Data[2] << 8)));
  std::vector<uint8_t> Theirs;
  if (ZlibReference(Stream, static_cast<size_t>(Len), Wrapped, Theirs) && Theirs.size() < (8u << 20)) {
    if (!Ok || Ours != Theirs) __builtin_trap();
  }
  return 0;
}
