#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "testutil.h"
#include "zqDeflate.h"
#include "zqGZip.h"
#include "zqParallelGZip.h"
#include "zqZLibStreams.h"

using namespace zq;
using zqtest::Bytes;

namespace {

Bytes Contents(TMemoryStream& M) { return Bytes(M.Memory(), M.Memory() + M.Size()); }

// A memory stream that records the sizes its reads asked for and returned.
class TRecordingStream : public TMemoryStream {
public:
  explicit TRecordingStream(const Bytes& Data) {
    Write(Data.data(), static_cast<int32_t>(Data.size()));
    SetPosition(0);
  }
  int32_t Read(void* Buffer, int32_t Count) override {
    const int32_t N = TMemoryStream::Read(Buffer, Count);
    Asked.push_back(Count);
    Got.push_back(N);
    return N;
  }
  std::vector<int32_t> Asked, Got;
};

struct TEvent {
  int64_t Proceed, Total;
  bool operator==(const TEvent& O) const { return Proceed == O.Proceed && Total == O.Total; }
};

}  // namespace

TEST(GZip, DefaultsAndFileRoundTrip) {
  TzqGZip G(nullptr);
  EXPECT_EQ(G.BatchSize(), 8192);
  EXPECT_EQ(G.CompressionLevel(), zqDefault);
  EXPECT_EQ(G.DeflateLevel(), -1);
  EXPECT_EQ(G.Strategy(), csDefault);
  EXPECT_EQ(G.Flags(), 0);
  EXPECT_FALSE(G.OnProgress());

  const std::string Dir = zqtest::TempDir();
  const Bytes Data = zqtest::TextBytes(100000, 21);
  zqtest::WriteFile(Dir + "/src", Data);
  G.Compress(Dir + "/src", Dir + "/dst.gz");
  const Bytes Gz = zqtest::ReadFile(Dir + "/dst.gz");
  ASSERT_GE(Gz.size(), 18u);
  EXPECT_EQ(Bytes(Gz.begin(), Gz.begin() + 10), (Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0}));
  // Level 6 data: the same bytes a raw level-6 deflater makes.
  TzqDeflater D(6, true);
  TzqByteArray Raw(200000);
  D.SetInput(Data.data(), 0, static_cast<int32_t>(Data.size()));
  D.Finish();
  int32_t N = 0;
  while (!D.Finished()) N += D.Deflate(Raw, N, Raw.Length() - N);
  EXPECT_EQ(Bytes(Gz.begin() + 10, Gz.end() - 8), Bytes(Raw.data(), Raw.data() + N));
  EXPECT_EQ(zqtest::Shell("gzip -t " + Dir + "/dst.gz"), 0);

  TFileStream In(Dir + "/dst.gz", fmOpenRead);
  TMemoryStream Out;
  G.Uncompress(&In, &Out);
  EXPECT_EQ(Contents(Out), Data);
  std::filesystem::remove_all(Dir);
}

TEST(GZip, BatchesAndProgressEvents) {
  struct {
    size_t Size;
    int32_t Batch;
    std::vector<int32_t> Asked, Got;
    std::vector<TEvent> Events;
  } Cases[] = {
      {20000, 8192, {8192, 8192, 8192, 8192}, {8192, 8192, 3616, 0}, {{8192, 20000}, {16384, 20000}, {20000, 20000}}},
      {100, 8192, {100, 100}, {100, 0}, {{100, 100}}},
      {0, 8192, {}, {}, {}},
  };
  for (const auto& C : Cases) {
    TzqGZip G(nullptr);
    G.SetBatchSize(C.Batch);
    std::vector<TEvent> Events;
    G.SetOnProgress([&](TObject* Sender, int64_t P, int64_t T) {
      EXPECT_EQ(Sender, &G);
      Events.push_back({P, T});
    });
    TRecordingStream Src(zqtest::TextBytes(C.Size, 1));
    TMemoryStream Gz;
    G.Compress(&Src, &Gz);
    EXPECT_EQ(Src.Asked, C.Asked) << C.Size;
    EXPECT_EQ(Src.Got, C.Got) << C.Size;
    EXPECT_EQ(Events, C.Events) << C.Size;
    Bytes Back;
    ASSERT_TRUE(zqtest::ZlibDecode(Contents(Gz), Back, 31));  // a complete member even when empty
    EXPECT_EQ(Back.size(), C.Size);
  }
}

