#include <gtest/gtest.h>
#include <signal.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "testutil.h"
#include "zqChecksum.h"
#include "zqDeflate.h"
#include "zqGZip.h"
#include "zqGZipIndex.h"
#include "zqGZipReadStream.h"
#include "zqParallelGZip.h"
#include "zqParallelGZipReader.h"
#include "zqZLibStreams.h"

using namespace zq;
using zqtest::Bytes;

// ------------------------------------------------------------ counting the heap

// Every operator new of this program goes through here, so a test can see
// the most bytes the heap held at once while the code under test ran.
namespace {

std::atomic<int64_t> HeapLive{0};
std::atomic<int64_t> HeapPeak{0};

void* CountedAllocate(size_t N) {
  void* P = std::malloc(N == 0 ? 1 : N);
  if (!P) throw std::bad_alloc();
  const auto Size = static_cast<int64_t>(malloc_usable_size(P));
  const int64_t Now = HeapLive.fetch_add(Size) + Size;
  int64_t Peak = HeapPeak.load();
  while (Now > Peak && !HeapPeak.compare_exchange_weak(Peak, Now)) {
  }
  return P;
}

void CountedFree(void* P) noexcept {
  if (!P) return;
  HeapLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(P)));
  std::free(P);
}

// The most bytes the heap held at once while F ran, beyond what it held
// before.
int64_t PeakHeapGrowth(const std::function<void()>& F) {
  const int64_t Before = HeapLive.load();
  HeapPeak.store(Before);
  F();
  return HeapPeak.load() - Before;
}

}  // namespace

void* operator new(size_t N) { return CountedAllocate(N); }
void* operator new[](size_t N) { return CountedAllocate(N); }
void operator delete(void* P) noexcept { CountedFree(P); }
void operator delete[](void* P) noexcept { CountedFree(P); }
void operator delete(void* P, size_t) noexcept { CountedFree(P); }
void operator delete[](void* P, size_t) noexcept { CountedFree(P); }

namespace {

constexpr int32_t KiB = 1024;

Bytes Contents(TMemoryStream& M) { return Bytes(M.Memory(), M.Memory() + M.Size()); }

struct TzqParallelOptions {
  int32_t Level = 6;
  int32_t Threads = 1;
  int32_t BlockSize = TzqParallelGZipDeflateStream::DefaultBlockSize;
  TzqCompressionStrategy Strategy = csDefault;
  int32_t Flags = 0;
  // Writes cycle through these sizes (0: the whole input at once).
  std::vector<size_t> Pieces = {0};
};

Bytes ParallelGZip(const Bytes& In, const TzqParallelOptions& O = {}) {
  TMemoryStream Out;
  TzqParallelGZipDeflateStream S(&Out, O.Level, O.Strategy, O.Flags, O.Threads, O.BlockSize);
  size_t Pos = 0;
  for (size_t I = 0; Pos < In.size(); ++I) {
    const size_t Piece = O.Pieces[I % O.Pieces.size()];
    const size_t N = std::min(Piece == 0 ? In.size() : Piece, In.size() - Pos);
    EXPECT_EQ(S.Write(In.data() + Pos, static_cast<int32_t>(N)), static_cast<int32_t>(N));
    Pos += N;
  }
  S.Finish();
  return Contents(Out);
}

Bytes OurGunzip(const Bytes& Gz) {
  TMemoryStream Out;
  TzqGZipInflateStream S(&Out);
  S.Write(Gz.data(), static_cast<int32_t>(Gz.size()));
  S.Finish();
  EXPECT_EQ(S.MemberCount(), 1);
  return Contents(Out);
}

int32_t ErrorCodeOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const EzqZLibError& E) {
    return E.ErrorCode();
  }
  return 0;
}

// Several MiB of text and binary from the corpus, or generated text when the
// corpus is missing.
Bytes CorpusMix() {
  Bytes Mix = zqtest::CorpusBytes("bible.txt", 1500 * KiB);
  const Bytes Elf = zqtest::CorpusBytes("gdb-x86_64.elf", 1500 * KiB);
  Mix.insert(Mix.end(), Elf.begin(), Elf.end());
  if (Mix.empty()) Mix = zqtest::TextBytes(3000 * KiB, 71);
  return Mix;
}

