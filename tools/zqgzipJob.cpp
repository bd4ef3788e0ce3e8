// zqgzipJob: one operand at a time. An operand is opened once (see
// zqgzipInput), judged through its descriptor, and read through the
// library: compression through TzqGZip with a header carrying the input's
// name and time, decompression through TzqGZipInflateStream fed batch by
// batch, so that data after the last member can be passed through for
// "-dcf". Outputs are written on a thread of their own (zqgzipWriter), so
// decoding and writing overlap whatever -p says. Outputs are TOutputFile
// objects (see zqgzipOutput): they get the input's owner, mode and times
// before their name, and the input is removed only after its output has
// its name.
//
// Names are resolved once. An operand's folder is opened first and its file
// opened in it; -r opens each folder met in the one before it, without
// following links, and each file in its folder. The output is created, an
// existing one looked at, and the input removed, all relative to that same
// folder descriptor: swapping a folder for a symbolic link while the tool
// works cannot send it to a file outside the tree. Paths serve messages
// only.
//
// --index and --range (see zqgzipIndex) are jobs of the same kind: the
// index is an output like any other (named only when complete, never
// replacing a file without -f), and a range is decoded by the same readers
// as -d, through the index beside the file when that index is this data's.
//
// Messages take gzip's words, so scripts that read them keep working; an
// error about the compressed data itself starts on a fresh line, after
// whatever -v printed about the file.
#include "zqgzipJob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "zqByteOrder.h"
#include "zqGZip.h"
#include "zqGZipIndex.h"
#include "zqGZipReadStream.h"
#include "zqParallelGZipReader.h"
#include "zqRuntime.h"
#include "zqZLibStreams.h"
#include "zqgzipIndex.h"
#include "zqgzipInput.h"
#include "zqgzipOutput.h"
#include "zqgzipWriter.h"

namespace zqgzip {

using namespace zq;

namespace {

constexpr int32_t BatchBytes = 65536;
// A header is read ahead (for -N and -l) up to this many bytes; a longer
// one is still decoded, only its fields are not used.
constexpr int32_t HeaderPeekBytes = 80 * 1024;

bool EqualNoCase(const std::string& A, const std::string& B) {
  return A.size() == B.size() &&
         std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) { return std::tolower(X) == std::tolower(Y); });
}

std::string BaseName(const std::string& Path) { return Path.substr(Path.find_last_of('/') + 1); }
std::string FolderPart(const std::string& Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
}

// Discards what is written into it; -t decompresses into one.
class TNullStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override { return Count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
};

// A progress bar on one line of standard error. It never appears in the
// data: it is drawn only on a terminal that is not also standard output
// (or when asked for with --progress), only once a job has run for a
// second, and it ends with its own line rather than erasing the screen.
class TProgressBar {
public:
  TProgressBar(std::string AName, const TOptions& O) : FName(std::move(AName)) {
    FForced = O.Progress;
    FAllowed = O.Progress || (!O.Quiet && ::isatty(STDERR_FILENO) && !SameTerminal());
    FStart = std::chrono::steady_clock::now();
  }
  ~TProgressBar() { End(); }
  void Show(int64_t Proceed, int64_t Total) {
    if (!FAllowed) return;
    if (!FForced && !FShown && std::chrono::steady_clock::now() - FStart < std::chrono::seconds(1)) return;
    const int Width = 30;
    if (Total > 0) {
      const int Percent = static_cast<int>(std::min<int64_t>(100, Proceed * 100 / Total));
      if (Percent == FLastPercent) return;
      FLastPercent = Percent;
      const int Fill = Percent * Width / 100;
      std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", FName.c_str(), Fill, "##############################",
                   Width - Fill, "", Percent);
    } else {
      std::fprintf(stderr, "\r%s %lld bytes", FName.c_str(), static_cast<long long>(Proceed));
    }
    std::fflush(stderr);
    FShown = true;
  }
  void End() {
    if (FShown) std::fputc('\n', stderr);
    FShown = false;
  }

private:
  static bool SameTerminal() {
    struct stat Out {}, Err {};
    return ::fstat(STDOUT_FILENO, &Out) == 0 && ::fstat(STDERR_FILENO, &Err) == 0 && Out.st_dev == Err.st_dev &&
           Out.st_ino == Err.st_ino && Out.st_rdev == Err.st_rdev;
  }
  std::string FName;
  bool FForced = false;
  bool FAllowed = false;
  bool FShown = false;
  int FLastPercent = -1;
  std::chrono::steady_clock::time_point FStart;
};

// An input that shows on a progress bar how much of it has been read: index
// building pulls its source itself, with no batches to watch.
class TWatchedSource : public TStream {
public:
  TWatchedSource(TInputStream& ASource, TProgressBar& ABar) : FSource(ASource), FBar(ABar) {
    const int64_t Size = ASource.Size();
    FTotal = Size >= 0 ? Size - ASource.Position() : -1;
  }
  int32_t Read(void* Buffer, int32_t Count) override {
    const int32_t N = FSource.Read(Buffer, Count);
    FDone += N;
    FBar.Show(FDone, FTotal);
    return N;
  }
  int32_t Write(const void* Buffer, int32_t Count) override { return FSource.Write(Buffer, Count); }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override { return FSource.Seek(Offset, Origin); }

private:
  TInputStream& FSource;
  TProgressBar& FBar;
  int64_t FTotal;
  int64_t FDone = 0;
};

// Length of the gzip header at the start of B, or -1 when B does not hold
// all of it.
int64_t HeaderLength(const std::vector<uint8_t>& B) {
  if (B.size() < 10) return -1;
  const uint8_t Flg = B[3];
  size_t At = 10;
  if (Flg & zqGZipFlagExtra) {
    if (B.size() < At + 2) return -1;
    At += 2 + LoadLE16(&B[At]);
  }
  for (uint8_t Bit : {zqGZipFlagName, zqGZipFlagComment}) {
    if (!(Flg & Bit)) continue;
    while (At < B.size() && B[At] != 0) ++At;
    if (At >= B.size()) return -1;
    ++At;
  }
  if (Flg & zqGZipFlagHeaderCrc) At += 2;
  return At <= B.size() ? static_cast<int64_t>(At) : -1;
}

