#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "testutil.h"
#include "zqChunkInflateImpl.h"
#include "zqGZip.h"
#include "zqGZipIndex.h"
#include "zqGZipReadStream.h"
#include "zqParallelGZip.h"
#include "zqParallelGZipReader.h"
#include "zqZLibStreams.h"

using namespace zq;
using zqtest::Bytes;

namespace {

Bytes Contents(TMemoryStream& M) { return Bytes(M.Memory(), M.Memory() + M.Size()); }

// A member cut into blocks by the parallel writer: a mark about every 4 MiB.
Bytes Blocked(const Bytes& Data, int32_t Level = 1) {
  TMemoryStream Out;
  TzqParallelGZipDeflateStream W(&Out, Level, csDefault, 0, 2, 128 * 1024);
  for (size_t I = 0; I < Data.size(); I += 1 << 20)
    W.Write(Data.data() + I, static_cast<int32_t>(std::min<size_t>(1 << 20, Data.size() - I)));
  W.Finish();
  return Contents(Out);
}

// What a reader writes and how it ends (0: no error).
struct TResult {
  Bytes Out;
  int32_t Code = 0;
  int64_t Taken = 0;
  int64_t Unusable = 0;  // decoded ahead, but not where the chain arrived
  int64_t Cut = 0;       // taken over part way
};

// Threads 1 is the sequential reader itself. Held: the caller's thread
// waits for the workers, so that stretches are decoded ahead whatever the
// timing (which ones are taken over otherwise depends on it). Stopped: held,
// and every worker stops after two blocks, as when the caller's thread stops
// one part way; that part is taken over and the rest decoded by the caller's
// thread.
enum THold : uint8_t { Adaptive, Held, Stopped };
TResult Decode(const Bytes& In, int32_t Threads, size_t Piece = 65536, const TzqGZipIndex* Index = nullptr,
               THold Hold = Adaptive) {
  TResult R;
  TMemoryStream Out;
  {
    TzqParallelGZipInflateStream S(&Out, Threads);
    // Small chunks, so that inputs of a few MiB are cut into many.
    S.SetChunkSize(TzqParallelGZipInflateStream::MinChunkSize * 4);
    S.SetIndex(Index);
    S.SetWaitForWorkers(Hold != Adaptive, Hold == Stopped ? 2 : 0);
    R.Code = zqtest::ErrorCodeOf([&] {
      for (size_t I = 0; I < In.size(); I += Piece)
        S.Write(In.data() + I, static_cast<int32_t>(std::min(Piece, In.size() - I)));
      S.Finish();
    });
    R.Taken = S.ChunksTaken();
    R.Unusable = S.DecodeAheadStats().Unusable;
    R.Cut = S.DecodeAheadStats().Cut;
  }
  R.Out = Contents(Out);
  return R;
}

Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes All;
  for (const Bytes& P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

// After a flush (byte-aligned, between blocks), a second empty stored block:
// with the flush's own, the two make a mark. zlib writes nothing for a
// second flush with nothing new, so it goes in by hand.
void AddEmptyStoredBlock(z_stream& Z) {
  const uint8_t Empty[] = {0x00, 0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(Z.next_out, Empty, sizeof(Empty));
  Z.next_out += sizeof(Empty);
  Z.avail_out -= static_cast<uInt>(sizeof(Empty));
}

// A zlib-made gzip member that flushes twice in a row (the two empty stored
// blocks of a mark) and then refers back across them.
Bytes FalseMarkMember(const Bytes& Data) {
  z_stream Z{};
  deflateInit2(&Z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes Out(Data.size() * 2 + 4096);
  Z.next_out = Out.data();
  Z.avail_out = static_cast<uInt>(Out.size());
  for (int Round = 0; Round < 2; ++Round) {
    Z.next_in = const_cast<Bytef*>(Data.data());
    Z.avail_in = static_cast<uInt>(Data.size());
    deflate(&Z, Z_SYNC_FLUSH);
    AddEmptyStoredBlock(Z);
  }
  deflate(&Z, Z_FINISH);
  Out.resize(static_cast<size_t>(Z.next_out - Out.data()));
  deflateEnd(&Z);
  return Out;
}

// Members as bgzip writes them: Piece bytes of Data each, behind a header
// whose BC subfield states the member's size.
Bytes StatedSizeMembers(const Bytes& Data, size_t Piece) {
  Bytes All;
  for (size_t At = 0; At < Data.size(); At += Piece) {
    const Bytes Part(Data.begin() + static_cast<ptrdiff_t>(At),
                     Data.begin() + static_cast<ptrdiff_t>(std::min(At + Piece, Data.size())));
    const Bytes Raw = zqtest::ZlibEncode(Part, 6, -15);
    const size_t Size = 18 + Raw.size() + 8;
    const uint8_t Header[18] = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 6, 0, 'B', 'C', 2, 0,
                                static_cast<uint8_t>((Size - 1) & 0xFF), static_cast<uint8_t>((Size - 1) >> 8)};
    All.insert(All.end(), Header, Header + sizeof(Header));
    All.insert(All.end(), Raw.begin(), Raw.end());
    const auto Crc = static_cast<uint32_t>(crc32(0, Part.data(), static_cast<uInt>(Part.size())));
    const auto Length = static_cast<uint32_t>(Part.size());
    for (uint32_t V : {Crc, Length})
      for (int K = 0; K < 4; ++K) All.push_back(static_cast<uint8_t>(V >> (8 * K)));
  }
  return All;
}

}  // namespace

// Whatever the member and however it is split, the bytes and the ending
// are the sequential reader's; the blocked members are decoded in parallel.
TEST(ParallelGZipReader, SameAsTheSequentialReader) {
  const Bytes Text = zqtest::TextBytes(14 << 20, 3);
  const Bytes Noise = zqtest::RandomBytes(9 << 20, 4);
  const Bytes Zeros(40 << 20, 0);
  const Bytes Small = zqtest::TextBytes(5000, 5);
  struct {
    const char* Name;
    Bytes In;
    bool Parallel;
  } Cases[] = {
      {"blocked text", Blocked(Text), true},
      {"blocked noise", Blocked(Noise), true},
      {"blocked zeros", Blocked(Zeros), true},
      {"blocked stored", Blocked(Text, 0), true},
      {"gzip -6", zqtest::ZlibEncode(Text, 6, 31), true},
      {"gzip -1", zqtest::ZlibEncode(Text, 1, 31), true},
      {"gzip -9 of noise and text", zqtest::ZlibEncode(Cat({Noise, Text}), 9, 31), true},
      {"stored blocks only", zqtest::ZlibEncode(Noise, 0, 31), true},
      // No block with dynamic codes or stored bytes to find: the chain
      // decodes it, at the sequential reader's pace.
      {"fixed codes only", zqtest::ZlibEncode(Text, 6, 31, Z_FIXED), false},
      {"gzip -6 members mixed with blocked ones",
       Cat({zqtest::ZlibEncode(Text, 6, 31), Blocked(Noise), zqtest::ZlibEncode(Text, 1, 31)}), true},
      {"two members and trailing bytes",
       Cat({Blocked(Text), zqtest::ZlibEncode(Small, 9, 31), Blocked(Noise), Bytes{0, 0, 0}}), true},
      {"false marks, references across them", FalseMarkMember(Text), false},
      {"empty", {}, false},
  };
  for (const auto& C : Cases) {
    const TResult Want = Decode(C.In, 1);
    EXPECT_EQ(Want.Code, 0) << C.Name;
    for (int32_t Threads : {2, 3, 8}) {
      for (size_t Piece : {size_t(65536), size_t(1000003)}) {
        for (THold Hold : {Adaptive, Held, Stopped}) {
          const TResult Got = Decode(C.In, Threads, Piece, nullptr, Hold);
          EXPECT_EQ(Got.Code, Want.Code) << C.Name << " threads " << Threads;
          EXPECT_TRUE(Got.Out == Want.Out) << C.Name << " threads " << Threads << " piece " << Piece << " held " << Hold;
          // With the workers waited for, the members that can be cut are
          // decoded ahead, and stopped workers' parts are taken over.
          if (Hold != Adaptive && C.Parallel) {
            EXPECT_GT(Got.Taken, 0) << C.Name << " threads " << Threads << " piece " << Piece;
          }
          if (Hold == Stopped && C.Parallel) {
            EXPECT_GT(Got.Cut, 0) << C.Name << " threads " << Threads << " piece " << Piece;
          }
        }
      }
    }
  }
}

// Damage anywhere, and input cut anywhere: the same bytes written and the
// same error as with one thread.
TEST(ParallelGZipReader, DamageEndsWhereTheSequentialReaderEnds) {
  const Bytes Text = zqtest::TextBytes(18 << 20, 6);
  // Members smaller and bigger than a stretch, whose last blocks and
  // trailers the caller's thread meets as it decodes ahead of the chain.
  Bytes Members;
  for (size_t At = 0, I = 0; At < Text.size(); ++I) {
    const size_t N = std::min(Text.size() - At, size_t{1} << (I % 3 == 2 ? 23 : 20));
    const Bytes Member = zqtest::ZlibEncode(
        Bytes(Text.begin() + static_cast<ptrdiff_t>(At), Text.begin() + static_cast<ptrdiff_t>(At + N)), 6, 31);
    Members.insert(Members.end(), Member.begin(), Member.end());
    At += N;
  }
  // And small members that state their sizes, decoded by workers in runs.
  for (const Bytes& Good : {Blocked(Text), zqtest::ZlibEncode(Text, 6, 31), Members, StatedSizeMembers(Text, 48 << 10)})
  for (int I = 1; I <= 24; ++I) {
    const size_t At = Good.size() * static_cast<size_t>(I) / 25 + static_cast<size_t>(I) * 7919 % 4096;
    Bytes Flipped = Good;
    Flipped[At] ^= static_cast<uint8_t>(1 << (I % 8));
    const Bytes Cut(Good.begin(), Good.begin() + static_cast<ptrdiff_t>(At));
    for (const Bytes* In : {static_cast<const Bytes*>(&Flipped), &Cut}) {
      const TResult Want = Decode(*In, 1);
      for (THold Hold : {Adaptive, Held, Stopped}) {
        const TResult Got = Decode(*In, 2, 65536, nullptr, Hold);
        EXPECT_EQ(Got.Code, Want.Code) << "at " << At;
        EXPECT_TRUE(Got.Out == Want.Out) << "at " << At << ": " << Got.Out.size() << " bytes, not " << Want.Out.size();
      }
    }
  }
}

// Replacing markers: the kernel the processor runs gives the portable
// kernel's bytes, and both the table's, for markers anywhere from none to
// every symbol, at every length around the kernels' steps.
TEST(ParallelGZipReader, MarkerKernelsAgree) {
  std::vector<uint8_t> Table(ResolveTableSize, 0);
  for (size_t S = 0; S < 256; ++S) Table[S] = static_cast<uint8_t>(S);
  const Bytes Window = zqtest::RandomBytes(32768, 31);
  std::copy(Window.begin(), Window.end(), Table.begin() + Marker);
  const Bytes Noise = zqtest::RandomBytes(4 * 70000, 32);
  for (uint32_t Per1024 : {0u, 1u, 256u, 1024u}) {
    std::vector<uint16_t> Symbols(70000);
    for (size_t I = 0; I < Symbols.size(); ++I) {
      const uint32_t R = Noise[4 * I] | Noise[4 * I + 1] << 8 | Noise[4 * I + 2] << 16;
      Symbols[I] = (R >> 10) % 1024 < Per1024 ? static_cast<uint16_t>(Marker + (R & 0x7FFF))
                                                : static_cast<uint16_t>(Noise[4 * I + 3]);
    }
    // The last symbol is the highest marker, at the table's last entry.
    Symbols.back() = 0xFFFF;
    for (size_t N = 0; N <= Symbols.size(); N = N < 140 ? N + 1 : N * 3 + 7) {
      if (N > Symbols.size()) N = Symbols.size();
      const uint16_t* From = Symbols.data() + (Symbols.size() - N);
      Bytes Want(N), Plain(N + 1, 0xA5), Fast(N + 1, 0xA5);
      for (size_t I = 0; I < N; ++I) Want[I] = Table[From[I]];
      ResolveSymbolsPlain(Table.data(), From, Plain.data(), static_cast<int64_t>(N));
      ResolveSymbols(Table.data(), From, Fast.data(), static_cast<int64_t>(N));
      EXPECT_TRUE(std::equal(Want.begin(), Want.end(), Plain.begin())) << Per1024 << " " << N;
      EXPECT_TRUE(std::equal(Want.begin(), Want.end(), Fast.begin())) << Per1024 << " " << N;
      // Nothing written past the end.
      EXPECT_EQ(Plain[N], 0xA5);
      EXPECT_EQ(Fast[N], 0xA5);
      if (N == Symbols.size()) break;
    }
  }
}

// Each input at 2 and 3 threads, adaptive and held: the sequential
// reader's bytes and error.
template <size_t N>
void ExpectSameAsSequential(const Bytes (&Cases)[N]) {
  for (size_t I = 0; I < N; ++I) {
    const TResult Want = Decode(Cases[I], 1);
    for (int32_t Threads : {2, 3}) {
      for (THold Hold : {Adaptive, Held}) {
        const TResult Got = Decode(Cases[I], Threads, 65536, nullptr, Hold);
        EXPECT_EQ(Got.Code, Want.Code) << "case " << I;
        EXPECT_TRUE(Got.Out == Want.Out) << "case " << I << ": " << Got.Out.size() << " bytes, not " << Want.Out.size();
      }
    }
  }
}

// Members as most writers make them, which state no size: Piece bytes of
// Data each, at Level.
Bytes SmallMembers(const Bytes& Data, size_t Piece, int Level = 6) {
  Bytes All;
  for (size_t At = 0; At < Data.size(); At += Piece) {
    const Bytes Member = zqtest::ZlibEncode(
        Bytes(Data.begin() + static_cast<ptrdiff_t>(At),
              Data.begin() + static_cast<ptrdiff_t>(std::min(At + Piece, Data.size()))),
        Level, 31);
    All.insert(All.end(), Member.begin(), Member.end());
  }
  return All;
}

// Runs of small members that state no size begin at gzip magics and are
// decoded by workers. Magics inside the data (stored bytes that hold them),
// a big member among the small ones, damage, a cut and other data after
// them: the bytes and the ending are the sequential reader's.
TEST(ParallelGZipReader, RunsOfMembersFoundByTheirMagic) {
  const Bytes Text = zqtest::TextBytes(6 << 20, 23);
  const Bytes Plain = SmallMembers(Text, 40 << 10);
  Bytes Magics = zqtest::TextBytes(3 << 20, 24);
  for (size_t At = 500; At + 3 < Magics.size(); At += 997) {
    Magics[At] = 0x1F;
    Magics[At + 1] = 0x8B;
    Magics[At + 2] = 8;
  }
  Bytes Flipped = Plain;
  Flipped[Plain.size() / 2] ^= 0x10;
  const Bytes Cases[] = {
      Plain,
      SmallMembers(Magics, 40 << 10, 0),
      Cat({SmallMembers(Text, 40 << 10), zqtest::ZlibEncode(zqtest::TextBytes(5 << 20, 25), 6, 31), Plain}),
      Flipped,
      Bytes(Plain.begin(), Plain.begin() + static_cast<ptrdiff_t>(Plain.size() * 2 / 3)),
      Cat({Plain, Bytes{0x1F, 0x8B, 8, 0, 'x'}}),
  };
  ExpectSameAsSequential(Cases);
  EXPECT_EQ(Decode(Plain, 1).Out, Text);
  EXPECT_GT(Decode(Plain, 2, 65536, nullptr, Held).Taken, 0);
}

// Runs of members that state their sizes are decoded by workers; where a
// stated size is wrong, or other data follows the members, the bytes and
// the ending are still the sequential reader's.
TEST(ParallelGZipReader, RunsOfMembersThatStateTheirSizes) {
  const Bytes Text = zqtest::TextBytes(6 << 20, 21);
  const Bytes Good = StatedSizeMembers(Text, 48 << 10);
  // Offsets of the members' BSIZE fields.
  std::vector<size_t> Sizes;
  for (size_t At = 0; At + 18 <= Good.size();) {
    Sizes.push_back(At + 16);
    At += static_cast<size_t>(Good[At + 16] | (Good[At + 17] << 8)) + 1;
  }
  ASSERT_GT(Sizes.size(), 100u);
  auto StatedAs = [&](size_t Member, int Delta) {
    Bytes In = Good;
    const int Stated = (In[Sizes[Member]] | (In[Sizes[Member] + 1] << 8)) + Delta;
    In[Sizes[Member]] = static_cast<uint8_t>(Stated & 0xFF);
    In[Sizes[Member] + 1] = static_cast<uint8_t>((Stated >> 8) & 0xFF);
    return In;
  };
  const Bytes Plain = zqtest::ZlibEncode(zqtest::TextBytes(100000, 22), 6, 31);
  const size_t Middle = Sizes[Sizes.size() / 2] - 16;
  const Bytes Cases[] = {
      Good,
      Cat({Good, Bytes{'j', 'u', 'n', 'k'}}),
      Cat({Good, Bytes(1000, 0)}),
      // Runs begin after two small members: wrong sizes where they begin,
      // and further on.
      StatedAs(2, 1),
      StatedAs(2, -1),
      StatedAs(2, 5000),
      StatedAs(10, 1),
      StatedAs(Sizes.size() / 2, -1),
      StatedAs(Sizes.size() / 2, 5000),
      StatedAs(Sizes.size() - 1, 1),
      // A member that states no size among them.
      Cat({Bytes(Good.begin(), Good.begin() + static_cast<ptrdiff_t>(Middle)), Plain,
           Bytes(Good.begin() + static_cast<ptrdiff_t>(Middle), Good.end())}),
      // Members that expand 500 times: runs are cut by their output.
      StatedSizeMembers(Bytes(24 << 20, 'z'), 60 << 10),
  };
  ExpectSameAsSequential(Cases);
  EXPECT_EQ(Decode(Good, 1).Out, Text);
  EXPECT_GT(Decode(Good, 2, 65536, nullptr, Held).Taken, 0);
}

// What is held stays bounded: a member with one early mark (a double
// flush) and no later one, written all but its last byte, has been decoded
// most of the way before the end arrives.
TEST(ParallelGZipReader, DecodesAsTheInputArrives) {
  const Bytes Text = zqtest::TextBytes(200000, 15);
  const Bytes Noise = zqtest::RandomBytes(40 << 20, 16);
  z_stream Z{};
  deflateInit2(&Z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes Gz(Noise.size() + Text.size() + (1 << 20));
  Z.next_out = Gz.data();
  Z.avail_out = static_cast<uInt>(Gz.size());
  Z.next_in = const_cast<Bytef*>(Text.data());
  Z.avail_in = static_cast<uInt>(Text.size());
  deflate(&Z, Z_SYNC_FLUSH);
  AddEmptyStoredBlock(Z);
  Z.next_in = const_cast<Bytef*>(Noise.data());
  Z.avail_in = static_cast<uInt>(Noise.size());
  deflate(&Z, Z_FINISH);
  Gz.resize(static_cast<size_t>(Z.next_out - Gz.data()));
  deflateEnd(&Z);
  const uint8_t Mark[] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  ASSERT_NE(std::search(Gz.begin(), Gz.end(), Mark, Mark + sizeof(Mark)), Gz.end());
  TMemoryStream Out;
  TzqParallelGZipInflateStream S(&Out, 2);
  for (size_t I = 0; I + 1 < Gz.size(); I += 1 << 20)
    S.Write(Gz.data() + I, static_cast<int32_t>(std::min<size_t>(1 << 20, Gz.size() - 1 - I)));
  EXPECT_GT(Out.Size(), static_cast<int64_t>(Noise.size() / 2));
  S.Write(Gz.data() + Gz.size() - 1, 1);
  S.Finish();
  EXPECT_TRUE(Contents(Out) == Cat({Text, Noise}));
}

// Members the other tools write: pigz with independent blocks carries the
// same marks; the others are cut where blocks are found. Each is decoded in
// parallel, to the original bytes.
TEST(ParallelGZipReader, MembersFromOtherTools) {
  const std::string Dir = zqtest::TempDir();
  const Bytes Data = Cat({zqtest::TextBytes(12 << 20, 7), zqtest::RandomBytes(1 << 20, 9), zqtest::TextBytes(3 << 20, 10)});
  zqtest::WriteFile(Dir + "/in", Data);
  struct {
    const char* Tool;
    const char* Command;
    bool Parallel;
  } Cases[] = {
      {"pigz", "pigz -i -p 2 -c", true},
      {"pigz", "pigz -6 -p 2 -c", true},
      {"gzip", "gzip -1 -c", true},
      {"gzip", "gzip -9 -c", true},
      // One block of fixed codes as big as the input: nothing to cut.
      {"igzip", "igzip -0 -c", false},
      {"igzip", "igzip -3 -c", true},
      {"libdeflate-gzip", "libdeflate-gzip -1 -c", true},
      {"libdeflate-gzip", "libdeflate-gzip -12 -c", true},
      // Members of 64 KiB of input each, which state their sizes: decoded
      // by workers in runs of whole members.
      {"bgzip", "bgzip -c", true},
  };
  for (const auto& C : Cases) {
    if (zqtest::Shell(std::string("command -v ") + C.Tool + " > /dev/null") != 0) continue;
    ASSERT_EQ(zqtest::Shell(std::string(C.Command) + " < '" + Dir + "/in' > '" + Dir + "/in.gz'"), 0) << C.Command;
    const Bytes Gz = zqtest::ReadFile(Dir + "/in.gz");
    for (int32_t Threads : {2, 4}) {
      for (THold Hold : {Adaptive, Held, Stopped}) {
        const TResult Got = Decode(Gz, Threads, 65536, nullptr, Hold);
        EXPECT_EQ(Got.Code, 0) << C.Command;
        EXPECT_TRUE(Got.Out == Data) << C.Command << " held " << Hold;
        if (Hold != Adaptive && C.Parallel) {
          EXPECT_GT(Got.Taken, 0) << C.Command << " threads " << Threads;
        }
      }
    }
  }
  std::filesystem::remove_all(Dir);
}

// A zlib member flushed every 128 KiB of input, as pigz writes its members:
// an empty stored block after each flush.
Bytes FlushedMember(const Bytes& Data) {
  z_stream Z{};
  deflateInit2(&Z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes Out(Data.size() + Data.size() / 8 + 65536);
  Z.next_out = Out.data();
  Z.avail_out = static_cast<uInt>(Out.size());
  for (size_t Pos = 0; Pos < Data.size();) {
    const size_t N = std::min<size_t>(128 * 1024, Data.size() - Pos);
    Z.next_in = const_cast<Bytef*>(Data.data() + Pos);
    Z.avail_in = static_cast<uInt>(N);
    Pos += N;
    deflate(&Z, Pos == Data.size() ? Z_FINISH : Z_SYNC_FLUSH);
  }
  Out.resize(static_cast<size_t>(Z.next_out - Out.data()));
  deflateEnd(&Z);
  return Out;
}

// The search for a block start may find an empty stored block's header a
// few bits before the block end the chain arrives at (zero bits that end
// the block before it read as the header's): both read the same length at
// the same byte, so the stretch is taken over all the same. With the
// workers waited for, every stretch cut ahead of a flushed member is.
TEST(ParallelGZipReader, TakesOverStretchesThatStartAtFlushes) {
  const Bytes Text = zqtest::TextBytes(16 << 20, 17);
  const Bytes Gz = FlushedMember(Text);
  for (int32_t Threads : {2, 3}) {
    const TResult Got = Decode(Gz, Threads, 65536, nullptr, Held);
    EXPECT_EQ(Got.Code, 0);
    EXPECT_TRUE(Got.Out == Text) << Threads;
    EXPECT_GT(Got.Taken, 0) << Threads;
    EXPECT_EQ(Got.Unusable, 0) << Threads;
  }
}

// The library's threads leave asynchronous signals to the program's own:
// a handler run on one of them could find what the program publishes for
// it half-updated (the tool blocks signals while it renames its output).
TEST(ParallelGZipReader, ThreadsTakeNoSignals) {
  const Bytes Text = zqtest::TextBytes(12 << 20, 23);
  const Bytes Gz = Blocked(Text);
  // Looks at the other threads each time decoded bytes arrive.
  struct TWatch : TStream {
    int Threads = 0, OpenToInt = 0, OpenToTerm = 0;
    int32_t Read(void*, int32_t) override { return 0; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    int32_t Write(const void*, int32_t Count) override {
      const zqtest::TOtherThreads Int = zqtest::OtherThreads(SIGINT), Term = zqtest::OtherThreads(SIGTERM);
      Threads = std::max(Threads, Int.Count);
      OpenToInt += Int.OpenTo;
      OpenToTerm += Term.OpenTo;
      return Count;
    }
  };
  TWatch Watch;
  {
    TzqParallelGZipInflateStream S(&Watch, 3);
    S.SetChunkSize(TzqParallelGZipInflateStream::MinChunkSize * 4);
    S.SetWaitForWorkers(true);
    for (size_t I = 0; I < Gz.size(); I += 1 << 20)
      S.Write(Gz.data() + I, static_cast<int32_t>(std::min<size_t>(1 << 20, Gz.size() - I)));
    S.Finish();
    EXPECT_GT(S.ChunksTaken(), 0);
  }
  // The pull reader's thread, which reads ahead and runs the workers.
  TMemoryStream Source;
  Source.Write(Gz.data(), static_cast<int32_t>(Gz.size()));
  Source.SetPosition(0);
  TzqGZipReadStream R(&Source);
  R.SetThreads(2);
  Bytes Some(1 << 20);
  R.Read(Some.data(), static_cast<int32_t>(Some.size()));
  Watch.Write(nullptr, 0);
  if (zqtest::OtherThreads(SIGINT).Count < 0) GTEST_SKIP() << "no way to see other threads' signal masks here";
  EXPECT_GT(Watch.Threads, 0);
  EXPECT_EQ(Watch.OpenToInt, 0);
  EXPECT_EQ(Watch.OpenToTerm, 0);
}

void BuildIndex(TzqGZipIndex& Index, const Bytes& Gz, int64_t Spacing) {
  TMemoryStream Src;
  Src.Write(Gz.data(), static_cast<int32_t>(Gz.size()));
  Src.SetPosition(0);
  Index.Build(&Src, Spacing);
}

// Given an index, stretches start at its points with its histories; given
// the index of other data, the result is still exactly the sequential
// reader's.
TEST(ParallelGZipReader, StartsAtIndexPoints) {
  const Bytes Text = zqtest::TextBytes(12 << 20, 11);
  const Bytes Gz = Cat({zqtest::ZlibEncode(Text, 6, 31), zqtest::ZlibEncode(Text, 1, 31)});
  TzqGZipIndex Own, Foreign;
  BuildIndex(Own, Gz, 256 * 1024);
  // Same shape, other bytes: its points are not this data's boundaries, or
  // its histories are wrong for them.
  BuildIndex(Foreign,
             Cat({zqtest::ZlibEncode(zqtest::TextBytes(12 << 20, 12), 6, 31), zqtest::ZlibEncode(Text, 1, 31)}),
             256 * 1024);
  // This data's points, with histories altered (the file's checksum made
  // to agree): stretches decoded from them must not be used.
  TzqGZipIndex Altered;
  {
    TMemoryStream Saved;
    Own.SaveToStream(&Saved);
    Bytes File(static_cast<const uint8_t*>(Saved.Memory()), static_cast<const uint8_t*>(Saved.Memory()) + Saved.Size());
    const size_t Histories = 64 + static_cast<size_t>(Own.Count()) * 56;
    for (size_t I = 1; I < 40; ++I) File[Histories + (File.size() - 4 - Histories) * I / 40] ^= 0x04;
    const auto Crc = static_cast<uint32_t>(crc32(0, File.data(), static_cast<uInt>(File.size() - 4)));
    for (int K = 0; K < 4; ++K) File[File.size() - 4 + static_cast<size_t>(K)] = static_cast<uint8_t>(Crc >> (8 * K));
    TMemoryStream Load;
    Load.Write(File.data(), static_cast<int32_t>(File.size()));
    Load.SetPosition(0);
    Altered.LoadFromStream(&Load);
  }
  // An altered history is refused by its CRC, or (were it not) differs.
  int32_t Differ = 0;
  for (int32_t I = 0; I < Own.Count(); ++I) {
    Bytes A(32768), B(32768);
    Own.GetHistory(I, A.data());
    try {
      Altered.GetHistory(I, B.data());
      Differ += A != B;
    } catch (const EzqGZipIndexError&) {
      ++Differ;
    }
  }
  ASSERT_GT(Differ, 0);
  Bytes Damaged = Gz;
  Damaged[Damaged.size() / 3] ^= 0x10;
  const TResult Want = Decode(Gz, 1);
  ASSERT_EQ(Want.Code, 0);
  for (int32_t Threads : {2, 4}) {
    const TResult Got = Decode(Gz, Threads, 1 << 20, &Own);
    EXPECT_EQ(Got.Code, 0);
    EXPECT_TRUE(Got.Out == Want.Out) << Threads;
    // With the workers waited for, stretches from the index's points are
    // taken over.
    const TResult Ahead = Decode(Gz, Threads, 1 << 20, &Own, Held);
    EXPECT_EQ(Ahead.Code, 0);
    EXPECT_TRUE(Ahead.Out == Want.Out) << Threads;
    EXPECT_GT(Ahead.Taken, 0) << Threads;
    for (const TzqGZipIndex* Wrong : {&Foreign, &Altered}) {
      const TResult Other = Decode(Gz, Threads, 1 << 20, Wrong);
      EXPECT_EQ(Other.Code, 0);
      EXPECT_TRUE(Other.Out == Want.Out) << Threads;
    }
    const TResult Bad = Decode(Damaged, Threads, 1 << 20, &Own);
    const TResult BadWant = Decode(Damaged, 1);
    EXPECT_EQ(Bad.Code, BadWant.Code);
    EXPECT_TRUE(Bad.Out == BadWant.Out) << Threads;
  }
}

// The index the reader leaves behind reads like Build's: the same bytes at
// any offset, across members, for any thread count (one included); after
// an error it is empty.
TEST(ParallelGZipReader, LeavesAnIndexBehind) {
  const Bytes Text = zqtest::TextBytes(10 << 20, 13);
  const Bytes Noise = zqtest::RandomBytes(1 << 20, 14);
  const Bytes Gz = Cat({zqtest::ZlibEncode(Text, 6, 31), Blocked(Noise), zqtest::ZlibEncode(Text, 1, 31), Bytes{0, 0}});
  const Bytes Data = Cat({Text, Noise, Text});
  TMemoryStream Src;
  Src.Write(Gz.data(), static_cast<int32_t>(Gz.size()));
  TzqGZipIndex Built;
  Src.SetPosition(0);
  Built.Build(&Src, 256 * 1024);
  for (int32_t Threads : {1, 2, 4}) {
    TzqGZipIndex Left;
    TMemoryStream Out;
    {
      TzqParallelGZipInflateStream S(&Out, Threads);
      S.SetChunkSize(TzqParallelGZipInflateStream::MinChunkSize * 4);
      S.SetIndexOutput(&Left, 256 * 1024);
      for (size_t I = 0; I < Gz.size(); I += 100000)
        S.Write(Gz.data() + I, static_cast<int32_t>(std::min<size_t>(100000, Gz.size() - I)));
      S.Finish();
    }
    ASSERT_TRUE(Contents(Out) == Data);
    EXPECT_EQ(Left.UncompressedSize(), Built.UncompressedSize());
    EXPECT_EQ(Left.MemberCount(), 3);
    EXPECT_GT(Left.Count(), 10) << Threads;
    // Through a save and a load, as a file would go.
    TMemoryStream Saved;
    Left.SaveToStream(&Saved);
    Saved.SetPosition(0);
    TzqGZipIndex Loaded;
    Loaded.LoadFromStream(&Saved);
    Src.SetPosition(0);
    Loaded.CheckSource(&Src);
    uint32_t Seed = 77;
    for (int K = 0; K < 40; ++K) {
      Seed = Seed * 1103515245u + 12345u;
      const int64_t At = K == 0 ? static_cast<int64_t>(Data.size()) - 3000 : (Seed >> 4) % Data.size();
      Bytes Got(5000);
      Src.SetPosition(0);
      TzqGZipReadStream R(&Src, &Loaded);
      R.Seek(At, soBeginning);
      int32_t N = 0;
      while (N < 5000) {
        const int32_t M = R.Read(Got.data() + N, 5000 - N);
        if (M == 0) break;
        N += M;
      }
      const auto Want = static_cast<int32_t>(std::min<int64_t>(5000, static_cast<int64_t>(Data.size()) - At));
      ASSERT_EQ(N, Want) << At;
      EXPECT_TRUE(std::equal(Got.begin(), Got.begin() + N, Data.begin() + At)) << Threads << " at " << At;
    }
  }
  // Damage: an error, and nothing left behind.
  Bytes Damaged = Gz;
  Damaged[Damaged.size() / 4] ^= 0x20;
  TzqGZipIndex Left;
  TMemoryStream Out;
  TzqParallelGZipInflateStream S(&Out, 2);
  S.SetIndexOutput(&Left, 256 * 1024);
  EXPECT_NE(zqtest::ErrorCodeOf([&] {
              S.Write(Damaged.data(), static_cast<int32_t>(Damaged.size()));
              S.Finish();
            }),
            0);
  EXPECT_EQ(Left.Count(), 0);
}

// The component decodes on its threads with the same result.
TEST(ParallelGZipReader, ComponentUncompressUsesTheThreads) {
  // Long enough that the component uses the threads at all.
  const Bytes Data = Cat({zqtest::TextBytes(6 << 20, 8),
                          zqtest::RandomBytes(TzqParallelGZipInflateStream::MinThreadedInput, 9)});
  const Bytes Gz = Blocked(Data);
  for (int32_t Threads : {0, 1, 2, 4}) {
    TMemoryStream Src, Out;
    Src.Write(Gz.data(), static_cast<int32_t>(Gz.size()));
    Src.SetPosition(0);
    TzqGZip G(nullptr);
    G.SetThreads(Threads);
    G.Uncompress(&Src, &Out);
    EXPECT_TRUE(Contents(Out) == Data) << Threads;
  }
  TMemoryStream Out;
  EXPECT_ZQ_ERROR(TzqParallelGZipInflateStream(&Out, -1), -106);
  EXPECT_ZQ_ERROR(TzqParallelGZipInflateStream(nullptr, 2), -106);
  TzqParallelGZipInflateStream S(&Out, 2);
  EXPECT_ZQ_ERROR(S.SetChunkSize(TzqParallelGZipInflateStream::MinChunkSize - 1), -106);
  EXPECT_ZQ_ERROR(S.SetChunkSize(TzqParallelGZipInflateStream::MaxChunkSize + 1), -106);
  const uint8_t Byte = 0x1F;
  S.Write(&Byte, 1);
  EXPECT_ZQ_ERROR(S.SetChunkSize(TzqParallelGZipInflateStream::MinChunkSize), -109);
}
