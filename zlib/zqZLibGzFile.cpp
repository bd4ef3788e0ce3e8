// zqZLibGzFile: the gz* calls, gzip files read and written like stdio files.
//
// A gzFile is a GzState. Its first part is the public struct gzFile_s
// (have, next, pos) that the gzgetc macro in programs reads and advances
// directly, so those three fields are kept exact at every return: on
// reading, `have` bytes of decoded data wait at `next`; on writing, `next`
// marks the first compressed byte not yet written to the descriptor; `pos`
// is always the offset in the uncompressed data the caller has reached.
//
// Reading goes through this library's inflate (gzip wrapper only) with two
// buffers: `in` (size bytes) for compressed input and `out` (2 * size) for
// decoded output, the second half of which leaves room for gzungetc. A file
// that does not start with the gzip magic is copied as it is (transparent
// reading); after a gzip member, another member may follow, and anything
// else is ignored as trailing garbage. Reaching the end of the file is not
// final: after gzclearerr, reading goes on with what was appended since,
// in the middle of a member too.
//
// Writing goes through this library's deflate with the gzip wrapper; small
// writes collect in `in` (2 * size, the second half being gzprintf's room),
// large ones are compressed straight from the caller's buffer. Mode "T"
// writes the bytes unchanged.
//
// Seeking is emulated: forward by decoding and dropping (or, on writing, by
// compressing zeros), backward on reading by starting over from where the
// data began (the descriptor's offset when it was opened); a plain file
// read transparently is moved on directly. The skip is deferred until the
// next read or write, so a seek past the end costs nothing until then.
//
// Memory is two buffers of the requested size (8 KiB by default) and the
// inflate or deflate state, whatever the file holds.

#include "zqZLibApiImpl.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------- the state

constexpr unsigned DefaultBufferSize = 8192;
// Smallest buffer gzbuffer grants: flushing needs room for a few bytes of
// deflate's output at once.
constexpr unsigned MinBufferSize = 8;
// Largest single read or write handed to the system.
constexpr unsigned MaxTransfer = 1u << 30;

enum TGzMode { gmNone, gmRead, gmWrite, gmAppend };
// How reading proceeds: look for a gzip header next, copy the file as it
// is, or decode a gzip member.
enum TGzHow { ghLook, ghCopy, ghGzip };

struct GzState : gzFile_s {
  TGzMode Mode = gmNone;
  int Fd = -1;
  char* Path = nullptr;
  unsigned Size = 0;                 // buffer size once allocated, 0 before
  unsigned Want = DefaultBufferSize;  // buffer size asked for
  unsigned char* In = nullptr;
  unsigned char* Out = nullptr;
  bool Direct = false;  // reading or writing without compression
  // Reading.
  TGzHow How = ghLook;
  z_off64_t Start = 0;  // where the data begins in the descriptor
  bool Eof = false;     // the descriptor returned end of file
  bool Past = false;    // the caller asked for bytes beyond the end
  // Writing.
  int Level = Z_DEFAULT_COMPRESSION;
  int Strategy = Z_DEFAULT_STRATEGY;
  bool Reset = false;  // a member was finished; the next data starts another
  // A deferred forward seek.
  z_off64_t Skip = 0;
  bool Seek = false;
  // The last error: code and "path: message" (not kept for Z_MEM_ERROR).
  int Err = Z_OK;
  char* Msg = nullptr;
  z_stream Strm{};
};

GzState* StateOf(gzFile File) { return static_cast<GzState*>(File); }

// Records an error. Anything but Z_OK and Z_BUF_ERROR (an end of file in
// the middle of a member, which reading may get past once more arrives)
// drops the buffered output, so the gzgetc macro stops too.
void SetError(GzState* S, int Err, const char* Text) {
  if (S->Msg) {
    std::free(S->Msg);
    S->Msg = nullptr;
  }
  if (Err != Z_OK && Err != Z_BUF_ERROR) S->have = 0;
  S->Err = Err;
  if (!Text || Err == Z_MEM_ERROR) return;
  size_t Length = std::strlen(S->Path) + std::strlen(Text) + 3;
  S->Msg = static_cast<char*>(std::malloc(Length));
  if (!S->Msg) {
    S->Err = Z_MEM_ERROR;
    return;
  }
  std::snprintf(S->Msg, Length, "%s: %s", S->Path, Text);
}

void SetSystemError(GzState* S) { SetError(S, Z_ERRNO, std::strerror(errno)); }

// Back to the start of the data, as after opening.
void ResetState(GzState* S) {
  S->have = 0;
  if (S->Mode == gmRead) {
    S->Eof = false;
    S->Past = false;
    S->How = ghLook;
  } else {
    S->Reset = false;
  }
  S->Seek = false;
  SetError(S, Z_OK, nullptr);
  S->pos = 0;
  S->Strm.avail_in = 0;
}

