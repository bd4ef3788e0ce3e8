// Fuzz target: the gzip reader, through direct writes of fuzzed sizes,
// through TzqGZip.Uncompress, each ending with the completion call, through
// the pull reader in reads of fuzzed sizes, and through the parallel reader
// on three threads with the smallest chunks.
//
// Input: byte 0 seeds the write sizes, byte 1 the component's batch size
// and whether its destination offers room to decode into; the rest is the
// gzip data. All paths must deliver the same bytes and end the same way.
//
// Then the same data meets a destination that fails part-way, once as gzip
// data to uncompress and once as plain data to compress: the destination
// must hold exactly what a good run writes up to the failure, and nothing
// may be written after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zqGZip.h"
#include "zqGZipReadStream.h"
#include "zqParallelGZipReader.h"
#include "zqZLibStreams.h"

namespace {

// Stops a hostile member from expanding without bound: the fuzzer's memory
// limit is not the thing under test. Any write that would pass the cap
// raises, so every way of splitting the output meets it at the same point.
// With a room size, it also offers room of its own to decode into.
class TCappedStream : public zq::TMemoryStream {
public:
  explicit TCappedStream(int32_t ARoom = 0) : FRoom(ARoom) {}
  int32_t Write(const void* Buffer, int32_t Count) override {
    Cap(Count);
    return TMemoryStream::Write(Buffer, Count);
  }
  int32_t WriteSpace(uint8_t*& Data) override {
    if (FRoom == 0) {  // no room: every byte goes through Write and its cap
      Data = nullptr;
      return 0;
    }
    FArea.resize(static_cast<size_t>(FRoom));
    Data = FArea.data();
    return FRoom;
  }
  void CommitWrite(int32_t Count) override {
    if (FRoom == 0 || Count < 0 || Count > FRoom) __builtin_trap();
    Cap(Count);
    TMemoryStream::Write(FArea.data(), Count);
  }

private:
  void Cap(int32_t Count) {
    if (Size() + Count > (32 << 20)) throw zq::EStreamError("output cap");
  }
  int32_t FRoom;
  std::vector<uint8_t> FArea;
};

// Takes Limit bytes, then raises on every write.
class TFailingStream : public zq::TMemoryStream {
public:
  explicit TFailingStream(int64_t ALimit) : FLimit(ALimit) {}
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (FFailed) __builtin_trap();  // written again after a failure
    const int64_t Room = FLimit - Size();
    if (Count <= Room) return TMemoryStream::Write(Buffer, Count);
    TMemoryStream::Write(Buffer, static_cast<int32_t>(Room));
    FFailed = true;
    throw zq::EStreamError("No space left on device");
  }
  // No room of its own: every byte goes through Write, where it fails.
  int32_t WriteSpace(uint8_t*& Data) override {
    Data = nullptr;
    return 0;
  }

private:
  int64_t FLimit;
  bool FFailed = false;
};

