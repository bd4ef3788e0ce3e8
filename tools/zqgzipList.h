// zqgzipList: the -l table. Formatting only: the caller finds the numbers
// (header fields, compressed size, the last trailer's CRC and size) and
// this unit lays them out in gzip's columns, and a totals line for the
// caller to print when it lists several operands.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace zqgzip {

struct TListEntry {
  int64_t Compressed = 0;     // bytes of the compressed file
  int64_t Uncompressed = 0;   // ISIZE of the last member
  uint32_t Crc = 0;           // CRC-32 of the last member
  int64_t Overhead = 0;       // header and trailer bytes of the first member
  time_t Time = 0;            // shown with -v
  std::string Name;           // the name the file uncompresses to
};

// The percentage a tool of this kind reports: how much of Uncompressed the
// compressed data (without Overhead) saved; 0 for empty data.
double SavedPercent(int64_t Uncompressed, int64_t CompressedData);

class TLister {
public:
  explicit TLister(bool AVerbose) : FVerbose(AVerbose) {}
  // The heading before the first entry, then the entry's line.
  std::string Add(const TListEntry& E);
  // The totals line, or "" when nothing was added.
  std::string Totals() const;

private:
  bool FVerbose;
  int FCount = 0;
  int64_t FCompressed = 0;
  int64_t FUncompressed = 0;
  int64_t FLastOverhead = 0;
};

}  // namespace zqgzip