void FreeState(GzState* S) {
  std::free(S->Path);
  delete S;
}

gzFile Open(const char* Path, int Fd, const char* Mode) {
  if (!Path || !Mode) return nullptr;
  GzState* S = new (std::nothrow) GzState;
  if (!S) return nullptr;
  bool Exclusive = false, CloseOnExec = false;
  for (const char* M = Mode; *M; ++M) {
    if (*M >= '0' && *M <= '9') {
      S->Level = *M - '0';
      continue;
    }
    switch (*M) {
      case 'r': S->Mode = gmRead; break;
      case 'w': S->Mode = gmWrite; break;
      case 'a': S->Mode = gmAppend; break;
      case '+':  // reading and writing at once is not offered
        delete S;
        return nullptr;
      case 'x': Exclusive = true; break;
      case 'e': CloseOnExec = true; break;
      case 'f': S->Strategy = Z_FILTERED; break;
      case 'h': S->Strategy = Z_HUFFMAN_ONLY; break;
      case 'R': S->Strategy = Z_RLE; break;
      case 'F': S->Strategy = Z_FIXED; break;
      case 'T': S->Direct = true; break;
      default: break;  // 'b' and anything unknown
    }
  }
  if (S->Mode == gmNone) {
    delete S;
    return nullptr;
  }
  if (S->Mode == gmRead) {
    if (S->Direct) {  // transparency on reading is decided by the data
      delete S;
      return nullptr;
    }
    S->Direct = true;  // what an empty file reads as
  }
  if (Fd == -1) {
    S->Path = strdup(Path);
  } else {
    char Name[32];
    std::snprintf(Name, sizeof Name, "<fd:%d>", Fd);
    S->Path = strdup(Name);
  }
  if (!S->Path) {
    delete S;
    return nullptr;
  }
  int Flags = O_LARGEFILE | (CloseOnExec ? O_CLOEXEC : 0);
  if (S->Mode == gmRead)
    Flags |= O_RDONLY;
  else
    Flags |= O_WRONLY | O_CREAT | (Exclusive ? O_EXCL : 0) | (S->Mode == gmWrite ? O_TRUNC : O_APPEND);
  S->Fd = Fd > -1 ? Fd : open(Path, Flags, 0666);
  if (S->Fd == -1) {
    FreeState(S);
    return nullptr;
  }
  if (S->Mode == gmAppend) {
    lseek64(S->Fd, 0, SEEK_END);
    S->Mode = gmWrite;
  }
  if (S->Mode == gmRead) {
    S->Start = lseek64(S->Fd, 0, SEEK_CUR);
    if (S->Start == -1) S->Start = 0;
  }
  ResetState(S);
  return S;
}

// True when the file is open in Mode with no error that stops it (on
// reading, an end of file inside a member does not).
bool Usable(GzState* S, TGzMode Mode) {
  if (S->Mode != Mode) return false;
  return S->Err == Z_OK || (Mode == gmRead && S->Err == Z_BUF_ERROR);
}

// ------------------------------------------------------------------ reading

// Reads up to Length bytes into Buf, stopping early only at the end of the
// file; Got gets the count. -1 on a read error.
int Load(GzState* S, unsigned char* Buf, unsigned Length, unsigned* Got) {
  *Got = 0;
  ssize_t Ret = 0;
  do {
    unsigned Ask = Length - *Got;
    if (Ask > MaxTransfer) Ask = MaxTransfer;
    Ret = read(S->Fd, Buf + *Got, Ask);
    if (Ret < 0 && errno == EINTR) continue;
    if (Ret <= 0) break;
    *Got += static_cast<unsigned>(Ret);
  } while (*Got < Length);
  if (Ret < 0) {
    SetSystemError(S);
    return -1;
  }
  if (Ret == 0) S->Eof = true;
  return 0;
}

// Tops up the input buffer after what is left in it. -1 on an error (a
// stopping one recorded before, or a read error now).
int Avail(GzState* S) {
  z_stream* Strm = &S->Strm;
  if (S->Err != Z_OK && S->Err != Z_BUF_ERROR) return -1;
  if (!S->Eof) {
    if (Strm->avail_in) std::memmove(S->In, Strm->next_in, Strm->avail_in);
    unsigned Got;
    if (Load(S, S->In + Strm->avail_in, S->Size - Strm->avail_in, &Got) == -1) return -1;
    Strm->avail_in += Got;
    Strm->next_in = S->In;
  }
  return 0;
}

