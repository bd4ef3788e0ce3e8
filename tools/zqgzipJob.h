// zqgzipJob: what the tool does with each operand: compress, decompress,
// test or list it, index it or write a range of it (see zqgzipIndex), in
// place or to standard output, recursing into folders
// with -r, and the messages and exit status that go with it (0 success,
// 1 error, 2 warning; an error outranks a warning).
#pragma once

#include <cstddef>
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
// The name the file Leaf (a last component) compresses to in a folder whose
// names hold at most NameMax bytes: Leaf + Suffix when that fits. Otherwise
// a name ending in .tar ends in .tgz instead; any other is shortened one
// byte at a time, each time from the end of the last dot-separated part
// longer than three bytes (failing that, two, then one), and when every
// part has one byte or none, by dropping the last part with its dot, until
// the name and Suffix fit. "" when nothing fits.
std::string CompressedLeaf(const std::string& Leaf, const std::string& Suffix, size_t NameMax);

class TJobRunner {
public:
  TJobRunner(const TOptions& AOptions, std::string AProgram);
  // Treats every operand ("-" or none: standard input) and prints the -l
  // totals. Returns the exit status.
  int Run(const std::vector<std::string>& Files);

private:
  void Operand(const std::string& Name);
  // Treats Leaf of the folder open as Folder; Name is the path messages
  // use.
  void Entry(int Folder, const std::string& Leaf, const std::string& Name, bool InFolder);
  // The name to report a failed open of Name with: the compressed name
  // that was looked for when Name does not exist and was to be decoded.
  std::string LookedFor(const std::string& Name, int Error) const;
  void Stdin();
  void Walk(int Handle, const std::string& Name);
  // Messages: "program: Text", after an empty line with NewLine. An error
  // is always printed; a warning not with -q (unless EvenQuiet), though it
  // sets the exit status all the same; a note only informs.
  void Error(const std::string& Text, bool NewLine = false);
  void Warning(const std::string& Text, bool NewLine = false, bool EvenQuiet = false);
  void Note(const std::string& Text);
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
