// zqZLibInflate: zlib's inflate calls over zq's inflater.
//
// The stream state parses the zlib or gzip wrapper itself, a byte at a
// time straight from next_in, and hands the deflate data in between to a
// raw TzqInflater, which reads next_in in place and writes into next_out:
// its first window's worth of a call goes through its own window, the rest
// straight into next_out (InflateContinuing), so a large output buffer costs
// no extra copy. The running check (Adler-32 or CRC-32) is kept by the
// inflater's output check as bytes are handed out.
//
// The input position. The inflater loads input ahead of what it has
// decoded, two bytes at a time. Where zlib's position is exact (the end of
// the deflate data, a stop at a block boundary for Z_BLOCK and Z_TREES, a
// full output buffer) the whole bytes loaded and not used are handed back
// to next_in, so total_in, next_in and data_type's bit count tell exactly
// where the data stands; elsewhere (the input ran out) they count as
// consumed, as zlib's own bit buffer does, so a caller that refills its
// buffer whenever avail_out is not zero loses nothing.
//
// Window size. windowBits limits how far back a reference may reach; a
// reference farther back is damage ("invalid distance too far back"),
// whatever the slicing. The inflater's window keeps 1 << windowBits bytes of
// history (32 KiB for windowBits 0, before the zlib header tells) and at
// most HeldOutputFor(that) decoded bytes not yet handed out; below 32 KiB
// its dynamic blocks get compact decode tables. Everything comes through
// zalloc, within 1.5 times zlib's peak at every windowBits: 53.8 KB against
// 39.9 KB at 15, 11.6 KB against 11.3 KB at 12, 6.9 KB against 7.7 KB at 9
// (a window of 41 KB at 15, 1.6 KB at 9; a dynamic block's tables about
// 11.5 KB at 15, under 4 KB at 9; the state about 0.6 KB). inflateReset2 to
// another window size gives the old window back before it takes the new.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "zqByteOrder.h"
#include "zqChecksum.h"
#include "zqInflate.h"
#include "zqZLibApiImpl.h"

namespace zq::zlibapi {
namespace {

// Decoded bytes the inflater may hold before they are handed out: a
// smaller window than zq's streams use, for zlib's memory budget (1 <<
// windowBits plus about 7 KB), at the price of sliding the window more
// often when output buffers are small. A smaller window holds half its
// size, but never less than MinHeldOutput, so that the fast loop still
// decodes a good stretch (it stops with fewer than 258 bytes free).
constexpr int32_t HeldOutput = 8192;
constexpr int32_t MinHeldOutput = 1024;
int32_t HeldOutputFor(int32_t History) {
  const int32_t Half = History / 2;
  return Half >= HeldOutput ? HeldOutput : Half >= MinHeldOutput ? Half : MinHeldOutput;
}
// The most input or output handed to the inflater at once (its counts are
// 32-bit signed).
constexpr uInt MaxSlice = 1u << 30;

// Output room of a megabyte or more is often fresh memory (a program that
// allocates a bigger buffer for each stretch of output), whose pages the
// system hands out one fault at a time as the inflater writes; under a
// hypervisor each fault costs about as much as decoding the page's bytes.
// Such room is given to the inflater a megabyte at a time, each piece's
// pages mapped by one call first. At most a piece is mapped that the data
// may not fill.
constexpr uInt PrefaultPiece = 1u << 20;

void PrefaultForWriting(uint8_t* P, size_t N) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Kernels before 5.14 refuse the request (as do mappings it does not
  // apply to): then it is not made again.
  static std::atomic<bool> Refused{false};
  static const auto Page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (Refused.load(std::memory_order_relaxed) || Page == 0 || (Page & (Page - 1)) != 0) return;
  const auto From = reinterpret_cast<uintptr_t>(P) & ~(Page - 1);
  const auto To = (reinterpret_cast<uintptr_t>(P) + N + Page - 1) & ~(Page - 1);
  const int Saved = errno;  // zlib's callers may look at errno after a call
  if (madvise(reinterpret_cast<void*>(From), To - From, MADV_POPULATE_WRITE) != 0 && errno == EINVAL)
    Refused.store(true, std::memory_order_relaxed);
  errno = Saved;
#else
  (void)P, (void)N;
#endif
}

// wrap bits, as inflateInit2 reads windowBits.
constexpr int WrapZLib = 1;
constexpr int WrapGZip = 2;
constexpr int WrapCheck = 4;

// The running check of the output: Adler-32 for a zlib stream, CRC-32 for a
// gzip member, settable so that a copy of the stream carries it over.
class TzqRunningCheck final : public TzqCheckSum {
public:
  bool IsCrc = false;
  void Reset() override { FValue = IsCrc ? 0u : 1u; }
  void Set(uint32_t Value) { FValue = Value; }
  void UpdateByte(uint8_t B) override { Update(&B, 1); }
  void Update(const void* Buffer, int32_t Len) override {
    if (Len <= 0) return;
    const auto* P = static_cast<const uint8_t*>(Buffer);
    FValue = IsCrc ? Crc32Update(FValue, P, static_cast<size_t>(Len))
                   : Adler32Update(FValue, P, static_cast<size_t>(Len));
  }
};

enum TzqMode : uint8_t {
  mHead,      // the wrapper's header, HeadStep says where
  mDictId,    // the zlib header's dictionary identifier
  mNeedDict,  // waiting for inflateSetDictionary
  mData,      // deflate data, through the inflater
  mTrailer,   // the wrapper's trailer
  mDone,
  mSync,  // inflateSync is looking for a full flush point
  mBad,
  mMem
};

// Steps of the header: the zlib header or the gzip magic first, then the
// gzip fields in order.
enum TzqHeadStep : uint8_t { hsMagic, hsFlags, hsTime, hsOs, hsExtraLen, hsExtra, hsName, hsComment, hsHeaderCrc };

struct TzqInflateState final : internal_state {
  int Wrap = 0;        // WrapZLib | WrapGZip | WrapCheck
  int WindowBits = 0;  // as asked for: 0 takes it from the zlib header
  int WBits = 0;       // this stream's, once known
  TzqMode Mode = mHead;
  TzqHeadStep HeadStep = hsMagic;
  // A field being gathered a byte at a time (little-endian), its size and
  // how many of its bytes are in.
  uint32_t Field = 0;
  int FieldSize = 0;
  int FieldHave = 0;
  // gzip FLG, 0 for a zlib stream, -1 before a header was read.
  int Flags = -1;
  uint32_t Length = 0;  // extra field bytes left, or the name/comment index
  uint32_t HeaderCrc = 0;
  gz_headerp Head = nullptr;
  bool HaveDict = false;
  uint32_t DictId = 0;
  int64_t HistoryGiven = 0;  // dictionary or kept history before the output
  TzqRunningCheck Check;
  uint64_t MemberOut = 0;  // output of this member, for gzip's ISIZE
  uint8_t Trailer[8] = {};
  int TrailerHave = 0;
  // Z_BLOCK and Z_TREES stop once more after the last block (before the
  // trailer), as at every block boundary; this says it has happened.
  bool LastBlockStopDone = false;
  int SyncHave = 0;  // bytes of 00 00 FF FF matched by inflateSync
  int LastStop = 0;  // the last call's data_type stop bits (128, 256 or 0)
  std::unique_ptr<TzqInflater> Inflater;