// The member that the format prescribes, built block by block with a
// deflater of its own: every block compressed with the 32 KiB before it as
// history, flushed to a byte boundary, the last one final.
Bytes BlockByBlock(const Bytes& In, int32_t Level, int32_t BlockSize) {
  Bytes M = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0};
  TzqByteArray Out(4 * BlockSize);
  size_t Begin = 0;
  do {
    const size_t End = std::min(In.size(), Begin + static_cast<size_t>(BlockSize));
    TzqDeflater D(Level, true);
    const size_t History = std::min<size_t>(Begin, 32 * KiB);
    if (History > 0) D.SetDictionary(In.data(), static_cast<int32_t>(Begin - History), static_cast<int32_t>(History));
    D.SetInput(In.data(), static_cast<int32_t>(Begin), static_cast<int32_t>(End - Begin));
    if (End == In.size()) D.Finish();
    else D.Flush();
    const int32_t N = D.Deflate(Out, 0, Out.Length());
    M.insert(M.end(), Out.data(), Out.data() + N);
    Begin = End;
  } while (Begin < In.size());
  const uint32_t Crc = Crc32Update(0, In.data(), In.size());
  const uint32_t Size = static_cast<uint32_t>(In.size());
  for (uint32_t V : {Crc, Size})
    for (int Shift = 0; Shift < 32; Shift += 8) M.push_back(static_cast<uint8_t>(V >> Shift));
  return M;
}

// A destination that decodes the member with zlib as it arrives, so that a
// long one is checked without being kept.
class TInflatingSink : public TStream {
public:
  TInflatingSink() { inflateInit2(&FZ, 31); }
  ~TInflatingSink() override { inflateEnd(&FZ); }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    FZ.next_in = static_cast<Bytef*>(const_cast<void*>(Buffer));
    FZ.avail_in = static_cast<uInt>(Count);
    while (FZ.avail_in > 0 && FStatus == Z_OK) {
      FZ.next_out = FScratch;
      FZ.avail_out = sizeof FScratch;
      FStatus = inflate(&FZ, Z_NO_FLUSH);
      FDecoded += static_cast<int64_t>(sizeof FScratch - FZ.avail_out);
    }
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  // The member ended where it should, its CRC-32 and size matching.
  bool Complete() const { return FStatus == Z_STREAM_END && FZ.avail_in == 0; }
  int64_t Decoded() const { return FDecoded; }

private:
  z_stream FZ{};
  int FStatus = Z_OK;
  int64_t FDecoded = 0;
  uint8_t FScratch[64 * 1024];
};

}  // namespace

// Every input, block size and thread count gives the same bytes, whatever
// the sizes of the writes; zlib, gzip and our own reader all restore the
// input.
TEST(ParallelGZip, RoundTripsAndSameBytesForAnyThreadCount) {
  const Bytes Mix = CorpusMix();
  const Bytes Random = zqtest::RandomBytes(700 * KiB, 72);
  const std::string Dir = zqtest::TempDir();
  for (int32_t BlockSize : {32 * KiB, 128 * KiB, 1024 * KiB}) {
    const auto B = static_cast<size_t>(BlockSize);
    const Bytes Text = zqtest::TextBytes(B + 1, 73);
    const struct {
      const char* Name;
      Bytes Data;
    } Inputs[] = {
        {"empty", {}},
        {"one byte", {0x41}},
        {"one block", Bytes(Text.begin(), Text.end() - 1)},
        {"one block and a byte", Text},
        {"corpus", Mix},
        {"random", Random},
    };
    for (const auto& In : Inputs) {
      const auto Where = ::testing::Message() << In.Name << ", blocks of " << BlockSize;
      const Bytes First = ParallelGZip(In.Data, {.Threads = 1, .BlockSize = BlockSize});
      for (int32_t Threads : {1, 2, 3, 8}) {
        const Bytes Gz =
            ParallelGZip(In.Data, {.Threads = Threads, .BlockSize = BlockSize, .Pieces = {1, 4099, 70001, 13}});
        EXPECT_EQ(Gz, First) << Where << ", " << Threads << " threads";
      }
      Bytes Out;
      EXPECT_TRUE(zqtest::ZlibDecode(First, Out, 31)) << Where;
      EXPECT_EQ(Out, In.Data) << Where;
      EXPECT_EQ(OurGunzip(First), In.Data) << Where;
      zqtest::WriteFile(Dir + "/in", In.Data);
      zqtest::WriteFile(Dir + "/in.gz", First);
      EXPECT_EQ(zqtest::Shell("gzip -t " + Dir + "/in.gz && gzip -dc " + Dir + "/in.gz | cmp -s - " + Dir + "/in"), 0)
          << Where;
    }
  }
}

