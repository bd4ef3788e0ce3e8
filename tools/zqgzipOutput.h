// zqgzipOutput: an output file that appears under its name complete or not
// at all.
//
//   TOutputFile Out(Target);     // created in Target's folder, nameless
//   ... write through Out.Handle() ...
//   Out.CopyAttributes(St, ...); // owner, mode, times, before it has a name
//   Out.Commit(Replace, Sync);   // now it is Target
//
// A file that is never committed leaves nothing behind, even when the
// process is killed: on Linux the file is made with O_TMPFILE and only
// linked into the folder on Commit. Where the filesystem refuses that, it
// lives under a hidden temporary name that the signal handlers installed by
// InstallSignalHandlers remove (SIGKILL cannot be caught: only that case
// can leave the hidden name).
#pragma once

#include <sys/stat.h>

#include <string>

namespace zqgzip {

class TOutputFile {
public:
  // Creates the file beside Target. Throws zq::EFCreateError naming Target.
  explicit TOutputFile(const std::string& ATarget);
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;
  // Discards the file unless it was committed.
  ~TOutputFile();

  int Handle() const { return FHandle; }
  const std::string& Target() const { return FTarget; }
  // True when the file is nameless until committed (O_TMPFILE was accepted).
  bool Anonymous() const { return FAnonymous; }

  // Gives the file From's owner (where permitted), permission bits (not
  // the set-id and sticky bits) and
  // access time, and MTime as its modification time.
  void CopyAttributes(const struct stat& From, const struct timespec& MTime);
  enum TCommit { cmCommitted, cmTargetExists };
  // Names the file Target. Without Replace an existing Target is never
  // overwritten (cmTargetExists, the file is discarded); with it, it is
  // replaced. With Sync the data and the folder entry reach the disk first.
  // Throws zq::EFCreateError naming Target on failure.
  TCommit Commit(bool Replace, bool Sync);
  // Removes the file now.
  void Discard();

private:
  std::string FTarget;
  std::string FLeaf;        // Target's last component
  std::string FHiddenPath;  // the hidden temporary name, when not anonymous
  int FFolderHandle = -1;
  int FHandle = -1;
  bool FAnonymous = false;
  bool FCommitted = false;
};

// Installs handlers that remove an uncommitted hidden output and then end
// the process with the signal, for SIGINT, SIGTERM, SIGHUP, SIGPIPE and
// SIGXFSZ: only for those that are not ignored, so "nohup" and "trap ''"
// keep working.
void InstallSignalHandlers();

}  // namespace zqgzip
