#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "testutil.h"
#include "zqDeflate.h"
#include "zqGZip.h"
#include "zqOneShot.h"
#include "zqZLibStreams.h"

using namespace zq;
using zqtest::Bytes;

namespace {

// The three formats with their one-shot calls, zlib's window bits for them
// and a way to wrap a raw deflate stream of Total zero bytes in them.
struct TFormat {
  const char* Name;
  int WindowBits;
  std::vector<uint8_t> (*Compress)(std::span<const uint8_t>, int32_t);
  std::vector<uint8_t> (*Decompress)(std::span<const uint8_t>, size_t);
  std::vector<uint8_t> (*DecompressEc)(std::span<const uint8_t>, std::error_code&, size_t) noexcept;
  Bytes (*WrapZeros)(const Bytes& Raw, size_t Total);
};

// Checksums of Total zero bytes, from zlib, a piece at a time.
uint32_t CrcOfZeros(size_t Total) {
  static const Bytes Zeros(1 << 20);
  uLong C = crc32(0, nullptr, 0);
  for (size_t Left = Total; Left > 0;) {
    const size_t N = std::min(Left, Zeros.size());
    C = crc32(C, Zeros.data(), static_cast<uInt>(N));
    Left -= N;
  }
  return static_cast<uint32_t>(C);
}
uint32_t AdlerOfZeros(size_t Total) {
  static const Bytes Zeros(1 << 20);
  uLong A = adler32(0, nullptr, 0);
  for (size_t Left = Total; Left > 0;) {
    const size_t N = std::min(Left, Zeros.size());
    A = adler32(A, Zeros.data(), static_cast<uInt>(N));
    Left -= N;
  }
  return static_cast<uint32_t>(A);
}

void PutLE32(Bytes& B, uint32_t V) {
  for (int I = 0; I < 4; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}
void PutBE32(Bytes& B, uint32_t V) {
  for (int I = 3; I >= 0; --I) B.push_back(static_cast<uint8_t>(V >> (8 * I)));
}

// Header bytes, then Raw.
Bytes Framed(std::initializer_list<uint8_t> Header, const Bytes& Raw) {
  Bytes B(Header.size() + Raw.size());
  std::copy(Header.begin(), Header.end(), B.begin());
  std::copy(Raw.begin(), Raw.end(), B.begin() + static_cast<ptrdiff_t>(Header.size()));
  return B;
}
Bytes GZipWrap(const Bytes& Raw, size_t Total) {
  Bytes B = Framed({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3}, Raw);
  PutLE32(B, CrcOfZeros(Total));
  PutLE32(B, static_cast<uint32_t>(Total));
  return B;
}
Bytes ZLibWrap(const Bytes& Raw, size_t Total) {
  Bytes B = Framed({0x78, 0x01}, Raw);
  PutBE32(B, AdlerOfZeros(Total));
  return B;
}
Bytes RawWrap(const Bytes& Raw, size_t) { return Raw; }

const TFormat Formats[] = {
    {"gzip", 31, GZipCompress, GZipDecompress, GZipDecompress, GZipWrap},
    {"zlib", 15, ZLibCompress, ZLibDecompress, ZLibDecompress, ZLibWrap},
    {"raw", -15, DeflateCompress, DeflateDecompress, DeflateDecompress, RawWrap},
};

// A raw deflate stream of Total zero bytes in one fixed-code block: a zero,
// then copies of 258 bytes from one byte back, 13 bits each, so it expands
// about 160 times.
Bytes ZeroBomb(size_t Total) {
  zqtest::BitWriter W;
  W.Put(1, 1);  // final
  W.Put(1, 2);  // fixed codes
  size_t Left = Total;
  if (Left > 0) {
    zqtest::PutFixedLitLen(W, 0);
    --Left;
  }
  for (; Left >= 258; Left -= 258) {
    zqtest::PutFixedLitLen(W, 285);  // length 258, no extra bits
    W.PutCode(0, 5);                 // distance 1
  }
  for (; Left > 0; --Left) zqtest::PutFixedLitLen(W, 0);
  zqtest::PutFixedLitLen(W, 256);
  return W.Finish();
}

Bytes Mixed(size_t N, uint32_t Seed) {
  Bytes B = zqtest::TextBytes(N - N / 3, Seed);
  const Bytes R = zqtest::RandomBytes(N / 3, Seed + 1);
  B.insert(B.end(), R.begin(), R.end());
  return B;
}

// The deflater's bytes, pulled in the other documented order: the whole
// input given and Finish called before anything is taken out.
Bytes DeflaterBytes(const Bytes& Data, int32_t Level, bool ARaw) {
  TzqDeflater D(Level, ARaw);
  D.SetInput(Data.data(), 0, static_cast<int32_t>(Data.size()));
  D.Finish();
  TzqByteArray Scratch(5000);
  Bytes Out;
  while (!D.Finished()) {
    const int32_t N = D.Deflate(Scratch, 0, 5000);
    Out.insert(Out.end(), Scratch.data(), Scratch.data() + N);
  }
  return Out;
}

// What the gzip writer writes, the data given in one piece.
Bytes WriterBytes(const Bytes& Data, int32_t Level) {
  TMemoryStream Dest;
  TzqGZipDeflateStream Writer(&Dest, Level, csDefault, 0);
  Writer.Write(Data.data(), static_cast<int32_t>(Data.size()));
  Writer.Finish();
  return Bytes(Dest.Memory(), Dest.Memory() + Dest.Size());
}

// What the component writes, the source read in one batch.
Bytes ComponentBytes(const Bytes& Data, int32_t Level) {
  TMemoryStream Source, Dest;
  Source.Write(Data.data(), static_cast<int32_t>(Data.size()));
  Source.SetPosition(0);
  TzqGZip G(nullptr);
  G.SetDeflateLevel(Level);
  G.SetBatchSize(static_cast<int32_t>(std::max<size_t>(Data.size(), 1)));
  G.Compress(&Source, &Dest);
  return Bytes(Dest.Memory(), Dest.Memory() + Dest.Size());
}

// The peak resident size of this process in bytes (Linux).
int64_t PeakResident() {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmHWM:", 0) == 0) return std::atoll(Line.c_str() + 6) * 1024;
  return -1;
}

}  // namespace

// Our output decodes with zlib and zlib's with ours, for every format, empty,
// tiny and a few megabytes, at every kind of level.
TEST(OneShot, RoundTripsWithZlib) {
  const Bytes Inputs[] = {Bytes{}, Bytes{0x41}, Mixed(100003, 3), Mixed(3 << 20, 4)};
  for (const TFormat& F : Formats) {
    for (const Bytes& Data : Inputs) {
      SCOPED_TRACE(std::string(F.Name) + " of " + std::to_string(Data.size()) + " bytes");
      const std::vector<int32_t> Levels = Data.size() == 100003 ? std::vector<int32_t>{-1, 0, 1, 4, 9}
                                                                : std::vector<int32_t>{6};
      for (int32_t Level : Levels) {
        Bytes Back;
        ASSERT_TRUE(zqtest::ZlibDecode(F.Compress(Data, Level), Back, F.WindowBits)) << "level " << Level;
        EXPECT_EQ(Back, Data) << "level " << Level;
      }
      EXPECT_EQ(F.Decompress(zqtest::ZlibEncode(Data, 6, F.WindowBits), SIZE_MAX), Data);
    }
  }
}

// The one-shot bytes are the stream classes' bytes at every level, and the
// std::byte and character forms give the same as the uint8_t form.
TEST(OneShot, CompressesAsTheStreamClasses) {
  Bytes Data = zqtest::TextBytes(120000, 8);
  const Bytes Runs = zqtest::RunBytes(40000, 9);
  Data.insert(Data.end(), Runs.begin(), Runs.end());
  for (int32_t Level = -1; Level <= 12; ++Level) {
    SCOPED_TRACE("level " + std::to_string(Level));
    const Bytes Gz = GZipCompress(Data, Level);
    EXPECT_EQ(Gz, WriterBytes(Data, Level));
    if (Level <= 9) {  // the levels the component takes
      EXPECT_EQ(Gz, ComponentBytes(Data, Level));
    }
    const Bytes Raw = DeflateCompress(Data, Level);
    EXPECT_EQ(Raw, DeflaterBytes(Data, Level, true));
    if (Level != 0) {  // where the writer's last block depends on how the input ended
      EXPECT_EQ(Raw, Bytes(Gz.begin() + 10, Gz.end() - 8));
    }
    EXPECT_EQ(ZLibCompress(Data, Level), DeflaterBytes(Data, Level, false));
  }
  EXPECT_EQ(GZipCompress(Bytes{}), ComponentBytes(Bytes{}, 6));
  EXPECT_EQ(ZLibCompress(Bytes{}), DeflaterBytes(Bytes{}, 6, false));

  const std::string Text(Data.begin(), Data.end());
  const std::span<const std::byte> AsStd = std::as_bytes(std::span<const uint8_t>(Data));
  EXPECT_EQ(GZipCompress(Text), GZipCompress(Data));
  EXPECT_EQ(ZLibCompress(AsStd, 1), ZLibCompress(Data, 1));
  EXPECT_EQ(DeflateCompress(std::string_view(Text), 9), DeflateCompress(Data, 9));
  const Bytes Gz = GZipCompress(Data);
  const std::string GzText(Gz.begin(), Gz.end());
  EXPECT_EQ(GZipDecompress(GzText), Data);
  std::error_code Ec;
  EXPECT_EQ(GZipDecompress(std::as_bytes(std::span<const uint8_t>(Gz)), Ec), Data);
  EXPECT_FALSE(Ec);
}

// The calls take the levels the deflater takes and refuse the others.
TEST(OneShot, RefusesLevelsTheDeflaterRefuses) {
  const Bytes Data = zqtest::TextBytes(1000, 2);
  for (int32_t Level : {-2, 13, 100, INT32_MAX, INT32_MIN}) {
    EXPECT_ZQ_ERROR(TzqDeflater(Level, true), zqErrArgumentRange) << "level " << Level;
    for (const TFormat& F : Formats)
      EXPECT_ZQ_ERROR(F.Compress(Data, Level), zqErrArgumentRange) << F.Name << " level " << Level;
  }
}

// Output of exactly MaxOutput bytes is fine, one byte more raises -129,
// however the output ends relative to the blocks the result grows in: a
// gzip member whose size field sizes the result exactly, one whose field
// says too little, streams without a size field, an empty output.
TEST(OneShot, OutputLimitIsExact) {
  const size_t N = 300001;
  const Bytes Text = zqtest::TextBytes(1 << 20, 5);
  for (const TFormat& F : Formats) {
    Bytes ShortField = F.WrapZeros(ZeroBomb(N), N);
    ShortField[ShortField.size() - 4] ^= 0x40;  // a gzip size field 64 too small
    struct TCase {
      const char* What;
      Bytes Input;
      size_t Output;
      int32_t AtLimit;  // the error at MaxOutput = Output (the check of a wrong size field)
    } Cases[] = {
        {"zeros", F.WrapZeros(ZeroBomb(N), N), N, 0},
        {"text", F.Compress(Text, 6), Text.size(), 0},
        {"empty", F.Compress(Bytes{}, 6), 0, 0},
        {"size field too small", ShortField, N, zqErrInvalidDataSize},
    };
    for (const TCase& C : Cases) {
      if (C.AtLimit != 0 && F.WindowBits != 31) continue;  // gzip only
      SCOPED_TRACE(std::string(F.Name) + ", " + C.What);
      if (C.AtLimit == 0) {
        EXPECT_EQ(F.Decompress(C.Input, C.Output).size(), C.Output);
        EXPECT_EQ(F.Decompress(C.Input, C.Output + 1).size(), C.Output);
      } else {
        EXPECT_ZQ_ERROR(F.Decompress(C.Input, C.Output), C.AtLimit);
      }
      if (C.Output > 0) {
        EXPECT_ZQ_ERROR(F.Decompress(C.Input, C.Output - 1), zqErrOutputLimit);
        EXPECT_ZQ_ERROR(F.Decompress(C.Input, 0), zqErrOutputLimit);
      }
    }
  }
}

// A gigabyte of zeros in 6.5 MB stops at the limit without taking more
// memory than the limit allows, whatever its size field claims. Measured in
// a child process, whose peak resident size starts at what it inherited.
TEST(OneShot, BombStopsAtTheLimitInBoundedMemory) {
  const size_t Total = size_t{1} << 30;
  const size_t Limit = size_t{8} << 20;
  const Bytes Raw = ZeroBomb(Total);
  for (const TFormat& F : Formats) {
    SCOPED_TRACE(F.Name);
    const Bytes Bomb = F.WrapZeros(Raw, Total);
    auto Child = [&] {
      const int64_t Before = PeakResident();
      std::error_code Ec;
      const std::vector<uint8_t> Out = F.DecompressEc(Bomb, Ec, Limit);
      const int64_t Grown = PeakResident() - Before;
      const bool Stopped = Ec == MakeErrorCode(zqErrOutputLimit) && Out.empty();
      std::_Exit(Stopped && Before > 0 && Grown < int64_t{48} << 20 ? 0 : 1);
    };
    EXPECT_EXIT(Child(), ::testing::ExitedWithCode(0), "");
  }
}

// Damaged, cut and foreign input: each form raises the stream classes'
// code, and the error_code form sets it and returns nothing.
TEST(OneShot, RefusesDamagedInput) {
  const Bytes Data = zqtest::TextBytes(150000, 6);
  const Bytes Gz = GZipCompress(Data);
  const Bytes Z = ZLibCompress(Data);
  const Bytes Raw = DeflateCompress(Data);
  const std::string_view PlainText = "Plain text, not compressed at all.";
  const Bytes Plain(PlainText.begin(), PlainText.end());
  auto Cut = [](const Bytes& B, size_t Keep) { return Bytes(B.begin(), B.begin() + static_cast<ptrdiff_t>(Keep)); };
  auto Flip = [](Bytes B, size_t At) {
    B[At] ^= 0x01;
    return B;
  };
  auto Then = [](Bytes B, const Bytes& More) {
    B.insert(B.end(), More.begin(), More.end());
    return B;
  };
  const TFormat &G = Formats[0], &L = Formats[1], &R = Formats[2];
  struct TCase {
    const char* What;
    const TFormat& F;
    Bytes Input;
    int32_t Code;  // 0: decodes to Data (or to nothing, for empty input)
  } Cases[] = {
      {"gzip cut in the data", G, Cut(Gz, Gz.size() / 2), zqErrUnexpectedEnd},
      {"gzip cut in the trailer", G, Cut(Gz, Gz.size() - 1), zqErrUnexpectedEnd},
      {"gzip cut in the header", G, Cut(Gz, 5), zqErrUnexpectedEnd},
      {"zlib cut in the data", L, Cut(Z, Z.size() / 2), zqErrUnexpectedEnd},
      {"zlib cut in the trailer", L, Cut(Z, Z.size() - 1), zqErrUnexpectedEnd},
      {"zlib cut in the header", L, Cut(Z, 1), zqErrUnexpectedEnd},
      {"raw cut", R, Cut(Raw, Raw.size() - 1), zqErrUnexpectedEnd},
      {"zlib empty", L, Bytes{}, zqErrUnexpectedEnd},
      {"raw empty", R, Bytes{}, zqErrUnexpectedEnd},
      {"gzip empty", G, Bytes{}, 0},
      {"gzip of plain text", G, Plain, zqErrNotGZip},
      {"zlib of plain text", L, Plain, zqErrHeaderChecksum},
      {"raw of plain text", R, Plain, zqErrStoredBlock},
      {"zlib given to gzip", G, Z, zqErrNotGZip},
      {"gzip given to zlib", L, Gz, zqErrHeaderChecksum},
      {"gzip CRC", G, Flip(Gz, Gz.size() - 8), zqErrInvalidCrc},
      {"gzip size", G, Flip(Gz, Gz.size() - 4), zqErrInvalidDataSize},
      {"zlib Adler-32", L, Flip(Z, Z.size() - 1), zqErrAdlerChecksum},
      {"gzip, two members", G, Then(Gz, Gz), 0},
      {"gzip then zeros", G, Then(Gz, Bytes(100, 0)), 0},
      {"zlib then other bytes", L, Then(Z, Plain), 0},
      {"raw then other bytes", R, Then(Raw, Plain), 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.What);
    std::error_code Ec = std::make_error_code(std::errc::io_error);  // cleared on success
    const std::vector<uint8_t> Out = C.F.DecompressEc(C.Input, Ec, SIZE_MAX);
    if (C.Code != 0) {
      EXPECT_ZQ_ERROR(C.F.Decompress(C.Input, SIZE_MAX), C.Code);
      EXPECT_EQ(Ec, MakeErrorCode(C.Code));
      EXPECT_TRUE(Out.empty());
      continue;
    }
    Bytes Expected;
    if (!C.Input.empty()) Expected = Data;
    if (std::string_view(C.What) == "gzip, two members") Expected = Then(Data, Data);
    EXPECT_EQ(C.F.Decompress(C.Input, SIZE_MAX), Expected);
    EXPECT_FALSE(Ec);
    EXPECT_EQ(Out, Expected);
  }
}

TEST(OneShot, ErrorCategory) {
  const std::error_category& C = ErrorCategory();
  EXPECT_STREQ(C.name(), "zq");
  EXPECT_EQ(&C, &ErrorCategory());
  EXPECT_EQ(C.message(zqErrOutputLimit), "Output limit exceeded");
  EXPECT_EQ(C.message(zqErrBlockType), "Unknown block type ");
  EXPECT_EQ(C.message(0), "unknown error");
  EXPECT_EQ(C.message(-130), "unknown error");

  const std::error_code Ec = MakeErrorCode(zqErrUnexpectedEnd);
  EXPECT_EQ(Ec.value(), -125);
  EXPECT_EQ(&Ec.category(), &C);
  EXPECT_EQ(Ec.message(), "Unexpected end of compressed data");
  EXPECT_NE(Ec, std::error_code(-125, std::generic_category()));
  try {
    RaiseZLibError(zqErrUnexpectedEnd);
  } catch (const EzqZLibError& E) {
    EXPECT_EQ(E.Code(), Ec);
  }
  EXPECT_NE(std::string(std::system_error(Ec).what()).find("Unexpected end of compressed data"), std::string::npos);
}

// ------------------------------------------------ results in other containers

namespace {

// The calls of format F (0 gzip, 1 zlib, 2 raw) with the result as C.
template <typename C>
C CompressAs(int F, std::span<const uint8_t> Data, int32_t Level = 6) {
  return F == 0 ? GZipCompress<C>(Data, Level) : F == 1 ? ZLibCompress<C>(Data, Level) : DeflateCompress<C>(Data, Level);
}
template <typename C>
C DecompressAs(int F, std::span<const uint8_t> Data, size_t Max = SIZE_MAX) {
  return F == 0 ? GZipDecompress<C>(Data, Max) : F == 1 ? ZLibDecompress<C>(Data, Max) : DeflateDecompress<C>(Data, Max);
}
template <typename C>
C DecompressAs(int F, std::span<const uint8_t> Data, std::error_code& Ec, size_t Max = SIZE_MAX) {
  return F == 0 ? GZipDecompress<C>(Data, Ec, Max)
                : F == 1 ? ZLibDecompress<C>(Data, Ec, Max) : DeflateDecompress<C>(Data, Ec, Max);
}
template <typename C>
Bytes BytesOf(const C& Result) {
  const auto* P = reinterpret_cast<const uint8_t*>(Result.data());
  return Bytes(P, P + Result.size());
}

template <typename C>
class OneShotContainer : public ::testing::Test {};
using TContainers = ::testing::Types<std::string, std::vector<std::byte>, std::vector<char>>;
TYPED_TEST_SUITE(OneShotContainer, TContainers);

}  // namespace

static_assert(ByteContainer<std::string> && ByteContainer<std::vector<std::byte>> && ByteContainer<std::vector<uint8_t>>);
static_assert(!ByteContainer<std::vector<int>> && !ByteContainer<std::vector<bool>> && !ByteContainer<std::span<uint8_t>>);

// Every call gives the same bytes, the same limit and the same errors in any
// container as in the default vector, and the error_code form leaves the
// container empty on failure.
TYPED_TEST(OneShotContainer, SameBytesLimitsAndErrors) {
  using C = TypeParam;
  const Bytes Data = Mixed(200003, 11);
  for (int F = 0; F < 3; ++F) {
    SCOPED_TRACE(Formats[F].Name);
    const Bytes Packed = Formats[F].Compress(Data, 6);
    EXPECT_EQ(BytesOf(CompressAs<C>(F, Data)), Packed);
    EXPECT_EQ(BytesOf(CompressAs<C>(F, Bytes{}, 1)), Formats[F].Compress(Bytes{}, 1));
    EXPECT_EQ(BytesOf(DecompressAs<C>(F, Packed)), Data);
    EXPECT_EQ(BytesOf(DecompressAs<C>(F, Packed, Data.size())), Data);
    EXPECT_ZQ_ERROR(DecompressAs<C>(F, Packed, Data.size() - 1), zqErrOutputLimit);
    EXPECT_ZQ_ERROR(DecompressAs<C>(F, Bytes(Packed.begin(), Packed.end() - 1)), zqErrUnexpectedEnd);

    std::error_code Ec = std::make_error_code(std::errc::io_error);
    EXPECT_EQ(BytesOf(DecompressAs<C>(F, Packed, Ec)), Data);
    EXPECT_FALSE(Ec);
    const C Refused = DecompressAs<C>(F, Packed, Ec, 1000);
    EXPECT_EQ(Ec, MakeErrorCode(zqErrOutputLimit));
    EXPECT_TRUE(Refused.empty());
  }
  // The std::byte and character inputs take the result type too.
  const Bytes Gz = GZipCompress(Data);
  const std::string GzText(Gz.begin(), Gz.end());
  std::error_code Ec;
  EXPECT_EQ(BytesOf(GZipDecompress<C>(GzText)), Data);
  EXPECT_EQ(BytesOf(GZipDecompress<C>(std::as_bytes(std::span<const uint8_t>(Gz)), Ec)), Data);
  EXPECT_EQ(BytesOf(ZLibCompress<C>(std::string_view(GzText), 1)), ZLibCompress(Gz, 1));
}

// The output is decoded into the caller's container itself: decoding N bytes
// into a std::string peaks near N, not at the 2 N that decoding into a
// vector and copying takes. Measured in a child process, whose peak resident
// size starts at what it inherited.
TEST(OneShot, DecodesIntoTheContainerWithoutACopy) {
  const size_t Total = size_t{128} << 20;
  const Bytes Bomb = GZipWrap(ZeroBomb(Total), Total);
  auto Child = [&] {
    const int64_t Before = PeakResident();
    const std::string Out = GZipDecompress<std::string>(Bomb);
    const int64_t Grown = PeakResident() - Before;
    const bool Right = Out.size() == Total && Out[Total / 2] == '\0';
    std::_Exit(Right && Before > 0 && Grown < static_cast<int64_t>(Total + Total / 4) ? 0 : 1);
  };
  EXPECT_EXIT(Child(), ::testing::ExitedWithCode(0), "");
}
