#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "testutil.h"
#include "zqGZipReadStream.h"
#include "zqParallelGZip.h"
#include "zqZLibStreams.h"

using namespace zq;
using zqtest::Bytes;

namespace {

Bytes GZipOf(const Bytes& Data, int32_t Level = 6) {
  TMemoryStream Out;
  TzqGZipDeflateStream S(&Out, Level, csDefault, 0);
  if (!Data.empty()) S.Write(Data.data(), static_cast<int32_t>(Data.size()));
  S.Finish();
  return Bytes(Out.Memory(), Out.Memory() + Out.Size());
}

// A source over Bytes that hands out at most Piece bytes per read.
class TTrickleSource : public TMemoryStream {
public:
  TTrickleSource(const Bytes& Data, int32_t APiece) : FPiece(APiece) {
    if (!Data.empty()) TMemoryStream::Write(Data.data(), static_cast<int32_t>(Data.size()));
    SetPosition(0);
  }
  int32_t Read(void* Buffer, int32_t Count) override { return TMemoryStream::Read(Buffer, std::min(Count, FPiece)); }

private:
  int32_t FPiece;
};

// A source that cannot seek, as a pipe: its size is unknown and only
// asking where it stands succeeds.
class TPipeSource : public TMemoryStream {
public:
  explicit TPipeSource(const Bytes& Data) {
    if (!Data.empty()) TMemoryStream::Write(Data.data(), static_cast<int32_t>(Data.size()));
    TMemoryStream::Seek(0, soBeginning);
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if (Origin != soCurrent || Offset != 0) throw EStreamError("Cannot seek");
    return TMemoryStream::Seek(0, soCurrent);
  }
  int64_t Size() override { return -1; }
};

// Reads everything in reads of Chunk bytes.
Bytes ReadAll(TzqGZipReadStream& S, size_t Chunk) {
  Bytes Out, Buf(Chunk);
  for (;;) {
    const int32_t N = S.Read(Buf.data(), static_cast<int32_t>(Chunk));
    if (N == 0) break;
    Out.insert(Out.end(), Buf.begin(), Buf.begin() + N);
  }
  return Out;
}

int64_t ResidentBytes() {
  long Pages = 0, Resident = 0;
  FILE* F = std::fopen("/proc/self/statm", "r");
  if (!F) return 0;
  if (std::fscanf(F, "%ld %ld", &Pages, &Resident) != 2) Resident = 0;
  std::fclose(F);
  return static_cast<int64_t>(Resident) * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

// Members, concatenations and trailing bytes read as the push reader reads
// them, whatever the size of the reads and of the source's pieces.
TEST(GZipReadStream, ReadsWhatThePushReaderReads) {
  const Bytes A = zqtest::TextBytes(3000000, 1), B = zqtest::RandomBytes(70000, 2);
  Bytes Two = GZipOf(A);
  const Bytes MB = zqtest::ZlibEncode(B, 9, 31);
  Two.insert(Two.end(), MB.begin(), MB.end());
  Bytes AB = A;
  AB.insert(AB.end(), B.begin(), B.end());
  Bytes WithTail = Two;
  WithTail.insert(WithTail.end(), {0, 0, 'x'});
  struct {
    Bytes In;
    Bytes Expected;
    int64_t Trailing;
  } Cases[] = {{GZipOf({}), {}, 0}, {GZipOf(A, 0), A, 0}, {Two, AB, 0}, {WithTail, AB, 3}};
  for (const auto& C : Cases) {
    for (size_t Chunk : {size_t(1), size_t(4093), size_t(1) << 20, size_t(5) << 20}) {
      for (int32_t Piece : {7, 65536}) {
        if (Chunk == 1 && C.Expected.size() > 100000) continue;
        TTrickleSource Src(C.In, Piece);
        TzqGZipReadStream S(&Src);
        EXPECT_EQ(ReadAll(S, Chunk), C.Expected) << Chunk << " " << Piece;
        EXPECT_EQ(S.TrailingBytes(), C.Trailing);
        EXPECT_EQ(S.Position(), static_cast<int64_t>(C.Expected.size()));
      }
    }
  }
}

// Damage and truncation raise as the push reader does, after every byte
// decoded before them has been read.
TEST(GZipReadStream, DamageRaisesAfterTheGoodBytes) {
  const Bytes Data = zqtest::TextBytes(2000000, 3);
  const Bytes Gz = GZipOf(Data);
  Bytes BadCrc = Gz;
  BadCrc[Gz.size() - 8] ^= 1;
  struct {
    Bytes In;
    int32_t Code;
    bool AllData;
  } Cases[] = {{Bytes(Gz.begin(), Gz.end() - 3), -125, true},
               {Bytes(Gz.begin(), Gz.begin() + static_cast<ptrdiff_t>(Gz.size() / 2)), -125, false},
               {BadCrc, -103, true},
               {Bytes(100, 'x'), -126, false}};
  for (const auto& C : Cases) {
    for (size_t Chunk : {size_t(65536), size_t(3) << 20}) {
      TTrickleSource Src(C.In, 65536);
      TzqGZipReadStream S(&Src);
      Bytes Got, Buf(Chunk);
      const int32_t Code = zqtest::ErrorCodeOf([&] {
        for (;;) {
          const int32_t N = S.Read(Buf.data(), static_cast<int32_t>(Chunk));
          if (N == 0) break;
          Got.insert(Got.end(), Buf.begin(), Buf.begin() + N);
        }
      });
      EXPECT_EQ(Code, C.Code) << Chunk;
      ASSERT_LE(Got.size(), Data.size());
      EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Data.begin()));
      if (C.AllData) {
        EXPECT_EQ(Got.size(), Data.size());
      }
      // It stays failed.
      EXPECT_EQ(zqtest::ErrorCodeOf([&] { S.Read(Buf.data(), 1); }), C.Code);
    }
  }
}

