// zqGZipIndex: how access points are found, stored and used.
//
// One decoder, TzqGZipCursor, serves both index building and the seekable
// reader. It frames gzip members itself (header, deflate data, trailer, the
// next member or trailing bytes) with the push reader's checks and errors,
// and drives a raw inflater directly, pulling input from the source as the
// inflater asks. That lets it start anywhere a point says: at a member's
// header, or inside a member with an inflater primed with the point's
// history and told how many bits of the first byte to skip.
//
// Points are found with the inflater's block-end stops: at the end of each
// block (never per symbol) the cursor sees whether the output has passed
// the last point by the spacing, and if so takes the position (the bits fed
// less those the inflater still holds), the CRC-32 of the member so far and
// the last 32 KiB of output. A member's trailer is checked whatever point
// decoding started from: the CRC goes on from the one stored at the point.
//
// Most of an index is histories, and most of a history is never looked at:
// only back-references in the first 32 KiB after a point can reach into it.
// So after taking a point the cursor decodes those 32 KiB with a match
// observer (the careful path, several times slower, but only for 3 % of the
// output at the default spacing), marks the history bytes they copy, zeroes
// the rest and compresses what is left with our own deflate. Zeroed bytes
// cost almost nothing compressed, and a decoder that starts at the point
// never reads them.
#include "zqGZipIndex.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "zqByteOrder.h"
#include "zqDeflate.h"
#include "zqFilterStreamImpl.h"
#include "zqGZipIndexImpl.h"
#include "zqSafetyImpl.h"
#include "zqUtils.h"

