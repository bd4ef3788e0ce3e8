// zqgzip: a gzip-compatible command-line tool built on the zq library.
//
//   zqgzip [-cdfhklLnNqrtvV] [-1..-9] [-S SUFFIX] [--fast] [--best]
//          [--strategy=default|filtered|huffman|rle|fixed] [--progress]
//          [--rsyncable] [--synchronous] [-p N] [-b KIB] [--single-stream]
//          [--index [--index-spacing=KIB] [--index-format=zq|gztool]]
//          [--range=OFFSET:[LENGTH]] [FILE...]
//
// main only wires the units together: zqgzipOptions turns the command line
// into options, zqgzipJob treats the operands (through zqgzipInput and
// zqgzipOutput), zqgzipList lays out -l.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zqgzipJob.h"
#include "zqgzipOptions.h"
#include "zqgzipOutput.h"

namespace {

// The prefix of every message main prints, and the name the usage text shows.
const char* const ProgramName = "zqgzip";
// Printed alone for -V, and followed by one line of license text for -L.
const char* const Version = "zqgzip 0.1.0";

// Prints the help text to To. Its single %s takes ProgramName, and the option list is fixed text
// that does not follow what the parser accepts.
void Usage(FILE* To) {
  std::fprintf(To,
               "Usage: %s [OPTION]... [FILE]...\n"
               "Compress or uncompress FILEs in the gzip format (by default, compress FILEs in place).\n"
               "\n"
               "  -c, --stdout        write on standard output, keep original files unchanged\n"
               "  -d, --decompress    decompress\n"
               "  -f, --force         force overwrite of output file and compress links\n"
               "  -h, --help          give this help\n"
               "  -k, --keep          keep (don't delete) input files\n"
               "  -l, --list          list compressed file contents\n"
               "  -L, --license       display software license\n"
               "  -n, --no-name       do not save or restore the original name and timestamp\n"
               "  -N, --name          save or restore the original name and timestamp\n"
               "  -q, --quiet         suppress all warnings\n"
               "  -r, --recursive     operate recursively on directories\n"
               "  -S, --suffix=SUF    use suffix SUF on compressed files\n"
               "      --synchronous   synchronous output (safer if system crashes, but slower)\n"
               "  -t, --test          test compressed file integrity\n"
               "  -v, --verbose       verbose mode\n"
               "  -V, --version       display version number\n"
               "  -1, --fast          compress faster\n"
               "  -9, --best          compress better\n"
               "      --rsyncable     accepted for compatibility; output is unchanged\n"
               "      --strategy=S    default, filtered, huffman, rle or fixed\n"
               "      --progress      show a progress bar on standard error\n"
               "  -p, --processes=N   compress, decompress and test on N threads (default 0: one\n"
               "                      per online processor); output is written on one more\n"
               "  -b, --blocksize=KIB compress in blocks of KIB KiB, 32 to 65536 (default 128)\n"
               "      --single-stream compress into one deflate stream on one thread\n"
               "      --index         compress FILE into FILE.gz and write its index FILE.gz.zqi in\n"
               "                      the same pass; for a FILE.gz, write FILE.gz.zqi beside it\n"
               "      --index-spacing=KIB  an access point every KIB KiB of output (default 1024)\n"
               "      --index-format=F  zq (FILE.gz.zqi, the default) or gztool (FILE.gzi)\n"
               "      --range=OFF:LEN decompress LEN bytes from offset OFF of the uncompressed data\n"
               "                      to standard output (OFF: to the end; K, M, G: KiB, MiB, GiB),\n"
               "                      through FILE.gz.zqi or FILE.gzi when it is FILE.gz's\n"
               "\n"
               "With no FILE, or when FILE is -, read standard input.\n"
               "Exit status is 0 for success, 1 for an error, 2 for a warning.\n",
               ProgramName);
}

}  // namespace

// Parses the whole command line first, then picks one action. Only acRun goes on to signal
// handling and the operands. Help, version and license return exOk before any file is opened.
int main(int argc, char** argv) {
  const std::vector<std::string> Args(argv, argv + argc);
  // The GZIP environment variable goes to the parser along with the arguments. getenv gives null
  // when it is unset.
  const zqgzip::TParsedCommand C = zqgzip::ParseCommandLine(Args, std::getenv("GZIP"));
  // Warnings are printed before the action is chosen, so they appear even when a usage error
  // follows.
  for (const auto& W : C.Warnings) std::fprintf(stderr, "%s: %s\n", ProgramName, W.c_str());
  switch (C.Action) {
    case zqgzip::TParsedCommand::acUsageError:
      // A usage error prints the parser's text, points to --help, and ends with exError without
      // reading any operand.
      std::fprintf(stderr, "%s: %s\nTry `%s --help' for more information.\n", ProgramName, C.Error.c_str(),
                   ProgramName);
      return zqgzip::exError;
    case zqgzip::TParsedCommand::acHelp:
      Usage(stdout);
      return zqgzip::exOk;
    case zqgzip::TParsedCommand::acVersion:
    case zqgzip::TParsedCommand::acLicense:
      // -V and -L share this branch. Both print Version on its own line, and only -L adds the
      // license line, so -V prints just "zqgzip 0.1.0".
      std::printf("%s\n%s", Version,
                  C.Action == zqgzip::TParsedCommand::acLicense ? "This is free software; see the project's LICENSE file.\n" : "");
      return zqgzip::exOk;
    // Leaves the switch for the only path that treats files. Every other action has already
    // returned.
    case zqgzip::TParsedCommand::acRun: break;
  }
  // Handlers are installed only on this path, and before the runner is built and Run starts on the
  // operands.
  zqgzip::InstallSignalHandlers();
  zqgzip::TJobRunner Runner(C.Options, ProgramName);
  // C.Files is passed to Run as parsed, and Run's result becomes the process exit status.
  return Runner.Run(C.Files);
}