// The reading buffers and the inflate state, on first use.
int AllocRead(GzState* S) {
  if (S->Size) return 0;
  S->In = static_cast<unsigned char*>(std::malloc(S->Want));
  S->Out = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(S->Want) << 1));
  if (S->In && S->Out) {
    S->Strm = z_stream{};
    if (inflateInit2(&S->Strm, MAX_WBITS + 16) == Z_OK) {
      S->Size = S->Want;
      return 0;
    }
  }
  std::free(S->Out);
  std::free(S->In);
  S->In = S->Out = nullptr;
  SetError(S, Z_MEM_ERROR, "out of memory");
  return -1;
}

// Decides what comes next: a gzip member (magic bytes), trailing garbage
// after one (ignored), or plain data (copied). Leaves How at ghLook when the
// file has nothing more yet.
int Look(GzState* S) {
  z_stream* Strm = &S->Strm;
  if (AllocRead(S) == -1) return -1;
  if (Strm->avail_in < 2) {
    if (Avail(S) == -1) return -1;
    if (Strm->avail_in == 0) return 0;
  }
  // A single byte at the end cannot start a member: a writer puts the whole
  // header out at once.
  if (Strm->avail_in > 1 && Strm->next_in[0] == 31 && Strm->next_in[1] == 139) {
    inflateReset(Strm);
    S->How = ghGzip;
    S->Direct = false;
    return 0;
  }
  if (!S->Direct) {  // after a member: trailing garbage ends the data
    Strm->avail_in = 0;
    S->Eof = true;
    S->have = 0;
    return 0;
  }
  // Plain data: what was read to look at is the first output. The output
  // buffer is twice the input buffer, so it fits.
  S->next = S->Out;
  std::memcpy(S->next, Strm->next_in, Strm->avail_in);
  S->have = Strm->avail_in;
  Strm->avail_in = 0;
  S->How = ghCopy;
  S->Direct = true;
  return 0;
}

// True when reading has nothing more to give until the file grows: the
// descriptor is at its end, no input waits, and no member is half decoded
// (inflate may hold decoded bytes it could not hand out yet, so a member
// ends only when inflate has been asked with no input and gave nothing).
bool AtEnd(const GzState* S) {
  return S->Eof && S->Strm.avail_in == 0 && (S->How != ghGzip || S->Err == Z_BUF_ERROR);
}

// Decodes into strm's output range until it is full or the member ends; on
// return `have` and `next` describe what was decoded. An end of file inside
// the member is recorded as Z_BUF_ERROR and returns what there is.
int Decompress(GzState* S) {
  z_stream* Strm = &S->Strm;
  unsigned Had = Strm->avail_out;
  int Ret = Z_OK;
  do {
    if (Strm->avail_in == 0 && Avail(S) == -1) return -1;
    unsigned InBefore = Strm->avail_in, OutBefore = Strm->avail_out;
    Ret = inflate(Strm, Z_NO_FLUSH);
    if (Ret == Z_STREAM_ERROR || Ret == Z_NEED_DICT) {
      SetError(S, Z_STREAM_ERROR, "internal error: inflate stream corrupt");
      return -1;
    }
    if (Ret == Z_MEM_ERROR) {
      SetError(S, Z_MEM_ERROR, "out of memory");
      return -1;
    }
    if (Ret == Z_DATA_ERROR) {
      SetError(S, Z_DATA_ERROR, Strm->msg ? Strm->msg : "compressed data error");
      return -1;
    }
    if (Ret != Z_STREAM_END && Strm->avail_in == InBefore && Strm->avail_out == OutBefore) {
      // No progress: with all of the file given, the member is cut short
      // (or not written completely yet).
      if (InBefore == 0 && S->Eof) {
        SetError(S, Z_BUF_ERROR, "unexpected end of file");
        break;
      }
      if (InBefore != 0) {  // input and room, yet nothing moved
        SetError(S, Z_STREAM_ERROR, "internal error: inflate stream corrupt");
        return -1;
      }
    }
  } while (Strm->avail_out && Ret != Z_STREAM_END);
  S->have = Had - Strm->avail_out;
  S->next = Strm->next_out - S->have;
  if (Ret == Z_STREAM_END) S->How = ghLook;  // another member may follow
  return 0;
}

// Fills the output buffer with at least one byte unless the file has ended.
int Fetch(GzState* S) {
  z_stream* Strm = &S->Strm;
  do {
    switch (S->How) {
      case ghLook:
        if (Look(S) == -1) return -1;
        if (S->How == ghLook) return 0;
        break;
      case ghCopy:
        if (Load(S, S->Out, S->Size << 1, &S->have) == -1) return -1;
        S->next = S->Out;
        return 0;
      case ghGzip:
        Strm->avail_out = S->Size << 1;
        Strm->next_out = S->Out;
        if (Decompress(S) == -1) return -1;
        break;
    }
  } while (S->have == 0 && !AtEnd(S));
  return 0;
}

