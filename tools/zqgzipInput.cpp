// zqgzipInput: the input is opened relative to its folder's descriptor with
// O_NOFOLLOW (unless links are to be followed) and O_NONBLOCK, and every
// later question about it (what kind of file, how many links, which special
// bits, owner, mode, times) is answered by fstat on that descriptor. A check
// by path followed by an open by path would let someone swap the file in
// between.
//
// O_NONBLOCK is cleared once the file is open: it only keeps the open from
// waiting for a FIFO's writer. A FIFO with no writer then reads as empty,
// and one with a writer blocks in read as a pipe does.
#include "zqgzipInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zqgzip {

TInputFile::~TInputFile() {
  if (FOwned && FHandle >= 0) ::close(FHandle);
}

int TInputFile::Open(int Folder, const std::string& Leaf, const std::string& Name, bool FollowLinks) {
  if (FOwned && FHandle >= 0) ::close(FHandle);
  FOwned = false;
  FName = Name;
  const int Flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (FollowLinks ? 0 : O_NOFOLLOW);
  FHandle = ::openat(Folder, Leaf.c_str(), Flags);
  if (FHandle < 0) return errno;
  FOwned = true;
  if (::fstat(FHandle, &FStat) != 0) return errno;
  const int Fl = ::fcntl(FHandle, F_GETFL);
  if (Fl >= 0) ::fcntl(FHandle, F_SETFL, Fl & ~O_NONBLOCK);
  return 0;
}

int TInputFile::OpenStdin() {
  FName = "stdin";
  FHandle = STDIN_FILENO;
  FOwned = false;
  if (::fstat(FHandle, &FStat) != 0) return errno;
  return 0;
}

bool TInputFile::ChangedSinceOpen() const {
  struct stat Now {};
  if (!S_ISREG(FStat.st_mode) || ::fstat(FHandle, &Now) != 0) return false;
  return Now.st_size != FStat.st_size || Now.st_mtim.tv_sec != FStat.st_mtim.tv_sec ||
         Now.st_mtim.tv_nsec != FStat.st_mtim.tv_nsec;
}

TInputStream::TInputStream(const TInputFile& AFile)
    : FHandle(AFile.Handle(), AFile.Name()), FRegular(AFile.IsRegular()) {}

int32_t TInputStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  auto* P = static_cast<uint8_t*>(Buffer);
  int32_t Done = 0;
  while (FPushedPos < FPushed.size() && Done < Count) P[Done++] = FPushed[FPushedPos++];
  if (Done < Count) Done += FHandle.Read(P + Done, Count - Done);
  FPosition += Done;
  return Done;
}

int32_t TInputStream::Write(const void*, int32_t) { throw zq::EStreamError("input stream is read-only"); }

int64_t TInputStream::Seek(int64_t Offset, zq::TSeekOrigin Origin) {
  if ((Origin == zq::soCurrent && Offset == 0) || (Origin == zq::soBeginning && Offset == FPosition)) return FPosition;
  if (Origin == zq::soEnd && Offset == 0) return Size();
  throw zq::EStreamError("stream cannot seek");
}

int64_t TInputStream::Size() {
  if (!FRegular) return -1;
  struct stat St {};
  if (::fstat(FHandle.Handle(), &St) != 0 || St.st_size <= 0) return -1;
  const off_t At = ::lseek(FHandle.Handle(), 0, SEEK_CUR);
  if (At < 0) return -1;
  return FPosition + (static_cast<int64_t>(St.st_size) - At) + static_cast<int64_t>(FPushed.size() - FPushedPos);
}

std::vector<uint8_t> TInputStream::Peek(int32_t Count) {
  std::vector<uint8_t> B(static_cast<size_t>(Count));
  const int64_t Before = FPosition;
  // Pushed bytes not yet read again come first, so a second peek sees them.
  B.resize(static_cast<size_t>(Read(B.data(), Count)));
  FPushed.assign(B.begin(), B.end());
  FPushedPos = 0;
  FPosition = Before;
  return B;
}

}  // namespace zqgzip
