// Helpers shared by the test suites: data generators, corpus access, the
// system zlib as an independent oracle, error-code matching, and a writer
// and a reader of raw deflate streams of the tests' own, independent of the
// library's.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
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
// The benchmark corpus's files, in a fixed order.
extern const char* const CorpusFiles[9];
// Whether a benchmark run takes the corpus file Name: ZQ_BENCH_FILES, when
// set, is a comma-separated list of parts of the names to keep.
bool BenchFileSelected(const std::string& Name);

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
  // No room of its own: every byte goes through Write, where it fails.
  int32_t WriteSpace(uint8_t*& Data) override {
    Data = nullptr;
    return 0;
  }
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

// ------------------------------------------------------------ errors

// The code of the EzqZLibError that F raises, 0 when it raises none. An
// error whose text is not its code's message gives WrongMessage, which
// matches no code.
constexpr int32_t WrongMessage = INT32_MIN;
int32_t ErrorCodeOf(const std::function<void()>& F);

// Statement raises EzqZLibError Code, with its code's message.
#define EXPECT_ZQ_ERROR(Statement, Code) EXPECT_EQ(zqtest::ErrorCodeOf([&] { Statement; }), (Code))

// ------------------------------------------------------------ the format, as the tests know it

// Order in which a dynamic header sends the code-length code's lengths.
extern const int CodeLengthOrder[19];
// Code length of a literal/length symbol in the fixed code (distances: 5).
int FixedLitLenLength(int Symbol);
// Canonical codes for a list of code lengths (0: no code).
std::vector<uint32_t> CanonicalCodes(const std::vector<int>& Lengths);
// The low Length bits of Code in reverse order.
uint32_t ReverseBits(uint32_t Code, int Length);
// The little-endian 32-bit value at B[At].
uint32_t LoadLE32(const Bytes& B, size_t At);

// ------------------------------------------------------------ writing streams

// Deflate's bit order: fields least significant bit first, Huffman codes
// most significant bit first.
struct BitWriter {
  Bytes Out;
  uint64_t Acc = 0;
  int N = 0;
  void Put(uint32_t V, int Bits);
  void PutCode(uint32_t Code, int Len);
  void Flush();
  Bytes Finish();
};

// Writes Sym with the fixed literal/length code.
void PutFixedLitLen(BitWriter& W, int Sym);

// ------------------------------------------------------------ reading streams

// What a raw deflate stream says, as a small, slow, independent reader sees
// it: block forms, dynamic header fields and symbols.
struct TzqSymbol {
  int32_t Literal = -1;  // literal byte, or -1 for a match
  int32_t Distance = 0;
  int32_t Length = 0;
  bool operator==(const TzqSymbol&) const = default;
};
inline TzqSymbol Lit(int32_t B) { return {B, 0, 0}; }
inline TzqSymbol Match(int32_t Dist, int32_t Len) { return {-1, Dist, Len}; }

struct TzqBlock {
  bool Final = false;
  int32_t Type = 0;  // 0 stored, 1 fixed, 2 dynamic
  int32_t HLit = 0, HDist = 0, HCLen = 0;
  std::vector<int32_t> LitLengths, DistLengths;
  std::vector<TzqSymbol> Symbols;  // a stored block gives one literal per byte
};

class TzqTraceReader {
public:
  explicit TzqTraceReader(const Bytes& S) : FS(S) {}
  // Every block up to the final one; throws std::runtime_error on anything
  // malformed. With Output, also appends the decoded bytes to it.
  std::vector<TzqBlock> Blocks(Bytes* Output = nullptr);

private:
  struct TzqCode;
  int32_t Bits(int32_t N);
  int32_t Decode(const TzqCode& C);
  void ReadHeader(TzqBlock& B);

  const Bytes& FS;
  size_t FPos = 0;
};

// The symbols of all blocks in order.
std::vector<TzqSymbol> AllSymbols(const std::vector<TzqBlock>& Blocks);

// The process's threads other than the caller's, and how many of them can
// be sent ASignal (not blocked). Linux only: {-1, -1} elsewhere.
struct TOtherThreads {
  int Count = 0;
  int OpenTo = 0;
};
TOtherThreads OtherThreads(int ASignal);

}  // namespace zqtest
