#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>

#include "testutil.h"
#include "zqChecksum.h"
#include "zqZLibStreams.h"

using namespace zq;
using zqtest::Bytes;
using zqtest::ErrorCodeOf;

namespace {

Bytes Contents(TMemoryStream& M) { return Bytes(M.Memory(), M.Memory() + M.Size()); }

Bytes GZipOf(const Bytes& Data, TzqCompressionLevel Level = zqDefault, int32_t Flags = 0, size_t Piece = 0) {
  TMemoryStream Out;
  TzqGZipDeflateStream S(&Out, Level, csDefault, Flags);
  if (Piece == 0) Piece = Data.size() ? Data.size() : 1;
  for (size_t I = 0; I < Data.size(); I += Piece)
    S.Write(Data.data() + I, static_cast<int32_t>(std::min(Piece, Data.size() - I)));
  S.Finish();
  return Contents(Out);
}

// Writes Gz into a decompressing stream in pieces of Piece bytes and calls
// Finish; returns what reached the destination.
Bytes Gunzip(const Bytes& Gz, size_t Piece, int64_t* Trailing = nullptr, bool* NonZero = nullptr) {
  TMemoryStream Out;
  TzqGZipInflateStream S(&Out);
  for (size_t I = 0; I < Gz.size(); I += Piece)
    EXPECT_EQ(S.Write(Gz.data() + I, static_cast<int32_t>(std::min(Piece, Gz.size() - I))),
              static_cast<int32_t>(std::min(Piece, Gz.size() - I)));
  S.Finish();
  if (Trailing) *Trailing = S.TrailingBytes();
  if (NonZero) *NonZero = S.TrailingNonZero();
  return Contents(Out);
}

// A member with every optional header field, its deflate data made by zlib.
Bytes HandMadeMember(const Bytes& Data, uint8_t Flags) {
  Bytes M = {0x1F, 0x8B, 8, Flags, 1, 2, 3, 4, 2, 3};
  if (Flags & 0x04) M.insert(M.end(), {5, 0, 'A', 'B', 3, 0, 'x'});
  if (Flags & 0x08) M.insert(M.end(), {'n', 'a', 'm', 'e', '.', 't', 'x', 't', 0});
  if (Flags & 0x10) M.insert(M.end(), {'a', ' ', 'c', 'o', 'm', 'm', 'e', 'n', 't', 0});
  if (Flags & 0x02) {
    const uint32_t HeaderCrc = crc32(0, M.data(), static_cast<uInt>(M.size()));
    M.insert(M.end(), {static_cast<uint8_t>(HeaderCrc), static_cast<uint8_t>(HeaderCrc >> 8)});
  }
  const Bytes Raw = zqtest::ZlibEncode(Data, 6, -15);
  M.insert(M.end(), Raw.begin(), Raw.end());
  const uint32_t Crc = crc32(0, Data.data(), static_cast<uInt>(Data.size()));
  const uint32_t Size = static_cast<uint32_t>(Data.size());
  for (int I = 0; I < 4; ++I) M.push_back(static_cast<uint8_t>(Crc >> (8 * I)));
  for (int I = 0; I < 4; ++I) M.push_back(static_cast<uint8_t>(Size >> (8 * I)));
  return M;
}

const size_t Pieces[] = {1, 2, 3, 8192, SIZE_MAX};

}  // namespace

// ------------------------------------------------------------- writer

