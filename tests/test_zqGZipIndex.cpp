#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "testutil.h"
#include "zqChecksum.h"
#include "zqGZipIndex.h"
#include "zqGZipReadStream.h"
#include "zqOneShot.h"
#include "zqParallelGZipReader.h"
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

void Append(Bytes& To, const Bytes& From) { To.insert(To.end(), From.begin(), From.end()); }

// A member holding Data (at most 65535 bytes) in one final stored block.
Bytes StoredMember(const Bytes& Data) {
  const uint32_t N = static_cast<uint32_t>(Data.size());
  Bytes M = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 1};
  for (uint32_t V : {N, N ^ 0xFFFF}) M.insert(M.end(), {static_cast<uint8_t>(V), static_cast<uint8_t>(V >> 8)});
  Append(M, Data);
  for (uint32_t V : {Crc32Update(0, Data.data(), Data.size()), N})
    for (int Shift = 0; Shift < 32; Shift += 8) M.push_back(static_cast<uint8_t>(V >> Shift));
  return M;
}

// Text with stretches of random letters: compresses about 3:1 in blocks of
// some tens of KiB, so there are many block boundaries to take points at.
Bytes MixedText(size_t N, uint32_t Seed) {
  const Bytes Text = zqtest::TextBytes(N, Seed);
  Bytes Out(Text);
  std::mt19937 Rnd(Seed);
  for (size_t I = 0; I < N; I += 1500)
    for (size_t K = I; K < std::min(N, I + 700); ++K) Out[K] = static_cast<uint8_t>('a' + Rnd() % 26);
  return Out;
}

struct TSample {
  Bytes Plain;
  Bytes Gz;
};

// Four members of different kinds (text at two levels, random bytes that
// end up in stored blocks, an empty member), from zlib and from us, and
// trailing zeros.
const TSample& Members() {
  static const TSample S = [] {
    TSample R;
    const Bytes Parts[] = {MixedText(900000, 1), zqtest::RandomBytes(200000, 2), {}, MixedText(700000, 3)};
    const int32_t Levels[] = {6, 1, 6, 9};
    for (int I = 0; I < 4; ++I) {
      Append(R.Plain, Parts[I]);
      Append(R.Gz, I == 0 || I == 3 ? zqtest::ZlibEncode(Parts[I], Levels[I], 31) : GZipOf(Parts[I], Levels[I]));
    }
    R.Gz.insert(R.Gz.end(), 5, 0);
    return R;
  }();
  return S;
}

TMemoryStream* StreamOf(TMemoryStream& M, const Bytes& B) {
  M.Clear();
  if (!B.empty()) M.Write(B.data(), static_cast<int32_t>(B.size()));
  M.SetPosition(0);
  return &M;
}

Bytes Saved(const TzqGZipIndex& Index) {
  TMemoryStream M;
  Index.SaveToStream(&M);
  return Bytes(M.Memory(), M.Memory() + M.Size());
}

// Seeks to random offsets from every origin and reads a random length,
// comparing with the original; also at the end and past it.
void CheckRandomReads(TzqGZipReadStream& R, const Bytes& Plain, uint32_t Seed) {
  std::mt19937 Rnd(Seed);
  const int64_t Size = static_cast<int64_t>(Plain.size());
  Bytes Buf(70000);
  for (int I = 0; I < 60; ++I) {
    const int64_t Target = static_cast<int64_t>(Rnd() % (Plain.size() + 1));
    const int Origin = static_cast<int>(Rnd() % 3);
    int64_t Got;
    if (Origin == 0) Got = R.Seek(Target, soBeginning);
    else if (Origin == 1) Got = R.Seek(Target - R.Position(), soCurrent);
    else Got = R.Seek(Target - Size, soEnd);
    ASSERT_EQ(Got, Target) << I;
    const int32_t Want = static_cast<int32_t>(Rnd() % Buf.size());
    const int32_t N = R.Read(Buf.data(), Want);
    ASSERT_EQ(N, static_cast<int32_t>(std::min<int64_t>(Want, Size - Target))) << Target;
    ASSERT_TRUE(std::equal(Buf.begin(), Buf.begin() + N, Plain.begin() + Target)) << Target;
  }
  EXPECT_EQ(R.Seek(0, soEnd), Size);
  EXPECT_EQ(R.Read(Buf.data(), 10), 0);
  EXPECT_EQ(R.Seek(Size + 12345, soBeginning), Size);  // stops at the end
  EXPECT_EQ(R.Read(Buf.data(), 10), 0);
  EXPECT_EQ(R.Seek(-3, soEnd), Size - 3);
  ASSERT_EQ(R.Read(Buf.data(), 10), 3);
  EXPECT_TRUE(std::equal(Buf.begin(), Buf.begin() + 3, Plain.end() - 3));
  EXPECT_EQ(R.Seek(0, soBeginning), 0);
  EXPECT_EQ(R.Read(Buf.data(), 100), 100);
  EXPECT_TRUE(std::equal(Buf.begin(), Buf.begin() + 100, Plain.begin()));
  EXPECT_ZQ_ERROR(R.Seek(-1, soBeginning), -106);
}

}  // namespace