// The member is exactly the blocks compressed one by one with their history
// (which a decoder needs: the bytes before each cut are its dictionary),
// with the single stream's header; at every level.
TEST(ParallelGZip, BlocksCarryTheirHistory) {
  const Bytes In = zqtest::TextBytes(300 * KiB, 74);
  for (int32_t Level : {0, 1, 6, 9}) {
    const Bytes Gz = ParallelGZip(In, {.Level = Level, .Threads = 2, .BlockSize = 64 * KiB});
    EXPECT_EQ(Gz, BlockByBlock(In, Level, 64 * KiB)) << Level;
    TMemoryStream Single;
    TzqGZipDeflateStream S(&Single, Level, csDefault, 0);
    S.Finish();
    EXPECT_EQ(Bytes(Gz.begin(), Gz.begin() + 10), Bytes(Single.Memory(), Single.Memory() + 10)) << Level;
  }
  // 20000 random bytes repeated: past the first 20000 bytes everything is a
  // copy, but the copies right after a cut reach back into the block before.
  // Without history every block would store 20000 bytes again.
  const Bytes R = zqtest::RandomBytes(20000, 75);
  Bytes Repeated;
  while (Repeated.size() < 256 * KiB) Repeated.insert(Repeated.end(), R.begin(), R.end());
  const Bytes Gz = ParallelGZip(Repeated, {.Threads = 3, .BlockSize = 32 * KiB});
  EXPECT_LT(Gz.size(), 25000u);
  EXPECT_EQ(OurGunzip(Gz), Repeated);
}

// The header takes FLG from the flags as the single stream does.
// Compressing workers leave asynchronous signals to the program's threads.
TEST(ParallelGZip, WorkersTakeNoSignals) {
  if (zqtest::OtherThreads(SIGINT).Count < 0) GTEST_SKIP() << "no way to see other threads' signal masks here";
  const Bytes Text = zqtest::TextBytes(4 * 1024 * KiB, 29);
  TMemoryStream Out;
  TzqParallelGZipDeflateStream W(&Out, 6, csDefault, 0, 3, 128 * KiB);
  W.Write(Text.data(), static_cast<int32_t>(Text.size()));
  const zqtest::TOtherThreads Int = zqtest::OtherThreads(SIGINT), Term = zqtest::OtherThreads(SIGTERM);
  W.Finish();
  EXPECT_GT(Int.Count, 0);
  EXPECT_EQ(Int.OpenTo, 0);
  EXPECT_EQ(Term.OpenTo, 0);
}

TEST(ParallelGZip, HeaderLikeTheSingleStream) {
  for (int32_t Flags : {0, 1, 8, 0x1FF}) {
    TMemoryStream Single;
    TzqGZipDeflateStream S(&Single, zqBestCompression, csFiltered, Flags);
    S.Finish();
    TMemoryStream Out;
    TzqParallelGZipDeflateStream P(&Out, zqBestCompression, csFiltered, Flags, 2);
    const Bytes Header = GZipHeaderBytes(Flags, TzqGZipHeader());
    EXPECT_EQ(Contents(Out), Header) << Flags;
    EXPECT_EQ(Bytes(Single.Memory(), Single.Memory() + Header.size()), Header) << Flags;
  }
}

