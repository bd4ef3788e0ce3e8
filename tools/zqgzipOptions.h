// zqgzipOptions: the command line (and the GZIP environment variable) as a
// value. Parsing is a pure function of its inputs: it prints nothing, reads
// no files and keeps no state between calls, so every option can be checked
// directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zqParallelGZip.h"
#include "zqZLibBase.h"

namespace zqgzip {

struct TOptions {
  bool ToStdout = false;      // -c
  bool Decompress = false;    // -d
  bool Force = false;         // -f
  bool Keep = false;          // -k (implied by -c, -t and -l)
  bool List = false;          // -l
  bool Test = false;          // -t
  bool Recursive = false;     // -r
  bool Quiet = false;         // -q
  int Verbose = 0;            // -v, once or more
  // -n / -N: whether the original name and time are stored when
  // compressing and restored when decompressing. Unset, they are stored but
  // not restored.
  enum TNameMode { nmDefault, nmNoName, nmName } NameMode = nmDefault;
  std::string Suffix = ".gz";  // -S
  int Level = 6;               // -1 .. -9, --fast, --best (and -0: stored, -10 .. -12: smallest)
  zq::TzqCompressionStrategy Strategy = zq::csDefault;
  bool Progress = false;       // --progress: a progress bar whatever the terminal
  bool Synchronous = false;    // --synchronous: outputs reach the disk before inputs go
  bool Rsyncable = false;      // --rsyncable: accepted, output unchanged
  bool Ascii = false;          // -a: accepted, warned about, ignored
  // Compression on several threads: the input is cut into blocks of
  // BlockKiB KiB, each compressed with the 32 KiB before it as history, so
  // the output is the same whatever the number of threads. SingleStream
  // writes one deflate stream on one thread instead. A -p beyond the
  // library's thread limit is refused rather than quietly lowered, as is a
  // -b out of range.
  static constexpr int MaxProcesses = zq::TzqParallelGZipDeflateStream::MaxThreads;
  static constexpr int MinBlockKiB = 32;
  static constexpr int MaxBlockKiB = 65536;
  int Processes = 0;           // -p N: 0 = one per online processor
  int BlockKiB = 128;          // -b N
  bool SingleStream = false;   // --single-stream
  // Random access. --index gives each FILE an index, with a point about
  // every IndexSpacingKiB KiB of output: a FILE with a compressed suffix is
  // decoded for it (the index is written beside it), any other is
  // compressed into FILE.gz and indexed in the same pass. It writes beside
  // named files only, so it takes no -c, -d, -t, -l or --range, and no
  // --single-stream (the points are the blocked member's block starts).
  // IndexFormat picks the index file's format and name (FILE.gz.zqi, or
  // gztool's FILE.gzi). --range=OFFSET:LENGTH (LENGTH empty: to the end;
  // K, M, G multiply by 2^10, 2^20, 2^30) writes those bytes of the decoded
  // data to standard output; it implies -d and -c.
  static constexpr int MinIndexSpacingKiB = 32;  // a history's reach: closer points save nothing
  static constexpr int MaxIndexSpacingKiB = 1 << 20;
  bool Index = false;
  int IndexSpacingKiB = 1024;
  enum TIndexFormat { ixZq, ixGzTool } IndexFormat = ixZq;
  bool IndexFormatGiven = false;  // --index-format, which needs --index
  bool Range = false;
  int64_t RangeOffset = 0;
  int64_t RangeLength = -1;    // -1: to the end

  bool StoreName() const { return NameMode != nmNoName; }
  bool RestoreName() const { return NameMode == nmName; }
  // Reads compressed data rather than making it (--index decides per
  // FILE, by its suffix).
  bool Decoding() const { return Decompress || Test || List; }
};

struct TParsedCommand {
  enum TAction { acRun, acHelp, acVersion, acLicense, acUsageError } Action = acRun;
  TOptions Options;
  std::vector<std::string> Files;  // operands in order; empty means standard input
  // Warnings to print before running (the GZIP variable's deprecation, -a).
  std::vector<std::string> Warnings;
  // For acUsageError: what was wrong.
  std::string Error;
};

// Parses Args (Args[0] is the program name) after the options in GzipEnv, the
// value of the GZIP environment variable (nullptr when unset). Options in the
// variable are limited to those that only tune compression and messages;
// others, and operands, are usage errors. Long options may be abbreviated.
TParsedCommand ParseCommandLine(const std::vector<std::string>& Args, const char* GzipEnv);

}  // namespace zqgzip
