// zqgzipWriter: a ring of 1 MiB batches between the maker of the data and
// a writer thread. The maker fills one batch (in place, through WriteSpace,
// or by Write), hands it over when full and takes an empty one, waiting only
// when AheadBatches batches are already waiting; the writer writes them in
// order and gives them back. The first write that fails stops all writing:
// the writer records the system's reason and drops every batch after it,
// and the maker raises the failure at its next hand-over (or Flush, or
// Settle), so nothing is ever written after a failed write, as when the
// writes were made in line.
//
// Signals. The writer thread blocks SIGINT, SIGTERM and SIGHUP, so that
// those reach the thread that publishes the hidden output's name for the
// handler (zqgzipOutput) and blocks them while it does. SIGPIPE and SIGXFSZ
// stay open: they are raised by the writer's own write and end the process
// through the same handler, as before.
#include "zqgzipWriter.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace zqgzip {

using namespace zq;

namespace {

// The tool writes its outputs one job at a time on the main thread: the
// innermost stream alive is the output being written.
TCountingStream* Innermost = nullptr;
std::exception_ptr Lost;

}  // namespace

TOutputError::TOutputError(const std::string& AName, int AError)
    : EStreamError(AName + ": " + std::strerror(AError), AError) {}

TCountingStream::TCountingStream(int Handle, const std::string& Name)
    : FHandle(Handle, Name), FUncaught(std::uncaught_exceptions()), FOuter(Innermost) {
  FFill.Data = std::make_unique_for_overwrite<uint8_t[]>(OutputBatchBytes);
  Innermost = this;
}

TCountingStream::~TCountingStream() {
  const bool Known = FRaised;
  try {
    Settle();
  } catch (...) {
    // A failure nobody heard of while another error unwinds: the runner
    // reports it instead, as it would have come first.
    if (!Known && std::uncaught_exceptions() > FUncaught) Lost = std::current_exception();
  }
  try {
    if (FFill.Length > 0 && FError == 0) {
      const size_t N = FFill.Length;
      FFill.Length = 0;
      WriteNow(FFill.Data.get(), N);
    }
  } catch (...) {
    // Only a failure already under way gets here; its report stands.
  }
  if (FWriter.joinable()) {
    {
      std::lock_guard<std::mutex> L(FLock);
      FStop = true;
    }
    FWork.notify_all();
    FWriter.join();
  }
  Innermost = FOuter;
}

int32_t TCountingStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const auto* From = static_cast<const uint8_t*>(Buffer);
  if (static_cast<size_t>(Count) >= OutputBatchBytes) {
    // A whole batch or more comes from memory the maker keeps until the
    // call returns (the parallel reader's stretches): written from there,
    // in line, once what came before it is written.
    Flush();
    WriteNow(From, static_cast<size_t>(Count));
    FCount += Count;
    return Count;
  }
  for (size_t Done = 0, Want = static_cast<size_t>(Count); Done < Want;) {
    if (FFill.Length == OutputBatchBytes) Hand();
    const size_t N = std::min(Want - Done, OutputBatchBytes - FFill.Length);
    std::memcpy(FFill.Data.get() + FFill.Length, From + Done, N);
    FFill.Length += N;
    Done += N;
  }
  FCount += Count;
  return Count;
}

int32_t TCountingStream::WriteSpace(uint8_t*& Data) {
  if (OutputBatchBytes - FFill.Length < MinimumRoom) Hand();
  Data = FFill.Data.get() + FFill.Length;
  return static_cast<int32_t>(OutputBatchBytes - FFill.Length);
}

void TCountingStream::CommitWrite(int32_t Count) {
  if (Count < 0 || static_cast<size_t>(Count) > OutputBatchBytes - FFill.Length)
    throw EStreamError("Stream write error");
  FFill.Length += static_cast<size_t>(Count);
  FCount += Count;
}

void TCountingStream::Hand() {
  if (!FWriter.joinable() && !FInLine) {
    for (size_t I = 0; I < AheadBatches; ++I) FSpare.push_back({std::make_unique_for_overwrite<uint8_t[]>(OutputBatchBytes), 0});
    sigset_t Block, Old;
    sigemptyset(&Block);
    for (int Signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&Block, Signal);
    pthread_sigmask(SIG_BLOCK, &Block, &Old);
    try {
      FWriter = std::thread([this] { WriterLoop(); });
    } catch (const std::system_error&) {
      FInLine = true;  // no thread to be had: written as the maker goes
    }
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
  }
  if (FInLine) {
    const size_t N = FFill.Length;
    FFill.Length = 0;
    WriteNow(FFill.Data.get(), N);
    return;
  }
  std::unique_lock<std::mutex> L(FLock);
  if (FError != 0) Raise();
  FQueue.push_back(std::move(FFill));
  FWork.notify_one();
  FDone.wait(L, [this] { return !FSpare.empty() || FError != 0; });
  if (FError != 0) Raise();
  FFill = std::move(FSpare.back());
  FSpare.pop_back();
}

void TCountingStream::Flush() {
  if (FFill.Length > 0) {
    if (FWriter.joinable()) {
      Hand();
    } else {
      // After a failure the batch is dropped, never written twice.
      const size_t N = FFill.Length;
      FFill.Length = 0;
      WriteNow(FFill.Data.get(), N);
    }
  }
  Settle();
}

void TCountingStream::Settle() {
  std::unique_lock<std::mutex> L(FLock);
  FDone.wait(L, [this] { return FQueue.empty(); });
  if (FError != 0) Raise();
}

void TCountingStream::WriteNow(const uint8_t* Data, size_t Length) {
  try {
    FHandle.WriteBuffer(Data, static_cast<int32_t>(Length));
  } catch (const EStreamError& E) {
    {
      std::lock_guard<std::mutex> L(FLock);
      // A descriptor that takes nothing is as full as one that says so.
      FError = E.OSError() != 0 ? E.OSError() : ENOSPC;
    }
    Raise();
  }
}

void TCountingStream::WriterLoop() {
  std::unique_lock<std::mutex> L(FLock);
  for (;;) {
    FWork.wait(L, [this] { return !FQueue.empty() || FStop; });
    if (FQueue.empty()) return;
    TBatch& B = FQueue.front();  // stays put while the maker adds behind it
    const bool Write = FError == 0;
    L.unlock();
    int Error = 0;
    if (Write) {
      try {
        FHandle.WriteBuffer(B.Data.get(), static_cast<int32_t>(B.Length));
      } catch (const EStreamError& E) {
        Error = E.OSError() != 0 ? E.OSError() : ENOSPC;
      } catch (...) {
        Error = EIO;
      }
    }
    L.lock();
    if (Error != 0 && FError == 0) FError = Error;
    B.Length = 0;
    FSpare.push_back(std::move(B));
    FQueue.pop_front();
    FDone.notify_all();
  }
}

void TCountingStream::Raise() {
  FRaised = true;
  throw TOutputError(FHandle.FileName(), FError);
}

void SettleOutput() {
  if (Innermost) Innermost->Settle();
}

std::exception_ptr TakeLostOutputFailure() {
  std::exception_ptr F = Lost;
  Lost = nullptr;
  return F;
}

}  // namespace zqgzip
