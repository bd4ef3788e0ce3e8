// Fuzz target: the index loaders, and the indexed reader given what they
// accept.
//
// Input: byte 0 chooses the mode. Bit 0 clear: the rest is a list of
// changes, three bytes each (a 16-bit position, little-endian, and a value
// to XOR there), applied to the real index of a fixed sample; set: the rest
// is an index file itself, in gztool's format when bit 2 is set. Unless
// bit 1 is set, the file's closing CRC-32 is then made to match (our
// format), so the fuzzer gets past it to the checks of every field.
//
// An index the loader accepts must save to the same bytes, and the reader
// given it over the sample must return bytes or raise the library's
// errors, never crash. The bytes it returns must be the sample's: the
// checks find any index that would give others, unless the check values
// themselves were rewritten to fit (a history's CRC, a point's input or
// output check), which takes knowing the data and is not damage; the same
// goes for gztool's format, which has no check values at all.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zqChecksum.h"
#include "zqGZipIndex.h"
#include "zqGZipReadStream.h"
#include "zqZLibStreams.h"

namespace {

struct TSample {
  std::vector<uint8_t> Plain;
  std::vector<uint8_t> Gz;
  std::vector<uint8_t> Index;
};

void AddMember(TSample& S, const std::vector<uint8_t>& Data, int32_t Level) {
  zq::TMemoryStream Out;
  zq::TzqGZipDeflateStream W(&Out, Level, zq::csDefault, 0);
  if (!Data.empty()) W.Write(Data.data(), static_cast<int32_t>(Data.size()));
  W.Finish();
  S.Plain.insert(S.Plain.end(), Data.begin(), Data.end());
  S.Gz.insert(S.Gz.end(), Out.Memory(), Out.Memory() + Out.Size());
}

// Text-like and random members, an empty one and a stored one, indexed at
// the smallest spacing so there are many points of both kinds.
const TSample& Sample() {
  static const TSample S = [] {
    TSample R;
    uint32_t X = 1;
    auto Next = [&X] { return X = X * 1103515245u + 12345u; };
    std::vector<uint8_t> Text(150000), Noise(40000);
    const char* const Words[] = {"index ", "point ", "window ", "block ", "member ", "history ", "gzip ", "\n"};
    for (size_t I = 0; I < Text.size();) {
      const char* W = Words[(Next() >> 16) % 8];
      for (size_t K = 0; W[K] && I < Text.size(); ++K) Text[I++] = static_cast<uint8_t>(W[K]);
    }
    for (uint8_t& B : Noise) B = static_cast<uint8_t>(Next() >> 16);
    AddMember(R, Text, 6);
    AddMember(R, Noise, 1);
    AddMember(R, {}, 6);
    AddMember(R, Noise, 0);
    AddMember(R, Text, 9);
    zq::TMemoryStream Src;
    Src.Write(R.Gz.data(), static_cast<int32_t>(R.Gz.size()));
    Src.SetPosition(0);
    zq::TzqGZipIndex Index;
    Index.Build(&Src, zq::TzqGZipIndex::MinSpacing);
    zq::TMemoryStream Saved;
    Index.SaveToStream(&Saved);
    R.Index.assign(Saved.Memory(), Saved.Memory() + Saved.Size());
    return R;
  }();
  return S;
}

// Our format's layout, as far as this target needs it: where the records
// are and where in each the check values lie (a history's CRC, the input,
// output and segment checks).
constexpr size_t HeaderSize = 64, RecordSize = 60, CheckValues = 44, CheckBytes = 16;
size_t PointsEnd(const std::vector<uint8_t>& Index) {
  const size_t Count = Index[12] | Index[13] << 8 | static_cast<size_t>(Index[14]) << 16 | static_cast<size_t>(Index[15]) << 24;
  return HeaderSize + Count * RecordSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const TSample& S = Sample();
  std::vector<uint8_t> File;
  if ((Data[0] & 1) == 0) {
    File = S.Index;
    for (size_t I = 1; I + 3 <= Size; I += 3) File[(Data[I] | (Data[I + 1] << 8)) % File.size()] ^= Data[I + 2];
  } else {
    File.assign(Data + 1, Data + Size);
  }
  const bool GzTool = (Data[0] & 5) == 5;
  if ((Data[0] & 2) == 0 && !GzTool && File.size() >= 4) {
    const uint32_t Crc = zq::Crc32Update(0, File.data(), File.size() - 4);
    for (int K = 0; K < 4; ++K) File[File.size() - 4 + static_cast<size_t>(K)] = static_cast<uint8_t>(Crc >> (8 * K));
  }
  const bool Real = File == S.Index;
  // Whether the check values were left as the real index has them: then
  // no byte may differ from the sample's.
  bool ChecksKept = !GzTool && File.size() == S.Index.size() && std::memcmp(File.data() + 12, S.Index.data() + 12, 4) == 0;
  for (size_t At = HeaderSize + CheckValues; ChecksKept && At + CheckBytes <= File.size() - 4 && At < PointsEnd(S.Index);
       At += RecordSize)
    ChecksKept = std::memcmp(File.data() + At, S.Index.data() + At, CheckBytes) == 0;

  zq::TzqGZipIndex Index;
  try {
    zq::TMemoryStream In;
    if (!File.empty()) In.Write(File.data(), static_cast<int32_t>(File.size()));
    In.SetPosition(0);
    Index.LoadFromStream(&In, GzTool ? zq::gifGzTool : zq::gifZq);
  } catch (const zq::EzqGZipIndexError&) {
    if (Real || Index.Count() != 0) __builtin_trap();
    return 0;
  }
  if (!GzTool) {
    zq::TMemoryStream Again;
    Index.SaveToStream(&Again);
    if (static_cast<size_t>(Again.Size()) != File.size() || std::memcmp(Again.Memory(), File.data(), File.size()) != 0)
      __builtin_trap();
  }

  // Whatever the index says, reading raises or returns bytes.
  zq::TMemoryStream Src;
  Src.Write(S.Gz.data(), static_cast<int32_t>(S.Gz.size()));
  Src.SetPosition(0);
  try {
    zq::TzqGZipReadStream R(&Src, &Index);
    uint8_t Buf[3000];
    for (size_t I = 0; I < 6; ++I) {
      const uint32_t Pick = Size > I ? Data[Size - 1 - I] : static_cast<uint32_t>(I);
      const int64_t Target = static_cast<int64_t>(Pick * S.Plain.size() / 256);
      int64_t At = -1;
      int32_t N = 0;
      try {
        At = R.Seek(Target, zq::soBeginning);
        N = R.Read(Buf, sizeof Buf);
      } catch (const zq::Exception&) {
        if (Real) __builtin_trap();
        continue;
      }
      if (Real && (At != Target || static_cast<size_t>(N) != std::min<size_t>(sizeof Buf, S.Plain.size() - static_cast<size_t>(At))))
        __builtin_trap();
      if (ChecksKept && (At < 0 || static_cast<size_t>(At) + static_cast<size_t>(N) > S.Plain.size() ||
                         std::memcmp(Buf, S.Plain.data() + static_cast<size_t>(At), static_cast<size_t>(N)) != 0))
        __builtin_trap();
    }
  } catch (const zq::Exception&) {
    if (Real) __builtin_trap();
  }
  return 0;
}
