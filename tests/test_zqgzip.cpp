// The command-line tool, run as a process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include <zlib.h>

#include "testutil.h"
#include "zqGZip.h"
#include "zqGZipIndex.h"

using zqtest::Bytes;
namespace fs = std::filesystem;

namespace {

struct TRun {
  int Status;
  std::string Err;
};

class Tool : public ::testing::Test {
protected:
  void SetUp() override { Dir = zqtest::TempDir(); }
  void TearDown() override { fs::remove_all(Dir); }

  // Runs the tool with Args inside the test's directory, with Beside (a
  // shell command) running in the background there, and under Wrapper (a
  // command that runs the one after it) when one is given.
  TRun Run(const std::string& Args, const std::string& Beside = "", const std::string& Wrapper = "") {
    const std::string Background = Beside.empty() ? "" : "{ " + Beside + " & } && ";
    const std::string Front = Wrapper.empty() ? "" : Wrapper + " ";
    const int Status =
        zqtest::Shell("cd " + Dir + " && " + Background + Front + ZQ_TOOL_PATH + " " + Args + " 2> stderr.txt");
    const Bytes E = zqtest::ReadFile(Dir + "/stderr.txt");
    fs::remove(Dir + "/stderr.txt");
    return {Status, std::string(E.begin(), E.end())};
  }
  std::string P(const std::string& Name) const { return Dir + "/" + Name; }
  // The directory's entries, to see that nothing partial was left behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> R;
    for (const auto& E : fs::directory_iterator(Dir)) R.push_back(E.path().filename().string());
    std::sort(R.begin(), R.end());
    return R;
  }

  std::string Dir;
};

}  // namespace

TEST_F(Tool, CompressReplacesFileAndGzipDecodesIt) {
  const Bytes Data = zqtest::TextBytes(300000, 1);
  for (const std::string Opt : {"", "-1", "-9", "--fast", "--best", "-0", "--strategy=huffman", "-5 --strategy=filtered"}) {
    zqtest::WriteFile(P("f.txt"), Data);
    TRun R = Run(Opt + " f.txt");
    ASSERT_EQ(R.Status, 0) << Opt << R.Err;
    EXPECT_FALSE(fs::exists(P("f.txt")));
    ASSERT_EQ(zqtest::Shell("gzip -d " + P("f.txt.gz")), 0) << Opt;
    EXPECT_EQ(zqtest::ReadFile(P("f.txt")), Data);
    fs::remove(P("f.txt"));
  }
}

// Compressing on several threads: the same bytes for any number of them,
// readable by gzip, pigz, zlib and our own reader; --single-stream gives the
// member the library's component writes by default.
TEST_F(Tool, ThreadsDoNotChangeTheOutput) {
  Bytes Data = zqtest::TextBytes(700000, 2);
  const Bytes Noise = zqtest::RandomBytes(200000, 3);
  Data.insert(Data.end(), Noise.begin(), Noise.end());
  zqtest::WriteFile(P("in"), Data);
  Bytes First;
  for (const std::string Opt : {"-p 1", "-p 2", "-p 3", "", "-p 2 -b 32"}) {
    ASSERT_EQ(Run("-n -6 -c " + Opt + " in > out.gz").Status, 0) << Opt;
    const Bytes Gz = zqtest::ReadFile(P("out.gz"));
    if (Opt == "-p 2 -b 32") {
      EXPECT_NE(Gz, First);  // another block size, other bytes
    } else if (First.empty()) {
      First = Gz;
    } else {
      EXPECT_EQ(Gz, First) << Opt;
    }
    for (const std::string Reader : {"gzip -dc", "pigz -dc", ZQ_TOOL_PATH " -dc"}) {
      if (Reader.rfind("pigz", 0) == 0 && zqtest::Shell("command -v pigz > /dev/null") != 0) continue;
      ASSERT_EQ(zqtest::Shell("cd " + Dir + " && " + Reader + " out.gz > back"), 0) << Opt << " " << Reader;
      EXPECT_EQ(zqtest::ReadFile(P("back")), Data) << Opt << " " << Reader;
    }
    Bytes Back;
    ASSERT_TRUE(zqtest::ZlibDecode(Gz, Back, 31));
    EXPECT_EQ(Back, Data);
  }
  ASSERT_EQ(Run("-n -6 -c --single-stream in > single.gz").Status, 0);
  const Bytes Single = zqtest::ReadFile(P("single.gz"));
  // The deflate data is the library's single stream at level 6.
  zq::TMemoryStream Src, Lib;
  Src.Write(Data.data(), static_cast<int32_t>(Data.size()));
  Src.SetPosition(0);
  zq::TzqGZip G(nullptr);
  G.Compress(&Src, &Lib);
  ASSERT_EQ(Single.size(), static_cast<size_t>(Lib.Size()));
  EXPECT_TRUE(std::equal(Single.begin() + 10, Single.end(), Lib.Memory() + 10));
  Bytes Back;
  ASSERT_TRUE(zqtest::ZlibDecode(Single, Back, 31));
  EXPECT_EQ(Back, Data);
  // One stream is a little smaller than blocks that each end on a byte.
  EXPECT_LT(Single.size(), First.size());
  EXPECT_LT(static_cast<double>(First.size()), 1.005 * static_cast<double>(Single.size()));
}

TEST_F(Tool, DecompressesOtherToolsOutput) {
  const Bytes Data = zqtest::TextBytes(200000, 2);
  for (const std::string Maker : {"gzip -6", "gzip -1", "gzip -9", "pigz -6", "pigz -11"}) {
    if (Maker.rfind("pigz", 0) == 0 && zqtest::Shell("command -v pigz > /dev/null") != 0) continue;
    zqtest::WriteFile(P("d"), Data);
    ASSERT_EQ(zqtest::Shell("cd " + Dir + " && " + Maker + " d"), 0);
    TRun R = Run("-d d.gz");
    ASSERT_EQ(R.Status, 0) << Maker << R.Err;
    EXPECT_FALSE(fs::exists(P("d.gz")));
    EXPECT_EQ(zqtest::ReadFile(P("d")), Data) << Maker;
    fs::remove(P("d"));
  }
}

TEST_F(Tool, KeepStdoutForceAndExistingOutputs) {
  const Bytes Data = zqtest::TextBytes(50000, 3);
  zqtest::WriteFile(P("a"), Data);
  EXPECT_EQ(Run("-k a").Status, 0);
  EXPECT_TRUE(fs::exists(P("a")));
  const Bytes First = zqtest::ReadFile(P("a.gz"));
  // An existing output is kept: a warning, status 2, input untouched.
  zqtest::WriteFile(P("a.gz"), {'o', 'l', 'd'});
  TRun R = Run("a");
  EXPECT_EQ(R.Status, 2);
  EXPECT_NE(R.Err.find("already exists"), std::string::npos);
  EXPECT_EQ(zqtest::ReadFile(P("a.gz")), (Bytes{'o', 'l', 'd'}));
  EXPECT_TRUE(fs::exists(P("a")));
  EXPECT_EQ(Run("-f a").Status, 0);
  EXPECT_EQ(zqtest::ReadFile(P("a.gz")), First);
  EXPECT_FALSE(fs::exists(P("a")));
  // -c writes to standard output and keeps the input.
  EXPECT_EQ(Run("-dc a.gz > out").Status, 0);
  EXPECT_EQ(zqtest::ReadFile(P("out")), Data);
  EXPECT_TRUE(fs::exists(P("a.gz")));
  // Standard input to standard output, both ways.
  EXPECT_EQ(Run("< out > piped.gz").Status, 0);
  EXPECT_EQ(Run("-d < piped.gz > back").Status, 0);
  EXPECT_EQ(zqtest::ReadFile(P("back")), Data);
  EXPECT_EQ(zqtest::Shell("cat " + P("out") + " | " + ZQ_TOOL_PATH + " -c - | gzip -dc | cmp - " + P("out")), 0);
  // The progress bar on request, finished at 100% and cleared.
  TRun Bar = Run("--progress -c out > bar.gz");
  EXPECT_EQ(Bar.Status, 0);
  EXPECT_NE(Bar.Err.find("100%"), std::string::npos) << Bar.Err;
  EXPECT_EQ(Run("-c out > quiet.gz").Err, "");  // not a terminal: no bar
  // -t tests without writing anything.
  TRun T = Run("-tv a.gz");
  EXPECT_EQ(T.Status, 0);
  EXPECT_NE(T.Err.find("OK"), std::string::npos);
}