// Points in every member, at block boundaries and member starts; the index
// saved and loaded gives the same bytes; reads anywhere match the original.
TEST(GZipIndex, BuildsSavesLoadsAndReadsAnywhere) {
  const TSample& S = Members();
  TMemoryStream Src;
  TzqGZipIndex Index;
  Index.Build(StreamOf(Src, S.Gz), 65536);
  EXPECT_EQ(Index.UncompressedSize(), static_cast<int64_t>(S.Plain.size()));
  EXPECT_EQ(Index.CompressedSize(), static_cast<int64_t>(S.Gz.size()));
  EXPECT_EQ(Index.MemberCount(), 4);
  ASSERT_GE(Index.Count(), 15);
  bool SeenMember[4] = {}, SeenBoundary = false;
  for (int32_t I = 0; I < Index.Count(); ++I) {
    const auto& P = Index.Point(I);
    SeenMember[P.Member] = true;
    SeenBoundary |= !P.MemberStart;
    if (I > 0) {
      EXPECT_GE(P.Uncompressed - Index.Point(I - 1).Uncompressed, 65536);
    }
    EXPECT_EQ(Index.Find(P.Uncompressed), I);
    EXPECT_EQ(Index.Find(P.Uncompressed + 1), I);
  }
  EXPECT_TRUE(SeenMember[0] && SeenMember[1] && SeenMember[3] && SeenBoundary);

  const Bytes File = Saved(Index);
  TMemoryStream M;
  TzqGZipIndex Loaded;
  Loaded.LoadFromStream(StreamOf(M, File));
  EXPECT_EQ(Saved(Loaded), File);

  // The history of every point, as the index gives it, agrees with the
  // data wherever it is kept (the rest was never needed and reads as 0).
  Bytes History(TzqGZipIndex::HistorySize);
  for (int32_t I = 0; I < Loaded.Count(); ++I) {
    const auto& P = Loaded.Point(I);
    Loaded.GetHistory(I, History.data());
    for (int32_t K = 0; K < P.HistoryLength; ++K) {
      const uint8_t Real = S.Plain[static_cast<size_t>(P.Uncompressed - P.HistoryLength + K)];
      ASSERT_TRUE(History[static_cast<size_t>(K)] == Real || History[static_cast<size_t>(K)] == 0);
    }
  }

  TzqGZipReadStream R(StreamOf(Src, S.Gz), &Loaded);
  EXPECT_EQ(R.Size(), static_cast<int64_t>(S.Plain.size()));
  CheckRandomReads(R, S.Plain, 1);
  Bytes Buf(100);
  R.Seek(-10, soEnd);
  EXPECT_EQ(R.Read(Buf.data(), 100), 10);
  EXPECT_EQ(R.MemberCount(), 4);  // counted from the point the reading started at
  EXPECT_EQ(R.TrailingBytes(), 5);
  // Every point used passed its checks (the CRCs of the compressed bytes
  // before it among them): the reads went through the index.
  EXPECT_EQ(R.IndexProblem(), "");

  // Members of 60000 bytes in one stored block each: no block boundary
  // inside, so the member starts a spacing past the point before become
  // points (every other one).
  Bytes Stored, StoredPlain;
  for (uint32_t K = 0; K < 5; ++K) {
    const Bytes Part = zqtest::RandomBytes(60000, 20 + K);
    Append(StoredPlain, Part);
    Append(Stored, StoredMember(Part));
  }
  TzqGZipIndex Starts;
  Starts.Build(StreamOf(Src, Stored), 65536);
  ASSERT_EQ(Starts.Count(), 3);
  for (int32_t I = 0; I < 3; ++I) {
    EXPECT_TRUE(Starts.Point(I).MemberStart);
    EXPECT_EQ(Starts.Point(I).Member, 2 * I);
    EXPECT_EQ(Starts.Point(I).Uncompressed, 120000 * I);
  }
  TzqGZipReadStream RS(StreamOf(Src, Stored), &Starts);
  CheckRandomReads(RS, StoredPlain, 4);

  // A source whose gzip data starts further in: the index is relative to
  // where building started.
  Bytes Shifted = S.Gz;
  Shifted.insert(Shifted.begin(), 1000, 'x');
  TMemoryStream Src2;
  StreamOf(Src2, Shifted)->SetPosition(1000);
  TzqGZipIndex Index2;
  Index2.Build(&Src2, 65536);
  Src2.SetPosition(1000);
  TzqGZipReadStream R2(&Src2, &Index2);
  CheckRandomReads(R2, S.Plain, 2);
}

// Without an index, a reader over a seekable source records points as it
// reads, so it goes back and to the end too; the header is there whichever
// way it got to its position.
TEST(GZipIndex, ReaderWithoutIndexSeeksBack) {
  Bytes Plain = zqtest::TextBytes(9000000, 4);
  Append(Plain, zqtest::RandomBytes(300000, 5));
  TzqGZipHeader H;
  H.HasName = true;
  H.Name = "n.txt";
  TMemoryStream Gz;
  {
    TzqGZipDeflateStream W(&Gz, 6, csDefault, 0, H);
    W.Write(Plain.data(), static_cast<int32_t>(Plain.size()));
    W.Finish();
  }
  Gz.SetPosition(0);
  TzqGZipReadStream R(&Gz);
  EXPECT_EQ(R.Size(), -1);
  EXPECT_EQ(R.Seek(5000000, soBeginning), 5000000);
  EXPECT_EQ(R.Header().Name, "n.txt");
  CheckRandomReads(R, Plain, 3);
  EXPECT_EQ(R.Size(), static_cast<int64_t>(Plain.size()));
}

