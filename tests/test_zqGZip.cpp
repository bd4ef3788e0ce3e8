#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "testutil.h"
#include "zqDeflate.h"
#include "zqGZip.h"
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
    try {
      G.Uncompress(&In, &Out);
      FAIL() << C.Code;
    } catch (const EzqZLibError& E) {
      EXPECT_EQ(E.ErrorCode(), C.Code);
    }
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
  EXPECT_THROW(G.SetDeflateLevel(10), EzqZLibError);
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
TEST(GZip, HeaderFieldsRoundTrip) {
  TzqGZip G(nullptr);
  TzqGZipHeader H;
  H.HasName = true;
  H.Name = "data.txt";
  H.MTime = 1234567890;
  H.OS = zqGZipOsUnix;
  G.SetHeader(H);
  G.SetFlags(0x10);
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