// Damaged or unsupported data, in the first member or a later one: status
// 1, gzip's message, and with -d no output and the input kept (gzip itself
// keeps what the members before a refused header gave and removes the
// input).
TEST_F(Tool, DamagedInputsFailCleanly) {
  const Bytes Data = zqtest::TextBytes(100000, 4);
  zqtest::WriteFile(P("x"), Data);
  ASSERT_EQ(zqtest::Shell("gzip -c " + P("x") + " > " + P("good.gz") + " && gzip -nc " + P("x") + " > " + P("bare.gz")),
            0);
  const Bytes Good = zqtest::ReadFile(P("good.gz"));
  const Bytes Bare = zqtest::ReadFile(P("bare.gz"));  // a 10-byte header
  fs::remove(P("x"));
  fs::remove(P("good.gz"));
  fs::remove(P("bare.gz"));
  // Good followed by a member whose header is Bare's with FLG set to Flags,
  // and with FHCRC the header CRC Stored.
  const auto Then = [&](uint8_t Flags, uint16_t Stored = 0) {
    Bytes B = Good;
    B.insert(B.end(), Bare.begin(), Bare.begin() + 10);
    B[Good.size() + 3] = Flags;
    if (Flags & 0x02) {
      B.push_back(static_cast<uint8_t>(Stored));
      B.push_back(static_cast<uint8_t>(Stored >> 8));
    }
    B.insert(B.end(), Bare.begin() + 10, Bare.end());
    return B;
  };
  Bytes Header(Bare.begin(), Bare.begin() + 10);
  Header[3] = 0x02;
  const unsigned HeaderCrc =
      static_cast<unsigned>(::crc32(0L, Header.data(), static_cast<uInt>(Header.size())) & 0xFFFF);
  char Computed[16];
  std::snprintf(Computed, sizeof(Computed), "0x%04x", HeaderCrc);
  struct {
    std::string Name;
    Bytes Content;
    std::string Message;  // all of standard error, or its start when it ends in "--"
  } Cases[] = {
      {"trunc.gz", Bytes(Good.begin(), Good.begin() + Good.size() / 2), "\nzqgzip: trunc.gz: unexpected end of file\n"},
      {"crc.gz", [&] { Bytes B = Good; B[B.size() - 7] ^= 0xFF; return B; }(),
       "\nzqgzip: crc.gz: invalid compressed data--crc error\n"},
      {"size.gz", [&] { Bytes B = Good; B[B.size() - 2] ^= 0xFF; return B; }(),
       "\nzqgzip: size.gz: invalid compressed data--length error\n"},
      {"plain.gz", {'h', 'e', 'l', 'l', 'o', '\n'}, "\nzqgzip: plain.gz: not in gzip format\n"},
      {"empty.gz", {}, "\nzqgzip: empty.gz: unexpected end of file\n"},
      {"cut-second.gz", [&] { Bytes B = Good; B.push_back(0x1F); return B; }(),
       "\nzqgzip: cut-second.gz: unexpected end of file\n"},
      {"method.gz", [&] { Bytes B = Good; B[2] = 7; return B; }(),
       "zqgzip: method.gz: unknown method 7 -- not supported\n"},
      {"method2.gz", [&] { Bytes B = Then(0); B[Good.size() + 2] = 9; return B; }(),
       "zqgzip: method2.gz: unknown method 9 -- not supported\n"},
      {"flags.gz", [&] { Bytes B = Good; B[3] = 0x48; return B; }(),
       "zqgzip: flags.gz has flags 0x48 -- not supported\n"},
      {"flags2.gz", Then(0x80), "zqgzip: flags2.gz has flags 0x80 -- not supported\n"},
      {"crypt2.gz", Then(0x20), "zqgzip: crypt2.gz is encrypted -- not supported\n"},
      {"hcrc2.gz", Then(0x02, 0x1234),
       std::string("zqgzip: hcrc2.gz: header checksum 0x1234 != computed checksum ") + Computed + "\n"},
      {"data.gz", [&] { Bytes B = Good; for (size_t I = 40; I < 60; ++I) B[I] ^= 0x5A; return B; }(),
       "\nzqgzip: data.gz: invalid compressed data--"},
  };
  for (const auto& C : Cases) {
    zqtest::WriteFile(P(C.Name), C.Content);
    for (const std::string Opt : {"-d", "-t", "-l"}) {
      const auto Before = Entries();
      TRun R = Run(Opt + " " + C.Name);
      EXPECT_EQ(R.Status, 1) << C.Name << " " << Opt;
      if (C.Message.ends_with("--")) {
        EXPECT_EQ(R.Err.substr(0, C.Message.size()), C.Message) << Opt;
      } else {
        EXPECT_EQ(R.Err, C.Message) << Opt;
      }
      EXPECT_EQ(Entries(), Before) << C.Name << " " << Opt;  // no partial output, input kept
      EXPECT_EQ(zqtest::ReadFile(P(C.Name)), C.Content);
    }
    fs::remove(P(C.Name));
  }
  // With a valid header CRC the same member is decoded.
  zqtest::WriteFile(P("hcrc.gz"), Then(0x02, static_cast<uint16_t>(HeaderCrc)));
  EXPECT_EQ(Run("-d hcrc.gz").Status, 0);
  Bytes Twice = Data;
  Twice.insert(Twice.end(), Data.begin(), Data.end());
  EXPECT_EQ(zqtest::ReadFile(P("hcrc")), Twice);
}

TEST_F(Tool, TrailingZerosAreSilentGarbageWarns) {
  const Bytes Data = zqtest::TextBytes(1000, 5);
  zqtest::WriteFile(P("t"), Data);
  ASSERT_EQ(Run("-k t").Status, 0);
  Bytes Gz = zqtest::ReadFile(P("t.gz"));
  fs::remove(P("t"));
  Bytes Zeros = Gz;
  Zeros.resize(Gz.size() + 512, 0);
  zqtest::WriteFile(P("t.gz"), Zeros);
  TRun R = Run("-d t.gz");
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  EXPECT_EQ(zqtest::ReadFile(P("t")), Data);
  fs::remove(P("t"));
  Bytes Garbage = Gz;
  for (char C : std::string("garbage")) Garbage.push_back(static_cast<uint8_t>(C));
  zqtest::WriteFile(P("t.gz"), Garbage);
  R = Run("-d t.gz");
  EXPECT_EQ(R.Status, 2);
  EXPECT_NE(R.Err.find("trailing garbage ignored"), std::string::npos);
  EXPECT_EQ(zqtest::ReadFile(P("t")), Data);
  // Two members concatenated decode as one stream.
  fs::remove(P("t"));
  Bytes Two = Gz;
  Two.insert(Two.end(), Gz.begin(), Gz.end());
  zqtest::WriteFile(P("t.gz"), Two);
  EXPECT_EQ(Run("-d t.gz").Status, 0);
  Bytes Expected = Data;
  Expected.insert(Expected.end(), Data.begin(), Data.end());
  EXPECT_EQ(zqtest::ReadFile(P("t")), Expected);
}

TEST_F(Tool, UsageErrors) {
  EXPECT_EQ(Run("-x").Status, 1);
  EXPECT_EQ(Run("--strategy=nope f").Status, 1);
  EXPECT_EQ(Run("-h").Status, 0);
  EXPECT_EQ(Run("-V").Status, 0);
  TRun R = Run("missing-file");
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("missing-file"), std::string::npos);
  zqtest::WriteFile(P("n.txt"), {1});
  R = Run("-d n.txt");
  EXPECT_EQ(R.Status, 2);
  EXPECT_NE(R.Err.find("unknown suffix"), std::string::npos);
}

TEST_F(Tool, LinksAreNotFollowedOrSplitUnlessForced) {
  const Bytes Data = zqtest::TextBytes(20000, 6);
  zqtest::WriteFile(P("real"), Data);
  fs::create_symlink(P("real"), P("soft"));
  TRun R = Run("soft");
  EXPECT_EQ(R.Status, 1);
  EXPECT_NE(R.Err.find("symbolic links"), std::string::npos) << R.Err;
  EXPECT_TRUE(fs::is_symlink(P("soft")));
  EXPECT_FALSE(fs::exists(P("soft.gz")));
  EXPECT_EQ(Run("-c soft > soft-c.gz").Status, 0);  // reading through it is fine
  EXPECT_EQ(Run("-dc soft-c.gz > soft-back").Status, 0);
  EXPECT_EQ(zqtest::ReadFile(P("soft-back")), Data);
  fs::create_hard_link(P("real"), P("hard"));
  R = Run("hard");
  EXPECT_EQ(R.Status, 2);
  EXPECT_NE(R.Err.find("other link"), std::string::npos) << R.Err;
  EXPECT_FALSE(fs::exists(P("hard.gz")));
  EXPECT_EQ(Run("-f soft").Status, 0);
  EXPECT_FALSE(fs::exists(P("soft")));
  EXPECT_EQ(Run("-dc soft.gz > back").Status, 0);
  EXPECT_EQ(zqtest::ReadFile(P("back")), Data);
}

