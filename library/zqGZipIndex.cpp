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
#include <span>
#include <system_error>

#include "zqByteOrder.h"
#include "zqDeflate.h"
#include "zqFilterStreamImpl.h"
#include "zqOneShot.h"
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
constexpr uint32_t IndexVersion = 2;
constexpr size_t IndexHeaderSize = 64;
constexpr size_t PointRecordSize = 60;
// A point's output check starts with the record's first bytes: its offsets,
// member fields and history length.
constexpr size_t SealedBytes = 40;
// Deflate turns one byte into at most this many (a 258-byte match in two
// bits, rounded up); a gzip member takes at least 20 bytes (a 10-byte
// header, an empty fixed block in two, the trailer), a header at least 10.
constexpr int64_t MaxExpansion = 1032;
constexpr int64_t MinMemberBytes = 20;
constexpr int32_t GZipHeaderMin = 10;
constexpr uint32_t KindMemberStart = 0;
constexpr uint32_t KindBlockBoundary = 1;
// A stored history of 32768 bytes is never longer than this (stored blocks
// add five bytes per 64 KiB); a bound for checking untrusted sizes.
constexpr uint32_t MaxStoredHistory = 32768 + 1024;
// Deflate level of stored histories. Trimmed histories are mostly zeros,
// which every level codes as long runs; level 1 keeps them within 15 % of
// level 6 at a third of the time.
constexpr int32_t HistoryLevel = 1;

// The CRC-32 of A from those of A followed by S and of S (S being Count
// bytes): the CRC of A||S is the CRC of A times x^(8 Count), plus the CRC
// of S, modulo the CRC's polynomial. x has order 2^32 - 1 modulo it, so
// multiplying by x^(8 (2^32 - 1 - Count mod (2^32 - 1))) takes the factor
// back.
uint32_t Crc32Before(uint32_t CrcBoth, uint32_t CrcAfter, int64_t Count) {
  constexpr uint64_t Order = 0xFFFFFFFFu;
  const uint64_t Back = (Order - static_cast<uint64_t>(Count) % Order) % Order;
  return Crc32Combine(CrcBoth ^ CrcAfter, 0, static_cast<int64_t>(Back));
}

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

// A point's fields as the record stores them, in its first SealedBytes.
void PutPointFields(uint8_t* R, const TzqGZipIndex::TzqAccessPoint& P) {
  StoreLE64(R, static_cast<uint64_t>(P.Uncompressed));
  StoreLE64(R + 8, static_cast<uint64_t>(P.CompressedBits));
  StoreLE64(R + 16, static_cast<uint64_t>(P.MemberSize));
  StoreLE32(R + 24, static_cast<uint32_t>(P.Member));
  StoreLE32(R + 28, P.MemberStart ? KindMemberStart : KindBlockBoundary);
  StoreLE32(R + 32, P.MemberCrc);
  StoreLE32(R + 36, static_cast<uint32_t>(P.HistoryLength));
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
  DropPending();
  FWatchOut = -1;
  FWatchHit = false;
  FTrailerUnknown = false;
  FLent = nullptr;
  FLentLeft = 0;
  FInflater.reset();
  FInStart = P.CompressedBits / 8;
  FInPos = FInEnd = 0;
  FSourceEnded = false;
  FFedEnd = FInStart;
  FOut = P.Uncompressed;
  FMemberCount = std::max(P.Member, 0);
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
  FInflater->SetStopAtBlockEnd(StopsAtBlockEnds());
  FTrailerUnknown = P.MemberSize < 0;
  FMemberOut = std::max<int64_t>(P.MemberSize, 0);
  FMemberBase = static_cast<uint32_t>(FMemberOut);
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
    DropPending();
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
  if (Recording()) FRecorder->FeedCompressed(FInStart + static_cast<int64_t>(Keep), FIn.data() + Keep, static_cast<size_t>(N));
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
  FInflater->SetStopAtBlockEnd(StopsAtBlockEnds());
  FMemberBase = 0;
  FMemberOut = 0;
  FStartHistory = 0;
  FTrailerUnknown = false;
  if (FMemberCount == 0) {
    FHeaderParsed = true;
    if (Recording() && FOut == 0) FRecorder->SetFirstHeaderSize(static_cast<int32_t>(std::min<int64_t>(InputPosition(), INT32_MAX)));
  }
  // A point at the start of a member's deflate data (gztool's format has
  // them) is one a watch can stop at too.
  if (FWatchOut >= 0 && FOut == FWatchOut && InputPosition() * 8 == FWatchBits) FWatchHit = true;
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
    if (Recording() && N > 0) FRecorder->FeedDecoded(FOut, Dest, static_cast<size_t>(N));
  } else {
    const uint8_t* Data = nullptr;
    N = Inf.InflateLent(Data);
    if (Recording() && N > 0) FRecorder->FeedDecoded(FOut, Data, static_cast<size_t>(N));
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
  FMemberOut += FInflater->TotalOut();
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
  if (!FTrailerUnknown) {
    if (ZQ_SAFETY_CHECK(LoadLE32(FTrailer) != FCrc.Value())) RaiseZLibError(zqErrInvalidCrc);
    if (ZQ_SAFETY_CHECK(LoadLE32(FTrailer + 4) != FMemberBase)) RaiseZLibError(zqErrInvalidDataSize);
  }
  FTrailerUnknown = false;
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
  if (Recording())
    FRecorder->SetEnd(FInStart + static_cast<int64_t>(FInEnd), FOut, FMemberCount, FLastTrailerOffset, FLastTrailer);
}