  TzqInflateState() = default;
  TzqInflateState(const TzqInflateState& S)
      : internal_state(),
        Wrap(S.Wrap),
        WindowBits(S.WindowBits),
        WBits(S.WBits),
        Mode(S.Mode),
        HeadStep(S.HeadStep),
        Field(S.Field),
        FieldSize(S.FieldSize),
        FieldHave(S.FieldHave),
        Flags(S.Flags),
        Length(S.Length),
        HeaderCrc(S.HeaderCrc),
        Head(S.Head),
        HaveDict(S.HaveDict),
        DictId(S.DictId),
        HistoryGiven(S.HistoryGiven),
        MemberOut(S.MemberOut),
        TrailerHave(S.TrailerHave),
        LastBlockStopDone(S.LastBlockStopDone),
        SyncHave(S.SyncHave),
        LastStop(S.LastStop) {
    Check.IsCrc = S.Check.IsCrc;
    Check.Set(S.Check.Value());
    std::memcpy(Trailer, S.Trailer, sizeof(Trailer));
    Inflater = std::make_unique<TzqInflater>(*S.Inflater);
    UseCheck();
  }

  // A new inflater for a new stream, after HistoryCount bytes of History.
  // Its window keeps 1 << windowBits bytes of history (a whole 32 KiB when
  // the zlib header is to tell).
  void NewInflater(const uint8_t* History, int32_t HistoryCount) {
    const int32_t Keep = int32_t{1} << (WindowBits == 0 ? 15 : WindowBits);
    // A reset keeps the window's memory, as zlib's does, unless the window
    // size changed; the old window goes first, so that the two never
    // coexist. Should the new one fail, the stream has none (Mode mMem).
    if (Inflater && Inflater->History() == Keep) {
      Inflater->Restart();
    } else {
      Inflater.reset();
      Inflater = std::make_unique<TzqInflater>(true, HeldOutputFor(Keep), Keep);
    }
    if (HistoryCount > 0) Inflater->StartAt(History, HistoryCount, 0);
    if (WBits != 0 && WBits < 15) Inflater->SetMaxDistance(1 << WBits);
    HistoryGiven = HistoryCount;
    UseCheck();
  }
  void UseCheck() { Inflater->SetOutputCheck((Wrap & WrapCheck) != 0 && Flags >= 0 ? &Check : nullptr); }
  // The window size once the header has told it.
  void SetWindowBits(int Bits) {
    WBits = Bits;
    if (WBits < 15) Inflater->SetMaxDistance(1 << WBits);
  }
  int32_t WindowSize() const { return int32_t{1} << (WBits == 0 ? 15 : WBits); }
};

// The stream's state; unless AnyState, only one that has an inflater (a
// reset to another window size whose allocation failed leaves none: only
// the resets, inflateEnd and inflate, which says Z_MEM_ERROR, take that).
TzqInflateState* InflateStateOf(z_streamp Strm, bool AnyState = false) {
  TzqInflateState* S = StateOf<TzqInflateState>(Strm, internal_state::skInflate);
  return S && (AnyState || S->Inflater) ? S : nullptr;
}

// windowBits as inflateInit2 and inflateReset2 take it: the wrap bits and
// the window size (0: from the header); false for a value out of range.
bool ParseWindowBits(int WindowBits, int& Wrap, int& Bits) {
  if (WindowBits < 0) {
    if (WindowBits < -15) return false;
    Wrap = 0;
    Bits = -WindowBits;
  } else {
    Wrap = (WindowBits >> 4) + 5;
    Bits = WindowBits < 48 ? WindowBits & 15 : WindowBits;
  }
  return Bits == 0 ? Wrap != 0 : Bits >= 8 && Bits <= 15;
}

void SetMsg(z_streamp Strm, const char* Text) { Strm->msg = const_cast<char*>(Text); }


// Resets everything but the wrap and window choice; the history given
// (HistoryCount bytes) stays reachable, as inflateResetKeep wants.
void ResetState(z_streamp Strm, TzqInflateState& S, const uint8_t* History, int32_t HistoryCount) {
  Strm->total_in = 0;
  Strm->total_out = 0;
  Strm->msg = Z_NULL;
  if (S.Wrap != 0) Strm->adler = static_cast<uLong>(S.Wrap & 1);
  S.Mode = S.Wrap == 0 ? mData : mHead;
  S.HeadStep = hsMagic;
  S.Field = 0;
  S.FieldSize = 0;
  S.FieldHave = 0;
  S.Flags = S.Wrap == 0 ? 0 : -1;
  S.Length = 0;
  S.HeaderCrc = 0;
  S.Head = nullptr;
  S.HaveDict = false;
  S.MemberOut = 0;
  S.TrailerHave = 0;
  S.LastBlockStopDone = false;
  S.SyncHave = 0;
  S.LastStop = 0;
  S.Check.IsCrc = false;
  S.Check.Reset();
  S.WBits = S.WindowBits;
  S.NewInflater(History, HistoryCount);
  if (S.Wrap == 0) S.SetWindowBits(S.WindowBits);
}

// ------------------------------------------------------------ one call of inflate

class TzqInflateCall {
public:
  TzqInflateCall(z_streamp AStrm, TzqInflateState& AS, int AFlush)
      : Strm(*AStrm), S(AS), Flush(AFlush), InBefore(AStrm->avail_in), OutBefore(AStrm->avail_out) {}

