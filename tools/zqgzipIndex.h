// zqgzipIndex: random access from the command line. The index of FILE.gz
// lives beside it as FILE.gz.zqi (the library's index format) or as
// FILE.gzi (gztool's format and name); --range writes a stretch of the
// decoded data, read through such an index when it belongs to the file, and
// decoded from the start otherwise. These pieces print nothing: the job
// says what became of them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zqGZipIndex.h"
#include "zqRuntime.h"

namespace zqgzip {

// The suffix an index in our format takes after its file's whole name.
inline constexpr const char* IndexSuffix = ".zqi";

// The name of DataLeaf's index in Format: DataLeaf + ".zqi" for ours; for
// gztool's, its own naming: FILE.gz becomes FILE.gzi, any other name gets
// ".gzi" added.
std::string IndexLeafOf(const std::string& DataLeaf, zq::TzqGZipIndexFormat Format);
// Whether Leaf is named as an index (ends in ".zqi" or ".gzi").
bool IsIndexName(const std::string& Leaf);

// Passes on to Dest only the bytes of what is written to it that fall in
// [Offset, Offset + Length); the rest is counted and dropped. A Length of
// -1 has no end. Write always takes everything it is given, so a decoder
// writing into it never sees a short write.
class TRangeSink : public zq::TStream {
public:
  TRangeSink(zq::TStream& ADest, int64_t AOffset, int64_t ALength);
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, zq::TSeekOrigin Origin) override;
  // Every byte of the range has gone on; never true without an end.
  bool Complete() const { return FLeft == 0; }

private:
  zq::TStream& FDest;
  int64_t FSkip;
  int64_t FLeft;  // -1: no end
  int64_t FWritten = 0;
};

enum TIndexFound {
  ifNone,     // there is no index beside the file
  ifUsable,   // loaded, and built for exactly this data
  ifRefused,  // there is one, but it is damaged, unreadable or another file's
};

// Looks for DataLeaf's index in Format, IndexLeafOf(DataLeaf, Format) in
// the folder open as Folder, and loads it into Index when it is an index of
// the data Data holds. Data is seekable and at its start, and is left
// there. For ifRefused, Why says what was wrong, for a message.
TIndexFound LoadIndexBeside(int Folder, const std::string& DataLeaf, zq::TzqGZipIndexFormat Format, zq::TStream& Data,
                            zq::TzqGZipIndex& Index, std::string& Why);

// What is beside a file: the index to read through, if any (ours first,
// then gztool's), and those passed over as not this file's, with why.
struct TIndexBeside {
  bool Usable = false;
  std::string Leaf;  // the usable index's name in the folder
  std::vector<std::pair<std::string, std::string>> Refused;
};
TIndexBeside FindIndexBeside(int Folder, const std::string& DataLeaf, zq::TStream& Data, zq::TzqGZipIndex& Index);

// Copies the decoded bytes [Offset, Offset + Length) (Length -1: to the
// end) from Reader, a TzqGZipReadStream, to Dest. Returns true when the
// data ended before the range did, that is, when Reader was read to its
// end. Raises what Reader and Dest raise; the bytes before a failure have
// been written.
bool CopyRange(zq::TStream& Reader, int64_t Offset, int64_t Length, zq::TStream& Dest);

}  // namespace zqgzip