// ------------------------------------------------------------ recording

void TzqGZipCursor::WatchFor(int64_t AOut, int64_t ABits) {
  FWatchOut = AOut;
  FWatchBits = ABits;
  FWatchHit = false;
  if (FInflater) FInflater->SetStopAtBlockEnd(true);
}

// A point is taken once the output has passed the last one by the spacing
// (and the input by the minimum asked for); the first is the first
// member's start.
bool TzqGZipCursor::PointDue(int64_t AOut, int64_t ABits) const {
  const auto& Points = FRecorder->FPoints;
  if (Points.empty()) return AOut == 0;
  const TzqGZipIndex::TzqAccessPoint& Last = Points.back().Point;
  return AOut >= Last.Uncompressed + FRecorder->FSpacing && ABits / 8 - Last.CompressedBits / 8 >= FMinInput;
}

void TzqGZipCursor::AtMemberStart(int64_t AByte) {
  if (!Recording() || FPending) return;
  if (!PointDue(FOut, AByte * 8)) return;
  TzqGZipIndex::TzqAccessPoint P;
  P.Uncompressed = FOut;
  P.CompressedBits = AByte * 8;
  P.MemberStart = true;
  P.Member = FMemberCount;
  FRecorder->AddPoint(P, nullptr, 0);
  // The compressed bytes from the point on that are in hand already; the
  // rest come with the next reads.
  FRecorder->FeedCompressed(FInStart, FIn.data(), FInEnd);
  if (FBudget > 0 && FRecorder->MemoryUsed() > FBudget) FRecorder->Thin();
}

void TzqGZipCursor::AtBlockEnd() {
  TzqInflater& Inf = *FInflater;
  // Bytes lent but not handed out yet come before the boundary too.
  const int64_t Out = FOut + FLentLeft;
  const int64_t Bits = FFedEnd * 8 - Inf.RemainingBits();
  if (FWatchOut >= 0 && Out == FWatchOut && Bits == FWatchBits) FWatchHit = true;
  if (!Recording() || FPending) return;
  if (FRecorder->FPoints.empty() || !PointDue(Out, Bits)) return;
  TzqGZipIndex::TzqAccessPoint& P = FPendingPoint;
  P = TzqGZipIndex::TzqAccessPoint();
  P.Uncompressed = Out;
  P.CompressedBits = Bits;
  P.Member = FMemberCount;
  P.MemberCrc = FCrc.Value();
  P.MemberSize = FMemberOut + Inf.TotalOut();
  P.HistoryLength = static_cast<int32_t>(std::min<int64_t>(TzqGZipIndex::HistorySize, FStartHistory + Inf.TotalOut()));
  FHistory.resize(TzqGZipIndex::HistorySize);
  Inf.CopyHistory(FHistory.data(), P.HistoryLength);
  FUsed.assign(static_cast<size_t>(P.HistoryLength), 0);
  FObserveFrom = Inf.TotalOut();
  FPending = true;
  Inf.SetMatchObserver(this);
  // The point goes in now, so that the bytes after it reach its checks;
  // its history follows once it has been trimmed.
  FRecorder->AddPointHistoryLater(P);
  FRecorder->FeedCompressed(FInStart, FIn.data(), FInEnd);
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
  if (Length > 0) FRecorder->SetLastHistory(FHistory.data(), FPacker);
  if (FBudget > 0 && FRecorder->MemoryUsed() > FBudget) FRecorder->Thin();
}

// A point whose history will not come (decoding failed or moved elsewhere
// first) is taken back.
void TzqGZipCursor::DropPending() {
  if (!FPending) return;
  FPending = false;
  if (FInflater) FInflater->SetMatchObserver(nullptr);
  if (FRecorder != nullptr) FRecorder->DropLastPoint();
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
  FRunCrc = 0;
  FRunEnd = 0;
  FFirstOpen = 0;
  FComplete = false;
  FImported = false;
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
  if (S.HistoryPending) RaiseIndexDamaged();
  InflateHistory(FHistories.data() + S.StoredOffset, S.StoredSize, Dest, P.HistoryLength);
  if (Crc32Update(0, Dest, static_cast<size_t>(P.HistoryLength)) != S.HistoryCrc) RaiseIndexDamaged();
}

