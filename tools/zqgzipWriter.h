// zqgzipWriter: the output, written on a thread of its own.
//
// Whatever makes the data (the sequential decoder, the parallel one, a
// compressor) hands it over in batches of 1 MiB and goes on while a writer
// thread moves the batches to the descriptor, so a slow destination (a
// pipe, a disk) costs the maker no time until it falls AheadBatches behind.
//
//   TCountingStream Out(Handle, "name");
//   ... Out.Write(...) or WriteSpace / CommitWrite ...
//   Out.Flush();    // everything written, or TOutputError
//
// Failures are reported as when every write was made in line: a write that
// fails raises TOutputError ("name: reason") from the next hand-over, from
// Flush or from Settle, and nothing is written after it. Whoever meets
// another error while data is being written (damaged input) calls
// SettleOutput first, so that a write which failed before that error was
// met is the one reported; an error that escapes while a stream unwinds
// leaves the stream's earlier write failure behind for the runner
// (TakeLostOutputFailure).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zqRuntime.h"

namespace zqgzip {

// A write to the output that failed: its message is "name: reason", with
// the system's reason, and it ends the run.
class TOutputError : public zq::EStreamError {
public:
  TOutputError(const std::string& AName, int AError);
};

// Writes to a descriptor and counts what it was given, for the ratio of -v
// whatever the descriptor is (a file, a pipe, a terminal). Small writes are
// gathered into batches of OutputBatchBytes, so a file grows by few large
// writes, and the maker fills the batch in place (WriteSpace). Batches are
// written by a thread of the stream's own, started at the first hand-over
// (an output smaller than a batch is written in line by Flush), with at
// most AheadBatches waiting. The destructor writes what was handed over and what is held,
// quietly, so that what was made before a failure elsewhere still reaches
// the output.
class TCountingStream : public zq::TStream {
public:
  static constexpr size_t OutputBatchBytes = size_t{1} << 20;
  static constexpr size_t MinimumRoom = OutputBatchBytes / 4;
  static constexpr size_t AheadBatches = 3;

  TCountingStream(int Handle, const std::string& Name);
  TCountingStream(const TCountingStream&) = delete;
  TCountingStream& operator=(const TCountingStream&) = delete;
  ~TCountingStream() override;

  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override;
  // The maker writes straight into the batch; a batch with little room
  // left is handed over first.
  int32_t WriteSpace(uint8_t*& Data) override;
  void CommitWrite(int32_t Count) override;
  int64_t Seek(int64_t, zq::TSeekOrigin) override { return FCount; }
  int64_t Count() const { return FCount; }

  // Writes everything given so far, raising TOutputError on failure.
  void Flush();
  // Waits until the batches handed over are written, raising TOutputError
  // if one failed; what is held stays held.
  void Settle();

private:
  struct TBatch {
    std::unique_ptr<uint8_t[]> Data;
    size_t Length = 0;
  };

  // Hands the batch being filled over and takes an empty one.
  void Hand();
  // Writes on the maker's thread (no writer thread, or it is idle).
  void WriteNow(const uint8_t* Data, size_t Length);
  void WriterLoop();
  [[noreturn]] void Raise();

  zq::THandleStream FHandle;
  TBatch FFill;
  int64_t FCount = 0;
  int FUncaught;  // exceptions in flight when the stream was made

  std::thread FWriter;
  std::mutex FLock;
  std::condition_variable FWork;  // a batch to write, or the end
  std::condition_variable FDone;  // a batch written
  std::deque<TBatch> FQueue;      // handed over, not yet written (the first is being written)
  std::vector<TBatch> FSpare;
  bool FStop = false;
  bool FInLine = false;   // no thread could be had: batches are written on the maker's thread
  int FError = 0;         // errno of the failed write, 0 while none failed
  bool FRaised = false;   // the failure reached the maker
  TCountingStream* FOuter;  // the stream that was innermost before this one
};

// Waits for the innermost TCountingStream alive (if any) as Settle does.
void SettleOutput();
// The write failure of a stream that was destroyed by another error before
// the failure could be raised, once; null when there was none.
std::exception_ptr TakeLostOutputFailure();

}  // namespace zqgzip