  int Run();

private:
  bool BlockFlush() const { return Flush == Z_BLOCK || Flush == Z_TREES; }
  bool NextByte(uint8_t& B) {
    if (Strm.avail_in == 0) return false;
    B = *Strm.next_in++;
    --Strm.avail_in;
    return true;
  }
  // Gathers a Size-byte little-endian field; true once it is complete.
  bool Gather(int Size, bool HeaderCrc);
  int Header();
  int Data();
  int TrailerStep();
  int Leave(int Ret);

  z_stream& Strm;
  TzqInflateState& S;
  int Flush;
  uInt InBefore;
  uInt OutBefore;
  // data_type's bits for a stop: 128 at a block boundary (Z_BLOCK), 256
  // after a block's header (Z_TREES).
  int StopBits = 0;
};

bool TzqInflateCall::Gather(int Size, bool HeaderCrc) {
  if (S.FieldSize != Size) {
    S.FieldSize = Size;
    S.FieldHave = 0;
    S.Field = 0;
  }
  uint8_t B;
  while (S.FieldHave < Size) {
    if (!NextByte(B)) return false;
    if (HeaderCrc) S.HeaderCrc = Crc32Update(S.HeaderCrc, &B, 1);
    S.Field |= static_cast<uint32_t>(B) << (8 * S.FieldHave++);
  }
  S.FieldSize = 0;
  return true;
}

// Reads the zlib or gzip header. Returns 1 when it is complete, 0 when the
// input ran out, Z_DATA_ERROR (with msg set) for a bad header.
int TzqInflateCall::Header() {
  for (;;) {
    switch (S.HeadStep) {
      case hsMagic: {
        if (!Gather(2, false)) return 0;
        const uint32_t V = S.Field;
        if ((S.Wrap & WrapGZip) != 0 && V == 0x8b1f) {
          if (S.WBits == 0) S.SetWindowBits(15);
          else S.SetWindowBits(S.WBits);
          S.HeaderCrc = Crc32Update(0, reinterpret_cast<const uint8_t*>("\x1f\x8b"), 2);
          S.HeadStep = hsFlags;
          S.Flags = 0x100;  // gzip, flags not yet read
          break;
        }
        if (S.Head != nullptr) S.Head->done = -1;
        const uint32_t Cmf = V & 0xFF;
        const uint32_t Flg = V >> 8;
        if ((S.Wrap & WrapZLib) == 0 || ((Cmf << 8) | Flg) % 31 != 0) {
          SetMsg(&Strm, "incorrect header check");
          S.Mode = mBad;
          return Z_DATA_ERROR;
        }
        if ((Cmf & 15) != Z_DEFLATED) {
          SetMsg(&Strm, "unknown compression method");
          S.Mode = mBad;
          return Z_DATA_ERROR;
        }
        const int Len = static_cast<int>(Cmf >> 4) + 8;
        if (Len > 15 || (S.WBits != 0 && Len > S.WBits)) {
          SetMsg(&Strm, "invalid window size");
          S.Mode = mBad;
          return Z_DATA_ERROR;
        }
        S.SetWindowBits(S.WBits == 0 ? Len : S.WBits);
        S.Flags = 0;
        S.Check.IsCrc = false;
        S.Check.Reset();
        S.UseCheck();
        Strm.adler = S.Check.Value();
        S.Mode = (Flg & 0x20) != 0 ? mDictId : mData;
        return 1;
      }
      case hsFlags: {
        if (!Gather(2, true)) return 0;
        const uint32_t V = S.Field;
        if ((V & 0xFF) != Z_DEFLATED) {
          SetMsg(&Strm, "unknown compression method");
          S.Mode = mBad;
          return Z_DATA_ERROR;
        }
        if ((V & 0xE000) != 0) {
          SetMsg(&Strm, "unknown header flags set");
          S.Mode = mBad;
          return Z_DATA_ERROR;
        }
        S.Flags = static_cast<int>(V);
        if (S.Head != nullptr) S.Head->text = static_cast<int>((V >> 8) & 1);
        S.HeadStep = hsTime;
        break;
      }
      case hsTime:
        if (!Gather(4, true)) return 0;
        if (S.Head != nullptr) S.Head->time = S.Field;
        S.HeadStep = hsOs;
        break;
      case hsOs:
        if (!Gather(2, true)) return 0;
        if (S.Head != nullptr) {
          S.Head->xflags = static_cast<int>(S.Field & 0xFF);
          S.Head->os = static_cast<int>(S.Field >> 8);
        }
        S.HeadStep = hsExtraLen;
        break;
      case hsExtraLen:
        if ((S.Flags & 0x0400) != 0) {
          if (!Gather(2, true)) return 0;
          S.Length = S.Field;
          if (S.Head != nullptr) S.Head->extra_len = S.Field;
        } else if (S.Head != nullptr) {
          S.Head->extra = Z_NULL;
        }
        S.HeadStep = hsExtra;
        break;
      case hsExtra:
        if ((S.Flags & 0x0400) != 0) {
          while (S.Length > 0) {
            if (Strm.avail_in == 0) return 0;
            uInt Copy = Strm.avail_in < S.Length ? Strm.avail_in : S.Length;
            if (S.Head != nullptr && S.Head->extra != Z_NULL) {
              const uInt At = S.Head->extra_len - S.Length;
              if (At < S.Head->extra_max) {
                const uInt Room = S.Head->extra_max - At;
                std::memcpy(S.Head->extra + At, Strm.next_in, Copy < Room ? Copy : Room);
              }
            }
            S.HeaderCrc = Crc32Update(S.HeaderCrc, Strm.next_in, Copy);
            Strm.next_in += Copy;
            Strm.avail_in -= Copy;
            S.Length -= Copy;
          }
        }
        S.Length = 0;
        S.HeadStep = hsName;
        break;
      case hsName:
      case hsComment: {
        const bool Name = S.HeadStep == hsName;
        if ((S.Flags & (Name ? 0x0800 : 0x1000)) != 0) {
          uint8_t B;
          do {
            if (!NextByte(B)) return 0;
            S.HeaderCrc = Crc32Update(S.HeaderCrc, &B, 1);
            if (S.Head != nullptr) {
              Bytef* Dest = Name ? S.Head->name : S.Head->comment;
              const uInt Max = Name ? S.Head->name_max : S.Head->comm_max;
              if (Dest != Z_NULL && S.Length < Max) Dest[S.Length++] = B;
            }
          } while (B != 0);
        } else if (S.Head != nullptr) {
          (Name ? S.Head->name : S.Head->comment) = Z_NULL;
        }
        S.Length = 0;
        S.HeadStep = Name ? hsComment : hsHeaderCrc;
        break;
      }
      case hsHeaderCrc:
        if ((S.Flags & 0x0200) != 0) {
          const uint32_t Expected = S.HeaderCrc & 0xFFFF;
          if (!Gather(2, false)) return 0;
          if ((S.Wrap & WrapCheck) != 0 && S.Field != Expected) {
            SetMsg(&Strm, "header crc mismatch");
            S.Mode = mBad;
            return Z_DATA_ERROR;
          }
        }
        if (S.Head != nullptr) {
          S.Head->hcrc = (S.Flags >> 9) & 1;
          S.Head->done = 1;
        }
        S.Check.IsCrc = true;
        S.Check.Reset();
        S.UseCheck();
        Strm.adler = S.Check.Value();
        S.Mode = mData;
        return 1;
    }
  }
}

// The deflate data. Returns 1 when the data has ended, 0 when the call
// should return (input or output ran out, a stop asked for), or an error.
int TzqInflateCall::Data() {
  TzqInflater& I = *S.Inflater;
  I.SetStopAtBlockEnd(BlockFlush());
  I.SetStopAfterHeader(Flush == Z_TREES);
  for (;;) {
    // While decoded bytes waiting fill the room given, the inflater decodes
    // nothing, and input handed in would only pile up in its bit buffer.
    const uInt Pending = static_cast<uInt>(I.PendingOutput());
    const uInt Given = Pending > 0 && Pending >= Strm.avail_out ? 0
                       : Strm.avail_in < MaxSlice                   ? Strm.avail_in
                                                                    : MaxSlice;
    if (Given > 0) I.SetInput(Strm.next_in, 0, static_cast<int32_t>(Given));
    bool Stopped = false;
    try {
      for (;;) {
        const bool NoRoom = Strm.avail_out == 0;
        int32_t N = 0;
        if (NoRoom) {
          // The end of the data, a block's end and the trailer need no room
          // for output.
          for (int Steps = 0; Steps < 3 && !I.Finished() && !I.AtBlockEnd() && !I.AtHeaderEnd(); ++Steps)
            I.Inflate(nullptr, 0, 0);
        } else {
          const uInt Written = OutBefore - Strm.avail_out;
          const int32_t Behind = static_cast<int32_t>(Written < 65536 ? Written : 65536);
          int32_t Count = static_cast<int32_t>(Strm.avail_out < MaxSlice ? Strm.avail_out : MaxSlice);
          if (Strm.avail_out >= PrefaultPiece) {
            Count = static_cast<int32_t>(PrefaultPiece);
            PrefaultForWriting(Strm.next_out, PrefaultPiece);
          }
          N = I.InflateContinuing(Strm.next_out - Behind, Behind, Count, Behind);
          Strm.next_out += N;
          Strm.avail_out -= static_cast<uInt>(N);
          S.MemberOut += static_cast<uint64_t>(N);
        }
        if (I.AtBlockEnd() || I.AtHeaderEnd()) {
          Stopped = true;
          StopBits = I.AtHeaderEnd() ? 256 : 128;
          break;
        }
        // With the output just filled, the loop goes round once more: the
        // end of the data may still follow without output.
        if (NoRoom || I.Finished() || N == 0) break;
      }
    } catch (const EzqZLibError& E) {
      const int32_t Back = I.GiveBackInput(0);
      Strm.next_in += Given - static_cast<uInt>(Back);
      Strm.avail_in -= Given - static_cast<uInt>(Back);
      SetMsg(&Strm, InflateErrorText(E.ErrorCode(), I.DistanceTooFar()));
      S.Mode = mBad;
      return Z_DATA_ERROR;
    }
    // Whole bytes loaded ahead go back to next_in where zlib's position is
    // exact: at the end of the data, at a stop, and with the output full
    // before the input ran out. An inflater that took all the input and
    // wants more keeps it all, so that the next call makes progress.
    const bool Exact = I.Finished() || Stopped || (Strm.avail_out == 0 && !I.NeedsInput());
    const int32_t Unloaded = static_cast<int32_t>((I.RemainingBits() - I.BitsHeld()) / 8);
    const int32_t Loaded = static_cast<int32_t>(Given) - Unloaded;
    const uInt Used = Given - static_cast<uInt>(I.GiveBackInput(Exact ? Loaded : 0));
    Strm.next_in += Used;
    Strm.avail_in -= Used;
    if (I.Finished()) return 1;
    if (Exact || Given == 0 || Strm.avail_in == 0) return 0;
  }
}

int TzqInflateCall::TrailerStep() {
  TzqInflater& I = *S.Inflater;
  if (S.TrailerHave == 0 && I.BitsHeld() > 0) {
    // The trailer starts on a byte boundary; whole bytes still held (loaded
    // by an earlier call) are its first bytes.
    uint8_t Held[8];
    const int32_t N = I.CopyHeldBytes(Held);
    for (int32_t K = 0; K < N && S.TrailerHave < 8; ++K) S.Trailer[S.TrailerHave++] = Held[K];
    I.PrimeBits(-1, 0);
  }
  const int Need = S.Flags != 0 ? 8 : 4;
  uint8_t B;
  while (S.TrailerHave < Need) {
    if (!NextByte(B)) return 0;
    S.Trailer[S.TrailerHave++] = B;
  }
  if ((S.Wrap & WrapCheck) != 0) {
    const uint8_t* T = S.Trailer;
    if (S.Flags != 0) {
      const uint32_t Crc = LoadLE32(T);
      const uint32_t Size = LoadLE32(T + 4);
      if (Crc != S.Check.Value()) {
        SetMsg(&Strm, "incorrect data check");
        S.Mode = mBad;
        return Z_DATA_ERROR;
      }
      if (Size != static_cast<uint32_t>(S.MemberOut)) {
        SetMsg(&Strm, "incorrect length check");
        S.Mode = mBad;
        return Z_DATA_ERROR;
      }
    } else {
      const uint32_t Adler = (uint32_t{T[0]} << 24) | (uint32_t{T[1]} << 16) | (uint32_t{T[2]} << 8) | T[3];
      if (Adler != S.Check.Value()) {
        SetMsg(&Strm, "incorrect data check");
        S.Mode = mBad;
        return Z_DATA_ERROR;
      }
    }
  }
  S.Mode = mDone;
  return 1;
}

int TzqInflateCall::Run() {
  for (;;) {
    switch (S.Mode) {
      case mHead: {
        const int R = Header();
        if (R <= 0) return Leave(R);
        if (S.Mode == mData && BlockFlush()) {
          StopBits = 128;
          return Leave(Z_OK);
        }
        break;
      }
      case mDictId:
        if (!Gather(4, false)) return Leave(Z_OK);
        // Big-endian in the stream.
        Strm.adler = ((S.Field & 0xFF) << 24) | ((S.Field & 0xFF00) << 8) | ((S.Field >> 8) & 0xFF00) | (S.Field >> 24);
        S.DictId = static_cast<uint32_t>(Strm.adler);
        S.Mode = mNeedDict;
        [[fallthrough]];
      case mNeedDict:
        if (!S.HaveDict) return Leave(Z_NEED_DICT);
        S.Check.Reset();
        Strm.adler = S.Check.Value();
        S.Mode = mData;
        if (BlockFlush()) {
          StopBits = 128;
          return Leave(Z_OK);
        }
        break;
      case mData: {
        const int R = Data();
        if (R <= 0) return Leave(R);
        if (BlockFlush() && !S.LastBlockStopDone) {
          S.LastBlockStopDone = true;
          S.Mode = S.Wrap == 0 ? mDone : mTrailer;
          StopBits = 128;
          return Leave(Z_OK);
        }
        S.Mode = S.Wrap == 0 ? mDone : mTrailer;
        break;
      }
      case mTrailer: {
        const int R = TrailerStep();
        if (R <= 0) return Leave(R);
        break;
      }
      case mDone:
        // A stop after the last block for Z_BLOCK lands here on a raw
        // stream: the next call ends it.
        return Leave(Z_STREAM_END);
      case mSync:
        // inflateSync has not found a place to go on from.
        return Z_STREAM_ERROR;
      case mBad:
        return Leave(Z_DATA_ERROR);
      case mMem:
        return Leave(Z_MEM_ERROR);
    }
  }
}

int TzqInflateCall::Leave(int Ret) {
  const uInt In = InBefore - Strm.avail_in;
  const uInt Out = OutBefore - Strm.avail_out;
  Strm.total_in += In;
  Strm.total_out += Out;
  const TzqInflater& I = *S.Inflater;
  if ((S.Wrap & WrapCheck) != 0 && S.Flags >= 0 && S.Mode >= mData && S.Mode <= mDone) Strm.adler = S.Check.Value();
  // The bits held: a stop leaves fewer than eight, the unused part of the
  // last byte taken; past the deflate data none count.
  const bool Past = S.Mode == mTrailer || S.Mode == mDone;
  const int Bits = Past && StopBits == 0 ? 0 : I.BitsHeld();
  Strm.data_type = Bits + (I.InLastBlock() ? 64 : 0) + StopBits;
  S.LastStop = StopBits;
  if (Ret == Z_OK && ((In == 0 && Out == 0) || Flush == Z_FINISH)) Ret = Z_BUF_ERROR;
  return Ret;
}

}  // namespace

// What a damaged stream's error is called.
const char* InflateErrorText(int32_t Code, bool TooFar) {
  switch (Code) {
    case zqErrRepDistCode: return TooFar ? "invalid distance too far back" : "invalid distance code";
    case zqErrRepLengthCode: return "invalid literal/length code";
    case zqErrBlockType: return "invalid block type";
    case zqErrStoredBlock: return "invalid stored block lengths";
    case zqErrHuffmanLengths: return "invalid code lengths set";
    case zqErrUnknown: return "invalid bit length repeat";
    default: return "invalid deflate data";
  }
}

}  // namespace zq::zlibapi

