// zqRuntime: streams, files and components on POSIX.
//
// File streams use plain file descriptors. Share modes do not exist on POSIX,
// so a process-wide registry records the (device, inode) pairs of files open
// with writers excluded; creating a file checks the registry against the
// existing file's identity before it truncates anything. This is what stops
// "compress a file onto itself" from destroying the source.
#include "zqRuntime.h"
#include "zqUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <utility>

namespace zq {

const TzqMemorySource*& CurrentMemorySource() {
  thread_local const TzqMemorySource* Source = nullptr;
  return Source;
}

// ---------------------------------------------------------------- TObject

// Each object is preceded by the source it came from (none: the free
// store), padded so that the object keeps the free store's alignment.
namespace {
constexpr size_t ObjectHeader = (sizeof(TzqMemorySource) + alignof(std::max_align_t) - 1) /
                                alignof(std::max_align_t) * alignof(std::max_align_t);
}  // namespace

void* TObject::operator new(size_t Size) {
  if (Size > SIZE_MAX - ObjectHeader) throw std::bad_alloc();
  const TzqMemorySource* Source = CurrentMemorySource();
  void* Block = Source ? Source->Allocate(Source->Context, Size + ObjectHeader) : ::operator new(Size + ObjectHeader);
  if (!Block) throw std::bad_alloc();
  ::new (Block) TzqMemorySource(Source ? *Source : TzqMemorySource{nullptr, nullptr, nullptr});
  return static_cast<char*>(Block) + ObjectHeader;
}

void TObject::operator delete(void* Object) noexcept {
  if (!Object) return;
  void* Block = static_cast<char*>(Object) - ObjectHeader;
  const TzqMemorySource Source = *static_cast<TzqMemorySource*>(Block);
  if (Source.Release)
    Source.Release(Source.Context, Block);
  else
    ::operator delete(Block);
}


// ---------------------------------------------------------------- TStream

int64_t TStream::Size() {
  const int64_t Pos = Seek(0, soCurrent);
  const int64_t Result = Seek(0, soEnd);
  Seek(Pos, soBeginning);
  return Result;
}

void TStream::SetSize(int64_t) {}

void TStream::WriteBuffer(const void* Buffer, int32_t Count) {
  if (Count > 0 && Write(Buffer, Count) != Count) throw EStreamError("Stream write error");
}

void TStream::ReadBuffer(void* Buffer, int32_t Count) {
  if (Count > 0 && Read(Buffer, Count) != Count) throw EStreamError("Stream read error");
}

int32_t TStream::WriteSpace(uint8_t*& Data) {
  Data = nullptr;
  return 0;
}

void TStream::CommitWrite(int32_t Count) {
  if (Count != 0) throw EStreamError("Stream write error");
}

// ------------------------------------------------------------ TFileStream

namespace {

// Identities of files open with other writers excluded. A multiset: the same
// file may be open that way several times.
std::mutex& DenyWriteLock() {
  static std::mutex M;
  return M;
}
std::multiset<std::pair<uint64_t, uint64_t>>& DenyWriteFiles() {
  static std::multiset<std::pair<uint64_t, uint64_t>> S;
  return S;
}

std::string Reason(int Err) { return std::strerror(Err); }

}  // namespace

TFileStream::TFileStream(const std::string& AFileName, TFileMode AMode) : THandleStream(-1, AFileName) {
  if (AMode == fmCreate) {
    // Refuse before truncating when the file is held open with writers
    // excluded.
    struct stat St {};
    if (::stat(AFileName.c_str(), &St) == 0) {
      std::lock_guard<std::mutex> Guard(DenyWriteLock());
      if (DenyWriteFiles().count({static_cast<uint64_t>(St.st_dev), static_cast<uint64_t>(St.st_ino)}) != 0)
        throw EFCreateError("Cannot create file \"" + AFileName +
                            "\". The file is in use and open for reading with writers excluded");
    }
    FHandle = ::open(AFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (FHandle < 0) throw EFCreateError("Cannot create file \"" + AFileName + "\". " + Reason(errno));
    return;
  }
  FHandle = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (FHandle < 0) throw EFOpenError("Cannot open file \"" + AFileName + "\". " + Reason(errno));
  struct stat St {};
  if (::fstat(FHandle, &St) != 0) {
    const int Err = errno;
    ::close(FHandle);
    throw EFOpenError("Cannot open file \"" + AFileName + "\". " + Reason(Err));
  }
  if (S_ISDIR(St.st_mode)) {
    ::close(FHandle);
    throw EFOpenError("Cannot open file \"" + AFileName + "\". " + Reason(EISDIR));
  }
  if (AMode == fmOpenReadDenyWrite) {
    FDenyWrite = true;
    FDevice = static_cast<uint64_t>(St.st_dev);
    FInode = static_cast<uint64_t>(St.st_ino);
    std::lock_guard<std::mutex> Guard(DenyWriteLock());
    DenyWriteFiles().insert({FDevice, FInode});
  }
}

TFileStream::~TFileStream() {
  if (FDenyWrite) {
    std::lock_guard<std::mutex> Guard(DenyWriteLock());
    auto& Files = DenyWriteFiles();
    auto It = Files.find({FDevice, FInode});
    if (It != Files.end()) Files.erase(It);
  }
  if (FHandle >= 0) ::close(FHandle);
}

// ------------------------------------------------------ TCommitFileStream

namespace {

[[noreturn]] void RaiseCreate(const std::string& AFileName, int Err) {
  throw EFCreateError("Cannot create file \"" + AFileName + "\". " + Reason(Err));
}

// A short hidden name that is unlikely to be taken; callers retry on EEXIST.
std::string HiddenName() {
  static std::mutex Lock;
  static std::random_device Seed;
  static std::mt19937_64 Gen(Seed());
  constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::lock_guard<std::mutex> Guard(Lock);
  std::string Name = ".zq";
  for (int I = 0; I < 10; ++I) Name += Letters[Gen() % (sizeof(Letters) - 1)];
  return Name;
}

}  // namespace

TCommitFileStream::TCommitFileStream(const std::string& AFileName) : THandleStream(-1, AFileName) {
  // A link is written through, as opening the name would.
  std::string Path = AFileName;
  struct stat St {};
  if (::lstat(Path.c_str(), &St) == 0 && S_ISLNK(St.st_mode)) {
    if (char* Real = ::realpath(Path.c_str(), nullptr)) {
      Path = Real;
      std::free(Real);
    }
  }
  const size_t Slash = Path.find_last_of('/');
  FFolder = Slash == std::string::npos ? "." : (Slash == 0 ? "/" : Path.substr(0, Slash));
  FLeaf = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
  if (FLeaf.empty() || FLeaf == "." || FLeaf == "..") RaiseCreate(AFileName, EISDIR);
  const bool Exists = ::stat(Path.c_str(), &St) == 0;
  if (Exists) {
    if (S_ISDIR(St.st_mode)) RaiseCreate(AFileName, EISDIR);
    std::lock_guard<std::mutex> Guard(DenyWriteLock());
    if (DenyWriteFiles().count({static_cast<uint64_t>(St.st_dev), static_cast<uint64_t>(St.st_ino)}) != 0)
      throw EFCreateError("Cannot create file \"" + AFileName +
                          "\". The file is in use and open for reading with writers excluded");
  }
  FFolderHandle = ::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FFolderHandle < 0) RaiseCreate(AFileName, errno);
  FHandle = ::openat(FFolderHandle, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (FHandle < 0) {
    const int Err = errno;
    if (Err == EOPNOTSUPP || Err == EISDIR || Err == EINVAL || Err == ENOENT) {
      for (int Attempt = 0; Attempt < 100 && FHandle < 0; ++Attempt) {
        FHidden = HiddenName();
        FHandle = ::openat(FFolderHandle, FHidden.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (FHandle < 0 && errno != EEXIST) break;
      }
    } else {
      errno = Err;
    }
  }
  if (FHandle < 0) {
    const int Err = errno;
    FHidden.clear();
    ::close(FFolderHandle);
    RaiseCreate(AFileName, Err);
  }
  // A replaced file keeps its permission bits (not its set-id bits).
  if (Exists && S_ISREG(St.st_mode)) ::fchmod(FHandle, St.st_mode & 0777);
}

TCommitFileStream::~TCommitFileStream() {
  if (!FCommitted && !FHidden.empty()) ::unlinkat(FFolderHandle, FHidden.c_str(), 0);
  if (FHandle >= 0) ::close(FHandle);
  if (FFolderHandle >= 0) ::close(FFolderHandle);
}

void TCommitFileStream::Commit() {
  if (FCommitted) return;
  if (FHidden.empty()) {
    // A nameless file can only be linked to a free name: straight to the
    // target when it is free, else to a hidden name that then replaces the
    // target in one rename.
    const std::string Self = "/proc/self/fd/" + std::to_string(FHandle);
    auto LinkTo = [&](const std::string& Name) {
      int R = ::linkat(AT_FDCWD, Self.c_str(), FFolderHandle, Name.c_str(), AT_SYMLINK_FOLLOW);
      if (R != 0 && errno == ENOENT) R = ::linkat(FHandle, "", FFolderHandle, Name.c_str(), AT_EMPTY_PATH);
      return R == 0;
    };
    if (LinkTo(FLeaf)) {
      FCommitted = true;
      return;
    }
    if (errno != EEXIST) RaiseCreate(FFileName, errno);
    std::string Hidden;
    for (int Attempt = 0;; ++Attempt) {
      Hidden = HiddenName();
      if (LinkTo(Hidden)) break;
      if (errno != EEXIST || Attempt >= 100) RaiseCreate(FFileName, errno);
    }
    if (::renameat(FFolderHandle, Hidden.c_str(), FFolderHandle, FLeaf.c_str()) != 0) {
      const int Err = errno;
      ::unlinkat(FFolderHandle, Hidden.c_str(), 0);
      RaiseCreate(FFileName, Err);
    }
  } else if (::renameat(FFolderHandle, FHidden.c_str(), FFolderHandle, FLeaf.c_str()) != 0) {
    RaiseCreate(FFileName, errno);
  }
  FCommitted = true;
}

// ---------------------------------------------------------- THandleStream

int32_t THandleStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (!Buffer) throw EStreamError("Cannot read file \"" + FFileName + "\". No buffer");
  auto* P = static_cast<uint8_t*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    const ssize_t N = ::read(FHandle, P + Done, static_cast<size_t>(Count - Done));
    if (N < 0) {
      const int Err = errno;
      if (Err == EINTR) continue;
      throw EStreamError("Cannot read file \"" + FFileName + "\". " + Reason(Err), Err);
    }
    if (N == 0) break;
    Done += static_cast<int32_t>(N);
    FMoved += N;
  }
  return Done;
}

int32_t THandleStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (!Buffer) throw EStreamError("Cannot write file \"" + FFileName + "\". No buffer");
  const auto* P = static_cast<const uint8_t*>(Buffer);
  int32_t Done = 0;
  while (Done < Count) {
    const ssize_t N = ::write(FHandle, P + Done, static_cast<size_t>(Count - Done));
    if (N < 0) {
      const int Err = errno;
      if (Err == EINTR) continue;
      throw EStreamError("Cannot write file \"" + FFileName + "\". " + Reason(Err), Err);
    }
    // A device that takes nothing and reports no error would make this loop
    // spin for ever.
    if (N == 0) throw EStreamError("Cannot write file \"" + FFileName + "\". The device took no bytes");
    Done += static_cast<int32_t>(N);
    FMoved += N;
  }
  return Done;
}