TEST(GZip, SourcePositionedMidStream) {
  const Bytes Data = zqtest::TextBytes(50, 4);
  TMemoryStream Src;
  Src.Write(Data.data(), 50);
  Src.SetPosition(10);
  TzqGZip G(nullptr);
  std::vector<TEvent> Events;
  G.SetOnProgress([&](TObject*, int64_t P, int64_t T) { Events.push_back({P, T}); });
  TMemoryStream Gz;
  Gz.Write("prefix", 6);  // the member is appended at the destination's position
  G.Compress(&Src, &Gz);
  EXPECT_EQ(Events, (std::vector<TEvent>{{40, 40}}));
  Bytes All = Contents(Gz), Back;
  ASSERT_TRUE(zqtest::ZlibDecode(Bytes(All.begin() + 6, All.end()), Back, 31));
  EXPECT_EQ(Back, Bytes(Data.begin() + 10, Data.end()));
}

TEST(GZip, UncompressErrorsKeepDeliveredBytes) {
  const Bytes Data = zqtest::TextBytes(30000, 9);
  TzqGZip Maker(nullptr);
  TMemoryStream GzStream;
  TMemoryStream Src;
  Src.Write(Data.data(), static_cast<int32_t>(Data.size()));
  Src.SetPosition(0);
  Maker.Compress(&Src, &GzStream);
  const Bytes Gz = Contents(GzStream);

  struct {
    Bytes Input;
    int32_t Code;
  } Cases[] = {
      {[&] { Bytes B = Gz; B[B.size() - 6] ^= 1; return B; }(), -103},
      {[&] { Bytes B = Gz; B[B.size() - 1] ^= 1; return B; }(), -104},
      {Bytes(Gz.begin(), Gz.end() - 3), -125},
      {Bytes(Gz.begin(), Gz.begin() + Gz.size() / 2), -125},
  };
  for (const auto& C : Cases) {
    TzqGZip G(nullptr);
    G.SetBatchSize(1000);
    int64_t LastEvent = 0;
    G.SetOnProgress([&](TObject*, int64_t P, int64_t) { LastEvent = P; });
    TMemoryStream In, Out;
    In.Write(C.Input.data(), static_cast<int32_t>(C.Input.size()));
    In.SetPosition(0);
    EXPECT_ZQ_ERROR(G.Uncompress(&In, &Out), C.Code);
    const Bytes Got = Contents(Out);
    EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Data.begin()));
    if (C.Code != -125) {
      EXPECT_EQ(Got, Data);
      // The batch that brought the trailer raised before its progress event.
      EXPECT_LT(LastEvent, static_cast<int64_t>(C.Input.size()));
    }
  }
  // An empty source uncompresses to nothing without an error.
  TzqGZip G(nullptr);
  TMemoryStream Empty, Out;
  G.Uncompress(&Empty, &Out);
  EXPECT_EQ(Out.Size(), 0);
}

TEST(GZip, FlagsLevelsAndStrategies) {
  const Bytes Data = zqtest::TextBytes(40000, 12);
  TzqGZip G(nullptr);
  G.SetFlags(1);
  G.SetCompressionLevel(zqBestCompression);
  EXPECT_EQ(G.DeflateLevel(), 9);
  G.SetDeflateLevel(3);
  EXPECT_EQ(G.CompressionLevel(), zqBestCompression);
  EXPECT_THROW(G.SetDeflateLevel(13), EzqZLibError);
  for (auto S : {csDefault, csFiltered, csHuffman, csRLE, csFixed}) {
    G.SetStrategy(S);
    TMemoryStream Src, Gz, Out;
    Src.Write(Data.data(), static_cast<int32_t>(Data.size()));
    Src.SetPosition(0);
    G.Compress(&Src, &Gz);
    EXPECT_EQ(Gz.Memory()[3], 1);
    Gz.SetPosition(0);
    G.Uncompress(&Gz, &Out);
    EXPECT_EQ(Contents(Out), Data);
  }
}

