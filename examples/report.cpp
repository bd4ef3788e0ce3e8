// Writes a report through std::ostream into a gzip file and reads it back
// line by line through std::istream.
//
//   report FILE.gz
#include <fstream>
#include <iostream>
#include <string>

#include "zq.h"

int main(int argc, char** argv) {
  const std::string Path = argc > 1 ? argv[1] : "report.txt.gz";
  {
    std::ofstream File(Path, std::ios::binary);
    zq::TzqGZipOStream Gz(File, 6);
    for (int Day = 1; Day <= 31; ++Day) Gz << "day " << Day << ": " << Day * 1234 % 977 << " orders\n";
    Gz.Finish();  // the trailer: raises if it cannot be written
  }
  std::ifstream File(Path, std::ios::binary);
  zq::TzqGZipIStream Text(File);
  int Lines = 0;
  for (std::string Line; std::getline(Text, Line);) {
    if (Lines++ < 3) std::cout << Line << '\n';
  }
  if (Text.bad()) {
    std::cerr << Path << ": damaged or cut short\n";
    return 1;
  }
  std::cout << "... " << Lines << " lines read back from " << Path << '\n';
  return Lines == 31 ? 0 : 1;
}