int64_t THandleStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int Whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  const off_t R = ::lseek(FHandle, static_cast<off_t>(Offset), Whence);
  if (R >= 0) return static_cast<int64_t>(R);
  const int Err = errno;
  if (Err == ESPIPE) {
    // Only asking where we are is possible on a stream.
    if ((Origin == soCurrent && Offset == 0) || (Origin == soBeginning && Offset == FMoved)) return FMoved;
  }
  throw EStreamError("Cannot seek in file \"" + FFileName + "\". " + Reason(Err));
}

int64_t THandleStream::Size() {
  if (::lseek(FHandle, 0, SEEK_CUR) < 0 && errno == ESPIPE) return -1;
  // Files that the kernel makes up as they are read (/proc, /sys) report a
  // size of 0 whatever they hold.
#if defined(__linux__)
  struct stat St {};
  struct statfs Fs {};
  if (::fstat(FHandle, &St) == 0 && S_ISREG(St.st_mode) && St.st_size == 0 && ::fstatfs(FHandle, &Fs) == 0 &&
      (Fs.f_type == PROC_SUPER_MAGIC || Fs.f_type == SYSFS_MAGIC))
    return -1;
#endif
  return TStream::Size();
}

void THandleStream::SetSize(int64_t NewSize) {
  if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0) {
    const int Err = errno;
    throw EStreamError("Cannot resize file \"" + FFileName + "\". " + Reason(Err), Err);
  }
}