// The header description travels through Compress and comes back from
// Uncompress; Flags bits without a description still get their fields.
// The header description reaches the member whichever writer compresses.
TEST(GZip, HeaderFieldsRoundTrip) {
  for (int32_t Threads : {1, 2}) {
    TzqGZip G(nullptr);
    TzqGZipHeader H;
    H.HasName = true;
    H.Name = "data.txt";
    H.MTime = 1234567890;
    H.OS = zqGZipOsUnix;
    G.SetHeader(H);
    G.SetFlags(0x10);
    G.SetThreads(Threads);
    TMemoryStream Src, Gz, Out;
    Src.Write("abc", 3);
    Src.SetPosition(0);
    G.Compress(&Src, &Gz);
    EXPECT_EQ(Gz.Memory()[3], 0x18);
    Gz.SetPosition(0);
    G.Uncompress(&Gz, &Out);
    EXPECT_EQ(Contents(Out), (Bytes{'a', 'b', 'c'}));
    ASSERT_TRUE(G.LastHeaderParsed());
    EXPECT_EQ(G.LastHeader().Name, "data.txt");
    EXPECT_TRUE(G.LastHeader().HasComment);
    EXPECT_EQ(G.LastHeader().Comment, "");
    EXPECT_EQ(G.LastHeader().MTime, 1234567890u);
    EXPECT_EQ(G.LastHeader().OS, 3);
  }
}

// Compressing a file onto itself fails before the file is touched.
TEST(GZip, CompressOntoItselfIsRefused) {
  const std::string Dir = zqtest::TempDir();
  const std::string Path = Dir + "/same";
  const Bytes Data = zqtest::TextBytes(5000, 3);
  zqtest::WriteFile(Path, Data);
  TzqGZip G(nullptr);
  EXPECT_THROW(G.Compress(Path, Path), EFCreateError);
  EXPECT_EQ(zqtest::ReadFile(Path), Data);
  // The source was closed again: it can now be written.
  { TFileStream W(Path, fmCreate); }
  EXPECT_THROW(G.Compress(Dir + "/missing", Dir + "/out.gz"), EFOpenError);
  EXPECT_FALSE(std::filesystem::exists(Dir + "/out.gz"));
  std::filesystem::remove_all(Dir);
}

TEST(GZip, ConcatenatedMembersAndTrailingBytes) {
  const Bytes A = zqtest::TextBytes(9000, 1), B = zqtest::TextBytes(5000, 2);
  TzqGZip G(nullptr);
  G.SetBatchSize(777);
  Bytes Gz;
  for (const Bytes* Part : {&A, &B}) {
    TMemoryStream Src, Out;
    Src.Write(Part->data(), static_cast<int32_t>(Part->size()));
    Src.SetPosition(0);
    G.Compress(&Src, &Out);
    const Bytes M = Contents(Out);
    Gz.insert(Gz.end(), M.begin(), M.end());
  }
  Bytes Expected = A;
  Expected.insert(Expected.end(), B.begin(), B.end());
  struct {
    Bytes Tail;
    int64_t Trailing;
    bool NonZero;
  } Cases[] = {{{}, 0, false}, {Bytes(40, 0), 40, false}, {{'x', 'y', 'z'}, 3, true}, {{}, 0, false}};
  for (const auto& C : Cases) {  // the last row shows the report is reset
    Bytes In = Gz;
    In.insert(In.end(), C.Tail.begin(), C.Tail.end());
    TMemoryStream Src, Out;
    Src.Write(In.data(), static_cast<int32_t>(In.size()));
    Src.SetPosition(0);
    G.Uncompress(&Src, &Out);
    EXPECT_EQ(Contents(Out), Expected);
    EXPECT_EQ(G.LastTrailingBytes(), C.Trailing);
    EXPECT_EQ(G.LastTrailingNonZero(), C.NonZero);
  }
}

// Other names for the source, a hard link or a symbolic link, are refused as
// destinations as well.
TEST(GZip, CompressOntoAnotherNameOfTheSource) {
  const std::string Dir = zqtest::TempDir();
  const Bytes Data = zqtest::TextBytes(3000, 5);
  zqtest::WriteFile(Dir + "/src", Data);
  std::filesystem::create_hard_link(Dir + "/src", Dir + "/hard");
  std::filesystem::create_symlink(Dir + "/src", Dir + "/soft");
  TzqGZip G(nullptr);
  for (const char* Name : {"/hard", "/soft"}) {
    EXPECT_THROW(G.Compress(Dir + "/src", Dir + Name), EFCreateError) << Name;
    EXPECT_EQ(zqtest::ReadFile(Dir + "/src"), Data) << Name;
  }
  std::filesystem::remove_all(Dir);
}

TEST(GZip, OwnerFreesComponent) {
  TComponent Owner(nullptr);
  auto* G = new TzqGZip(&Owner);
  EXPECT_EQ(Owner.ComponentCount(), 1);
  EXPECT_EQ(G->Owner(), &Owner);
}