bool IsPrefix(zq::TMemoryStream& Part, zq::TMemoryStream& Whole) {
  return Part.Size() <= Whole.Size() &&
         (Part.Size() == 0 || std::memcmp(Part.Memory(), Whole.Memory(), static_cast<size_t>(Part.Size())) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  uint32_t State = Data[0] + 1;
  const int32_t Batch = 1 + Data[1] * 37;
  const uint8_t* P = Data + 2;
  const int32_t Len = static_cast<int32_t>(Size - 2);

  TCappedStream A;
  std::string ErrorA;
  try {
    zq::TzqGZipInflateStream S(&A);
    for (int32_t Pos = 0; Pos < Len;) {
      State = State * 1103515245u + 12345u;
      int32_t N = static_cast<int32_t>(1 + (State >> 16) % 64);
      if ((State & 7) == 0) N = 8192;
      if (N > Len - Pos) N = Len - Pos;
      S.Write(P + Pos, N);
      Pos += N;
    }
    S.Finish();
  } catch (const zq::Exception& E) {
    ErrorA = E.Message();
  }

  TCappedStream B((Data[1] & 1) != 0 ? 65536 + Data[1] * 4099 : 0);
  std::string ErrorB;
  try {
    zq::TMemoryStream Source;
    Source.Write(P, Len);
    Source.SetPosition(0);
    zq::TzqGZip G(nullptr);
    G.SetBatchSize(Batch);
    G.Uncompress(&Source, &B);
  } catch (const zq::Exception& E) {
    ErrorB = E.Message();
  }
  // The way the bytes were split must not change the result.
  if (ErrorA != ErrorB) __builtin_trap();

  // The pull reader reads what the push reader writes, and fails the same
  // way after the same bytes, whatever the sizes of its reads.
  if (ErrorA != "output cap") {
    zq::TMemoryStream Source;
    Source.Write(P, Len);
    Source.SetPosition(0);
    std::vector<uint8_t> Pulled, Buf((1 << 20) + 4096);  // the largest reads decode in place
    std::string ErrorC;
    try {
      zq::TzqGZipReadStream R(&Source);
      for (;;) {
        State = State * 1103515245u + 12345u;
        const int32_t Want = (State & 15) == 0 ? static_cast<int32_t>(Buf.size()) : static_cast<int32_t>(1 + (State >> 16) % 70000);
        const int32_t N = R.Read(Buf.data(), Want);
        if (N == 0) break;
        Pulled.insert(Pulled.end(), Buf.begin(), Buf.begin() + N);
      }
    } catch (const zq::Exception& E) {
      ErrorC = E.Message();
    }
    if (ErrorC != ErrorA || Pulled.size() != static_cast<size_t>(A.Size()) ||
        (!Pulled.empty() && std::memcmp(Pulled.data(), A.Memory(), Pulled.size()) != 0))
      __builtin_trap();
  }
  {
    TCappedStream D;
    std::string ErrorD;
    try {
      zq::TzqParallelGZipInflateStream S(&D, 3);
      S.SetChunkSize(zq::TzqParallelGZipInflateStream::MinChunkSize);
      // Now and then the caller's thread waits for the workers, so that
      // their stretches are taken over whatever the timing, and now and
      // then the workers stop after a block or two, so that the caller's
      // thread takes over a part and decodes the rest.
      S.SetWaitForWorkers((State >> 20) % 2 == 1, static_cast<int32_t>((State >> 21) % 3));
      for (int32_t Pos = 0; Pos < Len;) {
        const int32_t N = std::min(Len - Pos, Batch);
        S.Write(P + Pos, N);
        Pos += N;
      }
      S.Finish();
    } catch (const zq::Exception& E) {
      ErrorD = E.Message();
    }
    // The cap cuts each way of writing at its own write: only the bytes
    // both got must agree then.
    const int64_t Common = std::min(A.Size(), D.Size());
    if (ErrorD != ErrorA || (ErrorA != "output cap" && D.Size() != A.Size()) ||
        (Common > 0 && std::memcmp(A.Memory(), D.Memory(), static_cast<size_t>(Common)) != 0))
      __builtin_trap();
  }
  if (ErrorA.empty() && (A.Size() != B.Size() ||
                         (A.Size() > 0 && std::memcmp(A.Memory(), B.Memory(), static_cast<size_t>(A.Size())) != 0)))
    __builtin_trap();

  zq::TMemoryStream Source;
  Source.Write(P, Len);
  zq::TzqGZip G(nullptr);
  G.SetBatchSize(Batch);
  if (ErrorA.empty() && A.Size() > 0) {
    TFailingStream C(static_cast<int64_t>(State >> 8) % A.Size());
    Source.SetPosition(0);
    try {
      G.Uncompress(&Source, &C);
      __builtin_trap();  // the good run wrote more than the limit
    } catch (const zq::EStreamError&) {
    }
    if (!IsPrefix(C, A)) __builtin_trap();
  }
  if (Len <= (64 << 10)) {
    // Compressing: a good run first, then one that fails part-way.
    G.SetCompressionLevel(static_cast<zq::TzqCompressionLevel>(Data[1] & 3));
    zq::TMemoryStream Good;
    Source.SetPosition(0);
    G.Compress(&Source, &Good);
    TFailingStream C(static_cast<int64_t>(State >> 4) % Good.Size());
    Source.SetPosition(0);
    try {
      G.Compress(&Source, &C);
      __builtin_trap();
    } catch (const zq::EStreamError&) {
    }
    if (!IsPrefix(C, Good)) __builtin_trap();
  }
  return 0;
}
