#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testutil.h"
#include "zqGZip.h"
#include "zqIOStream.h"

using namespace zq;
using zqtest::Bytes;

namespace {

Bytes BytesOf(const std::string& S) { return Bytes(S.begin(), S.end()); }
std::string StringOf(const Bytes& B) { return std::string(B.begin(), B.end()); }

// A report written with operator<< in small pieces and one large write.
std::string WriteReport(std::ostream& Out, const std::string& Big) {
  std::ostringstream Expected;
  for (int I = 0; I < 20000; ++I) {
    Out << "line " << I << ": " << I * 37 % 1000 << '\n';
    Expected << "line " << I << ": " << I * 37 % 1000 << '\n';
  }
  Out.write(Big.data(), static_cast<std::streamsize>(Big.size()));
  Expected << Big;
  return Expected.str();
}

}  // namespace

TEST(IOStream, RoundTripThroughOStreamAndIStream) {
  const std::string Big = StringOf(zqtest::TextBytes(3 << 20, 2));
  std::stringstream File;
  std::string Expected;
  {
    TzqGZipOStream Gz(File, 9);
    Expected = WriteReport(Gz, Big);
    Gz.Finish();
    EXPECT_TRUE(Gz.good());
  }
  Bytes Plain;
  ASSERT_TRUE(zqtest::ZlibDecode(BytesOf(File.str()), Plain, 31));
  EXPECT_EQ(StringOf(Plain), Expected);

  // Line by line, and in large reads.
  TzqGZipIStream Text(File);
  std::string Line;
  ASSERT_TRUE(std::getline(Text, Line));
  EXPECT_EQ(Line, "line 0: 0");
  std::string Rest(Expected.size(), '\0');
  Text.read(Rest.data(), static_cast<std::streamsize>(Rest.size()));
  EXPECT_EQ(Rest.substr(0, static_cast<size_t>(Text.gcount())), Expected.substr(Line.size() + 1));
  EXPECT_TRUE(Text.eof());
  EXPECT_FALSE(Text.bad());
}

// Cut-off or damaged data sets badbit, never a quiet end of file; with
// badbit in the exception mask the library's error reaches the caller.
TEST(IOStream, DamageSetsBadbit) {
  std::stringstream File;
  {
    TzqGZipOStream Gz(File);
    WriteReport(Gz, "");
    Gz.Finish();
  }
  const std::string Whole = File.str();
  for (const std::string& Bad : {Whole.substr(0, Whole.size() - 1), Whole.substr(0, Whole.size() / 2),
                                 std::string("plain text, not gzip")}) {
    std::istringstream In(Bad);
    TzqGZipIStream Text(In);
    std::string Line;
    while (std::getline(Text, Line)) {
    }
    EXPECT_TRUE(Text.bad()) << Bad.size();

    std::istringstream In2(Bad);
    TzqGZipIStream Strict(In2);
    Strict.exceptions(std::ios::badbit);
    EXPECT_THROW(
        {
          while (std::getline(Strict, Line)) {
          }
        },
        EzqZLibError);
  }
}

namespace {

// Writes Text through a TzqGZipOStream, or a std::ostream over a
// TzqGZipOStreamBuf, never calling Finish, and leaves the writer's scope
// normally or by an exception.
void WriteAndLeave(bool ThroughBuf, std::ostream& Sink, const std::string& Text, bool Throw) {
  if (ThroughBuf) {
    TzqGZipOStreamBuf Buf(Sink);
    std::ostream Out(&Buf);
    Out << Text;
    if (Throw) throw std::runtime_error("stop");
  } else {
    TzqGZipOStream Out(Sink);
    Out << Text;
    if (Throw) throw std::runtime_error("stop");
  }
}

}  // namespace

// The ostream and its stream buffer finish alike: destroyed without Finish,
// each finishes the member, but not when an exception is leaving the scope:
// then the member stays without its end.
TEST(IOStream, DestructorFinishesOnlyOnTheNormalPath) {
  for (bool ThroughBuf : {false, true}) {
    SCOPED_TRACE(ThroughBuf ? "stream buffer" : "stream");
    std::stringstream Done, Unwound;
    WriteAndLeave(ThroughBuf, Done, "complete", false);
    Bytes Plain;
    ASSERT_TRUE(zqtest::ZlibDecode(BytesOf(Done.str()), Plain, 31));
    EXPECT_EQ(StringOf(Plain), "complete");
    EXPECT_THROW(WriteAndLeave(ThroughBuf, Unwound, std::string(100000, 'a'), true), std::runtime_error);
    EXPECT_FALSE(zqtest::ZlibDecode(BytesOf(Unwound.str()), Plain, 31));
  }
}