// ------------------------------------------------------------- faults

namespace {

Bytes Prefix(const Bytes& B, int64_t N) { return Bytes(B.begin(), B.begin() + std::min<int64_t>(N, B.size())); }

TMemoryStream* SourceOf(TMemoryStream& M, const Bytes& Data) {
  M.Clear();
  M.Write(Data.data(), static_cast<int32_t>(Data.size()));
  M.SetPosition(0);
  return &M;
}

}  // namespace

// A destination that raises or writes short part-way (a full disk), over
// batch sizes and levels: the operation raises, the destination holds
// exactly the bytes a good run writes up to the failure, and nothing is
// written after it. Under the sanitizers this also shows that nothing reads
// a freed batch.
TEST(GZipFaults, DestinationFailsPartWay) {
  Bytes Data = zqtest::TextBytes(200000, 4);
  const Bytes Noise = zqtest::RandomBytes(100000, 5);
  Data.insert(Data.end(), Noise.begin(), Noise.end());
  for (int32_t Batch : {1000, 8192, 1 << 20}) {
    for (auto Level : {zqNoCompression, zqBestSpeed, zqDefault, zqBestCompression}) {
      TzqGZip G(nullptr);
      G.SetBatchSize(Batch);
      G.SetCompressionLevel(Level);
      TMemoryStream Src, Good;
      G.Compress(SourceOf(Src, Data), &Good);
      const Bytes Full = Contents(Good);
      const int64_t N = static_cast<int64_t>(Full.size());
      for (int64_t Limit : {int64_t{0}, int64_t{5}, int64_t{10}, N / 3, N - 9, N - 1}) {
        for (bool Short : {false, true}) {
          zqtest::TFailingStream Dst(Limit, Short);
          EXPECT_THROW(G.Compress(SourceOf(Src, Data), &Dst), EStreamError) << Batch << " " << Limit;
          EXPECT_EQ(Dst.Failures(), 1) << Batch << " " << Limit;
          EXPECT_EQ(Dst.Contents(), Prefix(Full, Limit)) << Batch << " " << int(Level) << " " << Limit;
        }
      }
    }
  }
}

TEST(GZipFaults, UncompressDestinationFailsPartWay) {
  const Bytes Data = zqtest::TextBytes(100000, 7);
  TzqGZip G(nullptr);
  TMemoryStream Src, Gz;
  G.Compress(SourceOf(Src, Data), &Gz);
  const Bytes Member = Contents(Gz);
  for (int32_t Batch : {1, 7, 8192, 1 << 20}) {
    G.SetBatchSize(Batch);
    for (int64_t Limit : {int64_t{0}, int64_t{1}, int64_t{16384}, int64_t{50001}, int64_t{99999}}) {
      for (bool Short : {false, true}) {
        zqtest::TFailingStream Dst(Limit, Short);
        EXPECT_THROW(G.Uncompress(SourceOf(Src, Member), &Dst), EStreamError) << Batch << " " << Limit;
        EXPECT_EQ(Dst.Failures(), 1);
        EXPECT_EQ(Dst.Contents(), Prefix(Data, Limit)) << Batch << " " << Limit;
      }
    }
  }
}

