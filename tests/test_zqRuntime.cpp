#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testutil.h"
#include "zqRuntime.h"
#include "zqUtils.h"

using namespace zq;

TEST(Runtime, DynArraySharesUntilSetLength) {
  TzqByteArray A(4);
  for (int32_t I = 0; I < 4; ++I) A[I] = static_cast<uint8_t>(I + 1);
  TzqByteArray B = A;  // shares the elements
  B[0] = 9;
  EXPECT_EQ(A[0], 9);
  B.SetLength(6);  // B gets its own copy, keeps elements, zero-fills the rest
  B[1] = 7;
  EXPECT_EQ(A[1], 2);
  EXPECT_EQ(B.Length(), 6);
  EXPECT_EQ(B[3], 4);
  EXPECT_EQ(B[4], 0);
  EXPECT_EQ(B[5], 0);
  A.SetLength(2);
  A.SetLength(4);  // shrinking then growing zero-fills again
  EXPECT_EQ(A[2], 0);
  TzqShortArray Empty;
  EXPECT_EQ(Empty.Length(), 0);
}

TEST(Runtime, MemoryStreamReadWriteSeek) {
  TMemoryStream M;
  EXPECT_EQ(M.Write("hello", 5), 5);
  EXPECT_EQ(M.Position(), 5);
  EXPECT_EQ(M.Size(), 5);
  M.SetPosition(1);
  char Buf[8] = {};
  EXPECT_EQ(M.Read(Buf, 8), 4);
  EXPECT_STREQ(Buf, "ello");
  EXPECT_EQ(M.Read(Buf, 8), 0);
  EXPECT_EQ(M.Seek(-2, soEnd), 3);
  M.SetSize(2);
  EXPECT_EQ(M.Position(), 2);
  M.Clear();
  EXPECT_EQ(M.Size(), 0);
  // A stream offers no room of its own unless it says so; committing into
  // none is refused.
  struct TPlain : TStream {
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t Count) override { return Count; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  } Plain;
  uint8_t* Room = reinterpret_cast<uint8_t*>(&M);
  EXPECT_EQ(Plain.WriteSpace(Room), 0);
  EXPECT_EQ(Room, nullptr);
  Plain.CommitWrite(0);
  EXPECT_THROW(Plain.CommitWrite(1), EStreamError);
}

// Bytes that were never written read as zeros, whichever way the stream got
// longer: a write after a seek past the end, SetSize growing it again after
// shrinking, room committed past the end. The room is offered only where
// writing appends, and a commit beyond it is refused.
TEST(Runtime, MemoryStreamGapsAndRoom) {
  auto Contents = [](TMemoryStream& M) { return std::string(M.Memory(), M.Memory() + M.Size()); };
  TMemoryStream M;
  M.Write("abcdef", 6);
  M.SetSize(2);
  M.SetSize(4);
  EXPECT_EQ(Contents(M), std::string("ab\0\0", 4));
  M.Seek(3, soEnd);
  M.Write("x", 1);
  EXPECT_EQ(Contents(M), std::string("ab\0\0\0\0\0x", 8));

  uint8_t* Room = nullptr;
  M.SetPosition(2);  // inside the data: no room, Write is the way
  EXPECT_EQ(M.WriteSpace(Room), 0);
  EXPECT_THROW(M.CommitWrite(1), EStreamError);
  M.Seek(2, soEnd);
  const int32_t Size = M.WriteSpace(Room);
  ASSERT_GE(Size, 64 * 1024);
  std::memset(Room, 'y', 3);
  EXPECT_THROW(M.CommitWrite(Size + 1), EStreamError);
  M.WriteSpace(Room);
  std::memset(Room, 'y', 3);
  M.CommitWrite(3);
  EXPECT_EQ(Contents(M), std::string("ab\0\0\0\0\0x\0\0yyy", 13));
  EXPECT_EQ(M.Position(), 13);
  EXPECT_THROW(M.CommitWrite(1), EStreamError);  // one commit per offer
  M.Clear();
  EXPECT_EQ(M.Size(), 0);
  EXPECT_EQ(M.Read(Room, 1), 0);
}