namespace zq {

namespace {


constexpr size_t InputSize = 128 * 1024;
// A refill keeps this many bytes before the new ones: the inflater holds at
// most MaxBitsHeld bits, so the bytes after a member's deflate data are
// always still in the buffer when it ends.
constexpr size_t KeptBytes = 16;
static_assert(KeptBytes * 8 >= TzqInflateBuffer::MaxBitsHeld);

// The file format (see the header).
constexpr uint8_t IndexMagic[8] = {'z', 'q', 'G', 'Z', 'i', 'd', 'x', '\n'};
constexpr uint32_t IndexVersion = 1;
constexpr size_t IndexHeaderSize = 64;
constexpr size_t PointRecordSize = 40;
constexpr uint32_t KindMemberStart = 0;
constexpr uint32_t KindBlockBoundary = 1;
// A stored history of 32768 bytes is never longer than this (stored blocks
// add five bytes per 64 KiB); a bound for checking untrusted sizes.
constexpr uint32_t MaxStoredHistory = 32768 + 1024;
// Deflate level of stored histories. Trimmed histories are mostly zeros,
// which every level codes as long runs; level 1 keeps them within 15 % of
// level 6 at a third of the time.
constexpr int32_t HistoryLevel = 1;

[[noreturn]] void RaiseIndexDamaged() { throw EzqGZipIndexError("Index damaged"); }

// Compresses a history into Out (grown as needed) with D, which is reused
// from point to point: a deflater's tables are far larger than a history.
int32_t CompressHistory(const uint8_t* Data, int32_t Count, TzqDeflater& D, TzqByteArray& Out) {
  D.Reset();
  D.SetInput(Data, 0, Count);
  D.Finish();
  if (Out.Length() < Count + Count / 8 + 64) Out.SetLength(Count + Count / 8 + 64);
  int32_t Used = 0;
  while (!D.Finished()) {
    if (Used == Out.Length()) Out.SetLength(Out.Length() * 2);
    Used += D.Deflate(Out, Used, Out.Length() - Used);
  }
  return Used;
}

// Decodes a stored history, which must hold exactly Length bytes.
void InflateHistory(const uint8_t* Stored, uint32_t Size, uint8_t* Dest, int32_t Length) {
  try {
    TzqInflater I(true);
    I.SetInput(Stored, 0, static_cast<int32_t>(Size));
    int32_t Got = 0;
    for (;;) {
      const int32_t N = I.Inflate(Dest, Got, Length - Got);
      Got += N;
      if (N == 0 || Got == Length) break;
    }
    uint8_t Extra;
    if (Got != Length || I.Inflate(&Extra, 0, 1) != 0 || !I.Finished()) RaiseIndexDamaged();
  } catch (const EzqZLibError&) {
    RaiseIndexDamaged();
  }
}

void PutLE32(std::vector<uint8_t>& Out, uint32_t V) {
  uint8_t B[4];
  StoreLE32(B, V);
  Out.insert(Out.end(), B, B + 4);
}
void PutLE64(std::vector<uint8_t>& Out, int64_t V) {
  uint8_t B[8];
  StoreLE64(B, static_cast<uint64_t>(V));
  Out.insert(Out.end(), B, B + 8);
}

// Reads exactly Count bytes, or raises "Index damaged" for a file that ends
// sooner; the caller's own CRC covers them.
void ReadIndexBytes(TStream* Source, uint8_t* Dest, size_t Count, TzqCrc32& Crc) {
  size_t Done = 0;
  while (Done < Count) {
    const int32_t Want = static_cast<int32_t>(std::min<size_t>(Count - Done, 1 << 20));
    const int32_t N = Source->Read(Dest + Done, Want);
    if (N <= 0 || N > Want) RaiseIndexDamaged();
    Done += static_cast<size_t>(N);
  }
  Crc.Update(Dest, static_cast<int32_t>(Count));
}

}  // namespace

// ------------------------------------------------------------ TzqResumedCrc32

void TzqResumedCrc32::Update(const void* Buffer, int32_t Len) {
  if (Len <= 0) return;
  if (!Buffer) RaiseZLibError(zqErrArgumentRange);
  FValue = Crc32Update(FValue, static_cast<const uint8_t*>(Buffer), static_cast<size_t>(Len));
}

// ------------------------------------------------------------ TzqGZipCursor

TzqGZipCursor::TzqGZipCursor(TStream* ASource, int64_t ABase, bool ASeekable)
    : FSource(ASource), FBase(ABase), FSeekable(ASeekable) {}

TzqGZipCursor::~TzqGZipCursor() = default;

void TzqGZipCursor::StartAt(const TzqGZipIndex& AIndex, int32_t I) {
  if (ZQ_SAFETY_CHECK(I < 0 || I >= AIndex.Count() || !FSeekable)) RaiseZLibError(zqErrArgumentRange);
  const TzqGZipIndex::TzqAccessPoint& P = AIndex.Point(I);
  FFailure = nullptr;
  FPending = false;
  FLent = nullptr;
  FLentLeft = 0;
  FInflater.reset();
  FInStart = P.CompressedBits / 8;
  FInPos = FInEnd = 0;
  FSourceEnded = false;
  FFedEnd = FInStart;
  FOut = P.Uncompressed;
  FMemberCount = P.Member;
  FTrailingBytes = 0;
  FTrailingNonZero = false;
  FMagicSeen = false;
  FTrailerCount = 0;
  FHeaderStep = hsFixed;
  FFixedCount = 0;
  if (P.MemberStart) {
    FPhase = phHeader;
    return;
  }
  try {
    FHistory.resize(TzqGZipIndex::HistorySize);
    AIndex.GetHistory(I, FHistory.data());
    FInflater = std::make_unique<TzqInflater>(true);
    FInflater->StartAt(FHistory.data(), P.HistoryLength, static_cast<int32_t>(P.CompressedBits % 8));
  } catch (...) {
    // A history that does not decode leaves nothing to read from: the
    // cursor stays failed until it starts again.
    FFailure = std::current_exception();
    throw;
  }
  FCrc.ResumeFrom(P.MemberCrc);
  FInflater->SetOutputCheck(&FCrc);
  FInflater->SetStopAtBlockEnd(FRecorder != nullptr && !FRecorder->FComplete);
  FMemberBase = P.MemberSize;
  FStartHistory = P.HistoryLength;
  FPhase = phData;
}

int64_t TzqGZipCursor::Read(uint8_t* Dest, int64_t Count) {
  if (FFailure) std::rethrow_exception(FFailure);
  int64_t Done = 0;
  try {
    while (Done < Count) {
      if (FLentLeft > 0) {
        const int64_t Take = std::min(FLentLeft, Count - Done);
        if (Dest) std::memcpy(Dest + Done, FLent, static_cast<size_t>(Take));
        FLent += Take;
        FLentLeft -= Take;
        FOut += Take;
        Done += Take;
        continue;
      }
      switch (FPhase) {
        case phHeader: ParseHeader(); break;
        case phData: Done += DecodeData(Dest ? Dest + Done : nullptr, Count - Done); break;
        case phTrailer: ReadTrailer(); break;
        case phNextMember: CheckNextMember(); break;
        case phTrailing: ReadTrailing(); break;
        case phEnd: return Done;
      }
    }
  } catch (...) {
    // Kept: the bytes decoded before the failure go out first, and the
    // failure comes with the call that has nothing else.
    FFailure = std::current_exception();
    FPending = false;
    FLentLeft = 0;
    if (Done > 0) return Done;
    throw;
  }
  return Done;
}

void TzqGZipCursor::ReadFirstHeader() {
  if (FFailure) std::rethrow_exception(FFailure);
  try {
    while (FPhase == phHeader && FMemberCount == 0 && FOut == 0) ParseHeader();
  } catch (...) {
    FFailure = std::current_exception();
    throw;
  }
}

// ------------------------------------------------------------ input

bool TzqGZipCursor::FillInput() {
  if (FSourceEnded) return false;
  if (FIn.empty()) FIn.resize(InputSize);
  const size_t Keep = std::min(FInEnd, KeptBytes);
  std::memmove(FIn.data(), FIn.data() + FInEnd - Keep, Keep);
  FInStart += static_cast<int64_t>(FInEnd - Keep);
  FInPos = FInEnd = Keep;
  // Someone else (the reader parsing a header, the caller) may have moved
  // a seekable source since the last read.
  if (FSeekable) FSource->Seek(FBase + FInStart + static_cast<int64_t>(Keep), soBeginning);
  const int32_t Room = static_cast<int32_t>(FIn.size() - Keep);
  const int32_t N = FSource->Read(FIn.data() + Keep, Room);
  if (N < 0 || N > Room) throw EStreamError("Stream read error");
  if (N == 0) {
    FSourceEnded = true;
    return false;
  }
  FInEnd += static_cast<size_t>(N);
  return true;
}

int32_t TzqGZipCursor::PeekByte() {
  if (FInPos == FInEnd && !FillInput()) return -1;
  return FIn[FInPos];
}

// ------------------------------------------------------------ members

// The push reader's header rules, byte for byte: the first member must
// begin with 1F 8B (-126), every member names deflate (-115) and leaves the
// reserved flags clear (-127), and a header CRC must match (-114).
void TzqGZipCursor::ParseHeader() {
  auto NextAfter = [this](THeaderStep Step) {
    if (Step < hsExtraLen && (FFlags & zqGZipFlagExtra)) {
      FFieldLeft = 2;
      return hsExtraLen;
    }
    if (Step < hsName && (FFlags & zqGZipFlagName)) return hsName;
    if (Step < hsComment && (FFlags & zqGZipFlagComment)) return hsComment;
    if (Step < hsHeaderCrc && (FFlags & zqGZipFlagHeaderCrc)) {
      FFieldLeft = 2;
      return hsHeaderCrc;
    }
    return hsDone;
  };
  auto AddToHeaderCrc = [this](const uint8_t* P, int32_t N) {
    if (FFlags & zqGZipFlagHeaderCrc) FHeaderCrc.Update(P, N);
  };
  while (FHeaderStep != hsDone) {
    if (FInPos == FInEnd && !FillInput()) {
      // Data without any member is empty data; anything else ended early.
      if (ZQ_SAFETY_CHECK(FFixedCount > 0 || FHeaderStep != hsFixed || FMemberCount > 0)) RaiseZLibError(zqErrUnexpectedEnd);
      ReachEnd();
      return;
    }
    if (FFixedCount == 0 && FHeaderStep == hsFixed) AtMemberStart(FInStart + static_cast<int64_t>(FInPos));
    const uint8_t* const P = FIn.data() + FInPos;
    const int32_t N = static_cast<int32_t>(FInEnd - FInPos);
    int32_t I = 0;
    switch (FHeaderStep) {
      case hsFixed: {
        const int32_t Take = std::min(10 - FFixedCount, N);
        std::memcpy(FFixed + FFixedCount, P, static_cast<size_t>(Take));
        for (int32_t K = FFixedCount; K < std::min(FFixedCount + Take, 4); ++K) CheckGZipFixedByte(K, FFixed[K]);
        FFixedCount += Take;
        I = Take;
        if (FFixedCount == 10) {
          FFlags = FFixed[3];
          FHeaderCrc.Reset();
          AddToHeaderCrc(FFixed, 10);
          if (FMemberCount == 0) {
            FHeader = TzqGZipHeader();
            FillGZipHeader(FHeader, FFixed);
          }
          FHeaderStep = NextAfter(hsFixed);
        }
        break;
      }
      case hsExtraLen:
        AddToHeaderCrc(P, 1);
        FExtraLen[2 - FFieldLeft] = P[0];
        I = 1;
        if (--FFieldLeft == 0) {
          FFieldLeft = LoadLE16(FExtraLen);
          FHeaderStep = FFieldLeft > 0 ? hsExtra : NextAfter(hsExtra);
        }
        break;
      case hsExtra: {
        const int32_t Take = std::min(FFieldLeft, N);
        AddToHeaderCrc(P, Take);
        I = Take;
        FFieldLeft -= Take;
        if (FFieldLeft == 0) FHeaderStep = NextAfter(hsExtra);
        break;
      }
      case hsName:
      case hsComment: {
        const void* Zero = std::memchr(P, 0, static_cast<size_t>(N));
        const int32_t End = Zero ? static_cast<int32_t>(static_cast<const uint8_t*>(Zero) - P) : N;
        if (FMemberCount == 0) {
          std::string& Text = FHeaderStep == hsName ? FHeader.Name : FHeader.Comment;
          const size_t Room = TzqGZipHeader::MaxKeptText - std::min(Text.size(), TzqGZipHeader::MaxKeptText);
          Text.append(reinterpret_cast<const char*>(P), std::min(Room, static_cast<size_t>(End)));
        }
        I = Zero ? End + 1 : N;
        AddToHeaderCrc(P, I);
        if (Zero) FHeaderStep = NextAfter(FHeaderStep);
        break;
      }
      case hsHeaderCrc:
        FHeaderCrcField[2 - FFieldLeft] = P[0];
        I = 1;
        if (--FFieldLeft == 0) {
          const uint16_t Stored = LoadLE16(FHeaderCrcField);
          if (ZQ_SAFETY_CHECK(Stored != static_cast<uint16_t>(FHeaderCrc.Value()))) RaiseZLibError(zqErrHeaderChecksum);
          FHeaderStep = hsDone;
        }
        break;
      case hsDone: break;
    }
    FInPos += static_cast<size_t>(I);
  }
  StartMember();
}

void TzqGZipCursor::StartMember() {
  FInflater = std::make_unique<TzqInflater>(true);
  FCrc.Reset();
  FInflater->SetOutputCheck(&FCrc);
  FInflater->SetStopAtBlockEnd(FRecorder != nullptr && !FRecorder->FComplete);
  FMemberBase = 0;
  FStartHistory = 0;
  if (FMemberCount == 0) FHeaderParsed = true;
  FPhase = phData;
}

// One call of the inflater: decoded bytes, or what it stopped for (a block
// end, the end of the member, a need for input).
int64_t TzqGZipCursor::DecodeData(uint8_t* Dest, int64_t Count) {
  TzqInflater& Inf = *FInflater;
  int64_t Want = std::min<int64_t>(Count, int64_t{1} << 30);
  // While a point's history is being trimmed, decode no further than its
  // 32 KiB in the slow observed mode.
  if (FPending) Want = std::max<int64_t>(1, std::min(Want, FObserveFrom + TzqGZipIndex::HistorySize - Inf.TotalOut()));
  int64_t N;
  if (Dest) {
    N = Inf.Inflate(Dest, 0, static_cast<int32_t>(Want));
  } else {
    const uint8_t* Data = nullptr;
    N = Inf.InflateLent(Data);
    if (N > Want) {
      FLent = Data + Want;
      FLentLeft = N - Want;
      N = Want;
    }
  }
  FOut += N;
  if (FPending && Inf.TotalOut() >= FObserveFrom + TzqGZipIndex::HistorySize) FinishPending();
  // A call that stops at a block end has handed out everything before it,
  // whether or not it returned bytes.
  if (Inf.AtBlockEnd()) {
    AtBlockEnd();
    return N;
  }
  if (N > 0) return N;
  if (Inf.Finished()) {
    EndMember();
  } else if (Inf.NeedsInput()) {
    FeedInflater();
  } else {
    RaiseZLibError(zqErrInflaterMode);  // cannot happen: a raw inflater stops only for these
  }
  return 0;
}

void TzqGZipCursor::FeedInflater() {
  // Data that ends inside a member's deflate data is cut off.
  if (FInPos == FInEnd && !FillInput()) RaiseZLibError(zqErrUnexpectedEnd);
  const size_t N = FInEnd - FInPos;
  FInflater->SetInput(FIn.data(), static_cast<int32_t>(FInPos), static_cast<int32_t>(N));
  FInPos = FInEnd;
  FFedEnd = FInStart + static_cast<int64_t>(FInEnd);
}

void TzqGZipCursor::EndMember() {
  // The whole bytes the inflater did not consume, held or unloaded, are the
  // first bytes after the deflate data: the trailer starts there.
  const int64_t End = FFedEnd - FInflater->RemainingInput();
  if (ZQ_SAFETY_CHECK(End < FInStart || End > FInStart + static_cast<int64_t>(FInEnd))) RaiseZLibError(zqErrInflaterMode);
  FInPos = static_cast<size_t>(End - FInStart);
  FinishPending();
  FMemberBase += static_cast<uint32_t>(FInflater->TotalOut());
  FInflater.reset();
  FTrailerCount = 0;
  FPhase = phTrailer;
}

void TzqGZipCursor::ReadTrailer() {
  while (FTrailerCount < 8) {
    if (FInPos == FInEnd && !FillInput()) RaiseZLibError(zqErrUnexpectedEnd);
    const int32_t Take = static_cast<int32_t>(std::min<size_t>(8 - static_cast<size_t>(FTrailerCount), FInEnd - FInPos));
    std::memcpy(FTrailer + FTrailerCount, FIn.data() + FInPos, static_cast<size_t>(Take));
    FInPos += static_cast<size_t>(Take);
    FTrailerCount += Take;
  }
  if (ZQ_SAFETY_CHECK(LoadLE32(FTrailer) != FCrc.Value())) RaiseZLibError(zqErrInvalidCrc);
  if (ZQ_SAFETY_CHECK(LoadLE32(FTrailer + 4) != FMemberBase)) RaiseZLibError(zqErrInvalidDataSize);
  ++FMemberCount;
  FLastTrailerOffset = FInStart + static_cast<int64_t>(FInPos) - 8;
  std::memcpy(FLastTrailer, FTrailer, 8);
  FMagicSeen = false;
  FPhase = phNextMember;
}

// After a member only 1F 8B begins another one; anything else is trailing
// data, and a 1F at the very end is a member cut off.
void TzqGZipCursor::CheckNextMember() {
  const int32_t B = PeekByte();
  if (B < 0) {
    if (ZQ_SAFETY_CHECK(FMagicSeen)) RaiseZLibError(zqErrUnexpectedEnd);
    ReachEnd();
    return;
  }
  if (!FMagicSeen) {
    if (B != GZipId1) {
      FPhase = phTrailing;
      return;
    }
    FMagicSeen = true;
    ++FInPos;
    return;
  }
  FMagicSeen = false;
  if (B != GZipId2) {
    FTrailingBytes += 1;  // the 1F that looked like a start
    FTrailingNonZero = true;
    FPhase = phTrailing;
    return;
  }
  ++FInPos;
  AtMemberStart(FInStart + static_cast<int64_t>(FInPos) - 2);
  FFixed[0] = GZipId1;
  FFixed[1] = GZipId2;
  FFixedCount = 2;
  FHeaderStep = hsFixed;
  FPhase = phHeader;
}

void TzqGZipCursor::ReadTrailing() {
  for (;;) {
    for (size_t I = FInPos; I < FInEnd && !FTrailingNonZero; ++I) FTrailingNonZero = FIn[I] != 0;
    FTrailingBytes += static_cast<int64_t>(FInEnd - FInPos);
    FInPos = FInEnd;
    if (!FillInput()) break;
  }
  ReachEnd();
}

void TzqGZipCursor::ReachEnd() {
  FPhase = phEnd;
  if (FRecorder != nullptr && !FRecorder->FComplete)
    FRecorder->SetEnd(FInStart + static_cast<int64_t>(FInEnd), FOut, FMemberCount, FLastTrailerOffset, FLastTrailer);
}

// ------------------------------------------------------------ recording

// A point is taken once the output has passed the last one by the spacing
// (and the input by the minimum asked for); the first is the first
// member's start.
bool TzqGZipCursor::PointDue(int64_t ABits) const {
  const auto& Points = FRecorder->FPoints;
  if (Points.empty()) return FOut == 0;
  const TzqGZipIndex::TzqAccessPoint& Last = Points.back().Point;
  return FOut >= Last.Uncompressed + FRecorder->FSpacing && ABits / 8 - Last.CompressedBits / 8 >= FMinInput;
}

void TzqGZipCursor::AtMemberStart(int64_t AByte) {
  if (FRecorder == nullptr || FRecorder->FComplete || FPending) return;
  if (!PointDue(AByte * 8)) return;
  TzqGZipIndex::TzqAccessPoint P;
  P.Uncompressed = FOut;
  P.CompressedBits = AByte * 8;
  P.MemberStart = true;
  P.Member = FMemberCount;
  FRecorder->AddPoint(P, nullptr, 0);
  if (FBudget > 0 && FRecorder->MemoryUsed() > FBudget) FRecorder->Thin();
}

void TzqGZipCursor::AtBlockEnd() {
  if (FRecorder == nullptr || FRecorder->FComplete || FPending) return;
  TzqInflater& Inf = *FInflater;
  if (FRecorder->FPoints.empty() || !PointDue(FFedEnd * 8 - Inf.RemainingBits())) return;
  TzqGZipIndex::TzqAccessPoint& P = FPendingPoint;
  P = TzqGZipIndex::TzqAccessPoint();
  P.Uncompressed = FOut;
  P.CompressedBits = FFedEnd * 8 - Inf.RemainingBits();
  P.Member = FMemberCount;
  P.MemberCrc = FCrc.Value();
  P.MemberSize = FMemberBase + static_cast<uint32_t>(Inf.TotalOut());
  P.HistoryLength = static_cast<int32_t>(std::min<int64_t>(TzqGZipIndex::HistorySize, FStartHistory + Inf.TotalOut()));
  FHistory.resize(TzqGZipIndex::HistorySize);
  Inf.CopyHistory(FHistory.data(), P.HistoryLength);
  FUsed.assign(static_cast<size_t>(P.HistoryLength), 0);
  FObserveFrom = Inf.TotalOut();
  FPending = true;
  Inf.SetMatchObserver(this);
}

// Marks the history bytes a back-reference copies: those before the point.
void TzqGZipCursor::Match(int64_t Position, int32_t Distance, int32_t Length) {
  const int64_t HistoryStart = FObserveFrom - FPendingPoint.HistoryLength;
  const int64_t From = std::max(Position - Distance, HistoryStart);
  const int64_t To = std::min(Position - Distance + Length, FObserveFrom);
  if (From < To) std::memset(FUsed.data() + (From - HistoryStart), 1, static_cast<size_t>(To - From));
}

void TzqGZipCursor::FinishPending() {
  if (!FPending) return;
  FPending = false;
  if (FInflater) FInflater->SetMatchObserver(nullptr);
  const size_t Length = static_cast<size_t>(FPendingPoint.HistoryLength);
  for (size_t I = 0; I < Length; ++I)
    if (!FUsed[I]) FHistory[I] = 0;
  FRecorder->AddPointWithHistory(FPendingPoint, FHistory.data(), FPacker);
  if (FBudget > 0 && FRecorder->MemoryUsed() > FBudget) FRecorder->Thin();
}

// ------------------------------------------------------------ TzqGZipIndex

TzqGZipIndex::TzqGZipIndex() = default;
TzqGZipIndex::~TzqGZipIndex() = default;

void TzqGZipIndex::Clear() {
  FPoints.clear();
  FHistories.clear();
  FSpacing = DefaultSpacing;
  FCompressedSize = 0;
  FUncompressedSize = 0;
  FLastTrailerOffset = 0;
  std::memset(FLastTrailer, 0, sizeof FLastTrailer);
  FMemberCount = 0;
  FComplete = false;
}

const TzqGZipIndex::TzqAccessPoint& TzqGZipIndex::Point(int32_t I) const {
  if (ZQ_SAFETY_CHECK(I < 0 || I >= Count())) RaiseZLibError(zqErrArgumentRange);
  return FPoints[static_cast<size_t>(I)].Point;
}

void TzqGZipIndex::GetHistory(int32_t I, uint8_t* Dest) const {
  const TzqAccessPoint& P = Point(I);
  const TzqStoredPoint& S = FPoints[static_cast<size_t>(I)];
  if (P.HistoryLength == 0) return;
  if (ZQ_SAFETY_CHECK(!Dest)) RaiseZLibError(zqErrArgumentRange);
  InflateHistory(FHistories.data() + S.StoredOffset, S.StoredSize, Dest, P.HistoryLength);
}

int32_t TzqGZipIndex::Find(int64_t AOffset) const {
  if (FPoints.empty()) return -1;
  const auto It = std::upper_bound(FPoints.begin(), FPoints.end(), AOffset,
                                   [](int64_t V, const TzqStoredPoint& S) { return V < S.Point.Uncompressed; });
  return It == FPoints.begin() ? 0 : static_cast<int32_t>(It - FPoints.begin()) - 1;
}

void TzqGZipIndex::AddPoint(const TzqAccessPoint& P, const uint8_t* Stored, int32_t StoredSize) {
  TzqStoredPoint S;
  S.Point = P;
  S.StoredOffset = static_cast<uint32_t>(FHistories.size());
  S.StoredSize = static_cast<uint32_t>(StoredSize);
  if (StoredSize > 0) FHistories.insert(FHistories.end(), Stored, Stored + StoredSize);
  FPoints.push_back(S);
}

void TzqGZipIndex::AddPointWithHistory(const TzqAccessPoint& P, const uint8_t* History, TzqHistoryPacker& Packer) {
  if (P.HistoryLength == 0) return AddPoint(P, nullptr, 0);
  if (!Packer.Deflater) Packer.Deflater = std::make_unique<TzqDeflater>(HistoryLevel, true);
  const int32_t Size = CompressHistory(History, P.HistoryLength, *Packer.Deflater, Packer.Stored);
  AddPoint(P, Packer.Stored.data(), Size);
}

void TzqGZipIndex::Thin() {
  std::vector<TzqStoredPoint> Kept;
  std::vector<uint8_t> Histories;
  for (size_t I = 0; I < FPoints.size(); I += 2) {
    TzqStoredPoint S = FPoints[I];
    const uint8_t* From = FHistories.data() + S.StoredOffset;
    S.StoredOffset = static_cast<uint32_t>(Histories.size());
    Histories.insert(Histories.end(), From, From + S.StoredSize);
    Kept.push_back(S);
  }
  FPoints.swap(Kept);
  FHistories.swap(Histories);
  FSpacing *= 2;
}

void TzqGZipIndex::SetEnd(int64_t ACompressedSize, int64_t AUncompressedSize, int32_t AMemberCount,
                          int64_t ALastTrailerOffset, const uint8_t* ALastTrailer) {
  FCompressedSize = ACompressedSize;
  FUncompressedSize = AUncompressedSize;
  FMemberCount = AMemberCount;
  FLastTrailerOffset = AMemberCount > 0 ? ALastTrailerOffset : 0;
  if (AMemberCount > 0) std::memcpy(FLastTrailer, ALastTrailer, 8);
  FComplete = true;
}

void TzqGZipIndex::Build(TStream* ASource, int64_t ASpacing) {
  if (ZQ_SAFETY_CHECK(!ASource || ASpacing < MinSpacing)) RaiseZLibError(zqErrArgumentRange);
  Clear();
  FSpacing = ASpacing;
  try {
    TzqGZipCursor Cursor(ASource, 0, false);
    Cursor.SetRecorder(this, 0, 0);
    // The output is lent by the inflater and dropped, never copied.
    while (Cursor.Read(nullptr, std::numeric_limits<int64_t>::max()) > 0) {
    }
  } catch (...) {
    Clear();
    throw;
  }
}

void TzqGZipIndex::SaveToStream(TStream* ADestination) const {
  if (ZQ_SAFETY_CHECK(!ADestination)) RaiseZLibError(zqErrArgumentRange);
  if (ZQ_SAFETY_CHECK(!FComplete)) RaiseZLibError(zqErrInvalidState);  // never built or loaded
  std::vector<uint8_t> Out(IndexMagic, IndexMagic + sizeof IndexMagic);
  PutLE32(Out, IndexVersion);
  PutLE32(Out, static_cast<uint32_t>(FPoints.size()));
  PutLE64(Out, FSpacing);
  PutLE64(Out, FCompressedSize);
  PutLE64(Out, FUncompressedSize);
  PutLE64(Out, FLastTrailerOffset);
  Out.insert(Out.end(), FLastTrailer, FLastTrailer + 8);
  PutLE32(Out, static_cast<uint32_t>(FMemberCount));
  PutLE32(Out, 0);
  for (const TzqStoredPoint& S : FPoints) {
    const TzqAccessPoint& P = S.Point;
    PutLE64(Out, P.Uncompressed);
    PutLE64(Out, P.CompressedBits);
    PutLE32(Out, P.MemberStart ? KindMemberStart : KindBlockBoundary);
    PutLE32(Out, P.MemberCrc);
    PutLE32(Out, P.MemberSize);
    PutLE32(Out, static_cast<uint32_t>(P.HistoryLength));
    PutLE32(Out, S.StoredSize);
    PutLE32(Out, static_cast<uint32_t>(P.Member));
  }
  Out.insert(Out.end(), FHistories.begin(), FHistories.end());
  PutLE32(Out, Crc32Update(0, Out.data(), Out.size()));
  for (size_t Done = 0; Done < Out.size();) {
    const int32_t N = static_cast<int32_t>(std::min<size_t>(Out.size() - Done, 1 << 30));
    ADestination->WriteBuffer(Out.data() + Done, N);
    Done += static_cast<size_t>(N);
  }
}

void TzqGZipIndex::LoadFromStream(TStream* ASource) {
  if (ZQ_SAFETY_CHECK(!ASource)) RaiseZLibError(zqErrArgumentRange);
  Clear();
  try {
    TzqCrc32 Crc;
    uint8_t H[IndexHeaderSize];
    ReadIndexBytes(ASource, H, 8, Crc);
    if (std::memcmp(H, IndexMagic, 8) != 0) throw EzqGZipIndexError("Not a zq gzip index");
    ReadIndexBytes(ASource, H + 8, IndexHeaderSize - 8, Crc);
    if (LoadLE32(H + 8) != IndexVersion) throw EzqGZipIndexError("Index version not supported");
    const uint32_t N = LoadLE32(H + 12);
    FSpacing = static_cast<int64_t>(LoadLE64(H + 16));
    FCompressedSize = static_cast<int64_t>(LoadLE64(H + 24));
    FUncompressedSize = static_cast<int64_t>(LoadLE64(H + 32));
    FLastTrailerOffset = static_cast<int64_t>(LoadLE64(H + 40));
    std::memcpy(FLastTrailer, H + 48, 8);
    const uint32_t Members = LoadLE32(H + 56);
    // Every field is checked before it is used: a CRC that matches proves
    // only that the file is as written, not that a writer wrote it well.
    const bool HeaderOk = LoadLE32(H + 60) == 0 && FSpacing >= MinSpacing && FCompressedSize >= 0 &&
                          FUncompressedSize >= 0 && Members <= static_cast<uint32_t>(INT32_MAX) &&
                          (N == 0) == (Members == 0) &&
                          (Members == 0 ? FCompressedSize == 0 && FUncompressedSize == 0 && FLastTrailerOffset == 0
                                        : FLastTrailerOffset >= 0 && FLastTrailerOffset <= FCompressedSize - 8);
    if (!HeaderOk) RaiseIndexDamaged();
    FMemberCount = static_cast<int32_t>(Members);
    uint64_t StoredTotal = 0;
    uint8_t R[PointRecordSize];
    for (uint32_t I = 0; I < N; ++I) {
      ReadIndexBytes(ASource, R, PointRecordSize, Crc);
      TzqStoredPoint S;
      TzqAccessPoint& P = S.Point;
      P.Uncompressed = static_cast<int64_t>(LoadLE64(R));
      P.CompressedBits = static_cast<int64_t>(LoadLE64(R + 8));
      const uint32_t Kind = LoadLE32(R + 16);
      P.MemberStart = Kind == KindMemberStart;
      P.MemberCrc = LoadLE32(R + 20);
      P.MemberSize = LoadLE32(R + 24);
      const uint32_t HistoryLength = LoadLE32(R + 28);
      S.StoredSize = LoadLE32(R + 32);
      const uint32_t Member = LoadLE32(R + 36);
      S.StoredOffset = static_cast<uint32_t>(StoredTotal);
      const TzqAccessPoint* Before = FPoints.empty() ? nullptr : &FPoints.back().Point;
      bool Ok = (Kind == KindMemberStart || Kind == KindBlockBoundary) && HistoryLength <= HistorySize &&
                (HistoryLength == 0) == (S.StoredSize == 0) && S.StoredSize <= MaxStoredHistory &&
                Member < Members && P.Uncompressed >= 0 && P.Uncompressed <= FUncompressedSize &&
                P.CompressedBits >= 0 && P.CompressedBits / 8 < FCompressedSize;
      if (Ok && P.MemberStart)
        Ok = HistoryLength == 0 && P.MemberCrc == 0 && P.MemberSize == 0 && P.CompressedBits % 8 == 0;
      if (Ok && Before == nullptr)
        Ok = P.MemberStart && Member == 0 && P.Uncompressed == 0 && P.CompressedBits == 0;
      if (Ok && Before != nullptr)
        Ok = P.Uncompressed > Before->Uncompressed && P.CompressedBits > Before->CompressedBits &&
             (P.MemberStart ? static_cast<int32_t>(Member) > Before->Member
                            : static_cast<int32_t>(Member) >= Before->Member);
      if (!Ok) RaiseIndexDamaged();
      P.HistoryLength = static_cast<int32_t>(HistoryLength);
      P.Member = static_cast<int32_t>(Member);
      StoredTotal += S.StoredSize;
      FPoints.push_back(S);
    }
    // The histories, read as far as the file really goes, so a size that
    // lies cannot make us reserve memory the file does not back.
    while (FHistories.size() < StoredTotal) {
      const size_t Take = std::min<uint64_t>(StoredTotal - FHistories.size(), 1 << 20);
      const size_t At = FHistories.size();
      FHistories.resize(At + Take);
      ReadIndexBytes(ASource, FHistories.data() + At, Take, Crc);
    }
    uint8_t Tail[4];
    TzqCrc32 Ignored;
    ReadIndexBytes(ASource, Tail, 4, Ignored);
    if (LoadLE32(Tail) != Crc.Value()) RaiseIndexDamaged();
    FComplete = true;
  } catch (...) {
    Clear();
    throw;
  }
}

void TzqGZipIndex::CheckSource(TStream* ASource) const {
  if (ZQ_SAFETY_CHECK(!ASource)) RaiseZLibError(zqErrArgumentRange);
  if (!FComplete) throw EzqGZipIndexError("Index does not match the data");
  const int64_t Size = ASource->Size();
  if (Size < 0) RaiseZLibError(zqErrStreamOperation);
  const int64_t Start = ASource->Position();
  bool Same = Size - Start == FCompressedSize;
  if (Same && FMemberCount > 0) {
    uint8_t Trailer[8];
    ASource->Seek(Start + FLastTrailerOffset, soBeginning);
    Same = ASource->Read(Trailer, 8) == 8 && std::memcmp(Trailer, FLastTrailer, 8) == 0;
    ASource->Seek(Start, soBeginning);
  }
  if (!Same) throw EzqGZipIndexError("Index does not match the data");
}

}  // namespace zq