using namespace zq;
using namespace zq::zlibapi;

extern "C" {

int inflateResetKeep(z_streamp strm) {
  TzqInflateState* S = InflateStateOf(strm, true);
  if (!S) return Z_STREAM_ERROR;
  TzqZStreamCall Call(S);
  return Guarded(strm, [&] {
    uint8_t History[TzqOutputWindow::WindowSize];
    int32_t Count = 0;
    if (S->Inflater && S->Mode >= mData && S->Mode <= mDone) {
      const int64_t Have = S->HistoryGiven + S->Inflater->TotalOut();
      Count = static_cast<int32_t>(Have < S->WindowSize() ? Have : S->WindowSize());
      S->Inflater->CopyHandedOut(History, Count);
    }
    ResetState(strm, *S, History, Count);
    return Z_OK;
  });
}

int inflateReset(z_streamp strm) {
  TzqInflateState* S = InflateStateOf(strm, true);
  if (!S) return Z_STREAM_ERROR;
  TzqZStreamCall Call(S);
  return Guarded(strm, [&] {
    ResetState(strm, *S, nullptr, 0);
    return Z_OK;
  });
}

int inflateReset2(z_streamp strm, int windowBits) {
  TzqInflateState* S = InflateStateOf(strm, true);
  if (!S) return Z_STREAM_ERROR;
  int Wrap = 0, Bits = 0;
  if (!ParseWindowBits(windowBits, Wrap, Bits)) return Z_STREAM_ERROR;
  S->Wrap = Wrap;
  S->WindowBits = Bits;
  return inflateReset(strm);
}

int inflateInit2_(z_streamp strm, int windowBits, const char* version, int stream_size) {
  if (!VersionMatches(version, stream_size)) return Z_VERSION_ERROR;
  if (!strm) return Z_STREAM_ERROR;
  strm->msg = Z_NULL;
  UseDefaultAllocators(strm);
  int Wrap = 0, Bits = 0;
  if (!ParseWindowBits(windowBits, Wrap, Bits)) {
    strm->state = Z_NULL;
    return Z_STREAM_ERROR;
  }
  TzqInflateState* S = NewState<TzqInflateState>(strm, internal_state::skInflate);
  if (!S) return Z_MEM_ERROR;
  S->Wrap = Wrap;
  S->WindowBits = Bits;
  const int Ret = inflateReset(strm);
  if (Ret != Z_OK) DeleteState(strm);
  return Ret;
}

int inflateInit_(z_streamp strm, const char* version, int stream_size) {
  return inflateInit2_(strm, 15, version, stream_size);
}

int inflate(z_streamp strm, int flush) {
  TzqInflateState* S = InflateStateOf(strm, true);
  if (!S || strm->next_out == Z_NULL || (strm->next_in == Z_NULL && strm->avail_in != 0)) return Z_STREAM_ERROR;
  if (!S->Inflater) return Z_MEM_ERROR;
  TzqZStreamCall Call(S);
  try {
    TzqInflateCall C(strm, *S, flush);
    return C.Run();
  } catch (const std::bad_alloc&) {
    S->Mode = mMem;
    SetMsg(strm, "insufficient memory");
    return Z_MEM_ERROR;
  } catch (...) {
    S->Mode = mBad;
    return CodeFromException(strm);
  }
}

int inflateEnd(z_streamp strm) {
  if (!InflateStateOf(strm, true)) return Z_STREAM_ERROR;
  DeleteState(strm);
  return Z_OK;
}

int inflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength) {
  TzqInflateState* S = InflateStateOf(strm);
  if (!S || (dictionary == Z_NULL && dictLength > 0)) return Z_STREAM_ERROR;
  if (S->Wrap != 0 && S->Mode != mNeedDict) return Z_STREAM_ERROR;
  if (S->Mode == mNeedDict && Adler32Update(1, dictionary, dictLength) != S->DictId) return Z_DATA_ERROR;
  TzqZStreamCall Call(S);
  return Guarded(strm, [&] {
    const uInt Keep = dictLength < static_cast<uInt>(S->WindowSize()) ? dictLength : static_cast<uInt>(S->WindowSize());
    const TzqInflater& I = *S->Inflater;
    // A raw stream takes a dictionary only before its data starts.
    if (S->Mode != mNeedDict && (I.TotalOut() != 0 || I.BitsHeld() != 0 || S->HistoryGiven != 0 || !I.AtBlockBoundary()))
      return Z_STREAM_ERROR;
    S->NewInflater(dictionary + (dictLength - Keep), static_cast<int32_t>(Keep));
    S->HaveDict = true;
    return Z_OK;
  });
}

