// zqgzip: a gzip-style command-line tool built on TzqGZip.
//
//   zqgzip [-cdfhkLqtvV] [-0..-9] [--fast] [--best]
//          [--strategy=default|filtered|huffman|rle|fixed] [--progress] [FILE...]
//
// Files are replaced by FILE.gz (or, with -d, FILE.gz by FILE) only once the
// new file is complete: output goes to a temporary name beside the target and
// is renamed on success and removed on failure, so an output appears whole or
// not at all, and the input is removed last. Exit status follows gzip: 0 for
// success, 1 for an error, 2 for a warning (an error wins over a warning).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zqGZip.h"
#include "zqRuntime.h"
#include "zqZLibBase.h"

using namespace zq;

namespace {

const char* const ProgramName = "zqgzip";
const char* const Version = "zqgzip 0.1.0";

enum TExit { exOk = 0, exError = 1, exWarning = 2 };

struct TOptions {
  bool ToStdout = false;
  bool Decompress = false;
  bool Force = false;
  bool Keep = false;
  bool Quiet = false;
  bool Test = false;
  bool Verbose = false;
  bool Progress = false;
  int Level = 6;
  TzqCompressionStrategy Strategy = csDefault;
};

int ExitCode = exOk;

void Fail(const std::string& Name, const std::string& Why) {
  std::fprintf(stderr, "%s: %s: %s\n", ProgramName, Name.c_str(), Why.c_str());
  ExitCode = exError;
}

void Warn(const TOptions& O, const std::string& Name, const std::string& Why) {
  if (!O.Quiet) std::fprintf(stderr, "%s: %s: %s\n", ProgramName, Name.c_str(), Why.c_str());
  if (ExitCode == exOk) ExitCode = exWarning;
}

// A byte stream over a file descriptor that need not be seekable (a pipe, a
// FIFO, a terminal, a file under /proc). Its size is known only for a regular
// file that reports one; otherwise it is -1 and the copy runs until the end
// of the input, since a zero st_size does not mean there is nothing to read.
// Bytes read ahead to check the gzip magic are pushed back.
class TDescriptorStream : public THandleStream {
public:
  TDescriptorStream(int AHandle, const std::string& AName) : THandleStream(AHandle, AName) {}
  int32_t Read(void* Buffer, int32_t Count) override {
    if (Count <= 0) return 0;
    auto* P = static_cast<uint8_t*>(Buffer);
    int32_t Done = 0;
    while (FPushedPos < FPushed.size() && Done < Count) P[Done++] = FPushed[FPushedPos++];
    Done += THandleStream::Read(P + Done, Count - Done);
    FPosition += Done;
    return Done;
  }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const int32_t Done = THandleStream::Write(Buffer, Count);
    FPosition += Done;
    return Done;
  }
  // Reports the position, and the size as described above; it cannot move.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    if ((Origin == soCurrent && Offset == 0) || (Origin == soBeginning && Offset == FPosition)) return FPosition;
    if (Origin == soEnd && Offset == 0) return KnownSize();
    throw EStreamError("stream cannot seek");
  }
  int64_t Size() override { return KnownSize(); }
  // Reads up to Count bytes and keeps them to be read again.
  std::vector<uint8_t> Peek(int32_t Count) {
    std::vector<uint8_t> B(static_cast<size_t>(Count));
    const int64_t Before = FPosition;
    B.resize(static_cast<size_t>(Read(B.data(), Count)));
    FPushed.assign(B.begin(), B.end());
    FPushedPos = 0;
    FPosition = Before;
    return B;
  }

private:
  int64_t KnownSize() {
    struct stat St {};
    if (::fstat(FHandle, &St) != 0 || !S_ISREG(St.st_mode) || St.st_size <= 0) return -1;
    const off_t At = ::lseek(FHandle, 0, SEEK_CUR);
    if (At < 0) return -1;
    return FPosition + (static_cast<int64_t>(St.st_size) - At) + static_cast<int64_t>(FPushed.size() - FPushedPos);
  }

  int64_t FPosition = 0;
  std::vector<uint8_t> FPushed;
  size_t FPushedPos = 0;
};

