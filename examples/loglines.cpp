// Reads a big gzip log line by line through std::istream and prints the
// lines that contain a word, as grep would, then how many there were.
// Damaged or cut-off data ends the loop with badbit, never as a quiet end.
//
//   loglines FILE.gz WORD
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "zq.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " FILE.gz WORD\n";
    return 2;
  }
  std::ifstream File(argv[1], std::ios::binary);
  if (!File) {
    std::cerr << argv[1] << ": cannot open\n";
    return 1;
  }
  const std::string Word = argv[2];
  // The cores the data could be decoded on, one thread each.
  const auto Threads = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  zq::TzqGZipIStream Text(File, Threads);

  int64_t Lines = 0, Matches = 0;
  for (std::string Line; std::getline(Text, Line);) {
    ++Lines;
    if (Line.find(Word) == std::string::npos) continue;
    if (++Matches <= 5) std::cout << Line << '\n';
  }
  if (Text.bad()) {
    std::cerr << argv[1] << ": damaged or cut short after " << Lines << " lines\n";
    return 1;
  }
  std::cout << Matches << " of " << Lines << " lines contain \"" << Word << "\" (" << Threads << " cores)\n";
  return 0;
}