TEST_F(Tool, InputsWithoutAKnownSize) {
  const Bytes Data = zqtest::TextBytes(150000, 7);
  zqtest::WriteFile(P("data"), Data);
  // A FIFO, compressed and then decompressed through it. One without a
  // writer reads as empty, so the shell holds it open for writing before
  // the tool starts, feeds it, and lets go once the tool has it open too.
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && mkfifo fifo"), 0);
  const auto ThroughFifo = [&](const std::string& Args, const std::string& Feed) {
    return zqtest::Shell("cd " + Dir + " && exec 3<>fifo && { " ZQ_TOOL_PATH " " + Args + " 3>&- & p=$!; cat " + Feed +
                         " >&3; while kill -0 $p 2>/dev/null && ! ls -l /proc/$p/fd 2>/dev/null | grep -q fifo; do "
                         "sleep 0.01; done; exec 3>&-; wait $p; }");
  };
  EXPECT_EQ(ThroughFifo("-c fifo > f.gz", "data"), 0);
  EXPECT_EQ(zqtest::Shell("gzip -dc " + P("f.gz") + " | cmp - " + P("data")), 0);
  EXPECT_EQ(ThroughFifo("-dc fifo > f.out", "f.gz"), 0);
  EXPECT_EQ(zqtest::ReadFile(P("f.out")), Data);
  // Without a writer: an empty member, and an input cut short.
  EXPECT_EQ(Run("-c fifo > empty.gz").Status, 0);
  EXPECT_EQ(zqtest::Shell("gzip -dc " + P("empty.gz") + " | cmp - /dev/null"), 0);
  EXPECT_EQ(Run("-dc fifo").Err, "\nzqgzip: fifo: unexpected end of file\n");
  // A file that reports size 0 but has content.
  EXPECT_EQ(Run("-c < /proc/version > v.gz").Status, 0);
  EXPECT_EQ(zqtest::Shell("gzip -dc " + P("v.gz") + " | cmp - /proc/version"), 0);
  // Several files to standard output: one member each, decoded as one stream.
  EXPECT_EQ(Run("-c data data > two.gz").Status, 0);
  EXPECT_EQ(zqtest::Shell("cd " + Dir + " && gzip -dc two.gz > two && cat data data | cmp - two"), 0);
}

// -r opens each folder in the one before it and works inside it through
// that descriptor, so a folder swapped for a symbolic link while the tool is
// busy ahead of it cannot lead the tool out of the tree: the file outside
// stays as it was, the one moved away with its folder is compressed there.
// The swap is made while the tool is held stopped with the large file ahead
// open, so it always falls between the two files.
TEST_F(Tool, RecursionStaysInTheTreeWhenAFolderIsSwapped) {
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && mkdir -p d/sub victim && head -c 4000000 /dev/urandom > d/sub/aaa_big && "
                          "echo precious > victim/zzz && echo mine > d/sub/zzz"),
            0);
  const std::string Swap =
      "cd " + Dir + " && { " ZQ_TOOL_PATH " -9 -p 1 -r d & p=$!; "
      "until ls -l /proc/$p/fd 2>/dev/null | grep -q 'd/sub/aaa_big$'; do kill -0 $p 2>/dev/null || exit 3; "
      "sleep 0.001; done; kill -STOP $p; "
      "if ls -l /proc/$p/fd | grep -q 'd/sub/aaa_big$'; then mv d/sub d/sub.old && ln -s ../victim d/sub; s=$?; "
      "else s=4; fi; kill -CONT $p; wait $p && exit $s; }";
  ASSERT_EQ(zqtest::Shell(Swap), 0) << "3: the tool ended before the swap, 4: it was stopped too late";
  std::vector<std::string> Victim;
  for (const auto& E : fs::directory_iterator(P("victim"))) Victim.push_back(E.path().filename().string());
  EXPECT_EQ(Victim, std::vector<std::string>{"zzz"});
  EXPECT_EQ(zqtest::ReadFile(P("victim/zzz")), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'}));
  EXPECT_TRUE(fs::exists(P("d/sub.old/aaa_big.gz")));
  EXPECT_TRUE(fs::exists(P("d/sub.old/zzz.gz")));
  EXPECT_FALSE(fs::exists(P("d/sub.old/zzz")));
}

TEST_F(Tool, KeepsModeAndTimesAndLeavesNoTemporaryFiles) {
  zqtest::WriteFile(P("m"), zqtest::TextBytes(10000, 8));
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && chmod 640 m && touch -d '2020-01-02 03:04:05' m"), 0);
  const auto Time = fs::last_write_time(P("m"));
  ASSERT_EQ(Run("m").Status, 0);
  EXPECT_EQ(fs::status(P("m.gz")).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::last_write_time(P("m.gz")), Time);
  ASSERT_EQ(Run("-d m.gz").Status, 0);
  EXPECT_EQ(fs::last_write_time(P("m")), Time);
  // Interrupted while writing: the temporary output goes with it.
  Bytes Big;
  for (int I = 0; I < 40; ++I) {
    const Bytes Part = zqtest::RandomBytes(1 << 20, static_cast<uint32_t>(I));
    Big.insert(Big.end(), Part.begin(), Part.end());
  }
  zqtest::WriteFile(P("big"), Big);
  zqtest::Shell("cd " + Dir + " && (" + std::string(ZQ_TOOL_PATH) + " -k -9 big 2>/dev/null & p=$!; sleep 0.3; kill -TERM $p; wait $p)");
  for (const auto& E : Entries()) EXPECT_EQ(E.rfind(".zq", 0), std::string::npos) << E;
  EXPECT_EQ(zqtest::ReadFile(P("big")), Big);
}

// ------------------------------------------------- side by side with gzip

namespace {

// What a folder holds after a run, in the terms users notice: each entry's
// kind, permission bits, modification time (when it was not just made) and
// contents; for gzip files the decoded contents and the header fields
// instead of the compressed bytes, which may differ between tools.
std::string Describe(const std::string& Path, bool Compressed) {
  const Bytes B = zqtest::ReadFile(Path);
  if (!Compressed || B.size() < 10 || B[0] != 0x1F || B[1] != 0x8B) return std::string(B.begin(), B.end());
  std::string Name;
  if (B[3] & 0x08)
    for (size_t I = 10 + ((B[3] & 0x04) ? 2 + (B[10] | (B[11] << 8)) : 0); I < B.size() && B[I]; ++I) Name += char(B[I]);
  char Head[96];
  std::snprintf(Head, sizeof(Head), "gzip FLG %02x MTIME %u XFL %u OS %u name '", B[3],
                B[4] | (B[5] << 8) | (B[6] << 16) | (unsigned(B[7]) << 24), B[8], B[9]);
  const std::string Tmp = (fs::temp_directory_path() / ("zqtest-decoded-" + std::to_string(::getpid()))).string();
  zqtest::Shell("gzip -dc < '" + Path + "' > '" + Tmp + "' 2>/dev/null");
  const Bytes D = zqtest::ReadFile(Tmp);
  std::remove(Tmp.c_str());
  return Head + Name + "' data " + std::string(D.begin(), D.end());
}

std::map<std::string, std::string> Snapshot(const std::string& Dir) {
  std::map<std::string, std::string> R;
  const time_t Recent = std::time(nullptr) - 3600;
  for (auto It = fs::recursive_directory_iterator(Dir); It != fs::recursive_directory_iterator(); ++It) {
    const std::string P = It->path().string();
    struct stat St {};
    ::lstat(P.c_str(), &St);
    char Meta[96];
    std::snprintf(Meta, sizeof(Meta), "mode %o mtime %lld ", unsigned(St.st_mode),
                  St.st_mtime < Recent ? static_cast<long long>(St.st_mtime) : 0LL);
    std::string What = Meta;
    if (S_ISREG(St.st_mode)) What += Describe(P, true);
    R[P.substr(Dir.size())] = What;
  }
  return R;
}

struct TScenario {
  const char* Setup;    // shell commands preparing the folder
  const char* Command;  // run with $GZ naming the tool
  bool Compressed;      // standard output is gzip data (compare it decoded)
  bool OwnWords = false;  // the messages may differ (usage errors)
};

// A tool's messages with its name spelled one way.
std::string OneName(std::string Text, const std::string& Program) {
  for (size_t At = 0; (At = Text.find(Program, At)) != std::string::npos;) Text.replace(At, Program.size(), "gzip");
  return Text;
}

}  // namespace

