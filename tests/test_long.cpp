// More than 4 GiB streamed through compression and decompression, generated
// and checked on the fly: nothing is stored. Then the one-shot calls, which
// do hold whole buffers, past 2 GiB (about 2.7 GB of memory at the peak).
// Labelled "long".
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <span>

#include "testutil.h"
#include "zqChecksum.h"
#include "zqOneShot.h"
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

// ------------------------------------------------ one-shot calls past 2 GiB

namespace {

constexpr size_t OneShotBytes = (size_t{5} << 29) + 12345;  // 2.5 GiB and a bit

// Zero bytes in pages mapped on demand: reading them takes no memory, and
// only the pages written to are ever backed.
class TZeroPages {
public:
  explicit TZeroPages(size_t N) : FSize(N) {
    void* P = mmap(nullptr, N, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    FData = P == MAP_FAILED ? nullptr : static_cast<uint8_t*>(P);
  }
  ~TZeroPages() {
    if (FData) munmap(FData, FSize);
  }
  TZeroPages(const TZeroPages&) = delete;
  TZeroPages& operator=(const TZeroPages&) = delete;
  uint8_t* data() const { return FData; }
  size_t size() const { return FSize; }
  std::span<const uint8_t> Span() const { return {FData, FSize}; }

private:
  uint8_t* FData;
  size_t FSize;
};

bool AllZero(const uint8_t* P, size_t N) {
  static const std::vector<uint8_t> Zeros(1 << 20);
  for (size_t At = 0; At < N; At += Zeros.size())
    if (std::memcmp(P + At, Zeros.data(), std::min(Zeros.size(), N - At)) != 0) return false;
  return true;
}

// zlib's reading of In, a piece at a time: the number of bytes it decodes,
// or -1 when it fails, ends early or decodes anything but zeros.
int64_t ZlibZeroCount(const std::vector<uint8_t>& In, int WindowBits) {
  z_stream S{};
  if (inflateInit2(&S, WindowBits) != Z_OK) return -1;
  std::vector<uint8_t> Piece(1 << 20);
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  int64_t Count = 0;
  int Status = Z_OK;
  while (Status == Z_OK) {
    S.next_out = Piece.data();
    S.avail_out = static_cast<uInt>(Piece.size());
    Status = inflate(&S, Z_NO_FLUSH);
    const size_t Got = Piece.size() - S.avail_out;
    if (!AllZero(Piece.data(), Got)) Status = Z_DATA_ERROR;
    Count += static_cast<int64_t>(Got);
  }
  inflateEnd(&S);
  return Status == Z_STREAM_END ? Count : -1;
}

uLong ZlibCheckOfZeros(size_t N, bool Adler) {
  static const std::vector<uint8_t> Zeros(1 << 20);
  uLong C = Adler ? adler32(0, nullptr, 0) : crc32(0, nullptr, 0);
  for (size_t At = 0; At < N; At += Zeros.size()) {
    const uInt Len = static_cast<uInt>(std::min(Zeros.size(), N - At));
    C = Adler ? adler32(C, Zeros.data(), Len) : crc32(C, Zeros.data(), Len);
  }
  return C;
}

struct TOneShotFormat {
  const char* Name;
  int WindowBits;
  std::vector<uint8_t> (*Compress)(std::span<const uint8_t>, int32_t);
  std::vector<uint8_t> (*Decompress)(std::span<const uint8_t>, size_t);
};
const TOneShotFormat OneShotFormats[] = {
    {"gzip", 31, GZipCompress, GZipDecompress},
    {"zlib", 15, ZLibCompress, ZLibDecompress},
    {"raw", -15, DeflateCompress, DeflateDecompress},
};

}  // namespace

// 2.5 GiB in, compressed at level 1 into a few megabytes that zlib reads
// back, and those decoded into 2.5 GiB again: the calls cut what they give
// the classes into pieces the classes' 32-bit counts can take.
TEST(Long, OneShotCompressesMoreThan2GiB) {
  const TZeroPages Zeros(OneShotBytes);
  ASSERT_NE(Zeros.data(), nullptr);
  for (const TOneShotFormat& F : OneShotFormats) {
    SCOPED_TRACE(F.Name);
    const std::vector<uint8_t> Packed = F.Compress(Zeros.Span(), 1);
    EXPECT_EQ(ZlibZeroCount(Packed, F.WindowBits), static_cast<int64_t>(OneShotBytes));
    const std::vector<uint8_t> Back = F.Decompress(Packed, SIZE_MAX);
    EXPECT_EQ(Back.size(), OneShotBytes);
    EXPECT_TRUE(AllZero(Back.data(), Back.size()));
  }
}

// More than 2 GiB of compressed input: stored blocks of zeros, of which only
// the block headers and the wrapper take memory.
TEST(Long, OneShotDecompressesMoreThan2GiBOfInput) {
  constexpr size_t Block = 65535;
  const size_t Blocks = (OneShotBytes + Block - 1) / Block;
  for (const TOneShotFormat& F : OneShotFormats) {
    SCOPED_TRACE(F.Name);
    const size_t Head = F.WindowBits == 31 ? 10 : F.WindowBits == 15 ? 2 : 0;
    const size_t Tail = F.WindowBits == 31 ? 8 : F.WindowBits == 15 ? 4 : 0;
    const TZeroPages In(Head + Blocks * 5 + OneShotBytes + Tail);
    ASSERT_NE(In.data(), nullptr);
    uint8_t* P = In.data();
    if (F.WindowBits == 31) {
      const uint8_t GZipHead[10] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
      std::memcpy(P, GZipHead, 10);
    } else if (F.WindowBits == 15) {
      P[0] = 0x78;
      P[1] = 0x01;
    }
    P += Head;
    for (size_t Left = OneShotBytes; Left > 0;) {
      const size_t Len = std::min(Left, Block);
      Left -= Len;
      P[0] = Left == 0 ? 1 : 0;  // BFINAL on the last, stored
      P[1] = static_cast<uint8_t>(Len);
      P[2] = static_cast<uint8_t>(Len >> 8);
      P[3] = static_cast<uint8_t>(~Len);
      P[4] = static_cast<uint8_t>(~Len >> 8);
      P += 5 + Len;
    }
    if (F.WindowBits == 31) {
      const uint32_t Crc = static_cast<uint32_t>(ZlibCheckOfZeros(OneShotBytes, false));
      const uint32_t Size = static_cast<uint32_t>(OneShotBytes);
      for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(Crc >> (8 * I));
      for (int I = 0; I < 4; ++I) P[4 + I] = static_cast<uint8_t>(Size >> (8 * I));
    } else if (F.WindowBits == 15) {
      const uint32_t Adler = static_cast<uint32_t>(ZlibCheckOfZeros(OneShotBytes, true));
      for (int I = 0; I < 4; ++I) P[I] = static_cast<uint8_t>(Adler >> (8 * (3 - I)));
    }
    const std::vector<uint8_t> Back = F.Decompress(In.Span(), SIZE_MAX);
    EXPECT_EQ(Back.size(), OneShotBytes);
    EXPECT_TRUE(AllZero(Back.data(), Back.size()));
  }
}
