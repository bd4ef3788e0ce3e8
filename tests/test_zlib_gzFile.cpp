// The gz* file calls of our libz.so.1, checked against the system's zlib:
// what ours writes the system's reads back (and the reverse), on files,
// descriptors, appends, plain files, seeks, files still growing, and
// damaged input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testutil.h"
#include "zlibtestutil.h"

using zqtest::Bytes;

namespace {

const ZqZlib& Z() { return Ours(); }
// gzgetc is also a macro; the parentheses call our function by pointer.
int OurGetc(gzFile G) { return (Z().gzgetc)(G); }

class GzFile : public ::testing::Test {
protected:
  void SetUp() override { Dir = zqtest::TempDir(); }
  std::string Path(const std::string& Name) const { return Dir + "/" + Name; }

  // Everything ours reads from Name, through gzread in slices of Slice.
  // Err gets the error that stopped reading (Z_OK at the end of the data),
  // Close what gzclose returned.
  static Bytes ReadAllOurs(const std::string& File, unsigned Slice = 65536, int* Err = nullptr,
                           int* Close = nullptr) {
    gzFile G = Z().gzopen(File.c_str(), "rb");
    EXPECT_NE(G, nullptr);
    Bytes Out;
    if (!G) return Out;
    Bytes Buf(Slice);
    int N;
    while ((N = Z().gzread(G, Buf.data(), Slice)) > 0) Out.insert(Out.end(), Buf.begin(), Buf.begin() + N);
    int E = Z_OK;
    Z().gzerror(G, &E);
    if (Err) *Err = N < 0 ? E : Z_OK;
    int C = Z().gzclose(G);
    if (Close) *Close = C;
    return Out;
  }

  // Everything the system's zlib reads from Name (-1 in Status on an error).
  static Bytes ReadAllSystem(const std::string& File, int* Status = nullptr) {
    gzFile G = ::gzopen(File.c_str(), "rb");
    EXPECT_NE(G, nullptr);
    Bytes Out, Buf(65536);
    int N;
    while ((N = ::gzread(G, Buf.data(), static_cast<unsigned>(Buf.size()))) > 0)
      Out.insert(Out.end(), Buf.begin(), Buf.begin() + N);
    if (Status) *Status = N;
    ::gzclose(G);
    return Out;
  }

  static Bytes Concat(const Bytes& A, const Bytes& B) {
    Bytes C = A;
    C.insert(C.end(), B.begin(), B.end());
    return C;
  }

