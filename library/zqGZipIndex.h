// zqGZipIndex: access points into gzip data, for reading from the middle.
//
// Decoding gzip normally starts at the beginning. An index lists places
// where it can start instead, access points: the start of a member, or a
// deflate block boundary together with the 32 KiB of output before it (the
// history that back-references after it reach into). Build decodes the data
// once and records a point at the first boundary after every ASpacing bytes
// of output; TzqGZipReadStream, given the index, then reaches any offset by
// decoding at most one span from the nearest point before it.
//
//   zq::TFileStream Gz("big.log.gz", zq::fmOpenRead);
//   zq::TzqGZipIndex Index;
//   Index.Build(&Gz);                       // one pass, about 1 % of the output
//   zq::TFileStream Out("big.log.gz.zqi", zq::fmCreate);
//   Index.SaveToStream(&Out);
//
//   Gz.SetPosition(0);
//   zq::TzqGZipReadStream Reader(&Gz, &Index);
//   Reader.Seek(50'000'000, zq::soBeginning);
//   Reader.Read(Buf, 4096);
//
// An index describes the gzip data from the position its source had when
// Build started to the source's end, and records what identifies that data
// (its compressed size and the last member's trailer); a reader given other
// data raises EzqGZipIndexError instead of returning wrong bytes. Members
// may be concatenated: points are taken in every member, and member starts
// are points of their own that need no history. Histories are stored
// compressed, and only the bytes of a history that the data after the point
// refers to are kept (the rest read as zeros), so an index of text data at
// the default 1 MiB spacing takes about 1 % of the decoded size.
//
// File format, version 1. All integers are little-endian.
//
//   header, 64 bytes
//     0   8  magic: 7A 71 47 5A 69 64 78 0A ("zqGZidx\n")
//     8   4  version: 1
//    12   4  point count N
//    16   8  spacing the points were taken at
//    24   8  compressed size: the gzip data's bytes, from the first member's
//            first byte to the end of the source (trailing bytes included)
//    32   8  uncompressed size
//    40   8  offset of the last member's trailer in the gzip data
//    48   8  the last member's trailer: its CRC-32 and ISIZE as stored
//    56   4  member count
//    60   4  reserved, 0
//   N point records of 40 bytes, in increasing order of both offsets
//     0   8  uncompressed offset of the point
//     8   8  compressed offset of the point in bits (8 x byte + bit in byte)
//    16   4  kind: 0 member start, 1 block boundary
//    20   4  CRC-32 of the member's output before the point
//    24   4  the member's output before the point, modulo 2^32
//    28   4  history length: min(32768, the member's output before the
//            point) for a block boundary, 0 for a member start
//    32   4  stored history size: bytes of raw deflate data that decode to
//            exactly the history (0 when the length is 0)
//    36   4  the member's number, from 0
//   the N stored histories, one after another in point order
//   4 bytes: the CRC-32 of everything before them
//
// The first point is the first member's start, at offsets 0. Loading checks
// every field and the CRC-32, so a damaged byte anywhere is refused.
#pragma once

#include <cstdint>
#include <vector>

#include "zqExport.h"
#include "zqRuntime.h"

namespace zq {

// Raised for an index that is damaged, not an index of this library, or
// used with data it was not built for. The message says which.
class ZQ_API EzqGZipIndexError : public Exception {
public:
  using Exception::Exception;
};

class ZQ_API TzqGZipIndex : public TObject {
public:
  static constexpr int64_t DefaultSpacing = int64_t{1} << 20;
  // A point's history covers 32 KiB of output: points closer than that
  // would not save decoding.
  static constexpr int64_t MinSpacing = 32768;
  static constexpr int32_t HistorySize = 32768;

  // One access point. A member start needs no history; a block boundary
  // needs the HistoryLength bytes of output before it (GetHistory).
  struct TzqAccessPoint {
    int64_t Uncompressed = 0;    // offset in the decoded data
    int64_t CompressedBits = 0;  // bit offset in the gzip data
    bool MemberStart = false;
    int32_t Member = 0;          // the member's number, from 0
    uint32_t MemberCrc = 0;      // CRC-32 of the member's output before the point
    uint32_t MemberSize = 0;     // the member's output before the point, modulo 2^32
    int32_t HistoryLength = 0;   // 0..32768
  };