int32_t TzqGZipIndex::Find(int64_t AOffset) const {
  if (FPoints.empty()) return -1;
  const auto It = std::upper_bound(FPoints.begin(), FPoints.end(), AOffset,
                                   [](int64_t V, const TzqStoredPoint& S) { return V < S.Point.Uncompressed; });
  return It == FPoints.begin() ? 0 : static_cast<int32_t>(It - FPoints.begin()) - 1;
}

// ------------------------------------------------------------ building

void TzqGZipIndex::AddPoint(const TzqAccessPoint& P, const uint8_t* Stored, int32_t StoredSize) {
  TzqStoredPoint S;
  S.Point = P;
  S.StoredOffset = static_cast<int64_t>(FHistories.size());
  S.StoredSize = static_cast<uint32_t>(StoredSize);
  if (StoredSize > 0) FHistories.insert(FHistories.end(), Stored, Stored + StoredSize);
  // The output check starts with the point's own fields, so that none of
  // them can change without the check failing.
  uint8_t Record[PointRecordSize];
  PutPointFields(Record, P);
  S.OutputCheck = Crc32Update(0, Record, SealedBytes);
  // The CRC of the compressed bytes before the point: now, when the
  // running CRC stands at its byte; from the bytes between, when it has
  // passed it (they come again: builders give the bytes from each point on
  // after adding it); otherwise once the running CRC gets there.
  const int64_t Byte = P.CompressedBits / 8;
  if (Byte == FRunEnd) {
    S.PrefixCrc = FRunCrc;
    S.PrefixKnown = true;
  } else if (Byte < FRunEnd) {
    S.SplitEnd = FRunEnd;
    S.SplitCrc = FRunCrc;
  }
  FPoints.push_back(S);
}

void TzqGZipIndex::AddPointWithHistory(const TzqAccessPoint& P, const uint8_t* History, TzqHistoryPacker& Packer) {
  if (P.HistoryLength == 0) return AddPoint(P, nullptr, 0);
  AddPointHistoryLater(P);
  SetLastHistory(History, Packer);
}

void TzqGZipIndex::AddPointHistoryLater(const TzqAccessPoint& P) {
  AddPoint(P, nullptr, 0);
  FPoints.back().HistoryPending = P.HistoryLength > 0;
}

void TzqGZipIndex::SetLastHistory(const uint8_t* History, TzqHistoryPacker& Packer) {
  if (ZQ_SAFETY_CHECK(FPoints.empty() || !FPoints.back().HistoryPending)) RaiseZLibError(zqErrInvalidState);
  TzqStoredPoint& S = FPoints.back();
  const int32_t Length = S.Point.HistoryLength;
  if (!Packer.Deflater) Packer.Deflater = std::make_unique<TzqDeflater>(HistoryLevel, true);
  const int32_t Size = CompressHistory(History, Length, *Packer.Deflater, Packer.Stored);
  S.StoredOffset = static_cast<int64_t>(FHistories.size());
  S.StoredSize = static_cast<uint32_t>(Size);
  S.HistoryCrc = Crc32Update(0, History, static_cast<size_t>(Length));
  S.HistoryPending = false;
  FHistories.insert(FHistories.end(), Packer.Stored.data(), Packer.Stored.data() + Size);
}

void TzqGZipIndex::DropLastPoint() {
  if (FPoints.empty() || !FPoints.back().HistoryPending) return;
  FPoints.pop_back();
  FFirstOpen = std::min(FFirstOpen, FPoints.size());
}

void TzqGZipIndex::TakeCompressed(TzqStoredPoint& S, int64_t AByte, const uint8_t* Data, size_t Count) {
  const int64_t End = AByte + static_cast<int64_t>(Count);
  const int64_t Byte = S.Point.CompressedBits / 8;
  if (S.InputSeen < InputCheckBytes) {
    const int64_t Want = Byte + S.InputSeen;
    if (Want >= AByte && Want < End) {
      const int64_t Take = std::min<int64_t>(InputCheckBytes - S.InputSeen, End - Want);
      S.InputCheck = Crc32Update(S.InputCheck, Data + (Want - AByte), static_cast<size_t>(Take));
      S.InputSeen += static_cast<int32_t>(Take);
    }
  }
  if (!S.PrefixKnown && S.SplitEnd > 0) {
    const int64_t Want = Byte + S.SplitSeen;
    if (Want >= AByte && Want < End) {
      const int64_t Take = std::min(S.SplitEnd - Want, End - Want);
      S.SplitPart = Crc32Update(S.SplitPart, Data + (Want - AByte), static_cast<size_t>(Take));
      S.SplitSeen += Take;
      if (Byte + S.SplitSeen == S.SplitEnd) {
        S.PrefixCrc = Crc32Before(S.SplitCrc, S.SplitPart, S.SplitSeen);
        S.PrefixKnown = true;
      }
    }
  }
}