// Discards what is written into it; -t decompresses into one.
class TNullStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void*, int32_t Count) override {
    FPosition += Count;
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return FPosition; }

private:
  int64_t FPosition = 0;
};

// A progress bar on one line of stderr.
class TProgressBar {
public:
  TProgressBar(std::string AName, bool AEnabled) : FName(std::move(AName)), FEnabled(AEnabled) {}
  ~TProgressBar() { Done(); }
  void Show(int64_t Proceed, int64_t Total) {
    if (!FEnabled) return;
    const int Width = 30;
    if (Total > 0) {
      int Percent = static_cast<int>(Proceed * 100 / Total);
      if (Percent > 100) Percent = 100;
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
  void Done() {
    if (FShown) std::fprintf(stderr, "\r\033[K");
    FShown = false;
  }

private:
  std::string FName;
  bool FEnabled;
  bool FShown = false;
  int FLastPercent = -1;
};

bool EndsWith(const std::string& S, const std::string& Suffix) {
  return S.size() >= Suffix.size() && S.compare(S.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
}

// The name -d gives FILE, or "" when FILE has no known suffix.
std::string UncompressedName(const std::string& Name) {
  const std::string Base = Name.substr(Name.find_last_of('/') + 1);
  if (EndsWith(Name, ".gz") && Base.size() > 3) return Name.substr(0, Name.size() - 3);
  if (EndsWith(Name, ".tgz") && Base.size() > 4) return Name.substr(0, Name.size() - 4) + ".tar";
  return "";
}

// Checks the magic and method bytes the way gzip does, before anything is
// written. Returns an empty string when they are fine.
std::string CheckGZipStart(const std::vector<uint8_t>& Start) {
  if (Start.empty() || (Start.size() < 3 && Start[0] == 0x1F && (Start.size() == 1 || Start[1] == 0x8B)))
    return ZLibErrorMessage(zqErrUnexpectedEnd);
  if (Start.size() < 2 || Start[0] != 0x1F || Start[1] != 0x8B) return "not in gzip format";
  if (Start[2] != 8) return "unknown method " + std::to_string(Start[2]) + " -- not supported";
  return "";
}

void SetupComponent(TzqGZip& GZip, const TOptions& O, TProgressBar& Bar) {
  GZip.SetDeflateLevel(O.Level);
  GZip.SetStrategy(O.Strategy);
  GZip.SetBatchSize(65536);
  GZip.SetOnProgress([&Bar](TObject*, int64_t Proceed, int64_t Total) { Bar.Show(Proceed, Total); });
}

// Decompresses Source into Destination; trailing bytes other than zeros get
// gzip's warning.
void Uncompress(TzqGZip& GZip, const TOptions& O, const std::string& Name, TStream& Source, TStream& Destination) {
  GZip.Uncompress(&Source, &Destination);
  if (GZip.LastTrailingNonZero()) Warn(O, Name, "decompression OK, trailing garbage ignored");
}

// The temporary file being written, for the signal handler: a fixed buffer,
// since the handler may only make async-signal-safe calls.
char PendingTemp[4096] = {};

void RemovePendingTemp(int Signal) {
  if (PendingTemp[0] != 0) ::unlink(PendingTemp);
  ::signal(Signal, SIG_DFL);
  ::raise(Signal);
}

// A temporary file beside Target, under a short hidden name (so a target
// name near the length limit still works), removed unless Commit succeeds,
// also when the program is interrupted.
class TTempOutput {
public:
  explicit TTempOutput(const std::string& ATarget) : FTarget(ATarget) {
    const size_t Slash = ATarget.find_last_of('/');
    std::string Tmpl = (Slash == std::string::npos ? std::string() : ATarget.substr(0, Slash + 1)) + ".zqXXXXXX";
    if (Tmpl.size() >= sizeof(PendingTemp)) throw EFCreateError("cannot create \"" + ATarget + "\": name too long");
    const int Fd = ::mkstemp(Tmpl.data());
    if (Fd < 0) throw EFCreateError("cannot create \"" + ATarget + "\": " + std::strerror(errno));
    ::close(Fd);
    FTempName = Tmpl;
    std::memcpy(PendingTemp, FTempName.c_str(), FTempName.size() + 1);
  }
  ~TTempOutput() {
    if (!FTempName.empty()) ::unlink(FTempName.c_str());
    PendingTemp[0] = 0;
  }
  const std::string& Name() const { return FTempName; }
  // Gives the output the source's permissions, owner and times, then moves
  // it to its name; without Force an output that appeared meanwhile is kept.
  // Returns false when the target exists and was kept.
  bool Commit(const struct stat& SourceStat, bool Force) {
    if (::chown(FTempName.c_str(), SourceStat.st_uid, SourceStat.st_gid) != 0) {
      // Not permitted for another user's file: the output stays ours.
    }
    ::chmod(FTempName.c_str(), SourceStat.st_mode & 0777);
    const struct timespec Times[2] = {SourceStat.st_atim, SourceStat.st_mtim};
    ::utimensat(AT_FDCWD, FTempName.c_str(), Times, 0);
    int R = -1;
    if (!Force) {
      R = ::renameat2(AT_FDCWD, FTempName.c_str(), AT_FDCWD, FTarget.c_str(), RENAME_NOREPLACE);
      if (R != 0 && errno == EEXIST) return false;
    }
    if (R != 0 && ::rename(FTempName.c_str(), FTarget.c_str()) != 0)
      throw EFCreateError("cannot create \"" + FTarget + "\": " + std::strerror(errno));
    FTempName.clear();
    PendingTemp[0] = 0;
    return true;
  }

private:
  std::string FTarget;
  std::string FTempName;
};

double Ratio(int64_t In, int64_t Out, bool Compressing) {
  const int64_t Big = Compressing ? In : Out;
  const int64_t Small = Compressing ? Out : In;
  return Big > 0 ? 100.0 * static_cast<double>(Big - Small) / static_cast<double>(Big) : 0.0;
}

std::string MessageOf(const std::exception& E) {
  if (const auto* Z = dynamic_cast<const Exception*>(&E)) return Z->Message();
  return E.what();
}

// For -d and -t: refuses input that does not start like a gzip member,
// before anything is written. Returns false after reporting it.
bool CheckInput(const TOptions& O, const std::string& Name, TDescriptorStream& In) {
  if (!O.Decompress && !O.Test) return true;
  const std::string Why = CheckGZipStart(In.Peek(3));
  if (Why.empty()) return true;
  Fail(Name, Why);
  return false;
}

// Compresses or uncompresses In into Out; Out is null for -t.
void Transform(TzqGZip& GZip, const TOptions& O, const std::string& Name, TDescriptorStream& In, TStream* Out) {
  if (O.Decompress || O.Test) {
    TNullStream Null;
    Uncompress(GZip, O, Name, In, Out ? *Out : Null);
  } else {
    GZip.Compress(&In, Out);
  }
}

void ProcessStdin(const TOptions& O) {
  const std::string Name = "stdin";
  const bool Decoding = O.Decompress || O.Test;
  if (!Decoding && !O.Force && ::isatty(STDOUT_FILENO)) {
    Fail(Name, "compressed data not written to a terminal. Use -f to force compression.");
    return;
  }
  if (Decoding && !O.Force && ::isatty(STDIN_FILENO)) {
    Fail(Name, "compressed data not read from a terminal. Use -f to force decompression.");
    return;
  }
  TProgressBar Bar(Name, O.Progress);
  TzqGZip GZip(nullptr);
  SetupComponent(GZip, O, Bar);
  try {
    TDescriptorStream In(STDIN_FILENO, Name);
    TDescriptorStream Out(STDOUT_FILENO, "stdout");
    if (!CheckInput(O, Name, In)) return;
    Transform(GZip, O, Name, In, O.Test ? nullptr : &Out);
    Bar.Done();
    if (O.Test && O.Verbose) std::fprintf(stderr, "%s:\t OK\n", Name.c_str());
  } catch (const std::exception& E) {
    Bar.Done();
    Fail(Name, MessageOf(E));
  }
}

void ProcessFile(const TOptions& O, const std::string& GivenName) {
  const bool Decoding = O.Decompress || O.Test;
  // Files that are replaced get gzip's protections: links are not followed
  // and files with other names are not split from them, unless forced.
  const bool Replacing = !O.ToStdout && !O.Test;
  std::string Name = GivenName;
  struct stat St {};
  if (::lstat(Name.c_str(), &St) != 0) {
    const int Err = errno;
    // As with gzip, "-d name" finds name.gz.
    if (!(Decoding && Err == ENOENT && ::lstat((Name + ".gz").c_str(), &St) == 0)) {
      Fail(Name, std::strerror(Err));
      return;
    }
    Name += ".gz";
  }
  if (S_ISLNK(St.st_mode)) {
    if (Replacing && !O.Force) {
      Fail(Name, std::strerror(ELOOP));
      return;
    }
    if (::stat(Name.c_str(), &St) != 0) {
      Fail(Name, std::strerror(errno));
      return;
    }
  }
  if (S_ISDIR(St.st_mode)) {
    Warn(O, Name, "is a directory -- ignored");
    return;
  }
  if (!S_ISREG(St.st_mode) && Replacing) {
    Warn(O, Name, "is not a directory or a regular file - ignored");
    return;
  }
  if (Replacing && !O.Force && !O.Keep && St.st_nlink > 1) {
    const unsigned long Others = static_cast<unsigned long>(St.st_nlink - 1);
    Warn(O, Name, "has " + std::to_string(Others) + " other link" + (Others > 1 ? "s" : "") + " -- file ignored");
    return;
  }
  std::string Target;
  if (Replacing) {
    if (Decoding) {
      Target = UncompressedName(Name);
      if (Target.empty()) {
        Warn(O, Name, "unknown suffix -- ignored");
        return;
      }
    } else {
      if (EndsWith(Name, ".gz") || EndsWith(Name, ".tgz")) {
        Warn(O, Name, "already has .gz suffix -- unchanged");
        return;
      }
      Target = Name + ".gz";
    }
    struct stat Existing {};
    if (::lstat(Target.c_str(), &Existing) == 0 && !O.Force) {
      Warn(O, Target, "already exists; not overwritten");
      return;
    }
  }

  TProgressBar Bar(Name, O.Progress);
  TzqGZip GZip(nullptr);
  SetupComponent(GZip, O, Bar);
  int64_t OutBytes = 0;
  try {
    TFileStream Source(Name, fmOpenReadDenyWrite);
    TDescriptorStream In(Source.Handle(), Name);
    if (!CheckInput(O, Name, In)) return;
    if (!Replacing) {
      TDescriptorStream Out(STDOUT_FILENO, "stdout");
      Transform(GZip, O, Name, In, O.Test ? nullptr : &Out);
      Bar.Done();
      if (O.Test && O.Verbose) std::fprintf(stderr, "%s:\t OK\n", Name.c_str());
      return;
    }
    TTempOutput Temp(Target);
    {
      TFileStream Destination(Temp.Name(), fmCreate);
      Transform(GZip, O, Name, In, &Destination);
      if (::fsync(Destination.Handle()) != 0) throw EStreamError(std::string("fsync: ") + std::strerror(errno));
      OutBytes = Destination.Size();
    }
    Bar.Done();
    if (!Temp.Commit(St, O.Force)) {
      Warn(O, Target, "already exists; not overwritten");
      return;
    }
  } catch (const std::exception& E) {
    Bar.Done();
    Fail(Name, MessageOf(E));
    return;
  }
  if (O.Verbose)
    std::fprintf(stderr, "%s:\t%5.1f%% -- %s %s\n", Name.c_str(), Ratio(St.st_size, OutBytes, !Decoding),
                 O.Keep ? "created" : "replaced with", Target.c_str());
  if (!O.Keep && ::unlink(Name.c_str()) != 0) Fail(Name, std::string("cannot remove: ") + std::strerror(errno));
}

void Usage(FILE* To) {
  std::fprintf(To,
               "Usage: %s [OPTION]... [FILE]...\n"
               "Compress or uncompress FILEs in the gzip format (by default, compress FILEs in place).\n"
               "\n"
               "  -c, --stdout      write on standard output, keep original files unchanged\n"
               "  -d, --decompress  decompress\n"
               "  -f, --force       force overwrite of output file and compress links\n"
               "  -h, --help        give this help\n"
               "  -k, --keep        keep (don't delete) input files\n"
               "  -L, --license     display software license\n"
               "  -q, --quiet       suppress all warnings\n"
               "  -t, --test        test compressed file integrity\n"
               "  -v, --verbose     verbose mode\n"
               "  -V, --version     display version number\n"
               "  -1, --fast        compress faster\n"
               "  -9, --best        compress better\n"
               "  --strategy=S      default, filtered, huffman, rle or fixed\n"
               "  --progress        show a progress bar on standard error\n"
               "\n"
               "With no FILE, or when FILE is -, read standard input.\n"
               "Exit status is 0 for success, 1 for an error, 2 for a warning.\n",
               ProgramName);
}

}  // namespace

int main(int argc, char** argv) {
  TOptions O;
  O.Progress = ::isatty(STDERR_FILENO) != 0;
  std::vector<std::string> Files;
  bool NoMoreOptions = false;
  for (int I = 1; I < argc; ++I) {
    const std::string A = argv[I];
    if (NoMoreOptions || A == "-" || A.empty() || A[0] != '-') {
      Files.push_back(A);
      continue;
    }
    if (A == "--") NoMoreOptions = true;
    else if (A == "--stdout" || A == "--to-stdout") O.ToStdout = true;
    else if (A == "--decompress" || A == "--uncompress") O.Decompress = true;
    else if (A == "--force") O.Force = true;
    else if (A == "--help") { Usage(stdout); return exOk; }
    else if (A == "--keep") O.Keep = true;
    else if (A == "--license") { std::printf("%s\nThis is free software; see the project's LICENSE file.\n", Version); return exOk; }
    else if (A == "--quiet") O.Quiet = true;
    else if (A == "--test") O.Test = true;
    else if (A == "--verbose") O.Verbose = true;
    else if (A == "--version") { std::printf("%s\n", Version); return exOk; }
    else if (A == "--fast") O.Level = 1;
    else if (A == "--best") O.Level = 9;
    else if (A == "--progress") O.Progress = true;
    else if (A.rfind("--strategy=", 0) == 0) {
      const std::string S = A.substr(11);
      if (S == "default") O.Strategy = csDefault;
      else if (S == "filtered") O.Strategy = csFiltered;
      else if (S == "huffman") O.Strategy = csHuffman;
      else if (S == "rle") O.Strategy = csRLE;
      else if (S == "fixed") O.Strategy = csFixed;
      else {
        std::fprintf(stderr, "%s: unknown strategy '%s'\n", ProgramName, S.c_str());
        return exError;
      }
    } else if (A[1] == '-') {
      std::fprintf(stderr, "%s: unrecognized option '%s'\n", ProgramName, A.c_str());
      Usage(stderr);
      return exError;
    } else {
      for (size_t J = 1; J < A.size(); ++J) {
        const char C = A[J];
        switch (C) {
          case 'c': O.ToStdout = true; break;
          case 'd': O.Decompress = true; break;
          case 'f': O.Force = true; break;
          case 'h': Usage(stdout); return exOk;
          case 'k': O.Keep = true; break;
          case 'L': std::printf("%s\nThis is free software; see the project's LICENSE file.\n", Version); return exOk;
          case 'q': O.Quiet = true; break;
          case 't': O.Test = true; break;
          case 'v': O.Verbose = true; break;
          case 'V': std::printf("%s\n", Version); return exOk;
          default:
            if (C >= '0' && C <= '9') {
              O.Level = C - '0';
              break;
            }
            std::fprintf(stderr, "%s: invalid option -- '%c'\n", ProgramName, C);
            Usage(stderr);
            return exError;
        }
      }
    }
  }
  if (O.ToStdout) O.Keep = true;
  for (int Signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(Signal, RemovePendingTemp);
  if (Files.empty()) Files.push_back("-");
  for (const auto& F : Files) {
    if (F == "-") ProcessStdin(O);
    else ProcessFile(O, F);
  }
  return ExitCode;
}