TEST(GZipReadStream, HeaderSeekAndMisuse) {
  const Bytes Data = zqtest::TextBytes(500000, 4);
  TzqGZipHeader H;
  H.HasName = true;
  H.Name = "report.txt";
  H.MTime = 1234567;
  TMemoryStream Gz;
  {
    TzqGZipDeflateStream W(&Gz, 6, csDefault, 0, H);
    W.Write(Data.data(), static_cast<int32_t>(Data.size()));
    W.Finish();
  }
  Gz.SetPosition(0);
  // Over a source that cannot seek, the reader moves forward only.
  TPipeSource Pipe(Bytes(Gz.Memory(), Gz.Memory() + Gz.Size()));
  TzqGZipReadStream S(&Pipe);
  EXPECT_EQ(S.Size(), -1);
  ASSERT_TRUE(S.HeaderParsed());
  EXPECT_EQ(S.Header().Name, "report.txt");
  EXPECT_EQ(S.Header().MTime, 1234567u);
  EXPECT_EQ(S.Seek(1000, soBeginning), 1000);
  EXPECT_EQ(S.Seek(24, soCurrent), 1024);
  uint8_t B[16];
  ASSERT_EQ(S.Read(B, 16), 16);
  EXPECT_TRUE(std::equal(B, B + 16, Data.begin() + 1024));
  EXPECT_ZQ_ERROR(S.Seek(0, soBeginning), -102);
  EXPECT_ZQ_ERROR(S.Seek(0, soEnd), -102);
  EXPECT_ZQ_ERROR(S.Write(B, 1), -102);
  EXPECT_ZQ_ERROR(S.Read(nullptr, 1), -106);
  EXPECT_EQ(S.Seek(int64_t{1} << 40, soBeginning), static_cast<int64_t>(Data.size()));  // stops at the end
  EXPECT_EQ(S.Read(B, 16), 0);
  EXPECT_ZQ_ERROR(TzqGZipReadStream(nullptr), -106);
}