TEST(GZipDeflateStream, EmptyMemberAndHeader) {
  // Level 0: an empty final stored block; default level: an empty fixed block.
  EXPECT_EQ(GZipOf({}, zqNoCompression),
            (Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(GZipOf({}, zqDefault), (Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  // FLG is the low byte of the flags, written as it is.
  EXPECT_EQ(GZipOf({}, zqDefault, 0x0100)[3], 0);
  EXPECT_EQ(GZipOf({}, zqDefault, 8)[3], 8);
}

TEST(GZipDeflateStream, RoundTripsThroughZlibAndGzip) {
  const Bytes Data = zqtest::TextBytes(1300000, 3);
  const std::string Dir = zqtest::TempDir();
  for (auto Level : {zqDefault, zqNoCompression, zqBestSpeed, zqBestCompression}) {
    const Bytes Whole = GZipOf(Data, Level);
    // Compressed bytes do not depend on how the input was sliced; stored
    // blocks do, since they are cut where the input happens to arrive.
    const Bytes Sliced = GZipOf(Data, Level, 0, 4099);
    if (Level != zqNoCompression) {
      EXPECT_EQ(Sliced, Whole);
    }
    Bytes Back;
    ASSERT_TRUE(zqtest::ZlibDecode(Sliced, Back, 31));
    EXPECT_EQ(Back, Data);
    ASSERT_TRUE(zqtest::ZlibDecode(Whole, Back, 31)) << int(Level);
    EXPECT_EQ(Back, Data);
    EXPECT_EQ(zqtest::LoadLE32(Whole, Whole.size() - 8), crc32(0, Data.data(), static_cast<uInt>(Data.size())));
    EXPECT_EQ(zqtest::LoadLE32(Whole, Whole.size() - 4), Data.size());
    zqtest::WriteFile(Dir + "/m.gz", Whole);
    EXPECT_EQ(zqtest::Shell("gzip -t " + Dir + "/m.gz"), 0);
  }
  std::filesystem::remove_all(Dir);
}

TEST(GZipDeflateStream, StoredLevelUsesStoredBlocks) {
  const Bytes Data = zqtest::RandomBytes(70000, 9);
  const Bytes Gz = GZipOf(Data, zqNoCompression);
  EXPECT_EQ(Gz[10], 0x00);  // first stored block, not final
  EXPECT_EQ(Gz[11] | (Gz[12] << 8), 65531);
}

TEST(GZipDeflateStream, SeekReadAndEmptyWrite) {
  TMemoryStream Out;
  TzqGZipDeflateStream S(&Out, zqDefault, csDefault, 0);
  char B[4];
  EXPECT_EQ(S.Write(B, 0), 0);
  EXPECT_EQ(S.Write("abc", 3), 3);
  EXPECT_EQ(S.Seek(0, soCurrent), 3);
  EXPECT_EQ(S.Seek(3, soBeginning), 3);
  EXPECT_EQ(S.Position(), 3);
  EXPECT_EQ(S.Size(), 3);
  EXPECT_EQ(S.Read(B, 4), 0);
  EXPECT_EQ(ErrorCodeOf([&] { S.Seek(-1, soCurrent); }), -102);
  EXPECT_EQ(ErrorCodeOf([&] { S.Seek(0, soBeginning); }), -102);
  S.Finish();
  S.Finish();  // a second call does nothing
  Bytes Back;
  ASSERT_TRUE(zqtest::ZlibDecode(Contents(Out), Back, 31));
  EXPECT_EQ(Back, (Bytes{'a', 'b', 'c'}));
}

TEST(GZipDeflateStream, DestructorCompletesUnfinishedMember) {
  TMemoryStream Out;
  {
    TzqGZipDeflateStream S(&Out, zqBestSpeed, csDefault, 0);
    S.Write("xyz", 3);
  }
  Bytes Back;
  ASSERT_TRUE(zqtest::ZlibDecode(Contents(Out), Back, 31));
  EXPECT_EQ(Back, (Bytes{'x', 'y', 'z'}));
}

// Every FLG bit the caller sets is followed by its field, so the member stays
// readable by zlib, gzip and our reader; reserved bits are dropped.
TEST(GZipDeflateStream, FlagsAlwaysCarryTheirFields) {
  const Bytes Data = zqtest::TextBytes(3000, 11);
  const std::string Dir = zqtest::TempDir();
  for (int32_t Flags : {0x01, 0x02, 0x04, 0x08, 0x10, 0x1E, 0x1F, 0xE0, 0xFF, 0x1FF}) {
    const Bytes Gz = GZipOf(Data, zqDefault, Flags);
    EXPECT_EQ(Gz[3], Flags & 0x1F) << Flags;
    Bytes Back;
    ASSERT_TRUE(zqtest::ZlibDecode(Gz, Back, 31)) << Flags;
    EXPECT_EQ(Back, Data);
    EXPECT_EQ(Gunzip(Gz, 1), Data) << Flags;
    zqtest::WriteFile(Dir + "/f.gz", Gz);
    EXPECT_EQ(zqtest::Shell("gzip -t " + Dir + "/f.gz"), 0) << Flags;
  }
  std::filesystem::remove_all(Dir);
}

// A full header description, read back by zlib (which checks the header CRC)
// and by our reader, whole and byte by byte.
TEST(GZipDeflateStream, HeaderDescriptionRoundTrips) {
  const Bytes Data = zqtest::TextBytes(5000, 12);
  TzqGZipHeader H;
  H.HasName = true;
  H.Name = "caf\xE9.txt";  // Latin-1 bytes as given
  H.HasComment = true;
  H.Comment = "a comment";
  H.HasExtra = true;
  H.Extra = {'A', 'B', 2, 0, 7, 9};
  H.HeaderCrc = true;
  H.MTime = 1577934245;
  H.XFL = 2;
  H.OS = zqGZipOsUnix;
  TMemoryStream Out;
  {
    TzqGZipDeflateStream S(&Out, 9, csDefault, zqGZipFlagText, H);
    S.Write(Data.data(), static_cast<int32_t>(Data.size()));
    S.Finish();
  }
  const Bytes Gz = Contents(Out);
  EXPECT_EQ(Gz[3], 0x1F);

  z_stream Z{};
  gz_header Zh{};
  Bytef Name[64] = {}, Comment[64] = {}, Extra[64] = {};
  Zh.name = Name;
  Zh.name_max = sizeof(Name);
  Zh.comment = Comment;
  Zh.comm_max = sizeof(Comment);
  Zh.extra = Extra;
  Zh.extra_max = sizeof(Extra);
  ASSERT_EQ(inflateInit2(&Z, 31), Z_OK);
  ASSERT_EQ(inflateGetHeader(&Z, &Zh), Z_OK);
  Bytes Back(Data.size() + 1);
  Z.next_in = const_cast<Bytef*>(Gz.data());
  Z.avail_in = static_cast<uInt>(Gz.size());
  Z.next_out = Back.data();
  Z.avail_out = static_cast<uInt>(Back.size());
  EXPECT_EQ(inflate(&Z, Z_FINISH), Z_STREAM_END);  // a wrong header CRC fails here
  EXPECT_EQ(Z.total_out, Data.size());
  inflateEnd(&Z);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Name)), H.Name);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Comment)), H.Comment);
  EXPECT_EQ(Bytes(Extra, Extra + Zh.extra_len), H.Extra);
  EXPECT_EQ(Zh.time, H.MTime);
  EXPECT_EQ(Zh.xflags, 2);
  EXPECT_EQ(Zh.os, 3);
  EXPECT_EQ(Zh.text, 1);
  EXPECT_EQ(Zh.hcrc, 1);

  for (size_t P : Pieces) {
    TMemoryStream Plain;
    TzqGZipInflateStream R(&Plain);
    EXPECT_FALSE(R.HeaderParsed());
    for (size_t I = 0; I < Gz.size(); I += P)
      R.Write(Gz.data() + I, static_cast<int32_t>(std::min(P, Gz.size() - I)));
    R.Finish();
    ASSERT_TRUE(R.HeaderParsed());
    EXPECT_EQ(R.Header().Name, H.Name);
    EXPECT_EQ(R.Header().Comment, H.Comment);
    EXPECT_TRUE(R.Header().HasName && R.Header().HasComment && R.Header().HasExtra && R.Header().Text);
    EXPECT_EQ(R.Header().MTime, H.MTime);
    EXPECT_EQ(R.Header().XFL, 2);
    EXPECT_EQ(R.Header().OS, 3);
    EXPECT_EQ(Contents(Plain), Data);
  }

  // Fields that cannot be written raise -106 before anything is written.
  TzqGZipHeader Bad;
  Bad.HasName = true;
  Bad.Name = std::string("a\0b", 3);
  TMemoryStream None;
  EXPECT_EQ(ErrorCodeOf([&] { TzqGZipDeflateStream S(&None, 6, csDefault, 0, Bad); }), -106);
  Bad = TzqGZipHeader();
  Bad.HasExtra = true;
  Bad.Extra.resize(65536);
  EXPECT_EQ(ErrorCodeOf([&] { TzqGZipDeflateStream S(&None, 6, csDefault, 0, Bad); }), -106);
  EXPECT_EQ(None.Size(), 0);
}

