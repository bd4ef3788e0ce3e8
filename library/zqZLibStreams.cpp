// zqZLibStreams: gzip member writer and reader.
//
// The writer is a thin frame around a raw deflater: header at construction,
// compressed pieces as the deflater hands them out, CRC-32 and size at the
// end. Compressed output reaches the destination in pieces of at most 16 KiB
// through one scratch array that lives as long as the stream.
//
// The reader is a small state machine over the bytes written into it:
//
//   header -> data -> trailer -> (next member? header : trailing bytes)
//
// The header is parsed incrementally and keeps only counters for its
// optional fields, so no header, however long its name or comment, grows
// memory. Compressed bytes are handed to the inflater in place; a lone last
// byte of a write is carried over to the next write, so the inflater never
// receives a one-byte slice in the middle of a member. When the inflater
// finishes, the bytes it loaded but did not consume (whole bytes left in its
// bit accumulator, then the unloaded rest of its slice) are the start of the
// trailer, and whatever follows the trailer is either a new member (it starts
// with 1F 8B) or trailing bytes that are counted and ignored. Decoded bytes
// go to the destination (and into the CRC-32) straight from the inflater's
// window, lent in place, with no copy of the reader's own; a destination
// that offers room of its own has them decoded straight into it.
#include "zqZLibStreams.h"

#include <algorithm>
#include <cstring>

#include "zqByteOrder.h"
#include "zqFilterStreamImpl.h"
#include "zqInflate.h"
#include "zqSafetyImpl.h"