int inflateGetDictionary(z_streamp strm, Bytef* dictionary, uInt* dictLength) {
  TzqInflateState* S = InflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  const int64_t Have = S->HistoryGiven + S->Inflater->TotalOut();
  const int32_t Count = static_cast<int32_t>(Have < S->WindowSize() ? Have : S->WindowSize());
  if (dictionary != Z_NULL && Count > 0) S->Inflater->CopyHandedOut(dictionary, Count);
  if (dictLength != Z_NULL) *dictLength = static_cast<uInt>(Count);
  return Z_OK;
}

int inflateSync(z_streamp strm) {
  TzqInflateState* S = InflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  TzqInflater& I = *S->Inflater;
  if (strm->avail_in == 0 && I.BitsHeld() < 8) return Z_BUF_ERROR;
  TzqZStreamCall Call(S);
  return Guarded(strm, [&] {
    // Matches the pattern 00 00 FF FF across calls: Have bytes of it seen.
    const auto Search = [](int& Have, const uint8_t* P, uInt Len) {
      uInt K = 0;
      while (K < Len && Have < 4) {
        const uint8_t B = P[K++];
        if (B == (Have < 2 ? 0 : 0xFF)) ++Have;
        else if (B != 0) Have = 0;
        else Have = Have == 3 ? 1 : 2;  // a zero where FF was due still starts 00 00
      }
      return K;
    };
    if (S->Mode != mSync) {
      S->Mode = mSync;
      S->SyncHave = 0;
      // Whole bytes still held come first; the partial one is dropped.
      uint8_t Held[8];
      const int32_t N = I.CopyHeldBytes(Held);
      I.PrimeBits(-1, 0);
      Search(S->SyncHave, Held, static_cast<uInt>(N));
    }
    const uInt Len = Search(S->SyncHave, strm->next_in, strm->avail_in);
    strm->next_in += Len;
    strm->avail_in -= Len;
    strm->total_in += Len;
    if (S->SyncHave != 4) return Z_DATA_ERROR;
    // Found: decode from here as a new stream of blocks, without the check
    // (what came before was lost), keeping the counts.
    if (S->Flags == -1) S->Wrap = 0;
    else S->Wrap &= ~WrapCheck;
    const uLong In = strm->total_in, Out = strm->total_out;
    const int Flags = S->Flags;
    const int WBits = S->WBits;
    ResetState(strm, *S, nullptr, 0);
    if (WBits != 0) {
      S->WBits = WBits;
      S->NewInflater(nullptr, 0);
    }
    S->Flags = Flags;
    S->Mode = mData;
    strm->total_in = In;
    strm->total_out = Out;
    return Z_OK;
  });
}

