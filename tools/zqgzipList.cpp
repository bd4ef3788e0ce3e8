// zqgzipList: column widths and the ratio follow what gzip prints, so
// scripts that read "gzip -l" read ours. The totals line subtracts the
// overhead of the last file listed only, which is what gzip shows too.
#include "zqgzipList.h"

#include <cstdio>

namespace zqgzip {

namespace {

const char Heading[] = "         compressed        uncompressed  ratio uncompressed_name\n";
const char VerboseHeading[] =
    "method  crc     date  time           compressed        uncompressed  ratio uncompressed_name\n";

std::string Format(const char* Fmt, auto... Args) {
  char Buf[512];
  const int N = std::snprintf(Buf, sizeof(Buf), Fmt, Args...);
  return std::string(Buf, N < 0 ? 0 : (N < static_cast<int>(sizeof(Buf)) ? N : sizeof(Buf) - 1));
}

}  // namespace

double SavedPercent(int64_t Uncompressed, int64_t CompressedData) {
  if (Uncompressed == 0) return 0.0;
  return 100.0 * static_cast<double>(Uncompressed - CompressedData) / static_cast<double>(Uncompressed);
}

std::string TLister::Add(const TListEntry& E) {
  std::string Out = FCount == 0 ? (FVerbose ? VerboseHeading : Heading) : "";
  ++FCount;
  FCompressed += E.Compressed;
  FUncompressed += E.Uncompressed;
  FLastOverhead = E.Overhead;
  if (FVerbose) {
    char When[32] = "";
    struct tm Tm {};
    const time_t T = E.Time;
    if (localtime_r(&T, &Tm)) std::strftime(When, sizeof(When), "%b %e %H:%M", &Tm);
    Out += Format("defla %08lx %s ", static_cast<unsigned long>(E.Crc), When);
  }
  Out += Format("%19lld %19lld %5.1f%% %s\n", static_cast<long long>(E.Compressed),
                static_cast<long long>(E.Uncompressed), SavedPercent(E.Uncompressed, E.Compressed - E.Overhead),
                E.Name.c_str());
  return Out;
}

std::string TLister::Totals() const {
  if (FCount == 0) return "";
  std::string Out = FVerbose ? std::string(28, ' ') : "";
  Out += Format("%19lld %19lld %5.1f%% (totals)\n", static_cast<long long>(FCompressed),
                static_cast<long long>(FUncompressed), SavedPercent(FUncompressed, FCompressed - FLastOverhead));
  return Out;
}

}  // namespace zqgzip