// Writing N bytes peaks near N bytes resident: the block grows in place
// instead of being copied into one twice its size (which peaked at 1.6 N
// here). Measured in a child process, whose peak starts at what it
// inherited. The address sanitizer's realloc always copies and keeps the
// old block in quarantine, so there is nothing to measure under it.
TEST(Runtime, MemoryStreamGrowsInPlace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "realloc copies under the address sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "realloc copies under the address sanitizer";
#endif
#endif
  auto Peak = [] {
    std::ifstream Status("/proc/self/status");
    for (std::string Line; std::getline(Status, Line);)
      if (Line.rfind("VmHWM:", 0) == 0) return std::atoll(Line.c_str() + 6) * 1024;
    return 0LL;
  };
  auto Child = [&] {
    const size_t Total = size_t{160} << 20;
    const std::vector<uint8_t> Piece(1 << 20, 0x5A);
    const long long Before = Peak();
    TMemoryStream M;
    for (size_t Done = 0; Done < Total; Done += Piece.size())
      M.Write(Piece.data(), static_cast<int32_t>(Piece.size()));
    const long long Grown = Peak() - Before;
    const bool Right = M.Size() == static_cast<int64_t>(Total) && M.Memory()[Total - 1] == 0x5A;
    std::_Exit(Right && Before > 0 && Grown < static_cast<long long>(Total + Total / 8) ? 0 : 1);
  };
  EXPECT_EXIT(Child(), ::testing::ExitedWithCode(0), "");
}

// A file held open with writers excluded cannot be created over: the error
// comes before truncation, so the content survives.
TEST(Runtime, DenyWriteProtectsAgainstCreate) {
  const std::string Dir = zqtest::TempDir();
  const std::string Path = Dir + "/a.txt";
  zqtest::WriteFile(Path, {1, 2, 3});
  {
    TFileStream Reader(Path, fmOpenReadDenyWrite);
    EXPECT_THROW(TFileStream(Path, fmCreate), EFCreateError);
    // Another name for the same file is refused as well.
    const std::string Link = Dir + "/link.txt";
    std::filesystem::create_hard_link(Path, Link);
    EXPECT_THROW(TFileStream(Link, fmCreate), EFCreateError);
    EXPECT_EQ(zqtest::ReadFile(Path), (zqtest::Bytes{1, 2, 3}));
    // Plain readers are not affected.
    TFileStream Other(Path, fmOpenRead);
    EXPECT_EQ(Other.Size(), 3);
  }
  {
    TFileStream Plain(Path, fmOpenRead);
    TFileStream Writer(Path, fmCreate);  // no exclusion: allowed
    EXPECT_EQ(Writer.Write("xy", 2), 2);
  }
  EXPECT_EQ(zqtest::ReadFile(Path), (zqtest::Bytes{'x', 'y'}));
  try {
    TFileStream Missing(Dir + "/missing", fmOpenRead);
    FAIL();
  } catch (const EFOpenError& E) {
    EXPECT_NE(E.Message().find("missing"), std::string::npos);
    EXPECT_NE(E.Message().find("No such file"), std::string::npos);
  }
  EXPECT_THROW(TFileStream(Dir, fmOpenRead), EFOpenError);
  std::filesystem::remove_all(Dir);
}

// A committed file replaces the target in one step, through a link where
// the link points, keeping the replaced file's permission bits; an
// uncommitted one leaves nothing behind.
TEST(Runtime, CommitFileStreamNamesTheFileOnlyWhenComplete) {
  namespace fs = std::filesystem;
  const std::string Dir = zqtest::TempDir();
  const zqtest::Bytes Old = {'o', 'l', 'd'}, New = {'n', 'e', 'w', '!'};
  zqtest::WriteFile(Dir + "/real", Old);
  fs::permissions(Dir + "/real", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("real", Dir + "/link");
  {
    TCommitFileStream F(Dir + "/link");
    F.WriteBuffer(New.data(), 4);
    EXPECT_EQ(zqtest::ReadFile(Dir + "/real"), Old);  // not yet
  }
  EXPECT_EQ(zqtest::ReadFile(Dir + "/real"), Old);
  {
    TCommitFileStream F(Dir + "/link");
    F.WriteBuffer(New.data(), 4);
    F.Commit();
  }
  EXPECT_TRUE(fs::is_symlink(Dir + "/link"));
  EXPECT_EQ(zqtest::ReadFile(Dir + "/real"), New);
  EXPECT_EQ(fs::status(Dir + "/real").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  {
    TCommitFileStream F(Dir + "/fresh");
    F.Commit();
  }
  EXPECT_TRUE(fs::exists(Dir + "/fresh"));
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 3);
  EXPECT_THROW(TCommitFileStream(Dir + "/nowhere/x"), EFCreateError);
  EXPECT_THROW(TCommitFileStream(Dir + "/"), EFCreateError);
  fs::remove_all(Dir);
}

TEST(Runtime, OwnerFreesItsComponents) {
  static int Alive = 0;
  struct TCounted : TComponent {
    explicit TCounted(TComponent* O) : TComponent(O) { ++Alive; }
    ~TCounted() override { --Alive; }
  };
  {
    TComponent Owner(nullptr);
    new TCounted(&Owner);
    auto* Second = new TCounted(&Owner);
    EXPECT_EQ(Owner.ComponentCount(), 2);
    delete Second;  // unlinks itself
    EXPECT_EQ(Owner.ComponentCount(), 1);
    EXPECT_EQ(Alive, 1);
  }
  EXPECT_EQ(Alive, 0);
}