// Each scenario runs once with gzip and once with zqgzip in fresh folders;
// exit status, standard output, messages (but for the program's name), and
// the folder's files with their modes, times, contents and gzip header
// fields must agree. Usage errors may be worded otherwise, and compressed
// sizes may differ.
TEST(ToolVersusGzip, EverydayScenarios) {
  const char* const Files =
      "printf 'hello world hello world\\n' > a; seq 1 3000 > b; : > e; printf 'plain text\\n' > p; "
      "touch -d '2020-01-02 03:04:05' a b e p; "
      "gzip -c a > a.gz; gzip -c b > b.gz; cp a.gz X.GZ; cp a.gz t.tgz; cp a.gz u-gz; cp a.gz v_z; cp a.gz w.z; "
      "gzip -cN a > renamed.gz; (cat a.gz; echo trailing text) > mixed.gz; cp p plain.gz; : > empty.gz; "
      "head -c 30 b.gz > cut.gz; mkdir -p d/e; cp a b d; cp b d/e/c; cp a.gz d/z.gz; "
      "touch -d '2020-01-02 03:04:05' * d/* d/e/*; ";
  const TScenario Scenarios[] = {
      {"", "$GZ a", false},
      {"", "$GZ -k b e", false},
      {"", "$GZ b -9 -k a", false},
      {"", "$GZ -1 a; $GZ -9 b", false},
      {"", "$GZ -n a; $GZ -9n b", false},
      {"", "$GZ -c a", true},
      // other readers see the same header fields in either tool's output
      {"", "$GZ -9 b; file b.gz; gzip -lvN b.gz | awk '{print $1, $2, $3, $4, $5, $7, $9}'; gzip -dN b.gz", false},
      {"", "$GZ -1n a; file a.gz; gzip -lvN a.gz | awk '{print $1, $2, $3, $4, $5, $7, $9}'", false},
      {"", "$GZ -c a b", true},
      {"", "$GZ < b", true},
      {"", "$GZ -c - < a", true},
      {"", "$GZ -v a b", false},
      {"", "$GZ -q a.gz; $GZ t.tgz", false},
      {"", "$GZ -f a.gz", false},
      {"", "$GZ a; $GZ a", false},
      {"rm a.gz; cp b a.gz; ", "$GZ a", false},
      {"rm a.gz; cp b a.gz; ", "$GZ -f a", false},
      {"", "$GZ -d a.gz b.gz", false},
      {"", "$GZ -d a", false},
      {"", "$GZ -dk X.GZ t.tgz u-gz v_z w.z", false},
      {"", "$GZ -dN renamed.gz", false},
      {"rm a; ", "$GZ -dN renamed.gz", false},
      {"", "$GZ -dn renamed.gz", false},
      {"", "$GZ -dc b.gz", false},
      {"", "$GZ -d < b.gz", false},
      {"", "$GZ -dcf p", false},
      {"", "$GZ -dcf < p", false},
      {"", "$GZ -dcf mixed.gz a.gz", false},
      {"", "$GZ -dc mixed.gz", false},
      {"", "$GZ -d plain.gz", false},
      {"", "$GZ -d empty.gz", false},
      {"", "$GZ -d cut.gz", false},
      {"", "$GZ -d p", false},
      {"", "$GZ -dc a.gz b.gz > /dev/full", false},
      {"", "$GZ -c a b > /dev/full", false},
      {"printf '\\040' | dd of=a.gz bs=1 seek=3 conv=notrunc 2>/dev/null; ", "$GZ -d a.gz", false},
      {"printf '\\200' | dd of=b.gz bs=1 seek=3 conv=notrunc 2>/dev/null; ", "$GZ -t b.gz", false},
      {"", "$GZ -t a.gz b.gz; $GZ -tv mixed.gz", false},
      {"", "$GZ -t cut.gz", false},
      {"", "$GZ -l a.gz b.gz renamed.gz", false},
      {"", "$GZ -lv a.gz renamed.gz", false},
      {"", "$GZ -lN renamed.gz", false},
      {"", "$GZ -c b | $GZ -l", false},
      {"", "$GZ -r d", false},
      {"", "$GZ -dr d", false},
      {"", "$GZ d", false},
      {"", "$GZ -S .z a; $GZ -d -S .z a.z", false},
      {"", "$GZ -S _x -k b; ls", false},
      {"", "$GZ missing", false},
      {"ln -s a sl; ", "$GZ sl", false},
      {"ln -s a sl; ", "$GZ -f sl", false},
      {"ln -s a sl; ", "$GZ -c sl", true},
      {"ln a hl; ", "$GZ hl", false},
      {"ln a hl; ", "$GZ -k a", false},
      {"ln a hl; ", "$GZ -c hl", true},
      {"chmod u+s a; chmod g+s b; chmod +t p; ", "$GZ a; $GZ b; $GZ p", false},
      {"chmod u+s a; chmod g+s b; chmod +t p; ", "$GZ -f a b p", false},
      {"chmod 640 a; chmod 604 b; ", "$GZ a b", false},
      {"mkfifo f; ", "$GZ f", false},
      {"", "GZIP=-9 $GZ a", false},
      {"", "GZIP='-n -v' $GZ b", false},
      {"", "GZIP=-c $GZ a", false},
      {"", "GZIP=stray $GZ a", false},
      {"", "$GZ -a -c a", true},
      {"", "$GZ --rsyncable --synchronous a", false},
      {"", "$GZ --fas --std a", true},
      {"", "$GZ --n a", false, true},
      {"", "$GZ -x a", false},
      {"", "$GZ -S '' a", false, true},
      {"", "(trap '' HUP; $GZ b & kill -HUP $! ; wait $!)", false},
      {"", "script -qec '$GZ a' /dev/null > /dev/null", false},
      {"", "script -qec '$GZ < a' /dev/null > /dev/null", false},
      {"", "script -qec '$GZ -d' /dev/null > /dev/null", false},
      // the question and its answer on the terminal, asked even with -q;
      // without a terminal, -q does not hide that an output was kept. The
      // answer comes a second later, so that the terminal echoes it after
      // the question rather than before, however busy the machine
      {"", "(sleep 1; printf 'y\\n') | script -qec '$GZ a' /dev/null", false},
      {"", "(sleep 1; printf 'n\\n') | script -qec '$GZ a' /dev/null", false},
      {"", "(sleep 1; printf 'n\\n') | script -qec '$GZ -q a' /dev/null", false},
      {"", "$GZ -q a; $GZ -dq a.gz", false},
      // warnings -q silences: some still count, some do not
      {"", "$GZ -q d; $GZ -dq p; $GZ -q a.gz", false},
      // what -v says, and where
      {"", "$GZ -v < a > /dev/null; $GZ -dv < a.gz; $GZ -tv < a.gz; $GZ -dcv a.gz; $GZ -cv b > /dev/null", false},
      {"", "$GZ -kv b; $GZ -dkv X.GZ", false},
      // inputs that are not regular files carry no time; a FIFO without a
      // writer reads as empty
      {"", "$GZ -c /dev/null", true},
      {"mkfifo f; ", "$GZ -c f", true},
      {"mkfifo f; ", "$GZ -dc f; $GZ -t f", false},
      // a missing operand, named as it was looked for
      {"", "$GZ -d missing; $GZ -t missing; $GZ -d nodir/x; $GZ nodir/x", false},
      // names too long for the folder once the suffix is added are
      // shortened (a tar archive becomes .tgz), and said so unless -v
      {"mkdir L; N=$(printf 'x%.0s' $(seq 125)); "
       "for f in $N.$N.txt $N.$N.tar $N$N.c.d $(printf 'ab.%.0s' $(seq 84))abc; "
       "do echo data > L/$f; done; touch -d '2020-01-02 03:04:05' L/*; ",
       "$GZ L/x*txt L/a*; $GZ -v L/x*.d; $GZ -k L/x*.tar; $GZ -q L/x*.tar; ls L", false},
      // a stored name too long for the folder is cut, with a warning
      {"{ printf '\\037\\213\\010\\010\\0\\0\\0\\0\\0\\003'; printf 'N%.0s' $(seq 300); printf '\\0'; "
       "gzip -nc a | tail -c +11; } > long.gz; ",
       "$GZ -dN long.gz; ls", false},
      // later members' headers are checked as the first one's: flags,
      // encryption, method, header CRC; nothing is kept of a refused file
      // (gzip -d keeps what the members before a refused one gave and
      // removes the input; zqgzip keeps neither, see Tool.DamagedInputs)
      {"(cat a.gz; printf '\\037\\213\\010\\200'; tail -c +5 b.gz) > f80.gz; ",
       "$GZ -t f80.gz; $GZ -l f80.gz; $GZ -tv f80.gz; $GZ -dc f80.gz", false},
      {"(cat a.gz; printf '\\037\\213\\010\\040'; tail -c +5 b.gz) > f20.gz; ", "$GZ -t f20.gz; $GZ -dc f20.gz",
       false},
      {"(cat b.gz; printf '\\037\\213\\007\\010'; tail -c +5 a.gz) > m7.gz; ", "$GZ -dc m7.gz; $GZ -l m7.gz",
       false},
      {"gzip -nc a > an.gz; (printf '\\037\\213\\010\\002'; tail -c +5 an.gz | head -c 6; printf '\\022\\0'; "
       "tail -c +11 an.gz) > hc.gz; cat a.gz hc.gz > hc2.gz; ",
       "$GZ -t hc.gz; $GZ -tv hc.gz; $GZ -d hc.gz; $GZ -tv hc2.gz; $GZ -dc hc2.gz", false},
      {"printf '\\007' | dd of=a.gz bs=1 seek=2 conv=notrunc 2>/dev/null; ", "$GZ -l a.gz; $GZ -tv a.gz", false},
      // damaged data: gzip's words, on a line of their own
      {"cp b.gz crc.gz; printf '\\377' | dd of=crc.gz bs=1 seek=$(($(wc -c < b.gz) - 7)) conv=notrunc 2>/dev/null; "
       "cp b.gz len.gz; printf '\\377' | dd of=len.gz bs=1 seek=$(($(wc -c < b.gz) - 2)) conv=notrunc 2>/dev/null; "
       "(cat a.gz; head -c 20 b.gz) > cut2.gz; ",
       "$GZ -tv crc.gz len.gz cut2.gz; $GZ -d crc.gz; $GZ -dv len.gz; $GZ -l cut2.gz; $GZ -dc crc.gz", false},
      // a cut-off input ends the run: the operands after it are left alone
      {"cp a.gz c.gz; ", "$GZ -tv cut.gz a.gz; $GZ -d empty.gz c.gz; $GZ -l cut.gz a.gz; $GZ -l a.gz cut.gz b.gz",
       false},
      // -l reads everything: a listed file is a sound one; several members
      // have no one header to set apart
      {"cat a.gz b.gz > two.gz; touch -d '2020-01-02 03:04:05' two.gz; ",
       "$GZ -l mixed.gz; $GZ -lv mixed.gz two.gz; $GZ -l two.gz a.gz", false},
      // totals go with several operands, whatever became of them
      {"mkdir r; cp a.gz b.gz r; ",
       "$GZ -l a.gz missing; $GZ -l plain.gz a.gz; $GZ -l missing nothing; $GZ -lr r | sort",
       false},
      // in a folder, files without a compressed suffix are passed over by
      // -d, -t and -l, aloud only with -v; -v also names compressed files
      // that compressing leaves alone
      {"mkdir -p r/s; cp p r/s/p; ", "$GZ -rt r; $GZ -rtv r; $GZ -rl r; $GZ -rlv r; $GZ -rd r; $GZ -rdv r", false},
      {"mkdir -p r/s; cp a.gz r/s/z.gz; ", "$GZ -r r; $GZ -rv r; $GZ -rtv r; $GZ -rdv r", false},
      {"mkdir -p r/s; cp p r/s/p; ", "$GZ -rdc r", false},
  };
  const std::string Root = zqtest::TempDir();
  for (const auto& S : Scenarios) {
    std::map<std::string, std::string> Seen[2];
    int Status[2];
    std::string Out[2], Err[2];
    const std::string Tools[2] = {"/usr/bin/gzip", ZQ_TOOL_PATH};
    for (int T = 0; T < 2; ++T) {
      const std::string Dir = Root + "/run";
      fs::remove_all(Dir);
      fs::create_directory(Dir);
      ASSERT_EQ(zqtest::Shell("cd " + Dir + " && " + Files + S.Setup), 0) << S.Setup;
      zqtest::WriteFile(Root + "/cmd.sh", Bytes(S.Command, S.Command + std::strlen(S.Command)));
      const int Raw =
          zqtest::Shell("cd " + Dir + " && GZ=" + Tools[T] + " sh ../cmd.sh > ../out 2> ../err");
      Status[T] = Raw;
      Out[T] = Describe(Root + "/out", S.Compressed);
      const Bytes E = zqtest::ReadFile(Root + "/err");
      Err[T] = OneName(std::string(E.begin(), E.end()), T == 0 ? Tools[0] : "zqgzip");
      if (!S.Compressed) Out[T] = OneName(Out[T], T == 0 ? Tools[0] : "zqgzip");
      Seen[T] = Snapshot(Dir);
      fs::remove_all(Dir);
    }
    EXPECT_EQ(Status[1], Status[0]) << S.Setup << S.Command;
    if (!S.OwnWords) {
      EXPECT_EQ(Err[1], Err[0]) << S.Setup << S.Command;
    }
    EXPECT_EQ(Out[1], Out[0]) << S.Setup << S.Command;
    EXPECT_EQ(Seen[1], Seen[0]) << S.Setup << S.Command;
  }
  fs::remove_all(Root);
}