// Every damaged byte, every cut, another format: refused on load.
TEST(GZipIndex, DamagedOrForeignIndexRefused) {
  const Bytes Gz = zqtest::ZlibEncode(MixedText(300000, 6), 6, 31);
  TMemoryStream Src;
  TzqGZipIndex Index;
  Index.Build(StreamOf(Src, Gz), 32768);
  const Bytes File = Saved(Index);
  ASSERT_GT(Index.Count(), 3);
  auto Refused = [](const Bytes& B) {
    TMemoryStream M;
    TzqGZipIndex I;
    try {
      I.LoadFromStream(StreamOf(M, B));
    } catch (const EzqGZipIndexError& E) {
      EXPECT_EQ(I.Count(), 0);
      return E.Message();
    }
    return std::string();
  };
  for (size_t At = 0; At < File.size(); At += (At < 1000 ? 1 : 97)) {
    Bytes Bad = File;
    Bad[At] ^= static_cast<uint8_t>(1 + At % 255);
    const std::string Why = Refused(Bad);
    ASSERT_FALSE(Why.empty()) << At;
  }
  for (size_t Cut : {size_t(0), size_t(5), size_t(64), File.size() / 2, File.size() - 1})
    EXPECT_EQ(Refused(Bytes(File.begin(), File.begin() + static_cast<ptrdiff_t>(Cut))), "Index damaged") << Cut;
  EXPECT_EQ(Refused(Gz), "Not a zq gzip index");
  Bytes Later = File, Earlier = File;
  Later[8] = 3;
  EXPECT_EQ(Refused(Later), "Index version not supported");
  Earlier[8] = 1;
  EXPECT_EQ(Refused(Earlier), "Index version 1 is no longer read: build the index again");
  // Misuse.
  EXPECT_ZQ_ERROR(Index.Build(&Src, 1000), -106);
  EXPECT_ZQ_ERROR(TzqGZipIndex().SaveToStream(&Src), -109);
}

// An index used with other data is refused before anything is read; a
// member's CRC is checked even when reading started at a point inside it.
TEST(GZipIndex, OtherDataRefusedAndCrcCheckedFromAPoint) {
  const TSample& S = Members();
  TMemoryStream Src;
  TzqGZipIndex Index;
  Index.Build(StreamOf(Src, S.Gz), 65536);
  Bytes Longer = S.Gz, OtherTrailer = S.Gz;
  Longer.push_back(0);
  OtherTrailer[S.Gz.size() - 5 - 8] ^= 1;  // the last member's CRC
  const Bytes Other = GZipOf(zqtest::TextBytes(100000, 9));
  for (const Bytes* B : std::initializer_list<const Bytes*>{&Longer, &OtherTrailer, &Other}) {
    TMemoryStream M;
    try {
      TzqGZipReadStream R(StreamOf(M, *B), &Index);
      ADD_FAILURE() << "accepted";
    } catch (const EzqGZipIndexError& E) {
      EXPECT_EQ(E.Message(), "Index does not match the data");
    }
  }

  // The first member's stored CRC is damaged: same size, same last trailer.
  const Bytes First = zqtest::ZlibEncode(MixedText(900000, 1), 6, 31);
  Bytes BadCrc = S.Gz;
  BadCrc[First.size() - 8] ^= 0x40;
  TMemoryStream M;
  TzqGZipReadStream R(StreamOf(M, BadCrc), &Index);
  int32_t Inside = -1;
  for (int32_t I = 0; I < Index.Count(); ++I)
    if (!Index.Point(I).MemberStart && Index.Point(I).Member == 0 && Index.Point(I).Uncompressed > 500000) Inside = I;
  ASSERT_GE(Inside, 0);
  const int64_t From = Index.Point(Inside).Uncompressed + 10;
  ASSERT_EQ(R.Seek(From, soBeginning), From);
  Bytes Buf(900000);
  EXPECT_EQ(R.Read(Buf.data(), static_cast<int32_t>(Buf.size())), 900000 - From);  // to the member's end
  EXPECT_ZQ_ERROR(R.Read(Buf.data(), 1), -103);
  // A point past the damage: the compressed bytes before it are not the
  // ones recorded, so the index is set aside and decoding from the start
  // meets the damaged CRC.
  EXPECT_ZQ_ERROR(R.Seek(1200000, soBeginning), -103);
  EXPECT_NE(R.IndexProblem(), "");
}

// Damaged data found while reading from a point raises as the readers do.
TEST(GZipIndex, BuildRaisesTheReadersErrors) {
  const Bytes Gz = GZipOf(zqtest::TextBytes(200000, 7));
  struct {
    Bytes In;
    int32_t Code;
  } Cases[] = {{Bytes(Gz.begin(), Gz.end() - 3), -125}, {Bytes(50, 'x'), -126}, {{}, 0}};
  for (const auto& C : Cases) {
    TMemoryStream Src;
    TzqGZipIndex Index;
    EXPECT_ZQ_ERROR(Index.Build(StreamOf(Src, C.In), 32768), C.Code);
    if (C.Code == 0) {
      EXPECT_EQ(Index.Count(), 0);  // no member, no point
      TzqGZipReadStream R(StreamOf(Src, C.In), &Index);
      uint8_t B[4];
      EXPECT_EQ(R.Read(B, 4), 0);
      EXPECT_EQ(R.Seek(0, soEnd), 0);
    }
  }
}

