// zqgzipOptions: both the GZIP variable and the command line go through the
// C library's getopt_long, so short options cluster ("-9kv"), long options
// may be abbreviated to any unambiguous prefix, and operands may come before
// options. getopt_long keeps its place in globals; each parse starts it
// afresh (optind = 0) and silences its own messages (opterr = 0), reporting
// problems through the result instead.
//
// Adding an option: give it a letter or an id past 256 in LongOptions,
// handle it in Apply, and say in AllowedInEnvironment whether the GZIP
// variable may set it.
//
// Levels 10-12 are ours: gzip reads "-12" as -1 then -2. Before getopt
// sees the words, a run of exactly the digits 10, 11 or 12 inside a cluster
// of short options becomes one letter of its own (LevelLetter), so that
// "-12", "-k12" and "-12v" give level 12; any other run of digits keeps
// gzip's meaning (each digit a level, the last one counting).
#include "zqgzipOptions.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zqgzip {

namespace {

enum TLongOnly : int {
  loStrategy = 256,
  loProgress,
  loRsyncable,
  loSynchronous,
  loSingleStream,
  loIndex,
  loIndexSpacing,
  loIndexFormat,
  loRange,
  loNoOption,
};

// Letters no one types, standing for -10, -11 and -12.
constexpr char LevelLetter[3] = {'\x01', '\x02', '\x03'};
const char ShortOptions[] = ":0123456789ab:cdfhklLnNp:qrS:tvV\x01\x02\x03";

const struct option LongOptions[] = {
    {"ascii", no_argument, nullptr, 'a'},
    {"best", no_argument, nullptr, '9'},
    {"blocksize", required_argument, nullptr, 'b'},
    {"decompress", no_argument, nullptr, 'd'},
    {"fast", no_argument, nullptr, '1'},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"index", no_argument, nullptr, loIndex},
    {"index-format", required_argument, nullptr, loIndexFormat},
    {"index-spacing", required_argument, nullptr, loIndexSpacing},
    {"keep", no_argument, nullptr, 'k'},
    {"license", no_argument, nullptr, 'L'},
    {"list", no_argument, nullptr, 'l'},
    {"name", no_argument, nullptr, 'N'},
    {"no-name", no_argument, nullptr, 'n'},
    {"processes", required_argument, nullptr, 'p'},
    {"progress", no_argument, nullptr, loProgress},
    {"quiet", no_argument, nullptr, 'q'},
    {"range", required_argument, nullptr, loRange},
    {"recursive", no_argument, nullptr, 'r'},
    {"rsyncable", no_argument, nullptr, loRsyncable},
    {"silent", no_argument, nullptr, 'q'},
    {"single-stream", no_argument, nullptr, loSingleStream},
    {"stdout", no_argument, nullptr, 'c'},
    {"strategy", required_argument, nullptr, loStrategy},
    {"suffix", required_argument, nullptr, 'S'},
    {"synchronous", no_argument, nullptr, loSynchronous},
    {"test", no_argument, nullptr, 't'},
    {"to-stdout", no_argument, nullptr, 'c'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The GZIP variable may only tune how data is compressed and what is said
// about it; anything that changes which files are touched or where output
// goes must be on the command line.
bool AllowedInEnvironment(int Id) {
  if (Id >= '0' && Id <= '9') return true;
  if (Id >= LevelLetter[0] && Id <= LevelLetter[2]) return true;
  switch (Id) {
    case 'n': case 'N': case 'q': case 'v': case loRsyncable: case loSynchronous: case loStrategy:
    case 'b': case 'p': case loSingleStream:
      return true;
    default:
      return false;
  }
}

bool ParseStrategy(const char* S, zq::TzqCompressionStrategy& Out) {
  static const struct { const char* Name; zq::TzqCompressionStrategy Value; } Names[] = {
      {"default", zq::csDefault}, {"filtered", zq::csFiltered}, {"huffman", zq::csHuffman},
      {"rle", zq::csRLE},         {"fixed", zq::csFixed},
  };
  for (const auto& N : Names)
    if (std::strcmp(S, N.Name) == 0) {
      Out = N.Value;
      return true;
    }
  return false;
}

// A whole number in Min..Max, nothing else.
bool ParseCount(const char* S, long Min, long Max, int& Out) {
  if (S == nullptr || *S == '\0') return false;
  char* End = nullptr;
  errno = 0;
  const long V = std::strtol(S, &End, 10);
  if (errno != 0 || *End != '\0' || V < Min || V > Max) return false;
  Out = static_cast<int>(V);
  return true;
}

// A byte count: decimal digits, no sign, and optionally one of the binary
// multipliers K, M or G (1K = 1024), the result within int64_t. Lower-case
// letters are refused: elsewhere they often mean powers of 1000.
bool ParseBytes(const std::string& S, int64_t& Out) {
  std::string Digits = S;
  int Shift = 0;
  if (!Digits.empty()) {
    switch (Digits.back()) {
      case 'K': Shift = 10; break;
      case 'M': Shift = 20; break;
      case 'G': Shift = 30; break;
      default: break;
    }
    if (Shift != 0) Digits.pop_back();
  }
  if (Digits.empty() || Digits.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  const long long V = std::strtoll(Digits.c_str(), nullptr, 10);
  if (errno != 0 || V > (INT64_MAX >> Shift)) return false;
  Out = static_cast<int64_t>(V) << Shift;
  return true;
}

// OFFSET:LENGTH, or OFFSET: for everything from OFFSET on.
bool ParseRange(const char* S, int64_t& Offset, int64_t& Length) {
  const std::string Text = S;
  const size_t Colon = Text.find(':');
  if (Colon == std::string::npos || !ParseBytes(Text.substr(0, Colon), Offset)) return false;
  const std::string Rest = Text.substr(Colon + 1);
  if (Rest.empty()) {
    Length = -1;
    return true;
  }
  return ParseBytes(Rest, Length);
}

// The name an option was given by, for messages.
std::string Spelling(int Id, int LongIndex, const std::string& Word) {
  if (LongIndex >= 0) return std::string("--") + LongOptions[LongIndex].name;
  if (Id > 0 && Id < 256) return std::string("-") + static_cast<char>(Id);
  return Word;
}

// Applies one option. Returns false with R.Error set when it is refused.
bool Apply(TParsedCommand& R, int Id, const char* Arg) {
  TOptions& O = R.Options;
  if (Id >= '0' && Id <= '9') {
    O.Level = Id - '0';
    return true;
  }
  if (Id >= LevelLetter[0] && Id <= LevelLetter[2]) {
    O.Level = 10 + (Id - LevelLetter[0]);
    return true;
  }
  switch (Id) {
    case 'a': O.Ascii = true; break;
    case 'c': O.ToStdout = true; break;
    case 'd': O.Decompress = true; break;
    case 'f': O.Force = true; break;
    case 'h': R.Action = TParsedCommand::acHelp; break;
    case 'k': O.Keep = true; break;
    case 'l': O.List = true; break;
    case 'L': R.Action = TParsedCommand::acLicense; break;
    case 'n': O.NameMode = TOptions::nmNoName; break;
    case 'N': O.NameMode = TOptions::nmName; break;
    case 'q': O.Quiet = true; O.Verbose = 0; break;
    case 'r': O.Recursive = true; break;
    case 'S':
      if (Arg[0] == 0 || std::strchr(Arg, '/') != nullptr) {
        R.Error = std::string("invalid suffix '") + Arg + "'";
        return false;
      }
      O.Suffix = Arg;
      break;
    case 't': O.Test = true; break;
    case 'v': O.Verbose += 1; O.Quiet = false; break;
    case 'V': R.Action = TParsedCommand::acVersion; break;
    case loStrategy:
      if (!ParseStrategy(Arg, O.Strategy)) {
        R.Error = std::string("unknown strategy '") + Arg + "'";
        return false;
      }
      break;
    case 'p':
      if (!ParseCount(Arg, 0, TOptions::MaxProcesses, O.Processes)) {
        R.Error = std::string("invalid number of processes: ") + Arg + " (0 for one per online processor, 1 to " +
                  std::to_string(TOptions::MaxProcesses) + ")";
        return false;
      }
      break;
    case 'b':
      if (!ParseCount(Arg, TOptions::MinBlockKiB, TOptions::MaxBlockKiB, O.BlockKiB)) {
        R.Error = std::string("invalid block size: ") + Arg + " (KiB, " + std::to_string(TOptions::MinBlockKiB) +
                  " to " + std::to_string(TOptions::MaxBlockKiB) + ")";
        return false;
      }
      break;
    case loSingleStream: O.SingleStream = true; break;
    case loIndex: O.Index = true; break;
    case loIndexSpacing:
      if (!ParseCount(Arg, TOptions::MinIndexSpacingKiB, TOptions::MaxIndexSpacingKiB, O.IndexSpacingKiB)) {
        R.Error = std::string("invalid index spacing: ") + Arg + " (KiB, " +
                  std::to_string(TOptions::MinIndexSpacingKiB) + " to " +
                  std::to_string(TOptions::MaxIndexSpacingKiB) + ")";
        return false;
      }
      break;
    case loIndexFormat:
      if (std::strcmp(Arg, "zq") == 0) {
        O.IndexFormat = TOptions::ixZq;
      } else if (std::strcmp(Arg, "gztool") == 0) {
        O.IndexFormat = TOptions::ixGzTool;
      } else {
        R.Error = std::string("unknown index format '") + Arg + "' (zq or gztool)";
        return false;
      }
      O.IndexFormatGiven = true;
      break;
    case loRange:
      if (!ParseRange(Arg, O.RangeOffset, O.RangeLength)) {
        R.Error = std::string("invalid range '") + Arg +
                  "' (OFFSET:LENGTH or OFFSET:, in bytes, or with K, M or G for KiB, MiB or GiB)";
        return false;
      }
      O.Range = true;
      break;
    case loProgress: O.Progress = true; break;
    case loRsyncable: O.Rsyncable = true; break;
    case loSynchronous: O.Synchronous = true; break;
    default: return false;
  }
  return true;
}

// Whether a short option letter takes an argument (the rest of its word, or
// the next word).
bool TakesArgument(char C) {
  const char* P = std::strchr(ShortOptions + 1, C);
  return C != ':' && P != nullptr && P[1] == ':';
}

// Whether Word, a long option without "=", takes the next word as its
// argument (any option its prefix may abbreviate does).
bool LongTakesNext(const std::string& Word) {
  if (Word.size() < 3 || Word.find('=') != std::string::npos) return false;
  const std::string Name = Word.substr(2);
  for (const option* O = LongOptions; O->name != nullptr; ++O)
    if (O->has_arg == required_argument && std::strncmp(O->name, Name.c_str(), Name.size()) == 0) return true;
  return false;
}

// Turns the digit runs 10, 11 and 12 in clusters of short options into
// their level letters; option arguments and operands stay as they are.
void MarkWideLevels(std::vector<std::string>& Words) {
  bool NextIsArgument = false;
  for (size_t I = 1; I < Words.size(); ++I) {
    std::string& W = Words[I];
    if (NextIsArgument) {
      NextIsArgument = false;
      continue;
    }
    if (W == "--") break;
    if (W.size() < 2 || W[0] != '-') continue;
    if (W[1] == '-') {
      NextIsArgument = LongTakesNext(W);
      continue;
    }
    std::string Out = "-";
    size_t K = 1;
    while (K < W.size()) {
      const char C = W[K];
      if (C >= '0' && C <= '9') {
        size_t End = K;
        while (End < W.size() && W[End] >= '0' && W[End] <= '9') ++End;
        const std::string Run = W.substr(K, End - K);
        if (Run == "10" || Run == "11" || Run == "12")
          Out += LevelLetter[Run[1] - '0'];
        else
          Out += Run;
        K = End;
        continue;
      }
      Out += C;
      ++K;
      if (TakesArgument(C)) {
        // The rest of the word, or else the next word, is its argument.
        Out += W.substr(K);
        NextIsArgument = K == W.size();
        break;
      }
    }
    W = Out;
  }
}

// Runs getopt_long over Words. From the environment, operands and options
// that are not allowed there are errors. Returns false on an error.
bool ParseWords(TParsedCommand& R, std::vector<std::string> Words, bool FromEnvironment) {
  MarkWideLevels(Words);
  std::vector<char*> Argv;
  for (auto& W : Words) Argv.push_back(W.data());
  Argv.push_back(nullptr);
  const int Argc = static_cast<int>(Words.size());
  optind = 0;  // a full restart of GNU getopt
  opterr = 0;
  for (;;) {
    int LongIndex = -1;
    const int Id = getopt_long(Argc, Argv.data(), ShortOptions, LongOptions, &LongIndex);
    if (Id == -1) break;
    const std::string Word = optind - 1 < Argc ? Argv[static_cast<size_t>(optind - 1)] : "";
    if (Id == '?') {
      if (optopt > 0 && optopt < 256)
        R.Error = std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
      else
        R.Error = "unrecognized or ambiguous option '" + Word + "'";
      return false;
    }
    if (Id == ':') {
      R.Error = "option requires an argument -- '" + (optopt > 0 && optopt < 256 ? std::string(1, static_cast<char>(optopt)) : Word) + "'";
      return false;
    }
    if (FromEnvironment && !AllowedInEnvironment(Id)) {
      R.Error = Spelling(Id, LongIndex, Word) + ": option not valid in GZIP environment variable";
      return false;
    }
    if (!Apply(R, Id, optarg)) return false;
  }
  // getopt_long has moved the operands behind the options, in their order.
  for (int I = optind; I < Argc; ++I) {
    if (FromEnvironment) {
      R.Error = std::string(Argv[static_cast<size_t>(I)]) + ": non-option in GZIP environment variable";
      return false;
    }
    R.Files.push_back(Argv[static_cast<size_t>(I)]);
  }
  return true;
}

// --index and --range do one thing each and say so when mixed with what
// they cannot do; --range decodes and writes to standard output whatever
// else is said.
bool CheckRandomAccess(TParsedCommand& R) {
  TOptions& O = R.Options;
  if (O.Index) {
    if (O.Decompress || O.Test || O.List || O.ToStdout || O.Range) {
      R.Error = "--index cannot be combined with -c, -d, -t, -l or --range";
      return false;
    }
    // Its points are the block starts of the member cut into blocks.
    if (O.SingleStream) {
      R.Error = "--index cannot be combined with --single-stream";
      return false;
    }
    // The index is written beside its file, so there has to be one.
    if (R.Files.empty() || std::find(R.Files.begin(), R.Files.end(), "-") != R.Files.end()) {
      R.Error = "--index needs FILE operands, not standard input";
      return false;
    }
  }
  if (O.IndexFormatGiven && !O.Index) {
    R.Error = "--index-format needs --index";
    return false;
  }
  if (O.Range) {
    // A range is always of the decoded data, so it implies -d.
    if (O.Test || O.List) {
      R.Error = "--range cannot be combined with -t or -l";
      return false;
    }
    O.Decompress = true;
    O.ToStdout = true;
  }
  return true;
}

}  // namespace

TParsedCommand ParseCommandLine(const std::vector<std::string>& Args, const char* GzipEnv) {
  TParsedCommand R;
  const std::string Program = Args.empty() ? std::string("zqgzip") : Args[0];
  if (GzipEnv != nullptr) {
    std::vector<std::string> Words{Program};
    std::istringstream In(GzipEnv);
    for (std::string W; In >> W;) Words.push_back(W);
    if (Words.size() > 1) {
      if (!ParseWords(R, Words, true)) {
        R.Action = TParsedCommand::acUsageError;
        return R;
      }
      R.Warnings.push_back("warning: GZIP environment variable is deprecated; use an alias or script");
    }
  }
  std::vector<std::string> Words = Args.empty() ? std::vector<std::string>{Program} : Args;
  if (!ParseWords(R, Words, false)) {
    R.Action = TParsedCommand::acUsageError;
    return R;
  }
  TOptions& O = R.Options;
  if (R.Action == TParsedCommand::acRun && !CheckRandomAccess(R)) {
    R.Action = TParsedCommand::acUsageError;
    return R;
  }
  if (O.Ascii) R.Warnings.push_back("option --ascii ignored on this system");
  if (O.Quiet) R.Warnings.clear();
  return R;
}

}  // namespace zqgzip
