#include "testutil.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <sys/wait.h>

namespace zqtest {

Bytes RandomBytes(size_t N, uint32_t Seed) {
  std::mt19937 Rng(Seed);
  Bytes B(N);
  for (auto& X : B) X = static_cast<uint8_t>(Rng());
  return B;
}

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

std::string CorpusPath(const std::string& Name) {
  const std::string P = std::string(ZQ_CORPUS_DIR) + "/" + Name;
  return std::filesystem::exists(P) ? P : std::string();
}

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
  std::ofstream F(Path, std::ios::binary | std::ios::trunc);
  F.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
  if (!F) throw std::runtime_error("cannot write " + Path);
}

std::string TempDir() {
  std::string Tmpl = (std::filesystem::temp_directory_path() / "zqtest-XXXXXX").string();
  if (!mkdtemp(Tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return Tmpl;
}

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
    if (R == Z_OK && S.avail_in == 0 && S.avail_out != 0) break;
  } while (R != Z_STREAM_END);
  inflateEnd(&S);
  return R == Z_STREAM_END;
}

Bytes ZlibEncode(const Bytes& In, int Level, int WindowBits, int Strategy) {
  z_stream S{};
  if (deflateInit2(&S, Level, Z_DEFLATED, WindowBits, 8, Strategy) != Z_OK) throw std::runtime_error("deflateInit2");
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

int32_t TFailingStream::Write(const void* Buffer, int32_t Count) {
  const int64_t Room = std::max<int64_t>(FLimit - Size(), 0);
  if (Count <= Room) return TMemoryStream::Write(Buffer, Count);
  TMemoryStream::Write(Buffer, static_cast<int32_t>(Room));
  ++FFailures;
  if (FShort) return static_cast<int32_t>(Room);
  throw zq::EStreamError("No space left on device");
}

Bytes TFailingStream::Contents() { return Bytes(Memory(), Memory() + Size()); }

TFailingSource::TFailingSource(const Bytes& Data, int64_t AFailAt) : FFailAt(AFailAt) {
  TMemoryStream::Write(Data.data(), static_cast<int32_t>(Data.size()));
  SetPosition(0);
}

int32_t TFailingSource::Read(void* Buffer, int32_t Count) {
  if (Position() >= FFailAt && FFailAt < Size()) throw zq::EStreamError("Input/output error");
  const int64_t Allowed = FFailAt < Size() ? FFailAt - Position() : Count;
  return TMemoryStream::Read(Buffer, static_cast<int32_t>(std::min<int64_t>(Count, Allowed)));
}

int Shell(const std::string& Command) {
  const int R = std::system(Command.c_str());
  if (R == -1) return -1;
  return WEXITSTATUS(R);
}

}  // namespace zqtest
