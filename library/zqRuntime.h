// zqRuntime: the few runtime classes the library is written against.
//
// The compression units talk to the outside world through byte streams and
// report failures as exceptions; the component hangs off an owner that frees
// it. This header provides exactly those pieces and nothing more:
//
//   TObject      root of the class tree (virtual destructor only)
//   Exception    message-carrying exception, base of every library error
//   TStream      abstract byte stream: Read, Write, Seek; Position and Size
//                derived from Seek
//   THandleStream a stream over an open file descriptor
//   TFileStream  a file opened for reading (optionally excluding other
//                writers) or created/truncated for writing
//   TCommitFileStream a new file that takes its name only when complete
//   TMemoryStream a growable in-memory byte stream
//   TComponent   a base class whose owner destroys the components it owns
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "zqExport.h"

namespace zq {

class ZQ_API TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;

  // An object made with new takes its memory from the memory source
  // installed on its thread when there is one (TzqMemorySource, zqUtils.h),
  // else from the free store, and gives it back to the same place.
  static void* operator new(size_t Size);
  static void operator delete(void* Object) noexcept;
  static void* operator new(size_t, void* Place) noexcept { return Place; }
  static void operator delete(void*, void*) noexcept {}
};

// Base of every exception the library raises. Message() is the text shown to
// a user; what() returns the same text.
class ZQ_API Exception : public std::exception {
public:
  explicit Exception(std::string AMessage) : FMessage(std::move(AMessage)) {}
  const std::string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }

private:
  std::string FMessage;
};

// Raised when a file cannot be opened or created. The message names the file
// and gives the system's reason.
class ZQ_API EFOpenError : public Exception {
public:
  using Exception::Exception;
};
class ZQ_API EFCreateError : public Exception {
public:
  using Exception::Exception;
};
// Raised by streams for failed reads or writes on the underlying device.
// OSError() is the system's error number where the system gave one, else 0.
class ZQ_API EStreamError : public Exception {
public:
  explicit EStreamError(std::string AMessage, int AOSError = 0)
      : Exception(std::move(AMessage)), FOSError(AOSError) {}
  int OSError() const { return FOSError; }

private:
  int FOSError;
};

enum TSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// Abstract byte stream. Read and Write return the number of bytes moved
// (Read returns 0 at the end). Seek returns the new position. Position and
// Size are derived from Seek; SetSize does nothing unless a stream supports
// resizing.
class ZQ_API TStream : public TObject {
public:
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Value) { Seek(Value, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t NewSize);

  // Write all Count bytes or raise EStreamError.
  void WriteBuffer(const void* Buffer, int32_t Count);
  // Read exactly Count bytes or raise EStreamError.
  void ReadBuffer(void* Buffer, int32_t Count);

  // For writers that can build their bytes in place (the gzip reader
  // decodes into it): room in the stream's own memory where the next bytes
  // written will go. Sets Data to it and returns its size, or 0 when the
  // stream offers none (the default), and Write is the way. The room's
  // contents are unspecified; it stays valid until the next call on the
  // stream.
  virtual int32_t WriteSpace(uint8_t*& Data);
  // Takes the first Count bytes of the room WriteSpace offered last as
  // written, as Write of them would. A count beyond that room, or with no
  // room offered, raises EStreamError.
  virtual void CommitWrite(int32_t Count);
};

// How a TFileStream opens its file.
enum TFileMode : uint8_t {
  fmOpenRead,              // existing file, read only, others may write
  fmOpenReadDenyWrite,     // existing file, read only, no writer may open it
  fmCreate                 // create or truncate, write (and read) access
};

// A byte stream over an open file descriptor, which it does not close.
// Reads and writes move every byte they can, retrying interrupted calls;
// failures raise EStreamError naming AName. A Write either moves all its
// bytes or raises.
//
// The descriptor need not be seekable (a pipe, a FIFO, a terminal, a
// socket): then Size() is -1 (unknown), Position() is the number of bytes
// read and written through this object, and any seek that would move raises.
// Size() is -1 too for the files of /proc and /sys, which always report 0.
class ZQ_API THandleStream : public TStream {
public:
  THandleStream(int AHandle, std::string AName) : FFileName(std::move(AName)), FHandle(AHandle) {}

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

protected:
  std::string FFileName;
  int FHandle = -1;

private:
  // Bytes moved through this object; the position of a descriptor that
  // cannot seek.
  int64_t FMoved = 0;
};