// The largest name the folder open as Folder takes.
size_t NameMax(int Folder) {
  const long Max = ::fpathconf(Folder, _PC_NAME_MAX);
  return Max > 0 ? static_cast<size_t>(Max) : 255;
}

// The last index of the dot-separated part of Base that ends last among
// those longer than Longer bytes, or npos.
size_t LastLongPart(const std::string& Base, size_t Longer) {
  size_t Found = std::string::npos;
  for (size_t Start = 0;;) {
    const size_t Dot = Base.find('.', Start);
    const size_t End = Dot == std::string::npos ? Base.size() : Dot;
    if (End - Start > Longer) Found = End - 1;
    if (Dot == std::string::npos) return Found;
    Start = Dot + 1;
  }
}

const char* const KnownSuffixes[] = {".gz", "-gz", ".z", "-z", "_z", ".tgz", ".taz"};

}  // namespace

std::string CompressedSuffix(const std::string& Name, const std::string& UserSuffix) {
  const std::string Base = BaseName(Name);
  std::vector<std::string> Candidates{UserSuffix};
  for (const char* S : KnownSuffixes) Candidates.push_back(S);
  for (const auto& S : Candidates) {
    if (S.empty() || Base.size() <= S.size()) continue;
    const std::string Tail = Base.substr(Base.size() - S.size());
    if (EqualNoCase(Tail, S)) return Tail;
  }
  return "";
}

std::string UncompressedName(const std::string& Name, const std::string& UserSuffix) {
  const std::string Suffix = CompressedSuffix(Name, UserSuffix);
  if (Suffix.empty()) return "";
  std::string Out = Name.substr(0, Name.size() - Suffix.size());
  if (EqualNoCase(Suffix, ".tgz") || EqualNoCase(Suffix, ".taz")) Out += ".tar";
  return Out;
}

std::string CompressedLeaf(const std::string& Leaf, const std::string& Suffix, size_t NameMax) {
  if (Leaf.size() + Suffix.size() <= NameMax) return Leaf + Suffix;
  const std::string Tar = ".tar";
  if (Leaf.size() > Tar.size() && Leaf.compare(Leaf.size() - Tar.size(), Tar.size(), Tar) == 0)
    return Leaf.substr(0, Leaf.size() - Tar.size()) + ".tgz";
  // Long parts lose their ends first, so short extensions (".c", ".txt")
  // survive as long as anything else can give way.
  std::string Base = Leaf;
  while (!Base.empty() && Base.size() + Suffix.size() > NameMax) {
    size_t Cut = std::string::npos;
    for (size_t Longer = 3; Longer >= 1 && Cut == std::string::npos; --Longer) Cut = LastLongPart(Base, Longer);
    if (Cut != std::string::npos) {
      Base.erase(Cut, 1);
      continue;
    }
    size_t Dot = Base.rfind('.');
    if (Dot == std::string::npos) return "";
    if (Dot + 1 == Base.size() && Dot > 0) --Dot;  // a trailing dot goes with the byte before it
    Base.erase(Dot);
  }
  return Base.empty() ? "" : Base + Suffix;
}

// ------------------------------------------------------------ one job

// Everything about treating one opened input.
struct TJob {
  TJobRunner& R;
  const TOptions& O;
  TInputFile& In;
  std::string Name;   // as given (or "stdin"), for messages
  bool IsStdin;
  bool InFolder;      // reached through -r
  int Folder;         // the folder In was opened in (-1 for standard input)
  std::string Leaf;   // In's name in that folder

  bool Replacing() const { return !IsStdin && !O.ToStdout && !O.Test && !O.List && !IndexesCompressed(); }
  // --index on a file that is compressed already: it is decoded for its
  // index and stays; any other is compressed with its index.
  bool IndexesCompressed() const { return O.Index && !CompressedSuffix(Name, O.Suffix).empty(); }
  TzqGZipIndexFormat IndexFormat() const { return O.IndexFormat == TOptions::ixGzTool ? gifGzTool : gifZq; }

  void Run() {
    // A file that does not look compressed is passed over when it would be
    // replaced, or when -t or -l meet it in a folder; said only where the
    // user would expect it (a named operand, or -v).
    if (O.Decoding() && !IsStdin && (Replacing() || (InFolder && !O.ToStdout)) &&
        CompressedSuffix(Name, O.Suffix).empty()) {
      if ((!InFolder && !O.Quiet) || O.Verbose) R.Warning(Name + ": unknown suffix -- ignored");
      return;
    }
    // An index is not data to compress and index in turn.
    if (O.Index && !IndexesCompressed() && IsIndexName(Leaf)) {
      if ((!InFolder && !O.Quiet) || O.Verbose) R.Warning(Name + " is an index -- ignored");
      return;
    }
    if (O.List) return List();
    if (IndexesCompressed()) return MakeIndex();
    if (O.Range) return Range();
    if (O.Decompress || O.Test) return Decompress();
    Compress();
  }

  // Refuses to replace links and files with special bits.
  bool Acceptable() {
    const struct stat& St = In.Stat();
    if (!Replacing()) return true;
    // Set-id programs are never replaced, not even with -f.
    if (St.st_mode & S_ISUID) return R.Warning(Name + " is set-user-ID on execution - ignored"), false;
    if (St.st_mode & S_ISGID) return R.Warning(Name + " is set-group-ID on execution - ignored"), false;
    if (O.Force) return true;
    if (St.st_mode & S_ISVTX) return R.Warning(Name + " has the sticky bit set - file ignored"), false;
    if (St.st_nlink > 1) {
      const unsigned long Others = static_cast<unsigned long>(St.st_nlink - 1);
      R.Warning(Name + " has " + std::to_string(Others) + " other link" + (Others > 1 ? "s" : "") + " -- file ignored");
      return false;
    }
    return true;
  }