// ------------------------------------------------------- faults on output

// A shell command that starts Command and kills it with SIGKILL once it has
// moved 2 MB through its input (Counter rchar) or output (wchar), so the
// kill lands part-way however fast the machine is.
std::string KillPartWay(const std::string& Command, const std::string& Counter) {
  return "(" + Command + " & p=$!; while kill -0 $p 2>/dev/null && [ \"$(awk '/^" + Counter +
         "/{print $2}' /proc/$p/io 2>/dev/null || echo 0)\" -lt 2000000 ]; do sleep 0.002; done; "
         "kill -KILL $p; wait $p)";
}

// Whatever stops the tool part-way (a full filesystem, a file-size limit,
// SIGKILL), the folder afterwards holds exactly the input, unchanged; the
// first two end with status 1 and gzip's message: the output's name and the
// system's reason, on a line of its own.
TEST_F(Tool, FaultsLeaveExactlyTheInput) {
  const std::string Mount = Dir + "/small";
  fs::create_directory(Mount);
  const bool Mounted = zqtest::Shell("mount -t tmpfs -o size=1m tmpfs " + Mount + " 2>/dev/null") == 0;
  if (!Mounted) std::printf("[  SKIPPED ] full-filesystem cases: mounting a tmpfs is not permitted here\n");
  struct TUnmount {
    bool Mounted;
    std::string Mount;
    ~TUnmount() {
      if (Mounted) zqtest::Shell("umount " + Mount);
    }
  } Unmount{Mounted, Mount};
  const std::string Tool = ZQ_TOOL_PATH;
  struct {
    const char* What;
    bool NeedsMount;
    std::string Input;    // made in the folder by the shell
    std::string Command;  // run in the folder
    int Status;           // -1: killed, not checked
    const char* Message;
  } Cases[] = {
      {"full filesystem, compressing", true, "head -c 700000 /dev/urandom > in", Tool + " -1 in", 1,
       "\nzqgzip: in.gz: No space left on device\n"},
      {"full filesystem, decompressing", true, "head -c 1500000 /dev/zero | gzip -c > in.gz", Tool + " -d in.gz", 1,
       "\nzqgzip: in: No space left on device\n"},
      {"file-size limit, compressing", false, "head -c 1000000 /dev/urandom > in",
       "(trap '' XFSZ; ulimit -f 100; " + Tool + " -1 in)", 1, "\nzqgzip: in.gz: File too large\n"},
      {"file-size limit, decompressing", false, "head -c 1000000 /dev/zero | gzip -c > in.gz",
       "(trap '' XFSZ; ulimit -f 100; " + Tool + " -d in.gz)", 1, "\nzqgzip: in: File too large\n"},
      // Several batches: written on the output thread, -p 1 or not.
      {"file-size limit, decompressing, one decoding thread", false, "seq 1 1000000 | gzip -c > in.gz",
       "(trap '' XFSZ; ulimit -f 100; " + Tool + " -p 1 -d in.gz)", 1, "\nzqgzip: in: File too large\n"},
      {"file-size limit, SIGXFSZ on the output thread", false, "seq 1 1000000 | gzip -c > in.gz",
       "(ulimit -f 100; " + Tool + " -d in.gz)", -1, ""},
      {"SIGKILL while compressing", false, "seq 1 4000000 > in", KillPartWay(Tool + " -9 in", "rchar"), -1, ""},
      {"SIGKILL while decompressing", false, "seq 1 12000000 | gzip -1 > in.gz",
       KillPartWay(Tool + " -d in.gz", "wchar"), -1, ""},
  };
  for (const auto& C : Cases) {
    if (C.NeedsMount && !Mounted) continue;
    const std::string Folder = C.NeedsMount ? Mount : Dir + "/plain";
    fs::create_directories(Folder);
    ASSERT_EQ(zqtest::Shell("cd " + Folder + " && " + C.Input), 0) << C.What;
    const std::string In = fs::directory_iterator(Folder)->path().string();
    const Bytes Before = zqtest::ReadFile(In);
    const int Status = zqtest::Shell("cd " + Folder + " && " + C.Command + " 2> " + Dir + "/err");
    const Bytes Err = zqtest::ReadFile(Dir + "/err");
    const std::string Message(Err.begin(), Err.end());
    if (C.Status >= 0) {
      EXPECT_EQ(Status, C.Status) << C.What << ": " << Message;
      EXPECT_EQ(Message, C.Message) << C.What;
    }
    std::vector<std::string> Left;
    for (const auto& E : fs::directory_iterator(Folder)) Left.push_back(E.path().string());
    EXPECT_EQ(Left, std::vector<std::string>{In}) << C.What;
    EXPECT_EQ(zqtest::ReadFile(In), Before) << C.What;
    fs::remove(In);
  }
}