// A compression that does not complete (the source fails, the progress
// event raises, or the operation is cancelled) passes the error on and leaves
// a member without its end: zlib and our reader report it as cut off, and
// what they decode of it is a prefix of the data. Both writers.
TEST(GZipFaults, IncompleteCompressionLeavesNoCompleteMember) {
  const Bytes Data = zqtest::TextBytes(300000, 8);
  enum TStop { stSource, stEventRaises, stCancel };
  for (TStop Stop : {stSource, stEventRaises, stCancel}) {
    for (int32_t Batch : {1000, 8192}) {
      for (auto Level : {zqNoCompression, zqDefault}) {
        for (int64_t At : {0, 1, 5000, 250000}) {
          for (int32_t Threads : {1, 3}) {
            if (Stop != stSource && At == 0) continue;  // no event before the first batch
            TzqGZip G(nullptr);
            G.SetBatchSize(Batch);
            G.SetCompressionLevel(Level);
            G.SetThreads(Threads);
            G.SetOnProgress([&](TObject*, int64_t Done, int64_t) {
              if (Done < At) return;
              if (Stop == stEventRaises) throw std::runtime_error("stop");
              if (Stop == stCancel) G.Cancel();
            });
            zqtest::TFailingSource Src(Data, Stop == stSource ? At : INT64_MAX);
            TMemoryStream Dst;
            const std::string Where = std::to_string(Stop) + " " + std::to_string(Batch) + " " + std::to_string(At) +
                                      " " + std::to_string(Threads);
            switch (Stop) {
              case stSource: EXPECT_THROW(G.Compress(&Src, &Dst), EStreamError) << Where; break;
              case stEventRaises: EXPECT_THROW(G.Compress(&Src, &Dst), std::runtime_error) << Where; break;
              case stCancel: EXPECT_ZQ_ERROR(G.Compress(&Src, &Dst), -128) << Where; break;
            }
            Bytes Back;
            EXPECT_FALSE(zqtest::ZlibDecode(Contents(Dst), Back, 31)) << Where;
            TMemoryStream Out;
            Dst.SetPosition(0);
            G.SetOnProgress(nullptr);
            EXPECT_ZQ_ERROR(G.Uncompress(&Dst, &Out), -125) << Where;
            const Bytes Got = Contents(Out);
            EXPECT_TRUE(Got.size() <= Data.size() && std::equal(Got.begin(), Got.end(), Data.begin())) << Where;
          }
        }
      }
    }
  }
}

// By file name, the destination takes its name only when the member is
// complete: a cancelled compression leaves no file, or the old one unchanged.
TEST(GZipFaults, IncompleteCompressionLeavesNoFileByName) {
  const std::string Dir = zqtest::TempDir();
  const Bytes Data = zqtest::TextBytes(200000, 4);
  zqtest::WriteFile(Dir + "/src", Data);
  const Bytes Old = {'o', 'l', 'd'};
  for (bool Existing : {false, true}) {
    if (Existing) zqtest::WriteFile(Dir + "/out.gz", Old);
    TzqGZip G(nullptr);
    G.SetOnProgress([&](TObject*, int64_t, int64_t) { G.Cancel(); });
    EXPECT_ZQ_ERROR(G.Compress(Dir + "/src", Dir + "/out.gz"), -128);
    EXPECT_EQ(std::filesystem::exists(Dir + "/out.gz"), Existing);
    if (Existing) {
      EXPECT_EQ(zqtest::ReadFile(Dir + "/out.gz"), Old);
    }
    // Nothing else was left in the folder either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir), std::filesystem::directory_iterator()),
              Existing ? 2 : 1);
    // The next operation starts uncancelled and replaces the old file.
    G.SetOnProgress(nullptr);
    G.Compress(Dir + "/src", Dir + "/out.gz");
    Bytes Back;
    ASSERT_TRUE(zqtest::ZlibDecode(zqtest::ReadFile(Dir + "/out.gz"), Back, 31));
    EXPECT_EQ(Back, Data);
    std::filesystem::remove(Dir + "/out.gz");
  }
  std::filesystem::remove_all(Dir);
}

TEST(GZipFaults, MisuseRaises) {
  TzqGZip G(nullptr);
  TMemoryStream A, B;
  EXPECT_THROW(G.SetCompressionLevel(static_cast<TzqCompressionLevel>(7)), EzqZLibError);
  EXPECT_EQ(G.CompressionLevel(), zqDefault);
  EXPECT_EQ(G.DeflateLevel(), -1);
  EXPECT_THROW(G.SetStrategy(static_cast<TzqCompressionStrategy>(9)), EzqZLibError);
  EXPECT_EQ(G.Strategy(), csDefault);
  EXPECT_THROW(G.SetBatchSize(-5), EzqZLibError);
  EXPECT_EQ(G.BatchSize(), 8192);
  for (int32_t Threads : {-1, TzqParallelGZipDeflateStream::MaxThreads + 1}) EXPECT_THROW(G.SetThreads(Threads), EzqZLibError);
  EXPECT_EQ(G.Threads(), 1);
  for (int32_t Size : {-1, 1, 32767, TzqParallelGZipDeflateStream::MaxBlockSize + 1})
    EXPECT_THROW(G.SetBlockSize(Size), EzqZLibError);
  EXPECT_EQ(G.BlockSize(), 0);
  EXPECT_THROW(G.Compress(nullptr, &B), EzqZLibError);
  EXPECT_THROW(G.Compress(&A, nullptr), EzqZLibError);
  EXPECT_THROW(G.Uncompress(nullptr, &B), EzqZLibError);
  EXPECT_THROW(G.Uncompress(&A, nullptr), EzqZLibError);
  EXPECT_EQ(B.Size(), 0);
}

