// zqgzipJob: what the tool does with each operand: compress, decompress,
// test or list it, in place or to standard output, recursing into folders
// with -r, and the messages and exit status that go with it (0 success,
// 1 error, 2 warning; an error outranks a warning).
#pragma once

#include <string>
#include <vector>

#include "zqgzipList.h"
#include "zqgzipOptions.h"

namespace zqgzip {

enum TExitStatus { exOk = 0, exError = 1, exWarning = 2 };

// The suffix of Name that marks it compressed (UserSuffix, .gz, -gz, .z,
// -z, _z, .tgz or .taz, in any letter case) as it is spelled in Name, or ""
// when it has none or nothing would be left of its last component.
std::string CompressedSuffix(const std::string& Name, const std::string& UserSuffix);
// The name Name decompresses to: without its suffix, .tgz and .taz becoming
// .tar; "" when it has no known suffix.
std::string UncompressedName(const std::string& Name, const std::string& UserSuffix);

class TJobRunner {
public:
  TJobRunner(const TOptions& AOptions, std::string AProgram);
  // Treats every operand ("-" or none: standard input) and prints the -l
  // totals. Returns the exit status.
  int Run(const std::vector<std::string>& Files);

private:
  void Operand(const std::string& Name, bool InFolder);
  void Stdin();
  void Folder(int Handle, const std::string& Name);
  void Fail(const std::string& Name, const std::string& Why);
  void Warn(const std::string& Name, const std::string& Why);
  // Runs a job; a failed write to its output ends the whole run.
  template <class TRun>
  void Guarded(const std::string& Name, TRun&& Run);

  TOptions O;
  std::string FProgram;
  int FStatus = exOk;
  // Set by a failed write (a full disk, a closed pipe): no operand after it
  // is touched, as the next would most likely fail the same way.
  bool FStopped = false;
  TLister FLister;

  friend struct TJob;
};

}  // namespace zqgzip
