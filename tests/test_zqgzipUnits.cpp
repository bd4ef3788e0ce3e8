// The command-line tool's units, called directly: option parsing, names and
// suffixes, the output file, and the -l table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "testutil.h"
#include "zqgzipJob.h"
#include "zqgzipList.h"
#include "zqgzipOptions.h"
#include "zqgzipOutput.h"

using namespace zqgzip;
using zqtest::Bytes;
namespace fs = std::filesystem;

namespace {

// Puts a program name in front of the arguments, as a real command line would have, before calling
// ParseCommandLine. Env is the value of the GZIP variable, and null means the variable is unset.
TParsedCommand Parse(std::vector<std::string> Args, const char* Env = nullptr) {
  Args.insert(Args.begin(), "zqgzip");
  return ParseCommandLine(Args, Env);
}

// Returns a folder's leaf names sorted, so the result does not depend on the directory iterator's
// order. The tests use it to prove that only the expected output exists, with no temporary or
// stray file left beside it.
std::vector<std::string> Entries(const std::string& Dir) {
  std::vector<std::string> R;
  for (const auto& E : fs::directory_iterator(Dir)) R.push_back(E.path().filename().string());
  std::sort(R.begin(), R.end());
  return R;
}

// Writes the whole string to a raw descriptor and fails the test if the write fails or is short.
// An ASSERT inside a void helper returns only from the helper, so the calling test goes on.
void WriteAll(int Fd, const std::string& S) { ASSERT_EQ(::write(Fd, S.data(), S.size()), ssize_t(S.size())); }

}  // namespace

