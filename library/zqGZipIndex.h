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
// Build started to the source's end. Members may be concatenated: points
// are taken in every member, and member starts are points of their own that
// need no history. Histories are stored compressed, and only the bytes of a
// history that the data after the point refers to are kept (the rest read
// as zeros), so an index of text data at the default 1 MiB spacing takes
// about 1 % of the decoded size.
//
// What is checked before an index's bytes are used. An index is a claim
// about data it does not contain, so nothing it says is taken on trust:
//   - on load: every field is within what the format and the data can hold
//     (offsets increasing and inside the data, points at least the spacing
//     apart, counts the data and the file can back, an uncompressed size
//     deflate can reach from the compressed one), the
//     fields agree with one another (a point's output offset less its
//     member's output before it is the same member start for all points of
//     a member, a history is as long as the member's output before its
//     point allows), and the CRC-32 of the whole file matches;
//   - by CheckSource, against the data: its compressed size, the last
//     member's trailer (and its ISIZE against the size claimed, when the
//     last point is in the last member), where the first member's header
//     ends, and the compressed bytes at every
//     point (a CRC-32 of the 32 bytes from the point's byte, recorded at
//     build time);
//   - when a point is first used: the compressed bytes before it, segment
//     by segment between points, against the CRC-32 recorded for each (a
//     CRC pass over the data up to the furthest point used so far, done
//     once per reader), so the data before the point is the data indexed
//     and its output offset is the one decoding would reach; its history
//     decodes to exactly its length with the CRC-32 recorded; and decoding
//     the data from the point gives output whose check value matches the
//     one recorded: a CRC-32 over the point's own fields followed by the
//     first OutputCheckBytes (32 KiB) bytes of output from it. Every output
//     byte that a history byte can reach lies within those 32 KiB, so a
//     wrong history is caught whatever its own CRC says, as are a bit
//     offset that is not the recorded block boundary and a field changed
//     alone (an output offset moved by one), before the point's bytes are
//     handed out. TzqGZipReadStream then sets the index aside and decodes
//     from the start (see IndexProblem there);
//   - the uncompressed size and member count claimed, when a reader first
//     needs them (the end as a seek origin, Size, an offset past the last
//     point): by decoding from the last point to the end.
// What these checks cannot catch: an index rewritten consistently in every
// field and every check value for false offsets or histories, which takes
// decoding the data (forgery, not damage), and data that agrees with the
// indexed data on every CRC-32 recorded (a collision made on purpose).
// Either way reading gives the bytes the index claims. gztool's format
// carries no check values and is checked less (see below).
//
// File format, version 2 (version 1 files are refused: build them again).
// All integers are little-endian.
//
//   header, 64 bytes
//     0   8  magic: 7A 71 47 5A 69 64 78 0A ("zqGZidx\n")
//     8   4  version: 2
//    12   4  point count N
//    16   8  spacing the points were taken at
//    24   8  compressed size: the gzip data's bytes, from the first member's
//            first byte to the end of the source (trailing bytes included)
//    32   8  uncompressed size
//    40   8  offset of the last member's trailer in the gzip data
//    48   8  the last member's trailer: its CRC-32 and ISIZE as stored
//    56   4  member count
//    60   4  the first member's header size: where its deflate data starts
//   N point records of 60 bytes, in increasing order of both offsets
//     0   8  uncompressed offset of the point
//     8   8  compressed offset of the point in bits (8 x byte + bit in byte)
//    16   8  the member's output before the point
//    24   4  the member's number, from 0
//    28   4  kind: 0 member start, 1 block boundary
//    32   4  CRC-32 of the member's output before the point
//    36   4  history length: min(32768, the member's output before the
//            point) for a block boundary, 0 for a member start
//    40   4  stored history size: bytes of raw deflate data that decode to
//            exactly the history (0 when the length is 0)
//    44   4  CRC-32 of the history as stored (zeros where bytes were not kept)
//    48   4  input check: CRC-32 of the min(32, bytes to the data's end)
//            compressed bytes from the point's byte on
//    52   4  output check: CRC-32 of the record's bytes 0..39 followed by the
//            min(32768, bytes to the data's end) bytes of output from the
//            point on
//    56   4  segment check: CRC-32 of the compressed bytes from the previous
//            point's byte up to this point's byte (0 for the first point)
//   the N stored histories, one after another in point order
//   4 bytes: the CRC-32 of everything before them
//
// The first point is the first member's start, at offsets 0.
//
// gztool's index format (its ".gzi" files) can be written and read as
// well (LoadFromStream and SaveToStream with gifGzTool). It carries less:
// points with their offsets and windows, and the uncompressed size, but no
// compressed size, no trailer, no member numbers or CRCs, and no check
// values. An index read from it is checked on load as ours is (limits,
// increasing offsets, each window's own zlib checksum), and by CheckSource
// only as far as it can be: every point inside the data. A point read
// from it is checked when first used by decoding from it to the next point
// (or to the end of the data): the decoding must reach a block boundary
// exactly at the next point's bit offset after exactly the output the two
// offsets imply (the end: the size claimed). A point after the first is
// also decoded to from the point before it: the first 32 KiB of output
// after it must be the same from both, so a window changed alone (whatever
// its checksum says) is caught at first use. Windows are thus checked
// against the previous point's, and a chain of windows altered from its
// first point on is taken on trust. Nothing is computed over the
// compressed data before a point (the format has no place for it): an
// index of other data is caught where decoding from a point disagrees with
// the next point or with the next window, but not where the two files
// differ only before the points used and every point after the difference
// is shifted alike. The CRC of a member that reading enters at such a
// point is not known, so its trailer's CRC is not checked; the members
// after it are. Nothing in the format binds a point's output offset to
// anything but its neighbours', so an index whose points are all shifted
// alike from some point on is caught only where reading uses the point
// before the shift. Such an index can be
// saved again in gztool's format only.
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

