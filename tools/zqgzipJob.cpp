// zqgzipJob: one operand at a time. An operand is opened once (see
// zqgzipInput), judged through its descriptor, and read through the
// library: compression through TzqGZip with a header carrying the input's
// name and time, decompression through TzqGZipInflateStream fed batch by
// batch, so that data after the last member can be passed through for
// "-dcf". Outputs are TOutputFile objects (see zqgzipOutput): they get the
// input's owner, mode and times before their name, and the input is removed
// only after its output has its name.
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
#include "zqRuntime.h"
#include "zqZLibStreams.h"
#include "zqgzipInput.h"
#include "zqgzipOutput.h"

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

// A write to the output that failed: its message is "name: reason", with
// the system's reason, and it ends the run.
class TOutputError : public EStreamError {
public:
  TOutputError(const std::string& AName, int AError) : EStreamError(AName + ": " + std::strerror(AError), AError) {}
};

// Writes through the library's handle stream and counts what it was given,
// for the ratio of -v whatever the descriptor is (a file, a pipe, a
// terminal). Small writes are gathered into OutputBatchBytes, so a file
// grows by few large writes rather than one per decoded window, and the
// decoder fills the batch in place (WriteSpace). Flush() writes what is held, raising
// TOutputError on failure; the owner calls it once the data is complete.
// On the way out of a failure the destructor writes what is held, quietly,
// so that what was decoded before the failure still reaches the output.
class TCountingStream : public TStream {
public:
  static constexpr size_t OutputBatchBytes = size_t{1} << 20;
  static constexpr size_t MinimumRoom = OutputBatchBytes / 4;

  TCountingStream(int Handle, const std::string& Name)
      : FHandle(Handle, Name), FHeld(std::make_unique<uint8_t[]>(OutputBatchBytes)) {}
  ~TCountingStream() override {
    try {
      Flush();
    } catch (...) {
      // Only a failure already under way gets here; its report stands.
    }
  }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (Count <= 0) return 0;
    const size_t N = static_cast<size_t>(Count);
    if (FHeldCount + N > OutputBatchBytes) Flush();
    if (N >= OutputBatchBytes) {
      WriteOut(Buffer, Count);
    } else {
      std::memcpy(FHeld.get() + FHeldCount, Buffer, N);
      FHeldCount += N;
    }
    FCount += Count;
    return Count;
  }
  // The decoder writes straight into the batch. A batch with little room
  // left is written out first: the decoder fills a large room without an
  // intermediate copy, a small one only through its own window.
  int32_t WriteSpace(uint8_t*& Data) override {
    if (OutputBatchBytes - FHeldCount < MinimumRoom) Flush();
    Data = FHeld.get() + FHeldCount;
    return static_cast<int32_t>(OutputBatchBytes - FHeldCount);
  }
  void CommitWrite(int32_t Count) override {
    if (Count < 0 || static_cast<size_t>(Count) > OutputBatchBytes - FHeldCount)
      throw EStreamError("Stream write error");
    FHeldCount += static_cast<size_t>(Count);
    FCount += Count;
  }
  // Writes the held bytes; after a failure they are dropped, never written
  // twice.
  void Flush() {
    if (FHeldCount == 0) return;
    const int32_t N = static_cast<int32_t>(FHeldCount);
    FHeldCount = 0;
    WriteOut(FHeld.get(), N);
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FCount; }
  int64_t Count() const { return FCount; }

private:
  void WriteOut(const void* P, int32_t N) {
    try {
      FHandle.WriteBuffer(P, N);
    } catch (const EStreamError& E) {
      // A descriptor that takes nothing is as full as one that says so.
      throw TOutputError(FHandle.FileName(), E.OSError() != 0 ? E.OSError() : ENOSPC);
    }
  }

  THandleStream FHandle;
  std::unique_ptr<uint8_t[]> FHeld;
  size_t FHeldCount = 0;
  int64_t FCount = 0;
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