namespace {

// The file's closing CRC-32 made to agree with what precedes it, as a
// writer that got a field wrong would leave it.
Bytes WithCrc(Bytes File) {
  const uint32_t Crc = Crc32Update(0, File.data(), File.size() - 4);
  for (int K = 0; K < 4; ++K) File[File.size() - 4 + static_cast<size_t>(K)] = static_cast<uint8_t>(Crc >> (8 * K));
  return File;
}

constexpr size_t HeaderBytes = 64, RecordBytes = 60;

uint64_t GetLE(const Bytes& B, size_t At, int Width) {
  uint64_t V = 0;
  for (int K = Width - 1; K >= 0; --K) V = V << 8 | B[At + static_cast<size_t>(K)];
  return V;
}
void SetLE(Bytes& B, size_t At, int Width, uint64_t V) {
  for (int K = 0; K < Width; ++K) B[At + static_cast<size_t>(K)] = static_cast<uint8_t>(V >> (8 * K));
}
uint64_t GetBE(const Bytes& B, size_t At, int Width = 8) {
  uint64_t V = 0;
  for (int K = 0; K < Width; ++K) V = V << 8 | B[At + static_cast<size_t>(K)];
  return V;
}
void SetBE(Bytes& B, size_t At, int Width, uint64_t V) {
  for (int K = 0; K < Width; ++K) B[At + static_cast<size_t>(Width - 1 - K)] = static_cast<uint8_t>(V >> (8 * K));
}

// What became of an index: refused on load, refused by the reader's check
// of the data, set aside while reading, or used. Reads through it at
// Targets, at the end and of the size must give the data's bytes whatever
// became of it.
enum TFate { fLoad, fCheck, fRead, fUsed };

TFate ReadThrough(const Bytes& File, const Bytes& Gz, const Bytes& Plain, const std::vector<int64_t>& Targets,
                  const std::string& Name, TzqGZipIndexFormat Format = gifZq) {
  TMemoryStream M, Src;
  TzqGZipIndex Index;
  try {
    Index.LoadFromStream(StreamOf(M, File), Format);
  } catch (const EzqGZipIndexError&) {
    return fLoad;
  }
  std::unique_ptr<TzqGZipReadStream> R;
  try {
    R = std::make_unique<TzqGZipReadStream>(StreamOf(Src, Gz), &Index);
  } catch (const EzqGZipIndexError& E) {
    EXPECT_EQ(E.Message(), "Index does not match the data") << Name;
    return fCheck;
  }
  const int64_t Size = static_cast<int64_t>(Plain.size());
  Bytes Buf(4000);
  for (const int64_t T : Targets) {
    const int64_t At = std::clamp<int64_t>(T, 0, Size);
    EXPECT_EQ(R->Seek(At, soBeginning), At) << Name;
    const int32_t N = R->Read(Buf.data(), static_cast<int32_t>(Buf.size()));
    EXPECT_EQ(N, std::min<int64_t>(4000, Size - At)) << Name;
    EXPECT_TRUE(std::equal(Buf.begin(), Buf.begin() + N, Plain.begin() + At)) << Name << " at " << At;
  }
  // Setting the index aside while asked for the size keeps the position.
  const int64_t Here = R->Position();
  const int64_t Claimed = R->Size();  // unknown once the index is set aside
  EXPECT_TRUE(Claimed == Size || (Claimed == -1 && !R->IndexProblem().empty())) << Name;
  const int32_t More = R->Read(Buf.data(), 100);
  EXPECT_EQ(More, std::min<int64_t>(100, Size - Here)) << Name;
  EXPECT_TRUE(std::equal(Buf.begin(), Buf.begin() + More, Plain.begin() + Here)) << Name;
  EXPECT_EQ(R->Seek(-3000, soEnd), Size - 3000) << Name;
  EXPECT_EQ(R->Read(Buf.data(), 4000), 3000) << Name;
  EXPECT_TRUE(std::equal(Buf.begin(), Buf.begin() + 3000, Plain.end() - 3000)) << Name;
  return R->IndexProblem().empty() ? fUsed : fRead;
}

}  // namespace