// Threads 1 (the default) without a block size keeps the single stream;
// any other count (0: one per processor, even where that is one) or a block
// size gives the blocked member, whose bytes depend on the block size
// alone. A destination failing part-way fails the blocked member as it
// fails the single stream: nothing written after the failure.
TEST(GZip, ThreadsAndBlockSizeChooseTheMember) {
  Bytes Data = zqtest::TextBytes(500000, 10);
  const Bytes Noise = zqtest::RandomBytes(100000, 11);
  Data.insert(Data.end(), Noise.begin(), Noise.end());
  auto Single = [&] {
    TMemoryStream Out;
    TzqGZipDeflateStream S(&Out, zqDefault, csDefault, 0);
    S.Write(Data.data(), static_cast<int32_t>(Data.size()));
    S.Finish();
    return Contents(Out);
  };
  auto Blocked = [&](int32_t BlockSize) {
    TMemoryStream Out;
    TzqParallelGZipDeflateStream S(&Out, zqDefault, csDefault, 0, 1, BlockSize);
    S.Write(Data.data(), static_cast<int32_t>(Data.size()));
    S.Finish();
    return Contents(Out);
  };
  const Bytes Members[] = {Single(), Blocked(TzqParallelGZipDeflateStream::DefaultBlockSize), Blocked(64 * 1024)};
  const struct {
    int32_t Threads, BlockSize;
    int Member;
  } Cases[] = {{1, 0, 0}, {0, 0, 1}, {2, 0, 1}, {3, 0, 1}, {0, 64 * 1024, 2}, {1, 64 * 1024, 2}, {2, 64 * 1024, 2}};
  for (const auto& C : Cases) {
    TzqGZip G(nullptr);
    G.SetThreads(C.Threads);
    G.SetBlockSize(C.BlockSize);
    std::vector<int64_t> Events;
    G.SetOnProgress([&](TObject*, int64_t Proceed, int64_t) { Events.push_back(Proceed); });
    TMemoryStream Src, Dst;
    G.Compress(SourceOf(Src, Data), &Dst);
    const Bytes& Expected = Members[C.Member];
    EXPECT_EQ(Contents(Dst), Expected) << C.Threads << " " << C.BlockSize;
    EXPECT_EQ(Events.size(), (Data.size() + 8191) / 8192);
    const int64_t N = static_cast<int64_t>(Expected.size());
    for (int64_t Limit : {int64_t{5}, N / 2, N - 1}) {
      zqtest::TFailingStream Failing(Limit);
      EXPECT_THROW(G.Compress(SourceOf(Src, Data), &Failing), EStreamError) << C.Threads << " " << Limit;
      EXPECT_EQ(Failing.Failures(), 1);
      EXPECT_EQ(Failing.Contents(), Prefix(Expected, Limit)) << C.Threads << " " << Limit;
    }
  }
  Bytes Back;
  EXPECT_TRUE(zqtest::ZlibDecode(Members[1], Back, 31));
  EXPECT_EQ(Back, Data);
}

// A pipe has no size: it is read to its end and progress reports a total of
// -1.
TEST(GZip, CompressFromAPipe) {
  const Bytes Data = zqtest::TextBytes(40000, 9);
  int Fd[2];
  ASSERT_EQ(::pipe(Fd), 0);
  ASSERT_EQ(::write(Fd[1], Data.data(), Data.size()), static_cast<ssize_t>(Data.size()));
  ::close(Fd[1]);
  THandleStream In(Fd[0], "pipe");
  EXPECT_EQ(In.Size(), -1);
  EXPECT_EQ(In.Position(), 0);
  TzqGZip G(nullptr);
  std::vector<int64_t> Totals;
  G.SetOnProgress([&](TObject*, int64_t, int64_t T) { Totals.push_back(T); });
  TMemoryStream Gz;
  G.Compress(&In, &Gz);
  EXPECT_EQ(In.Position(), static_cast<int64_t>(Data.size()));
  EXPECT_THROW(In.Seek(0, soBeginning), EStreamError);
  ::close(Fd[0]);
  Bytes Back;
  ASSERT_TRUE(zqtest::ZlibDecode(Contents(Gz), Back, 31));
  EXPECT_EQ(Back, Data);
  ASSERT_FALSE(Totals.empty());
  EXPECT_EQ(Totals.back(), -1);
}
