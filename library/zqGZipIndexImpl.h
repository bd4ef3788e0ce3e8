// zqGZipIndexImpl: the decoder that index building and the seekable reader
// share. Internal: no installed header includes it.
//
// TzqGZipCursor pulls gzip data from a source stream the way the push reader
// takes it (the same header checks, trailers, concatenated members, trailing
// bytes and errors), but drives the inflater itself, so it can start at an
// access point (a member start, or a block boundary with its history) and
// can record points while it decodes.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "zqChecksum.h"
#include "zqDeflate.h"
#include "zqGZipIndex.h"
#include "zqInflate.h"
#include "zqRuntime.h"
#include "zqZLibBase.h"

namespace zq {

struct TzqGZipIndex::TzqHistoryPacker {
  std::unique_ptr<TzqDeflater> Deflater;  // made on first use
  TzqByteArray Stored;
};

// A CRC-32 that can go on from a value: a member decoded from a point goes
// on from the CRC of the output before the point, so its trailer is checked
// all the same.
class TzqResumedCrc32 : public TzqCheckSum {
public:
  void Reset() override { FValue = 0; }
  void ResumeFrom(uint32_t AValue) { FValue = AValue; }
  void UpdateByte(uint8_t B) override { FValue = Crc32Update(FValue, &B, 1); }
  void Update(const void* Buffer, int32_t Len) override;
};

class TzqGZipCursor : private TzqInflater::TzqMatchObserver {
public:
  // Offset 0 of the gzip data is ABase in ASource. With ASeekable, the
  // cursor seeks the source before each read (others may move it between
  // reads) and can start at any point; without, it only reads on from where
  // the source is.
  TzqGZipCursor(TStream* ASource, int64_t ABase, bool ASeekable);
  ~TzqGZipCursor() override;

  // Starts at point I of AIndex (seeking), forgetting any failure.
  void StartAt(const TzqGZipIndex& AIndex, int32_t I);
  // Records points into AIndex (not owned, or none with null) at its
  // spacing, whenever decoding passes its last point, and only once the
  // input has also moved AMinInput bytes past it (where it has not, the
  // output came from long copies, which decode fast); when the index takes
  // more than ABudget bytes (0: no limit), it is thinned. At the end of the
  // data the index gets its sizes and the last trailer.
  void SetRecorder(TzqGZipIndex* AIndex, size_t ABudget, int64_t AMinInput) {
    FRecorder = AIndex;
    FBudget = ABudget;
    FMinInput = AMinInput;
  }

  // Decodes up to Count bytes into Dest, or past them when Dest is null;
  // returns how many, fewer only at the end of the data or before an error.
  // An error comes with the call that has no bytes before it, and with
  // every call after it (until StartAt).
  int64_t Read(uint8_t* Dest, int64_t Count);
  // Reads until the first member's header has been parsed or the data ends
  // without one; no decoded byte is lost (the header comes before them).
  void ReadFirstHeader();
  // Watches for a block boundary (or the start of a member's deflate data)
  // at output offset AOut and bit offset ABits while decoding: Reached()
  // tells whether decoding stopped there. Set after StartAt.
  void WatchFor(int64_t AOut, int64_t ABits);
  bool Reached() const { return FWatchHit; }
  // Where the input stands in the gzip data: after ReadFirstHeader, where
  // the first member's deflate data starts.
  int64_t InputPosition() const { return FInStart + static_cast<int64_t>(FInPos); }

  int64_t Position() const { return FOut; }
  bool Ended() const { return FPhase == phEnd; }
  bool HeaderParsed() const { return FHeaderParsed; }
  const TzqGZipHeader& Header() const { return FHeader; }
  int32_t MemberCount() const { return FMemberCount; }
  int64_t TrailingBytes() const { return FTrailingBytes; }
  bool TrailingNonZero() const { return FTrailingNonZero; }

private:
  enum TPhase : uint8_t { phHeader, phData, phTrailer, phNextMember, phTrailing, phEnd };
  enum THeaderStep : uint8_t { hsFixed, hsExtraLen, hsExtra, hsName, hsComment, hsHeaderCrc, hsDone };

