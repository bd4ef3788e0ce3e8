// More than 4 GiB streamed through compression and decompression, generated
// and checked on the fly: nothing is stored. Labelled "long".
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <memory>

#include "testutil.h"
#include "zqChecksum.h"
#include "zqParallelGZip.h"
#include "zqZLibStreams.h"

using namespace zq;

namespace {

constexpr int64_t TotalBytes = (int64_t(4) << 30) + 123457;  // past 2^32
constexpr int32_t Chunk = 1 << 20;

// Compressible text whose bytes depend on their offset, so every position
// of the output can be checked without keeping the input.
class TGenerator {
public:
  TGenerator() : FBase(zqtest::TextBytes(1 << 20, 77)) {}
  void Fill(int64_t Offset, uint8_t* P, int32_t N) const {
    while (N > 0) {
      const int64_t Block = Offset >> 20;
      const size_t Start = static_cast<size_t>((Offset + Block * 4099) % static_cast<int64_t>(FBase.size()));
      const int32_t Take = static_cast<int32_t>(std::min<int64_t>({N, static_cast<int64_t>(FBase.size() - Start),
                                                                    ((Block + 1) << 20) - Offset}));
      std::memcpy(P, FBase.data() + Start, static_cast<size_t>(Take));
      P += Take;
      Offset += Take;
      N -= Take;
    }
  }

private:
  zqtest::Bytes FBase;
};

// Passes compressed bytes on to the decompressing stream and keeps the last
// eight (the trailer) for inspection.
class TPipe : public TStream {
public:
  TStream* Next = nullptr;
  uint8_t Last[8] = {};
  int64_t Count = 0;
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* B, int32_t N) override {
    const auto* P = static_cast<const uint8_t*>(B);
    for (int32_t I = std::max(0, N - 8); I < N; ++I) {
      std::memmove(Last, Last + 1, 7);
      Last[7] = P[I];
    }
    Count += N;
    return Next->Write(B, N);
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return Count; }
};

// Compares what the decompressor delivers with the generator.
class TChecker : public TStream {
public:
  explicit TChecker(const TGenerator& G) : FGen(G), FExpected(Chunk) {}
  int64_t Offset = 0;
  bool Ok = true;
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* B, int32_t N) override {
    const auto* P = static_cast<const uint8_t*>(B);
    int32_t Done = 0;
    while (Done < N && Ok) {
      const int32_t Take = std::min(N - Done, Chunk);
      FGen.Fill(Offset, FExpected.data(), Take);
      Ok = std::memcmp(FExpected.data(), P + Done, static_cast<size_t>(Take)) == 0;
      Offset += Take;
      Done += Take;
    }
    return N;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return Offset; }

private:
  const TGenerator& FGen;
  std::vector<uint8_t> FExpected;
};

}  // namespace

// Both gzip writers: the single stream and the blocked member on two
// threads, whose per-block CRC-32 values are combined over the whole length.
TEST(Long, MoreThan4GiBRoundTrip) {
  struct TWriter {
    std::unique_ptr<TStream> Stream;
    std::function<void()> Finish;
  };
  const std::pair<const char*, std::function<TWriter(TStream*)>> Writers[] = {
      {"single stream",
       [](TStream* D) {
         auto S = std::make_unique<TzqGZipDeflateStream>(D, zqBestSpeed, csDefault, 0);
         auto* P = S.get();
         return TWriter{std::move(S), [P] { P->Finish(); }};
       }},
      {"two threads",
       [](TStream* D) {
         auto S = std::make_unique<TzqParallelGZipDeflateStream>(D, zqBestSpeed, csDefault, 0, 2);
         auto* P = S.get();
         return TWriter{std::move(S), [P] { P->Finish(); }};
       }},
  };
  for (const auto& [Name, Make] : Writers) {
    TGenerator Gen;
    TChecker Checker(Gen);
    TzqGZipInflateStream Inflate(&Checker);
    TPipe Pipe;
    Pipe.Next = &Inflate;
    TWriter Deflate = Make(&Pipe);
    std::vector<uint8_t> Buf(Chunk);
    TzqCrc32 Crc;
    for (int64_t Offset = 0; Offset < TotalBytes; Offset += Chunk) {
      const int32_t N = static_cast<int32_t>(std::min<int64_t>(Chunk, TotalBytes - Offset));
      Gen.Fill(Offset, Buf.data(), N);
      Crc.Update(Buf.data(), N);
      Deflate.Stream->Write(Buf.data(), N);
    }
    // The position wraps modulo 2^32 like the size field.
    EXPECT_EQ(static_cast<uint32_t>(Deflate.Stream->Position()), static_cast<uint32_t>(TotalBytes)) << Name;
    Deflate.Finish();
    Inflate.Finish();
    EXPECT_TRUE(Checker.Ok) << Name;
    EXPECT_EQ(Checker.Offset, TotalBytes) << Name;
    EXPECT_EQ(Inflate.MemberCount(), 1) << Name;
    const uint32_t Isize = Pipe.Last[4] | (Pipe.Last[5] << 8) | (Pipe.Last[6] << 16) | (uint32_t(Pipe.Last[7]) << 24);
    const uint32_t StoredCrc =
        Pipe.Last[0] | (Pipe.Last[1] << 8) | (Pipe.Last[2] << 16) | (uint32_t(Pipe.Last[3]) << 24);
    EXPECT_EQ(Isize, static_cast<uint32_t>(TotalBytes % (int64_t(1) << 32))) << Name;
    EXPECT_EQ(StoredCrc, Crc.Value()) << Name;
    struct rusage Usage {};
    getrusage(RUSAGE_SELF, &Usage);
    std::printf("%s: streamed %lld bytes -> %lld compressed; peak resident memory %ld KiB\n", Name,
                static_cast<long long>(TotalBytes), static_cast<long long>(Pipe.Count), Usage.ru_maxrss);
    RecordProperty(std::string("PeakRssKiB ") + Name, static_cast<int>(Usage.ru_maxrss));
  }
}