int inflateSyncPoint(z_streamp strm) {
  TzqInflateState* S = InflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  return S->Mode == mData && S->Inflater->AtStoredLength() && S->Inflater->BitsHeld() == 0 ? 1 : 0;
}

int inflateCopy(z_streamp dest, z_streamp source) {
  TzqInflateState* S = InflateStateOf(source);
  if (!S || !dest) return Z_STREAM_ERROR;
  std::memcpy(static_cast<void*>(dest), source, sizeof(z_stream));
  dest->state = Z_NULL;
  if (!NewState<TzqInflateState>(dest, internal_state::skInflate, *S)) return Z_MEM_ERROR;
  return Z_OK;
}

int inflatePrime(z_streamp strm, int bits, int value) {
  TzqInflateState* S = InflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  if (bits == 0) return Z_OK;
  TzqInflater& I = *S->Inflater;
  // Bits go in front of the deflate data; the wrapper is read in bytes.
  if (S->Mode != mData) return Z_STREAM_ERROR;
  if (bits < 0) {
    I.PrimeBits(-1, 0);
    return Z_OK;
  }
  if (bits > 16 || I.BitsHeld() + bits > 32) return Z_STREAM_ERROR;
  return Guarded(strm, [&] {
    I.PrimeBits(bits, static_cast<uint32_t>(value));
    return Z_OK;
  });
}