// Every field of an index altered, the file's CRC made to agree each time:
// the change is found (on load, by the check against the data, or when the
// point is first used) and reading gives the data's bytes all the same.
TEST(GZipIndex, AlteredIndexNeverGivesWrongBytes) {
  const TSample& S = Members();
  TMemoryStream Src;
  TzqGZipIndex Index;
  Index.Build(StreamOf(Src, S.Gz), 65536);
  const Bytes File = Saved(Index);
  ASSERT_EQ(WithCrc(File), File);
  // A block boundary well inside the first member, with points of the
  // same member on both sides, and the last point, in the last member.
  int32_t Mid = -1;
  for (int32_t I = 1; I + 1 < Index.Count() && Mid < 0; ++I) {
    const auto& P = Index.Point(I);
    if (!P.MemberStart && P.Member == 0 && P.MemberSize > 65536 && Index.Point(I + 1).Member == 0 &&
        !Index.Point(I - 1).MemberStart)
      Mid = I;
  }
  const int32_t Last = Index.Count() - 1;
  ASSERT_GE(Mid, 0);
  ASSERT_EQ(Index.Point(Last).Member, 3);
  ASSERT_FALSE(Index.Point(Last).MemberStart);

  enum TChange : uint8_t { cAdd, cXor, cSet };
  struct TCase {
    const char* Name;
    int32_t Point;  // -1: the header
    size_t Offset;  // in the header or the point's record
    int Width;
    TChange How;
    int64_t Value;
    size_t AlsoOffset = 0;  // a second field changed the same way (0: none)
  };
  const int64_t Huge = INT64_MAX;
  const TCase Cases[] = {
      {"point count +1", -1, 12, 4, cAdd, 1},
      {"point count -1", -1, 12, 4, cAdd, -1},
      {"spacing doubled", -1, 16, 8, cAdd, 65536},
      {"compressed size +1", -1, 24, 8, cAdd, 1},
      {"compressed size -1", -1, 24, 8, cAdd, -1},
      {"uncompressed size +1", -1, 32, 8, cAdd, 1},
      {"uncompressed size -1", -1, 32, 8, cAdd, -1},
      {"uncompressed size 2^63-1", -1, 32, 8, cSet, Huge},
      {"last trailer offset +1", -1, 40, 8, cAdd, 1},
      {"last trailer offset -1", -1, 40, 8, cAdd, -1},
      {"last trailer's CRC", -1, 48, 4, cXor, 1},
      {"last trailer's ISIZE", -1, 52, 4, cXor, 1},
      {"member count +1", -1, 56, 4, cAdd, 1},
      {"member count -1", -1, 56, 4, cAdd, -1},
      {"first header size +1", -1, 60, 4, cAdd, 1},
      {"first header size -1", -1, 60, 4, cAdd, -1},
      {"first member start moved a byte", 0, 8, 8, cAdd, 8},
      {"output offset +1", Mid, 0, 8, cAdd, 1},
      {"output offset -1", Mid, 0, 8, cAdd, -1},
      {"output offset +1 with the member's output before it", Mid, 0, 8, cAdd, 1, 16},
      {"output offset -1 with the member's output before it", Mid, 0, 8, cAdd, -1, 16},
      {"last point's output offset +1 with its member's", Last, 0, 8, cAdd, 1, 16},
      {"output offset that of the point before", Mid, 0, 8, cSet, Index.Point(Mid - 1).Uncompressed},
      {"bit offset that of the point before", Mid, 8, 8, cSet, Index.Point(Mid - 1).CompressedBits},
      {"bit offset past the data", Last, 8, 8, cSet, static_cast<int64_t>(S.Gz.size()) * 8 + 3},
      {"bit offset +1", Mid, 8, 8, cAdd, 1},
      {"bit offset -1", Mid, 8, 8, cAdd, -1},
      {"last point's bit offset +1", Last, 8, 8, cAdd, 1},
      {"bit offset +8", Mid, 8, 8, cAdd, 8},
      {"member's output before the point +1", Mid, 16, 8, cAdd, 1},
      {"member number +1", Mid, 24, 4, cAdd, 1},
      {"last point's member number -1", Last, 24, 4, cAdd, -1},
      {"kind", Mid, 28, 4, cXor, 1},
      {"member CRC", Mid, 32, 4, cXor, 1},
      {"last point's member CRC", Last, 32, 4, cXor, 0x80},
      {"history length -1", Mid, 36, 4, cAdd, -1},
      {"stored history size +1", Mid, 40, 4, cAdd, 1},
      {"stored history size -1", Mid, 40, 4, cAdd, -1},
      {"history CRC", Mid, 44, 4, cXor, 1},
      {"input check", Mid, 48, 4, cXor, 1},
      {"output check", Mid, 52, 4, cXor, 1},
      {"last point's output check", Last, 52, 4, cXor, 1},
      {"segment check", Mid, 56, 4, cXor, 1},
      {"last point's segment check", Last, 56, 4, cXor, 0x100},
      {"first point's segment check", 0, 56, 4, cXor, 1},
      {"point count 2^31-1", -1, 12, 4, cSet, INT32_MAX},
      {"member count 2^31-1", -1, 56, 4, cSet, INT32_MAX},
      {"compressed size 2^62", -1, 24, 8, cSet, int64_t{1} << 62},
  };
  for (const TCase& C : Cases) {
    Bytes Bad = File;
    const size_t Base = C.Point < 0 ? 0 : HeaderBytes + RecordBytes * static_cast<size_t>(C.Point);
    auto Change = [&](size_t Offset) {
      const uint64_t V = GetLE(Bad, Base + Offset, C.Width);
      const auto D = static_cast<uint64_t>(C.Value);
      SetLE(Bad, Base + Offset, C.Width, C.How == cAdd ? V + D : C.How == cXor ? V ^ D : D);
    };
    Change(C.Offset);
    if (C.AlsoOffset != 0) Change(C.AlsoOffset);
    std::vector<int64_t> Targets = {0, 5000};
    if (C.Point >= 0) {
      const int64_t U = Index.Point(C.Point).Uncompressed;
      Targets.insert(Targets.end(), {U, U + 1, U + 777, U + 40000});
    }
    const TFate Fate = ReadThrough(WithCrc(Bad), S.Gz, S.Plain, Targets, C.Name);
    EXPECT_NE(Fate, fUsed) << C.Name;
  }

  // A history with other bytes of the same length, stored again: found by
  // its CRC, or, with that made to agree too, by the output it decodes to.
  size_t StoredAt = HeaderBytes + RecordBytes * static_cast<size_t>(Index.Count());
  for (int32_t I = 0; I < Mid; ++I) StoredAt += GetLE(File, HeaderBytes + RecordBytes * static_cast<size_t>(I) + 40, 4);
  const size_t Record = HeaderBytes + RecordBytes * static_cast<size_t>(Mid);
  const size_t StoredSize = GetLE(File, Record + 40, 4);
  const Bytes History = DeflateDecompress(std::span<const uint8_t>(File.data() + StoredAt, StoredSize));
  ASSERT_EQ(History.size(), 32768u);
  // Kept bytes are those the 32 KiB after the point use; one farther back
  // may first be used well after the point, so single kept bytes spread
  // over the history are changed with the CRC made to agree.
  std::vector<size_t> Kept;
  for (size_t K = 0; K < History.size(); ++K)
    if (History[K] != 0) Kept.push_back(K);
  ASSERT_GE(Kept.size(), 8u);
  struct THistoryCase {
    std::string Name;
    std::vector<size_t> Changed;
    bool CrcToo;
  };
  std::vector<THistoryCase> HistoryCases = {{"one byte", {Kept.back()}, false},
                                            {"every kept byte", Kept, false},
                                            {"every kept byte, its CRC made to agree", Kept, true}};
  for (size_t K = 0; K < 8; ++K) {
    const size_t At = Kept[K * Kept.size() / 8];
    HistoryCases.push_back({"byte " + std::to_string(At) + ", its CRC made to agree", {At}, true});
  }
  for (const THistoryCase& C : HistoryCases) {
    Bytes Other = History;
    for (const size_t K : C.Changed) Other[K] ^= 0x20;
    const Bytes Stored = DeflateCompress(Other, 1);
    Bytes Bad(File.begin(), File.begin() + static_cast<ptrdiff_t>(StoredAt));
    Append(Bad, Stored);
    Bad.insert(Bad.end(), File.begin() + static_cast<ptrdiff_t>(StoredAt + StoredSize), File.end());
    SetLE(Bad, Record + 40, 4, Stored.size());
    if (C.CrcToo) SetLE(Bad, Record + 44, 4, Crc32Update(0, Other.data(), Other.size()));
    const int64_t U = Index.Point(Mid).Uncompressed;
    const std::string Name = "history, " + C.Name;
    // Reads that cover the 32 KiB after the point, where a changed byte
    // may first be used.
    std::vector<int64_t> Targets;
    for (int64_t K = 0; K <= 32768; K += 4000) Targets.push_back(U + K);
    EXPECT_EQ(ReadThrough(WithCrc(Bad), S.Gz, S.Plain, Targets, Name), fRead) << Name;
  }
}