// A write that fails ends the run with gzip's message, once: the operands
// after it are not touched.
TEST_F(Tool, FailedWriteEndsTheRun) {
  for (const char* Args : {"-dc a.gz b.gz", "-c a b"}) {
    std::string Err[2];
    for (int T = 0; T < 2; ++T) {
      const std::string Tool = T == 0 ? "/usr/bin/gzip" : ZQ_TOOL_PATH;
      ASSERT_EQ(zqtest::Shell("cd " + Dir + " && seq 1 100000 > a && cp a b && gzip -k a b && " + Tool + " " + Args +
                              " > /dev/full 2> err; test $? = 1"),
                0)
          << Args;
      const Bytes E = zqtest::ReadFile(Dir + "/err");
      Err[T] = std::string(E.begin(), E.end());
      zqtest::Shell("cd " + Dir + " && rm -f a b a.gz b.gz err");
    }
    EXPECT_EQ(Err[0], "\ngzip: stdout: No space left on device\n") << Args;
    EXPECT_EQ(Err[1], "\nzqgzip: stdout: No space left on device\n") << Args;
  }
}

// The output is written on a thread of its own, whatever -p says; its
// failures read as when every write was made in line: a full device or a
// closed pipe ends the run with gzip's message once, and outranks damage
// found after the failed write; with SIGPIPE left alone a closed pipe ends
// the process quietly by that signal.
TEST_F(Tool, OutputThreadFailsAsWritesInLine) {
  // bad.gz: a CRC that does not match; near.gz: the same, with the output
  // only a little longer than the first batch handed to the output thread.
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && seq 1 1500000 > a && cp a b && gzip -k a b && cp a.gz bad.gz && "
                          "seq 1 170000 | gzip > near.gz && for f in bad.gz near.gz; do "
                          "printf '\\001' | dd of=$f bs=1 seek=$(($(stat -c %s $f) - 8)) conv=notrunc "
                          "2>/dev/null; done"),
            0);
  const std::string Tool = ZQ_TOOL_PATH;
  const std::string Full = "\nzqgzip: stdout: No space left on device\n";
  const std::string Broken = "\nzqgzip: stdout: Broken pipe\n";
  const struct {
    std::string Command;  // its status is written to st
    int Status;
    std::string Message;
  } Cases[] = {
      {Tool + " -dc a.gz b.gz > /dev/full; echo $? > st", 1, Full},
      {Tool + " -p 1 -dc a.gz b.gz > /dev/full; echo $? > st", 1, Full},
      {Tool + " -p 2 -dc bad.gz b.gz > /dev/full; echo $? > st", 1, Full},
      {Tool + " -p 1 -dc bad.gz b.gz > /dev/full; echo $? > st", 1, Full},
      {Tool + " -p 1 -dc near.gz b.gz > /dev/full; echo $? > st", 1, Full},
      {Tool + " -p 1 -dc near.gz b.gz > /dev/null; echo $? > st", 1,
       "\nzqgzip: near.gz: invalid compressed data--crc error\n"},
      {Tool + " -p 1 -c a b > /dev/full; echo $? > st", 1, Full},
      {"(trap '' PIPE; { " + Tool + " -p 1 -dc a.gz b.gz; echo $? > st; } | head -c 10 > /dev/null)", 1, Broken},
      {"(trap '' PIPE; { " + Tool + " -dc a.gz b.gz; echo $? > st; } | head -c 10 > /dev/null)", 1, Broken},
      {"{ " + Tool + " -p 1 -dc a.gz; echo $? > st; } | head -c 10 > /dev/null", 128 + SIGPIPE, ""},
      {"{ " + Tool + " -p 2 -dc a.gz; echo $? > st; } | head -c 10 > /dev/null", 128 + SIGPIPE, ""},
  };
  for (const auto& C : Cases) {
    zqtest::Shell("cd " + Dir + " && { " + C.Command + "; } 2> err");
    const Bytes St = zqtest::ReadFile(Dir + "/st"), E = zqtest::ReadFile(Dir + "/err");
    EXPECT_EQ(std::atoi(std::string(St.begin(), St.end()).c_str()), C.Status) << C.Command;
    EXPECT_EQ(std::string(E.begin(), E.end()), C.Message) << C.Command;
    zqtest::Shell("cd " + Dir + " && rm -f st err");
  }
}

// An input that changes while it is read is kept, with a warning and
// status 2: the output cannot be trusted to match what the file now holds.
TEST_F(Tool, InputChangedWhileReadIsKept) {
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && seq 1 4000000 > in"), 0);
  TRun R = Run("-9 in", "(sleep 0.3; truncate -s 1000 in)");
  EXPECT_EQ(R.Status, 2) << R.Err;
  EXPECT_NE(R.Err.find("in: "), std::string::npos) << R.Err;
  EXPECT_TRUE(fs::exists(P("in")));
}

// Compressed data never goes to a terminal, not even with -c; the progress
// bar goes to a terminal only when that is not where the data goes, and
// ends with its own line.
TEST_F(Tool, TerminalsAndTheProgressBar) {
  zqtest::WriteFile(P("a"), zqtest::TextBytes(1000, 9));
  const std::string Tool = ZQ_TOOL_PATH;
  EXPECT_EQ(zqtest::Shell("cd " + Dir + " && script -qec '" + Tool + " -c a' /dev/null > tty.txt"), 1);
  EXPECT_EQ(zqtest::Shell("cd " + Dir + " && script -qec '" + Tool + " -cf a | cat > /dev/null' /dev/null > /dev/null"), 0);
  // A job of more than a second (on one thread, with a margin against fast
  // machines) with the terminal on standard error only.
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && seq 1 8000000 > big"), 0);
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && script -qec '" + Tool + " -9c -p 1 big > big.gz' /dev/null > bar.txt"), 0);
  const Bytes Bar = zqtest::ReadFile(P("bar.txt"));
  const std::string Screen(Bar.begin(), Bar.end());
  EXPECT_NE(Screen.find("100%"), std::string::npos) << Screen;
  EXPECT_EQ(Screen.find("\033[K"), std::string::npos);
  EXPECT_TRUE(!Screen.empty() && Screen.back() == '\n');
  EXPECT_EQ(zqtest::Shell("cd " + Dir + " && gzip -dc big.gz | cmp - big"), 0);
  // Quiet: no bar.
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && script -qec '" + Tool + " -q9c big > big.gz' /dev/null > bar.txt"), 0);
  EXPECT_TRUE(zqtest::ReadFile(P("bar.txt")).empty());
}