// Only the first member's header is kept, and long texts only up to a bound.
TEST(GZipInflateStream, KeptHeaderIsBounded) {
  TzqGZipHeader H;
  H.HasName = true;
  H.Name = std::string(100000, 'n');
  H.HasComment = true;
  H.Comment = "first";
  TMemoryStream Out;
  {
    TzqGZipDeflateStream S(&Out, 6, csDefault, 0, H);
    S.Finish();
  }
  Bytes Gz = Contents(Out);
  const Bytes Second = GZipOf({'x'}, zqDefault, 0x10);
  Gz.insert(Gz.end(), Second.begin(), Second.end());
  TMemoryStream Plain;
  TzqGZipInflateStream R(&Plain);
  R.Write(Gz.data(), static_cast<int32_t>(Gz.size()));
  R.Finish();
  EXPECT_EQ(R.Header().Name, std::string(TzqGZipHeader::MaxKeptText, 'n'));
  EXPECT_EQ(R.Header().Comment, "first");
  EXPECT_EQ(R.MemberCount(), 2);
}

// ------------------------------------------------------------- reader

TEST(GZipInflateStream, OwnMembersInAnyPieces) {
  const Bytes Data = zqtest::TextBytes(200000, 5);
  for (auto Level : {zqDefault, zqNoCompression}) {
    const Bytes Gz = GZipOf(Data, Level);
    for (size_t P : Pieces) EXPECT_EQ(Gunzip(Gz, P), Data) << "piece " << P;
  }
}

TEST(GZipInflateStream, OptionalHeaderFields) {
  const Bytes Data = zqtest::TextBytes(5000, 8);
  for (uint8_t Flags : {0x00, 0x02, 0x04, 0x08, 0x10, 0x1E, 0x1F}) {
    const Bytes Gz = HandMadeMember(Data, Flags);
    for (size_t P : Pieces) EXPECT_EQ(Gunzip(Gz, P), Data) << int(Flags) << " piece " << P;
  }
}

// A header that is not one we can decode is refused in the write that brings
// its first wrong byte, in the first member or a later one, and nothing of
// that member reaches the destination.
TEST(GZipInflateStream, BadHeadersAreRefusedAtTheirFirstWrongByte) {
  const Bytes Data = zqtest::TextBytes(3000, 5);
  const Bytes Good = HandMadeMember(Data, 0);
  const Bytes WithCrc = HandMadeMember(Data, 0x1E);
  const size_t CrcAt = WithCrc.size() - zqtest::ZlibEncode(Data, 6, -15).size() - 8 - 2;
  auto Patched = [](Bytes B, size_t At, uint8_t Value) {
    B[At] = Value;
    return B;
  };
  struct {
    const char* Name;
    Bytes Member;
    size_t BadAt;  // index of the offending byte within Member
    int32_t Code;
  } Cases[] = {
      {"plain text", Bytes(1 << 20, 'x'), 0, -126},
      {"second magic byte", Patched(Good, 1, 0x8C), 1, -126},
      {"method 7", Patched(Good, 2, 7), 2, -115},
      {"encrypted bit", Patched(Good, 3, 0x20), 3, -127},
      {"reserved bit", Patched(Good, 3, 0x80), 3, -127},
      {"header crc", Patched(WithCrc, CrcAt + 1, WithCrc[CrcAt + 1] ^ 1), CrcAt + 1, -114},
  };
  for (const auto& C : Cases) {
    for (bool Later : {false, true}) {
      if (Later && C.BadAt < 2) continue;  // a later member is recognised by 1F 8B
      const Bytes First = Later ? Good : Bytes();
      Bytes In = First;
      In.insert(In.end(), C.Member.begin(), C.Member.end());
      const size_t Bad = First.size() + C.BadAt;
      for (size_t P : Pieces) {
        TMemoryStream Out;
        TzqGZipInflateStream S(&Out);
        size_t Sent = 0;
        const int32_t Code = ErrorCodeOf([&] {
          for (; Sent < In.size(); Sent += P) S.Write(In.data() + Sent, static_cast<int32_t>(std::min(P, In.size() - Sent)));
        });
        EXPECT_EQ(Code, C.Code) << C.Name << (Later ? " (later member)" : "") << " piece " << P;
        EXPECT_LE(Sent, Bad) << C.Name << " piece " << P;
        EXPECT_GT(Sent + std::min(P, In.size() - Sent), Bad) << C.Name << " piece " << P;
        EXPECT_EQ(Contents(Out), Later ? Data : Bytes()) << C.Name;
        if (C.Code == -114) {
          EXPECT_NE(S.StoredHeaderCrc(), S.ComputedHeaderCrc());
        }
        if (C.Code == -127) {
          EXPECT_EQ(S.MemberFlags(), C.Member[3]);
        }
      }
    }
  }
}

