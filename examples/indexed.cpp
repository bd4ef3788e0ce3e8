// Random access into a big gzip file: an index is built once (one pass over
// the data) and saved beside the file as FILE.gz.zqi; later runs load it and
// read from the middle straight away, decoding at most one span (1 MiB of
// output) from the access point before the offset instead of everything
// before it.
//
//   indexed FILE.gz [OFFSET]     prints the lines that start after OFFSET
//                                (default: the middle of the data)
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zq.h"

namespace {

// The saved index, if there is one and it belongs to this data.
bool LoadIndex(const std::string& IndexPath, zq::TStream& Gz, zq::TzqGZipIndex& Index) {
  try {
    zq::TFileStream Saved(IndexPath, zq::fmOpenRead);
    Index.LoadFromStream(&Saved);
    Index.CheckSource(&Gz);  // another file's index, or a file changed since
    return true;
  } catch (const zq::Exception& E) {  // missing (EFOpenError), damaged or stale (EzqGZipIndexError)
    std::cout << "no usable index (" << E.Message() << ")\n";
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " FILE.gz [OFFSET]\n";
    return 2;
  }
  const std::string Path = argv[1];
  const std::string IndexPath = Path + ".zqi";
  try {
    zq::TFileStream Gz(Path, zq::fmOpenRead);
    zq::TzqGZipIndex Index;
    if (LoadIndex(IndexPath, Gz, Index)) {
      std::cout << "loaded " << IndexPath << ": " << Index.Count() << " access points\n";
    } else {
      Index.Build(&Gz);  // decodes and checks everything once
      zq::TCommitFileStream Out(IndexPath);  // takes its name only when complete
      Index.SaveToStream(&Out);
      Out.Commit();
      std::cout << "built " << IndexPath << ": " << Index.Count() << " access points for "
                << Index.UncompressedSize() << " bytes\n";
      Gz.SetPosition(0);
    }

    zq::TzqGZipReadStream Reader(&Gz, &Index);
    const int64_t Offset = argc > 2 ? std::atoll(argv[2]) : Index.UncompressedSize() / 2;
    Reader.Seek(Offset, zq::soBeginning);
    char Buf[4096];
    const std::string Piece(Buf, static_cast<size_t>(Reader.Read(Buf, sizeof Buf)));
    // From the first whole line on, three lines.
    const size_t Start = Offset == 0 ? 0 : Piece.find('\n') + 1;
    size_t End = Start;
    for (int I = 0; I < 3 && End < Piece.size(); ++I) End = std::min(Piece.find('\n', End) + 1, Piece.size());
    std::cout << "at offset " << Offset << ":\n" << Piece.substr(std::min(Start, Piece.size()), End - Start);
    return 0;
  } catch (const zq::Exception& E) {
    std::cerr << Path << ": " << E.Message() << '\n';
    return 1;
  }
}