  int64_t Pull(uint8_t* Dest, int64_t Count);
  // The next input byte without taking it, -1 at the end of the source.
  int32_t PeekByte();
  bool FillInput();
  void ParseHeader();
  void StartMember();
  int64_t DecodeData(uint8_t* Dest, int64_t Count);
  void FeedInflater();
  void EndMember();
  void ReadTrailer();
  void CheckNextMember();
  void ReadTrailing();
  void ReachEnd();

  // Recording.
  bool PointDue(int64_t AOut, int64_t ABits) const;
  void AtMemberStart(int64_t AByte);
  void AtBlockEnd();
  void Match(int64_t Position, int32_t Distance, int32_t Length) override;
  void FinishPending();
  void DropPending();
  bool Recording() const { return FRecorder != nullptr && !FRecorder->FComplete; }
  bool StopsAtBlockEnds() const { return Recording() || FWatchOut >= 0; }

  TStream* FSource;
  int64_t FBase;
  bool FSeekable;

  // Compressed input: FIn[0] is byte FInStart of the gzip data; bytes before
  // FInPos are taken. A refill keeps the last few bytes, so the bytes the
  // inflater held when its member ended are still there.
  std::vector<uint8_t> FIn;
  int64_t FInStart = 0;
  size_t FInPos = 0;
  size_t FInEnd = 0;
  bool FSourceEnded = false;
  // Where the bytes handed to the inflater end, in the gzip data.
  int64_t FFedEnd = 0;

  TPhase FPhase = phHeader;
  int64_t FOut = 0;  // decoded bytes handed out
  std::exception_ptr FFailure;

  // The member being read.
  THeaderStep FHeaderStep = hsFixed;
  uint8_t FFixed[10] = {};
  int32_t FFixedCount = 0;
  uint8_t FFlags = 0;
  int32_t FFieldLeft = 0;
  uint8_t FExtraLen[2] = {};
  TzqCrc32 FHeaderCrc;
  uint8_t FHeaderCrcField[2] = {};
  uint8_t FTrailer[8] = {};
  int32_t FTrailerCount = 0;
  bool FMagicSeen = false;
  TzqResumedCrc32 FCrc;  // declared before the inflater that adds to it
  std::unique_ptr<TzqInflater> FInflater;
  // The member's output before the inflater's first byte (modulo 2^32, as
  // ISIZE has it, and in full), and the history the inflater started with.
  uint32_t FMemberBase = 0;
  int64_t FMemberOut = 0;
  int32_t FStartHistory = 0;
  // Reading began inside this member at a point that does not know the
  // member's CRC (an imported index): its trailer cannot be checked.
  bool FTrailerUnknown = false;
  // WatchFor's target; -1: none.
  int64_t FWatchOut = -1;
  int64_t FWatchBits = 0;
  bool FWatchHit = false;
  // Lent bytes not handed out yet (a skip that ended inside a lent run).
  const uint8_t* FLent = nullptr;
  int64_t FLentLeft = 0;

  TzqGZipHeader FHeader;
  bool FHeaderParsed = false;
  int32_t FMemberCount = 0;
  int64_t FTrailingBytes = 0;
  bool FTrailingNonZero = false;
  int64_t FLastTrailerOffset = -1;
  uint8_t FLastTrailer[8] = {};

  // A point waiting for its history to be trimmed: the next 32 KiB of
  // output tell which history bytes the data uses.
  TzqGZipIndex* FRecorder = nullptr;
  size_t FBudget = 0;
  int64_t FMinInput = 0;
  bool FPending = false;
  TzqGZipIndex::TzqAccessPoint FPendingPoint;
  int64_t FObserveFrom = 0;  // inflater output position of the point
  std::vector<uint8_t> FHistory;
  std::vector<uint8_t> FUsed;
  TzqGZipIndex::TzqHistoryPacker FPacker;
};

}  // namespace zq