// The file formats an index is saved in and loaded from.
enum TzqGZipIndexFormat : uint8_t {
  gifZq,      // this library's, described above
  gifGzTool,  // gztool's .gzi, version 0 written, versions 0 and 1 read
};

class ZQ_API TzqGZipIndex : public TObject {
public:
  static constexpr int64_t DefaultSpacing = int64_t{1} << 20;
  // A point's history covers 32 KiB of output: points closer than that
  // would not save decoding.
  static constexpr int64_t MinSpacing = 32768;
  static constexpr int32_t HistorySize = 32768;
  // Bytes each point's checks cover: compressed bytes from the point's
  // byte, and output bytes from the point (all that a history can reach;
  // points are never closer than that).
  static constexpr int32_t InputCheckBytes = 32;
  static constexpr int32_t OutputCheckBytes = HistorySize;

  // One access point. A member start needs no history; a block boundary
  // needs the HistoryLength bytes of output before it (GetHistory).
  struct TzqAccessPoint {
    int64_t Uncompressed = 0;    // offset in the decoded data
    int64_t CompressedBits = 0;  // bit offset in the gzip data
    bool MemberStart = false;
    int32_t Member = 0;          // the member's number, from 0; -1 not known (gztool's format)
    uint32_t MemberCrc = 0;      // CRC-32 of the member's output before the point
    int64_t MemberSize = 0;      // the member's output before the point; -1 not known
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
  // Writes the index in AFormat; raises what ADestination raises, and -109
  // for an index never built or loaded, or one read from gztool's format
  // saved in ours (it lacks the checks ours carries).
  void SaveToStream(TStream* ADestination, TzqGZipIndexFormat AFormat = gifZq) const;
  // Reads an index in AFormat from ASource's position on. Raises
  // EzqGZipIndexError for anything else: another format or version, a
  // damaged byte or field, a cut-off file. After an error the index is
  // empty.
  void LoadFromStream(TStream* ASource, TzqGZipIndexFormat AFormat = gifZq);

  // Access points; 0 for an empty index or data without a member.
  int32_t Count() const { return static_cast<int32_t>(FPoints.size()); }
  const TzqAccessPoint& Point(int32_t I) const;
  // Writes point I's history, Point(I).HistoryLength bytes, to Dest. Raises
  // -106 for an index out of range, EzqGZipIndexError if the stored history
  // does not decode to exactly that length with the CRC-32 recorded.
  void GetHistory(int32_t I, uint8_t* Dest) const;
  // The last point at or before AOffset of the decoded data (0 before the
  // first); -1 for an index without points.
  int32_t Find(int64_t AOffset) const;

  int64_t UncompressedSize() const { return FUncompressedSize; }
  // Both -1 when not known (gztool's format).
  int64_t CompressedSize() const { return FCompressedSize; }
  int32_t MemberCount() const { return FMemberCount; }
  int64_t Spacing() const { return FSpacing; }
  // Read from gztool's format: the points carry no check values of their
  // own and are checked by decoding (see above).
  bool Imported() const { return FImported; }

  // Checks what can be checked without decoding that ASource, from its
  // position to its end, holds the data the index was built for (see
  // above). Raises EzqGZipIndexError "Index does not match the data"
  // otherwise, -102 for a source that cannot seek; leaves the source's
  // position where it was.
  void CheckSource(TStream* ASource) const;

private:
  friend class TzqGZipCursor;
  friend class TzqGZipReadStream;
  friend class TzqParallelGZipInflateStream;
  friend class TzqParallelGZipDeflateStream;