  std::string Dir;
};

// ------------------------------------------------------------------ writing

TEST_F(GzFile, WriteModesReadBySystem) {
  const Bytes Data = Concat(zqtest::TextBytes(300000, 3), zqtest::RandomBytes(40000, 4));
  // Levels and strategies from the mode string; each file is a gzip member
  // the system's zlib reads back exactly, except "T", which writes plainly.
  for (const char* Mode : {"wb", "wb0", "wb1", "wb6", "wb9", "wbf", "wbh", "wbR", "wbF", "w9h", "wT", "wbT"}) {
    SCOPED_TRACE(Mode);
    std::string F = Path("w.gz");
    gzFile G = Z().gzopen(F.c_str(), Mode);
    ASSERT_NE(G, nullptr);
    // Slices of varied sizes take both the gathering and the direct path.
    const size_t Steps[] = {1, 10, 9000, 100000, 7};
    for (size_t At = 0, I = 0; At < Data.size(); ++I) {
      size_t N = std::min(Data.size() - At, Steps[I % 5]);
      ASSERT_EQ(Z().gzwrite(G, Data.data() + At, static_cast<unsigned>(N)), static_cast<int>(N));
      At += N;
    }
    EXPECT_EQ(Z().gztell(G), static_cast<z_off_t>(Data.size()));
    ASSERT_EQ(Z().gzclose(G), Z_OK);
    Bytes File = zqtest::ReadFile(F);
    if (std::strchr(Mode, 'T')) {
      EXPECT_EQ(File, Data);
      continue;
    }
    Bytes Back;
    ASSERT_TRUE(zqtest::ZlibDecode(File, Back, 31));
    EXPECT_EQ(Back, Data);
    EXPECT_EQ(ReadAllSystem(F), Data);
  }
}

TEST_F(GzFile, LevelsMatchDeflateBytes) {
  // A gzip file written at a level holds the same deflate data as one
  // deflate stream of ours at that level (gzip header and trailer aside).
  const Bytes Data = zqtest::TextBytes(200000, 9);
  for (int Level : {1, 6, 9}) {
    std::string F = Path("l.gz");
    std::string Mode = "wb" + std::to_string(Level);
    gzFile G = Z().gzopen(F.c_str(), Mode.c_str());
    ASSERT_NE(G, nullptr);
    ASSERT_EQ(Z().gzwrite(G, Data.data(), static_cast<unsigned>(Data.size())), static_cast<int>(Data.size()));
    ASSERT_EQ(Z().gzclose(G), Z_OK);
    z_stream S{};
    ASSERT_EQ(OurDeflateInit2(&S, Level, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes Raw(Z().deflateBound(&S, Data.size()));
    S.next_in = const_cast<Bytef*>(Data.data());
    S.avail_in = static_cast<uInt>(Data.size());
    S.next_out = Raw.data();
    S.avail_out = static_cast<uInt>(Raw.size());
    ASSERT_EQ(Z().deflate(&S, Z_FINISH), Z_STREAM_END);
    Raw.resize(S.total_out);
    Z().deflateEnd(&S);
    Bytes File = zqtest::ReadFile(F);
    ASSERT_EQ(File.size(), Raw.size() + 18);
    EXPECT_TRUE(std::equal(Raw.begin(), Raw.end(), File.begin() + 10)) << "level " << Level;
  }
}

TEST_F(GzFile, EmptyWriteIsOneEmptyMember) {
  std::string F = Path("e.gz");
  gzFile G = Z().gzopen(F.c_str(), "wb");
  ASSERT_NE(G, nullptr);
  ASSERT_EQ(Z().gzclose(G), Z_OK);
  Bytes File = zqtest::ReadFile(F), Back;
  ASSERT_TRUE(zqtest::ZlibDecode(File, Back, 31));
  EXPECT_TRUE(Back.empty());
}

TEST_F(GzFile, AppendAddsMembers) {
  std::string F = Path("a.gz");
  const Bytes A = zqtest::TextBytes(5000, 1), B = zqtest::RandomBytes(3000, 2);
  for (const char* Mode : {"wb", "ab", "ab9"}) {
    gzFile G = Z().gzopen(F.c_str(), Mode);
    ASSERT_NE(G, nullptr);
    const Bytes& D = Mode[0] == 'w' ? A : B;
    ASSERT_EQ(Z().gzwrite(G, D.data(), static_cast<unsigned>(D.size())), static_cast<int>(D.size()));
    ASSERT_EQ(Z().gzclose(G), Z_OK);
  }
  Bytes Want = Concat(Concat(A, B), B);
  EXPECT_EQ(ReadAllSystem(F), Want);
  EXPECT_EQ(ReadAllOurs(F), Want);
}

TEST_F(GzFile, FlushesAndParams) {
  // A sync flush makes everything so far decodable while the file stays
  // open; Z_FINISH ends a member and later data starts another; changing
  // level and strategy in the middle keeps the data intact.
  std::string F = Path("f.gz");
  const Bytes A = zqtest::TextBytes(70000, 5), B = zqtest::RunBytes(50000, 6), C = zqtest::TextBytes(20000, 7);
  gzFile G = Z().gzopen(F.c_str(), "wb");
  ASSERT_NE(G, nullptr);
  ASSERT_EQ(Z().gzwrite(G, A.data(), static_cast<unsigned>(A.size())), static_cast<int>(A.size()));
  ASSERT_EQ(Z().gzflush(G, Z_SYNC_FLUSH), Z_OK);
  {
    Bytes Part = zqtest::ReadFile(F);
    z_stream S{};
    ASSERT_EQ(inflateInit2(&S, 31), Z_OK);
    Bytes Out(A.size() + 10);
    S.next_in = Part.data();
    S.avail_in = static_cast<uInt>(Part.size());
    S.next_out = Out.data();
    S.avail_out = static_cast<uInt>(Out.size());
    EXPECT_EQ(inflate(&S, Z_SYNC_FLUSH), Z_OK);
    EXPECT_EQ(S.total_out, A.size());
    inflateEnd(&S);
  }
  ASSERT_EQ(Z().gzsetparams(G, 1, Z_RLE), Z_OK);
  ASSERT_EQ(Z().gzwrite(G, B.data(), static_cast<unsigned>(B.size())), static_cast<int>(B.size()));
  ASSERT_EQ(Z().gzsetparams(G, 9, Z_DEFAULT_STRATEGY), Z_OK);
  ASSERT_EQ(Z().gzflush(G, Z_FINISH), Z_OK);
  ASSERT_EQ(Z().gzflush(G, Z_FINISH), Z_OK);  // nothing new: no empty member
  ASSERT_EQ(Z().gzwrite(G, C.data(), static_cast<unsigned>(C.size())), static_cast<int>(C.size()));
  EXPECT_EQ(Z().gzflush(G, 99), Z_STREAM_ERROR);
  ASSERT_EQ(Z().gzclose(G), Z_OK);
  EXPECT_EQ(ReadAllSystem(F), Concat(Concat(A, B), C));
  // Two members exactly: the first ends where the system's inflate stops.
  Bytes File = zqtest::ReadFile(F), First;
  z_stream S{};
  ASSERT_EQ(inflateInit2(&S, 31), Z_OK);
  Bytes Out(A.size() + B.size() + C.size());
  S.next_in = File.data();
  S.avail_in = static_cast<uInt>(File.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  ASSERT_EQ(inflate(&S, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(S.total_out, A.size() + B.size());
  Bytes Rest(File.begin() + static_cast<long>(S.total_in), File.end()), Second;
  inflateEnd(&S);
  ASSERT_TRUE(zqtest::ZlibDecode(Rest, Second, 31));
  EXPECT_EQ(Second, C);
}

TEST_F(GzFile, FormattedAndCharacterWrites) {
  std::string F = Path("p.gz");
  gzFile G = Z().gzopen(F.c_str(), "wb");
  ASSERT_NE(G, nullptr);
  std::string Want;
  for (int I = 0; I < 3000; ++I) {  // crosses the buffer many times
    ASSERT_EQ(Z().gzprintf(G, "line %d of %s\n", I, "many"), static_cast<int>(std::to_string(I).size()) + 14);
    Want += "line " + std::to_string(I) + " of many\n";
    ASSERT_EQ(Z().gzputs(G, "abc"), 3);
    ASSERT_EQ(Z().gzputc(G, 0x100 + 'z'), 'z');
    Want += "abcz";
  }
  EXPECT_EQ(Z().gzputs(G, ""), 0);
  // A formatted result longer than the buffer is refused with 0.
  std::string Long(9000, 'q');
  EXPECT_EQ(Z().gzprintf(G, "%s", Long.c_str()), 0);
  ASSERT_EQ(Z().gzclose(G), Z_OK);
  Bytes Back = ReadAllSystem(F);
  EXPECT_EQ(std::string(Back.begin(), Back.end()), Want);
}

TEST_F(GzFile, SeekOnWriteWritesZeros) {
  // Forward seeks on writing become zeros, deferred until the next write or
  // the close; the same steps through the system's zlib give the same
  // results and the same data.
  struct Step {
    const char* Text;  // written when not null, else a seek
    z_off_t Offset;
    int Whence;
  };
  const Step Steps[] = {
      {"head", 0, 0},          {nullptr, 100000, SEEK_CUR}, {nullptr, 100010, SEEK_SET},
      {nullptr, 5, SEEK_SET},  {nullptr, 0, SEEK_END},      {"tail", 0, 0},
      {nullptr, 2, SEEK_SET},  {nullptr, -1, SEEK_CUR},     {nullptr, 0, SEEK_CUR},
      {"x", 0, 0},             {nullptr, 70000, SEEK_CUR},  {nullptr, 3, SEEK_CUR},
  };
  struct Api {
    decltype(&::gzopen) Open;
    decltype(&::gzputs) Puts;
    decltype(&::gzseek) Seek;
    decltype(&::gztell) Tell;
    decltype(&::gzclose) Close;
  };
  const Api Apis[] = {{Z().gzopen, Z().gzputs, Z().gzseek, Z().gztell, Z().gzclose},
                      {::gzopen, ::gzputs, ::gzseek, ::gztell, ::gzclose}};
  std::vector<z_off_t> Results[2];
  Bytes Data[2];
  for (int K = 0; K < 2; ++K) {
    std::string F = Path(K ? "z1.gz" : "z0.gz");
    gzFile G = Apis[K].Open(F.c_str(), "wb");
    ASSERT_NE(G, nullptr);
    for (const Step& S : Steps) {
      Results[K].push_back(S.Text ? Apis[K].Puts(G, S.Text) : Apis[K].Seek(G, S.Offset, S.Whence));
      Results[K].push_back(Apis[K].Tell(G));
    }
    ASSERT_EQ(Apis[K].Close(G), Z_OK);
    Data[K] = ReadAllSystem(F);
  }
  EXPECT_EQ(Results[0], Results[1]);
  EXPECT_EQ(Data[0], Data[1]);
  EXPECT_EQ(Data[0].size(), 70013u);
}

TEST_F(GzFile, WritingStepsMatchTheSystem) {
  // One sequence of writing calls on ours and on the system's zlib, in a
  // compressing and a plain ("T") file: the same return values and
  // positions, and files that decode to the same data.
  enum TOp { opPutc, opPuts, opPrintf, opWrite, opFlush, opParams, opSeek, opBuffer };
  struct Step {
    TOp Op;
    int Arg, Arg2;
  };
  const Step Steps[] = {
      {opBuffer, 100, 0},   {opPutc, 'a', 0},         {opPutc, 0x1ff, 0},     {opPuts, 0, 0},
      {opPrintf, 7, 0},     {opWrite, 5000, 0},       {opFlush, Z_SYNC_FLUSH, 0}, {opParams, 1, Z_FILTERED},
      {opWrite, 300, 0},    {opParams, 1, Z_FILTERED}, {opSeek, 1000, 0},     {opPrintf, 123456, 0},
      {opFlush, Z_FULL_FLUSH, 0}, {opFlush, 9, 0},    {opParams, 9, Z_HUFFMAN_ONLY}, {opWrite, 70000, 0},
      {opFlush, Z_FINISH, 0}, {opFlush, Z_FINISH, 0}, {opPuts, 1, 0},         {opBuffer, 100, 0},
      {opPrintf, 99, 0},    {opFlush, Z_BLOCK, 0},    {opFlush, Z_PARTIAL_FLUSH, 0}, {opWrite, 1, 0},
  };
  struct Api {
    decltype(&::gzopen) Open;
    decltype(&::gzputc) Putc;
    decltype(&::gzputs) Puts;
    decltype(&::gzprintf) Printf;
    decltype(&::gzwrite) Write;
    decltype(&::gzflush) Flush;
    decltype(&::gzsetparams) Params;
    decltype(&::gzseek) Seek;
    decltype(&::gzbuffer) Buffer;
    decltype(&::gztell) Tell;
    decltype(&::gzclose) Close;
  };
  const Api Apis[] = {{Z().gzopen, Z().gzputc, Z().gzputs, Z().gzprintf, Z().gzwrite, Z().gzflush, Z().gzsetparams,
                       Z().gzseek, Z().gzbuffer, Z().gztell, Z().gzclose},
                      {::gzopen, ::gzputc, ::gzputs, ::gzprintf, ::gzwrite, ::gzflush, ::gzsetparams, ::gzseek,
                       ::gzbuffer, ::gztell, ::gzclose}};
  const Bytes Text = zqtest::TextBytes(70000, 27);
  const char* const Strings[] = {"", "a line\n"};
  for (const char* Mode : {"wb", "wT"}) {
    SCOPED_TRACE(Mode);
    std::vector<long long> Seen[2];
    Bytes Data[2];
    for (int K = 0; K < 2; ++K) {
      const Api& X = Apis[K];
      std::string F = Path(K ? "ws1.gz" : "ws0.gz");
      gzFile G = X.Open(F.c_str(), Mode);
      ASSERT_NE(G, nullptr);
      std::vector<long long>& Out = Seen[K];
      for (const Step& S : Steps) {
        // The system's zlib passes a plain writer's unused stream to
        // deflateParams, reading memory it never set; not asked there.
        if (S.Op == opParams && Mode[1] == 'T') continue;
        switch (S.Op) {
          case opPutc: Out.push_back(X.Putc(G, S.Arg)); break;
          case opPuts: Out.push_back(X.Puts(G, Strings[S.Arg])); break;
          case opPrintf: Out.push_back(X.Printf(G, "<%d:%s>", S.Arg, "x")); break;
          case opWrite: Out.push_back(X.Write(G, Text.data(), static_cast<unsigned>(S.Arg))); break;
          case opFlush: Out.push_back(X.Flush(G, S.Arg)); break;
          case opParams: Out.push_back(X.Params(G, S.Arg, S.Arg2)); break;
          case opSeek: Out.push_back(X.Seek(G, S.Arg, SEEK_CUR)); break;
          case opBuffer: Out.push_back(X.Buffer(G, static_cast<unsigned>(S.Arg))); break;
        }
        Out.push_back(X.Tell(G));
      }
      Out.push_back(X.Close(G));
      Data[K] = ReadAllSystem(F);
    }
    EXPECT_EQ(Seen[0], Seen[1]);
    EXPECT_EQ(Data[0], Data[1]);
  }
}

TEST_F(GzFile, DescriptorsKeepTheirPosition) {
  // gzdopen writes at the descriptor's position and reads from it; rewinding
  // goes back there, not to the file's first byte.
  std::string F = Path("d.bin");
  const Bytes Prefix = {'P', 'R', 'E', 'F', 'I', 'X'};
  const Bytes Data = zqtest::TextBytes(30000, 8);
  zqtest::WriteFile(F, Prefix);
  int Fd = open(F.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(Fd, 0);
  gzFile G = Z().gzdopen(Fd, "w");
  ASSERT_NE(G, nullptr);
  ASSERT_EQ(Z().gzwrite(G, Data.data(), static_cast<unsigned>(Data.size())), static_cast<int>(Data.size()));
  ASSERT_EQ(Z().gzclose(G), Z_OK);  // closes Fd too
  Bytes File = zqtest::ReadFile(F), Back;
  ASSERT_TRUE(std::equal(Prefix.begin(), Prefix.end(), File.begin()));
  ASSERT_TRUE(zqtest::ZlibDecode(Bytes(File.begin() + 6, File.end()), Back, 31));
  EXPECT_EQ(Back, Data);

  Fd = open(F.c_str(), O_RDONLY);
  ASSERT_EQ(lseek(Fd, 6, SEEK_SET), 6);
  G = Z().gzdopen(Fd, "rb");
  ASSERT_NE(G, nullptr);
  Bytes Buf(Data.size() + 10);
  ASSERT_EQ(Z().gzread(G, Buf.data(), 100), 100);
  ASSERT_EQ(Z().gzrewind(G), 0);
  ASSERT_EQ(Z().gzread(G, Buf.data(), static_cast<unsigned>(Buf.size())), static_cast<int>(Data.size()));
  EXPECT_TRUE(std::equal(Data.begin(), Data.end(), Buf.begin()));
  EXPECT_EQ(Z().gzoffset(G), static_cast<z_off_t>(File.size()));
  ASSERT_EQ(Z().gzclose(G), Z_OK);
  EXPECT_EQ(Z().gzdopen(-1, "rb"), nullptr);
}

// ------------------------------------------------------------------ reading

TEST_F(GzFile, ReadsWhatTheSystemWrites) {
  const Bytes A = zqtest::TextBytes(250000, 11), B = zqtest::RandomBytes(70000, 12);
  const Bytes GzA = zqtest::ZlibEncode(A, 6, 31), GzB = zqtest::ZlibEncode(B, 1, 31);
  const Bytes Empty = zqtest::ZlibEncode({}, 6, 31);
  struct Case {
    const char* Name;
    Bytes File, Want;
    int Direct;
  };
  const Case Cases[] = {
      {"one member", GzA, A, 0},
      {"two members", Concat(GzA, GzB), Concat(A, B), 0},
      {"empty members around", Concat(Concat(Empty, GzB), Empty), B, 0},
      {"trailing garbage dropped", Concat(GzB, {'j', 'u', 'n', 'k', 0, 0}), B, 0},
      {"trailing single byte dropped", Concat(GzB, {31}), B, 0},
      {"plain file", A, A, 1},
      {"plain starting with 0x1f", Concat({31, 0}, B), Concat({31, 0}, B), 1},
      {"one byte", {31}, {31}, 1},
      {"empty file", {}, {}, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string F = Path("r.gz");
    zqtest::WriteFile(F, C.File);
    for (unsigned Slice : {1u, 1000u, 16384u, 1u << 20}) {
      EXPECT_EQ(ReadAllOurs(F, Slice), C.Want) << "slice " << Slice;
    }
    gzFile G = Z().gzopen(F.c_str(), "r");
    ASSERT_NE(G, nullptr);
    EXPECT_EQ(Z().gzdirect(G), C.Direct);
    EXPECT_EQ(Z().gzeof(G), 0);
    Bytes Buf(C.Want.size() + 1);
    EXPECT_EQ(Z().gzread(G, Buf.data(), static_cast<unsigned>(Buf.size())), static_cast<int>(C.Want.size()));
    EXPECT_EQ(Z().gzeof(G), 1);  // asked past the end
    EXPECT_EQ(Z().gztell(G), static_cast<z_off_t>(C.Want.size()));
    EXPECT_EQ(Z().gzread(G, Buf.data(), 10), 0);
    EXPECT_EQ(Z().gzclose_r(G), Z_OK);
  }
}

TEST_F(GzFile, BufferSizes) {
  const Bytes A = zqtest::TextBytes(200000, 13);
  std::string F = Path("b.gz");
  for (unsigned Size : {1u, 8u, 100u, 4096u, 1u << 17}) {
    SCOPED_TRACE(Size);
    gzFile G = Z().gzopen(F.c_str(), "wb");
    ASSERT_NE(G, nullptr);
    ASSERT_EQ(Z().gzbuffer(G, Size), 0);
    for (size_t At = 0; At < A.size(); At += 777) {
      unsigned N = static_cast<unsigned>(std::min<size_t>(777, A.size() - At));
      ASSERT_EQ(Z().gzwrite(G, A.data() + At, N), static_cast<int>(N));
    }
    EXPECT_EQ(Z().gzbuffer(G, Size), -1);  // the buffers exist now
    ASSERT_EQ(Z().gzclose(G), Z_OK);
    EXPECT_EQ(ReadAllSystem(F), A);
    G = Z().gzopen(F.c_str(), "rb");
    ASSERT_EQ(Z().gzbuffer(G, Size), 0);
    Bytes Back;
    for (int C; (C = OurGetc(G)) != -1;) Back.push_back(static_cast<uint8_t>(C));
    EXPECT_EQ(Back, A);
    EXPECT_EQ(Z().gzclose(G), Z_OK);
  }
}

TEST_F(GzFile, MacroFieldsStayExact) {
  // Programs built with zlib.h's gzgetc macro read have/next/pos in place;
  // this is that macro, falling back to our gzgetc.
  auto Getc = [](gzFile G) {
    return G->have ? (G->have--, G->pos++, *(G->next)++) : OurGetc(G);
  };
  const Bytes A = zqtest::TextBytes(100000, 14);
  std::string F = Path("m.gz");
  zqtest::WriteFile(F, zqtest::ZlibEncode(A, 6, 31));
  gzFile G = Z().gzopen(F.c_str(), "rb");
  ASSERT_NE(G, nullptr);
  Bytes Back;
  Bytes Buf(3000);
  for (int Round = 0;; ++Round) {
    int C = Getc(G);
    if (C == -1) break;
    Back.push_back(static_cast<uint8_t>(C));
    if (Round % 7 == 0) {  // mix in the other reading calls
      int N = Z().gzread(G, Buf.data(), static_cast<unsigned>(Round % 3000));
      ASSERT_GE(N, 0);
      Back.insert(Back.end(), Buf.begin(), Buf.begin() + N);
    }
    ASSERT_EQ(G->pos, static_cast<z_off_t>(Back.size()));
    ASSERT_EQ(Z().gztell(G), static_cast<z_off_t>(Back.size()));
  }
  EXPECT_EQ(Back, A);
  Z().gzclose(G);
}

TEST_F(GzFile, LinesAndPushBack) {
  std::string Text;
  for (int I = 0; I < 2000; ++I) Text += std::string(static_cast<size_t>(I % 97), 'a' + I % 26) + "\n";
  Text += "no newline at end";
  std::string F = Path("g.gz");
  zqtest::WriteFile(F, zqtest::ZlibEncode(Bytes(Text.begin(), Text.end()), 6, 31));
  gzFile G = Z().gzopen(F.c_str(), "rb");
  ASSERT_NE(G, nullptr);
  char Line[64];
  std::string Back;
  while (Z().gzgets(G, Line, sizeof Line)) {
    size_t N = std::strlen(Line);
    ASSERT_TRUE(N == sizeof Line - 1 || Line[N - 1] == '\n' || Back.size() + N == Text.size());
    Back += Line;
  }
  EXPECT_EQ(Back, Text);
  EXPECT_EQ(Z().gzeof(G), 1);
  EXPECT_EQ(Z().gzgets(G, Line, 1), nullptr);  // no room for anything but the zero
  // Push back at the end and read it again.
  ASSERT_EQ(Z().gzungetc('!', G), '!');
  EXPECT_EQ(Z().gzeof(G), 0);
  EXPECT_EQ(OurGetc(G), '!');
  EXPECT_EQ(OurGetc(G), -1);
  // Push back a run in the middle: comes out in reverse order of pushing.
  ASSERT_EQ(Z().gzrewind(G), 0);
  ASSERT_EQ(OurGetc(G), Text[0]);
  // The buffer is full after a fill, so one byte of push-back is what is
  // promised there.
  ASSERT_EQ(Z().gzungetc('a', G), 'a');
  EXPECT_EQ(Z().gztell(G), 0);
  ASSERT_NE(Z().gzgets(G, Line, 4), nullptr);
  std::string Want = Text.substr(1, 2);
  Want.insert(Want.begin(), 'a');
  EXPECT_EQ(std::string(Line), Want);
  EXPECT_EQ(Z().gzungetc(-1, G), -1);
  Z().gzclose(G);
  // Push back before reading anything.
  G = Z().gzopen(F.c_str(), "rb");
  ASSERT_EQ(Z().gzungetc('x', G), 'x');
  EXPECT_EQ(OurGetc(G), 'x');
  EXPECT_EQ(OurGetc(G), Text[0]);
  Z().gzclose(G);
}

TEST_F(GzFile, PushBackRunsOutOfRoom) {
  std::string F = Path("u.gz");
  zqtest::WriteFile(F, zqtest::ZlibEncode(Bytes(10, 'x'), 6, 31));
  gzFile G = Z().gzopen(F.c_str(), "rb");
  ASSERT_EQ(Z().gzbuffer(G, 8), 0);  // room for 16 bytes
  ASSERT_EQ(OurGetc(G), 'x');
  int Pushed = 0;
  while (Z().gzungetc('y', G) == 'y') ++Pushed;
  EXPECT_EQ(Pushed, 16 - 9);
  int Err = Z_OK;
  Z().gzerror(G, &Err);
  EXPECT_EQ(Err, Z_DATA_ERROR);
  EXPECT_EQ(OurGetc(G), -1);
  Z().gzclose(G);
}

TEST_F(GzFile, SeeksOnReading) {
  const Bytes A = zqtest::TextBytes(300000, 15);
  const Bytes Members = Concat(zqtest::ZlibEncode(Bytes(A.begin(), A.begin() + 100000), 6, 31),
                               zqtest::ZlibEncode(Bytes(A.begin() + 100000, A.end()), 9, 31));
  struct Case {
    const char* Name;
    Bytes File;
  };
  const Case Cases[] = {{"gzip", Members}, {"plain", A}};
  // Each step seeks, then reads 16 bytes; a position before the start and
  // SEEK_END are refused.
  struct Step {
    z_off_t Offset;
    int Whence;
  };
  const Step Steps[] = {
      {1000, SEEK_SET},  {5000, SEEK_CUR},  {150000, SEEK_SET}, {100, SEEK_SET},   {-50, SEEK_CUR},
      {-67, SEEK_CUR},   {299990, SEEK_SET}, {0, SEEK_END},     {99999, SEEK_SET}, {-99999, SEEK_CUR},
      {0, SEEK_CUR},     {200000, SEEK_CUR}, {-1, SEEK_SET},    {100000, SEEK_SET},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string F = Path("s.gz");
    zqtest::WriteFile(F, C.File);
    gzFile G = Z().gzopen(F.c_str(), "rb");
    ASSERT_NE(G, nullptr);
    z_off_t Pos = 0;
    for (const Step& S : Steps) {
      SCOPED_TRACE(S.Offset);
      z_off_t Want = S.Whence == SEEK_SET ? S.Offset : Pos + S.Offset;
      if (S.Whence == SEEK_END || Want < 0) Want = -1;
      z_off_t Got = Z().gzseek(G, S.Offset, S.Whence);
      ASSERT_EQ(Got, Want);
      if (Got >= 0) Pos = Got;
      ASSERT_EQ(Z().gztell(G), Pos);
      unsigned char Buf[16];
      int N = Z().gzread(G, Buf, sizeof Buf);
      ASSERT_EQ(N, static_cast<int>(std::min<z_off_t>(16, static_cast<z_off_t>(A.size()) - Pos)));
      ASSERT_TRUE(std::equal(Buf, Buf + N, A.begin() + Pos));
      Pos += N;
    }
    // Past the end: the seek is granted, the read finds nothing.
    EXPECT_EQ(Z().gzseek(G, 400000, SEEK_SET), 400000);
    unsigned char Buf[4];
    EXPECT_EQ(Z().gzread(G, Buf, 4), 0);
    EXPECT_EQ(Z().gzeof(G), 1);
    Z().gzclose(G);
  }
}

TEST_F(GzFile, ReadingStepsMatchTheSystem) {
  // One sequence of reading calls on ours and on the system's zlib: every
  // return value, position, end flag and byte read must agree.
  enum TOp { opRead, opGetc, opUngetc, opGets, opSeekSet, opSeekCur, opRewind, opEof, opClearErr };
  struct Step {
    TOp Op;
    int Arg;
  };
  const Step Steps[] = {
      {opGetc, 0},       {opUngetc, 'Q'},    {opRead, 5},       {opGets, 40},      {opSeekCur, 70000},
      {opGets, 3},       {opUngetc, 'R'},    {opGets, 2},       {opSeekSet, 30},   {opRead, 100000},
      {opSeekCur, -500}, {opRead, 17},       {opEof, 0},        {opSeekSet, 0},    {opUngetc, 'S'},
      {opRead, 3},       {opSeekSet, 1 << 20}, {opGetc, 0},     {opEof, 0},        {opUngetc, 'T'},
      {opEof, 0},        {opGetc, 0},        {opRead, 10},      {opClearErr, 0},   {opRewind, 0},
      {opGets, 100},     {opSeekCur, 159990}, {opRead, 50},     {opEof, 0},        {opGetc, 0},
  };
  struct Api {
    decltype(&::gzopen) Open;
    decltype(&::gzread) Read;
    int (*Getc)(gzFile);
    decltype(&::gzungetc) Ungetc;
    decltype(&::gzgets) Gets;
    decltype(&::gzseek) Seek;
    decltype(&::gzrewind) Rewind;
    decltype(&::gzeof) Eof;
    decltype(&::gzclearerr) ClearErr;
    decltype(&::gztell) Tell;
    decltype(&::gzclose) Close;
  };
  const Api Apis[] = {
      {Z().gzopen, Z().gzread, OurGetc, Z().gzungetc, Z().gzgets, Z().gzseek, Z().gzrewind, Z().gzeof,
       Z().gzclearerr, Z().gztell, Z().gzclose},
      {::gzopen, ::gzread, [](gzFile G) { return (::gzgetc)(G); }, ::gzungetc, ::gzgets, ::gzseek, ::gzrewind,
       ::gzeof, ::gzclearerr, ::gztell, ::gzclose},
  };
  const Bytes A = zqtest::TextBytes(100000, 25), B = zqtest::RunBytes(60000, 26);
  const Bytes Files[] = {Concat(zqtest::ZlibEncode(A, 6, 31), zqtest::ZlibEncode(B, 9, 31)), Concat(A, B)};
  for (const Bytes& File : Files) {
    std::string F = Path("steps.gz");
    zqtest::WriteFile(F, File);
    std::vector<long long> Seen[2];
    for (int K = 0; K < 2; ++K) {
      const Api& X = Apis[K];
      gzFile G = X.Open(F.c_str(), "rb");
      ASSERT_NE(G, nullptr);
      Bytes Buf(200000);
      std::vector<long long>& Out = Seen[K];
      for (const Step& S : Steps) {
        switch (S.Op) {
          case opRead: {
            int N = X.Read(G, Buf.data(), static_cast<unsigned>(S.Arg));
            Out.push_back(N);
            for (int I = 0; I < N; I += 997) Out.push_back(Buf[static_cast<size_t>(I)]);
            break;
          }
          case opGetc: Out.push_back(X.Getc(G)); break;
          case opUngetc: Out.push_back(X.Ungetc(S.Arg, G)); break;
          case opGets: {
            char* Line = X.Gets(G, reinterpret_cast<char*>(Buf.data()), S.Arg);
            Out.push_back(Line ? static_cast<long long>(std::strlen(Line)) : -1);
            if (Line) Out.push_back(static_cast<long long>(std::hash<std::string>()(Line)));
            break;
          }
          case opSeekSet: Out.push_back(X.Seek(G, S.Arg, SEEK_SET)); break;
          case opSeekCur: Out.push_back(X.Seek(G, S.Arg, SEEK_CUR)); break;
          case opRewind: Out.push_back(X.Rewind(G)); break;
          case opEof: Out.push_back(X.Eof(G)); break;
          case opClearErr: X.ClearErr(G); break;
        }
        Out.push_back(X.Tell(G));
      }
      Out.push_back(X.Close(G));
    }
    EXPECT_EQ(Seen[0], Seen[1]);
  }
}

TEST_F(GzFile, ReadsAFileStillBeingWritten) {
  // The reader meets the end of the file in the middle of a member, reports
  // what it has, and after gzclearerr goes on with what was appended.
  const Bytes A = zqtest::TextBytes(200000, 16), B = zqtest::TextBytes(30000, 17);
  const Bytes Whole = Concat(zqtest::ZlibEncode(A, 6, 31), zqtest::ZlibEncode(B, 6, 31));
  for (size_t Cut : {size_t{1}, size_t{5}, size_t{11}, Whole.size() / 3, Whole.size() - 30, Whole.size() - 4}) {
    SCOPED_TRACE(Cut);
    std::string F = Path("grow.gz");
    zqtest::WriteFile(F, Bytes(Whole.begin(), Whole.begin() + static_cast<long>(Cut)));
    gzFile G = Z().gzopen(F.c_str(), "rb");
    ASSERT_NE(G, nullptr);
    Bytes Back, Buf(8192);
    int N;
    while ((N = Z().gzread(G, Buf.data(), static_cast<unsigned>(Buf.size()))) > 0)
      Back.insert(Back.end(), Buf.begin(), Buf.begin() + N);
    EXPECT_GE(N, 0);
    int Err = Z_OK;
    Z().gzerror(G, &Err);
    EXPECT_TRUE(Err == Z_BUF_ERROR || (Cut == 1 && Err == Z_OK)) << Err;
    EXPECT_TRUE(Cut == 1 || std::equal(Back.begin(), Back.end(), Concat(A, B).begin()));
    EXPECT_LE(Back.size(), A.size() + B.size());
    if (Cut == 1) {
      // A single byte reads as a plain file; no resumption to test.
      Z().gzclose(G);
      continue;
    }
    FILE* Out = std::fopen(F.c_str(), "ab");
    ASSERT_EQ(std::fwrite(Whole.data() + Cut, 1, Whole.size() - Cut, Out), Whole.size() - Cut);
    std::fclose(Out);
    Z().gzclearerr(G);
    while ((N = Z().gzread(G, Buf.data(), static_cast<unsigned>(Buf.size()))) > 0)
      Back.insert(Back.end(), Buf.begin(), Buf.begin() + N);
    EXPECT_EQ(N, 0);
    EXPECT_EQ(Back, Concat(A, B));
    EXPECT_EQ(Z().gzclose(G), Z_OK);
  }
}

TEST_F(GzFile, CutFileClosesWithBufError) {
  const Bytes A = zqtest::TextBytes(50000, 18);
  Bytes Gz = zqtest::ZlibEncode(A, 6, 31);
  Gz.resize(Gz.size() / 2);
  std::string F = Path("cut.gz");
  zqtest::WriteFile(F, Gz);
  gzFile G = Z().gzopen(F.c_str(), "rb");
  Bytes Buf(A.size());
  int N = Z().gzread(G, Buf.data(), static_cast<unsigned>(Buf.size()));
  EXPECT_GT(N, 0);
  EXPECT_LT(N, static_cast<int>(A.size()));
  int Err = Z_OK;
  std::string Msg = Z().gzerror(G, &Err);
  EXPECT_EQ(Err, Z_BUF_ERROR);
  EXPECT_EQ(Msg, F + ": unexpected end of file");
  EXPECT_EQ(Z().gzclose(G), Z_BUF_ERROR);
}

TEST_F(GzFile, OffsetCallsAndTheirWideForms) {
  // The *64 names (what a large-file build calls) behave as the plain ones;
  // gzoffset reports the compressed offset, on writing once the data has
  // reached the descriptor.
  const Bytes A = zqtest::TextBytes(100000, 22);
  std::string F = Path("o64.gz");
  gzFile W = Z().gzopen64(F.c_str(), "wb");
  ASSERT_NE(W, nullptr);
  EXPECT_EQ(Z().gzdirect(W), 0);
  ASSERT_EQ(Z().gzwrite(W, A.data(), static_cast<unsigned>(A.size())), static_cast<int>(A.size()));
  ASSERT_EQ(Z().gzflush(W, Z_FINISH), Z_OK);
  z_off64_t Written = Z().gzoffset64(W);
  EXPECT_EQ(Written, static_cast<z_off64_t>(zqtest::ReadFile(F).size()));
  EXPECT_EQ(Z().gzoffset(W), Written);
  EXPECT_EQ(Z().gztell64(W), static_cast<z_off64_t>(A.size()));
  ASSERT_EQ(Z().gzclose_w(W), Z_OK);
  gzFile R = Z().gzopen64(F.c_str(), "rb");
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(Z().gzseek64(R, 12345, SEEK_SET), 12345);
  EXPECT_EQ(OurGetc(R), A[12345]);
  EXPECT_EQ(Z().gztell64(R), 12346);
  EXPECT_EQ(Z().gzseek64(R, -346, SEEK_CUR), 12000);
  EXPECT_EQ(OurGetc(R), A[12000]);
  EXPECT_GT(Z().gzoffset64(R), 0);
  EXPECT_LE(Z().gzoffset64(R), Written);
  ASSERT_EQ(Z().gzclose(R), Z_OK);
}

// ------------------------------------------------------------------- errors

TEST_F(GzFile, OpenRefusals) {
  std::string F = Path("o.gz");
  zqtest::WriteFile(F, {1, 2, 3});
  struct Case {
    const char* Path;
    const char* Mode;
  };
  const std::string Missing = Path("missing/x.gz");
  const Case Cases[] = {
      {F.c_str(), ""},     {F.c_str(), "b9"},  {F.c_str(), "r+"}, {F.c_str(), "w+"},
      {F.c_str(), "rT"},   {F.c_str(), "wx"},  {Missing.c_str(), "rb"}, {Missing.c_str(), "wb"},
      {nullptr, "rb"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Mode);
    EXPECT_EQ(Z().gzopen(C.Path, C.Mode), nullptr);
    EXPECT_EQ(::gzopen(C.Path, C.Mode), nullptr);  // the system's agrees
  }
  // "x" creates a file that does not exist; "e" is accepted.
  gzFile G = Z().gzopen(Path("new.gz").c_str(), "wxe");
  ASSERT_NE(G, nullptr);
  EXPECT_EQ(Z().gzclose(G), Z_OK);
}

TEST_F(GzFile, WrongDirectionAndNullFile) {
  std::string F = Path("n.gz");
  gzFile W = Z().gzopen(F.c_str(), "wb");
  ASSERT_NE(W, nullptr);
  unsigned char Buf[4] = {};
  char Line[8];
  EXPECT_EQ(Z().gzread(W, Buf, 4), -1);
  EXPECT_EQ(OurGetc(W), -1);
  EXPECT_EQ(Z().gzungetc('a', W), -1);
  EXPECT_EQ(Z().gzgets(W, Line, 8), nullptr);
  EXPECT_EQ(Z().gzrewind(W), -1);
  EXPECT_EQ(Z().gzclose_r(W), Z_STREAM_ERROR);  // and W stays open
  EXPECT_EQ(Z().gzwrite(W, "ok", 2), 2);
  ASSERT_EQ(Z().gzclose(W), Z_OK);
  gzFile R = Z().gzopen(F.c_str(), "rb");
  ASSERT_NE(R, nullptr);
  EXPECT_EQ(Z().gzwrite(R, Buf, 4), 0);
  EXPECT_EQ(Z().gzputc(R, 'a'), -1);
  EXPECT_EQ(Z().gzputs(R, "a"), -1);
  EXPECT_EQ(Z().gzprintf(R, "a"), Z_STREAM_ERROR);
  EXPECT_EQ(Z().gzflush(R, Z_SYNC_FLUSH), Z_STREAM_ERROR);
  EXPECT_EQ(Z().gzsetparams(R, 1, 0), Z_STREAM_ERROR);
  EXPECT_EQ(Z().gzclose_w(R), Z_STREAM_ERROR);
  EXPECT_EQ(Z().gzread(R, Buf, 4), 2);
  ASSERT_EQ(Z().gzclose(R), Z_OK);
  // A null file is refused by every call.
  EXPECT_EQ(Z().gzread(nullptr, Buf, 4), -1);
  EXPECT_EQ(Z().gzwrite(nullptr, Buf, 4), 0);
  EXPECT_EQ(Z().gzclose(nullptr), Z_STREAM_ERROR);
  EXPECT_EQ(Z().gzerror(nullptr, nullptr), nullptr);
  EXPECT_EQ(Z().gzseek(nullptr, 0, SEEK_SET), -1);
  EXPECT_EQ(Z().gztell(nullptr), -1);
  EXPECT_EQ(Z().gzeof(nullptr), 0);
  EXPECT_EQ(Z().gzbuffer(nullptr, 100), -1);
  EXPECT_EQ(Z().gzfread(Buf, 1, 4, nullptr), 0u);
}

TEST_F(GzFile, SizeOverflowsRefused) {
  std::string F = Path("v.gz");
  gzFile W = Z().gzopen(F.c_str(), "wb");
  unsigned char Buf[8] = {};
  EXPECT_EQ(Z().gzfwrite(Buf, SIZE_MAX / 2, 3, W), 0u);
  int Err = Z_OK;
  Z().gzerror(W, &Err);
  EXPECT_EQ(Err, Z_STREAM_ERROR);
  Z().gzclose(W);
  W = Z().gzopen(F.c_str(), "wb");
  EXPECT_EQ(Z().gzwrite(W, Buf, 0x80000000u), 0);
  Z().gzerror(W, &Err);
  EXPECT_NE(Err, Z_OK);
  Z().gzclose(W);
  W = Z().gzopen(F.c_str(), "wb");
  EXPECT_EQ(Z().gzfwrite(Buf, 2, 4, W), 4u);
  EXPECT_EQ(Z().gzfwrite(Buf, 0, 4, W), 0u);
  Z().gzclose(W);
  gzFile R = Z().gzopen(F.c_str(), "rb");
  unsigned char Big[16];
  EXPECT_EQ(Z().gzfread(Big, 3, 3, R), 2u);  // 8 bytes: two whole items
  EXPECT_EQ(Z().gzread(R, Buf, 0x80000000u), -1);
  Z().gzclose(R);
}

TEST_F(GzFile, DamagedInputIsReportedNotFollowed) {
  const Bytes A = zqtest::TextBytes(80000, 19);
  const Bytes Good = zqtest::ZlibEncode(A, 6, 31);
  struct Case {
    const char* Name;
    Bytes File;
  };
  Bytes BadCrc = Good;
  BadCrc[BadCrc.size() - 6] ^= 1;
  Bytes BadMethod = Good;
  BadMethod[2] = 7;
  Bytes Flipped = Good;
  for (size_t I = 20; I < Flipped.size(); I += 97) Flipped[I] ^= 0x5a;
  Bytes Noise = {31, 139, 8, 0, 0, 0, 0, 0, 0, 3};
  Bytes R = zqtest::RandomBytes(20000, 20);
  Noise.insert(Noise.end(), R.begin(), R.end());
  const Case Cases[] = {{"bad crc", BadCrc}, {"bad method", BadMethod}, {"flipped", Flipped}, {"noise", Noise}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string F = Path("bad.gz");
    zqtest::WriteFile(F, C.File);
    int Err = Z_OK;
    Bytes Back = ReadAllOurs(F, 4096, &Err);
    EXPECT_EQ(Err, Z_DATA_ERROR);
    EXPECT_LE(Back.size(), A.size());
    int SystemStatus = 0;
    ReadAllSystem(F, &SystemStatus);
    EXPECT_EQ(SystemStatus, -1);  // the system's zlib refuses it too
    gzFile G = Z().gzopen(F.c_str(), "rb");
    Bytes Buf(A.size() + 1);
    while (Z().gzread(G, Buf.data(), 1000) > 0) {
    }
    std::string Msg = Z().gzerror(G, &Err);
    EXPECT_EQ(Msg.rfind(F + ": ", 0), 0u) << Msg;
    EXPECT_EQ(Z().gzread(G, Buf.data(), 10), -1);  // stays refused
    EXPECT_EQ(OurGetc(G), -1);
    Z().gzclearerr(G);
    Z().gzerror(G, &Err);
    EXPECT_EQ(Err, Z_OK);
    EXPECT_EQ(Z().gzclose(G), Z_OK);
  }
}

TEST_F(GzFile, MutatedFilesAgreeWithTheSystem) {
  // Damaged files of every kind (bytes changed, cut, spliced): each read
  // ends without harm, and ours accepts exactly what the system's zlib
  // accepts, with the same data.
  const Bytes A = zqtest::TextBytes(40000, 23), B = zqtest::RunBytes(20000, 24);
  const Bytes Good = Concat(zqtest::ZlibEncode(A, 6, 31), zqtest::ZlibEncode(B, 1, 31));
  std::string F = Path("mut.gz");
  uint32_t Rng = 12345;
  auto Next = [&Rng](uint32_t Bound) {
    Rng = Rng * 1103515245u + 12345u;
    return (Rng >> 8) % Bound;
  };
  for (int Round = 0; Round < 300; ++Round) {
    Bytes File = Good;
    switch (Round % 3) {
      case 0:
        for (int K = 0; K < 1 + Round % 4; ++K) File[Next(static_cast<uint32_t>(File.size()))] ^= static_cast<uint8_t>(1 + Next(255));
        break;
      case 1:
        File.resize(Next(static_cast<uint32_t>(File.size())));
        break;
      case 2: {  // a stretch copied from elsewhere in the file
        size_t From = Next(static_cast<uint32_t>(File.size())), To = Next(static_cast<uint32_t>(File.size()));
        size_t N = std::min({size_t{1} + Next(300), File.size() - From, File.size() - To});
        std::memmove(File.data() + To, Good.data() + From, N);
        break;
      }
    }
    zqtest::WriteFile(F, File);
    int OurErr = Z_OK, CloseErr = Z_OK, SystemStatus = 0;
    Bytes Ours = ReadAllOurs(F, 5000, &OurErr, &CloseErr);
    Bytes Theirs = ReadAllSystem(F, &SystemStatus);
    bool OursOk = OurErr == Z_OK && CloseErr == Z_OK;
    SCOPED_TRACE(Round);
    EXPECT_LE(Ours.size(), 1032 * File.size());  // deflate's largest ratio
    if (SystemStatus == 0) {
      // The system's zlib read it all: a cut inside a member still shows
      // as Z_BUF_ERROR at close on both sides.
      EXPECT_EQ(Ours, Theirs);
      EXPECT_TRUE(OursOk || CloseErr == Z_BUF_ERROR) << OurErr;
    } else {
      EXPECT_FALSE(OursOk);
    }
  }
}

TEST_F(GzFile, WriteErrorsAreReported) {
  // A descriptor that cannot be written: the error comes back from the
  // write that reaches it, or at the latest from close.
  int Fd = open("/dev/full", O_WRONLY);
  if (Fd < 0) GTEST_SKIP() << "no /dev/full";
  gzFile G = Z().gzdopen(Fd, "wb");
  ASSERT_NE(G, nullptr);
  const Bytes A = zqtest::RandomBytes(100000, 21);
  Z().gzwrite(G, A.data(), static_cast<unsigned>(A.size()));
  int Err = Z_OK;
  Z().gzerror(G, &Err);
  EXPECT_EQ(Err, Z_ERRNO);
  EXPECT_EQ(Z().gzclose(G), Z_ERRNO);
}

}  // namespace
