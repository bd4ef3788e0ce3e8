// zqGZip: the batch copy behind TzqGZip.
//
// The component does no compression itself. It wraps the destination in a
// gzip filter stream and copies the source into it in batches of at most
// BatchSize bytes, firing a progress event after each non-empty batch. The
// source is read until a read returns nothing, so memory stays at one batch
// buffer plus the filter stream's own, whatever the size of the source.
#include "zqGZip.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "zqGZipIndex.h"
#include "zqParallelGZip.h"
#include "zqParallelGZipReader.h"
#include "zqZLibStreams.h"

namespace zq {

TzqGZip::TzqGZip(TComponent* AOwner) : TComponent(AOwner) {}

void TzqGZip::SetCompressionLevel(TzqCompressionLevel Value) {
  FDeflateLevel = DeflateLevelOf(Value);
  FCompressionLevel = Value;
}

void TzqGZip::SetStrategy(TzqCompressionStrategy Value) {
  CheckStrategy(Value);
  FStrategy = Value;
}

void TzqGZip::SetBatchSize(int32_t Value) {
  if (Value < 0) RaiseZLibError(zqErrArgumentRange);
  FBatchSize = Value;
}

void TzqGZip::SetDeflateLevel(int32_t Value) {
  if (Value < -1 || Value > 12) RaiseZLibError(zqErrArgumentRange);
  FDeflateLevel = Value;
}

void TzqGZip::SetThreads(int32_t Value) {
  if (Value < 0 || Value > TzqParallelGZipDeflateStream::MaxThreads) RaiseZLibError(zqErrArgumentRange);
  FThreads = Value;
}

void TzqGZip::SetBlockSize(int32_t Value) {
  if (Value != 0 && (Value < TzqParallelGZipDeflateStream::MinBlockSize ||
                     Value > TzqParallelGZipDeflateStream::MaxBlockSize))
    RaiseZLibError(zqErrArgumentRange);
  FBlockSize = Value;
}

void TzqGZip::SetIndexOutput(TzqGZipIndex* AIndex, int64_t ASpacing) {
  if (AIndex && ASpacing < TzqGZipIndex::MinSpacing) RaiseZLibError(zqErrArgumentRange);
  FIndexOutput = AIndex;
  FIndexSpacing = ASpacing;
}

void TzqGZip::DoProgress(int64_t ABytesProceed, int64_t ATotalBytes) {
  if (FOnProgress) FOnProgress(this, ABytesProceed, ATotalBytes);
}

void TzqGZip::Compress(const std::string& ASource, const std::string& ADestination) {
  TFileStream Source(ASource, fmOpenReadDenyWrite);
  TCommitFileStream Destination(ADestination);
  Compress(&Source, &Destination);
  Destination.Commit();
}

namespace {

// Copies through a compressing filter and completes the member only when the
// copy completed: a member cut short by a failing source or a cancel must
// not look whole to a reader, so it is abandoned without its end.
template <typename TFilter, typename TCopy>
void CompressThrough(TFilter& Filter, TCopy Copy) {
  try {
    Copy(Filter);
  } catch (...) {
    Filter.Abandon();
    throw;
  }
  Filter.Finish();
}

}  // namespace

void TzqGZip::Compress(TStream* ASource, TStream* ADestination) {
  if (!ASource || !ADestination) RaiseZLibError(zqErrArgumentRange);
  FCancelled.store(false, std::memory_order_relaxed);
  // The batch buffer is declared first so that it outlives the filter.
  std::vector<uint8_t> Buffer;
  auto Copy = [&](TStream& Filter) { CopyStream(ASource, &Filter, Buffer); };
  if (FThreads != 1 || FBlockSize != 0 || FIndexOutput) {
    TzqParallelGZipDeflateStream Filter(ADestination, FDeflateLevel, FStrategy, FFlags, FHeader, FThreads,
                                        FBlockSize != 0 ? FBlockSize
                                                        : TzqParallelGZipDeflateStream::DefaultBlockSize);
    Filter.SetIndexOutput(FIndexOutput, FIndexSpacing);
    CompressThrough(Filter, Copy);
    return;
  }
  TzqGZipDeflateStream Filter(ADestination, FDeflateLevel, FStrategy, FFlags, FHeader);
  CompressThrough(Filter, Copy);
}

void TzqGZip::Uncompress(TStream* ASource, TStream* ADestination) {
  if (!ASource || !ADestination) RaiseZLibError(zqErrArgumentRange);
  FCancelled.store(false, std::memory_order_relaxed);
  FLastTrailingBytes = 0;
  FLastTrailingNonZero = false;
  std::vector<uint8_t> Buffer;
  FLastHeaderParsed = false;
  FLastHeader = TzqGZipHeader();
  auto Run = [&](auto& Filter) {
    CopyStream(ASource, &Filter, Buffer);
    Filter.Finish();
    FLastHeaderParsed = Filter.HeaderParsed();
    FLastHeader = Filter.Header();
    FLastTrailingBytes = Filter.TrailingBytes();
    FLastTrailingNonZero = Filter.TrailingNonZero();
  };
  const int64_t Size = ASource->Size();
  if (FThreads != 1 && TzqParallelGZipInflateStream::ThreadsCanPay(Size >= 0 ? Size - ASource->Position() : -1)) {
    TzqParallelGZipInflateStream Filter(ADestination, FThreads);
    Run(Filter);
  } else {
    TzqGZipInflateStream Filter(ADestination);
    Run(Filter);
  }
}

void TzqGZip::CopyStream(TStream* ASource, TStream* ADestination, std::vector<uint8_t>& Buffer) {
  // The total is fixed now: a source that grows is still copied to its new
  // end. A negative size means the source cannot tell (a pipe): it is read
  // in full batches and progress reports a total of -1.
  const int64_t Size = ASource->Size();
  const int64_t Total = Size >= 0 ? Size - ASource->Position() : -1;
  int64_t Batch = FBatchSize;
  if (Size >= 0 && Total < Batch) Batch = Total;
  if (Batch <= 0) return;
  Buffer.resize(static_cast<size_t>(Batch));
  int64_t Done = 0;
  for (;;) {
    const int32_t N = ASource->Read(Buffer.data(), static_cast<int32_t>(Batch));
    if (N < 0 || N > Batch) throw EStreamError("Stream read error");
    if (N == 0) break;
    ADestination->WriteBuffer(Buffer.data(), N);
    Done += N;
    DoProgress(Done, Total);
    if (FCancelled.load(std::memory_order_relaxed)) RaiseZLibError(zqErrCancelled);
  }
}

}  // namespace zq