// However far the data expands, what the reader holds stays bounded: a
// member of 512 MiB of zeros, read in 64 KiB reads, grows the resident set
// by little more than the reader's buffers.
TEST(GZipReadStream, MemoryStaysBoundedWhateverTheRatio) {
  constexpr size_t Total = size_t{512} << 20;
  TMemoryStream Gz;
  {
    TzqGZipDeflateStream W(&Gz, 1, csDefault, 0);
    const Bytes Zeros(size_t{1} << 20, 0);
    for (size_t I = 0; I < Total; I += Zeros.size()) W.Write(Zeros.data(), static_cast<int32_t>(Zeros.size()));
    W.Finish();
  }
  Gz.SetPosition(0);
  Bytes Buf(65536);
  const int64_t Before = ResidentBytes();
  int64_t Peak = Before;
  size_t Seen = 0;
  {
    TzqGZipReadStream S(&Gz);
    for (int I = 0;; ++I) {
      const int32_t N = S.Read(Buf.data(), static_cast<int32_t>(Buf.size()));
      if (N == 0) break;
      ASSERT_TRUE(std::all_of(Buf.begin(), Buf.begin() + N, [](uint8_t X) { return X == 0; }));
      Seen += static_cast<size_t>(N);
      if (I % 64 == 0) Peak = std::max(Peak, ResidentBytes());
    }
  }
  EXPECT_EQ(Seen, Total);
  // The address sanitizer keeps freed blocks in quarantine, resident, and
  // pads every allocation, and the thread sanitizer shadows every byte
  // touched; there the bound only has to tell "bounded" from "what the data
  // expands to" (512 MiB).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int64_t Allowed = int64_t{32} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  constexpr int64_t Allowed = int64_t{32} << 20;
#else
  constexpr int64_t Allowed = int64_t{4} << 20;
#endif
#else
  constexpr int64_t Allowed = int64_t{4} << 20;
#endif
  EXPECT_LT(Peak - Before, Allowed);
}

// ------------------------------------------------------------- threads

namespace {

// Everything a reader gives: the bytes, then the failure that ended them
// (its kind and message), and what it says about the data at the end.
struct TOutcome {
  Bytes Data;
  std::string Failure;
  int32_t Members = 0;
  int64_t Trailing = 0;
  bool TrailingNonZero = false;
  bool operator==(const TOutcome&) const = default;
};

std::string Described(const std::function<void()>& F) {
  try {
    F();
  } catch (const EzqZLibError& E) {
    return "zlib " + std::to_string(E.ErrorCode()) + " " + E.Message();
  } catch (const EStreamError& E) {
    return "stream " + E.Message();
  } catch (const Exception& E) {
    return "other " + E.Message();
  }
  return "";
}

// Reads S in slices of Slice bytes until the end or a failure; then reads
// once more, which must raise the same failure again.
TOutcome Drain(TzqGZipReadStream& S, size_t Slice) {
  TOutcome O;
  Bytes Buf(Slice);
  O.Failure = Described([&] {
    for (;;) {
      const int32_t N = S.Read(Buf.data(), static_cast<int32_t>(Slice));
      if (N == 0) break;
      O.Data.insert(O.Data.end(), Buf.begin(), Buf.begin() + N);
    }
  });
  if (!O.Failure.empty()) {
    const std::string Again = Described([&] { S.Read(Buf.data(), 1); });
    if (Again != O.Failure) O.Failure += " / then " + Again;
  }
  O.Members = S.MemberCount();
  O.Trailing = S.TrailingBytes();
  O.TrailingNonZero = S.TrailingNonZero();
  return O;
}

// A source that cannot seek and raises once FailAt bytes have been read.
class TFailingPipe : public TPipeSource {
public:
  TFailingPipe(const Bytes& Data, int64_t AFailAt) : TPipeSource(Data), FFailAt(AFailAt) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    if (FRead >= FFailAt) throw EStreamError("Input/output error");
    const int32_t N = TPipeSource::Read(Buffer, static_cast<int32_t>(std::min<int64_t>(Count, FFailAt - FRead)));
    FRead += N;
    return N;
  }

private:
  int64_t FFailAt;
  int64_t FRead = 0;
};