// Drops Length decoded bytes (a forward seek).
int SkipRead(GzState* S, z_off64_t Length) {
  while (Length) {
    if (S->have) {
      unsigned N = static_cast<z_off64_t>(S->have) > Length ? static_cast<unsigned>(Length) : S->have;
      S->have -= N;
      S->next += N;
      S->pos += N;
      Length -= N;
    } else if (AtEnd(S)) {
      break;
    } else if (Fetch(S) == -1) {
      return -1;
    }
  }
  return 0;
}

// Performs a deferred forward seek on reading.
int SettleReadSeek(GzState* S) {
  if (!S->Seek) return 0;
  S->Seek = false;
  return SkipRead(S, S->Skip);
}

// Reads up to Length bytes; returns how many (0 with Err set on an error).
// Large requests are decoded straight into the caller's buffer.
size_t ReadData(GzState* S, void* Buf, size_t Length) {
  if (Length == 0) return 0;
  if (SettleReadSeek(S) == -1) return 0;
  auto* To = static_cast<unsigned char*>(Buf);
  size_t Got = 0;
  do {
    unsigned N = Length > UINT_MAX ? UINT_MAX : static_cast<unsigned>(Length);
    if (S->have) {
      if (S->have < N) N = S->have;
      std::memcpy(To, S->next, N);
      S->next += N;
      S->have -= N;
    } else if (AtEnd(S)) {
      S->Past = true;
      break;
    } else if (S->How == ghLook || N < (S->Size << 1)) {
      if (Fetch(S) == -1) return 0;
      continue;
    } else if (S->How == ghCopy) {
      if (Load(S, To, N, &N) == -1) return 0;
    } else {
      S->Strm.avail_out = N;
      S->Strm.next_out = To;
      if (Decompress(S) == -1) return 0;
      N = S->have;
      S->have = 0;
    }
    Length -= N;
    To += N;
    Got += N;
    S->pos += N;
  } while (Length);
  return Got;
}

int CloseRead(GzState* S) {
  if (S->Size) {
    inflateEnd(&S->Strm);
    std::free(S->Out);
    std::free(S->In);
  }
  int Err = S->Err == Z_BUF_ERROR ? Z_BUF_ERROR : Z_OK;
  SetError(S, Z_OK, nullptr);
  int Ret = close(S->Fd);
  FreeState(S);
  return Ret ? Z_ERRNO : Err;
}

// ------------------------------------------------------------------ writing

// The writing buffers and, unless writing plainly, the deflate state.
int AllocWrite(GzState* S) {
  S->In = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(S->Want) << 1));
  if (!S->In) {
    SetError(S, Z_MEM_ERROR, "out of memory");
    return -1;
  }
  z_stream* Strm = &S->Strm;
  if (!S->Direct) {
    S->Out = static_cast<unsigned char*>(std::malloc(S->Want));
    *Strm = z_stream{};
    if (!S->Out || deflateInit2(Strm, S->Level, Z_DEFLATED, MAX_WBITS + 16, 8, S->Strategy) != Z_OK) {
      std::free(S->Out);
      std::free(S->In);
      S->Out = S->In = nullptr;
      SetError(S, Z_MEM_ERROR, "out of memory");
      return -1;
    }
    Strm->next_in = nullptr;
  }
  S->Size = S->Want;
  if (!S->Direct) {
    Strm->avail_out = S->Size;
    Strm->next_out = S->Out;
    S->next = Strm->next_out;
  }
  return 0;
}

int WriteAll(GzState* S, const unsigned char* Data, size_t Length, size_t* Done) {
  while (*Done < Length) {
    size_t Put = Length - *Done;
    if (Put > MaxTransfer) Put = MaxTransfer;
    ssize_t Wrote = write(S->Fd, Data + *Done, Put);
    if (Wrote < 0 && errno == EINTR) continue;
    if (Wrote < 0) {
      SetSystemError(S);
      return -1;
    }
    *Done += static_cast<size_t>(Wrote);
  }
  return 0;
}