  // Decides whether an existing Target (TargetLeaf in our folder) may be
  // replaced: with -f, or when the user says so on a terminal, which is
  // asked even with -q. Returns false after saying it was not overwritten,
  // which no -q silences.
  bool MayReplace(const std::string& TargetLeaf, const std::string& Target, bool& Replace) {
    Replace = O.Force;
    struct stat Existing {};
    if (O.Force || ::fstatat(Folder, TargetLeaf.c_str(), &Existing, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (::isatty(STDIN_FILENO)) {
      std::fprintf(stderr, "%s: %s already exists; do you wish to overwrite (y or n)? ", R.FProgram.c_str(),
                   Target.c_str());
      std::fflush(stderr);
      char Line[64] = "";
      const ssize_t N = ::read(STDIN_FILENO, Line, sizeof(Line) - 1);
      if (N > 0 && (Line[0] == 'y' || Line[0] == 'Y')) {
        Replace = true;
        return true;
      }
      // The answer is on the question's line.
      std::fputs("\tnot overwritten\n", stderr);
      if (R.FStatus == exOk) R.FStatus = exWarning;
      return false;
    }
    R.Warning(Target + " already exists;\tnot overwritten", false, true);
    return false;
  }

  // Commits Out with the attributes of From (the input's, unless said
  // otherwise) and MTime under its target name. Returns false, after the
  // warning, when the target appeared meanwhile and Out was not kept.
  bool Finish(TOutputFile& Out, bool Replace, const struct timespec& MTime) {
    return Finish(Out, Replace, In.Stat(), MTime);
  }
  bool Finish(TOutputFile& Out, bool Replace, const struct stat& From, const struct timespec& MTime) {
    Out.CopyAttributes(From, MTime);
    if (Out.Commit(Replace, O.Synchronous) == TOutputFile::cmTargetExists) {
      R.Warning(Out.Target() + " already exists;\tnot overwritten", false, true);
      return false;
    }
    return true;
  }

  void RemoveInput() {
    if (O.Keep || !Replacing()) return;
    // Only the file we read goes: if the name now leads elsewhere, keep it.
    // A link given with -f was read through; the link is what goes.
    struct stat Now {};
    if (::fstatat(Folder, Leaf.c_str(), &Now, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISLNK(Now.st_mode) && ::fstatat(Folder, Leaf.c_str(), &Now, 0) != 0) return;
    if (Now.st_dev != In.Stat().st_dev || Now.st_ino != In.Stat().st_ino) return;
    if (::unlinkat(Folder, Leaf.c_str(), 0) != 0) R.Error(Name + ": " + std::strerror(errno));
  }

  // The input changed while it was read: the output may not be what the
  // file now holds, so the input stays.
  bool ChangedWhileRead(const TInputStream& Source) {
    if (!In.IsRegular()) return false;
    if (!In.ChangedSinceOpen() && Source.BytesRead() == In.Stat().st_size) return false;
    R.Warning(Name + ": file size changed while zipping");
    return true;
  }

  // -v names the file before the work starts and gives the result after
  // it, so whatever is said about the data in between sits under the name.
  void VerboseStart() {
    if (O.Verbose && !IsStdin) std::fprintf(stderr, "%s:\t", Name.c_str());
  }
  void VerboseEnd(double Percent, const std::string& Target) {
    if (O.Verbose == 0) return;
    if (O.Test) {
      std::fputs(" OK\n", stderr);
    } else if (!IsStdin) {
      std::fprintf(stderr, "%5.1f%% -- %s%s\n", Percent, O.Keep && Replacing() ? "created " : "replaced with ",
                   Target.c_str());
    } else if (!O.Decompress) {
      std::fprintf(stderr, "%5.1f%%\n", Percent);
    }
  }

  // ---------------------------------------------------------- compress

  void Compress() {
    std::string Target, TargetLeaf;
    if (Replacing()) {
      const std::string Suffix = CompressedSuffix(Name, O.Suffix);
      if (!Suffix.empty() && !O.Force) {
        if ((!InFolder && !O.Quiet) || O.Verbose) R.Note(Name + " already has " + Suffix + " suffix -- unchanged");
        return;
      }
      TargetLeaf = CompressedLeaf(Leaf, O.Suffix, NameMax(Folder));
      if (TargetLeaf.empty()) return R.Error(Name + O.Suffix + ": " + std::strerror(ENAMETOOLONG));
      Target = FolderPart(Name) + TargetLeaf;
    }
    // --index: FILE.gz's index is written in the same pass, beside it.
    std::string IndexTarget, IndexTargetLeaf;
    if (O.Index) {
      IndexTargetLeaf = IndexLeafOf(TargetLeaf, IndexFormat());
      IndexTarget = FolderPart(Name) + IndexTargetLeaf;
      if (IndexTargetLeaf.size() > NameMax(Folder)) return R.Error(IndexTarget + ": " + std::strerror(ENAMETOOLONG));
    }
    TzqGZipHeader H;
    const struct stat& St = In.Stat();
    if (O.StoreName()) {
      if (!IsStdin) {
        H.HasName = true;
        H.Name = Leaf;
      }
      // Only a regular file's time means anything; a device's or a
      // FIFO's is not the data's.
      if (In.IsRegular()) H.MTime = static_cast<uint32_t>(St.st_mtim.tv_sec);
    }
    H.XFL = O.Level == 9 ? 2 : O.Level == 1 ? 4 : 0;
    H.OS = zqGZipOsUnix;
    const int64_t Overhead = static_cast<int64_t>(GZipHeaderBytes(0, H).size()) + 8;

    TProgressBar Bar(Name, O);
    TzqGZip GZip(nullptr);
    GZip.SetDeflateLevel(O.Level);
    GZip.SetStrategy(O.Strategy);
    GZip.SetBatchSize(BatchBytes);
    if (!O.SingleStream) {
      // Blocks compressed on every thread asked for; the bytes do not
      // depend on how many.
      GZip.SetThreads(Processes());
      GZip.SetBlockSize(O.BlockKiB * 1024);
    }
    GZip.SetHeader(H);
    GZip.SetOnProgress([&Bar](TObject*, int64_t P, int64_t T) { Bar.Show(P, T); });
    TzqGZipIndex Index;
    if (O.Index) GZip.SetIndexOutput(&Index, int64_t{O.IndexSpacingKiB} * 1024);
    TInputStream Source(In);
    if (!Replacing()) {
      VerboseStart();
      TCountingStream Stdout(STDOUT_FILENO, "stdout");
      GZip.Compress(&Source, &Stdout);
      Stdout.Flush();
      Bar.End();
      VerboseEnd(SavedPercent(Source.BytesRead(), Stdout.Count() - Overhead), "stdout");
      return;
    }
    bool Replace = false, ReplaceIndex = false;
    if (!MayReplace(TargetLeaf, Target, Replace)) return;
    // Both outputs or neither: an index kept from before would not be
    // this FILE.gz's.
    if (O.Index && !MayReplace(IndexTargetLeaf, IndexTarget, ReplaceIndex)) return;
    VerboseStart();
    TOutputFile Out(Folder, TargetLeaf, Target);
    TCountingStream Dest(Out.Handle(), Target);
    GZip.Compress(&Source, &Dest);
    Dest.Flush();
    Bar.End();
    const bool Changed = ChangedWhileRead(Source);
    if (!Finish(Out, Replace, St.st_mtim)) return;
    // The index describes FILE.gz as written, even from an input that
    // changed meanwhile; once FILE.gz has its name, the input may go
    // whatever becomes of the index, which can be made again from FILE.gz.
    if (O.Index && !SaveIndex(Index, IndexTargetLeaf, IndexTarget, ReplaceIndex)) IndexTarget.clear();
    VerboseEnd(SavedPercent(Source.BytesRead(), Dest.Count() - Overhead),
               IndexTarget.empty() ? Target : Target + " and " + IndexTarget);
    if (TargetLeaf != Leaf + O.Suffix && !O.Verbose && !O.Quiet) R.Note(Name + " compressed to " + Target);
    if (!Changed) RemoveInput();
  }

  // -------------------------------------------------------- decompress

  // A cut-off input ends the whole run, as gzip's does: the operands after
  // it are left alone.
  // The threads -p asks for: 0 means one per online processor.
  int Processes() const {
    if (O.Processes != 0) return O.Processes;
    return static_cast<int>(
        std::clamp(::sysconf(_SC_NPROCESSORS_ONLN), 1L, static_cast<long>(TOptions::MaxProcesses)));
  }

  void CutShort() {
    R.Error(Name + ": unexpected end of file", true);
    R.FStopped = true;
  }

  // Says why the gzip reader F refused the data, in gzip's words: for a
  // member's header, from the fields F read; for the data, on a fresh line.
  template <typename TReader>
  void ReportDecodeError(const EzqZLibError& E, const TReader& F) {
    // The output is written on its own thread: a write that failed before
    // the damage was met outranks it, as it did when writes were in line.
    SettleOutput();
    char Text[96];
    switch (E.ErrorCode()) {
      case zqErrCompressionMethod:
        return R.Error(Name + ": unknown method " + std::to_string(F.MemberMethod()) + " -- not supported");
      case zqErrGZipFlags:
        // The first reserved bit once meant an encrypted member.
        if (F.MemberFlags() & 0x20) return R.Error(Name + " is encrypted -- not supported");
        std::snprintf(Text, sizeof(Text), " has flags 0x%x -- not supported", F.MemberFlags());
        return R.Error(Name + Text);
      case zqErrHeaderChecksum:
        std::snprintf(Text, sizeof(Text), ": header checksum 0x%04x != computed checksum 0x%04x",
                      F.StoredHeaderCrc(), F.ComputedHeaderCrc());
        return R.Error(Name + Text);
      case zqErrNotGZip:
        return R.Error(Name + ": not in gzip format", true);
      case zqErrUnexpectedEnd:
        return CutShort();
      case zqErrInvalidCrc:
        return R.Error(Name + ": invalid compressed data--crc error", true);
      case zqErrInvalidDataSize:
        return R.Error(Name + ": invalid compressed data--length error", true);
      default:
        return R.Error(Name + ": invalid compressed data--format violated", true);
    }
  }

  // What the start of a compressed input says.
  struct TStart {
    bool PassThrough = false;  // "-dcf" on data that is not gzip
    bool HaveHeader = false;   // Header holds the first member's header
    int64_t HeaderBytes = -1;  // its length, -1 when longer than was peeked
    TzqGZipHeader Header;
  };

  // Checks the start of the input before anything is decoded or said about
  // it: the magic, and the first member's header when the peeked bytes hold
  // all of it. Returns false after reporting why it cannot be decoded.
  bool CheckStart(TInputStream& Source, TStart& S) {
    const std::vector<uint8_t> Start = Source.Peek(HeaderPeekBytes);
    const bool Magic = Start.size() >= 2 && Start[0] == 0x1F && Start[1] == 0x8B;
    if (!Magic && O.Force && (O.ToStdout || IsStdin) && !O.Test && !O.List && !O.Range) {
      S.PassThrough = true;
      return true;
    }
    if (Start.empty() || (Start.size() == 1 && Start[0] == 0x1F) || (Magic && Start.size() < 10)) {
      CutShort();
      return false;
    }
    if (!Magic) {
      R.Error(Name + ": not in gzip format", true);
      return false;
    }
    S.HeaderBytes = HeaderLength(Start);
    if (S.HeaderBytes < 0) return true;  // checked while decoding
    TNullStream Null;
    TzqGZipInflateStream Probe(&Null);
    try {
      Probe.Write(Start.data(), static_cast<int32_t>(S.HeaderBytes));
    } catch (const EzqZLibError& E) {
      ReportDecodeError(E, Probe);
      return false;
    }
    if (Probe.HeaderParsed()) {
      S.Header = Probe.Header();
      S.HaveHeader = true;
    }
    return true;
  }

  // What decoding an input found.
  struct TDecoded {
    bool Garbage = false;  // ignored bytes after the last member were not all zeros
    int32_t Members = 0;
    uint8_t Tail[8] = {};  // the input's last eight bytes (fewer: zeros)
  };

  // Copies Source into Dest through the gzip reader, on every thread -p
  // allows (the parallel reader writes and reports exactly what the
  // sequential one does); after the last member, with PassTrailing,
  // whatever follows is copied unchanged, which needs the sequential
  // reader's account of each batch. A file shorter than the parallel
  // reader's MinThreadedInput is read sequentially, unless an index
  // places its stretches. With Until, the reading stops once
  // Until has all of its range (the rest of the data is then neither
  // decoded nor checked). Returns false after reporting damaged or
  // unsupported data.
  bool Inflate(TInputStream& Source, TStream& Dest, bool PassTrailing, TProgressBar& Bar, TDecoded& D,
               const TRangeSink* Until = nullptr, const TzqGZipIndex* Index = nullptr) {
    const int Threads = Processes();
    const int64_t Size = Source.Size();
    const bool Pays = TzqParallelGZipInflateStream::ThreadsCanPay(Size >= 0 ? Size - Source.Position() : -1);
    if (Threads >= 2 && !PassTrailing && (Pays || Index)) {
      TzqParallelGZipInflateStream Filter(&Dest, Threads);
      Filter.SetIndex(Index);
      return InflateThrough(Filter, Source, Dest, false, Bar, D, Until);
    }
    TzqGZipInflateStream Filter(&Dest);
    return InflateThrough(Filter, Source, Dest, PassTrailing, Bar, D, Until);
  }

  template <typename TFilter>
  bool InflateThrough(TFilter& Filter, TInputStream& Source, TStream& Dest, bool PassTrailing, TProgressBar& Bar,
                      TDecoded& D, const TRangeSink* Until) {
    std::vector<uint8_t> Buffer(BatchBytes);
    const int64_t Size = Source.Size();
    const int64_t Total = Size >= 0 ? Size - Source.Position() : -1;
    bool Raw = false;
    int64_t Done = 0;
    try {
      for (;;) {
        const int32_t N = Source.Read(Buffer.data(), BatchBytes);
        if (N <= 0) break;
        const size_t Keep = std::min<size_t>(static_cast<size_t>(N), sizeof(D.Tail));
        std::memmove(D.Tail, D.Tail + Keep, sizeof(D.Tail) - Keep);
        std::memcpy(D.Tail + sizeof(D.Tail) - Keep, Buffer.data() + (static_cast<size_t>(N) - Keep), Keep);
        if (Raw) {
          Dest.WriteBuffer(Buffer.data(), N);
        } else {
          const int64_t Before = Filter.TrailingBytes();
          Filter.Write(Buffer.data(), N);
          const int64_t Extra = Filter.TrailingBytes() - Before;
          if (PassTrailing && Extra > 0) {
            // The trailing data is the end of this batch, and at most one 1F
            // of the batch before that looked like the start of a member.
            const int64_t Here = std::min<int64_t>(Extra, N);
            for (int64_t I = Here; I < Extra; ++I) {
              const uint8_t Id1 = 0x1F;
              Dest.WriteBuffer(&Id1, 1);
            }
            Dest.WriteBuffer(Buffer.data() + (N - Here), static_cast<int32_t>(Here));
            Raw = true;
          }
        }
        Done += N;
        Bar.Show(Done, Total);
        if (Until && Until->Complete()) {
          Bar.End();
          return true;
        }
      }
      if (!Raw) Filter.Finish();
    } catch (const EzqZLibError& E) {
      Bar.End();
      ReportDecodeError(E, Filter);
      return false;
    }
    D.Garbage = !Raw && Filter.TrailingNonZero();
    D.Members = Filter.MemberCount();
    return true;
  }

  // The index beside a regular file, when it is this data's: the parallel
  // reader starts its stretches at its points. Looked for before the input
  // is read (the descriptor is still at 0). -d and -t never need it and
  // their result does not depend on it, so one that does not belong to the
  // file is only mentioned, with -v, and leaves the status alone.
  const TzqGZipIndex* IndexForThreads(TzqGZipIndex& Index) {
    const bool Threads = Processes() >= 2;
    if (IsStdin || !In.IsRegular() || (!Threads && !O.Verbose)) return nullptr;
    THandleStream Data(In.Handle(), Name);
    const TIndexBeside Beside = FindIndexBeside(Folder, Leaf, Data, Index);
    if (O.Verbose)
      for (const auto& [Refused, Why] : Beside.Refused) R.Note(FolderPart(Name) + Refused + ": " + Why + " -- ignored");
    return Beside.Usable && Threads ? &Index : nullptr;
  }

  void Decompress() {
    TzqGZipIndex Index;
    const TzqGZipIndex* UseIndex = IndexForThreads(Index);
    TInputStream Source(In);
    TStart S;
    if (!CheckStart(Source, S)) return;
    const TzqGZipHeader& H = S.Header;
    const int64_t Overhead = S.PassThrough ? 0 : std::max<int64_t>(S.HeaderBytes, 10) + 8;
    std::string Target, TargetLeaf;
    if (Replacing()) {
      Target = UncompressedName(Name, O.Suffix);
      if (O.RestoreName() && S.HaveHeader && H.HasName && !BaseName(H.Name).empty()) {
        // A stored name too long for this folder is cut to fit.
        std::string Restored = BaseName(H.Name);
        const bool Cut = Restored.size() > NameMax(Folder);
        if (Cut) Restored.resize(NameMax(Folder));
        Target = FolderPart(Name) + Restored;
        if (Cut) R.Warning(Target + ": warning, name truncated");
      }
      TargetLeaf = BaseName(Target);
    }
    struct timespec MTime = In.Stat().st_mtim;
    if (O.RestoreName() && S.HaveHeader && H.MTime != 0) MTime = {static_cast<time_t>(H.MTime), 0};

    TProgressBar Bar(Name, O);
    TDecoded D;
    if (!Replacing()) {
      TNullStream Null;
      TCountingStream Stdout(STDOUT_FILENO, "stdout");
      TStream& Dest = O.Test ? static_cast<TStream&>(Null) : Stdout;
      VerboseStart();
      if (S.PassThrough) {
        std::vector<uint8_t> Buffer(BatchBytes);
        for (int32_t N; (N = Source.Read(Buffer.data(), BatchBytes)) > 0;) Dest.WriteBuffer(Buffer.data(), N);
      } else if (!Inflate(Source, Dest, O.Force && !O.Test, Bar, D, nullptr, UseIndex)) {
        return;
      }
      Stdout.Flush();
      Bar.End();
      if (D.Garbage) R.Warning(Name + ": decompression OK, trailing garbage ignored", true);
      VerboseEnd(SavedPercent(Stdout.Count(), Source.BytesRead() - Overhead), "stdout");
      return;
    }
    bool Replace = false;
    if (!MayReplace(TargetLeaf, Target, Replace)) return;
    VerboseStart();
    TOutputFile Out(Folder, TargetLeaf, Target);
    TCountingStream Dest(Out.Handle(), Target);
    if (!Inflate(Source, Dest, false, Bar, D, nullptr, UseIndex)) return;
    Dest.Flush();
    Bar.End();
    if (D.Garbage) R.Warning(Name + ": decompression OK, trailing garbage ignored", true);
    const bool Changed = ChangedWhileRead(Source);
    if (!Finish(Out, Replace, MTime)) return;
    VerboseEnd(SavedPercent(Dest.Count(), Source.BytesRead() - Overhead), Target);
    if (!Changed) RemoveInput();
  }

  // -------------------------------------------------------------- list

  // The whole input is decoded, so a listed file is a sound one; a file
  // with garbage after its data is warned about and not listed.
  void List() {
    TInputStream Source(In);
    TStart S;
    if (!CheckStart(Source, S)) return;
    const TzqGZipHeader& H = S.Header;
    TNullStream Null;
    TProgressBar Bar(Name, O);
    TDecoded D;
    if (!Inflate(Source, Null, false, Bar, D)) return;
    Bar.End();
    if (D.Garbage) return R.Warning(Name + ": decompression OK, trailing garbage ignored", true);
    TListEntry E;
    E.Compressed = Source.BytesRead();
    // The sizes are the last member's; several members have no one header
    // to set apart, so none is.
    E.Overhead = D.Members > 1 ? 0 : std::max<int64_t>(S.HeaderBytes, 10) + 8;
    E.Crc = LoadLE32(D.Tail);
    E.Uncompressed = LoadLE32(D.Tail + 4);
    E.Time = In.IsRegular() ? In.Stat().st_mtim.tv_sec : 0;
    if (O.RestoreName() && S.HaveHeader && H.MTime != 0) E.Time = H.MTime;
    if (IsStdin) {
      E.Name = "stdout";
    } else {
      E.Name = UncompressedName(Name, O.Suffix);
      if (E.Name.empty()) E.Name = Name;
      if (O.RestoreName() && S.HaveHeader && H.HasName && !BaseName(H.Name).empty()) E.Name = BaseName(H.Name);
    }
    std::fputs(R.FLister.Add(E).c_str(), stdout);
  }

  // ------------------------------------------------------ random access

  // The pull readers (index building, the indexed reader) do not keep the
  // fields of a member header they refuse. The push reader, run over the
  // same bytes from the start, refuses the same header and has them; only
  // this rare path reads the file a second time.
  void ReportPulledError(const EzqZLibError& E) {
    TNullStream Null;
    TzqGZipInflateStream Push(&Null);
    const int32_t Code = E.ErrorCode();
    const bool NeedsFields = Code == zqErrCompressionMethod || Code == zqErrGZipFlags || Code == zqErrHeaderChecksum;
    if (NeedsFields && In.IsRegular()) {
      try {
        THandleStream Again(In.Handle(), Name);
        Again.Seek(0, soBeginning);
        std::vector<uint8_t> Buffer(BatchBytes);
        for (int32_t N; (N = Again.Read(Buffer.data(), BatchBytes)) > 0;) Push.Write(Buffer.data(), N);
      } catch (const EzqZLibError& Found) {
        if (Found.ErrorCode() == Code) return ReportDecodeError(Found, Push);
      } catch (const Exception&) {
        // Unreadable now: the error stands as it was met.
      }
    }
    ReportDecodeError(E, Push);
  }

  // --index on a compressed file: the data is checked as -t checks it while
  // the index is built, and the index gets a name only once it is complete.
  void MakeIndex() {
    if (!In.IsRegular()) return R.Warning(Name + " is not a directory or a regular file - ignored");
    const std::string TargetLeaf = IndexLeafOf(Leaf, IndexFormat());
    const std::string Target = FolderPart(Name) + TargetLeaf;
    TInputStream Source(In);
    TStart S;
    if (!CheckStart(Source, S)) return;
    bool Replace = false;
    if (!MayReplace(TargetLeaf, Target, Replace)) return;
    VerboseStart();
    TProgressBar Bar(Name, O);
    TWatchedSource Watched(Source, Bar);
    TzqGZipIndex Index;
    try {
      Index.Build(&Watched, int64_t{O.IndexSpacingKiB} * 1024);
    } catch (const EzqZLibError& E) {
      Bar.End();
      return ReportPulledError(E);
    }
    Bar.End();
    // An index of data that changed as it was read would only be refused
    // when used.
    if (ChangedWhileRead(Source)) return;
    if (!SaveIndex(Index, TargetLeaf, Target, Replace)) return;
    if (O.Verbose) std::fprintf(stderr, " %d points -- created %s\n", Index.Count(), Target.c_str());
  }

  // Writes Index as TargetLeaf, named only once complete. It takes the
  // input's owner and permission bits (whoever may read the data may read
  // where it starts) but times of its own. Returns false, after the
  // warning, when the target appeared meanwhile.
  bool SaveIndex(const TzqGZipIndex& Index, const std::string& TargetLeaf, const std::string& Target, bool Replace) {
    TOutputFile Out(Folder, TargetLeaf, Target);
    TCountingStream Dest(Out.Handle(), Target);
    Index.SaveToStream(&Dest, IndexFormat());
    Dest.Flush();
    struct stat Own = In.Stat();
    Own.st_atim = {0, UTIME_NOW};
    return Finish(Out, Replace, Own, {0, UTIME_NOW});
  }

  // -d --range: the bytes -dc would write from OFFSET on, LENGTH of them.
  // A regular file with its own index beside it is read from the nearest
  // point before OFFSET; any other input is decoded from its start, as -d
  // decodes it, and the reading stops once the range is complete. A range
  // that reaches the end of the data checks all of it, as -d does.
  void Range() {
    TCountingStream Stdout(STDOUT_FILENO, "stdout");
    bool Garbage = false;  // known only when the reading reached the end
    std::string Through;  // the index used, for -v
    std::unique_ptr<THandleStream> Data;
    TzqGZipIndex Index;
    if (!IsStdin && In.IsRegular()) {
      // Looked for before the input is read: the descriptor is still at 0.
      Data = std::make_unique<THandleStream>(In.Handle(), Name);
      const TIndexBeside Beside = FindIndexBeside(Folder, Leaf, *Data, Index);
      for (const auto& [Refused, Why] : Beside.Refused)
        R.Warning(FolderPart(Name) + Refused + ": " + Why + " -- ignored");
      if (Beside.Usable) Through = FolderPart(Name) + Beside.Leaf;
    }
    TInputStream Source(In);
    TStart S;
    if (!CheckStart(Source, S)) return;
    if (!Through.empty()) {
      try {
        Data->Seek(0, soBeginning);  // the data starts where the index says it does
        TzqGZipReadStream Reader(Data.get(), &Index);
        const bool Ended = CopyRange(Reader, O.RangeOffset, O.RangeLength, Stdout);
        Garbage = Ended && Reader.TrailingNonZero();
        // The reader checks each point it uses, and on a failure goes on
        // from the data's start: the bytes are right, the index is not.
        if (!Reader.IndexProblem().empty()) {
          R.Warning(Through + ": " + Reader.IndexProblem() + " -- ignored");
          Through.clear();
        }
      } catch (const EzqZLibError& E) {
        return ReportPulledError(E);
      }
    } else {
      TProgressBar Bar(Name, O);
      TRangeSink Sink(Stdout, O.RangeOffset, O.RangeLength);
      TDecoded D;
      if (!Inflate(Source, Sink, false, Bar, D, &Sink)) return;
      Bar.End();
      Garbage = D.Garbage;
    }
    Stdout.Flush();
    if (Garbage) R.Warning(Name + ": decompression OK, trailing garbage ignored", true);
    if (O.Verbose && !IsStdin)
      std::fprintf(stderr, "%s:\t%lld bytes at %lld, %s\n", Name.c_str(), static_cast<long long>(Stdout.Count()),
                   static_cast<long long>(O.RangeOffset),
                   Through.empty() ? "decoded from the start" : ("through " + Through).c_str());
  }
};

// ----------------------------------------------------------- the runner

TJobRunner::TJobRunner(const TOptions& AOptions, std::string AProgram)
    : O(AOptions), FProgram(std::move(AProgram)), FLister(AOptions.Verbose > 0) {
  if (O.ToStdout || O.Test || O.List) O.Keep = true;
}

void TJobRunner::Error(const std::string& Text, bool NewLine) {
  std::fprintf(stderr, "%s%s: %s\n", NewLine ? "\n" : "", FProgram.c_str(), Text.c_str());
  FStatus = exError;
}

void TJobRunner::Warning(const std::string& Text, bool NewLine, bool EvenQuiet) {
  if (!O.Quiet || EvenQuiet) std::fprintf(stderr, "%s%s: %s\n", NewLine ? "\n" : "", FProgram.c_str(), Text.c_str());
  if (FStatus == exOk) FStatus = exWarning;
}

void TJobRunner::Note(const std::string& Text) { std::fprintf(stderr, "%s: %s\n", FProgram.c_str(), Text.c_str()); }

int TJobRunner::Run(const std::vector<std::string>& Files) {
  const bool UsesStdin = Files.empty() || std::find(Files.begin(), Files.end(), "-") != Files.end();
  if (!O.Decoding() && !O.Force && (O.ToStdout || UsesStdin) && ::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr,
                 "%s: compressed data not written to a terminal. Use -f to force compression.\n"
                 "For help, type: %s -h\n",
                 FProgram.c_str(), FProgram.c_str());
    return exError;
  }
  if (Files.empty()) {
    Stdin();
  } else {
    for (const auto& F : Files) {
      if (FStopped) break;
      if (F == "-") Stdin();
      else Operand(F);
    }
  }
  // Totals go with several operands, whatever became of them, and not
  // with one folder of several files; a run cut short has none.
  if (O.List && Files.size() > 1 && !FStopped) std::fputs(FLister.Totals().c_str(), stdout);
  std::fflush(stdout);
  return FStatus;
}

template <class TRun>
void TJobRunner::Guarded(const std::string& Name, TRun&& Run) {
  TakeLostOutputFailure();
  try {
    try {
      Run();
    } catch (const TOutputError&) {
      throw;
    } catch (...) {
      // A write that failed before this error, reported only now.
      if (std::exception_ptr Write = TakeLostOutputFailure()) std::rethrow_exception(Write);
      throw;
    }
  } catch (const TOutputError& E) {
    // As gzip reports it: on a line of its own, naming the output.
    std::fprintf(stderr, "\n%s: %s\n", FProgram.c_str(), E.what());
    FStatus = exError;
    FStopped = true;
  } catch (const EFCreateError& E) {
    Error(E.what());  // already names the output
  } catch (const std::exception& E) {
    Error(Name + ": " + E.what());
  }
}

void TJobRunner::Stdin() {
  if (O.Decoding() && !O.Force && ::isatty(STDIN_FILENO)) {
    std::fprintf(stderr,
                 "%s: compressed data not read from a terminal. Use -f to force decompression.\n"
                 "For help, type: %s -h\n",
                 FProgram.c_str(), FProgram.c_str());
    FStatus = exError;
    return;
  }
  TInputFile In;
  if (const int Err = In.OpenStdin()) return Error(std::string("stdin: ") + std::strerror(Err));
  TJob Job{*this, O, In, "stdin", true, false, -1, ""};
  Guarded("stdin", [&] { Job.Run(); });
}

std::string TJobRunner::LookedFor(const std::string& Name, int Err) const {
  return Err == ENOENT && O.Decoding() && CompressedSuffix(Name, O.Suffix).empty() ? Name + O.Suffix : Name;
}

void TJobRunner::Operand(const std::string& Name) {
  if (FStopped) return;
  // The folder part is resolved once, as a path the user gave; all else
  // happens relative to it. A trailing slash asks for a folder, and is kept
  // on the last name so the system enforces that.
  std::string Path = Name;
  bool Slash = false;
  while (Path.size() > 1 && Path.back() == '/') {
    Path.pop_back();
    Slash = true;
  }
  const size_t At = Path.find_last_of('/');
  std::string FolderPath = At == std::string::npos ? "." : At == 0 ? "/" : Path.substr(0, At);
  std::string Leaf = At == std::string::npos ? Path : Path.substr(At + 1);
  if (Path == "/") Leaf = ".";
  if (Slash) Leaf += "/";
  const int Folder = ::open(FolderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (Folder < 0) {
    const int Err = errno;
    return Error(LookedFor(Name, Err) + ": " + std::strerror(Err));
  }
  Entry(Folder, Leaf, Name, false);
  ::close(Folder);
}

void TJobRunner::Entry(int Folder, const std::string& GivenLeaf, const std::string& GivenName, bool InFolder) {
  if (FStopped) return;
  // Replacing a file is what makes links and special files suspect.
  const auto Replacing = [this](const std::string& N) {
    return !O.ToStdout && !O.Test && !O.List && !(O.Index && !CompressedSuffix(N, O.Suffix).empty());
  };
  std::string Leaf = GivenLeaf;
  std::string Name = GivenName;
  TInputFile In;
  int Err = In.Open(Folder, Leaf, Name, !Replacing(Name) || O.Force);
  if (Err == ENOENT && (O.Decoding() || O.Index) && CompressedSuffix(Name, O.Suffix).empty()) {
    // "-d name" finds name.gz, and so does "--index name".
    for (const std::string& S : {O.Suffix, std::string(".gz")}) {
      if (In.Open(Folder, Leaf + S, Name + S, !Replacing(Name + S) || O.Force) == 0) {
        Leaf += S;
        Name += S;
        Err = 0;
        break;
      }
    }
  }
  if (Err != 0) return Error(LookedFor(Name, Err) + ": " + std::strerror(Err));
  if (In.IsDirectory()) {
    if (O.Recursive) return Walk(In.Handle(), Name);
    return Warning(Name + " is a directory -- ignored");
  }
  if (!In.IsRegular() && Replacing(Name)) return Warning(Name + " is not a directory or a regular file - ignored");
  TJob Job{*this, O, In, Name, false, InFolder, Folder, Leaf};
  if (!Job.Acceptable()) return;
  Guarded(Name, [&] { Job.Run(); });
}

void TJobRunner::Walk(int Handle, const std::string& Name) {
  // The entries are read through the descriptor that was checked, and each
  // is opened in it, never by its path.
  const int Copy = ::fcntl(Handle, F_DUPFD_CLOEXEC, 0);
  DIR* D = Copy >= 0 ? ::fdopendir(Copy) : nullptr;
  if (!D) {
    if (Copy >= 0) ::close(Copy);
    return Error(Name + ": " + std::strerror(errno));
  }
  std::vector<std::string> Entries;
  while (const dirent* E = ::readdir(D)) {
    const std::string N = E->d_name;
    if (N != "." && N != "..") Entries.push_back(N);
  }
  ::closedir(D);
  std::sort(Entries.begin(), Entries.end());
  const std::string Prefix = Name.empty() || Name.back() == '/' ? Name : Name + "/";
  for (const auto& E : Entries) Entry(Handle, E, Prefix + E, true);
}

}  // namespace zqgzip