// A destination that fails at any point: the error reaches the caller from
// the constructor, Write or Finish; the stream repeats it and writes nothing
// more (also not from its destructor); nothing hangs.
TEST(ParallelGZip, DestinationFailsPartWay) {
  const Bytes In = zqtest::TextBytes(400 * KiB, 76);
  const Bytes Good = ParallelGZip(In, {.BlockSize = 32 * KiB});
  const size_t End = Good.size();
  for (size_t Limit : {size_t{0}, size_t{9}, size_t{10}, size_t{11}, size_t{5000}, End / 2, End - 9, End - 5, End - 1}) {
    for (int32_t Threads : {1, 2, 8}) {
      for (bool Short : {false, true}) {
        for (bool CallFinish : {true, false}) {
          const auto Where = ::testing::Message() << "limit " << Limit << ", " << Threads << " threads"
                                                  << (Short ? ", short" : "") << (CallFinish ? "" : ", no Finish");
          zqtest::TFailingStream Out(static_cast<int64_t>(Limit), Short);
          bool Raised = false;
          try {
            TzqParallelGZipDeflateStream S(&Out, 6, csDefault, 0, Threads, 32 * KiB);
            for (size_t Pos = 0; Pos < In.size() && !Raised; Pos += 10007) {
              try {
                S.Write(In.data() + Pos, static_cast<int32_t>(std::min<size_t>(10007, In.size() - Pos)));
              } catch (const EStreamError&) {
                Raised = true;
              }
            }
            if (Raised) {
              EXPECT_THROW(S.Write(In.data(), 10), EStreamError) << Where;
              EXPECT_THROW(S.Finish(), EStreamError) << Where;
            } else if (CallFinish) {
              EXPECT_THROW(S.Finish(), EStreamError) << Where;
              EXPECT_THROW(S.Finish(), EStreamError) << Where;
              Raised = true;
            }
          } catch (const EStreamError&) {
            Raised = true;  // the header
          }
          EXPECT_TRUE(Raised || !CallFinish) << Where;
          EXPECT_EQ(Out.Failures(), 1) << Where;
          EXPECT_EQ(Out.Contents(), Bytes(Good.begin(), Good.begin() + static_cast<ptrdiff_t>(Limit))) << Where;
        }
      }
    }
  }
}

// Without Finish the destructor completes the member, as the single stream's
// does.
TEST(ParallelGZip, DestructorFinishes) {
  const Bytes In = zqtest::TextBytes(200 * KiB, 77);
  for (int32_t Threads : {1, 3}) {
    TMemoryStream Out;
    {
      TzqParallelGZipDeflateStream S(&Out, 6, csDefault, 0, Threads, 32 * KiB);
      S.Write(In.data(), static_cast<int32_t>(In.size()));
    }
    EXPECT_EQ(Contents(Out), ParallelGZip(In, {.BlockSize = 32 * KiB})) << Threads;
  }
}