// A name that never ends is skipped as it comes, holding no memory for it,
// and reported as a cut-off member at the end.
TEST(GZipInflateStream, NeverEndingNameIsTruncation) {
  Bytes In = {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3};
  In.resize(10 << 20, 'x');
  TMemoryStream Out;
  TzqGZipInflateStream S(&Out);
  for (size_t I = 0; I < In.size(); I += 65536) S.Write(In.data() + I, 65536);
  EXPECT_EQ(ErrorCodeOf([&] { S.Finish(); }), -125);
  EXPECT_EQ(Out.Size(), 0);
  EXPECT_LE(S.Header().Name.size(), TzqGZipHeader::MaxKeptText);
}

TEST(GZipInflateStream, HeaderSplitWritesNothingUntilComplete) {
  const Bytes Gz = HandMadeMember(zqtest::TextBytes(3000, 2), 0x1E);
  TMemoryStream Out;
  TzqGZipInflateStream S(&Out);
  S.Write(Gz.data(), 5);
  S.Write(Gz.data() + 5, 20);  // still inside the optional fields
  EXPECT_EQ(Out.Size(), 0);
  EXPECT_EQ(S.Seek(0, soCurrent), 25);
  char B[2];
  EXPECT_EQ(S.Read(B, 2), 0);
  EXPECT_EQ(ErrorCodeOf([&] { S.Seek(1, soCurrent); }), -102);
  S.Write(Gz.data() + 25, static_cast<int32_t>(Gz.size() - 25));
  S.Finish();
  EXPECT_EQ(Out.Size(), 3000);
}

TEST(GZipInflateStream, TrailerErrors) {
  const Bytes Data = zqtest::TextBytes(10000, 4);
  const Bytes Gz = GZipOf(Data);
  struct {
    std::vector<size_t> Flip;
    int32_t Code;
  } Cases[] = {{{Gz.size() - 8}, -103}, {{Gz.size() - 2}, -104}, {{Gz.size() - 7, Gz.size() - 3}, -103}};
  for (const auto& C : Cases) {
    Bytes Bad = Gz;
    for (size_t At : C.Flip) Bad[At] ^= 0x10;
    for (size_t P : Pieces) {
      TMemoryStream Out;
      TzqGZipInflateStream S(&Out);
      const int32_t Code = ErrorCodeOf([&] {
        for (size_t I = 0; I < Bad.size(); I += P)
          S.Write(Bad.data() + I, static_cast<int32_t>(std::min(P, Bad.size() - I)));
      });
      EXPECT_EQ(Code, C.Code) << "piece " << P;
      // Everything was delivered before the trailer was checked.
      EXPECT_EQ(Contents(Out), Data);
    }
  }
}

TEST(GZipInflateStream, EmptyMemberAndEmptyInput) {
  EXPECT_TRUE(Gunzip(GZipOf({}), 1).empty());
  TMemoryStream Out;
  TzqGZipInflateStream S(&Out);
  S.Finish();  // nothing written at all: not an error
  EXPECT_EQ(Out.Size(), 0);
}

// Input that stops anywhere inside a member ends in -125 at Finish, after
// every byte that could be decoded was delivered.
TEST(GZipInflateStream, TruncationIsReported) {
  const Bytes Data = zqtest::TextBytes(30000, 6);
  const Bytes Gz = GZipOf(Data);
  for (size_t Cut : {size_t(1), size_t(5), size_t(10), size_t(11), Gz.size() / 2, Gz.size() - 9, Gz.size() - 8,
                     Gz.size() - 1}) {
    for (size_t P : {size_t(1), size_t(7), SIZE_MAX}) {
      TMemoryStream Out;
      TzqGZipInflateStream S(&Out);
      for (size_t I = 0; I < Cut; I += P) S.Write(Gz.data() + I, static_cast<int32_t>(std::min(P, Cut - I)));
      EXPECT_EQ(ErrorCodeOf([&] { S.Finish(); }), -125) << "cut " << Cut << " piece " << P;
      const Bytes Got = Contents(Out);
      ASSERT_LE(Got.size(), Data.size());
      EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Data.begin()));
      if (Cut >= Gz.size() - 8) {
        EXPECT_EQ(Got, Data);
      }
    }
  }
}