long inflateMark(z_streamp strm) {
  TzqInflateState* S = InflateStateOf(strm);
  if (!S) return -(1L << 16);
  const long Outside = -(1L << 16);
  // A stop for Z_BLOCK or Z_TREES is outside any code, before the data.
  if (S->Mode != mData || S->LastStop != 0) return Outside;
  const int32_t Stored = S->Inflater->StoredBytesLeft();
  if (Stored >= 0) return Outside + Stored;
  // The inflater stops between codes, so the position is at the start of
  // the next one.
  if (S->Inflater->InCodedData()) return 0;
  return Outside;
}

int inflateGetHeader(z_streamp strm, gz_headerp head) {
  TzqInflateState* S = InflateStateOf(strm);
  if (!S || (S->Wrap & WrapGZip) == 0) return Z_STREAM_ERROR;
  S->Head = head;
  if (head) head->done = 0;
  return Z_OK;
}

int inflateValidate(z_streamp strm, int check) {
  TzqInflateState* S = InflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  if (check && S->Wrap != 0) S->Wrap |= WrapCheck;
  else S->Wrap &= ~WrapCheck;
  S->UseCheck();
  return Z_OK;
}

// Distances beyond the data are always refused: allowing them would let
// a damaged stream pass for a good one.
int inflateUndermine(z_streamp strm, int subvert) {
  (void)subvert;
  if (!InflateStateOf(strm)) return Z_STREAM_ERROR;
  return Z_DATA_ERROR;
}

unsigned long inflateCodesUsed(z_streamp strm) {
  TzqInflateState* S = InflateStateOf(strm);
  if (!S) return static_cast<unsigned long>(-1);
  return static_cast<unsigned long>(S->Inflater->TableEntries());
}

}  // extern "C"