  TzqGZipIndex();
  ~TzqGZipIndex() override;

  // Decodes the gzip data from ASource's position to its end, checking it as
  // the readers do (and raising their errors), and records a point at the
  // first member's start and then at the first block boundary or member
  // start after every ASpacing bytes of output. The source only needs to be
  // readable. Replaces what the index held; after an error it is empty.
  // Raises -106 for a null source or a spacing below MinSpacing.
  void Build(TStream* ASource, int64_t ASpacing = DefaultSpacing);
  // Writes the index in the format above; raises what ADestination raises.
  void SaveToStream(TStream* ADestination) const;
  // Reads an index written by SaveToStream from ASource's position on.
  // Raises EzqGZipIndexError for anything else: another format or version, a
  // damaged byte, a cut-off file. After an error the index is empty.
  void LoadFromStream(TStream* ASource);

  // Access points; 0 for an empty index or data without a member.
  int32_t Count() const { return static_cast<int32_t>(FPoints.size()); }
  const TzqAccessPoint& Point(int32_t I) const;
  // Writes point I's history, Point(I).HistoryLength bytes, to Dest. Raises
  // -106 for an index out of range, EzqGZipIndexError if the stored history
  // does not decode to exactly that length.
  void GetHistory(int32_t I, uint8_t* Dest) const;
  // The last point at or before AOffset of the decoded data (0 before the
  // first); -1 for an index without points.
  int32_t Find(int64_t AOffset) const;

  int64_t UncompressedSize() const { return FUncompressedSize; }
  int64_t CompressedSize() const { return FCompressedSize; }
  int32_t MemberCount() const { return FMemberCount; }
  int64_t Spacing() const { return FSpacing; }

  // Checks that ASource, from its position to its end, holds the data the
  // index was built for: the same compressed size and the same last
  // trailer. Raises EzqGZipIndexError "Index does not match the data"
  // otherwise, -102 for a source that cannot seek; leaves the source's
  // position where it was.
  void CheckSource(TStream* ASource) const;

private:
  friend class TzqGZipCursor;
  friend class TzqGZipReadStream;
  friend class TzqParallelGZipInflateStream;

  struct TzqStoredPoint {
    TzqAccessPoint Point;
    uint32_t StoredOffset = 0;  // in FHistories
    uint32_t StoredSize = 0;
  };

  void Clear();
  // Adds a point after the last one, with its history as stored (StoredSize
  // bytes of raw deflate data, 0 when it has none).
  void AddPoint(const TzqAccessPoint& P, const uint8_t* Stored, int32_t StoredSize);
  // What compresses histories, kept by a caller from point to point: a
  // deflater's tables take far longer to set up than a history takes to
  // compress.
  struct TzqHistoryPacker;
  // Adds a point after the last one with its history (P.HistoryLength bytes
  // at History), compressed here with Packer.
  void AddPointWithHistory(const TzqAccessPoint& P, const uint8_t* History, TzqHistoryPacker& Packer);
  // Keeps every other point (the first always) and doubles the spacing:
  // the reader's own index stays within its budget this way.
  void Thin();
  // What the index takes in memory: its histories and its points.
  size_t MemoryUsed() const { return FHistories.size() + FPoints.size() * sizeof(TzqStoredPoint); }
  void SetEnd(int64_t ACompressedSize, int64_t AUncompressedSize, int32_t AMemberCount, int64_t ALastTrailerOffset,
              const uint8_t* ALastTrailer);

  std::vector<TzqStoredPoint> FPoints;
  std::vector<uint8_t> FHistories;
  int64_t FSpacing = DefaultSpacing;
  int64_t FCompressedSize = 0;
  int64_t FUncompressedSize = 0;
  int64_t FLastTrailerOffset = 0;
  uint8_t FLastTrailer[8] = {};
  int32_t FMemberCount = 0;
  // The data's end has been reached: the sizes and the trailer are known.
  bool FComplete = false;
};

}  // namespace zq