// Compresses what strm holds as input with the given flush and writes the
// output that is complete: all of it when flushing, at the end of the member
// on Z_FINISH, and whole buffers otherwise.
int Compress(GzState* S, int Flush) {
  z_stream* Strm = &S->Strm;
  if (S->Size == 0 && AllocWrite(S) == -1) return -1;
  if (S->Direct) {
    size_t Done = 0;
    int Ret = WriteAll(S, Strm->next_in, Strm->avail_in, &Done);
    Strm->next_in += Done;
    Strm->avail_in -= static_cast<unsigned>(Done);
    return Ret;
  }
  if (S->Reset) {
    // A finished member is followed by another only when data comes.
    if (Strm->avail_in == 0) return 0;
    deflateReset(Strm);
    S->Reset = false;
  }
  int Ret = Z_OK;
  unsigned Have, Took;
  do {
    if (Strm->avail_out == 0 || (Flush != Z_NO_FLUSH && (Flush != Z_FINISH || Ret == Z_STREAM_END))) {
      size_t Done = 0;
      int Wrote = WriteAll(S, S->next, static_cast<size_t>(Strm->next_out - S->next), &Done);
      S->next += Done;
      if (Wrote == -1) return -1;
      if (Strm->avail_out == 0) {
        Strm->avail_out = S->Size;
        Strm->next_out = S->Out;
        S->next = S->Out;
      }
    }
    Have = Strm->avail_out;
    Took = Strm->avail_in;
    Ret = deflate(Strm, Flush);
    if (Ret == Z_STREAM_ERROR) {
      SetError(S, Z_STREAM_ERROR, "internal error: deflate stream corrupt");
      return -1;
    }
    Have -= Strm->avail_out;
    Took -= Strm->avail_in;
    // Until deflate stops producing, and in any case until it has taken all
    // the input: a large write is compressed from the caller's buffer, which
    // is not ours after we return.
  } while (Have || (Took && Strm->avail_in));
  if (Flush == Z_FINISH) S->Reset = true;
  return 0;
}

// Compresses Length zero bytes (a forward seek on writing).
int WriteZeros(GzState* S, z_off64_t Length) {
  z_stream* Strm = &S->Strm;
  if (Strm->avail_in && Compress(S, Z_NO_FLUSH) == -1) return -1;
  bool First = true;
  while (Length) {
    unsigned N = static_cast<z_off64_t>(S->Size) > Length ? static_cast<unsigned>(Length) : S->Size;
    if (First) {
      std::memset(S->In, 0, N);
      First = false;
    }
    Strm->avail_in = N;
    Strm->next_in = S->In;
    S->pos += N;
    if (Compress(S, Z_NO_FLUSH) == -1) return -1;
    Length -= N;
  }
  return 0;
}

// Performs a deferred forward seek on writing.
int SettleWriteSeek(GzState* S) {
  if (!S->Seek) return 0;
  S->Seek = false;
  return WriteZeros(S, S->Skip);
}

// Takes Length bytes for compression; returns Length, or 0 on an error.
size_t WriteData(GzState* S, const void* Buf, size_t Length) {
  if (Length == 0) return 0;
  z_stream* Strm = &S->Strm;
  if (S->Size == 0 && AllocWrite(S) == -1) return 0;
  if (SettleWriteSeek(S) == -1) return 0;
  size_t Put = Length;
  auto* From = static_cast<const unsigned char*>(Buf);
  if (Length < S->Size) {
    // Small writes gather in the input buffer.
    do {
      if (Strm->avail_in == 0) Strm->next_in = S->In;
      unsigned Have = static_cast<unsigned>((Strm->next_in + Strm->avail_in) - S->In);
      unsigned Copy = S->Size - Have;
      if (Copy > Length) Copy = static_cast<unsigned>(Length);
      std::memcpy(S->In + Have, From, Copy);
      Strm->avail_in += Copy;
      S->pos += Copy;
      From += Copy;
      Length -= Copy;
      if (Length && Compress(S, Z_NO_FLUSH) == -1) return 0;
    } while (Length);
  } else {
    if (Strm->avail_in && Compress(S, Z_NO_FLUSH) == -1) return 0;
    Strm->next_in = const_cast<Bytef*>(From);
    do {
      unsigned N = Length > UINT_MAX ? UINT_MAX : static_cast<unsigned>(Length);
      Strm->avail_in = N;
      S->pos += N;
      if (Compress(S, Z_NO_FLUSH) == -1) return 0;
      Length -= N;
    } while (Length);
  }
  return Put;
}

int CloseWrite(GzState* S) {
  int Ret = Z_OK;
  if (SettleWriteSeek(S) == -1) Ret = S->Err;
  if (Compress(S, Z_FINISH) == -1) Ret = S->Err;
  if (S->Size) {
    if (!S->Direct) {
      deflateEnd(&S->Strm);
      std::free(S->Out);
    }
    std::free(S->In);
  }
  SetError(S, Z_OK, nullptr);
  if (close(S->Fd) == -1) Ret = Z_ERRNO;
  FreeState(S);
  return Ret;
}

}  // namespace

// ------------------------------------------------------------ the C calls