// ---------------------------------------------------------- TMemoryStream
//
// The block is plain malloc'd memory grown with realloc, which glibc serves
// for large blocks by remapping pages (mremap) instead of copying them: the
// old and the new block are never resident side by side, as they are while
// a std::vector moves to a bigger buffer (decoding 710 MB into a vector-
// backed stream peaked at 890 MB). Growth doubles the block, so that small
// blocks, which realloc does copy, are copied a bounded number of times.

namespace {
// Room WriteSpace offers at least, so that a decoder writes in large steps.
constexpr size_t MinimumRoom = size_t{256} << 10;
constexpr size_t MinimumBlock = size_t{4} << 10;
}  // namespace

TMemoryStream::~TMemoryStream() { std::free(FMemory); }

void TMemoryStream::Reserve(size_t Need) {
  if (Need <= FCapacity) return;
  if (Need > static_cast<size_t>(INT64_MAX)) throw std::bad_alloc();
  const size_t Target = std::max({Need, FCapacity > SIZE_MAX / 2 ? Need : FCapacity * 2, MinimumBlock});
  void* Grown = std::realloc(FMemory, Target);
  if (Grown == nullptr) throw std::bad_alloc();
  FMemory = static_cast<uint8_t*>(Grown);
  FCapacity = Target;
}