// Bad arguments raise -106 and write nothing; writes after Finish raise
// -109; only seeks that do not move succeed.
TEST(ParallelGZip, ArgumentsAndMisuse) {
  TMemoryStream Out;
  const int32_t Max = TzqParallelGZipDeflateStream::MaxBlockSize;
  const struct {
    const char* Name;
    TStream* Destination;
    int32_t Level, Strategy, Threads, BlockSize;
  } Cases[] = {
      {"null destination", nullptr, 6, 0, 2, 128 * KiB}, {"level -2", &Out, -2, 0, 2, 128 * KiB},
      {"level 13", &Out, 13, 0, 2, 128 * KiB},           {"strategy", &Out, 6, 5, 2, 128 * KiB},
      {"threads -1", &Out, 6, 0, -1, 128 * KiB},         {"threads beyond the cap", &Out, 6, 0, TzqParallelGZipDeflateStream::MaxThreads + 1, 128 * KiB},
      {"block 32 KiB - 1", &Out, 6, 0, 2, 32 * KiB - 1}, {"block too large", &Out, 6, 0, 2, Max + 1},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(ErrorCodeOf([&] {
                TzqParallelGZipDeflateStream S(C.Destination, C.Level, static_cast<TzqCompressionStrategy>(C.Strategy),
                                               0, C.Threads, C.BlockSize);
              }),
              -106)
        << C.Name;
    EXPECT_EQ(Out.Size(), 0) << C.Name;
  }
  EXPECT_EQ(ErrorCodeOf([&] { TzqParallelGZipDeflateStream S(&Out, static_cast<TzqCompressionLevel>(4), csDefault, 0); }),
            -106);

  TzqParallelGZipDeflateStream S(&Out, 6, csDefault, 0, 0);
  EXPECT_GE(S.Threads(), 1);
  const Bytes In(1000, 'a');
  EXPECT_EQ(ErrorCodeOf([&] { S.Write(In.data(), -1); }), -106);
  EXPECT_EQ(ErrorCodeOf([&] { S.Write(nullptr, 5); }), -106);
  EXPECT_EQ(S.Write(nullptr, 0), 0);
  EXPECT_EQ(S.Write(In.data(), 1000), 1000);
  EXPECT_EQ(S.Position(), 1000);
  EXPECT_EQ(S.Seek(1000, soBeginning), 1000);
  EXPECT_EQ(ErrorCodeOf([&] { S.Seek(0, soBeginning); }), -102);
  EXPECT_EQ(S.Read(nullptr, 10), 0);
  S.Finish();
  S.Finish();
  EXPECT_EQ(ErrorCodeOf([&] { S.Write(In.data(), 1); }), -109);
  EXPECT_EQ(OurGunzip(Contents(Out)), In);
}

// A block takes room as its data arrives, and the blocks in flight stay
// within the budget: a short member with the largest blocks stays small, and
// incompressible data (the worst case, as long compressed as it is) on many
// threads with large blocks stays within MemoryBudget, plus under 1 MiB per
// deflater working at once. Level 0 makes the long inputs quick.
TEST(ParallelGZip, MemoryFollowsTheDataWithinTheBudget) {
  constexpr int64_t MiB = 1024 * 1024;
  constexpr int64_t Budget = TzqParallelGZipDeflateStream::MemoryBudget;
  constexpr int32_t Largest = TzqParallelGZipDeflateStream::MaxBlockSize;
  const Bytes Text = zqtest::TextBytes(MiB, 78);
  const Bytes Random = zqtest::RandomBytes(MiB, 79);
  const struct {
    const char* Name;
    int32_t Level, Threads, BlockSize;
    const Bytes* Data;
    int64_t Length;  // written in pieces of Data
    int64_t Limit;
  } Cases[] = {
      {"one byte, 1 thread", 6, 1, Largest, &Text, 1, 2 * MiB},
      {"one byte, 16 threads", 9, 16, Largest, &Text, 1, 2 * MiB},
      // Room doubles: growing from 8 MiB to 16 MiB both are held at once.
      {"10 MiB text, 16 threads", 6, 16, Largest, &Text, 10 * MiB, 3 * 10 * MiB + 2 * MiB},
      {"200 MiB random, largest blocks", 0, 16, Largest, &Random, 200 * MiB, Budget + 4 * MiB},
      {"200 MiB random, 4 MiB blocks", 0, 16, 4 * 1024 * 1024, &Random, 200 * MiB, Budget + 16 * MiB},
  };
  for (const auto& C : Cases) {
    TInflatingSink Sink;
    const int64_t Peak = PeakHeapGrowth([&] {
      TzqParallelGZipDeflateStream S(&Sink, C.Level, csDefault, 0, C.Threads, C.BlockSize);
      for (int64_t Left = C.Length; Left > 0;) {
        const auto N = static_cast<int32_t>(std::min<int64_t>(Left, static_cast<int64_t>(C.Data->size())));
        S.Write(C.Data->data(), N);
        Left -= N;
      }
      S.Finish();
    });
    EXPECT_LE(Peak, C.Limit) << C.Name;
    EXPECT_TRUE(Sink.Complete()) << C.Name;
    EXPECT_EQ(Sink.Decoded(), C.Length) << C.Name;
  }
}

