// zqgzipOutput: the output is born nameless (O_TMPFILE in the target's
// folder) and linked to its name with linkat only when it is complete and
// carries its final owner, mode and times, so there is no moment at which a
// half-written file or a file with the wrong permissions has the user's
// name, and nothing to clean up when the process dies.
//
// Where O_TMPFILE is refused, the file gets a hidden random name in the same
// folder and is renamed with RENAME_NOREPLACE; a filesystem without that
// flag gets link-then-unlink, which also never overwrites. Only with
// Replace (the user's -f) may an existing name be replaced.
//
// Everything happens relative to a descriptor of the folder, taken once:
// the folder may be renamed, or its path made to lead elsewhere, while the
// output is written, and the output still lands where it was begun.
//
// The hidden name and the folder's descriptor are published to the signal
// handler in fixed storage while signals are blocked, and the handler only
// calls unlinkat.
#include "zqgzipOutput.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "zqRuntime.h"

namespace zqgzip {

namespace {

char PendingLeaf[NAME_MAX + 1] = {};
volatile sig_atomic_t PendingFolder = -1;
volatile sig_atomic_t PendingSet = 0;

// Runs F with the signals we handle blocked, so the handler never sees a
// half-written PendingLeaf.
template <typename F>
void WithSignalsBlocked(F Body) {
  sigset_t All, Old;
  sigfillset(&All);
  sigprocmask(SIG_BLOCK, &All, &Old);
  Body();
  sigprocmask(SIG_SETMASK, &Old, nullptr);
}

void Publish(int Folder, const std::string& Leaf) {
  WithSignalsBlocked([&] {
    if (Leaf.size() < sizeof(PendingLeaf)) {
      std::memcpy(PendingLeaf, Leaf.c_str(), Leaf.size() + 1);
      PendingFolder = Folder;
      PendingSet = 1;
    }
  });
}

void Unpublish() {
  WithSignalsBlocked([] { PendingSet = 0; });
}

extern "C" void RemovePendingAndDie(int Signal) {
  if (PendingSet) ::unlinkat(PendingFolder, PendingLeaf, 0);
  // The handler was reset on entry (SA_RESETHAND) and the signal is blocked
  // while it runs: raising it again ends the process on return.
  ::raise(Signal);
}

[[noreturn]] void Fail(const std::string& Target, int Err) {
  throw zq::EFCreateError(Target + ": " + std::strerror(Err));
}

}  // namespace

TOutputFile::TOutputFile(int AFolder, const std::string& ALeaf, const std::string& AName)
    : FTarget(AName), FLeaf(ALeaf) {
  Create(AFolder);
}

TOutputFile::TOutputFile(const std::string& ATarget) : FTarget(ATarget) {
  const size_t Slash = ATarget.find_last_of('/');
  const std::string Folder = Slash == std::string::npos ? "." : (Slash == 0 ? "/" : ATarget.substr(0, Slash));
  FLeaf = Slash == std::string::npos ? ATarget : ATarget.substr(Slash + 1);
  const int Handle = ::open(Folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (Handle < 0) Fail(FTarget, errno);
  try {
    Create(Handle);
  } catch (...) {
    ::close(Handle);
    throw;
  }
  ::close(Handle);
}

void TOutputFile::Create(int AFolder) {
  FFolderHandle = AFolder == AT_FDCWD ? ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                      : ::fcntl(AFolder, F_DUPFD_CLOEXEC, 0);
  if (FFolderHandle < 0) Fail(FTarget, errno);
  FHandle = ::openat(FFolderHandle, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (FHandle >= 0) {
    FAnonymous = true;
    return;
  }
  const int Err = errno;
  if (Err != EOPNOTSUPP && Err != EISDIR && Err != EINVAL && Err != ENOENT) {
    ::close(FFolderHandle);
    FFolderHandle = -1;
    Fail(FTarget, Err);
  }
  // A short hidden name, so a target near the name length limit still works.
  std::random_device Seed;
  std::mt19937 Gen(Seed());
  const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int Attempt = 0; Attempt < 100; ++Attempt) {
    std::string Hidden = ".zq";
    for (int I = 0; I < 8; ++I) Hidden += Letters[Gen() % (sizeof(Letters) - 1)];
    // Published before it exists, so no moment passes with an unlisted file.
    Publish(FFolderHandle, Hidden);
    FHandle = ::openat(FFolderHandle, Hidden.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (FHandle >= 0) {
      FHidden = Hidden;
      return;
    }
    Unpublish();
    if (errno != EEXIST) break;
  }
  const int CreateErr = errno;
  ::close(FFolderHandle);
  FFolderHandle = -1;
  Fail(FTarget, CreateErr);
}

TOutputFile::~TOutputFile() {
  if (!FCommitted) Discard();
  if (FHandle >= 0) ::close(FHandle);
  if (FFolderHandle >= 0) ::close(FFolderHandle);
}

void TOutputFile::CopyAttributes(const struct stat& From, const struct timespec& MTime) {
  // Owner first, so the mode set afterwards is not altered by the change.
  if (::fchown(FHandle, From.st_uid, From.st_gid) != 0 && ::fchown(FHandle, static_cast<uid_t>(-1), From.st_gid) != 0) {
    // Another user's file: the output stays ours.
  }
  // Permission bits only: a sticky or set-id bit does not carry over to a
  // compressed copy.
  if (::fchmod(FHandle, From.st_mode & 0777) != 0) {
    // The mode stays 0600, which only errs on the side of privacy.
  }
  const struct timespec Times[2] = {From.st_atim, MTime};
  ::futimens(FHandle, Times);
}

TOutputFile::TCommit TOutputFile::Commit(bool Replace, bool Sync) {
  if (Sync && ::fsync(FHandle) != 0) Fail(FTarget, errno);
  if (FAnonymous) {
    const std::string Self = "/proc/self/fd/" + std::to_string(FHandle);
    for (int Attempt = 0;; ++Attempt) {
      int R = ::linkat(AT_FDCWD, Self.c_str(), FFolderHandle, FLeaf.c_str(), AT_SYMLINK_FOLLOW);
      if (R != 0 && errno == ENOENT) R = ::linkat(FHandle, "", FFolderHandle, FLeaf.c_str(), AT_EMPTY_PATH);
      if (R == 0) break;
      if (errno != EEXIST || Attempt > 0) Fail(FTarget, errno);
      if (!Replace) {
        Discard();
        return cmTargetExists;
      }
      if (::unlinkat(FFolderHandle, FLeaf.c_str(), 0) != 0 && errno != ENOENT) Fail(FTarget, errno);
    }
  } else {
    const std::string& Hidden = FHidden;
    int R = Replace ? ::renameat(FFolderHandle, Hidden.c_str(), FFolderHandle, FLeaf.c_str())
                    : ::renameat2(FFolderHandle, Hidden.c_str(), FFolderHandle, FLeaf.c_str(), RENAME_NOREPLACE);
    if (R != 0 && !Replace && (errno == EINVAL || errno == ENOSYS)) {
      // No RENAME_NOREPLACE here: a hard link refuses an existing name too.
      R = ::linkat(FFolderHandle, Hidden.c_str(), FFolderHandle, FLeaf.c_str(), 0);
      if (R == 0) ::unlinkat(FFolderHandle, Hidden.c_str(), 0);
    }
    if (R != 0) {
      const int Err = errno;
      if (Err == EEXIST && !Replace) {
        Discard();
        return cmTargetExists;
      }
      Fail(FTarget, Err);
    }
    Unpublish();
  }
  FCommitted = true;
  if (Sync) {
    // The folder's own descriptor may be an O_PATH one, which cannot sync.
    const int Readable = ::openat(FFolderHandle, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Readable >= 0) {
      ::fsync(Readable);
      ::close(Readable);
    }
  }
  return cmCommitted;
}

void TOutputFile::Discard() {
  if (FCommitted) return;
  if (!FHidden.empty()) {
    ::unlinkat(FFolderHandle, FHidden.c_str(), 0);
    FHidden.clear();
    Unpublish();
  }
  if (FHandle >= 0) {
    ::close(FHandle);
    FHandle = -1;
  }
  FCommitted = true;  // nothing left to do
}

void InstallSignalHandlers() {
  for (int Signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) {
    struct sigaction Old {};
    if (::sigaction(Signal, nullptr, &Old) != 0 || Old.sa_handler == SIG_IGN) continue;
    struct sigaction New {};
    New.sa_handler = RemovePendingAndDie;
    sigfillset(&New.sa_mask);
    New.sa_flags = SA_RESETHAND;
    ::sigaction(Signal, &New, nullptr);
  }
}

}  // namespace zqgzip