void TMemoryStream::Extend(size_t End) {
  if (End <= FSize) return;
  Reserve(End);
  std::memset(FMemory + FSize, 0, End - FSize);
  FSize = End;
}

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  const int64_t Avail = static_cast<int64_t>(FSize) - FPosition;
  if (Count <= 0 || Avail <= 0) return 0;
  if (!Buffer) throw EStreamError("Stream read error");
  const int32_t N = static_cast<int32_t>(std::min<int64_t>(Count, Avail));
  std::memcpy(Buffer, FMemory + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  if (!Buffer) throw EStreamError("Stream write error");
  FOffered = 0;
  const auto Start = static_cast<size_t>(FPosition);
  const size_t End = Start + static_cast<size_t>(Count);
  Reserve(End);
  Extend(Start);  // a gap after the old end reads as zeros
  std::memcpy(FMemory + Start, Buffer, static_cast<size_t>(Count));
  FSize = std::max(FSize, End);
  FPosition = static_cast<int64_t>(End);
  return Count;
}

int32_t TMemoryStream::WriteSpace(uint8_t*& Data) {
  FOffered = 0;
  Data = nullptr;
  const auto Start = static_cast<size_t>(FPosition);
  if (Start < FSize) return 0;
  if (FCapacity - std::min(FCapacity, Start) < MinimumRoom) Reserve(Start + MinimumRoom);
  FOffered = static_cast<int32_t>(std::min<size_t>(FCapacity - Start, INT32_MAX));
  Data = FMemory + Start;
  return FOffered;
}

void TMemoryStream::CommitWrite(int32_t Count) {
  if (Count < 0 || Count > FOffered) throw EStreamError("Stream write error");
  FOffered = 0;
  if (Count == 0) return;
  const auto Start = static_cast<size_t>(FPosition);
  // Zero the gap before the room (when the position was past the end); the
  // room itself holds the writer's bytes.
  if (Start > FSize) std::memset(FMemory + FSize, 0, Start - FSize);
  FSize = Start + static_cast<size_t>(Count);
  FPosition = static_cast<int64_t>(FSize);
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Target = Offset;
  if (Origin == soCurrent) Target = FPosition + Offset;
  else if (Origin == soEnd) Target = static_cast<int64_t>(FSize) + Offset;
  if (Target < 0) throw EStreamError("Invalid stream position");
  FPosition = Target;
  FOffered = 0;
  return FPosition;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  if (NewSize < 0) throw EStreamError("Invalid stream size");
  const auto N = static_cast<size_t>(NewSize);
  if (N > FSize) Extend(N);
  else FSize = N;
  if (FPosition > NewSize) FPosition = NewSize;
  FOffered = 0;
}

void TMemoryStream::Clear() {
  std::free(FMemory);
  FMemory = nullptr;
  FSize = FCapacity = 0;
  FPosition = 0;
  FOffered = 0;
}

// ------------------------------------------------------------- TComponent

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner) FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  // Free owned components, last created first; each unlinks itself.
  while (!FComponents.empty()) delete FComponents.back();
  if (FOwner) {
    auto& Siblings = FOwner->FComponents;
    Siblings.erase(std::remove(Siblings.begin(), Siblings.end(), this), Siblings.end());
  }
}

}  // namespace zq
