// zqgzipIndex: an index is only ever used after the library has checked it
// twice: loading verifies every field and the CRC-32 over the whole file,
// and CheckSource compares the data's compressed size and last trailer
// with what the index recorded. An index that fails either is reported and
// left alone, never half-used, so a stale or foreign .zqi costs time (the
// data is decoded from its start) but never gives wrong bytes.
//
// The index file is opened relative to the data's folder descriptor, as
// every other file the tool touches, and read through the descriptor that
// was checked to be a regular file.
#include "zqgzipIndex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "zqgzipInput.h"

namespace zqgzip {

using namespace zq;

TRangeSink::TRangeSink(TStream& ADest, int64_t AOffset, int64_t ALength)
    : FDest(ADest), FSkip(AOffset), FLeft(ALength) {}

int32_t TRangeSink::Read(void*, int32_t) { return 0; }

int32_t TRangeSink::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const auto* P = static_cast<const uint8_t*>(Buffer);
  int64_t Rest = Count;
  const int64_t Skip = std::min(FSkip, Rest);
  FSkip -= Skip;
  P += Skip;
  Rest -= Skip;
  const int64_t Take = FLeft < 0 ? Rest : std::min(FLeft, Rest);
  if (Take > 0) {
    FDest.WriteBuffer(P, static_cast<int32_t>(Take));
    if (FLeft > 0) FLeft -= Take;
  }
  FWritten += Count;
  return Count;
}

int64_t TRangeSink::Seek(int64_t, TSeekOrigin) { return FWritten; }

std::string IndexLeafOf(const std::string& DataLeaf, TzqGZipIndexFormat Format) {
  if (Format == gifZq) return DataLeaf + IndexSuffix;
  const std::string Gz = ".gz";
  if (DataLeaf.size() > Gz.size() && DataLeaf.compare(DataLeaf.size() - Gz.size(), Gz.size(), Gz) == 0)
    return DataLeaf + "i";
  return DataLeaf + ".gzi";
}

bool IsIndexName(const std::string& Leaf) {
  for (const std::string_view Suffix : {std::string_view(IndexSuffix), std::string_view(".gzi")})
    if (Leaf.size() > Suffix.size() && std::string_view(Leaf).substr(Leaf.size() - Suffix.size()) == Suffix) return true;
  return false;
}

TIndexFound LoadIndexBeside(int Folder, const std::string& DataLeaf, TzqGZipIndexFormat Format, TStream& Data,
                            TzqGZipIndex& Index, std::string& Why) {
  const std::string Leaf = IndexLeafOf(DataLeaf, Format);
  TInputFile File;
  if (const int Err = File.Open(Folder, Leaf, Leaf, true)) {
    if (Err == ENOENT) return ifNone;
    Why = std::strerror(Err);
    return ifRefused;
  }
  if (!File.IsRegular()) {
    Why = "not a regular file";
    return ifRefused;
  }
  try {
    THandleStream Stored(File.Handle(), Leaf);
    Index.LoadFromStream(&Stored, Format);
    Index.CheckSource(&Data);
  } catch (const Exception& E) {
    Why = E.Message();
    return ifRefused;
  }
  return ifUsable;
}

TIndexBeside FindIndexBeside(int Folder, const std::string& DataLeaf, TStream& Data, TzqGZipIndex& Index) {
  TIndexBeside Beside;
  for (const TzqGZipIndexFormat Format : {gifZq, gifGzTool}) {
    std::string Why;
    const TIndexFound Found = LoadIndexBeside(Folder, DataLeaf, Format, Data, Index, Why);
    if (Found == ifRefused) Beside.Refused.emplace_back(IndexLeafOf(DataLeaf, Format), Why);
    if (Found == ifUsable) {
      Beside.Usable = true;
      Beside.Leaf = IndexLeafOf(DataLeaf, Format);
      break;
    }
  }
  return Beside;
}

bool CopyRange(TStream& Reader, int64_t Offset, int64_t Length, TStream& Dest) {
  constexpr int32_t ChunkBytes = 256 * 1024;
  // A seek past the end stops at the end, where reads return nothing.
  Reader.Seek(Offset, soBeginning);
  std::vector<uint8_t> Chunk(ChunkBytes);
  int64_t Left = Length;
  while (Left != 0) {
    const int32_t Want = Left < 0 ? ChunkBytes : static_cast<int32_t>(std::min<int64_t>(Left, ChunkBytes));
    const int32_t Got = Reader.Read(Chunk.data(), Want);
    if (Got <= 0) return true;
    Dest.WriteBuffer(Chunk.data(), Got);
    if (Left > 0) Left -= Got;
  }
  return false;
}

}  // namespace zqgzip