// Each case gives the arguments, a GZIP value, the expected action and an optional predicate over
// the parsed result. A null predicate checks the action alone, and every usage error must also
// carry a message.
TEST(Options, CommandLinesAndTheGzipVariable) {
  using A = TParsedCommand::TAction;
  struct {
    std::vector<std::string> Args;
    const char* Env;
    A Action;
    std::function<bool(const TParsedCommand&)> Check;
  } Cases[] = {
      {{}, nullptr, A::acRun, [](auto& R) { return R.Files.empty() && R.Options.Level == 6 && !R.Options.ToStdout; }},
      // clustered short options, the last level wins, operands anywhere
      {{"f1", "-9kv", "f2", "-32"}, nullptr, A::acRun,
       [](auto& R) {
         // The later cluster -32 is read as -3 and then -2, so the level ends at 2 and the -9
         // given earlier is overridden. The v in -9kv counts once toward Verbose.
         return R.Options.Level == 2 && R.Options.Keep && R.Options.Verbose == 1 &&
                R.Files == std::vector<std::string>{"f1", "f2"};
       }},
      // -10 .. -12 are levels of their own, in a cluster too; other runs of
      // digits, option arguments and operands keep their meaning
      {{"-10"}, nullptr, A::acRun, [](auto& R) { return R.Options.Level == 10; }},
      {{"-k11v"}, nullptr, A::acRun, [](auto& R) { return R.Options.Level == 11 && R.Options.Keep && R.Options.Verbose; }},
      {{"-12", "-9"}, nullptr, A::acRun, [](auto& R) { return R.Options.Level == 9; }},
      {{"-9", "-12"}, nullptr, A::acRun, [](auto& R) { return R.Options.Level == 12; }},
      {{"-13"}, nullptr, A::acRun, [](auto& R) { return R.Options.Level == 3; }},
      {{"-p12", "--suffix", "-12", "--", "-11"}, nullptr, A::acRun,
       [](auto& R) {
         // -p12 takes 12 as its thread count and --suffix takes -12 as its argument, so neither
         // sets a level and the default 6 stays. After --, -11 is an operand.
         return R.Options.Level == 6 && R.Options.Processes == 12 && R.Options.Suffix == "-12" &&
                R.Files == std::vector<std::string>{"-11"};
       }},
      {{}, "-12", A::acRun, [](auto& R) { return R.Options.Level == 12; }},
      {{"--", "-c"}, nullptr, A::acRun, [](auto& R) { return R.Files == std::vector<std::string>{"-c"} && !R.Options.ToStdout; }},
      // abbreviated long options, and both spellings of an argument
      {{"--std", "--fas", "--suf=.z", "--verb"}, nullptr, A::acRun,
       [](auto& R) { return R.Options.ToStdout && R.Options.Level == 1 && R.Options.Suffix == ".z" && R.Options.Verbose; }},
      {{"-S", "_x", "-dNr"}, nullptr, A::acRun,
       [](auto& R) { return R.Options.Suffix == "_x" && R.Options.Decompress && R.Options.RestoreName() && R.Options.Recursive; }},
      {{"-n"}, nullptr, A::acRun, [](auto& R) { return !R.Options.StoreName() && !R.Options.RestoreName(); }},
      {{"-v", "-q"}, nullptr, A::acRun, [](auto& R) { return R.Options.Quiet && R.Options.Verbose == 0; }},
      {{"-q", "-v"}, nullptr, A::acRun, [](auto& R) { return !R.Options.Quiet && R.Options.Verbose == 1; }},
      {{"-a", "--rsyncable", "--synchronous", "--strategy=rle"}, nullptr, A::acRun,
       [](auto& R) {
         // These options give exactly one warning between them. The next case shows that adding -q
         // leaves Warnings empty.
         return R.Options.Ascii && R.Options.Rsyncable && R.Options.Synchronous && R.Options.Strategy == zq::csRLE &&
                R.Warnings.size() == 1;
       }},
      {{"-a", "-q"}, nullptr, A::acRun, [](auto& R) { return R.Warnings.empty(); }},
      // threads and blocks
      {{}, nullptr, A::acRun,
       [](auto& R) { return R.Options.Processes == 0 && R.Options.BlockKiB == 128 && !R.Options.SingleStream; }},
      {{"-p", "3", "-b64", "--single"}, nullptr, A::acRun,
       [](auto& R) { return R.Options.Processes == 3 && R.Options.BlockKiB == 64 && R.Options.SingleStream; }},
      {{"--processes=2", "--blocksize", "32"}, nullptr, A::acRun,
       [](auto& R) { return R.Options.Processes == 2 && R.Options.BlockKiB == 32; }},
      {{"-p", "0"}, nullptr, A::acRun, [](auto& R) { return R.Options.Processes == 0; }},
      {{"-p", "257"}, nullptr, A::acUsageError, nullptr},
      {{"-p", "2x"}, nullptr, A::acUsageError, nullptr},
      {{"-b", "31"}, nullptr, A::acUsageError, nullptr},
      {{"-b", "65537"}, nullptr, A::acUsageError, nullptr},
      // random access: --range implies -d and writes to standard output,
      // its numbers taking binary multipliers; --index takes named files
      // only and nothing that decodes or writes elsewhere, and decides per
      // file whether it decodes
      {{"-d", "--range=5:10", "f"}, nullptr, A::acRun,
       [](auto& R) {
         // Together with -d, --range also turns on output to standard output, even though -c was
         // not given.
         return R.Options.Range && R.Options.RangeOffset == 5 && R.Options.RangeLength == 10 && R.Options.ToStdout;
       }},
      {{"-d", "--ra", "9223372036854775807:"}, nullptr, A::acRun,
       [](auto& R) { return R.Options.RangeOffset == INT64_MAX && R.Options.RangeLength == -1; }},
      {{"--range=1K:2M", "f"}, nullptr, A::acRun,
       [](auto& R) {
         // Binary multipliers: 1K is 1024 and 2M is 2 << 20, that is 2097152. -d was not given,
         // yet Decompress is set. Further down, 8589934591G is accepted because 8589934591 << 30
         // is 2^63 − 2^30, below INT64_MAX. 8589934592G is exactly 2^63 and is refused.
         return R.Options.Decompress && R.Options.ToStdout && R.Options.RangeOffset == 1024 &&
                R.Options.RangeLength == 2 << 20;
       }},
      {{"--range=3G:", "f"}, nullptr, A::acRun,
       [](auto& R) { return R.Options.RangeOffset == int64_t{3} << 30 && R.Options.RangeLength == -1; }},
      {{"--range=8589934591G:0"}, nullptr, A::acRun,
       [](auto& R) { return R.Options.RangeOffset == int64_t{8589934591} << 30 && R.Options.RangeLength == 0; }},
      {{"--index", "f"}, nullptr, A::acRun,
       [](auto& R) {
         // Without a spacing option the index spacing defaults to 1024 KiB and the format defaults
         // to the zq one. An --index run does not count as decoding.
         return R.Options.Index && R.Options.IndexSpacingKiB == 1024 && !R.Options.Decoding() &&
                R.Options.IndexFormat == TOptions::ixZq;
       }},
      {{"--index", "--index-format=gztool", "f"}, nullptr, A::acRun,
       [](auto& R) { return R.Options.IndexFormat == TOptions::ixGzTool; }},
      {{"--index", "--index-sp=32", "-k", "f"}, nullptr, A::acRun,
       [](auto& R) { return R.Options.IndexSpacingKiB == 32; }},
      {{"--range=8589934592G:", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--range=1k:", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--range=K:", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--range=1KB:", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--range=0:1T", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--range=0:1", "-l", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--index-format=zq", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--index", "--index-format=bgzip", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--index", "--single-stream", "f"}, nullptr, A::acUsageError, nullptr},
      {{"-dt", "--range=5:10", "f"}, nullptr, A::acUsageError, nullptr},
      {{"-d", "--range=5", "f"}, nullptr, A::acUsageError, nullptr},
      {{"-d", "--range=-1:5", "f"}, nullptr, A::acUsageError, nullptr},
      {{"-d", "--range=5:1x", "f"}, nullptr, A::acUsageError, nullptr},
      {{"-d", "--range=9223372036854775808:", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--index"}, nullptr, A::acUsageError, nullptr},
      {{"--index", "f", "-"}, nullptr, A::acUsageError, nullptr},
      {{"--index", "-c", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--index", "-d", "--range=0:1", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--index", "--index-spacing=31", "f"}, nullptr, A::acUsageError, nullptr},
      {{"--ind", "f"}, nullptr, A::acUsageError, nullptr},  // --index or --index-spacing
      {{"f"}, "--index", A::acUsageError, nullptr},
      {{"-h", "x"}, nullptr, A::acHelp, nullptr},
      {{"--vers"}, nullptr, A::acVersion, nullptr},
      {{"-L"}, nullptr, A::acLicense, nullptr},
      // refused
      {{"-x"}, nullptr, A::acUsageError, nullptr},
      {{"--n"}, nullptr, A::acUsageError, nullptr},  // --name or --no-name
      {{"--bogus"}, nullptr, A::acUsageError, nullptr},
      {{"-S"}, nullptr, A::acUsageError, nullptr},
      {{"-S", ""}, nullptr, A::acUsageError, nullptr},
      {{"--strategy=nope"}, nullptr, A::acUsageError, nullptr},
      // the GZIP variable: tuning obeyed with a warning, the command line
      // still wins, anything else refused
      {{"a"}, "-9 -n", A::acRun,
       [](auto& R) { return R.Options.Level == 9 && !R.Options.StoreName() && R.Warnings.size() == 1 && R.Files.size() == 1; }},
      {{"-1"}, "-9", A::acRun, [](auto& R) { return R.Options.Level == 1; }},
      {{}, "-q", A::acRun, [](auto& R) { return R.Warnings.empty(); }},
      {{}, "   ", A::acRun, [](auto& R) { return R.Warnings.empty(); }},
      {{}, "-c", A::acUsageError, nullptr},
      {{}, "-d", A::acUsageError, nullptr},
      {{}, "--suffix=.x", A::acUsageError, nullptr},
      {{}, "file", A::acUsageError, nullptr},
  };
  // The label joins the arguments and the GZIP value, so a failure shows which case produced it.
  for (const auto& C : Cases) {
    std::string Label;
    for (const auto& A : C.Args) Label += A + " ";
    Label += C.Env ? std::string("GZIP=") + C.Env : "";
    // Parsing twice gives the same: nothing is left over from a parse.
    for (int Round = 0; Round < 2; ++Round) {
      const TParsedCommand R = Parse(C.Args, C.Env);
      // The parser's own error text is appended, so an unexpected usage error explains itself in
      // the test output.
      EXPECT_EQ(R.Action, C.Action) << Label << R.Error;
      if (C.Action == A::acUsageError) {
        EXPECT_FALSE(R.Error.empty()) << Label;
      }
      if (C.Check) {
        EXPECT_TRUE(C.Check(R)) << Label;
      }
    }
  }
}

// CompressedSuffix returns the suffix a name ends in, spelled as it appears in the name.
// UncompressedName returns what is left once that suffix is taken off. An empty result from both
// means the name is not treated as compressed.
TEST(Names, SuffixesAndUncompressedNames) {
  struct {
    const char* Name;
    const char* UserSuffix;
    const char* Suffix;
    const char* Uncompressed;
  } Cases[] = {
      {"a.gz", ".gz", ".gz", "a"},       {"dir.d/a.GZ", ".gz", ".GZ", "dir.d/a"}, {"a-gz", ".gz", "-gz", "a"},
      {"a.z", ".gz", ".z", "a"},         {"a.Z", ".gz", ".Z", "a"},               {"a-z", ".gz", "-z", "a"},
      {"a_z", ".gz", "_z", "a"},         {"a.tgz", ".gz", ".tgz", "a.tar"},       {"a.TAZ", ".gz", ".TAZ", "a.tar"},
      {"a.tar.gz", ".gz", ".gz", "a.tar"}, {"a.xyz", ".xyz", ".xyz", "a"},      {"a.gz", ".xyz", ".gz", "a"},
      {"a.txt", ".gz", "", ""},          {".gz", ".gz", "", ""},                  {"d/.gz", ".gz", "", ""},
      {"a.gz/b", ".gz", "", ""},
  };
  // The cases show several rules. Matching ignores letter case, and the user's suffix is tried
  // along with the built-in ones. .tgz and .TAZ turn into .tar. A leaf made of nothing but a
  // suffix is not compressed. Only the last path component counts, so dir.d/a.GZ keeps its dir.d/
  // part and a.gz/b is not compressed.
  for (const auto& C : Cases) {
    EXPECT_EQ(CompressedSuffix(C.Name, C.UserSuffix), C.Suffix) << C.Name;
    EXPECT_EQ(UncompressedName(C.Name, C.UserSuffix), C.Uncompressed) << C.Name;
  }
}

// Names too long for the folder once the suffix is added, shortened as gzip
// shortens them (these outputs are gzip's own for the same names).
TEST(Names, CompressedLeafFitsTheFolder) {
  // R repeats the first character of C N times. Dots holds 127 "a." pairs (254 bytes) and Pairs
  // holds 84 "ab." triples (252 bytes).
  const auto R = [](const char* C, size_t N) { return std::string(N, *C); };
  std::string Dots;
  for (int I = 0; I < 127; ++I) Dots += "a.";
  std::string Pairs;
  for (int I = 0; I < 84; ++I) Pairs += "ab.";
  struct {
    std::string Leaf, Suffix;
    // NameMax is the longest leaf the folder accepts. Expected is the leaf plus its suffix after
    // shortening, or empty when no shortening can make it fit.
    size_t NameMax;
    std::string Expected;
  } Cases[] = {
      {"a", ".gz", 255, "a.gz"},
      {R("a", 252), ".gz", 255, R("a", 252) + ".gz"},
      // one part: its end goes
      {R("a", 250) + "xyz", ".gz", 255, R("a", 250) + "xy.gz"},
      // the last part longer than three bytes gives way, however long the others
      {R("b", 110) + "." + R("c", 140) + ".xyz", ".gz", 255, R("b", 110) + "." + R("c", 137) + ".xyz.gz"},
      {R("d", 133) + "." + R("b", 120), ".gz", 255, R("d", 133) + "." + R("b", 118) + ".gz"},
      {R("A", 250) + ".wxyz", ".gz", 255, R("A", 248) + ".wxy.gz"},
      {std::string(".") + R("A", 253), ".gz", 255, std::string(".") + R("A", 251) + ".gz"},
      {"gzip.msdos.exe", ".gz", 14, "gzi.msd.exe.gz"},
      // short parts only: the last of the longest
      {Pairs + "abc", ".gz", 255, Pairs.substr(0, Pairs.size() - 3) + "a.a.gz"},
      // parts of one byte: the last ones go whole, a trailing dot with the byte before it
      {Dots + "a", ".gz", 255, Dots.substr(0, Dots.size() - 4) + "a.gz"},
      {std::string("a") + R(".", 254), ".gz", 255, std::string("a") + R(".", 250) + ".gz"},
      // a tar archive takes the short suffix instead, whatever the one asked for
      {R("A", 250) + ".tar", ".gz", 255, R("A", 250) + ".tgz"},
      {R("A", 240) + ".tar", ".0123456789abcdef", 255, R("A", 240) + ".tgz"},
      {R("A", 250) + ".TAR", ".gz", 255, R("A", 248) + ".TAR.gz"},
      // nothing fits
      {"a", R("z", 300), 255, ""},
  };
  // Worked example: 250 a's plus xyz is 253 bytes, and adding .gz makes 256, one over 255, so one
  // byte leaves the end of the single part. Another: 250 A's plus .TAR plus .gz is 257; the
  // three-byte TAR part does not shrink and is not taken as tar, so the A part loses two bytes.
  for (const auto& C : Cases) EXPECT_EQ(CompressedLeaf(C.Leaf, C.Suffix, C.NameMax), C.Expected) << C.Leaf;
}

// Each test gets a fresh temporary folder from TempDir, which is removed with everything in it
// afterwards. Entries therefore sees only what the test itself made.
class OutputFile : public ::testing::Test {
protected:
  void SetUp() override { Dir = zqtest::TempDir(); }
  void TearDown() override { fs::remove_all(Dir); }
  std::string Dir;
};

// Until it is committed the output has no name that anyone could see or
// that could be left behind; committed, it has its final attributes.
TEST_F(OutputFile, AppearsOnlyWhenCommittedWithItsAttributes) {
  const std::string Target = Dir + "/out.gz";
  // The folder is stat'ed only to get a filled structure. Its mode and access time are then
  // overwritten, and those are the attributes the output must end up with.
  struct stat From {};
  ASSERT_EQ(::stat(Dir.c_str(), &From), 0);
  From.st_mode = S_IFREG | 0640;
  From.st_atim = {1500000000, 0};
  {
    // Opens a writable handle for Target at once. Anonymous reports whether that handle has no
    // name in the folder yet, and only in that case is the folder required to be empty before the
    // commit.
    TOutputFile Out(Target);
    WriteAll(Out.Handle(), "data");
    if (Out.Anonymous()) {
      EXPECT_TRUE(Entries(Dir).empty());
    }
    // The second argument becomes the modification time in seconds and nanoseconds. The access
    // time comes from From, as the stat checks below show.
    Out.CopyAttributes(From, {1600000000, 5});
    EXPECT_EQ(Out.Commit(false, true), TOutputFile::cmCommitted);
  }
  // After the scope closes, out.gz is the only entry, so nothing temporary was left behind.
  EXPECT_EQ(Entries(Dir), std::vector<std::string>{"out.gz"});
  struct stat St {};
  ASSERT_EQ(::stat(Target.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0640u);
  EXPECT_EQ(St.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(St.st_mtim.tv_nsec, 5);
  EXPECT_EQ(St.st_atim.tv_sec, 1500000000);
  EXPECT_EQ(zqtest::ReadFile(Target), (Bytes{'d', 'a', 't', 'a'}));
}

TEST_F(OutputFile, NeverOverwritesUnlessAskedAndLeavesNothingWhenDiscarded) {
  const std::string Target = Dir + "/out";
  // An existing file whose contents must survive every attempt that is not allowed to overwrite
  // it.
  zqtest::WriteFile(Target, {'o', 'l', 'd'});
  {
    TOutputFile Out(Target);  // discarded by its destructor
    WriteAll(Out.Handle(), "new");
  }
  {
    TOutputFile Out(Target);
    WriteAll(Out.Handle(), "new");
    Out.Discard();
  }
  // Neither the destructor's discard nor the explicit Discard left a second entry or changed out.
  EXPECT_EQ(Entries(Dir), std::vector<std::string>{"out"});
  {
    TOutputFile Out(Target);
    WriteAll(Out.Handle(), "new");
    // Without permission to replace, Commit reports cmTargetExists instead of throwing. The checks
    // after the scope show that the written data was dropped and the old file left intact.
    EXPECT_EQ(Out.Commit(false, false), TOutputFile::cmTargetExists);
  }
  EXPECT_EQ(zqtest::ReadFile(Target), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(Entries(Dir), std::vector<std::string>{"out"});
  {
    TOutputFile Out(Target);
    WriteAll(Out.Handle(), "new");
    // With replacement allowed, the new contents take the old file's place under the same single
    // name.
    EXPECT_EQ(Out.Commit(true, false), TOutputFile::cmCommitted);
  }
  EXPECT_EQ(zqtest::ReadFile(Target), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(Entries(Dir), std::vector<std::string>{"out"});
  // A folder that does not exist: the error names the target.
  try {
    // The constructor throws zq::Exception when the folder is missing, so reaching ADD_FAILURE
    // means the throw never came.
    TOutputFile Out(Dir + "/missing/out");
    ADD_FAILURE();
  } catch (const zq::Exception& E) {
    EXPECT_NE(E.Message().find("missing/out"), std::string::npos);
  }
}

// Made through the folder's descriptor, the output lands in that folder
// even when the folder's path has since been made to lead elsewhere.
TEST_F(OutputFile, StaysInTheFolderItWasBegunIn) {
  fs::create_directory(Dir + "/sub");
  fs::create_directory(Dir + "/elsewhere");
  // O_PATH gives a descriptor for the folder itself rather than its path. The three-argument
  // TOutputFile takes that descriptor, the leaf, and a path to report.
  const int Folder = ::open((Dir + "/sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(Folder, 0);
  // In the first round, sub is renamed to moved and a symlink named sub pointing to elsewhere
  // takes its place before the commit. The second round replaces the committed file through the
  // same descriptor.
  for (const bool Replace : {false, true}) {
    TOutputFile Out(Folder, "out", "sub/out");
    WriteAll(Out.Handle(), Replace ? "new" : "data");
    if (!Replace) {
      fs::rename(Dir + "/sub", Dir + "/moved");
      fs::create_directory_symlink(Dir + "/elsewhere", Dir + "/sub");
    }
    EXPECT_EQ(Out.Commit(Replace, true), TOutputFile::cmCommitted);
    // Target reports the path given at construction, not the folder the file actually landed in.
    EXPECT_EQ(Out.Target(), "sub/out");
  }
  ::close(Folder);
  // Both rounds landed in the renamed folder, the second overwriting the first, and nothing
  // reached the symlink's destination.
  EXPECT_EQ(Entries(Dir + "/moved"), std::vector<std::string>{"out"});
  EXPECT_EQ(zqtest::ReadFile(Dir + "/moved/out"), (Bytes{'n', 'e', 'w'}));
  EXPECT_TRUE(Entries(Dir + "/elsewhere").empty());
}

// The table as gzip lays it out (lines taken from gzip -l and -lv).
TEST(Listing, ColumnsRatiosAndTotals) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is set to UTC first, so the time column renders the same on every machine. The fourth field
  // does not appear in either table, but the ratios agree with it: 29.2% equals (24 − (37 − 20)) /
  // 24, that is 7/24.
  TListEntry A{37, 24, 0x83360d79, 20, 1577934245, "a"};
  TListEntry E{26, 0, 0, 24, 1577934245, "empty"};
  TLister Plain(false);
  // The first Add also returns the header line, and later Adds return only their own row.
  EXPECT_EQ(Plain.Add(A),
            "         compressed        uncompressed  ratio uncompressed_name\n"
            "                 37                  24  29.2% a\n");
  EXPECT_EQ(Plain.Add(E), "                 26                   0   0.0% empty\n");
  EXPECT_EQ(Plain.Add(A), "                 37                  24  29.2% a\n");
  // The totals are 100 and 48, and −66.7% equals (48 − (100 − 20)) / 48.
  EXPECT_EQ(Plain.Totals(), "                100                  48 -66.7% (totals)\n");
  TLister Verbose(true);
  EXPECT_EQ(Verbose.Totals(), "");  // nothing listed, nothing to total
  EXPECT_EQ(Verbose.Add(A),
            "method  crc     date  time           compressed        uncompressed  ratio uncompressed_name\n"
            "defla 83360d79 Jan  2 03:04                  37                  24  29.2% a\n");
  // This Add is made only so the entry counts in the totals, and its returned row is not checked.
  Verbose.Add(A);
  // The empty entry was never added to this lister, so the compressed total is 74. −12.5% equals
  // (48 − (74 − 20)) / 48.
  EXPECT_EQ(Verbose.Totals(), "                                             74                  48 -12.5% (totals)\n");
}