// gztool's format carries no check values: its points are checked by
// decoding from each to the next. Every field altered: never a wrong byte.
TEST(GZipIndex, AlteredGzToolIndexNeverGivesWrongBytes) {
  const TSample& S = Members();
  TMemoryStream Src, M;
  TzqGZipIndex Index;
  Index.Build(StreamOf(Src, S.Gz), 65536);
  Index.SaveToStream(&M, gifGzTool);
  const Bytes File(M.Memory(), M.Memory() + M.Size());
  // Where each point's record starts: 24 bytes, then its window.
  std::vector<size_t> Records;
  for (size_t At = 32; Records.size() < GetBE(File, 24); At += 24 + GetBE(File, At + 20, 4)) Records.push_back(At);
  ASSERT_GE(Records.size(), 6u);
  {
    TzqGZipIndex Loaded;
    Loaded.LoadFromStream(StreamOf(M, File), gifGzTool);
    TzqGZipReadStream R(StreamOf(Src, S.Gz), &Loaded);
    CheckRandomReads(R, S.Plain, 9);
    EXPECT_EQ(R.IndexProblem(), "");
  }
  const size_t Mid = Records.size() / 2, Last = Records.size() - 1;
  struct TCase {
    const char* Name;
    size_t At;
    int Width;
    int64_t Add;
  } Cases[] = {
      {"points completed -1", 16, 8, -1},
      {"first point's byte +1", Records[0] + 8, 8, 1},
      {"first point's byte -1", Records[0] + 8, 8, -1},
      {"output offset +1", Records[Mid], 8, 1},
      {"output offset -1", Records[Mid], 8, -1},
      {"byte +1", Records[Mid] + 8, 8, 1},
      {"byte -1", Records[Mid] + 8, 8, -1},
      {"bits +1", Records[Mid] + 16, 4, GetBE(File, Records[Mid] + 16, 4) < 7 ? 1 : -1},
      {"window byte", Records[Mid] + 24 + 7, 1, 1},
      {"last point's output offset +1", Records[Last], 8, 1},
      {"last point's bits +1", Records[Last] + 16, 4, GetBE(File, Records[Last] + 16, 4) < 7 ? 1 : -1},
      {"uncompressed size +1", File.size() - 8, 8, 1},
      {"uncompressed size -1", File.size() - 8, 8, -1},
  };
  for (const TCase& C : Cases) {
    Bytes Bad = File;
    SetBE(Bad, C.At, C.Width, GetBE(Bad, C.At, C.Width) + static_cast<uint64_t>(C.Add));
    std::vector<int64_t> Targets = {0, 70000};
    for (const size_t R : {Records[Mid], Records[Last]}) {
      const auto U = static_cast<int64_t>(GetBE(File, R, 8));
      Targets.insert(Targets.end(), {U, U + 1, U + 5000});
    }
    EXPECT_NE(ReadThrough(Bad, S.Gz, S.Plain, Targets, C.Name, gifGzTool), fUsed) << C.Name;
  }

  // A window with other bytes, compressed again so that its checksum
  // agrees: the output after the point differs from what decoding from the
  // point before gives.
  for (const size_t I : {size_t{1}, Mid, Last}) {
    const size_t At = Records[I];
    const size_t Size = GetBE(File, At + 20, 4);
    ASSERT_GT(Size, 0u);
    Bytes Window = ZLibDecompress(std::span<const uint8_t>(File.data() + At + 24, Size));
    for (uint8_t& B : Window)
      if (B != 0) B ^= 0x20;
    const Bytes Packed = ZLibCompress(Window);
    Bytes Bad(File.begin(), File.begin() + static_cast<ptrdiff_t>(At + 24));
    SetBE(Bad, At + 20, 4, Packed.size());
    Append(Bad, Packed);
    Bad.insert(Bad.end(), File.begin() + static_cast<ptrdiff_t>(At + 24 + Size), File.end());
    const auto U = static_cast<int64_t>(GetBE(File, At, 8));
    const std::string Name = "window " + std::to_string(I) + " with other bytes, its checksum made to agree";
    EXPECT_EQ(ReadThrough(Bad, S.Gz, S.Plain, {U, U + 1, U + 5000}, Name, gifGzTool), fRead) << Name;
  }
}