namespace zq {

namespace {

constexpr int32_t ScratchSize = 16384;

}  // namespace

// --------------------------------------------------- TzqGZipDeflateStream

TzqGZipDeflateStream::TzqGZipDeflateStream(TStream* ADestination, TzqCompressionLevel ALevel,
                                           TzqCompressionStrategy AStrategy, int32_t AFlags)
    : TzqGZipDeflateStream(ADestination, DeflateLevelOf(ALevel), AStrategy, AFlags) {}

TzqGZipDeflateStream::TzqGZipDeflateStream(TStream* ADestination, int32_t ADeflateLevel,
                                           TzqCompressionStrategy AStrategy, int32_t AFlags)
    : TzqGZipDeflateStream(ADestination, ADeflateLevel, AStrategy, AFlags, TzqGZipHeader()) {}

TzqGZipDeflateStream::TzqGZipDeflateStream(TStream* ADestination, int32_t ADeflateLevel,
                                           TzqCompressionStrategy AStrategy, int32_t AFlags,
                                           const TzqGZipHeader& AHeader)
    : FTarget(ADestination), FScratch(ScratchSize) {
  if (!ADestination) RaiseZLibError(zqErrArgumentRange);
  FCompressor = std::make_unique<TzqDeflater>(ADeflateLevel, true);
  FCompressor->SetStrategy(AStrategy);
  // Levels 10-12 announce maximum compression; levels 0-9 keep their bytes.
  TzqGZipHeader Header = AHeader;
  if (ADeflateLevel >= 10 && Header.XFL == 0) Header.XFL = 2;
  WriteHeader(AFlags, Header);
}

// Every optional field the FLG byte announces is written, empty when the
// description gives no value: a flag without its field would make readers
// take the compressed data for that field. Reserved bits are never set, as
// readers are entitled to refuse them.
std::vector<uint8_t> GZipHeaderBytes(int32_t AFlags, const TzqGZipHeader& AHeader) {
  auto HasZero = [](const std::string& S) { return S.find('\0') != std::string::npos; };
  if ((AHeader.HasName && HasZero(AHeader.Name)) || (AHeader.HasComment && HasZero(AHeader.Comment)) ||
      (AHeader.HasExtra && AHeader.Extra.size() > 0xFFFF))
    RaiseZLibError(zqErrArgumentRange);
  uint8_t Flg = static_cast<uint8_t>(AFlags) & static_cast<uint8_t>(~zqGZipFlagsReserved);
  if (AHeader.HasName) Flg |= zqGZipFlagName;
  if (AHeader.HasComment) Flg |= zqGZipFlagComment;
  if (AHeader.HasExtra) Flg |= zqGZipFlagExtra;
  if (AHeader.HeaderCrc) Flg |= zqGZipFlagHeaderCrc;
  std::vector<uint8_t> H = {GZipId1, GZipId2, GZipDeflated, Flg, 0, 0, 0, 0, AHeader.XFL, AHeader.OS};
  StoreLE32(H.data() + 4, AHeader.MTime);
  if (Flg & zqGZipFlagExtra) {
    const size_t Len = AHeader.HasExtra ? AHeader.Extra.size() : 0;
    H.push_back(static_cast<uint8_t>(Len));
    H.push_back(static_cast<uint8_t>(Len >> 8));
    if (Len > 0) H.insert(H.end(), AHeader.Extra.begin(), AHeader.Extra.end());
  }
  if (Flg & zqGZipFlagName) {
    if (AHeader.HasName) H.insert(H.end(), AHeader.Name.begin(), AHeader.Name.end());
    H.push_back(0);
  }
  if (Flg & zqGZipFlagComment) {
    if (AHeader.HasComment) H.insert(H.end(), AHeader.Comment.begin(), AHeader.Comment.end());
    H.push_back(0);
  }
  if (Flg & zqGZipFlagHeaderCrc) {
    TzqCrc32 Crc;
    Crc.Update(H.data(), static_cast<int32_t>(H.size()));
    H.push_back(static_cast<uint8_t>(Crc.Value()));
    H.push_back(static_cast<uint8_t>(Crc.Value() >> 8));
  }
  return H;
}

void TzqGZipDeflateStream::WriteHeader(int32_t AFlags, const TzqGZipHeader& AHeader) {
  const std::vector<uint8_t> H = GZipHeaderBytes(AFlags, AHeader);
  FTarget->WriteBuffer(H.data(), static_cast<int32_t>(H.size()));
}

TzqGZipDeflateStream::~TzqGZipDeflateStream() {
  if (!FFinished && !FFailure) {
    try {
      Finish();
    } catch (...) {
      // A destructor must not throw; callers who need to know call Finish.
    }
  }
}

void TzqGZipDeflateStream::Fail() {
  FFailure = std::current_exception();
  FCompressor.reset();
}

void TzqGZipDeflateStream::Abandon() noexcept {
  if (FFinished || FFailure) return;
  FFailure = std::make_exception_ptr(EzqZLibError(ZLibErrorMessage(zqErrInvalidState), zqErrInvalidState));
  FCompressor.reset();
}

int32_t TzqGZipDeflateStream::Write(const void* Buffer, int32_t Count) {
  if (Count < 0 || (Count > 0 && !Buffer)) RaiseZLibError(zqErrArgumentRange);
  if (FFailure) std::rethrow_exception(FFailure);
  if (FFinished) RaiseZLibError(zqErrInvalidState);
  if (Count == 0) return 0;
  try {
    FCompressor->SetInput(Buffer, 0, Count);
    while (!FCompressor->NeedsInput()) {
      const int32_t N = FCompressor->Deflate(FScratch, 0, ScratchSize);
      if (N <= 0) break;
      FTarget->WriteBuffer(FScratch.data(), N);
    }
    if (!FCompressor->NeedsInput()) RaiseZLibError(zqErrDeflateInput);
  } catch (...) {
    // The deflater may still hold part of Buffer, which the caller is free
    // to release once this returns; and the trailer could no longer match
    // what reached the destination. Nothing more is written.
    Fail();
    throw;
  }
  FCrc.Update(Buffer, Count);
  FDataSize = Wrap32(FDataSize, Count);
  FPosition = Wrap32(FPosition, Count);
  return Count;
}

int32_t TzqGZipDeflateStream::Read(void*, int32_t) { return 0; }

int64_t TzqGZipDeflateStream::Seek(int64_t Offset, TSeekOrigin Origin) { return FilterSeek(FPosition, Offset, Origin); }

void TzqGZipDeflateStream::Finish() {
  if (FFailure) std::rethrow_exception(FFailure);
  if (FFinished) return;
  try {
    FCompressor->Finish();
    while (!FCompressor->Finished()) {
      const int32_t N = FCompressor->Deflate(FScratch, 0, ScratchSize);
      if (N <= 0) break;
      FTarget->WriteBuffer(FScratch.data(), N);
    }
    if (!FCompressor->Finished()) RaiseZLibError(zqErrDeflateInput);
    WriteGZipTrailer(*FTarget, FCrc.Value(), static_cast<uint32_t>(FDataSize));
  } catch (...) {
    Fail();
    throw;
  }
  FFinished = true;
}

// --------------------------------------------------- TzqGZipInflateStream

TzqGZipInflateStream::TzqGZipInflateStream(TStream* ADestination) : FTarget(ADestination) {
  if (!ADestination) RaiseZLibError(zqErrArgumentRange);
  ResetMember();
}

TzqGZipInflateStream::~TzqGZipInflateStream() = default;

int32_t TzqGZipInflateStream::Read(void*, int32_t) { return 0; }

int64_t TzqGZipInflateStream::Seek(int64_t Offset, TSeekOrigin Origin) { return FilterSeek(FPosition, Offset, Origin); }

int32_t TzqGZipInflateStream::Write(const void* Buffer, int32_t Count) {
  if (Count < 0 || (Count > 0 && !Buffer)) RaiseZLibError(zqErrArgumentRange);
  if (FFailure) std::rethrow_exception(FFailure);
  if (FEnded) RaiseZLibError(zqErrInvalidState);
  if (Count == 0) return 0;
  try {
    Process(static_cast<const uint8_t*>(Buffer), Count);
  } catch (...) {
    Fail();
    throw;
  }
  FPosition = Wrap32(FPosition, Count);
  return Count;
}

// After an error the stream's phase, CRC and counts no longer describe the
// data, so it only ever repeats that error; the inflater goes, with the
// slice it borrowed.
void TzqGZipInflateStream::Fail() {
  FFailure = std::current_exception();
  FDecompressor.reset();
}

void TzqGZipInflateStream::Process(const uint8_t* P, int32_t N) {
  while (N > 0) {
    const int32_t Used = Step(P, N);
    P += Used;
    N -= Used;
  }
}

// Takes bytes for the current phase; returns how many it used (all of them,
// or those up to the phase's end).
int32_t TzqGZipInflateStream::Step(const uint8_t* P, int32_t N) {
  switch (FPhase) {
    case phHeader: {
      const int32_t Used = ParseHeader(P, N);
      FHeaderBytes += Used;
      return Used;
    }
    case phData: return InflateChunk(P, N);
    case phTrailer: return CollectTrailer(P, N);
    case phNextMember: {
      // The bytes that begin a member are its header's too; ResetMember
      // zeroed the count when the trailer before ended.
      const int32_t Used = CheckNextMember(P, N);
      FHeaderBytes += Used;
      return Used;
    }
    case phTrailing: break;
  }
  for (int32_t I = 0; I < N && !FTrailingNonZero; ++I) FTrailingNonZero = P[I] != 0;
  FTrailingBytes += N;
  return N;
}

// A header is at least ten bytes, and the bytes the inflater still holds
// when a member's data ends (processed from inside a step) are fewer than
// that after the trailer's eight: a member's data never begins inside a
// step that did not begin in a header phase.
int32_t TzqGZipInflateStream::WriteToDataStart(const uint8_t* P, int32_t N, bool& AAtDataStart) {
  if (FFailure) std::rethrow_exception(FFailure);
  if (FEnded) RaiseZLibError(zqErrInvalidState);
  AAtDataStart = false;
  int32_t Used = 0;
  try {
    while (Used < N) {
      const bool InData = FPhase == phData;
      Used += Step(P + Used, N - Used);
      if (!InData && FPhase == phData) {
        AAtDataStart = true;
        break;
      }
    }
  } catch (...) {
    Fail();
    throw;
  }
  FPosition = Wrap32(FPosition, Used);
  return Used;
}

void TzqGZipInflateStream::ResetMember() {
  FCrc.Reset();
  FDataSize = 0;
  FHeaderStep = hsFixed;
  FFixedCount = 0;
  FFlags = 0;
  FFieldLeft = 0;
  FTrailerCount = 0;
  FCarryCount = 0;
  FHeaderBytes = 0;
  FMagicSeen = false;
  FStoredHeaderCrc = 0;
  FComputedHeaderCrc = 0;
}

// Adds consumed header bytes to the header CRC when the member has one.
void TzqGZipInflateStream::AddToHeaderCrc(const uint8_t* P, int32_t N) {
  if (FFlags & zqGZipFlagHeaderCrc) FHeaderCrc.Update(P, N);
}

// Consumes header bytes; on the last one, switches to the data phase with a
// fresh inflater. A later member's first two bytes were consumed by
// CheckNextMember, which recognised it by them.
int32_t TzqGZipInflateStream::ParseHeader(const uint8_t* P, int32_t N) {
  int32_t I = 0;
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
  while (FHeaderStep != hsDone && I < N) {
    switch (FHeaderStep) {
      case hsFixed: {
        const int32_t Take = std::min(10 - FFixedCount, N - I);
        std::memcpy(FFixed + FFixedCount, P + I, static_cast<size_t>(Take));
        // Checked in the write that brings them: input that is not a gzip
        // member we can decode is refused at its first wrong byte, before
        // any of it is taken for a header field, however much follows.
        for (int32_t K = FFixedCount; K < std::min(FFixedCount + Take, 4); ++K) CheckGZipFixedByte(K, FFixed[K]);
        FFixedCount += Take;
        I += Take;
        if (FFixedCount == 10) {
          FFlags = FFixed[3];
          FHeaderCrc.Reset();
          AddToHeaderCrc(FFixed, 10);
          if (FMemberCount == 0) FillGZipHeader(FHeader, FFixed);
          FHeaderStep = NextAfter(hsFixed);
        }
        break;
      }
      case hsExtraLen:
        AddToHeaderCrc(P + I, 1);
        FExtraLen[2 - FFieldLeft] = P[I++];
        if (--FFieldLeft == 0) {
          FFieldLeft = LoadLE16(FExtraLen);
          FHeaderStep = FFieldLeft > 0 ? hsExtra : NextAfter(hsExtra);
        }
        break;
      case hsExtra: {
        const int32_t Take = std::min(FFieldLeft, N - I);
        AddToHeaderCrc(P + I, Take);
        I += Take;
        FFieldLeft -= Take;
        if (FFieldLeft == 0) FHeaderStep = NextAfter(hsExtra);
        break;
      }
      case hsName:
      case hsComment: {
        const void* Zero = std::memchr(P + I, 0, static_cast<size_t>(N - I));
        const int32_t End = Zero ? static_cast<int32_t>(static_cast<const uint8_t*>(Zero) - P) : N;
        if (FMemberCount == 0) {
          // Only the first member's text is kept, and only up to the bound.
          std::string& Text = FHeaderStep == hsName ? FHeader.Name : FHeader.Comment;
          const size_t Room = TzqGZipHeader::MaxKeptText - std::min(Text.size(), TzqGZipHeader::MaxKeptText);
          Text.append(reinterpret_cast<const char*>(P + I), std::min(Room, static_cast<size_t>(End - I)));
        }
        AddToHeaderCrc(P + I, (Zero ? End + 1 : N) - I);
        if (!Zero) {
          I = N;
        } else {
          I = End + 1;
          FHeaderStep = NextAfter(FHeaderStep);
        }
        break;
      }
      case hsHeaderCrc:
        FHeaderCrcField[2 - FFieldLeft] = P[I++];
        if (--FFieldLeft == 0) {
          FStoredHeaderCrc = LoadLE16(FHeaderCrcField);
          FComputedHeaderCrc = static_cast<uint16_t>(FHeaderCrc.Value());
          if (ZQ_SAFETY_CHECK(FStoredHeaderCrc != FComputedHeaderCrc)) RaiseZLibError(zqErrHeaderChecksum);
          FHeaderStep = hsDone;
        }
        break;
      case hsDone: break;
    }
  }
  if (FHeaderStep == hsDone) {
    FDecompressor = std::make_unique<TzqInflater>(true);
    FDecompressor->SetOutputCheck(&FCrc);
    FCarryCount = 0;
    FPhase = phData;
  }
  return I;
}

// Hands compressed bytes to the inflater, holding a lone last byte back for
// the next write. Returns the bytes of P used; fewer than N only when the
// deflate data ended inside P.
int32_t TzqGZipInflateStream::InflateChunk(const uint8_t* P, int32_t N) {
  int32_t Used = 0;
  if (FCarryCount == 1) {
    // The carried byte travels with one more byte, or two when exactly two
    // arrived, so that neither this slice nor the next is a single byte.
    const int32_t Take = N == 2 ? 2 : 1;
    std::memcpy(FCarry + 1, P, static_cast<size_t>(Take));
    Used = Take;
    uint8_t Slice[4];
    const int32_t Len = 1 + Take;
    std::memcpy(Slice, FCarry, static_cast<size_t>(Len));
    FCarryCount = 0;
    const int32_t Consumed = FeedInflater(Slice, Len);
    if (FPhase != phData) {
      // The data ended inside the carried bytes: the rest of them, then the
      // rest of P, follow in the trailer.
      Process(Slice + Consumed, Len - Consumed);
      return Used;
    }
  }
  const int32_t Rest = N - Used;
  if (Rest == 0) return Used;
  if (Rest == 1) {
    FCarry[0] = P[Used];
    FCarryCount = 1;
    return N;
  }
  return Used + FeedInflater(P + Used, Rest);
}

// Feeds one slice and pulls out everything it lets the inflater decode.
// Returns the bytes of the slice the inflater consumed. When the deflate data
// ends, the whole bytes still held by the inflater are processed as the start
// of the trailer before this returns.
int32_t TzqGZipInflateStream::FeedInflater(const uint8_t* P, int32_t N) {
  FDecompressor->SetInput(P, 0, N);
  Drain();
  if (!FDecompressor->Finished()) return N;
  uint8_t Held[16];
  const int32_t HeldCount = FDecompressor->CopyHeldBytes(Held);
  const int32_t Unloaded = FDecompressor->RemainingInput() - HeldCount;
  FDecompressor.reset();
  FPhase = phTrailer;
  FTrailerCount = 0;
  Process(Held, HeldCount);
  return N - Unloaded;
}

// Runs the inflater until it has nothing more to give for the input it has,
// writing every decoded byte to the destination. A call that returns nothing
// means the inflater needs input or has finished; a call with bytes is
// followed by one more, which also surfaces an error the inflater deferred
// so as to deliver the bytes decoded before it.
//
// A destination that offers room of its own (WriteSpace) gets the bytes
// decoded straight into it: past the first window's worth of each call the
// inflater then writes no byte twice, so each call takes all the room there
// is. Below MinimumRoom the inflater would go through its window anyway, and
// lending its bytes costs no more. The inflater adds every byte it hands out
// to the CRC-32 itself, while the bytes are still in the cache.
void TzqGZipInflateStream::Drain() {
  for (;;) {
    const int32_t K = DrainStep();
    if (K == 0 || FDecompressor->Finished()) return;
  }
}

// One call of the inflater, its bytes written; returns their count.
inline int32_t TzqGZipInflateStream::DrainStep() {
  constexpr int32_t MinimumRoom = 64 * 1024;
  uint8_t* Room = nullptr;
  const int32_t RoomSize = FTarget->WriteSpace(Room);
  int32_t K;
  if (RoomSize >= MinimumRoom && Room != nullptr) {
    K = FDecompressor->Inflate(Room, 0, RoomSize);
    if (K > 0) FTarget->CommitWrite(K);
  } else {
    const uint8_t* Data = nullptr;
    K = FDecompressor->InflateLent(Data);
    if (K > 0) FTarget->WriteBuffer(Data, K);
  }
  FDataSize += K;
  FTotalOut += K;
  if (ZQ_SAFETY_CHECK(FDecompressor->NeedsDictionary())) RaiseZLibError(zqErrNeedDictionary);
  return K;
}

TzqGZipInflateStream::TBlockStop TzqGZipInflateStream::DecodeToBlockEnd(const uint8_t* P, int32_t N, int64_t AStopBit,
                                                                        int64_t AStopTotalOut, int64_t& AUsedBits) {
  assert(AtDataBlockBoundary() && N > 0);
  try {
    TzqInflater& D = *FDecompressor;
    D.SetStopAtBlockEnd(true);
    D.SetInput(P, 0, N);
    const int64_t Given = int64_t{N} * 8;
    for (;;) {
      const int32_t K = DrainStep();
      if (D.AtBlockEnd()) {
        AUsedBits = Given - D.RemainingBits();
        if (AUsedBits < AStopBit && FTotalOut < AStopTotalOut) continue;
        // A new inflater starts at the boundary, so that nothing it holds
        // refers to P.
        uint8_t History[TzqOutputWindow::WindowSize];
        const int32_t Count = CopyMemberHistory(History, TzqOutputWindow::WindowSize);
        auto Next = std::make_unique<TzqInflater>(true);
        Next->StartAt(History, Count, static_cast<int32_t>(AUsedBits & 7));
        Next->SetOutputCheck(&FCrc);
        FDecompressor = std::move(Next);
        return bsBoundary;
      }
      if (D.Finished()) {
        // The rest of the last block's byte is padding; the trailer follows.
        AUsedBits = ((Given - D.RemainingBits() + 7) >> 3) * 8;
        FDecompressor.reset();
        FPhase = phTrailer;
        FTrailerCount = 0;
        return bsTrailer;
      }
      if (K == 0) {
        D.SetStopAtBlockEnd(false);
        AUsedBits = Given;
        return bsInput;
      }
    }
  } catch (...) {
    Fail();
    throw;
  }
}

bool TzqGZipInflateStream::AtDataBlockBoundary() const {
  return !FFailure && FPhase == phData && FCarryCount == 0 && FDecompressor && FDecompressor->BetweenBlocks();
}

int32_t TzqGZipInflateStream::CopyMemberHistory(uint8_t* Dest, int32_t Count) const {
  const auto N = static_cast<int32_t>(std::min<int64_t>(Count, FDataSize));
  FDecompressor->CopyHistory(Dest, N);
  return N;
}

void TzqGZipInflateStream::ResumeData(uint32_t ACrc, int64_t ALength, const uint8_t* AHistory, int32_t AHistoryCount,
                                      int32_t ASkipBits) {
  TakeData(ACrc, ALength);
  FDecompressor = std::make_unique<TzqInflater>(true);
  FDecompressor->StartAt(AHistory, AHistoryCount, ASkipBits);
  FDecompressor->SetOutputCheck(&FCrc);
  FCarryCount = 0;
}

void TzqGZipInflateStream::TakeData(uint32_t ACrc, int64_t ALength) {
  assert(AtDataBlockBoundary());
  FCrc.Set(Crc32Combine(FCrc.Value(), ACrc, ALength));
  FDataSize += ALength;
  FTotalOut += ALength;
}

void TzqGZipInflateStream::TakeMembers(int32_t ACount, int64_t AInput, int64_t AOutput, const uint8_t* ATrailer,
                                       const uint8_t* AFixed) {
  assert(AtMemberEnd() && ACount > 0);
  FMemberCount += ACount;
  FTotalOut += AOutput;
  std::memcpy(FTrailer, ATrailer, sizeof(FTrailer));
  std::memcpy(FFixed, AFixed, sizeof(FFixed));
  FPosition = Wrap32(FPosition, static_cast<int32_t>(static_cast<uint32_t>(AInput)));
}

void TzqGZipInflateStream::ResumeTrailer(uint32_t ACrc, int64_t ALength) {
  TakeData(ACrc, ALength);
  FDecompressor.reset();
  FCarryCount = 0;
  FPhase = phTrailer;
  FTrailerCount = 0;
}

int32_t TzqGZipInflateStream::CollectTrailer(const uint8_t* P, int32_t N) {
  const int32_t Take = std::min(8 - FTrailerCount, N);
  std::memcpy(FTrailer + FTrailerCount, P, static_cast<size_t>(Take));
  FTrailerCount += Take;
  if (FTrailerCount == 8) {
    if (ZQ_SAFETY_CHECK(LoadLE32(FTrailer) != FCrc.Value())) RaiseZLibError(zqErrInvalidCrc);
    if (ZQ_SAFETY_CHECK(LoadLE32(FTrailer + 4) != static_cast<uint32_t>(FDataSize)))
      RaiseZLibError(zqErrInvalidDataSize);
    ++FMemberCount;
    ResetMember();
    FPhase = phNextMember;
  }
  return Take;
}

// After a member, only bytes starting with 1F 8B begin another one. Anything
// else, and everything after it, is trailing data. A 1F at the very end may
// be the start of a member that was cut off, so Finish reports it as such.
int32_t TzqGZipInflateStream::CheckNextMember(const uint8_t* P, int32_t N) {
  (void)N;
  if (!FMagicSeen) {
    if (P[0] != GZipId1) {
      FPhase = phTrailing;
      return 0;
    }
    FMagicSeen = true;
    return 1;
  }
  FMagicSeen = false;
  if (P[0] != GZipId2) {
    FTrailingBytes += 1;  // the 1F that looked like a start
    FTrailingNonZero = true;
    FPhase = phTrailing;
    return 0;
  }
  FFixed[0] = GZipId1;
  FFixed[1] = GZipId2;
  FFixedCount = 2;
  FHeaderStep = hsFixed;
  FPhase = phHeader;
  return 1;
}

void TzqGZipInflateStream::Finish() {
  if (FFailure) std::rethrow_exception(FFailure);
  if (FEnded) return;
  FEnded = true;
  try {
    switch (FPhase) {
      case phHeader:
        if (ZQ_SAFETY_CHECK(FFixedCount > 0)) RaiseZLibError(zqErrUnexpectedEnd);
        return;
      case phData:
        if (FCarryCount == 1) {
          // Deliver what the last byte completes before reporting the end.
          FCarryCount = 0;
          FDecompressor->SetInput(FCarry, 0, 1);
          Drain();
        }
        RaiseZLibError(zqErrUnexpectedEnd);
      case phTrailer:
        RaiseZLibError(zqErrUnexpectedEnd);
      case phNextMember:
        if (ZQ_SAFETY_CHECK(FMagicSeen)) RaiseZLibError(zqErrUnexpectedEnd);
        return;
      case phTrailing: return;
    }
  } catch (...) {
    Fail();
    throw;
  }
}

}  // namespace zq