// A file as a byte stream. POSIX has no share modes, so "excluding other
// writers" is enforced within this process: while a file is open with
// fmOpenReadDenyWrite, creating or truncating the same file (same device and
// inode) raises EFCreateError before the file is touched.
class ZQ_API TFileStream : public THandleStream {
public:
  TFileStream(const std::string& AFileName, TFileMode AMode);
  ~TFileStream() override;

private:
  bool FDenyWrite = false;
  uint64_t FDevice = 0;
  uint64_t FInode = 0;
};

// A new file that takes its name only when it is complete. It is written
// without a name in the target's folder (O_TMPFILE), or, where the file
// system cannot do that, under a hidden temporary name there; Commit() then
// gives it the target's name in one step, replacing a file of that name.
// Until Commit an existing file keeps its old bytes, and a stream destroyed
// without Commit (a failed or cancelled operation) leaves nothing by the
// target's name and removes its hidden file. Only a process killed outright
// (SIGKILL, a crash) can leave the hidden file behind, and only where
// O_TMPFILE is not available.
//
// A target that is a symbolic link is written where the link points, as
// opening it would. A new file gets the mode a created file would get; a
// replaced file's permission bits are kept. As with fmCreate, a target open
// with writers excluded (fmOpenReadDenyWrite) is refused before anything is
// created.
class ZQ_API TCommitFileStream : public THandleStream {
public:
  explicit TCommitFileStream(const std::string& AFileName);
  ~TCommitFileStream() override;

  // Names the file; raises EFCreateError (with the system's reason) when
  // that fails, leaving the stream uncommitted. Later calls do nothing.
  void Commit();

private:
  std::string FFolder;   // where the target lives, resolved
  std::string FLeaf;     // the target's own name in that folder
  std::string FHidden;   // the hidden temporary name, when O_TMPFILE was refused
  int FFolderHandle = -1;
  bool FCommitted = false;
};

// A growable in-memory byte stream. Writing past the end extends it; bytes
// between the old end and a write or SetSize beyond it read as zeros.
//
// The bytes live in one block that grows geometrically in place: on Linux a
// large block is moved by remapping its pages, not by copying them, so
// writing or decoding N bytes into the stream peaks near N bytes resident
// (the block's unused tail is address space, not memory). The stream also
// offers the room at its end to writers that build their bytes in place
// (WriteSpace), so the gzip readers decode straight into it.
class ZQ_API TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return static_cast<int64_t>(FSize); }
  void SetSize(int64_t NewSize) override;
  // Room at the end of the stream, when the position is there (or past it);
  // none when the position is inside the data, where Write is the way.
  int32_t WriteSpace(uint8_t*& Data) override;
  void CommitWrite(int32_t Count) override;

  // Empties the stream and frees its memory.
  void Clear();
  // The stream's bytes, Size() of them; valid until the next call that
  // writes or resizes. May be null when the stream is empty.
  uint8_t* Memory() { return FMemory; }
  const uint8_t* Memory() const { return FMemory; }

private:
  // Makes the block hold at least Need bytes; raises std::bad_alloc.
  void Reserve(size_t Need);
  // Extends the data to End bytes, zero-filling what lies between.
  void Extend(size_t End);

  uint8_t* FMemory = nullptr;
  size_t FSize = 0;
  size_t FCapacity = 0;
  int64_t FPosition = 0;
  int32_t FOffered = 0;  // the room the last WriteSpace offered
};

// A component with an optional owner. The owner destroys the components it
// owns when it is destroyed; a component destroyed earlier removes itself
// from its owner first.
class ZQ_API TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& AName) { FName = AName; }
  int32_t ComponentCount() const { return static_cast<int32_t>(FComponents.size()); }
  TComponent* Components(int32_t Index) const { return FComponents[static_cast<size_t>(Index)]; }

private:
  TComponent* FOwner = nullptr;
  std::string FName;
  std::vector<TComponent*> FComponents;
};

}  // namespace zq
