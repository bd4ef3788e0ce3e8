// zqgzipInput: an input file opened once and then judged only through its
// descriptor, so the file checked is the file read, whatever happens to its
// name meanwhile; the folder it was found in, held by a descriptor too; and
// the byte stream the tool reads it through.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zqRuntime.h"

namespace zqgzip {

// An open input. Closes its descriptor unless it is standard input.
class TInputFile {
public:
  TInputFile() = default;
  TInputFile(const TInputFile&) = delete;
  TInputFile& operator=(const TInputFile&) = delete;
  ~TInputFile();

  // Opens Leaf in the folder open as Folder (a descriptor, or AT_FDCWD) for
  // reading, without waiting for a writer when it is a FIFO (one without a
  // writer reads as empty) and, unless FollowLinks, without following a
  // symbolic link as the last component (that fails with ELOOP). Name is
  // the path messages use. Returns 0 or the errno of the failure.
  int Open(int Folder, const std::string& Leaf, const std::string& Name, bool FollowLinks);
  // Adopts standard input.
  int OpenStdin();

  int Handle() const { return FHandle; }
  const std::string& Name() const { return FName; }
  // The fstat of the descriptor taken at opening.
  const struct stat& Stat() const { return FStat; }
  bool IsRegular() const { return S_ISREG(FStat.st_mode); }
  bool IsDirectory() const { return S_ISDIR(FStat.st_mode); }
  // True when the file now differs in size or modification time from what
  // it was at opening (it was written while we read it).
  bool ChangedSinceOpen() const;

private:
  int FHandle = -1;
  bool FOwned = false;
  std::string FName;
  struct stat FStat {};
};

// Reads an input through the library's handle stream, serving bytes that
// were peeked at first. Its size is known only for a regular file that
// reports one; otherwise it is -1 and the input is read to its end, since a
// zero st_size (as under /proc) does not mean there is nothing to read.
class TInputStream : public zq::TStream {
public:
  explicit TInputStream(const TInputFile& AFile);
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Reports the position, and the size as described above; it cannot move.
  int64_t Seek(int64_t Offset, zq::TSeekOrigin Origin) override;
  int64_t Size() override;
  // Reads up to Count bytes that later reads return again.
  std::vector<uint8_t> Peek(int32_t Count);
  // Bytes handed out so far.
  int64_t BytesRead() const { return FPosition; }

private:
  zq::THandleStream FHandle;
  bool FRegular;
  int64_t FPosition = 0;
  std::vector<uint8_t> FPushed;
  size_t FPushedPos = 0;
};

}  // namespace zqgzip