// --index writes FILE.zqi beside FILE; -d --range then gives exactly the
// data's bytes at every kind of offset, through the index and without it
// (the index moved away, or the data on standard input). The data is two
// members: one of ours cut into 32 KiB blocks, so a 32 KiB spacing puts
// points inside it, and one of gzip's.
TEST_F(Tool, IndexThenRangesGiveTheData) {
  const Bytes A = zqtest::TextBytes(300000, 21);
  const Bytes B = zqtest::TextBytes(250000, 22);
  zqtest::WriteFile(P("a"), A);
  zqtest::WriteFile(P("b"), B);
  ASSERT_EQ(Run("-n -c -b 32 a > f.gz").Status, 0);
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && gzip -c b >> f.gz && rm a b"), 0);
  Bytes Data = A;
  Data.insert(Data.end(), B.begin(), B.end());
  const int64_t N = static_cast<int64_t>(Data.size());

  TRun R = Run("--index --index-spacing=32 -v f.gz");
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_NE(R.Err.find("-- created f.gz.zqi"), std::string::npos) << R.Err;
  const Bytes Index = zqtest::ReadFile(P("f.gz.zqi"));
  ASSERT_FALSE(Index.empty());

  const int64_t Boundary = static_cast<int64_t>(A.size());
  struct {
    int64_t Offset;
    int64_t Length;  // -1: "OFFSET:", to the end
  } Cases[] = {
      {0, 100},                 // the start
      {Boundary / 2, 70000},    // inside the first member, across points
      {Boundary - 5000, 10000},  // across the member boundary
      {N - 100, -1},            // to the end
      {N - 10, 100},            // running past the end: what there is
      {N, 10},                  // at the end: nothing
      {N + 1000, 10},           // past the end: nothing
      {0, -1},                  // everything
  };
  for (const auto& C : Cases) {
    const std::string Range =
        "--range=" + std::to_string(C.Offset) + ":" + (C.Length < 0 ? "" : std::to_string(C.Length));
    const int64_t From = std::min(C.Offset, N);
    const int64_t To = C.Length < 0 ? N : std::min(N, C.Offset + C.Length);
    const Bytes Want(Data.begin() + From, Data.begin() + To);
    for (const std::string How : {"indexed", "no index", "stdin"}) {
      if (How == "no index") fs::rename(P("f.gz.zqi"), P("saved.zqi"));
      R = Run("-dv " + Range + (How == "stdin" ? " < f.gz" : " f.gz") + " > out");
      if (How == "no index") fs::rename(P("saved.zqi"), P("f.gz.zqi"));
      EXPECT_EQ(R.Status, 0) << Range << " " << How << R.Err;
      EXPECT_EQ(zqtest::ReadFile(P("out")), Want) << Range << " " << How;
      if (How != "stdin") {
        EXPECT_EQ(R.Err.find("through f.gz.zqi") != std::string::npos, How == "indexed") << Range << " " << R.Err;
      }
    }
  }

  // --range alone decodes, and its numbers take binary multipliers.
  R = Run("-v --range=1K:64K f.gz > out");
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(zqtest::ReadFile(P("out")), Bytes(Data.begin() + 1024, Data.begin() + 1024 + 65536));
  EXPECT_NE(R.Err.find("through f.gz.zqi"), std::string::npos) << R.Err;

  // -d on threads reads the data's own index quietly, for where its
  // stretches start, and writes the same bytes.
  R = Run("-dc -p 3 f.gz > out");
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  EXPECT_EQ(zqtest::ReadFile(P("out")), Data);

  // The index is an output like any other: not replaced without -f.
  zqtest::WriteFile(P("f.gz.zqi"), {'o', 'l', 'd'});
  R = Run("--index f.gz");
  EXPECT_EQ(R.Status, 2);
  EXPECT_EQ(R.Err, "zqgzip: f.gz.zqi already exists;\tnot overwritten\n");
  EXPECT_EQ(zqtest::ReadFile(P("f.gz.zqi")), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(Run("-f --index --index-spacing=32 f.gz").Status, 0);
  EXPECT_EQ(zqtest::ReadFile(P("f.gz.zqi")), Index);
}

// An index that is not this data's (another file's, or damaged) is said to
// be ignored (status 2) and the range is decoded from the start, right all
// the same. Damaged data is reported in gzip's words with status 1, also
// where only the index's reader meets it, and --index refuses it leaving
// no index behind.
TEST_F(Tool, RangesWithForeignIndexesAndDamagedData) {
  const Bytes A = zqtest::TextBytes(200000, 23);
  const Bytes B = zqtest::TextBytes(100000, 24);
  zqtest::WriteFile(P("a"), A);
  zqtest::WriteFile(P("b"), B);
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && gzip -nc a > one.gz && gzip -nc b > two.gz && cat one.gz two.gz > f.gz"),
            0);
  const Bytes One = zqtest::ReadFile(P("one.gz"));
  const Bytes Good = zqtest::ReadFile(P("f.gz"));
  Bytes Data = A;
  Data.insert(Data.end(), B.begin(), B.end());
  ASSERT_EQ(Run("--index two.gz").Status, 0);
  ASSERT_EQ(Run("--index --index-spacing=32 f.gz").Status, 0);
  const Bytes Index = zqtest::ReadFile(P("f.gz.zqi"));
  const std::string Across = "--range=" + std::to_string(A.size() - 1000) + ":3000";
  const Bytes Want(Data.begin() + static_cast<std::ptrdiff_t>(A.size() - 1000),
                   Data.begin() + static_cast<std::ptrdiff_t>(A.size() + 2000));

  const Bytes Foreign = zqtest::ReadFile(P("two.gz.zqi"));
  Bytes Damaged = Index;
  Damaged[Damaged.size() / 2] ^= 0x01;
  for (const auto& [What, Zqi] : {std::pair{"foreign", Foreign}, std::pair{"damaged", Damaged}}) {
    zqtest::WriteFile(P("f.gz.zqi"), Zqi);
    TRun R = Run("-d " + Across + " f.gz > out");
    EXPECT_EQ(R.Status, 2) << What;
    EXPECT_EQ(R.Err.rfind("zqgzip: f.gz.zqi: ", 0), 0u) << What << R.Err;
    EXPECT_NE(R.Err.find("-- ignored\n"), std::string::npos) << What << R.Err;
    EXPECT_EQ(zqtest::ReadFile(P("out")), Want) << What;
    // -d and -t do not need the index: they mention it with -v only, in
    // one line, and the status stays 0 whatever the thread count.
    for (const std::string Opts : {"-t -v -p 1", "-t -v -p 2", "-dc -v -p 2"}) {
      R = Run(Opts + " f.gz > out");
      EXPECT_EQ(R.Status, 0) << What << " " << Opts << R.Err;
      EXPECT_EQ(R.Err.rfind("zqgzip: f.gz.zqi: ", 0), 0u) << What << " " << Opts << R.Err;
      EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 2) << What << " " << Opts << R.Err;
    }
    R = Run("-t -p 2 f.gz");
    EXPECT_EQ(R.Status, 0) << What;
    EXPECT_EQ(R.Err, "") << What;
  }

  // The data damaged with the same size and last trailer: the second
  // member's method (within the bytes its start's point checks, so the
  // index is refused first) and the first member's CRC (where the index
  // still matches).
  zqtest::WriteFile(P("f.gz.zqi"), Index);
  struct {
    const char* What;
    size_t At;
    uint8_t Value;
    std::string Message;
    bool IndexRefused;
  } Cases[] = {
      {"method", One.size() + 2, 9, "zqgzip: f.gz: unknown method 9 -- not supported\n", true},
      {"crc", One.size() - 8, static_cast<uint8_t>(One[One.size() - 8] ^ 0xFF),
       "\nzqgzip: f.gz: invalid compressed data--crc error\n", false},
  };
  const std::string Refused = "zqgzip: f.gz.zqi: Index does not match the data -- ignored\n";
  for (const auto& C : Cases) {
    Bytes Bad = Good;
    Bad[C.At] = C.Value;
    zqtest::WriteFile(P("f.gz"), Bad);
    for (const std::string How : {"indexed", "no index"}) {
      if (How == "no index") fs::rename(P("f.gz.zqi"), P("saved.zqi"));
      TRun R = Run("-d " + Across + " f.gz > out");
      EXPECT_EQ(R.Status, 1) << C.What << " " << How;
      EXPECT_EQ(R.Err, (C.IndexRefused && How == "indexed" ? Refused : "") + C.Message) << C.What << " " << How;
      if (How == "no index") {
        R = Run("--index f.gz");
        EXPECT_EQ(R.Status, 1) << C.What;
        EXPECT_EQ(R.Err, C.Message) << C.What;
        EXPECT_FALSE(fs::exists(P("f.gz.zqi"))) << C.What;
        fs::rename(P("saved.zqi"), P("f.gz.zqi"));
      }
    }
  }
}

namespace {

// What a system call trace (strace -f -o) says about the file Leaf: how
// often it was opened, and how many bytes were read through the
// descriptors that opening gave.
struct TFileReads {
  int Opens = 0;
  int64_t Bytes = 0;
};

TFileReads ReadsOf(const std::string& TracePath, const std::string& Leaf) {
  const Bytes Raw = zqtest::ReadFile(TracePath);
  std::istringstream Lines(std::string(Raw.begin(), Raw.end()));
  TFileReads R;
  std::set<long> Fds;
  // A call another thread interrupts is split in two lines: "read(4,
  // <unfinished ...>", then "<... read resumed> ...) = N".
  std::map<long, long> PendingRead;  // process id -> descriptor
  for (std::string Line; std::getline(Lines, Line);) {
    // The process id, padded with spaces, comes first.
    const long Pid = std::strtol(Line.c_str(), nullptr, 10);
    const size_t Call = Line.find_first_not_of(' ', Line.find(' '));
    if (Call == std::string::npos) continue;
    const std::string Text = Line.substr(Call);
    const bool IsRead = Text.rfind("read(", 0) == 0 || Text.rfind("pread64(", 0) == 0;
    const size_t Paren = Text.find('(');
    const long Fd = Paren == std::string::npos ? -1 : std::strtol(Text.c_str() + Paren + 1, nullptr, 10);
    if (IsRead && Text.find("<unfinished ...>") != std::string::npos) {
      PendingRead[Pid] = Fd;
      continue;
    }
    const size_t Result = Line.rfind(" = ");
    if (Result == std::string::npos) continue;
    const long Value = std::strtol(Line.c_str() + Result + 3, nullptr, 10);
    if (Text.rfind("<... read resumed>", 0) == 0 || Text.rfind("<... pread64 resumed>", 0) == 0) {
      if (Fds.count(PendingRead[Pid]) && Value > 0) R.Bytes += Value;
    } else if (Text.rfind("openat(", 0) == 0 && Text.find("\"" + Leaf + "\"") != std::string::npos && Value >= 0) {
      ++R.Opens;
      Fds.insert(Value);
    } else if (IsRead && Fds.count(Fd) && Value > 0) {
      R.Bytes += Value;
    } else if (Text.rfind("close(", 0) == 0) {
      Fds.erase(Fd);
    }
  }
  return R;
}

bool Have(const std::string& Program) { return zqtest::Shell("command -v " + Program + " > /dev/null") == 0; }

}  // namespace