// The first member's header as our reader sees it, from peeked bytes, and
// its length in Length (-1 when the peeked bytes do not hold all of it).
bool ReadHeader(const std::vector<uint8_t>& Start, TzqGZipHeader& Out, int64_t& Length) {
  TNullStream Null;
  TzqGZipInflateStream Probe(&Null);
  Length = HeaderLength(Start);
  try {
    if (Length < 0) return false;
    Probe.Write(Start.data(), static_cast<int32_t>(Length));
  } catch (const std::exception&) {
    return false;
  }
  if (!Probe.HeaderParsed()) return false;
  Out = Probe.Header();
  return true;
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

// ------------------------------------------------------------ one job

// Everything about treating one opened input.
struct TJob {
  TJobRunner& R;
  const TOptions& O;
  TInputFile& In;
  std::string Name;   // as given (or "stdin")
  bool IsStdin;
  bool InFolder;      // reached through -r

  bool Replacing() const { return !IsStdin && !O.ToStdout && !O.Test && !O.List; }

  void Run() {
    if (O.List) return List();
    if (O.Decompress || O.Test) return Decompress();
    Compress();
  }

  // Refuses to replace links and files with special bits.
  bool Acceptable() {
    const struct stat& St = In.Stat();
    if (!Replacing()) return true;
    // Set-id programs are never replaced, not even with -f.
    if (St.st_mode & S_ISUID) return R.Warn(Name, "is set-user-ID on execution - ignored"), false;
    if (St.st_mode & S_ISGID) return R.Warn(Name, "is set-group-ID on execution - ignored"), false;
    if (O.Force) return true;
    if (St.st_mode & S_ISVTX) return R.Warn(Name, "has the sticky bit set - file ignored"), false;
    if (St.st_nlink > 1) {
      const unsigned long Others = static_cast<unsigned long>(St.st_nlink - 1);
      R.Warn(Name, "has " + std::to_string(Others) + " other link" + (Others > 1 ? "s" : "") + " -- file ignored");
      return false;
    }
    return true;
  }

  // Decides whether an existing Target may be replaced: with -f, or when
  // the user says so on a terminal. Returns false after the warning.
  bool MayReplace(const std::string& Target, bool& Replace) {
    Replace = O.Force;
    struct stat Existing {};
    if (O.Force || ::lstat(Target.c_str(), &Existing) != 0) return true;
    if (!O.Quiet && ::isatty(STDIN_FILENO)) {
      std::fprintf(stderr, "%s: %s already exists; do you wish to overwrite (y or n)? ", R.FProgram.c_str(),
                   Target.c_str());
      std::fflush(stderr);
      char Line[64] = "";
      const ssize_t N = ::read(STDIN_FILENO, Line, sizeof(Line) - 1);
      if (N > 0 && (Line[0] == 'y' || Line[0] == 'Y')) {
        Replace = true;
        return true;
      }
    }
    R.Warn(Target, "already exists;\tnot overwritten");
    return false;
  }

  // Commits Out with the input's attributes under its target name. Returns
  // false, after the warning, when the target appeared meanwhile and Out
  // was not kept.
  bool Finish(TOutputFile& Out, bool Replace, const struct timespec& MTime) {
    Out.CopyAttributes(In.Stat(), MTime);
    if (Out.Commit(Replace, O.Synchronous) == TOutputFile::cmTargetExists) {
      R.Warn(Out.Target(), "already exists;\tnot overwritten");
      return false;
    }
    return true;
  }

  void RemoveInput() {
    if (O.Keep || !Replacing()) return;
    // Only the file we read goes: if the name now leads elsewhere, keep it.
    // A link given with -f was read through; the link is what goes.
    struct stat Now {};
    if (::lstat(Name.c_str(), &Now) == 0 && S_ISLNK(Now.st_mode) && ::stat(Name.c_str(), &Now) != 0) return;
    if (Now.st_dev != In.Stat().st_dev || Now.st_ino != In.Stat().st_ino) return;
    if (::unlink(Name.c_str()) != 0) R.Fail(Name, std::strerror(errno));
  }

  // The input changed while it was read: the output may not be what the
  // file now holds, so the input stays.
  bool ChangedWhileRead(const TInputStream& Source) {
    if (!In.IsRegular()) return false;
    if (!In.ChangedSinceOpen() && Source.BytesRead() == In.Stat().st_size) return false;
    R.Warn(Name, "file size changed while zipping");
    return true;
  }

  void Verbose(double Percent, const std::string& Target) {
    if (O.Verbose == 0) return;
    if (IsStdin && !O.Test) {
      std::fprintf(stderr, "%5.1f%%\n", Percent);
      return;
    }
    std::string What = O.Keep && Replacing() ? "created " : "replaced with ";
    std::fprintf(stderr, "%s:\t%5.1f%% -- %s%s\n", Name.c_str(), Percent, What.c_str(), Target.c_str());
  }

  // ---------------------------------------------------------- compress

  void Compress() {
    std::string Target;
    if (Replacing()) {
      const std::string Suffix = CompressedSuffix(Name, O.Suffix);
      if (!Suffix.empty() && !O.Force) {
        if (!InFolder && !O.Quiet)
          std::fprintf(stderr, "%s: %s already has %s suffix -- unchanged\n", R.FProgram.c_str(), Name.c_str(),
                       Suffix.c_str());
        return;
      }
      Target = Name + O.Suffix;
    }
    TzqGZipHeader H;
    const struct stat& St = In.Stat();
    if (O.StoreName()) {
      if (!IsStdin) {
        H.HasName = true;
        H.Name = BaseName(Name);
      }
      if (!IsStdin || In.IsRegular()) H.MTime = static_cast<uint32_t>(St.st_mtim.tv_sec);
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
      int Processes = O.Processes;
      if (Processes == 0) Processes = static_cast<int>(std::clamp(::sysconf(_SC_NPROCESSORS_ONLN), 1L,
                                                                   static_cast<long>(TOptions::MaxProcesses)));
      GZip.SetThreads(Processes);
      GZip.SetBlockSize(O.BlockKiB * 1024);
    }
    GZip.SetHeader(H);
    GZip.SetOnProgress([&Bar](TObject*, int64_t P, int64_t T) { Bar.Show(P, T); });
    TInputStream Source(In);
    if (!Replacing()) {
      TCountingStream Stdout(STDOUT_FILENO, "stdout");
      GZip.Compress(&Source, &Stdout);
      Stdout.Flush();
      Bar.End();
      Verbose(SavedPercent(Source.BytesRead(), Stdout.Count() - Overhead), "stdout");
      return;
    }
    bool Replace = false;
    if (!MayReplace(Target, Replace)) return;
    TOutputFile Out(Target);
    TCountingStream Dest(Out.Handle(), Target);
    GZip.Compress(&Source, &Dest);
    Dest.Flush();
    Bar.End();
    const bool Changed = ChangedWhileRead(Source);
    if (!Finish(Out, Replace, St.st_mtim)) return;
    Verbose(SavedPercent(Source.BytesRead(), Dest.Count() - Overhead), Target);
    if (!Changed) RemoveInput();
  }

  // -------------------------------------------------------- decompress

  // Checks the start of the input; returns false after reporting why it
  // cannot be decoded. PassThrough is set for "-dcf" on data that is not
  // gzip.
  bool CheckStart(const std::vector<uint8_t>& Start, bool& PassThrough) {
    PassThrough = false;
    const bool Magic = Start.size() >= 2 && Start[0] == 0x1F && Start[1] == 0x8B;
    if (!Magic && O.Force && (O.ToStdout || IsStdin) && !O.Test && !O.List) {
      PassThrough = true;
      return true;
    }
    if (Start.empty() || (Start.size() == 1 && Start[0] == 0x1F) || (Magic && Start.size() < 10)) {
      R.Fail(Name, "unexpected end of file");
      return false;
    }
    if (!Magic) {
      R.Fail(Name, "not in gzip format");
      return false;
    }
    if (Start[2] != 8) {
      R.Fail(Name, "unknown method " + std::to_string(Start[2]) + " -- not supported");
      return false;
    }
    if (Start[3] & 0x20) {
      R.Fail(Name, "is encrypted -- not supported");
      return false;
    }
    if (Start[3] & zqGZipFlagsReserved) {
      char Hex[8];
      std::snprintf(Hex, sizeof(Hex), "0x%x", Start[3]);
      R.Fail(Name, std::string("has flags ") + Hex + " -- not supported");
      return false;
    }
    return true;
  }

  // Copies Source into Dest through the gzip reader; after the last member,
  // with PassTrailing, whatever follows is copied unchanged. Garbage tells
  // whether ignored bytes after the last member were not all zeros.
  void Inflate(TInputStream& Source, TStream& Dest, bool PassTrailing, TProgressBar& Bar, bool& Garbage) {
    TzqGZipInflateStream Filter(&Dest);
    std::vector<uint8_t> Buffer(BatchBytes);
    const int64_t Size = Source.Size();
    const int64_t Total = Size >= 0 ? Size - Source.Position() : -1;
    bool Raw = false;
    int64_t Done = 0;
    for (;;) {
      const int32_t N = Source.Read(Buffer.data(), BatchBytes);
      if (N <= 0) break;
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
    }
    if (!Raw) Filter.Finish();
    Garbage = !Raw && Filter.TrailingNonZero();
  }

  void Decompress() {
    std::string Target;
    if (Replacing()) {
      Target = UncompressedName(Name, O.Suffix);
      if (Target.empty()) {
        if (!InFolder) R.Warn(Name, "unknown suffix -- ignored");
        return;
      }
    }
    TInputStream Source(In);
    const std::vector<uint8_t> Start = Source.Peek(HeaderPeekBytes);
    bool PassThrough = false;
    if (!CheckStart(Start, PassThrough)) return;
    TzqGZipHeader H;
    int64_t HeaderBytes = -1;
    const bool HaveHeader = !PassThrough && ReadHeader(Start, H, HeaderBytes);
    const int64_t Overhead = PassThrough ? 0 : std::max<int64_t>(HeaderBytes, 10) + 8;
    if (Replacing()) {
      if (O.RestoreName() && HaveHeader && H.HasName && !BaseName(H.Name).empty())
        Target = FolderPart(Name) + BaseName(H.Name);
    }
    struct timespec MTime = In.Stat().st_mtim;
    if (O.RestoreName() && HaveHeader && H.MTime != 0) MTime = {static_cast<time_t>(H.MTime), 0};

    TProgressBar Bar(Name, O);
    bool Garbage = false;
    if (!Replacing()) {
      TNullStream Null;
      TCountingStream Stdout(STDOUT_FILENO, "stdout");
      TStream& Dest = O.Test ? static_cast<TStream&>(Null) : Stdout;
      if (PassThrough) {
        std::vector<uint8_t> Buffer(BatchBytes);
        for (int32_t N; (N = Source.Read(Buffer.data(), BatchBytes)) > 0;) Dest.WriteBuffer(Buffer.data(), N);
      } else {
        Inflate(Source, Dest, O.Force && !O.Test, Bar, Garbage);
      }
      Stdout.Flush();
      Bar.End();
      if (Garbage) R.Warn(Name, "decompression OK, trailing garbage ignored");
      if (O.Test) {
        if (O.Verbose) std::fprintf(stderr, "%s:\t OK\n", Name.c_str());
      } else if (!PassThrough) {
        Verbose(SavedPercent(Stdout.Count(), Source.BytesRead() - Overhead), "stdout");
      }
      return;
    }
    bool Replace = false;
    if (!MayReplace(Target, Replace)) return;
    TOutputFile Out(Target);
    TCountingStream Dest(Out.Handle(), Target);
    Inflate(Source, Dest, false, Bar, Garbage);
    Dest.Flush();
    Bar.End();
    if (Garbage) R.Warn(Name, "decompression OK, trailing garbage ignored");
    const bool Changed = ChangedWhileRead(Source);
    if (!Finish(Out, Replace, MTime)) return;
    Verbose(SavedPercent(Dest.Count(), Source.BytesRead() - Overhead), Target);
    if (!Changed) RemoveInput();
  }

  // -------------------------------------------------------------- list

  void List() {
    TInputStream Source(In);
    const std::vector<uint8_t> Start = Source.Peek(HeaderPeekBytes);
    bool PassThrough = false;
    if (!CheckStart(Start, PassThrough)) return;
    TzqGZipHeader H;
    int64_t HeaderBytes = -1;
    const bool HaveHeader = ReadHeader(Start, H, HeaderBytes);
    TListEntry E;
    E.Overhead = std::max<int64_t>(HeaderBytes, 10) + 8;
    uint8_t Tail[8] = {};
    if (In.IsRegular() && In.Stat().st_size >= 18) {
      E.Compressed = In.Stat().st_size;
      if (::pread(In.Handle(), Tail, 8, In.Stat().st_size - 8) != 8) return R.Fail(Name, std::strerror(errno));
    } else {
      // Not seekable: read to the end, keeping the last eight bytes.
      std::vector<uint8_t> Buffer(BatchBytes);
      std::vector<uint8_t> Last;
      for (int32_t N; (N = Source.Read(Buffer.data(), BatchBytes)) > 0;) {
        Last.insert(Last.end(), Buffer.begin() + (N > 8 ? N - 8 : 0), Buffer.begin() + N);
        if (Last.size() > 8) Last.erase(Last.begin(), Last.end() - 8);
      }
      E.Compressed = Source.BytesRead();
      if (Last.size() == 8) std::copy(Last.begin(), Last.end(), Tail);
    }
    E.Crc = LoadLE32(Tail);
    E.Uncompressed = LoadLE32(Tail + 4);
    E.Time = In.IsRegular() ? In.Stat().st_mtim.tv_sec : 0;
    if (O.RestoreName() && HaveHeader && H.MTime != 0) E.Time = H.MTime;
    if (IsStdin) {
      E.Name = "stdout";
    } else {
      E.Name = UncompressedName(Name, O.Suffix);
      if (E.Name.empty()) E.Name = Name;
      if (O.RestoreName() && HaveHeader && H.HasName && !BaseName(H.Name).empty()) E.Name = BaseName(H.Name);
    }
    std::fputs(R.FLister.Add(E).c_str(), stdout);
  }
};

// ----------------------------------------------------------- the runner

TJobRunner::TJobRunner(const TOptions& AOptions, std::string AProgram)
    : O(AOptions), FProgram(std::move(AProgram)), FLister(AOptions.Verbose > 0) {
  if (O.ToStdout || O.Test || O.List) O.Keep = true;
}

void TJobRunner::Fail(const std::string& Name, const std::string& Why) {
  std::fprintf(stderr, "%s: %s: %s\n", FProgram.c_str(), Name.c_str(), Why.c_str());
  FStatus = exError;
}

void TJobRunner::Warn(const std::string& Name, const std::string& Why) {
  if (!O.Quiet) std::fprintf(stderr, "%s: %s: %s\n", FProgram.c_str(), Name.c_str(), Why.c_str());
  if (FStatus == exOk) FStatus = exWarning;
}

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
      else Operand(F, false);
    }
  }
  if (O.List) std::fputs(FLister.Totals().c_str(), stdout);
  std::fflush(stdout);
  return FStatus;
}

