// zqgzipOutput: an output file that appears under its name complete or not
// at all.
//
//   TOutputFile Out(Folder, Leaf, Name);  // nameless, in the folder open as Folder
//   ... write through Out.Handle() ...
//   Out.CopyAttributes(St, ...); // owner, mode, times, before it has a name
//   Out.Commit(Replace, Sync);   // now it is Leaf in that folder
//
// A file that is never committed leaves nothing behind, even when the
// process is killed: on Linux the file is made with O_TMPFILE and only
// linked into the folder on Commit. Where the filesystem refuses that, it
// lives under a hidden temporary name that the signal handlers installed by
// InstallSignalHandlers remove (SIGKILL cannot be caught: only that case
// can leave the hidden name).
//
// Every step (creating, naming, replacing, removing) is done relative to
// the folder's descriptor, never by a path resolved again: a folder renamed
// or swapped for a symbolic link meanwhile does not send the output
// elsewhere.
#pragma once

#include <sys/stat.h>

#include <string>

namespace zqgzip {

class TOutputFile {
public:
  // Creates the file in the folder open as AFolder (a descriptor of the
  // folder itself, which may be an O_PATH one, or AT_FDCWD), to be named
  // ALeaf; AName is the path messages use. The descriptor is duplicated,
  // the caller keeps its own. Throws zq::EFCreateError naming AName.
  TOutputFile(int AFolder, const std::string& ALeaf, const std::string& AName);
  // The same for the path ATarget, whose folder is opened by its path.
  explicit TOutputFile(const std::string& ATarget);
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;
  // Discards the file unless it was committed.
  ~TOutputFile();

  int Handle() const { return FHandle; }
  // The path messages use for the output.
  const std::string& Target() const { return FTarget; }
  // True when the file is nameless until committed (O_TMPFILE was accepted).
  bool Anonymous() const { return FAnonymous; }

  // Gives the file From's owner (where permitted), permission bits (not
  // the set-id and sticky bits) and
  // access time, and MTime as its modification time.
  void CopyAttributes(const struct stat& From, const struct timespec& MTime);
  enum TCommit { cmCommitted, cmTargetExists };
  // Gives the file its name. Without Replace an existing file of that name
  // is never overwritten (cmTargetExists, the file is discarded); with it,
  // it is replaced. With Sync the data and the folder entry reach the disk
  // first. Throws zq::EFCreateError naming Target on failure.
  TCommit Commit(bool Replace, bool Sync);
  // Removes the file now.
  void Discard();

private:
  void Create(int AFolder);

  std::string FTarget;
  std::string FLeaf;        // the name in the folder
  std::string FHidden;      // the hidden temporary name, when not anonymous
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