// Two files of the same size whose last members are the same (so their
// last trailers are too): the index of one must not serve the other's
// reads, whether points fall inside the first member or only at its start,
// and when the files differ only in a middle member of the same compressed
// size (every byte at every point the same, the offsets after it not).
TEST(GZipIndex, IndexOfOtherDataWithTheSameSizeAndTrailer) {
  struct TPair {
    const char* Name;
    Bytes A, B, PlainB;
    int64_t InLast;  // an offset in B's last member, which A has elsewhere
    // Found only when a point is used, at the wider spacing (no point
    // falls where the two files differ).
    bool FoundByReading = false;
  };
  std::vector<TPair> Pairs;
  {
    const Bytes X = MixedText(300000, 31), Y = MixedText(150000, 33), Last = MixedText(200000, 32);
    const Bytes GzX = GZipOf(X), Tail = GZipOf(Last);
    Bytes GzY = GZipOf(Y);
    // Y's member padded with a header comment to X's member's size.
    ASSERT_GT(GzX.size(), GzY.size() + 1);
    const size_t Pad = GzX.size() - GzY.size();
    ASSERT_EQ(GzY[3], 0);
    GzY[3] = 0x10;
    Bytes Comment(Pad, 'c');
    Comment.back() = 0;
    GzY.insert(GzY.begin() + 10, Comment.begin(), Comment.end());
    TPair P{"a padded first member", GzX, GzY, Y, static_cast<int64_t>(X.size()) + 100000};
    Append(P.A, Tail);
    Append(P.B, Tail);
    Append(P.PlainB, Last);
    Pairs.push_back(P);
  }
  {
    // Runs of one byte whose members come out the same size.
    Bytes Run1, Run2;
    std::vector<std::pair<size_t, Bytes>> Seen;
    for (size_t N = 100000; Run2.empty() && N < 200000; N += 7) {
      const Bytes Gz = GZipOf(Bytes(N, 'a'));
      for (const auto& [M, Other] : Seen)
        if (Other.size() == Gz.size() && N - M > 100 && Run2.empty()) {
          Run1 = Other;
          Run2 = Gz;
          ASSERT_NE(Other, Gz);
        }
      Seen.emplace_back(N, Gz);
    }
    ASSERT_FALSE(Run2.empty());
    const size_t N2 = Seen.back().first;
    const Bytes X = MixedText(1200000, 34), Last = MixedText(1500000, 35);
    TPair P{"a middle member of the same size", GZipOf(X), GZipOf(X), X, 0, true};
    Append(P.A, Run1);
    Append(P.B, Run2);
    Append(P.PlainB, Bytes(N2, 'a'));
    P.InLast = static_cast<int64_t>(P.PlainB.size()) + 1000000;
    Append(P.A, GZipOf(Last));
    Append(P.B, GZipOf(Last));
    Append(P.PlainB, Last);
    Pairs.push_back(P);
  }
  for (const TPair& P : Pairs) {
    ASSERT_EQ(P.A.size(), P.B.size()) << P.Name;
    ASSERT_TRUE(std::equal(P.A.end() - 8, P.A.end(), P.B.end() - 8)) << P.Name;
    for (const int64_t Spacing : {int64_t{32768}, int64_t{1} << 20}) {
      TMemoryStream Src;
      TzqGZipIndex Index;
      Index.Build(StreamOf(Src, P.A), Spacing);
      const std::string Name = std::string(P.Name) + ", spacing " + std::to_string(Spacing);
      const TFate Fate = ReadThrough(Saved(Index), P.B, P.PlainB, {0, P.InLast, P.InLast - 150000, 160000}, Name);
      EXPECT_NE(Fate, fUsed) << Name;
      if (P.FoundByReading && Spacing > 32768) {
        EXPECT_EQ(Fate, fRead) << Name;
      }
    }
  }
}