// --index on a file to compress writes FILE.gz and its index in the one
// pass that reads the file (seen in a trace of the system calls: the input
// is opened once and read once, FILE.gz is never read), on any thread
// count and block size, and reading ranges through that index gives the
// data, as through one built by decoding FILE.gz afterwards. Both outputs
// or neither: an existing index stops the file as an existing FILE.gz
// does. Index files are not compressed and indexed in turn.
TEST_F(Tool, IndexMadeWhileCompressing) {
  Bytes Data = zqtest::TextBytes(1200 * 1024, 31);
  const Bytes Noise = zqtest::RandomBytes(150 * 1024, 32);
  const Bytes More = zqtest::TextBytes(900 * 1024, 33);
  Data.insert(Data.end(), Noise.begin(), Noise.end());
  Data.insert(Data.end(), More.begin(), More.end());
  const int64_t N = static_cast<int64_t>(Data.size());
  const bool Traced = Have("strace");
  const std::vector<std::string> Listed = {"big.log.gz", "big.log.gz.zqi"};
  for (const std::string Opts : {"-p 1 -b 32", "-p 2 -b 32", "-p 2", "-p 1 -b 1024"}) {
    zqtest::WriteFile(P("big.log"), Data);
    // The leak checker of a sanitizer build cannot run under a tracer.
    TRun R = Run("-v --index --index-spacing=64 " + Opts + " big.log", "",
                 Traced ? "ASAN_OPTIONS=\"$ASAN_OPTIONS${ASAN_OPTIONS:+:}detect_leaks=0\" "
                          "strace -f -qq -e trace=openat,read,pread64,close -o trace.txt"
                        : "");
    ASSERT_EQ(R.Status, 0) << Opts << R.Err;
    EXPECT_NE(R.Err.find("-- replaced with big.log.gz and big.log.gz.zqi"), std::string::npos) << Opts << R.Err;
    if (Traced) {
      const TFileReads Input = ReadsOf(P("trace.txt"), "big.log");
      EXPECT_EQ(Input.Opens, 1) << Opts;
      EXPECT_EQ(Input.Bytes, N) << Opts;
      EXPECT_EQ(ReadsOf(P("trace.txt"), "big.log.gz").Bytes, 0) << Opts;
      fs::remove(P("trace.txt"));
    }
    ASSERT_EQ(Entries(), Listed) << Opts;
    ASSERT_EQ(zqtest::Shell("cd " + Dir + " && gzip -dc big.log.gz > back"), 0) << Opts;
    EXPECT_EQ(zqtest::ReadFile(P("back")), Data) << Opts;
    fs::remove(P("back"));
    for (int Round = 0; Round < 2; ++Round) {
      // Round 1: through an index built by decoding FILE.gz instead.
      if (Round == 1) {
        ASSERT_EQ(Run("-f --index --index-spacing=64 big.log.gz").Status, 0) << Opts;
      }
      for (const int64_t At : {int64_t{0}, int64_t{1000}, N / 3, N / 2 + 77777, N - 5000, N}) {
        R = Run("-v --range=" + std::to_string(At) + ":70000 big.log.gz > out");
        EXPECT_EQ(R.Status, 0) << Opts << " at " << At << R.Err;
        EXPECT_NE(R.Err.find("through big.log.gz.zqi"), std::string::npos) << Opts << " at " << At << R.Err;
        const int64_t End = std::min(N, At + 70000);
        EXPECT_EQ(zqtest::ReadFile(P("out")), Bytes(Data.begin() + At, Data.begin() + End)) << Opts << " at " << At;
      }
    }
    fs::remove(P("out"));
    fs::remove(P("big.log.gz"));
    fs::remove(P("big.log.gz.zqi"));
  }

  // An existing index is not replaced without -f, and then nothing is done.
  zqtest::WriteFile(P("big.log"), Data);
  zqtest::WriteFile(P("big.log.gz.zqi"), {'o', 'l', 'd'});
  TRun R = Run("--index big.log");
  EXPECT_EQ(R.Status, 2);
  EXPECT_EQ(R.Err, "zqgzip: big.log.gz.zqi already exists;\tnot overwritten\n");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"big.log", "big.log.gz.zqi"}));
  ASSERT_EQ(Run("-f -k --index big.log").Status, 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"big.log", "big.log.gz", "big.log.gz.zqi"}));
  EXPECT_NE(zqtest::ReadFile(P("big.log.gz.zqi")), (Bytes{'o', 'l', 'd'}));
  // gztool's name for its format; an index named on the command line is
  // passed over.
  fs::remove(P("big.log.gz"));
  ASSERT_EQ(Run("-k --index --index-format=gztool big.log").Status, 0);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"big.log", "big.log.gz", "big.log.gz.zqi", "big.log.gzi"}));
  R = Run("--index big.log.gz.zqi");
  EXPECT_EQ(R.Status, 2);
  EXPECT_EQ(R.Err, "zqgzip: big.log.gz.zqi is an index -- ignored\n");

  // In folders the same, quietly: files are compressed with their
  // indexes, compressed files get theirs, indexes are left alone.
  fs::create_directory(P("d"));
  zqtest::WriteFile(P("d/a"), Bytes(Data.begin(), Data.begin() + 100000));
  zqtest::WriteFile(P("d/b"), Bytes(Data.begin(), Data.begin() + 50000));
  zqtest::WriteFile(P("d/old.zqi"), {'x'});
  ASSERT_EQ(zqtest::Shell("cd " + Dir + "/d && gzip b"), 0);
  R = Run("-r --index d");
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  std::vector<std::string> InFolder;
  for (const auto& E : fs::directory_iterator(P("d"))) InFolder.push_back(E.path().filename().string());
  std::sort(InFolder.begin(), InFolder.end());
  EXPECT_EQ(InFolder, (std::vector<std::string>{"a.gz", "a.gz.zqi", "b.gz", "b.gz.zqi", "old.zqi"}));
}

// gztool reads through the index we export in its format, and we read
// through the one it makes. gztool is shown to use ours by reading from a
// copy of the member without its first part, which only an index can
// start inside.
TEST_F(Tool, GzToolIndexesBothWays) {
  if (!Have("gztool")) GTEST_SKIP() << "gztool is not installed";
  const Bytes Data = zqtest::TextBytes(3 << 20, 41);
  const int64_t N = static_cast<int64_t>(Data.size());
  zqtest::WriteFile(P("d"), Data);
  ASSERT_EQ(Run("-k -n --index --index-format=gztool --index-spacing=256 d").Status, 0);
  ASSERT_TRUE(fs::exists(P("d.gzi")));
  const Bytes Gz = zqtest::ReadFile(P("d.gz"));
  zq::TzqGZipIndex Ours;
  {
    zq::TFileStream File(P("d.gzi"), zq::fmOpenRead);
    Ours.LoadFromStream(&File, zq::gifGzTool);
  }
  ASSERT_GT(Ours.Count(), 8);
  for (const int64_t At : {int64_t{0}, int64_t{1} << 20, N / 2 + 12345, N - 100}) {
    ASSERT_EQ(zqtest::Shell("cd " + Dir + " && gztool -W -b " + std::to_string(At) + " d.gz > out 2> err"), 0) << At;
    EXPECT_EQ(zqtest::ReadFile(P("out")), Bytes(Data.begin() + At, Data.end())) << At;
    // Without the member's start: the point before At is where reading
    // starts (gztool numbers the first byte of the cut copy as in the
    // whole file, from 1, and may need the byte before a point).
    const int64_t Cut = std::max<int64_t>(0, Ours.Point(Ours.Find(At)).CompressedBits / 8 - 1);
    zqtest::WriteFile(P("tail.gz"), Bytes(Gz.begin() + Cut, Gz.end()));
    ASSERT_EQ(zqtest::Shell("cd " + Dir + " && gztool -W -I d.gzi -n " + std::to_string(Cut + 1) + " -b " +
                            std::to_string(At) + " tail.gz > out 2> err"),
              0)
        << At;
    EXPECT_EQ(zqtest::ReadFile(P("out")), Bytes(Data.begin() + At, Data.end())) << At;
  }

  // gztool's own index of gzip's member: --range reads through it when
  // there is no FILE.gz.zqi, and -d on threads quietly too.
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && gzip -6 -c d > g.gz && gztool -s 1 -i g.gz 2> err"), 0);
  ASSERT_TRUE(fs::exists(P("g.gzi")));
  for (const int64_t At : {int64_t{5}, N / 3, N - 1000}) {
    TRun R = Run("-v --range=" + std::to_string(At) + ":50000 g.gz > out");
    EXPECT_EQ(R.Status, 0) << At << R.Err;
    EXPECT_NE(R.Err.find("through g.gzi"), std::string::npos) << At << R.Err;
    EXPECT_EQ(zqtest::ReadFile(P("out")), Bytes(Data.begin() + At, Data.begin() + std::min(N, At + 50000))) << At;
  }
  TRun R = Run("-dc -p 2 g.gz > out");
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  EXPECT_EQ(zqtest::ReadFile(P("out")), Data);

  // Our index of gzip's member, built by decoding it, in gztool's format
  // in its place: gztool reads through it.
  ASSERT_EQ(Run("-f --index --index-format=gztool --index-spacing=512 g.gz").Status, 0);
  ASSERT_EQ(zqtest::Shell("cd " + Dir + " && gztool -W -b " + std::to_string(N / 2) + " g.gz > out 2> err"), 0);
  EXPECT_EQ(zqtest::ReadFile(P("out")), Bytes(Data.begin() + N / 2, Data.end()));
}
