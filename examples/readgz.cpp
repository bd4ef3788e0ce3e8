// Reads gzip files as made by any tool: gzip, pigz, several members in a
// row, and says so when one is cut short or damaged instead of passing a
// part off as the whole.
//
//   readgz FILE.gz...
#include <cstdio>

#include "zq.h"

int main(int argc, char** argv) {
  int Status = 0;
  for (int I = 1; I < argc; ++I) {
    try {
      zq::TFileStream File(argv[I], zq::fmOpenRead);
      zq::TzqGZipReadStream Gz(&File);
      static uint8_t Buffer[1 << 16];
      int64_t Total = 0;
      while (const int32_t N = Gz.Read(Buffer, sizeof Buffer)) Total += N;
      std::printf("%s: %lld bytes in %d member(s)%s%s\n", argv[I], static_cast<long long>(Total), Gz.MemberCount(),
                  Gz.HeaderParsed() && Gz.Header().HasName ? ", stored name " : "",
                  Gz.HeaderParsed() && Gz.Header().HasName ? Gz.Header().Name.c_str() : "");
    } catch (const zq::EzqZLibError& E) {
      std::printf("%s: damaged or cut short: %s (%d)\n", argv[I], E.what(), E.ErrorCode());
      Status = 1;
    } catch (const zq::Exception& E) {
      std::printf("%s: %s\n", argv[I], E.what());
      Status = 1;
    }
  }
  return Status;
}