  struct TzqStoredPoint {
    TzqAccessPoint Point;
    int64_t StoredOffset = 0;  // in FHistories
    uint32_t StoredSize = 0;
    uint32_t HistoryCrc = 0;
    uint32_t InputCheck = 0;
    uint32_t OutputCheck = 0;
    // CRC-32 of the compressed bytes before the point's byte (the file
    // stores it as the CRC of the bytes since the previous point's byte).
    uint32_t PrefixCrc = 0;
    // While building: how many bytes of each check have been taken.
    int32_t InputSeen = 0;
    int32_t OutputSeen = 0;
    bool HistoryPending = false;
    // While building: PrefixCrc is known. A point added after the running
    // CRC of the compressed bytes passed its byte gets it back from the CRC
    // of the bytes between (SplitEnd, SplitCrc: where the running CRC stood
    // and its value; SplitPart, SplitSeen: the CRC of the bytes from the
    // point's byte on, as far as they have come again).
    bool PrefixKnown = false;
    int64_t SplitEnd = 0;
    uint32_t SplitCrc = 0;
    uint32_t SplitPart = 0;
    int64_t SplitSeen = 0;
  };
  // Whether a point still waits for bytes its checks cover.
  static bool PointOpen(const TzqStoredPoint& S) {
    return S.InputSeen < InputCheckBytes || S.OutputSeen < OutputCheckBytes || !S.PrefixKnown;
  }
  // Takes what point S needs of the compressed bytes [AByte, AByte + Count).
  void TakeCompressed(TzqStoredPoint& S, int64_t AByte, const uint8_t* Data, size_t Count);

  // Building. Points are added in order; whoever builds an index (Build's
  // cursor, the parallel reader, the parallel writer) adds each point with
  // what it knows at the point, and gives the bytes the point's checks
  // cover through FeedCompressed and FeedDecoded, whenever it has them (any
  // time after the point is added, before SetEnd) and in any pieces: each
  // call passes bytes at an absolute offset, and every point still missing
  // bytes there takes those it needs. SetEnd closes the index; a point
  // whose checks did not get all their bytes by then makes SaveToStream
  // raise -109 (a builder's fault, never the data's).
  void Clear();
  // Adds a point after the last one, with its history as stored (StoredSize
  // bytes of raw deflate data, 0 when it has none): a member start is
  // AddPoint(P, nullptr, 0).
  void AddPoint(const TzqAccessPoint& P, const uint8_t* Stored, int32_t StoredSize);
  // What compresses histories, kept by a caller from point to point: a
  // deflater's tables take far longer to set up than a history takes to
  // compress.
  struct TzqHistoryPacker;
  // Adds a point after the last one with its history (P.HistoryLength bytes
  // at History), compressed here with Packer.
  void AddPointWithHistory(const TzqAccessPoint& P, const uint8_t* History, TzqHistoryPacker& Packer);
  // Adds a block boundary whose history comes later, by SetLastHistory,
  // before any other point is added (the cursor trims a history by the
  // output that follows the point).
  void AddPointHistoryLater(const TzqAccessPoint& P);
  void SetLastHistory(const uint8_t* History, TzqHistoryPacker& Packer);
  // Takes back a point added by AddPointHistoryLater that will not get its
  // history (decoding moved elsewhere or failed first).
  void DropLastPoint();
  // The gzip data's bytes [AByte, AByte + Count), and the decoded data's
  // [AOffset, AOffset + Count).
  void FeedCompressed(int64_t AByte, const uint8_t* Data, size_t Count);
  void FeedDecoded(int64_t AOffset, const uint8_t* Data, size_t Count);
  // Keeps every other point (the first always) and doubles the spacing:
  // the reader's own index stays within its budget this way.
  void Thin();
  // What the index takes in memory: its histories and its points.
  size_t MemoryUsed() const { return FHistories.size() + FPoints.size() * sizeof(TzqStoredPoint); }
  void SetEnd(int64_t ACompressedSize, int64_t AUncompressedSize, int32_t AMemberCount, int64_t ALastTrailerOffset,
              const uint8_t* ALastTrailer);
  // The output check of point I over AOutput (the bytes decoded from it,
  // as many as the check covers).
  uint32_t OutputCheckOf(int32_t I, const uint8_t* AOutput, size_t ACount) const;
  // How many output bytes point I's check covers.
  int32_t OutputCheckLength(int32_t I) const;
  int32_t InputCheckLength(int32_t I) const;
  bool PointChecksComplete(int32_t I) const;
  // Where the first member's deflate data starts (gztool's first point).
  void SetFirstHeaderSize(int32_t ASize) { FFirstHeaderSize = ASize; }

  void SaveZq(std::vector<uint8_t>& Out) const;
  void SaveGzTool(std::vector<uint8_t>& Out) const;
  void LoadZq(TStream* ASource);
  void LoadGzTool(TStream* ASource);

  std::vector<TzqStoredPoint> FPoints;
  std::vector<uint8_t> FHistories;
  int64_t FSpacing = DefaultSpacing;
  int64_t FCompressedSize = 0;
  int64_t FUncompressedSize = 0;
  int64_t FLastTrailerOffset = 0;
  uint8_t FLastTrailer[8] = {};
  int32_t FMemberCount = 0;
  int32_t FFirstHeaderSize = 0;
  // While building: the CRC-32 of the compressed bytes [0, FRunEnd).
  uint32_t FRunCrc = 0;
  int64_t FRunEnd = 0;
  // Points before this one have all their checks' bytes (building).
  size_t FFirstOpen = 0;
  // The data's end has been reached: the sizes and the trailer are known.
  bool FComplete = false;
  bool FImported = false;
};

}  // namespace zq