Bytes Joined(std::initializer_list<Bytes> Parts) {
  Bytes R;
  for (const Bytes& P : Parts) R.insert(R.end(), P.begin(), P.end());
  return R;
}

}  // namespace

// Decoding ahead on threads gives what the sequential reader gives, byte
// for byte, with the same failure at the same point: over member kinds that
// decode ahead differently (blocked members with marks, zlib's members
// searched for block starts, stored, empty), concatenations, trailing
// bytes, damage, truncation and a failing source, seekable or not, read in
// odd slices.
TEST(GZipReadStream, ThreadsGiveTheSequentialBytesAndErrors) {
  const Bytes Text = zqtest::TextBytes(6000000, 11);
  const Bytes Mixed = Joined({zqtest::TextBytes(1500000, 12), zqtest::RandomBytes(300000, 13)});
  TMemoryStream BlockedOut;
  {
    TzqParallelGZipDeflateStream W(&BlockedOut, 6, csDefault, 0, 2, 128 * 1024);
    W.Write(Text.data(), static_cast<int32_t>(Text.size()));
    W.Finish();
  }
  const Bytes Blocked(BlockedOut.Memory(), BlockedOut.Memory() + BlockedOut.Size());
  const Bytes ZlibMember = zqtest::ZlibEncode(Text, 6, 31);
  const Bytes Small = GZipOf(Mixed, 1);
  Bytes BadCrc = ZlibMember;
  BadCrc[BadCrc.size() - 8] ^= 1;
  Bytes BadSize = ZlibMember;
  BadSize[BadSize.size() - 1] ^= 1;
  Bytes BadData = ZlibMember;
  for (size_t I = BadData.size() * 2 / 3; I < BadData.size() * 2 / 3 + 64; ++I) BadData[I] = static_cast<uint8_t>(I * 7);
  Bytes BadFlags = GZipOf(Mixed, 6);
  BadFlags[3] |= 0x80;  // a reserved flag, in the second member below
  struct {
    const char* What;
    Bytes In;
    int64_t FailAt;  // the source raises after this many bytes (-1: never)
  } Cases[] = {
      {"blocked member", Blocked, -1},
      {"zlib member", ZlibMember, -1},
      {"stored and empty members", Joined({GZipOf(Mixed, 0), GZipOf({}), Small}), -1},
      {"members then zeros", Joined({Small, ZlibMember, Bytes(300, 0)}), -1},
      {"members then garbage", Joined({Blocked, Small, Bytes{1, 2, 3}}), -1},
      {"bad crc", BadCrc, -1},
      {"bad length", BadSize, -1},
      {"damaged data", BadData, -1},
      {"cut inside the data", Bytes(ZlibMember.begin(), ZlibMember.begin() + static_cast<ptrdiff_t>(ZlibMember.size() / 2)), -1},
      {"cut inside the trailer", Bytes(Blocked.begin(), Blocked.end() - 3), -1},
      {"second header refused", Joined({Small, BadFlags}), -1},
      {"not gzip", Bytes(5000, 'x'), -1},
      {"empty", Bytes{}, -1},
      {"source fails", ZlibMember, static_cast<int64_t>(ZlibMember.size() / 3)},
  };
  for (const auto& C : Cases) {
    for (bool Seekable : {false, true}) {
      for (size_t Slice : {size_t(4093), size_t(3 << 20) + 7}) {
        auto Source = [&]() -> std::unique_ptr<TStream> {
          const int64_t FailAt = C.FailAt >= 0 ? C.FailAt : int64_t{1} << 40;
          if (Seekable) return std::make_unique<zqtest::TFailingSource>(C.In, FailAt);
          return std::make_unique<TFailingPipe>(C.In, FailAt);
        };
        auto Sequential = Source();
        TzqGZipReadStream S1(Sequential.get());
        const TOutcome Expected = Drain(S1, Slice);
        for (int32_t Threads : {2, 3}) {
          auto Threaded = Source();
          TzqGZipReadStream S2(Threaded.get());
          S2.SetThreads(Threads);
          const TOutcome Got = Drain(S2, Slice);
          EXPECT_EQ(Got.Data.size(), Expected.Data.size()) << C.What << " " << Seekable << " " << Slice << " " << Threads;
          EXPECT_TRUE(Got == Expected) << C.What << " " << Seekable << " " << Slice << " " << Threads << ": "
                                       << Got.Failure << " | " << Expected.Failure;
        }
      }
    }
  }
}