void TzqGZipIndex::FeedCompressed(int64_t AByte, const uint8_t* Data, size_t Count) {
  const int64_t End = AByte + static_cast<int64_t>(Count);
  // The running CRC takes the bytes it has not had, stopping at the byte of
  // every point that waits for it there. (Bytes that leave a gap after it
  // are never taken: the points after them stay without their prefix CRC
  // and SaveToStream refuses the index, a builder's fault.)
  if (AByte <= FRunEnd && End > FRunEnd) {
    for (size_t K = FFirstOpen; K < FPoints.size(); ++K) {
      TzqStoredPoint& S = FPoints[K];
      const int64_t Byte = S.Point.CompressedBits / 8;
      if (S.PrefixKnown || S.SplitEnd > 0 || Byte < FRunEnd || Byte > End) continue;
      FRunCrc = Crc32Update(FRunCrc, Data + (FRunEnd - AByte), static_cast<size_t>(Byte - FRunEnd));
      FRunEnd = Byte;
      S.PrefixCrc = FRunCrc;
      S.PrefixKnown = true;
    }
    FRunCrc = Crc32Update(FRunCrc, Data + (FRunEnd - AByte), static_cast<size_t>(End - FRunEnd));
    FRunEnd = End;
  }
  bool AllDone = true;
  for (size_t K = FFirstOpen; K < FPoints.size(); ++K) {
    TzqStoredPoint& S = FPoints[K];
    TakeCompressed(S, AByte, Data, Count);
    const bool Done = !PointOpen(S);
    if (Done && AllDone) FFirstOpen = K + 1;
    AllDone = AllDone && Done;
  }
}

void TzqGZipIndex::FeedDecoded(int64_t AOffset, const uint8_t* Data, size_t Count) {
  const int64_t End = AOffset + static_cast<int64_t>(Count);
  bool AllDone = true;
  for (size_t K = FFirstOpen; K < FPoints.size(); ++K) {
    TzqStoredPoint& S = FPoints[K];
    if (S.OutputSeen < OutputCheckBytes) {
      const int64_t Want = S.Point.Uncompressed + S.OutputSeen;
      if (Want >= AOffset && Want < End) {
        const int64_t Take = std::min<int64_t>(OutputCheckBytes - S.OutputSeen, End - Want);
        S.OutputCheck = Crc32Update(S.OutputCheck, Data + (Want - AOffset), static_cast<size_t>(Take));
        S.OutputSeen += static_cast<int32_t>(Take);
      }
    }
    const bool Done = !PointOpen(S);
    if (Done && AllDone) FFirstOpen = K + 1;
    AllDone = AllDone && Done;
  }
}

int32_t TzqGZipIndex::InputCheckLength(int32_t I) const {
  const int64_t Left = FCompressedSize - Point(I).CompressedBits / 8;
  return static_cast<int32_t>(std::clamp<int64_t>(Left, 0, InputCheckBytes));
}

int32_t TzqGZipIndex::OutputCheckLength(int32_t I) const {
  const int64_t Left = FUncompressedSize - Point(I).Uncompressed;
  return static_cast<int32_t>(std::clamp<int64_t>(Left, 0, OutputCheckBytes));
}

uint32_t TzqGZipIndex::OutputCheckOf(int32_t I, const uint8_t* AOutput, size_t ACount) const {
  uint8_t Record[PointRecordSize];
  PutPointFields(Record, Point(I));
  return Crc32Update(Crc32Update(0, Record, SealedBytes), AOutput, ACount);
}

