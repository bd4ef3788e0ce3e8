// Fuzz target: compress with TzqGZipDeflateStream at a fuzzed level,
// strategy and chunking; decode with our reader and with the system's zlib;
// both must give back the data.
//
// Input: byte 0 = level (mod 10), byte 1 = strategy (mod 5), byte 2 seeds
// the write sizes; the rest is the data.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zqZLibStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 3) return 0;
  const int32_t Level = Data[0] % 10;
  const auto Strategy = static_cast<zq::TzqCompressionStrategy>(Data[1] % 5);
  uint32_t State = Data[2] + 1;
  const uint8_t* P = Data + 3;
  const int32_t Len = static_cast<int32_t>(Size - 3);

  zq::TMemoryStream Gz;
  {
    zq::TzqGZipDeflateStream S(&Gz, Level, Strategy, 0);
    for (int32_t Pos = 0; Pos < Len;) {
      State = State * 1103515245u + 12345u;
      int32_t N = static_cast<int32_t>((State >> 16) % 5000);
      if (N > Len - Pos) N = Len - Pos;
      S.Write(P + Pos, N);
      Pos += N;
    }
    S.Finish();
  }

  zq::TMemoryStream Back;
  {
    zq::TzqGZipInflateStream S(&Back);
    for (int64_t Pos = 0; Pos < Gz.Size();) {
      State = State * 1103515245u + 12345u;
      const int32_t N = static_cast<int32_t>(std::min<int64_t>(1 + (State >> 16) % 3000, Gz.Size() - Pos));
      S.Write(Gz.Memory() + Pos, N);
      Pos += N;
    }
    S.Finish();
    if (S.MemberCount() != 1) __builtin_trap();
  }
  if (Back.Size() != Len || (Len > 0 && std::memcmp(Back.Memory(), P, static_cast<size_t>(Len)) != 0)) __builtin_trap();

  std::vector<uint8_t> Z(static_cast<size_t>(Len) + 1);
  z_stream S{};
  inflateInit2(&S, 31);
  S.next_in = Gz.Memory();
  S.avail_in = static_cast<uInt>(Gz.Size());
  S.next_out = Z.data();
  S.avail_out = static_cast<uInt>(Z.size());
  const int R = inflate(&S, Z_FINISH);
  const size_t Got = S.total_out;
  inflateEnd(&S);
  if (R != Z_STREAM_END || Got != static_cast<size_t>(Len) || (Got > 0 && std::memcmp(Z.data(), P, Got) != 0))
    __builtin_trap();
  return 0;
}