namespace {

bool HaveGzTool() { return std::system("command -v gztool >/dev/null 2>&1") == 0; }

// Runs gztool quietly in Dir with Args; its standard output is returned.
Bytes RunGzTool(const std::string& Dir, const std::string& Args) {
  const std::string Out = Dir + "/gztool.out";
  const std::string Command = "cd '" + Dir + "' && gztool -v 0 " + Args + " > '" + Out + "' 2>/dev/null";
  EXPECT_EQ(std::system(Command.c_str()), 0) << Command;
  return zqtest::ReadFile(Out);
}

}  // namespace

// gztool's own program reads the right bytes through the index we export,
// and we read the right bytes through the index it makes (with and without
// its line counts), checking its points by decoding; its index of other
// data is set aside.
TEST(GZipIndex, GzToolIndexesBothWays) {
  if (!HaveGzTool()) GTEST_SKIP() << "gztool is not installed";
  Bytes Plain = MixedText(3000000, 41);
  Append(Plain, MixedText(1500000, 42));
  Bytes Gz = zqtest::ZlibEncode(Bytes(Plain.begin(), Plain.begin() + 3000000), 6, 31);
  Append(Gz, GZipOf(Bytes(Plain.begin() + 3000000, Plain.end())));
  const std::string Dir = zqtest::TempDir();
  zqtest::WriteFile(Dir + "/d.gz", Gz);

  TMemoryStream Src;
  TzqGZipIndex Ours;
  Ours.Build(StreamOf(Src, Gz), int64_t{1} << 20);
  ASSERT_GE(Ours.Count(), 4);
  {
    TMemoryStream M;
    Ours.SaveToStream(&M, gifGzTool);
    zqtest::WriteFile(Dir + "/ours.gzi", Bytes(M.Memory(), M.Memory() + M.Size()));
  }
  std::vector<int64_t> Offsets = {0, 100, 3000000, 3000001, static_cast<int64_t>(Plain.size()) - 10};
  for (int32_t I = 1; I < Ours.Count(); ++I) Offsets.push_back(Ours.Point(I).Uncompressed + 1234);
  for (const int64_t At : Offsets) {
    const Bytes Got = RunGzTool(Dir, "-W -I ours.gzi -b " + std::to_string(At) + " -r 5000 d.gz");
    const size_t Want = std::min<size_t>(5000, Plain.size() - static_cast<size_t>(At));
    ASSERT_EQ(Got.size(), Want) << At;
    EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Plain.begin() + At)) << At;
  }

  for (const char* Lines : {"-z", "-x"}) {
    RunGzTool(Dir, std::string("-f ") + Lines + " -s 1 -I theirs.gzi -i d.gz");
    TMemoryStream M;
    TzqGZipIndex Theirs;
    Theirs.LoadFromStream(StreamOf(M, zqtest::ReadFile(Dir + "/theirs.gzi")), gifGzTool);
    EXPECT_TRUE(Theirs.Imported());
    ASSERT_GE(Theirs.Count(), 4) << Lines;
    EXPECT_EQ(Theirs.UncompressedSize(), static_cast<int64_t>(Plain.size()));
    TzqGZipReadStream R(StreamOf(Src, Gz), &Theirs);
    CheckRandomReads(R, Plain, 7);
    EXPECT_EQ(R.IndexProblem(), "") << Lines;
    // Saved again in gztool's format only: ours needs checks it lacks.
    EXPECT_ZQ_ERROR(Theirs.SaveToStream(&M, gifZq), -109);
  }

  // gztool's index of other data of the same shape: its points do not
  // decode here as they claim, so it is set aside.
  Bytes Other = MixedText(3000000, 43);
  Append(Other, MixedText(1500000, 42));
  TMemoryStream M;
  TzqGZipIndex Theirs;
  Theirs.LoadFromStream(StreamOf(M, zqtest::ReadFile(Dir + "/theirs.gzi")), gifGzTool);
  const Bytes OtherGz = zqtest::ZlibEncode(Other, 6, 31);
  try {
    TzqGZipReadStream R(StreamOf(Src, OtherGz), &Theirs);
    CheckRandomReads(R, Other, 8);
    EXPECT_NE(R.IndexProblem(), "");
  } catch (const EzqGZipIndexError& E) {
    EXPECT_EQ(E.Message(), "Index does not match the data");
  }
}

// The index the parallel reader leaves behind carries every check, as
// Build's does: it saves, loads, and reading through it uses it.
TEST(GZipIndex, ParallelReadersIndexCarriesItsChecks) {
  const TSample& S = Members();
  for (const int32_t Threads : {1, 3}) {
    TMemoryStream Out;
    TzqGZipIndex Index;
    {
      TzqParallelGZipInflateStream P(&Out, Threads);
      P.SetIndexOutput(&Index, 65536);
      for (size_t At = 0; At < S.Gz.size(); At += 100000)
        P.Write(S.Gz.data() + At, static_cast<int32_t>(std::min<size_t>(100000, S.Gz.size() - At)));
      P.Finish();
    }
    ASSERT_GE(Index.Count(), 2) << Threads;
    std::vector<int64_t> Targets;
    for (int32_t I = 0; I < Index.Count(); ++I) Targets.push_back(Index.Point(I).Uncompressed + 300);
    EXPECT_EQ(ReadThrough(Saved(Index), S.Gz, S.Plain, Targets, "threads " + std::to_string(Threads)), fUsed);
  }
}
