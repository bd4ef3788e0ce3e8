// Helpers shared by the test suites: data generators, corpus access and the
// system zlib as an independent oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zqRuntime.h"

namespace zqtest {

using Bytes = std::vector<uint8_t>;

// Deterministic pseudo-random bytes.
Bytes RandomBytes(size_t N, uint32_t Seed = 1);
// Text-like bytes with plenty of repeats (words drawn from a small list).
Bytes TextBytes(size_t N, uint32_t Seed = 1);
// Runs of equal bytes of varying lengths.
Bytes RunBytes(size_t N, uint32_t Seed = 1);

// Path of a corpus file, or "" when the corpus is not present.
std::string CorpusPath(const std::string& Name);
// Up to MaxBytes of a corpus file (empty when missing).
Bytes CorpusBytes(const std::string& Name, size_t MaxBytes = SIZE_MAX);

Bytes ReadFile(const std::string& Path);
void WriteFile(const std::string& Path, const Bytes& Data);
// A fresh empty directory under the system temporary directory.
std::string TempDir();

// zlib oracle. WindowBits: -15 raw, 15 zlib, 31 gzip (47 gzip or zlib).
// ZlibDecode returns false on any error or when the stream is incomplete.
bool ZlibDecode(const Bytes& In, Bytes& Out, int WindowBits);
Bytes ZlibEncode(const Bytes& In, int Level, int WindowBits, int Strategy = 0);

// Streams that fail on purpose, for the fault-injection tests.
//
// A memory stream that takes Limit bytes in all and then fails: the write
// that would cross the limit stores the bytes up to it and raises
// EStreamError (as a full disk does), or, with AShort, returns the short
// count instead of raising.
class TFailingStream : public zq::TMemoryStream {
public:
  explicit TFailingStream(int64_t ALimit, bool AShort = false) : FLimit(ALimit), FShort(AShort) {}
  int32_t Write(const void* Buffer, int32_t Count) override;
  Bytes Contents();
  int32_t Failures() const { return FFailures; }

private:
  int64_t FLimit;
  bool FShort;
  int32_t FFailures = 0;
};

// A source of Data that raises EStreamError once FailAt bytes have been read
// (never when FailAt is past the end).
class TFailingSource : public zq::TMemoryStream {
public:
  TFailingSource(const Bytes& Data, int64_t AFailAt);
  int32_t Read(void* Buffer, int32_t Count) override;

private:
  int64_t FFailAt;
};

// Runs a shell command, returns its exit status.
int Shell(const std::string& Command);

}  // namespace zqtest