TEST(GZipInflateStream, ConcatenatedMembers) {
  const Bytes A = zqtest::TextBytes(70000, 1), B = zqtest::RandomBytes(5000, 2), C = zqtest::TextBytes(300, 3);
  struct {
    std::vector<Bytes> Parts;
  } Cases[] = {{{A, B}}, {{A, B, C}}, {{Bytes(), A}}, {{A, Bytes(), Bytes()}}, {{C, C, C}}};
  for (const auto& Case : Cases) {
    Bytes Gz, Expected;
    for (const auto& Part : Case.Parts) {
      const Bytes M = GZipOf(Part, Part.size() % 2 ? zqNoCompression : zqDefault);
      Gz.insert(Gz.end(), M.begin(), M.end());
      Expected.insert(Expected.end(), Part.begin(), Part.end());
    }
    for (size_t P : Pieces) {
      int64_t Trailing = -1;
      EXPECT_EQ(Gunzip(Gz, P, &Trailing), Expected) << "piece " << P;
      EXPECT_EQ(Trailing, 0);
    }
  }
}

TEST(GZipInflateStream, TrailingBytesAreReportedNotDecoded) {
  const Bytes Data = zqtest::TextBytes(4000, 7);
  struct {
    Bytes Tail;
    bool NonZero;
  } Cases[] = {{Bytes(100, 0), false}, {{'g', 'a', 'r', 'b'}, true}, {{0x1F, 0x00, 0x1F}, true}, {{0, 0, 7}, true}};
  for (const auto& C : Cases) {
    Bytes Gz = GZipOf(Data);
    Gz.insert(Gz.end(), C.Tail.begin(), C.Tail.end());
    for (size_t P : Pieces) {
      int64_t Trailing = -1;
      bool NonZero = !C.NonZero;
      EXPECT_EQ(Gunzip(Gz, P, &Trailing, &NonZero), Data);
      EXPECT_EQ(Trailing, static_cast<int64_t>(C.Tail.size()));
      EXPECT_EQ(NonZero, C.NonZero);
    }
  }
}

// After a member, 1F begins the next one: cut off there it is a truncated
// member, and one with another method than deflate is refused.
TEST(GZipInflateStream, LaterMemberStartsAreChecked) {
  const Bytes Data = zqtest::TextBytes(2000, 9);
  const Bytes Gz = GZipOf(Data);
  struct {
    Bytes Tail;
    int32_t Code;
  } Cases[] = {{{0x1F}, -125}, {{0x1F, 0x8B}, -125}, {{0x1F, 0x8B, 8, 0, 0}, -125}, {{0x1F, 0x8B, 7}, -115}};
  for (const auto& C : Cases) {
    Bytes In = Gz;
    In.insert(In.end(), C.Tail.begin(), C.Tail.end());
    if (C.Code == -115) In.insert(In.end(), Gz.begin() + 3, Gz.end());  // the rest of a whole member
    for (size_t P : Pieces) {
      TMemoryStream Out;
      TzqGZipInflateStream S(&Out);
      EXPECT_EQ(ErrorCodeOf([&] {
                  for (size_t I = 0; I < In.size(); I += P)
                    S.Write(In.data() + I, static_cast<int32_t>(std::min(P, In.size() - I)));
                  S.Finish();
                }),
                C.Code)
          << C.Tail.size() << " piece " << P;
      EXPECT_EQ(Contents(Out), Data);
    }
  }
}

// Members made by other programs, written in pieces of several sizes.
TEST(GZipInflateStream, MembersFromOtherTools) {
  const std::string Dir = zqtest::TempDir();
  Bytes Data = zqtest::CorpusBytes("bible.txt", 300000);
  if (Data.empty()) Data = zqtest::TextBytes(300000, 11);
  zqtest::WriteFile(Dir + "/in", Data);
  std::vector<std::string> Commands;
  for (int L = 1; L <= 9; ++L) Commands.push_back("gzip -" + std::to_string(L) + " -N -c in > out.gz");
  Commands.push_back("pigz -6 -c in > out.gz");
  Commands.push_back("pigz -11 -c in > out.gz");
  Commands.push_back("pigz -1 -b 32 -c in > out.gz");  // many independent blocks
  Commands.push_back("gzip -c in > a.gz && gzip -1 -c in > b.gz && cat a.gz b.gz a.gz > out.gz");
  // Python's writer stores the file name (FNAME) and a modification time.
  Commands.push_back("python3 -c \"import gzip; f = gzip.GzipFile('out.gz', 'wb', 5, mtime=1700000000); "
                     "f.write(open('in', 'rb').read()); f.close()\"");
  for (const auto& Cmd : Commands) {
    if (Cmd.rfind("pigz", 0) == 0 && zqtest::Shell("command -v pigz > /dev/null") != 0) continue;
    ASSERT_EQ(zqtest::Shell("cd " + Dir + " && " + Cmd), 0) << Cmd;
    const Bytes Gz = zqtest::ReadFile(Dir + "/out.gz");
    Bytes Expected = Data;
    if (Cmd.find("cat a.gz b.gz a.gz") != std::string::npos) {
      Expected.insert(Expected.end(), Data.begin(), Data.end());
      Expected.insert(Expected.end(), Data.begin(), Data.end());
    }
    for (size_t P : Pieces) EXPECT_EQ(Gunzip(Gz, P), Expected) << Cmd << " piece " << P;
  }
  std::filesystem::remove_all(Dir);
}