template <class TRun>
void TJobRunner::Guarded(const std::string& Name, TRun&& Run) {
  try {
    Run();
  } catch (const TOutputError& E) {
    // As gzip reports it: on a line of its own, naming the output.
    std::fprintf(stderr, "\n%s: %s\n", FProgram.c_str(), E.what());
    FStatus = exError;
    FStopped = true;
  } catch (const std::exception& E) {
    Fail(Name, E.what());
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
  if (const int Err = In.OpenStdin()) return Fail("stdin", std::strerror(Err));
  TJob Job{*this, O, In, "stdin", true, false};
  Guarded("stdin", [&] { Job.Run(); });
}

void TJobRunner::Operand(const std::string& GivenName, bool InFolder) {
  if (FStopped) return;
  const bool Replacing = !O.ToStdout && !O.Test && !O.List;
  std::string Name = GivenName;
  TInputFile In;
  int Err = In.Open(Name, !Replacing || O.Force);
  if (Err == ENOENT && O.Decoding() && CompressedSuffix(Name, O.Suffix).empty()) {
    // "-d name" finds name.gz.
    for (const std::string& S : {O.Suffix, std::string(".gz")}) {
      TInputFile Other;
      if (Other.Open(Name + S, !Replacing || O.Force) == 0) {
        Name += S;
        Err = In.Open(Name, !Replacing || O.Force);
        break;
      }
    }
  }
  if (Err != 0) return Fail(Name, std::strerror(Err));
  if (In.IsDirectory()) {
    if (O.Recursive) return Folder(In.Handle(), Name);
    return Warn(Name, "is a directory -- ignored");
  }
  if (!In.IsRegular() && Replacing) return Warn(Name, "is not a directory or a regular file - ignored");
  TJob Job{*this, O, In, Name, false, InFolder};
  if (!Job.Acceptable()) return;
  Guarded(Name, [&] { Job.Run(); });
}

void TJobRunner::Folder(int Handle, const std::string& Name) {
  // Read the entries through the descriptor that was checked, then treat
  // each by its path below the folder.
  const int Copy = ::dup(Handle);
  DIR* D = Copy >= 0 ? ::fdopendir(Copy) : nullptr;
  if (!D) {
    if (Copy >= 0) ::close(Copy);
    return Fail(Name, std::strerror(errno));
  }
  std::vector<std::string> Entries;
  while (const dirent* E = ::readdir(D)) {
    const std::string N = E->d_name;
    if (N != "." && N != "..") Entries.push_back(N);
  }
  ::closedir(D);
  std::sort(Entries.begin(), Entries.end());
  const std::string Prefix = Name.empty() || Name.back() == '/' ? Name : Name + "/";
  for (const auto& E : Entries) Operand(Prefix + E, true);
}

}  // namespace zqgzip