extern "C" {

gzFile gzopen(const char* path, const char* mode) { return Open(path, -1, mode); }

gzFile gzopen64(const char* path, const char* mode) { return Open(path, -1, mode); }

gzFile gzdopen(int fd, const char* mode) {
  if (fd == -1) return nullptr;
  return Open("", fd, mode);
}

int gzbuffer(gzFile file, unsigned size) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (S->Mode != gmRead && S->Mode != gmWrite) return -1;
  if (S->Size != 0) return -1;  // the buffers exist already
  if ((size << 1) < size) return -1;  // the output buffer is twice this
  if (size < MinBufferSize) size = MinBufferSize;
  S->Want = size;
  return 0;
}

int gzrewind(gzFile file) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (!Usable(S, gmRead)) return -1;
  if (lseek64(S->Fd, S->Start, SEEK_SET) == -1) return -1;
  ResetState(S);
  return 0;
}

z_off64_t gzseek64(gzFile file, z_off64_t offset, int whence) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (!Usable(S, gmRead) && !Usable(S, gmWrite)) return -1;
  if (whence != SEEK_SET && whence != SEEK_CUR) return -1;
  // Make the offset relative to where the caller is.
  if (whence == SEEK_SET)
    offset -= S->pos;
  else if (S->Seek)
    offset += S->Skip;
  S->Seek = false;

  // Reading a plain file: move the descriptor.
  if (S->Mode == gmRead && S->How == ghCopy && S->pos + offset >= 0) {
    z_off64_t Ret = lseek64(S->Fd, offset - static_cast<z_off64_t>(S->have), SEEK_CUR);
    if (Ret == -1) return -1;
    S->have = 0;
    S->Eof = false;
    S->Past = false;
    SetError(S, Z_OK, nullptr);
    S->Strm.avail_in = 0;
    S->pos += offset;
    return S->pos;
  }

  if (offset < 0) {
    if (S->Mode != gmRead) return -1;  // written data cannot be taken back
    offset += S->pos;
    if (offset < 0) return -1;  // before the start
    if (gzrewind(file) == -1) return -1;
  }
  if (S->Mode == gmRead) {  // what is buffered is skipped at once
    unsigned N = static_cast<z_off64_t>(S->have) > offset ? static_cast<unsigned>(offset) : S->have;
    S->have -= N;
    S->next += N;
    S->pos += N;
    offset -= N;
  }
  if (offset) {
    S->Seek = true;
    S->Skip = offset;
  }
  return S->pos + offset;
}

z_off_t gzseek(gzFile file, z_off_t offset, int whence) {
  z_off64_t Ret = gzseek64(file, offset, whence);
  return Ret == static_cast<z_off_t>(Ret) ? static_cast<z_off_t>(Ret) : -1;
}

z_off64_t gztell64(gzFile file) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (S->Mode != gmRead && S->Mode != gmWrite) return -1;
  return S->pos + (S->Seek ? S->Skip : 0);
}

z_off_t gztell(gzFile file) {
  z_off64_t Ret = gztell64(file);
  return Ret == static_cast<z_off_t>(Ret) ? static_cast<z_off_t>(Ret) : -1;
}

z_off64_t gzoffset64(gzFile file) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (S->Mode != gmRead && S->Mode != gmWrite) return -1;
  z_off64_t Offset = lseek64(S->Fd, 0, SEEK_CUR);
  if (Offset == -1) return -1;
  if (S->Mode == gmRead) Offset -= S->Strm.avail_in;  // read but not yet decoded
  return Offset;
}

z_off_t gzoffset(gzFile file) {
  z_off64_t Ret = gzoffset64(file);
  return Ret == static_cast<z_off_t>(Ret) ? static_cast<z_off_t>(Ret) : -1;
}

int gzeof(gzFile file) {
  if (!file) return 0;
  GzState* S = StateOf(file);
  return S->Mode == gmRead ? S->Past : 0;
}

const char* gzerror(gzFile file, int* errnum) {
  if (!file) return nullptr;
  GzState* S = StateOf(file);
  if (S->Mode != gmRead && S->Mode != gmWrite) return nullptr;
  if (errnum) *errnum = S->Err;
  return S->Err == Z_MEM_ERROR ? "out of memory" : (S->Msg ? S->Msg : "");
}

void gzclearerr(gzFile file) {
  if (!file) return;
  GzState* S = StateOf(file);
  if (S->Mode != gmRead && S->Mode != gmWrite) return;
  if (S->Mode == gmRead) {
    S->Eof = false;
    S->Past = false;
  }
  SetError(S, Z_OK, nullptr);
}

int gzread(gzFile file, voidp buf, unsigned len) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (!Usable(S, gmRead)) return -1;
  if (static_cast<int>(len) < 0) {
    SetError(S, Z_STREAM_ERROR, "request does not fit in an int");
    return -1;
  }
  if (len && !buf) {
    SetError(S, Z_STREAM_ERROR, "no buffer to read into");
    return -1;
  }
  size_t Got = ReadData(S, buf, len);
  if (Got == 0 && S->Err != Z_OK && S->Err != Z_BUF_ERROR) return -1;
  return static_cast<int>(Got);
}