// The first header, seeking, stopping half-way and misuse, with threads.
TEST(GZipReadStream, ThreadsHeaderSeekStopAndMisuse) {
  const Bytes Data = zqtest::TextBytes(7000000, 14);
  TzqGZipHeader H;
  H.HasName = true;
  H.Name = "big.log";
  TMemoryStream Gz;
  {
    TzqGZipDeflateStream W(&Gz, 6, csDefault, 0, H);
    W.Write(Data.data(), static_cast<int32_t>(Data.size()));
    W.Finish();
  }
  const Bytes In(Gz.Memory(), Gz.Memory() + Gz.Size());
  uint8_t B[16];
  for (bool Seekable : {false, true}) {
    TPipeSource Pipe(In);
    TTrickleSource File(In, 1 << 30);
    TStream* Src = Seekable ? static_cast<TStream*>(&File) : &Pipe;
    TzqGZipReadStream S(Src);
    EXPECT_ZQ_ERROR(S.SetThreads(-1), -106);
    EXPECT_ZQ_ERROR(S.SetThreads(TzqParallelGZipDeflateStream::MaxThreads + 1), -106);
    S.SetThreads(2);
    EXPECT_EQ(S.Threads(), 2);
    ASSERT_TRUE(S.HeaderParsed());
    EXPECT_EQ(S.Header().Name, "big.log");
    EXPECT_ZQ_ERROR(S.SetThreads(1), -109);
    EXPECT_EQ(S.Seek(3000000, soBeginning), 3000000);
    EXPECT_EQ(S.Seek(1, soCurrent), 3000001);
    ASSERT_EQ(S.Read(B, 16), 16);
    EXPECT_TRUE(std::equal(B, B + 16, Data.begin() + 3000001));
    if (Seekable) {
      // Back, and from the end: the caller's thread takes over.
      EXPECT_EQ(S.Seek(-17, soCurrent), 3000000);
      ASSERT_EQ(S.Read(B, 16), 16);
      EXPECT_TRUE(std::equal(B, B + 16, Data.begin() + 3000000));
      EXPECT_EQ(S.Seek(-16, soEnd), static_cast<int64_t>(Data.size()) - 16);
      ASSERT_EQ(S.Read(B, 16), 16);
      EXPECT_TRUE(std::equal(B, B + 16, Data.end() - 16));
      EXPECT_EQ(S.Size(), static_cast<int64_t>(Data.size()));
    } else {
      EXPECT_ZQ_ERROR(S.Seek(0, soBeginning), -102);
      EXPECT_ZQ_ERROR(S.Seek(0, soEnd), -102);
      EXPECT_EQ(S.Size(), -1);
    }
  }
  // Destroyed before anything was read, after the header only, and half-way
  // with the decoding thread waiting for room: each stops and joins.
  for (int Stop : {0, 1, 2}) {
    TPipeSource Pipe(In);
    TzqGZipReadStream S(&Pipe);
    S.SetThreads(2);
    if (Stop >= 1) {
      ASSERT_TRUE(S.HeaderParsed());
    }
    if (Stop >= 2) {
      ASSERT_EQ(S.Read(B, 16), 16);
    }
  }
  // Read to the end over a seekable source, the size is known.
  TTrickleSource File(In, 65536);
  TzqGZipReadStream S(&File);
  S.SetThreads(0);
  EXPECT_EQ(ReadAll(S, 65536), Data);
  EXPECT_EQ(S.Size(), static_cast<int64_t>(Data.size()));
}