// A sink that fails part-way: the error surfaces as badbit while writing or
// from Finish, and nothing more is written after it.
TEST(IOStream, FailingSink) {
  struct TLimitedBuf : std::streambuf {
    size_t Left = 2000;
    int_type overflow(int_type Ch) override {
      if (Left == 0 || traits_type::eq_int_type(Ch, traits_type::eof())) return traits_type::eof();
      --Left;
      return Ch;
    }
  } Buf;
  std::ostream Sink(&Buf);
  TzqGZipOStream Gz(Sink, 0);
  Gz << std::string(100000, 'a');
  EXPECT_TRUE(Gz.bad());
  EXPECT_THROW(Gz.Finish(), EStreamError);
  EXPECT_EQ(Buf.Left, 0u);

  std::ostringstream Broken;
  Broken.setstate(std::ios::badbit);
  EXPECT_THROW(TzqGZipOStream Gz2(Broken), EStreamError);  // the header cannot be written
}

// The adapters let the component's stream forms take iostreams.
TEST(IOStream, ComponentOverAdapters) {
  const std::string Data = StringOf(zqtest::TextBytes(200000, 6));
  std::istringstream In(Data);
  std::stringstream Gz;
  TIStreamAdapter Source(In);
  TOStreamAdapter Dest(Gz);
  TzqGZip G(nullptr);
  G.Compress(&Source, &Dest);
  std::ostringstream Back;
  TIStreamAdapter GzIn(Gz);
  TOStreamAdapter BackOut(Back);
  G.Uncompress(&GzIn, &BackOut);
  EXPECT_EQ(Back.str(), Data);
}

// Read line by line with threads, the stream gives the lines the
// sequential one gives, and stops at the same line with the same error
// (badbit, or the library's exception with badbit in the mask); a stream
// left half-read goes away cleanly.
TEST(IOStream, ThreadedReaderGivesTheSameLinesAndErrors) {
  std::stringstream File;
  {
    TzqGZipOStream Gz(File);
    WriteReport(Gz, StringOf(zqtest::TextBytes(5 << 20, 5)));
    Gz.Finish();
  }
  const std::string Whole = File.str();
  std::string Damaged = Whole;
  Damaged[Whole.size() * 3 / 4] = static_cast<char>(Damaged[Whole.size() * 3 / 4] ^ 0x55);
  struct TRead {
    std::vector<std::string> Lines;
    bool Bad = false;
    std::string Error;
  };
  auto ReadLines = [](const std::string& Data, int32_t Threads, bool Strict) {
    std::istringstream In(Data);
    TzqGZipIStream Text(In, Threads);
    if (Strict) Text.exceptions(std::ios::badbit);
    TRead R;
    try {
      for (std::string Line; std::getline(Text, Line);) R.Lines.push_back(Line);
    } catch (const Exception& E) {
      R.Error = E.Message();
    }
    R.Bad = Text.bad();
    return R;
  };
  for (const std::string& Data : {Whole, Whole.substr(0, Whole.size() - 5), Damaged}) {
    for (bool Strict : {false, true}) {
      const TRead Expected = ReadLines(Data, 1, Strict);
      const TRead Got = ReadLines(Data, 2, Strict);
      EXPECT_EQ(Got.Lines.size(), Expected.Lines.size()) << Data.size();
      EXPECT_TRUE(Got.Lines == Expected.Lines) << Data.size();
      EXPECT_EQ(Got.Bad, Expected.Bad) << Data.size();
      EXPECT_EQ(Got.Error, Expected.Error) << Data.size();
    }
  }
  {
    std::istringstream In(Whole);
    TzqGZipIStream Text(In, 2);
    std::string Line;
    ASSERT_TRUE(std::getline(Text, Line));
  }
  std::istringstream In(Whole);
  EXPECT_THROW(TzqGZipIStream(In, -1), EzqZLibError);
}