// ------------------------------------------------------ corruption sweeps

namespace {

// Feeds Gz in pieces into a reader writing to Dest and finishes; the error
// code, 0 for none.
int32_t DecodeInto(TStream& Dest, const Bytes& Gz, size_t Piece) {
  try {
    TzqGZipInflateStream S(&Dest);
    for (size_t I = 0; I < Gz.size(); I += Piece)
      S.Write(Gz.data() + I, static_cast<int32_t>(std::min(Piece, Gz.size() - I)));
    S.Finish();
  } catch (const EzqZLibError& E) {
    return E.ErrorCode();
  }
  return 0;
}

// The same into memory, leaving the delivered bytes in Out.
int32_t Decode(const Bytes& Gz, size_t Piece, Bytes& Out) {
  TMemoryStream M;
  const int32_t Code = DecodeInto(M, Gz, Piece);
  Out = Contents(M);
  return Code;
}

bool IsPrefix(const Bytes& Part, const Bytes& Whole) {
  return Part.size() <= Whole.size() && std::equal(Part.begin(), Part.end(), Whole.begin());
}

struct TSweepMember {
  const char* Name;
  Bytes Data;
  Bytes Gz;
};

std::vector<TSweepMember> SweepMembers() {
  std::vector<TSweepMember> R;
  const Bytes Small = zqtest::TextBytes(3000, 31);
  R.push_back({"small level 6", Small, GZipOf(Small)});
  const Bytes Short(Small.begin(), Small.begin() + 600);
  R.push_back({"small stored", Short, GZipOf(Short, zqNoCompression)});
  const Bytes Named = HandMadeMember(Bytes(Small.begin(), Small.begin() + 1500), 0x1E);
  R.push_back({"optional header fields", Bytes(Small.begin(), Small.begin() + 1500), Named});
  Bytes Large = zqtest::CorpusBytes("gtk3-gir.xml", 110000);
  if (Large.empty()) Large = zqtest::TextBytes(110000, 32);
  R.push_back({"large level 9", Large, GZipOf(Large, zqBestCompression)});
  return R;
}

}  // namespace

// Cutting a member anywhere ends in -125 (or, once the deflate data is
// complete, still -125 for a missing trailer), after delivering a prefix of
// the original.
TEST(GZipCorruption, EveryTruncationPoint) {
  for (const auto& M : SweepMembers()) {
    Bytes Out;
    for (size_t Cut = 1; Cut < M.Gz.size(); ++Cut) {
      const Bytes Part(M.Gz.begin(), M.Gz.begin() + static_cast<std::ptrdiff_t>(Cut));
      const int32_t Code = Decode(Part, Cut % 2 ? SIZE_MAX : 4096, Out);
      ASSERT_EQ(Code, -125) << M.Name << " cut " << Cut;
      ASSERT_TRUE(IsPrefix(Out, M.Data)) << M.Name << " cut " << Cut;
    }
  }
}

// Changing one byte anywhere never crashes or hangs; it either decodes to
// the original (a header byte that does not matter) or ends in an error,
// and what was delivered before the error is a prefix of the original
// unless the damage lies in the deflate data itself, where the decoder
// cannot know (the trailer then catches it).
TEST(GZipCorruption, EverySingleByteChange) {
  for (const auto& M : SweepMembers()) {
    const size_t Step = M.Gz.size() > 20000 ? 97 : 1;  // a sample of positions for the large member
    Bytes Out;
    for (size_t At = 0; At < M.Gz.size(); At += Step) {
      for (uint8_t Mask : {0x01, 0x80, 0xFF}) {
        Bytes Bad = M.Gz;
        Bad[At] ^= Mask;
        const int32_t Code = Decode(Bad, At % 3 ? 1000 : SIZE_MAX, Out);
        if (Code == 0) {
          // Only header bytes that are not checked, or a change the deflate
          // format cannot see that still gives the same bytes.
          ASSERT_EQ(Out, M.Data) << M.Name << " at " << At;
          continue;
        }
        ASSERT_LT(Code, -100) << M.Name << " at " << At;
        if (At < 10 || At >= M.Gz.size() - 8) {
          ASSERT_TRUE(IsPrefix(Out, M.Data)) << M.Name << " at " << At;
        }
      }
    }
  }
}

// ------------------------------------------------------------- faults and misuse

// A destination that fails part-way: the write raises, the compressor lets go
// of the caller's buffer (freed here before the stream, as a batch copy
// does), and the stream stays failed without writing another byte.
TEST(GZipStreamFaults, CompressingStreamStaysFailed) {
  const Bytes Data = zqtest::RandomBytes(1 << 20, 12);
  for (bool Short : {false, true}) {
    zqtest::TFailingStream Out(100, Short);
    {
      TzqGZipDeflateStream S(&Out, zqBestSpeed, csDefault, 0);
      EXPECT_EQ(S.Write(Data.data(), 1000), 1000);
      {
        const Bytes Batch(Data.begin(), Data.end());
        EXPECT_THROW(S.Write(Batch.data(), static_cast<int32_t>(Batch.size())), EStreamError);
      }
      EXPECT_EQ(S.Position(), 1000);
      EXPECT_THROW(S.Write(Data.data(), 10), EStreamError);
      EXPECT_THROW(S.Finish(), EStreamError);
    }
    EXPECT_EQ(Out.Failures(), 1) << Short;
    EXPECT_EQ(Out.Size(), 100);
  }
}