// Abandon gives the member up: nothing more reaches the destination (no
// final block, no trailer), so readers report the data as cut short; the
// stream refuses to go on, and its destructor adds nothing. After Finish the
// member stays whole.
TEST(ParallelGZip, AbandonLeavesNoMember) {
  const Bytes In = zqtest::TextBytes(300 * KiB, 80);
  for (int32_t Threads : {1, 3}) {
    for (size_t Written : {size_t{0}, size_t{100}, In.size()}) {
      const auto Where = ::testing::Message() << Threads << " threads, " << Written << " bytes";
      TMemoryStream Out;
      {
        TzqParallelGZipDeflateStream S(&Out, 6, csDefault, 0, Threads, 32 * KiB);
        S.Write(In.data(), static_cast<int32_t>(Written));
        S.Abandon();
        S.Abandon();
        const Bytes Left = Contents(Out);
        EXPECT_EQ(ErrorCodeOf([&] { S.Write(In.data(), 10); }), -109) << Where;
        EXPECT_EQ(ErrorCodeOf([&] { S.Finish(); }), -109) << Where;
        EXPECT_EQ(Contents(Out), Left) << Where;
      }
      const Bytes Gz = Contents(Out);
      const Bytes Whole = ParallelGZip(Bytes(In.begin(), In.begin() + static_cast<ptrdiff_t>(Written)),
                                       {.BlockSize = 32 * KiB});
      ASSERT_LT(Gz.size(), Whole.size()) << Where;
      EXPECT_EQ(Gz, Bytes(Whole.begin(), Whole.begin() + static_cast<ptrdiff_t>(Gz.size()))) << Where;
      Bytes Out2;
      EXPECT_FALSE(zqtest::ZlibDecode(Gz, Out2, 31)) << Where;
      EXPECT_THROW(OurGunzip(Gz), EzqZLibError) << Where;
    }
  }
  // A failure is dropped with the rest: the stream now refuses with -109.
  zqtest::TFailingStream Failing(5000);
  TzqParallelGZipDeflateStream F(&Failing, 6, csDefault, 0, 2, 32 * KiB);
  EXPECT_THROW(F.Write(In.data(), static_cast<int32_t>(In.size())), EStreamError);
  F.Abandon();
  EXPECT_EQ(ErrorCodeOf([&] { F.Finish(); }), -109);
  // After Finish the member is complete and stays so.
  TMemoryStream Out;
  {
    TzqParallelGZipDeflateStream S(&Out, 6, csDefault, 0, 2, 32 * KiB);
    S.Write(In.data(), static_cast<int32_t>(In.size()));
    S.Finish();
    S.Abandon();
  }
  EXPECT_EQ(OurGunzip(Contents(Out)), In);
}

// When the system refuses a thread, Write raises "cannot start N threads:"
// with its reason, after joining those that did start, and the stream stays
// failed. Run in a child whose address space has no room left for thread
// stacks.
TEST(ParallelGZip, ThreadsThatCannotStart) {
  const Bytes In = zqtest::TextBytes(200 * KiB, 81);
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    // The child reports by its exit status: 0 when everything held.
    const auto ThreadCount = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                           std::filesystem::directory_iterator{});
    };
    int Status = 0;
    // The threads the child has of its own (a sanitizer may run one).
    const auto Alone = ThreadCount();
    {
      TMemoryStream Out;
      TzqParallelGZipDeflateStream S(&Out, 1, csDefault, 0, 64, 32 * KiB);
      std::string Line;
      int64_t VmKiB = 0;
      for (std::ifstream Self("/proc/self/status"); std::getline(Self, Line);)
        if (Line.rfind("VmSize:", 0) == 0) VmKiB = std::atoll(Line.c_str() + 7);
      // A little room for the heap, much less than 64 thread stacks.
      const rlimit Limit{static_cast<rlim_t>(VmKiB + 2048) * 1024, RLIM_INFINITY};
      if (VmKiB == 0 || setrlimit(RLIMIT_AS, &Limit) != 0) _exit(10);
      std::string First;
      try {
        S.Write(In.data(), static_cast<int32_t>(In.size()));
        Status = 11;
      } catch (const zq::Exception& E) {
        First = E.Message();
      }
      if (First.rfind("cannot start 64 threads: ", 0) != 0 || First.size() <= 25) Status = 12;
      if (ThreadCount() != Alone) Status = 13;
      try {
        S.Finish();
        Status = 14;
      } catch (const zq::Exception& E) {
        if (E.Message() != First) Status = 15;
      }
    }
    _exit(Status);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0);
}

