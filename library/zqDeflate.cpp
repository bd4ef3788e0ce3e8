// zqDeflate: the deflater and its match engine.
//
// TzqDeflater is a thin state machine around a pending output buffer: each
// Deflate call first hands out what is pending, and only when the caller's
// array still has room does it ask the engine for more. Every block is
// therefore written into an empty buffer.
//
// The engine copies input once, straight into a 64 KiB window (two halves of
// 32 KiB), updating the Adler-32 over the same run. When the compressor gets
// near the top of the window, the upper half moves down and both 32768-entry
// hash tables are rebased in one pass: one move per 32 KiB of input.
#include "zqDeflate.h"

#include <algorithm>
#include <cstring>

namespace zq {

namespace {

// Two bytes beyond the window keep the hash seed at the very top of a full
// window inside the array; they stay zero.
constexpr int32_t WindowSlack = 8;

enum : int32_t {
  dsInit = 0,
  dsFlushing = 4,
  dsFinishing = 8,
  dsBusy = 16,
  dsFinished = 30,
};

enum : int32_t { cfStored = 0, cfFast = 1, cfLazy = 2 };

struct TzqLevelParams {
  int32_t GoodLength, MaxLazy, NiceLength, MaxChain, CompressFunc;
};

constexpr TzqLevelParams LevelTable[10] = {
    {0, 0, 0, 0, cfStored},        {4, 4, 8, 4, cfFast},        {4, 5, 16, 8, cfFast},
    {4, 6, 32, 32, cfFast},        {4, 4, 16, 16, cfFast},      {8, 16, 32, 32, cfLazy},
    {8, 16, 128, 128, cfLazy},     {8, 32, 128, 256, cfLazy},   {32, 128, 258, 1024, cfLazy},
    {32, 258, 258, 4096, cfLazy},
};

// The pending buffer holds a block of up to 65536 bytes. The spare room
// takes the zlib trailer behind a final stored block of full length, and a
// block written by a level change while earlier bytes are still pending.
constexpr int32_t PendingCapacity = 2 * 65536 + 16;

}  // namespace

// --------------------------------------------------------- TzqDeflaterEngine

TzqDeflaterEngine::TzqDeflaterEngine(TzqDeflateBuffer* APendingBuf)
    : FHashHead(HashSize),
      FHashPrev(HashSize),
      FWindowBuf(WindowSize + WindowSlack),
      FPendingBuf(APendingBuf),
      FBlockEncoder(std::make_unique<TzqHuffman>(APendingBuf)),
      FAdlerSum(std::make_unique<TzqAdler32>()),
      FWindow(FWindowBuf.data()),
      FHead(reinterpret_cast<uint16_t*>(FHashHead.data())),
      FPrev(reinterpret_cast<uint16_t*>(FHashPrev.data())) {}

TzqDeflaterEngine::~TzqDeflaterEngine() {
  FAdlerSum.reset();
  FBlockEncoder.reset();
}

void TzqDeflaterEngine::Reset() {
  FBlockEncoder->Reset();
  FAdlerSum->Reset();
  FCurPos = 1;
  FBlockBegin = 1;
  FBytesAhead = 0;
  FLiteralPending = false;
  FMatchLength = 2;
  std::memset(FHead, 0, sizeof(uint16_t) * HashSize);
  std::memset(FPrev, 0, sizeof(uint16_t) * HashSize);
}

void TzqDeflaterEngine::SetInput(const void* Data, int32_t Offset, int32_t Count) {
  if (FInputPos < FInputLimit) RaiseZLibError(zqErrOldInput);
  if (Offset < 0 || Count < 0 || Count > INT32_MAX - Offset) RaiseZLibError(zqErrArgumentRange);
  FInputData = static_cast<const uint8_t*>(Data);
  FInputPos = Offset;
  FInputLimit = Offset + Count;
}

void TzqDeflaterEngine::Configure(int32_t Level) {
  const TzqLevelParams& P = LevelTable[Level];
  FGoodLength = P.GoodLength;
  FMaxLazy = P.MaxLazy;
  FNiceLength = P.NiceLength;
  FMaxChain = P.MaxChain;
  if (P.CompressFunc == FCompressFunc) return;

  switch (FCompressFunc) {
    case cfStored:
      if (FBlockBegin < FCurPos) {
        FBlockEncoder->FlushStoredBlock(FWindowBuf, FBlockBegin, FCurPos - FBlockBegin, false);
        FBlockBegin = FCurPos;
      }
      SeedHash();
      break;
    case cfFast:
      if (FBlockBegin < FCurPos) {
        FBlockEncoder->FlushBlock(FWindowBuf, FBlockBegin, FCurPos - FBlockBegin, false);
        FBlockBegin = FCurPos;
      }
      break;
    case cfLazy:
      if (FLiteralPending) FBlockEncoder->TallyLit(FWindow[FCurPos - 1]);
      if (FBlockBegin < FCurPos) {
        FBlockEncoder->FlushBlock(FWindowBuf, FBlockBegin, FCurPos - FBlockBegin, false);
        FBlockBegin = FCurPos;
      }
      FLiteralPending = false;
      FMatchLength = 2;
      break;
    default:
      break;
  }
  FCompressFunc = P.CompressFunc;
}

void TzqDeflaterEngine::Refill() {
  if (FCurPos >= ShiftThreshold) ShiftWindow();
  while (FBytesAhead < MinLookahead && FInputPos < FInputLimit) {
    const int32_t N = std::min(WindowSize - FBytesAhead - FCurPos, FInputLimit - FInputPos);
    std::memcpy(FWindow + FCurPos + FBytesAhead, FInputData + FInputPos, static_cast<size_t>(N));
    FAdlerSum->Update(FInputData + FInputPos, N);
    FInputPos += N;
    FBytesAhead += N;
  }
  if (FBytesAhead >= MinMatch) SeedHash();
}

void TzqDeflaterEngine::ShiftWindow() {
  std::memcpy(FWindow, FWindow + HalfWindow, HalfWindow);
  FMatchPos -= HalfWindow;
  FCurPos -= HalfWindow;
  FBlockBegin -= HalfWindow;
  // Positions in the lower half leave the window, and with them position
  // 32768 itself, which would become the "no position" value 0.
  for (uint16_t* T : {FHead, FPrev}) {
    for (int32_t I = 0; I < HashSize; ++I) {
      const uint32_t V = T[I];
      T[I] = static_cast<uint16_t>(V >= static_cast<uint32_t>(HalfWindow) ? V - HalfWindow : 0);
    }
  }
}

bool TzqDeflaterEngine::Compress(bool AFlush, bool AFinish) {
  bool Progress;
  do {
    Refill();
    const bool FlushNow = AFlush && FInputPos == FInputLimit;
    switch (FCompressFunc) {
      case cfStored:
        Progress = CompressStored(FlushNow, AFinish);
        break;
      default:
        RaiseZLibError(zqErrCompressFunction);
    }
  } while (Progress && FPendingBuf->IsFlushed());
  return Progress;
}

bool TzqDeflaterEngine::CompressStored(bool AFlush, bool AFinish) {
  if (!AFlush && FBytesAhead == 0) return false;
  FCurPos += FBytesAhead;
  FBytesAhead = 0;
  int32_t Length = FCurPos - FBlockBegin;
  if (!(Length >= MaxStoredBlock || (FBlockBegin < HalfWindow && Length >= MaxDistance) || AFlush)) return true;
  bool Last = AFinish;
  if (Length > MaxStoredBlock) {
    Length = MaxStoredBlock;
    Last = false;
  }
  FBlockEncoder->FlushStoredBlock(FWindowBuf, FBlockBegin, Length, Last);
  FBlockBegin += Length;
  return !Last;
}

// --------------------------------------------------------------- TzqDeflater

TzqDeflater::TzqDeflater(int32_t ALevel, bool ANoWrapper)
    : FNoWrapper(ANoWrapper),
      FPendingBuf(std::make_unique<TzqDeflateBuffer>(PendingCapacity)),
      FMatchEngine(std::make_unique<TzqDeflaterEngine>(FPendingBuf.get())) {
  SetStrategy(csDefault);
  SetLevel(ALevel);
  Reset();
}

TzqDeflater::~TzqDeflater() {
  FMatchEngine.reset();
  FPendingBuf.reset();
}

void TzqDeflater::SetInput(const void* Data, int32_t Offset, int32_t Count) {
  if ((FStateFlags & dsFinishing) != 0) RaiseZLibError(zqErrInvalidState);
  FMatchEngine->SetInput(Data, Offset, Count);
}

bool TzqDeflater::NeedsInput() const { return FMatchEngine->NeedsInput(); }

int32_t TzqDeflater::Deflate(TzqByteArray& Output, int32_t Offset, int32_t Length) {
  const int32_t Requested = Length;
  if (FStateFlags < dsBusy) {
    // Level bits of the header: level 0 lands on 3 through the unsigned wrap.
    uint32_t LevelBits = (static_cast<uint32_t>(FCompressLevel) - 1) >> 1;
    if (LevelBits > 3) LevelBits = 3;
    int32_t Header = 0x7800 | static_cast<int32_t>(LevelBits << 6);
    Header += 31 - (Header % 31);
    FPendingBuf->WriteShortMSB(Header);
    FStateFlags = (FStateFlags & (dsFlushing | dsFinishing)) | dsBusy;
  }
  for (;;) {
    const int32_t N = FPendingBuf->Flush(Output, Offset, Length);
    Offset += N;
    Length -= N;
    if (Length == 0 || FStateFlags == dsFinished) break;
    if (FMatchEngine->Compress((FStateFlags & dsFlushing) != 0, (FStateFlags & dsFinishing) != 0)) continue;
    if (FStateFlags == dsBusy) break;
    if (FStateFlags == (dsBusy | dsFlushing | dsFinishing)) {
      FPendingBuf->AlignToByte();
      if (!FNoWrapper) {
        const uint32_t Adler = FMatchEngine->AdlerValue();
        FPendingBuf->WriteShortMSB(static_cast<int32_t>(Adler >> 16));
        FPendingBuf->WriteShortMSB(static_cast<int32_t>(Adler & 0xFFFF));
      }
      FStateFlags = dsFinished;
    }
  }
  return Requested - Length;
}

void TzqDeflater::Finish() { FStateFlags |= dsFlushing | dsFinishing; }

bool TzqDeflater::Finished() const { return FStateFlags == dsFinished && FPendingBuf->IsFlushed(); }

void TzqDeflater::Reset() {
  FStateFlags = FNoWrapper ? dsBusy : dsInit;
  FPendingBuf->Reset();
  FMatchEngine->Reset();
}

void TzqDeflater::SetLevel(int32_t ALevel) {
  if (ALevel == -1) ALevel = 6;
  if (ALevel < 0 || ALevel > 9) RaiseZLibError(zqErrArgumentRange);
  if (ALevel != FCompressLevel) {
    FCompressLevel = ALevel;
    FMatchEngine->Configure(ALevel);
  }
}

void TzqDeflater::SetStrategy(TzqCompressionStrategy AStrategy) { FMatchEngine->SetStrategy(AStrategy); }

}  // namespace zq