z_size_t gzfread(voidp buf, z_size_t size, z_size_t nitems, gzFile file) {
  if (!file) return 0;
  GzState* S = StateOf(file);
  if (!Usable(S, gmRead)) return 0;
  z_size_t Length = nitems * size;
  if (size && Length / size != nitems) {
    SetError(S, Z_STREAM_ERROR, "request does not fit in a size_t");
    return 0;
  }
  if (Length && !buf) {
    SetError(S, Z_STREAM_ERROR, "no buffer to read into");
    return 0;
  }
  return Length ? ReadData(S, buf, Length) / size : 0;
}

#undef gzgetc
int gzgetc(gzFile file) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (!Usable(S, gmRead)) return -1;
  if (S->have) {
    S->have--;
    S->pos++;
    return *S->next++;
  }
  unsigned char One;
  return ReadData(S, &One, 1) < 1 ? -1 : One;
}

int gzgetc_(gzFile file) { return gzgetc(file); }

int gzungetc(int c, gzFile file) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (!Usable(S, gmRead)) return -1;
  if (SettleReadSeek(S) == -1) return -1;
  if (c < 0) return -1;
  if (AllocRead(S) == -1) return -1;
  unsigned Room = S->Size << 1;
  if (S->have == 0) {
    S->have = 1;
    S->next = S->Out + Room - 1;
    S->next[0] = static_cast<unsigned char>(c);
    S->pos--;
    S->Past = false;
    return c;
  }
  if (S->have == Room) {
    SetError(S, Z_DATA_ERROR, "out of room to push characters");
    return -1;
  }
  if (S->next == S->Out) {  // move the buffered bytes to the end for room
    std::memmove(S->Out + Room - S->have, S->Out, S->have);
    S->next = S->Out + Room - S->have;
  }
  S->have++;
  S->next--;
  S->next[0] = static_cast<unsigned char>(c);
  S->pos--;
  S->Past = false;
  return c;
}

char* gzgets(gzFile file, char* buf, int len) {
  if (!file || !buf || len < 1) return nullptr;
  GzState* S = StateOf(file);
  if (!Usable(S, gmRead)) return nullptr;
  if (SettleReadSeek(S) == -1) return nullptr;
  // Copies up to a newline or len - 1 bytes, whichever comes first, with a
  // terminating zero; nullptr when nothing at all could be read.
  unsigned Left = static_cast<unsigned>(len) - 1;
  char* To = buf;
  const unsigned char* Eol = nullptr;
  while (Left && !Eol) {
    if (S->have == 0 && Fetch(S) == -1) return nullptr;
    if (S->have == 0) {
      S->Past = true;
      break;
    }
    unsigned N = S->have > Left ? Left : S->have;
    Eol = static_cast<const unsigned char*>(std::memchr(S->next, '\n', N));
    if (Eol) N = static_cast<unsigned>(Eol - S->next) + 1;
    std::memcpy(To, S->next, N);
    S->have -= N;
    S->next += N;
    S->pos += N;
    Left -= N;
    To += N;
  }
  if (To == buf) return nullptr;
  *To = 0;
  return buf;
}

int gzdirect(gzFile file) {
  if (!file) return 0;
  GzState* S = StateOf(file);
  // Before anything was read, look at the start of the file to know.
  if (S->Mode == gmRead && S->How == ghLook && S->have == 0) (void)Look(S);
  return S->Direct;
}

int gzclose_r(gzFile file) {
  if (!file) return Z_STREAM_ERROR;
  GzState* S = StateOf(file);
  if (S->Mode != gmRead) return Z_STREAM_ERROR;
  return CloseRead(S);
}

int gzwrite(gzFile file, voidpc buf, unsigned len) {
  if (!file) return 0;
  GzState* S = StateOf(file);
  if (!Usable(S, gmWrite)) return 0;
  if (static_cast<int>(len) < 0) {
    SetError(S, Z_DATA_ERROR, "requested length does not fit in int");
    return 0;
  }
  if (len && !buf) {
    SetError(S, Z_STREAM_ERROR, "no data to write");
    return 0;
  }
  return static_cast<int>(WriteData(S, buf, len));
}

z_size_t gzfwrite(voidpc buf, z_size_t size, z_size_t nitems, gzFile file) {
  if (!file) return 0;
  GzState* S = StateOf(file);
  if (!Usable(S, gmWrite)) return 0;
  z_size_t Length = nitems * size;
  if (size && Length / size != nitems) {
    SetError(S, Z_STREAM_ERROR, "request does not fit in a size_t");
    return 0;
  }
  if (Length && !buf) {
    SetError(S, Z_STREAM_ERROR, "no data to write");
    return 0;
  }
  return Length ? WriteData(S, buf, Length) / size : 0;
}