// A failure while the trailer goes out is not retried by the destructor.
TEST(GZipStreamFaults, FailureWhileFinishing) {
  const Bytes Data = zqtest::TextBytes(5000, 2);
  const Bytes Good = GZipOf(Data);
  for (size_t Limit : {Good.size() - 9, Good.size() - 4, Good.size() - 1}) {
    zqtest::TFailingStream Out(static_cast<int64_t>(Limit));
    {
      TzqGZipDeflateStream S(&Out, zqDefault, csDefault, 0);
      S.Write(Data.data(), static_cast<int32_t>(Data.size()));
      EXPECT_THROW(S.Finish(), EStreamError);
      EXPECT_THROW(S.Finish(), EStreamError);
    }
    EXPECT_EQ(Out.Failures(), 1);
    EXPECT_EQ(Out.Contents(), Bytes(Good.begin(), Good.begin() + static_cast<ptrdiff_t>(Limit)));
  }
}

// The decompressing stream repeats its first error, whether the destination
// or the data caused it, and refuses writes after Finish.
TEST(GZipStreamFaults, DecompressingStreamStaysFailed) {
  const Bytes Data = zqtest::TextBytes(100000, 6);
  const Bytes Gz = GZipOf(Data);
  {
    zqtest::TFailingStream Out(30000);
    TzqGZipInflateStream S(&Out);
    EXPECT_THROW(S.Write(Gz.data(), static_cast<int32_t>(Gz.size())), EStreamError);
    EXPECT_EQ(S.Position(), 0);
    // Not a misleading checksum error: the same failure again.
    EXPECT_THROW(S.Write(Gz.data(), 8), EStreamError);
    EXPECT_THROW(S.Finish(), EStreamError);
    EXPECT_EQ(Out.Failures(), 1);
    EXPECT_EQ(Out.Contents(), Bytes(Data.begin(), Data.begin() + 30000));
  }
  {
    Bytes Bad = Gz;
    Bad[10] |= 0x06;  // block type 3
    TMemoryStream Out;
    TzqGZipInflateStream S(&Out);
    EXPECT_EQ(ErrorCodeOf([&] { S.Write(Bad.data(), static_cast<int32_t>(Bad.size())); }), -120);
    EXPECT_EQ(ErrorCodeOf([&] { S.Write(Gz.data(), 10); }), -120);
    EXPECT_EQ(ErrorCodeOf([&] { S.Finish(); }), -120);
  }
  {
    TMemoryStream Out;
    TzqGZipInflateStream S(&Out);
    S.Write(Gz.data(), static_cast<int32_t>(Gz.size()));
    S.Finish();
    S.Finish();
    EXPECT_EQ(ErrorCodeOf([&] { S.Write(Gz.data(), static_cast<int32_t>(Gz.size())); }), -109);
    EXPECT_EQ(Contents(Out), Data);  // nothing decoded twice
  }
}

// Calls that break a contract raise -106 and leave the object as it was: the
// stream or deflater still produces exactly what it would have.
TEST(GZipStreamFaults, MisuseRaisesAndChangesNothing) {
  const Bytes Data = zqtest::TextBytes(3000, 4);
  const Bytes Expected = GZipOf(Data, zqBestSpeed);
  TMemoryStream Sink;
  struct TCase {
    const char* What;
    std::function<void(TzqGZipDeflateStream&, TzqGZipInflateStream&)> Call;
  } Cases[] = {
      {"deflate stream: negative count", [&](auto& D, auto&) { D.Write(Data.data(), -1); }},
      {"deflate stream: null buffer", [&](auto& D, auto&) { D.Write(nullptr, 5); }},
      {"inflate stream: negative count", [&](auto&, auto& I) { I.Write(Data.data(), -1); }},
      {"inflate stream: null buffer", [&](auto&, auto& I) { I.Write(nullptr, 5); }},
      {"deflate stream: null destination", [&](auto&, auto&) { TzqGZipDeflateStream S(nullptr, zqDefault, csDefault, 0); }},
      {"inflate stream: null destination", [&](auto&, auto&) { TzqGZipInflateStream S(nullptr); }},
      {"deflate stream: level outside the enumeration",
       [&](auto&, auto&) { TzqGZipDeflateStream S(&Sink, static_cast<TzqCompressionLevel>(4), csDefault, 0); }},
      {"deflate stream: strategy outside the enumeration",
       [&](auto&, auto&) { TzqGZipDeflateStream S(&Sink, zqDefault, static_cast<TzqCompressionStrategy>(200), 0); }},
  };
  for (const auto& C : Cases) {
    TMemoryStream Gz, Back;
    TzqGZipDeflateStream D(&Gz, zqBestSpeed, csDefault, 0);
    TzqGZipInflateStream I(&Back);
    EXPECT_EQ(ErrorCodeOf([&] { C.Call(D, I); }), -106) << C.What;
    EXPECT_EQ(D.Position(), 0) << C.What;
    EXPECT_EQ(I.Position(), 0) << C.What;
    D.Write(Data.data(), static_cast<int32_t>(Data.size()));
    D.Finish();
    EXPECT_EQ(Contents(Gz), Expected) << C.What;
    I.Write(Expected.data(), static_cast<int32_t>(Expected.size()));
    I.Finish();
    EXPECT_EQ(Contents(Back), Data) << C.What;
  }
  EXPECT_EQ(Sink.Size(), 0);
}

