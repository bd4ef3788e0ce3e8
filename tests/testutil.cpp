/*
 * Provides the tests' shared helpers: seeded generators of random, word-like and run-length data,
 * access to an optional corpus folder with a ZQ_BENCH_FILES filter, whole-file reads and writes,
 * zlib encode and decode used as a reference, and memory streams that fail on cue. BitWriter packs
 * bits least significant first to build deflate streams by hand. TzqTraceReader walks a deflate
 * stream bit by bit into blocks of literals and matches, and can replay them into the decoded
 * bytes. OtherThreads reads the process's other threads' blocked-signal masks on Linux.
 */
#include "testutil.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "zqZLibBase.h"

namespace zqtest {

// The same seed gives the same bytes. Each byte is the low eight bits of one mt19937 draw.
Bytes RandomBytes(size_t N, uint32_t Seed) {
  std::mt19937 Rng(Seed);
  Bytes B(N);
  for (auto& X : B) X = static_cast<uint8_t>(Rng());
  return B;
}

// Picks words uniformly from the list until N bytes are reached, cutting the last word short so
// the size is exactly N.
Bytes TextBytes(size_t N, uint32_t Seed) {
  static const char* Words[] = {"the ", "deflate ", "stream ", "window ", "match ", "of ", "and ",
                                "huffman ", "block ", "literal ", "length ", "distance ", "\n", ", "};
  std::mt19937 Rng(Seed);
  Bytes B;
  B.reserve(N + 16);
  while (B.size() < N) {
    const char* W = Words[Rng() % (sizeof(Words) / sizeof(Words[0]))];
    while (*W && B.size() < N) B.push_back(static_cast<uint8_t>(*W++));
  }
  return B;
}

// Builds runs of one value from 0 to 3, each 1 to 600 bytes long, with the last run cut to end at
// exactly N. The result is highly compressible and full of long matches.
Bytes RunBytes(size_t N, uint32_t Seed) {
  std::mt19937 Rng(Seed);
  Bytes B;
  B.reserve(N);
  while (B.size() < N) {
    const uint8_t V = static_cast<uint8_t>(Rng() % 4);
    size_t Len = 1 + Rng() % 600;
    while (Len-- && B.size() < N) B.push_back(V);
  }
  return B;
}

// Returns an empty string when the file is absent, so callers can skip corpus tests instead of
// failing.
std::string CorpusPath(const std::string& Name) {
  const std::string P = std::string(ZQ_CORPUS_DIR) + "/" + Name;
  return std::filesystem::exists(P) ? P : std::string();
}

const char* const CorpusFiles[9] = {"bible.txt",    "debian-packages.txt",   "gcide.txt",
                                    "gdb-x86_64.elf", "gtk3-gir.xml",          "jpeg-gz.tar",
                                    "ladybird.ppm",   "libstdcxx-headers.tar", "wordnet-noun.dat"};

// ZQ_BENCH_FILES is a comma-separated list of substrings, and a name is selected when any
// non-empty word occurs in it. An unset or empty variable selects every name. Example: "bib,,tar"
// selects bible.txt, jpeg-gz.tar and libstdcxx-headers.tar, and the empty word between the commas
// matches nothing.
bool BenchFileSelected(const std::string& Name) {
  const char* Filter = std::getenv("ZQ_BENCH_FILES");
  if (!Filter || !*Filter) return true;
  const std::string F = Filter;
  size_t Start = 0;
  for (;;) {
    const size_t End = F.find(',', Start);
    const std::string Word = F.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    if (!Word.empty() && Name.find(Word) != std::string::npos) return true;
    if (End == std::string::npos) return false;
    Start = End + 1;
  }
}

// Reads at most MaxBytes from the start of the file. An absent file gives an empty buffer.
Bytes CorpusBytes(const std::string& Name, size_t MaxBytes) {
  const std::string P = CorpusPath(Name);
  if (P.empty()) return {};
  std::ifstream F(P, std::ios::binary);
  Bytes B;
  const size_t Size = std::filesystem::file_size(P);
  B.resize(std::min(Size, MaxBytes));
  F.read(reinterpret_cast<char*>(B.data()), static_cast<std::streamsize>(B.size()));
  return B;
}

Bytes ReadFile(const std::string& Path) {
  std::ifstream F(Path, std::ios::binary);
  if (!F) throw std::runtime_error("cannot read " + Path);
  return Bytes(std::istreambuf_iterator<char>(F), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& Path, const Bytes& Data) {
  // The stream state is checked only after the write, so a failure to open and a failure to write
  // both end in the same throw.
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  F.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  if (!F) throw std::runtime_error("cannot write " + Path);
}

// mkdtemp replaces the trailing XXXXXX in place and creates the folder. Removing it is the
// caller's job.
std::string TempDir() {
  std::string Tmpl = (std::filesystem::temp_directory_path() / "zqtest-XXXXXX").string();
  if (!mkdtemp(Tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return Tmpl;
}

// WindowBits goes straight to inflateInit2, so the caller picks the framing. The function returns
// true only when the stream ended, and Out holds whatever was decoded either way.
bool ZlibDecode(const Bytes& In, Bytes& Out, int WindowBits) {
  Out.clear();
  z_stream S{};
  if (inflateInit2(&S, WindowBits) != Z_OK) return false;
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  uint8_t Chunk[65536];
  int R;
  do {
    S.next_out = Chunk;
    S.avail_out = sizeof(Chunk);
    R = inflate(&S, Z_NO_FLUSH);
    if (R != Z_OK && R != Z_STREAM_END) {
      inflateEnd(&S);
      return false;
    }
    Out.insert(Out.end(), Chunk, Chunk + (sizeof(Chunk) - S.avail_out));
    // If the input is used up while output room remains and the stream has not ended, the data is
    // cut short. Leaving the loop with R equal to Z_OK makes the result false.
    if (R == Z_OK && S.avail_in == 0 && S.avail_out != 0) break;
  } while (R != Z_STREAM_END);
  inflateEnd(&S);
  return R == Z_STREAM_END;
}

Bytes ZlibEncode(const Bytes& In, int Level, int WindowBits, int Strategy) {
  z_stream S{};
  if (deflateInit2(&S, Level, Z_DEFLATED, WindowBits, 8, Strategy) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound gives a worst-case size for these settings, with 64 bytes added on top. That lets
  // one Z_FINISH call complete the stream, and anything else throws.
  Bytes Out(deflateBound(&S, In.size()) + 64);
  S.next_in = const_cast<Bytef*>(In.data());
  S.avail_in = static_cast<uInt>(In.size());
  S.next_out = Out.data();
  S.avail_out = static_cast<uInt>(Out.size());
  if (deflate(&S, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  Out.resize(S.total_out);
  deflateEnd(&S);
  return Out;
}

// Accepts writes until FLimit bytes are held. A write that crosses the limit stores the part that
// fits and counts a failure. It then returns that short count if FShort is set, or throws
// otherwise. Example: FLimit 10, Size 8, Count 5 stores 2 bytes.
int32_t TFailingStream::Write(const void* Buffer, int32_t Count) {
  const int64_t Room = std::max<int64_t>(FLimit - Size(), 0);
  if (Count <= Room) return TMemoryStream::Write(Buffer, Count);
  TMemoryStream::Write(Buffer, static_cast<int32_t>(Room));
  ++FFailures;
  if (FShort) return static_cast<int32_t>(Room);
  throw zq::EStreamError("No space left on device");
}

Bytes TFailingStream::Contents() { return Bytes(Memory(), Memory() + Size()); }

// Loads the data and rewinds, so reads start at the beginning.
TFailingSource::TFailingSource(const Bytes& Data, int64_t AFailAt) : FFailAt(AFailAt) {
  TMemoryStream::Write(Data.data(), static_cast<int32_t>(Data.size()));
  SetPosition(0);
}

// Reads stop short at FFailAt, and the next read from there throws. An FFailAt at or past the end
// never fails. Example: with 100 bytes and FFailAt 40, reading 64 from position 0 returns 40, and
// the next read throws.
int32_t TFailingSource::Read(void* Buffer, int32_t Count) {
  if (Position() >= FFailAt && FFailAt < Size()) throw zq::EStreamError("Input/output error");
  const int64_t Allowed = FFailAt < Size() ? FFailAt - Position() : Count;
  return TMemoryStream::Read(Buffer, static_cast<int32_t>(std::min<int64_t>(Count, Allowed)));
}

// Returns the command's exit status, or −1 when system could not run it at all.
int Shell(const std::string& Command) {
  const int R = std::system(Command.c_str());
  if (R == -1) return -1;
  return WEXITSTATUS(R);
}

// ------------------------------------------------------------ errors

int32_t ErrorCodeOf(const std::function<void()>& F) {
  // Returns 0 when F completes. It returns the zlib error code when F throws EzqZLibError with the
  // standard message for that code, and WrongMessage when the text differs. Other exceptions pass
  // through.
  try {
    F();
  } catch (const zq::EzqZLibError& E) {
    if (std::strcmp(E.what(), zq::ZLibErrorMessage(E.ErrorCode())) != 0) return WrongMessage;
    return E.ErrorCode();
  }
  return 0;
}

// ------------------------------------------------------------ the format

const int CodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Lengths of the fixed literal/length code: symbols 0-143 take 8 bits, 144-255 take 9, 256-279
// take 7 and 280-287 take 8.
int FixedLitLenLength(int Symbol) { return Symbol < 144 ? 8 : Symbol < 256 ? 9 : Symbol < 280 ? 7 : 8; }

// Canonical codes: each length's codes follow on from the shorter ones, increasing in symbol
// order. Count[0] is zeroed so unused symbols do not shift the codes. Example: lengths {2,1,3,3}
// give the codes 10, 0, 110 and 111.
std::vector<uint32_t> CanonicalCodes(const std::vector<int>& Lengths) {
  int Count[16] = {};
  for (int L : Lengths) ++Count[L];
  Count[0] = 0;
  uint32_t Next[16] = {};
  uint32_t Code = 0;
  for (int L = 1; L < 16; ++L) {
    Code = (Code + static_cast<uint32_t>(Count[L - 1])) << 1;
    Next[L] = Code;
  }
  std::vector<uint32_t> Codes(Lengths.size());
  for (size_t S = 0; S < Lengths.size(); ++S)
    if (Lengths[S] != 0) Codes[S] = Next[Lengths[S]]++;
  return Codes;
}

// Reverses the low Length bits. Example: 110 with Length 3 becomes 011.
uint32_t ReverseBits(uint32_t Code, int Length) {
  uint32_t R = 0;
  for (int I = 0; I < Length; ++I) R |= ((Code >> I) & 1) << (Length - 1 - I);
  return R;
}

uint32_t LoadLE32(const Bytes& B, size_t At) {
  return B[At] | (B[At + 1] << 8) | (B[At + 2] << 16) | (static_cast<uint32_t>(B[At + 3]) << 24);
}

// ------------------------------------------------------------ BitWriter

void BitWriter::Put(uint32_t V, int Bits) {
  // Bits go in least significant first, each placed above the N already held. A full byte is
  // flushed at once, so Acc never holds more than seven pending bits.
  for (int I = 0; I < Bits; ++I) {
    Acc |= static_cast<uint64_t>((V >> I) & 1) << N;
    if (++N == 8) Flush();
  }
}

// Sends a Huffman code most significant bit first, one bit at a time through Put, since deflate
// packs codes that way into an LSB-first stream.
void BitWriter::PutCode(uint32_t Code, int Len) {
  for (int I = Len - 1; I >= 0; --I) Put((Code >> I) & 1, 1);
}

void BitWriter::Flush() {
  Out.push_back(static_cast<uint8_t>(Acc));
  Acc = 0;
  N = 0;
}

// Pads a partial last byte with zero bits and returns a copy of the buffer without clearing it.
Bytes BitWriter::Finish() {
  if (N > 0) Flush();
  return Out;
}

// Each branch offsets Sym into the range of codes for its length, matching FixedLitLenLength.
// Example: symbol 0 becomes 0x30 in 8 bits, and symbol 256 becomes 0 in 7 bits.
void PutFixedLitLen(BitWriter& W, int Sym) {
  if (Sym < 144) W.PutCode(static_cast<uint32_t>(0x30 + Sym), 8);
  else if (Sym < 256) W.PutCode(static_cast<uint32_t>(0x190 + Sym - 144), 9);
  else if (Sym < 280) W.PutCode(static_cast<uint32_t>(Sym - 256), 7);
  else W.PutCode(static_cast<uint32_t>(0xC0 + Sym - 280), 8);
}

// ------------------------------------------------------------ TzqTraceReader

// Canonical code as counts per length and symbols in code order.
struct TzqTraceReader::TzqCode {
  std::vector<int32_t> Count = std::vector<int32_t>(16, 0), Symbols;
  // Symbols are ordered by length and then by symbol number, which is canonical code order, so
  // Decode can index them. Symbols of length zero are left out.
  explicit TzqCode(const std::vector<int32_t>& Lengths) {
    for (int32_t L : Lengths) ++Count[static_cast<size_t>(L)];
    Count[0] = 0;
    for (int32_t L = 1; L < 16; ++L)
      for (size_t S = 0; S < Lengths.size(); ++S)
        if (Lengths[S] == L) Symbols.push_back(static_cast<int32_t>(S));
  }
};

// Decodes blocks until one is marked final and records each block's symbols. With Output given,
// literals append bytes and matches copy Length bytes from Distance back, one byte at a time, so
// an overlapping match repeats data it has just written.
std::vector<TzqBlock> TzqTraceReader::Blocks(Bytes* Output) {
  static const int32_t LBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const int32_t LExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static const int32_t DBase[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                  33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                  1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
  std::vector<TzqBlock> Result;
  do {
    TzqBlock B;
    B.Final = Bits(1);
    B.Type = Bits(2);
    if (B.Type == 0) {
      // A stored block's data starts at the next byte boundary, and FPos counts bits.
      FPos = (FPos + 7) & ~size_t{7};
      const int32_t Len = Bits(16);
      if (Bits(16) != (Len ^ 0xFFFF)) throw std::runtime_error("NLEN");
      for (int32_t I = 0; I < Len; ++I) B.Symbols.push_back(Lit(Bits(8)));
    } else {
      std::vector<int32_t> LitLen(288, 0), DistLen(30, 0);
      if (B.Type == 1) {
        for (int32_t I = 0; I < 288; ++I) LitLen[static_cast<size_t>(I)] = FixedLitLenLength(I);
        for (auto& L : DistLen) L = 5;
      } else if (B.Type == 2) {
        ReadHeader(B);
        LitLen = B.LitLengths;
        DistLen = B.DistLengths;
      } else {
        throw std::runtime_error("block type 3");
      }
      const TzqCode LitCode(LitLen), DistCode(DistLen);
      for (;;) {
        const int32_t Sym = Decode(LitCode);
        if (Sym < 256) {
          B.Symbols.push_back(Lit(Sym));
          continue;
        }
        if (Sym == 256) break;
        // Symbols 257-285 index the length tables. Example: 265 gives base 11 plus one extra bit,
        // so a length of 11 or 12.
        const int32_t Len = LBase[Sym - 257] + Bits(LExtra[Sym - 257]);
        const int32_t D = Decode(DistCode);
        // Distance codes 0-3 have no extra bits, and a code D of 4 or more has D/2 − 1. Example:
        // code 6 gives base 9 plus 2 bits, so distances 9 to 12.
        const int32_t Dist = DBase[D] + Bits(D < 4 ? 0 : D / 2 - 1);
        B.Symbols.push_back(Match(Dist, Len));
      }
    }
    if (Output) {
      for (const auto& Sym : B.Symbols) {
        if (Sym.Literal >= 0) {
          Output->push_back(static_cast<uint8_t>(Sym.Literal));
        } else {
          for (int32_t I = 0; I < Sym.Length; ++I)
            Output->push_back((*Output)[Output->size() - static_cast<size_t>(Sym.Distance)]);
        }
      }
    }
    Result.push_back(std::move(B));
  } while (!Result.back().Final);
  return Result;
}

// Reads N bits least significant first from bit offset FPos, and throws at the end of FS.
int32_t TzqTraceReader::Bits(int32_t N) {
  int32_t V = 0;
  for (int32_t I = 0; I < N; ++I, ++FPos) {
    if (FPos / 8 >= FS.size()) throw std::runtime_error("past end");
    V |= ((FS[FPos / 8] >> (FPos % 8)) & 1) << I;
  }
  return V;
}

// Reads one bit per length and checks whether Code, minus the first code of that length, falls
// within Count. If it does, Index plus that offset picks the symbol. If not, it moves on to the
// next length's first code. It throws when 15 bits give no match.
int32_t TzqTraceReader::Decode(const TzqCode& C) {
  int32_t Code = 0, First = 0, Index = 0;
  for (int32_t L = 1; L < 16; ++L) {
    Code |= Bits(1);
    const int32_t Count = C.Count[static_cast<size_t>(L)];
    if (Code - First < Count) return C.Symbols[static_cast<size_t>(Index + Code - First)];
    Index += Count;
    First = (First + Count) << 1;
    Code <<= 1;
  }
  throw std::runtime_error("bad code");
}

// Reads HLIT+257 literal/length lengths and HDIST+1 distance lengths, sent together through the
// code-length code, whose own lengths arrive in CodeLengthOrder. Symbol 16 repeats the previous
// length 3-6 times, 17 gives 3-10 zeros, and 18 gives 11-138 zeros.
void TzqTraceReader::ReadHeader(TzqBlock& B) {
  B.HLit = Bits(5);
  B.HDist = Bits(5);
  B.HCLen = Bits(4);
  std::vector<int32_t> ClLen(19, 0);
  for (int32_t I = 0; I < B.HCLen + 4; ++I) ClLen[static_cast<size_t>(CodeLengthOrder[I])] = Bits(3);
  const TzqCode ClCode(ClLen);
  std::vector<int32_t> Lengths;
  const size_t Total = static_cast<size_t>(B.HLit + 257 + B.HDist + 1);
  while (Lengths.size() < Total) {
    const int32_t Sym = Decode(ClCode);
    if (Sym < 16) {
      Lengths.push_back(Sym);
    } else if (Sym == 16) {
      const int32_t Prev = Lengths.back();
      for (int32_t N = 3 + Bits(2); N > 0; --N) Lengths.push_back(Prev);
    } else {
      for (int32_t N = Sym == 17 ? 3 + Bits(3) : 11 + Bits(7); N > 0; --N) Lengths.push_back(0);
    }
  }
  B.LitLengths.assign(Lengths.begin(), Lengths.begin() + B.HLit + 257);
  // Padded to 288 and 30 entries, the same table sizes that Blocks uses for fixed codes.
  B.LitLengths.resize(288, 0);
  B.DistLengths.assign(Lengths.begin() + B.HLit + 257, Lengths.end());
  B.DistLengths.resize(30, 0);
}

std::vector<TzqSymbol> AllSymbols(const std::vector<TzqBlock>& Blocks) {
  std::vector<TzqSymbol> All;
  for (const auto& B : Blocks) All.insert(All.end(), B.Symbols.begin(), B.Symbols.end());
  return All;
}

// Counts the process's other threads through /proc/self/task, and how many of them leave ASignal
// unblocked. Each thread's hex SigBlk mask holds signal n in bit n−1. On other systems both counts
// are −1.
TOtherThreads OtherThreads(int ASignal) {
  TOtherThreads R;
#ifdef __linux__
  // The calling thread is recognised by its thread id and skipped.
  const std::string Self = std::to_string(static_cast<long>(::gettid()));
  for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (Task.path().filename() == Self) continue;
    std::ifstream Status(Task.path() / "status");
    for (std::string Line; std::getline(Status, Line);) {
      if (Line.rfind("SigBlk:", 0) != 0) continue;
      const unsigned long long Blocked = std::stoull(Line.substr(7), nullptr, 16);
      ++R.Count;
      if (((Blocked >> (ASignal - 1)) & 1) == 0) ++R.OpenTo;
    }
  }
#else
  (void)ASignal;
  R = {-1, -1};
#endif
  return R;
}

}  // namespace zqtest