int gzputc(gzFile file, int c) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (!Usable(S, gmWrite)) return -1;
  if (SettleWriteSeek(S) == -1) return -1;
  z_stream* Strm = &S->Strm;
  if (S->Size) {  // straight into the input buffer when there is room
    if (Strm->avail_in == 0) Strm->next_in = S->In;
    unsigned Have = static_cast<unsigned>((Strm->next_in + Strm->avail_in) - S->In);
    if (Have < S->Size) {
      S->In[Have] = static_cast<unsigned char>(c);
      Strm->avail_in++;
      S->pos++;
      return c & 0xff;
    }
  }
  unsigned char One = static_cast<unsigned char>(c);
  if (WriteData(S, &One, 1) != 1) return -1;
  return c & 0xff;
}

int gzputs(gzFile file, const char* s) {
  if (!file) return -1;
  GzState* S = StateOf(file);
  if (!Usable(S, gmWrite)) return -1;
  if (!s) {
    SetError(S, Z_STREAM_ERROR, "no string to write");
    return -1;
  }
  size_t Length = std::strlen(s);
  if (Length > static_cast<size_t>(INT_MAX)) {
    SetError(S, Z_STREAM_ERROR, "string length does not fit in int");
    return -1;
  }
  size_t Put = WriteData(S, s, Length);
  return Put < Length ? -1 : static_cast<int>(Length);
}

int gzvprintf(gzFile file, const char* format, va_list va) {
  if (!file) return Z_STREAM_ERROR;
  GzState* S = StateOf(file);
  if (!Usable(S, gmWrite)) return Z_STREAM_ERROR;
  if (S->Size == 0 && AllocWrite(S) == -1) return S->Err;
  if (SettleWriteSeek(S) == -1) return S->Err;
  // Formats into the second half of the input buffer, after what waits
  // there; the result must fit in one buffer's size.
  z_stream* Strm = &S->Strm;
  if (Strm->avail_in == 0) Strm->next_in = S->In;
  char* Next = reinterpret_cast<char*>(S->In + (Strm->next_in - S->In) + Strm->avail_in);
  Next[S->Size - 1] = 0;
  int Length = std::vsnprintf(Next, S->Size, format, va);
  if (Length <= 0 || static_cast<unsigned>(Length) >= S->Size || Next[S->Size - 1] != 0) return 0;
  Strm->avail_in += static_cast<unsigned>(Length);
  S->pos += Length;
  if (Strm->avail_in >= S->Size) {
    unsigned Left = Strm->avail_in - S->Size;
    Strm->avail_in = S->Size;
    if (Compress(S, Z_NO_FLUSH) == -1) return S->Err;
    std::memmove(S->In, S->In + S->Size, Left);
    Strm->next_in = S->In;
    Strm->avail_in = Left;
  }
  return Length;
}

int gzprintf(gzFile file, const char* format, ...) {
  va_list Va;
  va_start(Va, format);
  int Ret = gzvprintf(file, format, Va);
  va_end(Va);
  return Ret;
}

int gzflush(gzFile file, int flush) {
  if (!file) return Z_STREAM_ERROR;
  GzState* S = StateOf(file);
  if (!Usable(S, gmWrite)) return Z_STREAM_ERROR;
  if (flush < 0 || flush > Z_FINISH) return Z_STREAM_ERROR;
  if (SettleWriteSeek(S) == -1) return S->Err;
  (void)Compress(S, flush);
  return S->Err;
}

int gzsetparams(gzFile file, int level, int strategy) {
  if (!file) return Z_STREAM_ERROR;
  GzState* S = StateOf(file);
  if (!Usable(S, gmWrite)) return Z_STREAM_ERROR;
  if (level == S->Level && strategy == S->Strategy) return Z_OK;
  if (SettleWriteSeek(S) == -1) return S->Err;
  if (S->Size) {
    // What waits is compressed with the old parameters first.
    if (S->Strm.avail_in && Compress(S, Z_BLOCK) == -1) return S->Err;
    if (!S->Direct) deflateParams(&S->Strm, level, strategy);
  }
  S->Level = level;
  S->Strategy = strategy;
  return Z_OK;
}

int gzclose_w(gzFile file) {
  if (!file) return Z_STREAM_ERROR;
  GzState* S = StateOf(file);
  if (S->Mode != gmWrite) return Z_STREAM_ERROR;
  return CloseWrite(S);
}

int gzclose(gzFile file) {
  if (!file) return Z_STREAM_ERROR;
  GzState* S = StateOf(file);
  return S->Mode == gmRead ? CloseRead(S) : CloseWrite(S);
}

}  // extern "C"