void TzqGZipIndex::Thin() {
  std::vector<TzqStoredPoint> Kept;
  std::vector<uint8_t> Histories;
  for (size_t I = 0; I < FPoints.size(); I += 2) {
    TzqStoredPoint S = FPoints[I];
    const uint8_t* From = FHistories.data() + S.StoredOffset;
    S.StoredOffset = static_cast<int64_t>(Histories.size());
    Histories.insert(Histories.end(), From, From + S.StoredSize);
    Kept.push_back(S);
  }
  FPoints.swap(Kept);
  FHistories.swap(Histories);
  FFirstOpen = 0;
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

// A point has what its checks cover once the data's end is known: bytes up
// to the check's length, or to the end.
bool TzqGZipIndex::PointChecksComplete(int32_t I) const {
  const TzqStoredPoint& S = FPoints[static_cast<size_t>(I)];
  return !S.HistoryPending && S.PrefixKnown && S.InputSeen == InputCheckLength(I) && S.OutputSeen == OutputCheckLength(I);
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

// ------------------------------------------------------------ our format

void TzqGZipIndex::SaveToStream(TStream* ADestination, TzqGZipIndexFormat AFormat) const {
  if (ZQ_SAFETY_CHECK(!ADestination || (AFormat != gifZq && AFormat != gifGzTool))) RaiseZLibError(zqErrArgumentRange);
  if (ZQ_SAFETY_CHECK(!FComplete)) RaiseZLibError(zqErrInvalidState);  // never built or loaded
  std::vector<uint8_t> Out;
  if (AFormat == gifGzTool) {
    SaveGzTool(Out);
  } else {
    // An index read from gztool's format has nothing to fill our checks
    // with; one whose builder left a check short would fail them all.
    if (ZQ_SAFETY_CHECK(FImported)) RaiseZLibError(zqErrInvalidState);
    for (int32_t I = 0; I < Count(); ++I)
      if (ZQ_SAFETY_CHECK(!PointChecksComplete(I))) RaiseZLibError(zqErrInvalidState);
    SaveZq(Out);
  }
  for (size_t Done = 0; Done < Out.size();) {
    const int32_t N = static_cast<int32_t>(std::min<size_t>(Out.size() - Done, 1 << 30));
    ADestination->WriteBuffer(Out.data() + Done, N);
    Done += static_cast<size_t>(N);
  }
}

void TzqGZipIndex::SaveZq(std::vector<uint8_t>& Out) const {
  Out.assign(IndexMagic, IndexMagic + sizeof IndexMagic);
  PutLE32(Out, IndexVersion);
  PutLE32(Out, static_cast<uint32_t>(FPoints.size()));
  PutLE64(Out, FSpacing);
  PutLE64(Out, FCompressedSize);
  PutLE64(Out, FUncompressedSize);
  PutLE64(Out, FLastTrailerOffset);
  Out.insert(Out.end(), FLastTrailer, FLastTrailer + 8);
  PutLE32(Out, static_cast<uint32_t>(FMemberCount));
  PutLE32(Out, static_cast<uint32_t>(FFirstHeaderSize));
  for (size_t K = 0; K < FPoints.size(); ++K) {
    const TzqStoredPoint& S = FPoints[K];
    uint8_t Record[PointRecordSize];
    PutPointFields(Record, S.Point);
    StoreLE32(Record + 40, S.StoredSize);
    StoreLE32(Record + 44, S.HistoryCrc);
    StoreLE32(Record + 48, S.InputCheck);
    StoreLE32(Record + 52, S.OutputCheck);
    // The CRC of the compressed bytes since the previous point's byte.
    uint32_t Segment = S.PrefixCrc;
    if (K > 0) {
      const TzqStoredPoint& Before = FPoints[K - 1];
      const int64_t Length = S.Point.CompressedBits / 8 - Before.Point.CompressedBits / 8;
      Segment ^= Crc32Combine(Before.PrefixCrc, 0, Length);
    }
    StoreLE32(Record + 56, Segment);
    Out.insert(Out.end(), Record, Record + PointRecordSize);
  }
  Out.insert(Out.end(), FHistories.begin(), FHistories.end());
  PutLE32(Out, Crc32Update(0, Out.data(), Out.size()));
}

void TzqGZipIndex::LoadFromStream(TStream* ASource, TzqGZipIndexFormat AFormat) {
  if (ZQ_SAFETY_CHECK(!ASource || (AFormat != gifZq && AFormat != gifGzTool))) RaiseZLibError(zqErrArgumentRange);
  Clear();
  try {
    if (AFormat == gifGzTool) LoadGzTool(ASource);
    else LoadZq(ASource);
    FFirstOpen = FPoints.size();
    FComplete = true;
  } catch (...) {
    Clear();
    throw;
  }
}

void TzqGZipIndex::LoadZq(TStream* ASource) {
  TzqCrc32 Crc;
  uint8_t H[IndexHeaderSize];
  ReadIndexBytes(ASource, H, 8, Crc);
  if (std::memcmp(H, IndexMagic, 8) != 0) throw EzqGZipIndexError("Not a zq gzip index");
  ReadIndexBytes(ASource, H + 8, IndexHeaderSize - 8, Crc);
  const uint32_t Version = LoadLE32(H + 8);
  if (Version == 1) throw EzqGZipIndexError("Index version 1 is no longer read: build the index again");
  if (Version != IndexVersion) throw EzqGZipIndexError("Index version not supported");
  const uint32_t N = LoadLE32(H + 12);
  FSpacing = static_cast<int64_t>(LoadLE64(H + 16));
  FCompressedSize = static_cast<int64_t>(LoadLE64(H + 24));
  FUncompressedSize = static_cast<int64_t>(LoadLE64(H + 32));
  FLastTrailerOffset = static_cast<int64_t>(LoadLE64(H + 40));
  std::memcpy(FLastTrailer, H + 48, 8);
  const uint32_t Members = LoadLE32(H + 56);
  FFirstHeaderSize = static_cast<int32_t>(std::min<uint32_t>(LoadLE32(H + 60), INT32_MAX));
  // Every field is checked before it is used: a CRC that matches proves
  // only that the file is as written, not that a writer wrote it well.
  // The sizes must be ones the data can have: deflate expands a byte to
  // at most MaxExpansion bytes, a member takes at least MinMemberBytes, and
  // points are at least the spacing apart.
  const bool HeaderOk =
      FSpacing >= MinSpacing && FCompressedSize >= 0 && FUncompressedSize >= 0 &&
      FUncompressedSize / MaxExpansion <= FCompressedSize &&
      Members <= FCompressedSize / MinMemberBytes && (N == 0) == (Members == 0) &&
      N <= FUncompressedSize / FSpacing + 1 && N <= static_cast<uint32_t>(INT32_MAX) &&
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
    P.MemberSize = static_cast<int64_t>(LoadLE64(R + 16));
    const uint32_t Member = LoadLE32(R + 24);
    const uint32_t Kind = LoadLE32(R + 28);
    P.MemberStart = Kind == KindMemberStart;
    P.MemberCrc = LoadLE32(R + 32);
    const uint32_t HistoryLength = LoadLE32(R + 36);
    S.StoredSize = LoadLE32(R + 40);
    S.HistoryCrc = LoadLE32(R + 44);
    S.InputCheck = LoadLE32(R + 48);
    S.OutputCheck = LoadLE32(R + 52);
    const uint32_t Segment = LoadLE32(R + 56);
    S.StoredOffset = static_cast<int64_t>(StoredTotal);
    const TzqAccessPoint* Before = FPoints.empty() ? nullptr : &FPoints.back().Point;
    bool Ok = (Kind == KindMemberStart || Kind == KindBlockBoundary) && HistoryLength <= HistorySize &&
              (HistoryLength == 0) == (S.StoredSize == 0) && S.StoredSize <= MaxStoredHistory &&
              Member < Members && P.Uncompressed >= 0 && P.Uncompressed <= FUncompressedSize &&
              P.CompressedBits >= 0 && P.CompressedBits / 8 < FCompressedSize && P.MemberSize >= 0 &&
              P.MemberSize <= P.Uncompressed;
    // A history is the member's output before the point, up to 32 KiB; a
    // member start has none.
    if (Ok && P.MemberStart)
      Ok = HistoryLength == 0 && P.MemberCrc == 0 && P.MemberSize == 0 && P.CompressedBits % 8 == 0;
    if (Ok && !P.MemberStart) Ok = HistoryLength == std::min<int64_t>(HistorySize, P.MemberSize);
    if (Ok && Before == nullptr)
      Ok = P.MemberStart && Member == 0 && P.Uncompressed == 0 && P.CompressedBits == 0 && Segment == 0;
    if (Ok && Before != nullptr) {
      // Offsets increase by the spacing at least; points of one member
      // agree on where its output starts, and a later member starts after
      // the points before it.
      const int64_t StartOut = P.Uncompressed - P.MemberSize;
      const int64_t BeforeStartOut = Before->Uncompressed - Before->MemberSize;
      Ok = P.Uncompressed - Before->Uncompressed >= FSpacing && P.CompressedBits > Before->CompressedBits &&
           static_cast<int32_t>(Member) >= Before->Member;
      if (Ok && static_cast<int32_t>(Member) == Before->Member) Ok = !P.MemberStart && StartOut == BeforeStartOut;
      if (Ok && static_cast<int32_t>(Member) > Before->Member) Ok = StartOut >= Before->Uncompressed;
    }
    if (!Ok) RaiseIndexDamaged();
    S.PrefixCrc = Before == nullptr ? 0
                                    : Crc32Combine(FPoints.back().PrefixCrc, Segment,
                                                   P.CompressedBits / 8 - Before->CompressedBits / 8);
    S.PrefixKnown = true;
    P.HistoryLength = static_cast<int32_t>(HistoryLength);
    P.Member = static_cast<int32_t>(Member);
    StoredTotal += S.StoredSize;
    FPoints.push_back(S);
    // The checks are whole: they cover what the sizes leave after the point.
    FPoints.back().InputSeen = InputCheckLength(static_cast<int32_t>(I));
    FPoints.back().OutputSeen = OutputCheckLength(static_cast<int32_t>(I));
  }
  // The first member's deflate data starts after its header and before
  // the next point; the last point is before the last trailer.
  if (N > 0 && (FPoints.back().Point.CompressedBits / 8 > FLastTrailerOffset || FFirstHeaderSize < GZipHeaderMin ||
                FFirstHeaderSize > FCompressedSize - 10 ||
                (N > 1 && FFirstHeaderSize > FPoints[1].Point.CompressedBits / 8)))
    RaiseIndexDamaged();
  if (N == 0 && FFirstHeaderSize != 0) RaiseIndexDamaged();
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
}

// ------------------------------------------------------------ checking the data

void TzqGZipIndex::CheckSource(TStream* ASource) const {
  if (ZQ_SAFETY_CHECK(!ASource)) RaiseZLibError(zqErrArgumentRange);
  if (!FComplete) throw EzqGZipIndexError("Index does not match the data");
  const int64_t Size = ASource->Size();
  if (Size < 0) RaiseZLibError(zqErrStreamOperation);
  const int64_t Start = ASource->Position();
  bool Same = FImported ? FPoints.empty() || FPoints.back().Point.CompressedBits / 8 < Size - Start
                        : Size - Start == FCompressedSize;
  try {
    uint8_t Bytes[InputCheckBytes];
    auto ReadAt = [&](int64_t At, int32_t Count) {
      ASource->Seek(Start + At, soBeginning);
      int32_t Got = 0;
      while (Got < Count) {
        const int32_t N = ASource->Read(Bytes + Got, Count - Got);
        if (N <= 0 || N > Count - Got) return false;
        Got += N;
      }
      return true;
    };
    if (Same && !FImported && FMemberCount > 0) {
      Same = ReadAt(FLastTrailerOffset, 8) && std::memcmp(Bytes, FLastTrailer, 8) == 0;
      // The last member's ISIZE against the size claimed, where a point
      // tells where that member's output starts.
      const TzqAccessPoint& Last = FPoints.back().Point;
      if (Same && Last.Member == FMemberCount - 1)
        Same = static_cast<uint32_t>(FUncompressedSize - (Last.Uncompressed - Last.MemberSize)) == LoadLE32(FLastTrailer + 4);
    }
    if (Same && FImported && !FPoints.empty()) Same = FUncompressedSize / MaxExpansion <= Size - Start;
    // Where the first member's deflate data starts, which gztool's format
    // needs.
    if (Same && !FPoints.empty()) {
      TzqGZipCursor Header(ASource, Start, true);
      try {
        Header.ReadFirstHeader();
        Same = Header.HeaderParsed() && Header.InputPosition() == FFirstHeaderSize;
      } catch (const EzqZLibError&) {
        Same = false;
      }
    }
    // The compressed bytes at every point.
    for (int32_t I = 0; Same && !FImported && I < Count(); ++I) {
      const int32_t Length = InputCheckLength(I);
      Same = ReadAt(Point(I).CompressedBits / 8, Length) &&
             Crc32Update(0, Bytes, static_cast<size_t>(Length)) == FPoints[static_cast<size_t>(I)].InputCheck;
    }
  } catch (...) {
    ASource->Seek(Start, soBeginning);
    throw;
  }
  ASource->Seek(Start, soBeginning);
  if (!Same) throw EzqGZipIndexError("Index does not match the data");
}

// ------------------------------------------------------------ gztool's format
//
// A 16-byte header (8 zero bytes, then "gzipindx", or "gzipindX" for an
// index that also counts lines, which adds 4 bytes to the header and 8 to
// each point), the points completed and the points in all (64 bits each;
// equal in a finished index), then per point its output offset (64), the
// first whole byte after it (64), the bits of the byte before that belong
// to it (32), and its window, zlib-compressed, after its size (32); after
// the points, the uncompressed size (64). Big-endian throughout. The first
// point is where the first member's deflate data starts.

namespace {

constexpr uint8_t GzToolMagic[16] = {0, 0, 0, 0, 0, 0, 0, 0, 'g', 'z', 'i', 'p', 'i', 'n', 'd', 'x'};
constexpr uint8_t GzToolLinesMagic[16] = {0, 0, 0, 0, 0, 0, 0, 0, 'g', 'z', 'i', 'p', 'i', 'n', 'd', 'X'};
// A window of 32 KiB, zlib-compressed, is never longer than this.
constexpr uint32_t MaxGzToolWindow = 32768 + 1024;

void PutBE32(std::vector<uint8_t>& Out, uint32_t V) {
  for (int Shift = 24; Shift >= 0; Shift -= 8) Out.push_back(static_cast<uint8_t>(V >> Shift));
}
void PutBE64(std::vector<uint8_t>& Out, uint64_t V) {
  for (int Shift = 56; Shift >= 0; Shift -= 8) Out.push_back(static_cast<uint8_t>(V >> Shift));
}
uint64_t GetBE(const uint8_t* P, int Bytes) {
  uint64_t V = 0;
  for (int K = 0; K < Bytes; ++K) V = V << 8 | P[K];
  return V;
}

}  // namespace

void TzqGZipIndex::SaveGzTool(std::vector<uint8_t>& Out) const {
  // Member starts after the first are left out: gztool's points are inside
  // deflate data, and reading from the point before one goes on across it.
  std::vector<int32_t> Chosen;
  for (int32_t I = 0; I < Count(); ++I)
    if (I == 0 || !Point(I).MemberStart) Chosen.push_back(I);
  Out.assign(GzToolMagic, GzToolMagic + sizeof GzToolMagic);
  PutBE64(Out, Chosen.size());
  PutBE64(Out, Chosen.size());
  std::vector<uint8_t> History(HistorySize);
  for (const int32_t I : Chosen) {
    const TzqAccessPoint& P = Point(I);
    PutBE64(Out, static_cast<uint64_t>(P.Uncompressed));
    if (I == 0) {
      PutBE64(Out, static_cast<uint64_t>(FFirstHeaderSize));
      PutBE32(Out, 0);
      PutBE32(Out, 0);
      continue;
    }
    // A point inside a byte is given as the next byte and the bits of this
    // one that follow the point.
    const int64_t Bit = P.CompressedBits % 8;
    PutBE64(Out, static_cast<uint64_t>(P.CompressedBits / 8 + (Bit != 0)));
    PutBE32(Out, static_cast<uint32_t>(Bit == 0 ? 0 : 8 - Bit));
    GetHistory(I, History.data());
    const std::vector<uint8_t> Window =
        P.HistoryLength == 0
            ? std::vector<uint8_t>()
            : ZLibCompress(std::span<const uint8_t>(History.data(), static_cast<size_t>(P.HistoryLength)), 6);
    PutBE32(Out, static_cast<uint32_t>(Window.size()));
    Out.insert(Out.end(), Window.begin(), Window.end());
  }
  PutBE64(Out, static_cast<uint64_t>(FUncompressedSize));
}

void TzqGZipIndex::LoadGzTool(TStream* ASource) {
  TzqCrc32 Unused;
  uint8_t H[24];
  ReadIndexBytes(ASource, H, 16, Unused);
  const bool Lines = std::memcmp(H, GzToolLinesMagic, 16) == 0;
  if (!Lines && std::memcmp(H, GzToolMagic, 16) != 0) throw EzqGZipIndexError("Not a gztool index");
  if (Lines) ReadIndexBytes(ASource, H, 4, Unused);  // how lines end: of no use here
  ReadIndexBytes(ASource, H, 16, Unused);
  const uint64_t Have = GetBE(H, 8), N = GetBE(H + 8, 8);
  if (Have != N) throw EzqGZipIndexError("Index incomplete (a gztool index of data still growing)");
  if (N == 0 || N > static_cast<uint64_t>(INT32_MAX)) RaiseIndexDamaged();
  TzqHistoryPacker Packer;
  std::vector<uint8_t> Window;
  int64_t Spacing = std::numeric_limits<int64_t>::max();
  for (uint64_t I = 0; I < N; ++I) {
    uint8_t R[24];
    ReadIndexBytes(ASource, R, 24, Unused);
    const uint64_t Out = GetBE(R, 8), In = GetBE(R + 8, 8);
    const uint32_t Bits = static_cast<uint32_t>(GetBE(R + 16, 4)), Size = static_cast<uint32_t>(GetBE(R + 20, 4));
    // Offsets within what a file can have, a bit count within a byte, a
    // window no longer than 32 KiB compresses to.
    if (Out > static_cast<uint64_t>(INT64_MAX) || In > static_cast<uint64_t>(INT64_MAX / 8) || Bits > 7 ||
        Size > MaxGzToolWindow || (Bits > 0 && In == 0))
      RaiseIndexDamaged();
    Window.resize(Size);
    if (Size > 0) ReadIndexBytes(ASource, Window.data(), Size, Unused);
    if (Lines) ReadIndexBytes(ASource, R, 8, Unused);
    if (I == 0) {
      // The first member's start, where our reading begins (at its header);
      // gztool's first point is where its deflate data begins.
      if (Out != 0 || Size != 0 || Bits != 0 || In < static_cast<uint64_t>(GZipHeaderMin) || In > INT32_MAX)
        RaiseIndexDamaged();
      FFirstHeaderSize = static_cast<int32_t>(In);
      TzqAccessPoint P;
      P.MemberStart = true;
      AddPoint(P, nullptr, 0);
      continue;
    }
    TzqAccessPoint P;
    P.Uncompressed = static_cast<int64_t>(Out);
    P.CompressedBits = static_cast<int64_t>(In) * 8 - Bits;
    P.Member = -1;
    P.MemberSize = -1;
    std::vector<uint8_t> History;
    if (Size > 0) {
      // The window's own Adler-32 is checked here.
      std::error_code Ec;
      History = ZLibDecompress(std::span<const uint8_t>(Window.data(), Size), Ec, HistorySize);
      if (Ec || History.empty()) RaiseIndexDamaged();
    }
    P.HistoryLength = static_cast<int32_t>(History.size());
    const TzqAccessPoint& Before = FPoints.back().Point;
    const int64_t BeforeBits = I == 1 ? int64_t{FFirstHeaderSize} * 8 : Before.CompressedBits;
    if (P.Uncompressed <= Before.Uncompressed || P.CompressedBits <= BeforeBits) RaiseIndexDamaged();
    Spacing = std::min(Spacing, P.Uncompressed - Before.Uncompressed);
    if (P.HistoryLength > 0) AddPointWithHistory(P, History.data(), Packer);
    else AddPoint(P, nullptr, 0);
  }
  uint8_t Tail[8];
  ReadIndexBytes(ASource, Tail, 8, Unused);
  const uint64_t Size = GetBE(Tail, 8);
  if (Size > static_cast<uint64_t>(INT64_MAX) || static_cast<int64_t>(Size) < FPoints.back().Point.Uncompressed)
    RaiseIndexDamaged();
  FUncompressedSize = static_cast<int64_t>(Size);
  FCompressedSize = -1;
  FMemberCount = -1;
  FSpacing = N > 1 ? Spacing : DefaultSpacing;
  FImported = true;
  for (TzqStoredPoint& S : FPoints) {
    S.InputSeen = InputCheckBytes;
    S.OutputSeen = OutputCheckBytes;
    S.PrefixKnown = true;
  }
}

}  // namespace zq
