// A program written against the installed library the way a user would: one
// include of zq.h, and a call into each unit. Built against a shared libzq it
// also shows that the library exports what its headers promise: classes with
// their vtables, free functions and data, and exceptions that are caught by
// their own type and by their base across the library's boundary.
//
// With ZQ_EXPECT_CXX23 defined it also checks that the build kept the
// program's own standard, newer than the library's minimum.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "zq.h"

#if defined(ZQ_EXPECT_CXX23)
static_assert(__cplusplus > 202002L, "the program's C++23 was replaced by an older standard");
#endif

namespace {

int Failures = 0;

void Check(bool Ok, const char* What) {
  if (!Ok) {
    std::printf("FAILED: %s\n", What);
    ++Failures;
  }
}

std::vector<uint8_t> Bytes(zq::TMemoryStream& S) {
  return std::vector<uint8_t>(S.Memory(), S.Memory() + S.Size());
}

}  // namespace

int main() {
  // The version the headers give and the one the library was built as.
  Check(std::strcmp(zq::Version(), ZQ_VERSION_STRING) == 0, "Version() matches ZQ_VERSION_STRING");
  const std::string Expected = std::to_string(ZQ_VERSION_MAJOR) + "." + std::to_string(ZQ_VERSION_MINOR) + "." +
                               std::to_string(ZQ_VERSION_PATCH);
  Check(Expected == ZQ_VERSION_STRING, "the version macros agree");

  std::string Text;
  for (int I = 0; I < 2000; ++I) Text += "installed library round trip " + std::to_string(I % 37) + "\n";
  const auto* Data = reinterpret_cast<const uint8_t*>(Text.data());
  const auto Size = static_cast<int32_t>(Text.size());

  // The component over memory streams.
  zq::TMemoryStream Source, Packed, Back;
  Source.WriteBuffer(Data, Size);
  Source.SetPosition(0);
  zq::TzqGZip GZip(nullptr);
  GZip.SetCompressionLevel(zq::zqBestCompression);
  GZip.Compress(&Source, &Packed);
  Packed.SetPosition(0);
  GZip.Uncompress(&Packed, &Back);
  Check(Bytes(Back) == std::vector<uint8_t>(Data, Data + Size), "TzqGZip round trip");

  // A class of the library seen through its base, across the boundary.
  zq::TStream* Base = &Back;
  Check(dynamic_cast<zq::TMemoryStream*>(Base) != nullptr, "dynamic_cast to TMemoryStream");

  // Damaged data: the library's exception, caught by its type and its base.
  std::vector<uint8_t> Damaged = Bytes(Packed);
  Damaged[Damaged.size() / 2] ^= 0x55;
  Damaged[Damaged.size() - 8] ^= 0x01;
  int32_t Code = 0;
  try {
    zq::TMemoryStream In, Out;
    In.WriteBuffer(Damaged.data(), static_cast<int32_t>(Damaged.size()));
    In.SetPosition(0);
    GZip.Uncompress(&In, &Out);
  } catch (const zq::EzqZLibError& E) {
    Code = E.ErrorCode();
  }
  Check(Code < 0, "damaged data raises EzqZLibError");
  bool CaughtAsBase = false;
  try {
    zq::TzqDeflater Bad(42, true);
  } catch (const zq::Exception& E) {
    CaughtAsBase = std::strlen(E.what()) > 0 && typeid(E) == typeid(zq::EzqZLibError);
  }
  Check(CaughtAsBase, "a bad level raises EzqZLibError, caught as zq::Exception");

  // Raw deflate and inflate, pull style.
  zq::TzqDeflater Deflater(6, true);
  zq::TzqByteArray Chunk(4096);
  std::vector<uint8_t> Raw;
  Deflater.SetInput(Data, 0, Size);
  Deflater.Finish();
  while (!Deflater.Finished()) {
    const int32_t N = Deflater.Deflate(Chunk, 0, Chunk.Length());
    Raw.insert(Raw.end(), Chunk.data(), Chunk.data() + N);
  }
  zq::TzqInflater Inflater(true);
  zq::TzqCrc32 OutputCrc;
  Inflater.SetOutputCheck(&OutputCrc);
  Inflater.SetInput(Raw.data(), 0, static_cast<int32_t>(Raw.size()));
  std::vector<uint8_t> Inflated;
  while (!Inflater.Finished()) {
    const int32_t N = Inflater.Inflate(Chunk, 0, Chunk.Length());
    if (N == 0 && Inflater.NeedsInput()) break;
    Inflated.insert(Inflated.end(), Chunk.data(), Chunk.data() + N);
  }
  Check(Inflated == std::vector<uint8_t>(Data, Data + Size), "raw deflate round trip");

  // Checksums: the object, the free functions and the exported table agree.
  zq::TzqCrc32 Crc;
  Crc.Update(Data, Size);
  const int32_t Half = Size / 2;
  const uint32_t Combined = zq::Crc32Combine(zq::Crc32Update(0, Data, static_cast<size_t>(Half)),
                                             zq::Crc32Update(0, Data + Half, static_cast<size_t>(Size - Half)),
                                             Size - Half);
  Check(Crc.Value() == Combined && Crc.Value() == OutputCrc.Value(), "CRC-32 by object, by parts, by inflater");
  Check(zq::CrcTable[1] == 0x77073096u, "CRC-32 table");
  zq::TzqAdler32 Adler;
  Adler.Update("Wikipedia", 9);
  Check(Adler.Value() == 0x11E60398u, "Adler-32");

  // The parallel writer, read back through the pull reader.
  zq::TMemoryStream Parallel;
  {
    zq::TzqParallelGZipDeflateStream Writer(&Parallel, 6, zq::csDefault, 0, 2,
                                            zq::TzqParallelGZipDeflateStream::MinBlockSize);
    Writer.WriteBuffer(Data, Size);
    Writer.Finish();
  }
  Parallel.SetPosition(0);
  zq::TzqGZipReadStream Reader(&Parallel);
  std::vector<uint8_t> Pulled(Text.size() + 1);
  const int32_t Got = Reader.Read(Pulled.data(), static_cast<int32_t>(Pulled.size()));
  Pulled.resize(static_cast<size_t>(Got));
  Check(Pulled == std::vector<uint8_t>(Data, Data + Size), "parallel writer, pull reader");

  // The push filter streams.
  zq::TMemoryStream Filtered, Unfiltered;
  {
    zq::TzqGZipDeflateStream Writer(&Filtered, zq::zqDefault, zq::csDefault, 0);
    Writer.WriteBuffer(Data, Size);
    Writer.Finish();
  }
  {
    zq::TzqGZipInflateStream Writer(&Unfiltered);
    Writer.WriteBuffer(Filtered.Memory(), static_cast<int32_t>(Filtered.Size()));
    Writer.Finish();
  }
  Check(Bytes(Unfiltered) == std::vector<uint8_t>(Data, Data + Size), "gzip filter streams");

  // iostreams.
  std::ostringstream Sink;
  {
    zq::TzqGZipOStream Out(Sink, 9);
    Out << Text;
    Out.Finish();
  }
  std::istringstream Compressed(Sink.str());
  zq::TzqGZipIStream In(Compressed);
  std::ostringstream Lines;
  Lines << In.rdbuf();
  Check(Lines.str() == Text, "iostreams round trip");

  std::printf("%s\n", Failures == 0 ? "ok" : "MISMATCH");
  return Failures == 0 ? 0 : 1;
}