// ------------------------------------------------ destinations with room

namespace {

// A destination that offers Room bytes of its own memory on every request
// (a negative Room: 1000, 70000 and 300000 bytes in turn), marked with a
// pattern first so that a byte committed without being decoded there shows.
// It takes plain writes too, and raises EStreamError once more than Limit
// bytes would have been taken.
class TRoomStream : public TStream {
public:
  explicit TRoomStream(int32_t ARoom, int64_t ALimit = INT64_MAX) : FRoom(ARoom), FLimit(ALimit) {}
  int32_t WriteSpace(uint8_t*& Data) override {
    static constexpr int32_t Turns[] = {1000, 70000, 300000};
    const int32_t Size = FRoom >= 0 ? FRoom : Turns[FOffers++ % 3];
    FArea.assign(static_cast<size_t>(Size), 0xA5);
    Data = FArea.data();
    return Size;
  }
  void CommitWrite(int32_t Count) override {
    if (Count < 0 || static_cast<size_t>(Count) > FArea.size()) throw EStreamError("commit beyond the room");
    Take(FArea.data(), Count);
    FArea.clear();
    ++Commits;
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    Take(static_cast<const uint8_t*>(Buffer), Count);
    return Count;
  }
  int32_t Read(void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return static_cast<int64_t>(Out.size()); }

  Bytes Out;
  int32_t Commits = 0;

private:
  void Take(const uint8_t* P, int32_t Count) {
    if (static_cast<int64_t>(Out.size()) + Count > FLimit) throw EStreamError("destination full");
    Out.insert(Out.end(), P, P + Count);
  }
  int32_t FRoom;
  int64_t FLimit;
  Bytes FArea;
  int32_t FOffers = 0;
};

}  // namespace

// Decoding into the destination's own room gives what writing into it
// gives, damaged or not: the same bytes before the same error, whatever the
// room's size (below the reader's minimum it is not used), changing from one
// offer to the next or not, and however the input arrives.
TEST(GZipInflateStream, DecodesIntoTheDestinationsRoom) {
  Bytes Data = zqtest::CorpusBytes("bible.txt", 1500000);
  if (Data.empty()) Data = zqtest::TextBytes(1500000, 40);
  const Bytes Tail = zqtest::RandomBytes(70000, 41);
  Bytes Gz = GZipOf(Data);
  const Bytes Second = GZipOf(Tail, zqBestSpeed);
  Gz.insert(Gz.end(), Second.begin(), Second.end());
  struct TDamage {
    const char* What;
    size_t At;  // 0: none
    uint8_t Mask;
    size_t Cut;  // bytes dropped from the end
  } Damages[] = {{"intact", 0, 0, 0},
                 {"early block", 4000, 0x5A, 0},
                 {"late in the first member", Gz.size() - Second.size() - 3000, 0x21, 0},
                 {"first member's CRC", Gz.size() - Second.size() - 6, 0x01, 0},
                 {"second member", Gz.size() - 20000, 0x80, 0},
                 {"cut short", 0, 0, 40000}};
  for (const auto& D : Damages) {
    Bytes Bad(Gz.begin(), Gz.end() - static_cast<ptrdiff_t>(D.Cut));
    if (D.At != 0) Bad[D.At] ^= D.Mask;
    for (size_t Piece : {size_t{8192}, size_t{100003}, SIZE_MAX}) {
      TMemoryStream Plain;
      const int32_t Expected = DecodeInto(Plain, Bad, Piece);
      if (D.At == 0 && D.Cut == 0) {
        ASSERT_EQ(Expected, 0);
      }
      for (int32_t Room : {1000, 65536, 300000, 4 << 20, -1}) {
        TRoomStream Dest(Room);
        EXPECT_EQ(DecodeInto(Dest, Bad, Piece), Expected) << D.What << " piece " << Piece << " room " << Room;
        EXPECT_EQ(Dest.Out, Contents(Plain)) << D.What << " piece " << Piece << " room " << Room;
        if (D.At == 0 && D.Cut == 0) {
          EXPECT_EQ(Room >= 65536 || Room < 0, Dest.Commits > 0) << Room;
        }
      }
    }
  }
}

// A destination that fails on a commit: the error reaches the caller, the
// bytes taken before it stay, and the stream stays failed.
TEST(GZipStreamFaults, RoomDestinationFailingPartWay) {
  const Bytes Data = zqtest::TextBytes(2000000, 42);
  const Bytes Gz = GZipOf(Data);
  for (int64_t Limit : {int64_t{0}, int64_t{700000}, int64_t{1999999}}) {
    TRoomStream Dest(1 << 20, Limit);
    TzqGZipInflateStream S(&Dest);
    EXPECT_THROW(S.Write(Gz.data(), static_cast<int32_t>(Gz.size())), EStreamError) << Limit;
    EXPECT_THROW(S.Write(Gz.data(), 8), EStreamError) << Limit;
    EXPECT_THROW(S.Finish(), EStreamError) << Limit;
    EXPECT_TRUE(IsPrefix(Dest.Out, Data)) << Limit;
    EXPECT_LE(static_cast<int64_t>(Dest.Out.size()), Limit);
  }
}