// The index the writer leaves behind serves as one built by decoding the
// member: the same sizes and identity, accepted by the loader and by
// CheckSource after a save, and reads from any offset (each point's own
// included, where its history is used) give the data's bytes, through the
// pull reader and through the parallel reader's stretches. Points lie at
// block starts, about the spacing apart; their histories hold the data's
// bytes or zeros where the data after them does not look (all zeros at the
// block compressed without history). The member is
// the same as without an index, and a failed member leaves no index.
TEST(ParallelGZip, IndexMadeInTheSamePass) {
  Bytes Data = CorpusMix();
  const Bytes More = zqtest::TextBytes(2 * 1024 * KiB, 79);
  Data.insert(Data.end(), More.begin(), More.end());  // past 4 MiB: a block without history
  const int64_t Size = static_cast<int64_t>(Data.size());
  constexpr int64_t Spacing = 256 * KiB;
  for (int32_t BlockSize : {32 * KiB, 128 * KiB, 1024 * KiB}) {
    const Bytes Plain = ParallelGZip(Data, {.BlockSize = BlockSize});
    TMemoryStream Src;
    Src.Write(Plain.data(), static_cast<int32_t>(Plain.size()));
    Src.SetPosition(0);
    TzqGZipIndex Built;
    Built.Build(&Src, Spacing);
    for (int32_t Threads : {1, 2}) {
      const auto Where = ::testing::Message() << BlockSize / KiB << " KiB blocks, " << Threads << " threads";
      TMemoryStream Out;
      TzqGZipIndex Made;
      {
        TzqParallelGZipDeflateStream S(&Out, 6, csDefault, 0, Threads, BlockSize);
        S.SetIndexOutput(&Made, Spacing);
        for (size_t Pos = 0; Pos < Data.size(); Pos += 100003)
          S.Write(Data.data() + Pos, static_cast<int32_t>(std::min<size_t>(100003, Data.size() - Pos)));
        S.Finish();
      }
      ASSERT_EQ(Contents(Out), Plain) << Where;
      EXPECT_EQ(Made.UncompressedSize(), Built.UncompressedSize()) << Where;
      EXPECT_EQ(Made.CompressedSize(), Built.CompressedSize()) << Where;
      EXPECT_EQ(Made.MemberCount(), 1) << Where;
      ASSERT_GT(Made.Count(), 2) << Where;
      bool SawIndependent = false;
      Bytes History(TzqGZipIndex::HistorySize);
      for (int32_t I = 1; I < Made.Count(); ++I) {
        const TzqGZipIndex::TzqAccessPoint& P = Made.Point(I);
        const int64_t Gap = P.Uncompressed - Made.Point(I - 1).Uncompressed;
        EXPECT_EQ(P.Uncompressed % BlockSize, 0) << Where << " point " << I;
        EXPECT_GE(Gap, Spacing) << Where << " point " << I;
        EXPECT_LT(Gap, Spacing + BlockSize) << Where << " point " << I;
        EXPECT_EQ(P.CompressedBits % 8, 0) << Where << " point " << I;
        ASSERT_EQ(P.HistoryLength, TzqGZipIndex::HistorySize) << Where << " point " << I;
        Made.GetHistory(I, History.data());
        // The block compressed without history uses none of it.
        SawIndependent |= std::all_of(History.begin(), History.end(), [](uint8_t B) { return B == 0; });
        const uint8_t* Before = Data.data() + P.Uncompressed - P.HistoryLength;
        for (int32_t K = 0; K < P.HistoryLength; ++K) {
          const uint8_t B = History[static_cast<size_t>(K)];
          ASSERT_TRUE(B == 0 || B == Before[K]) << Where << " point " << I << " byte " << K;
        }
      }
      EXPECT_TRUE(SawIndependent) << Where;

      TMemoryStream File;
      Made.SaveToStream(&File);
      File.SetPosition(0);
      TzqGZipIndex Loaded;
      Loaded.LoadFromStream(&File);
      Src.SetPosition(0);
      Loaded.CheckSource(&Src);
      std::vector<int64_t> Offsets = {0, Size - 3000, Size};
      for (int32_t I = 0; I < Loaded.Count(); ++I) Offsets.push_back(Loaded.Point(I).Uncompressed);
      uint32_t Seed = 91;
      for (int K = 0; K < 20; ++K) {
        Seed = Seed * 1103515245u + 12345u;
        Offsets.push_back(static_cast<int64_t>((Seed >> 3) % Data.size()));
      }
      for (const int64_t At : Offsets) {
        Src.SetPosition(0);
        TzqGZipReadStream R(&Src, &Loaded);
        ASSERT_EQ(R.Seek(At, soBeginning), At) << Where;
        Bytes Got(40 * KiB);
        int32_t N = 0;
        for (int32_t M; N < static_cast<int32_t>(Got.size()) &&
                        (M = R.Read(Got.data() + N, static_cast<int32_t>(Got.size()) - N)) > 0;)
          N += M;
        ASSERT_EQ(N, std::min<int64_t>(static_cast<int64_t>(Got.size()), Size - At)) << Where << " at " << At;
        ASSERT_TRUE(std::equal(Got.begin(), Got.begin() + N, Data.begin() + At)) << Where << " at " << At;
        // Read through the index, not from the start after finding it wrong.
        ASSERT_EQ(R.IndexProblem(), "") << Where << " at " << At;
      }
      TMemoryStream Decoded;
      {
        TzqParallelGZipInflateStream D(&Decoded, 2);
        D.SetIndex(&Loaded);
        D.Write(Plain.data(), static_cast<int32_t>(Plain.size()));
        D.Finish();
      }
      EXPECT_TRUE(Contents(Decoded) == Data) << Where;
    }
  }

  // The component writes the blocked member when asked for an index, on
  // the caller's thread by default, with the same index.
  TMemoryStream In, Out, Blocked;
  In.Write(Data.data(), static_cast<int32_t>(Data.size()));
  TzqGZipIndex Made;
  TzqGZip G(nullptr);
  G.SetIndexOutput(&Made, Spacing);
  In.SetPosition(0);
  G.Compress(&In, &Out);
  EXPECT_EQ(Contents(Out), ParallelGZip(Data));
  EXPECT_EQ(Made.UncompressedSize(), Size);
  EXPECT_GT(Made.Count(), 2);
  EXPECT_ZQ_ERROR(G.SetIndexOutput(&Made, TzqGZipIndex::MinSpacing - 1), -106);

  // Misuse, and failures that leave no index.
  {
    TzqParallelGZipDeflateStream S(&Blocked, 6, csDefault, 0, 2, 32 * KiB);
    EXPECT_ZQ_ERROR(S.SetIndexOutput(&Made, TzqGZipIndex::MinSpacing - 1), -106);
    S.Write(Data.data(), 10);
    EXPECT_ZQ_ERROR(S.SetIndexOutput(&Made, Spacing), -109);
  }
  for (int32_t Threads : {1, 2}) {
    zqtest::TFailingStream Failing(200 * KiB, false);
    TzqParallelGZipDeflateStream S(&Failing, 6, csDefault, 0, Threads, 32 * KiB);
    S.SetIndexOutput(&Made, Spacing);
    EXPECT_THROW(
        {
          S.Write(Data.data(), static_cast<int32_t>(Data.size()));
          S.Finish();
        },
        EStreamError);
    EXPECT_EQ(Made.Count(), 0) << Threads;
    TMemoryStream Sink;
    TzqParallelGZipDeflateStream A(&Sink, 6, csDefault, 0, Threads, 32 * KiB);
    A.SetIndexOutput(&Made, Spacing);
    A.Write(Data.data(), 300 * KiB);
    A.Abandon();
    EXPECT_EQ(Made.Count(), 0) << Threads;
  }
}
