// zqZLibDeflate: the deflate calls of the C interface on zq's TzqDeflater.
//
// The deflater always writes raw deflate; this unit adds the zlib or gzip
// wrapper around it (header, checksum of the input, trailer), so that a
// gzip header can carry the caller's fields and the checksum is available
// in strm->adler after every call.
//
// The caller owns its input between calls and may move it, so each call
// hands the deflater the bytes at next_in, lets it take what it can, and
// then makes it forget the rest (TzqDeflater::DropInput); next_in and
// avail_in then say exactly what was taken, and the next call gives the
// rest again. What the deflater has taken lives in its window.
//
// Output goes straight from the deflater's pending buffer to next_out, in
// order: the header, the deflater's bytes, the trailer. A flush asked for
// while input is still unread waits until the input is all taken; a flush
// runs to completion over as many calls as the output room needs, and the
// same flush value given again meanwhile adds nothing.
//
// Flush values: Z_SYNC_FLUSH and Z_PARTIAL_FLUSH end what has been given so
// far with an empty stored block (byte-aligned, decodable at once);
// Z_FULL_FLUSH does the same and then starts the deflater afresh, so no
// later match reaches back across it; Z_BLOCK completes the current block
// and leaves its last bits (deflatePending) for the next block.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "zqChecksum.h"
#include "zqDeflate.h"
#include "zqZLibApiImpl.h"

namespace {

using namespace zq;
using namespace zq::zlibapi;

enum TWrap : int { wrRaw = 0, wrZLib = 1, wrGZip = 2 };

// Operating-system byte of a gzip header written without a gz_header.
constexpr uint8_t GZipOsUnix = 3;

// Input bytes looked at for data_type.
constexpr uint64_t TypeSample = 16384;

// Longest input range handed to the deflater at once.
constexpr uInt MaxSlice = 1u << 30;

// The order of flush values by strength, for telling a repeated flush
// that has nothing to add from a stronger one.
constexpr int FlushRank(int Flush) { return Flush * 2 - (Flush > 4 ? 9 : 0); }

TzqCompressionStrategy StrategyOf(int Strategy) {
  switch (Strategy) {
    case Z_FILTERED: return csFiltered;
    case Z_HUFFMAN_ONLY: return csHuffman;
    case Z_RLE: return csRLE;
    case Z_FIXED: return csFixed;
    default: return csDefault;
  }
}

struct TDeflateState final : internal_state {
  TDeflateState(int ALevel, int AStrategy, int AWindowBits, int AMemLevel, TWrap AWrap)
      : Level(ALevel), Strategy(AStrategy), WindowBits(AWindowBits), MemLevel(AMemLevel), Wrap(AWrap),
        Deflater(std::make_unique<TzqDeflater>(ALevel, true, dfCompact, TzqDeflaterSizes{AWindowBits, AMemLevel})) {
    Deflater->SetStrategy(StrategyOf(AStrategy));
    if (AWindowBits < 15) Deflater->SetMaxDistance(1 << AWindowBits);
  }

  int Level;
  int Strategy;
  int WindowBits;
  int MemLevel;
  TWrap Wrap;
  std::unique_ptr<TzqDeflater> Deflater;

  // Header bytes, built on the first call, and how many have gone out.
  TzqByteArray Head;
  bool HeadBuilt = false;
  int32_t HeadSent = 0;
  gz_headerp GZipHead = nullptr;
  // Preset dictionary (zlib wrapper): its Adler-32 goes into the header.
  bool HasDictionary = false;
  uint32_t DictionaryId = 0;
  // Checksum of the input taken (Adler-32 or CRC-32), and its length.
  uint32_t Check = 1;
  uint64_t InputLength = 0;
  // Trailer bytes once the deflater has finished.
  uint8_t Tail[8] = {};
  int32_t TailLength = 0;
  int32_t TailSent = 0;
  // Finish has been given to the deflater.
  bool Finishing = false;
  // The flush value of the flush in progress (Z_FULL_FLUSH restarts the
  // deflater when it completes).
  int ActiveFlush = Z_NO_FLUSH;
  int LastFlush = -2;
  // The last flush that completed, and whether input came after it: a
  // flush with nothing new to flush adds nothing (so a caller that repeats
  // it with little room never gets marker after marker).
  int CompletedFlush = Z_NO_FLUSH;
  bool InputSinceFlush = true;
  // What the input looked like so far, for data_type.
  bool SawBinary = false;
  bool SawText = false;

  void ResetStream(z_streamp Z) {
    Z->total_in = Z->total_out = 0;
    Z->msg = Z_NULL;
    Z->data_type = Z_UNKNOWN;
    Deflater->Reset();
    Head.SetLength(0);
    HeadBuilt = false;
    HeadSent = 0;
    HasDictionary = false;
    DictionaryId = 0;
    Check = Wrap == wrGZip ? 0 : 1;
    InputLength = 0;
    TailLength = TailSent = 0;
    Finishing = false;
    ActiveFlush = Z_NO_FLUSH;
    LastFlush = -2;
    CompletedFlush = Z_NO_FLUSH;
    InputSinceFlush = true;
    SawBinary = SawText = false;
    Z->adler = Check;
  }

  // Everything but the allocator: the copy goes on as this stream would.
  void CopyStateFrom(const TDeflateState& Source) {
    Level = Source.Level;
    Strategy = Source.Strategy;
    Deflater->CopyStateFrom(*Source.Deflater);
    Head.SetLength(Source.Head.Length());
    if (Head.Length() > 0) std::memcpy(Head.data(), Source.Head.data(), static_cast<size_t>(Head.Length()));
    HeadBuilt = Source.HeadBuilt;
    HeadSent = Source.HeadSent;
    GZipHead = Source.GZipHead;
    HasDictionary = Source.HasDictionary;
    DictionaryId = Source.DictionaryId;
    Check = Source.Check;
    InputLength = Source.InputLength;
    std::memcpy(Tail, Source.Tail, sizeof(Tail));
    TailLength = Source.TailLength;
    TailSent = Source.TailSent;
    Finishing = Source.Finishing;
    ActiveFlush = Source.ActiveFlush;
    LastFlush = Source.LastFlush;
    CompletedFlush = Source.CompletedFlush;
    InputSinceFlush = Source.InputSinceFlush;
    SawBinary = Source.SawBinary;
    SawText = Source.SawText;
  }

  bool HeadLeft() const { return HeadSent < Head.Length(); }
  bool TailLeft() const { return TailSent < TailLength; }
  bool OutputWaiting() const {
    return HeadLeft() || Deflater->PendingBytes() > 0 || Deflater->Flushing() || TailLeft();
  }

  void BuildHeader() {
    HeadBuilt = true;
    if (Wrap == wrZLib) {
      const uint32_t LevelFlags = (Strategy >= Z_HUFFMAN_ONLY || Level < 2) ? 0 : Level < 6 ? 1 : Level == 6 ? 2 : 3;
      uint32_t Header = ((8u + (static_cast<uint32_t>(WindowBits - 8) << 4)) << 8) | (LevelFlags << 6);
      if (HasDictionary) Header |= 0x20;
      Header += 31 - Header % 31;
      Head.SetLength(HasDictionary ? 6 : 2);
      Head[0] = static_cast<uint8_t>(Header >> 8);
      Head[1] = static_cast<uint8_t>(Header);
      if (HasDictionary) {
        for (int I = 0; I < 4; ++I) Head[2 + I] = static_cast<uint8_t>(DictionaryId >> (24 - 8 * I));
      }
    } else if (Wrap == wrGZip) {
      const uint8_t Xfl = Level == 9 ? 2 : (Strategy >= Z_HUFFMAN_ONLY || Level < 2) ? 4 : 0;
      const gz_header* G = GZipHead;
      size_t Size = 10;
      size_t NameLen = 0, CommentLen = 0;
      if (G) {
        if (G->extra) Size += 2 + G->extra_len;
        if (G->name) Size += (NameLen = std::strlen(reinterpret_cast<const char*>(G->name))) + 1;
        if (G->comment) Size += (CommentLen = std::strlen(reinterpret_cast<const char*>(G->comment))) + 1;
        if (G->hcrc) Size += 2;
      }
      if (Size > INT32_MAX) throw std::bad_alloc();
      Head.SetLength(static_cast<int32_t>(Size));
      uint8_t* P = Head.data();
      const uLong Time = G ? G->time : 0;
      *P++ = 0x1f;
      *P++ = 0x8b;
      *P++ = 8;
      *P++ = static_cast<uint8_t>(G ? (G->text ? 1 : 0) | (G->hcrc ? 2 : 0) | (G->extra ? 4 : 0) |
                                          (G->name ? 8 : 0) | (G->comment ? 16 : 0)
                                    : 0);
      for (int I = 0; I < 4; ++I) *P++ = static_cast<uint8_t>(Time >> (8 * I));
      *P++ = Xfl;
      *P++ = G ? static_cast<uint8_t>(G->os) : GZipOsUnix;
      if (G) {
        if (G->extra) {
          *P++ = static_cast<uint8_t>(G->extra_len);
          *P++ = static_cast<uint8_t>(G->extra_len >> 8);
          if (G->extra_len) std::memcpy(P, G->extra, G->extra_len);
          P += G->extra_len;
        }
        if (G->name) {
          std::memcpy(P, G->name, NameLen + 1);
          P += NameLen + 1;
        }
        if (G->comment) {
          std::memcpy(P, G->comment, CommentLen + 1);
          P += CommentLen + 1;
        }
        if (G->hcrc) {
          const uint32_t Crc = Crc32Update(0, Head.data(), static_cast<size_t>(P - Head.data()));
          *P++ = static_cast<uint8_t>(Crc);
          *P++ = static_cast<uint8_t>(Crc >> 8);
        }
      }
    }
  }

  // Copies waiting header or trailer bytes to next_out.
  static void CopyOut(z_streamp Z, const uint8_t* Bytes, int32_t& Sent, int32_t Length) {
    const uInt N = static_cast<uInt>(std::min<int64_t>(Length - Sent, Z->avail_out));
    if (N == 0) return;
    std::memcpy(Z->next_out, Bytes + Sent, N);
    Z->next_out += N;
    Z->avail_out -= N;
    Z->total_out += N;
    Sent += static_cast<int32_t>(N);
  }

  // Lets the deflater fill next_out; true when it stopped short of the
  // room it had (it can do nothing more now).
  bool DrainDeflater(z_streamp Z) {
    const int32_t Room = static_cast<int32_t>(std::min<uInt>(Z->avail_out, MaxSlice));
    const int32_t N = Deflater->DeflateTo(Z->next_out, Room);
    Z->next_out += N;
    Z->avail_out -= static_cast<uInt>(N);
    Z->total_out += static_cast<uLong>(N);
    if (ActiveFlush != Z_NO_FLUSH && !Deflater->Flushing() && Deflater->PendingBytes() == 0) {
      // The flush is complete and handed out. After a full flush (which
      // ends on a byte boundary) the deflater starts afresh, so nothing
      // after it refers to what came before.
      if (ActiveFlush == Z_FULL_FLUSH) Deflater->Reset();
      CompletedFlush = ActiveFlush;
      InputSinceFlush = false;
      ActiveFlush = Z_NO_FLUSH;
    }
    return N < Room;
  }

  // Everything that can go out without new input: header, the deflater's
  // output (a flush or the end in progress), trailer.
  void Pump(z_streamp Z) {
    CopyOut(Z, Head.data(), HeadSent, Head.Length());
    if (HeadLeft() || Z->avail_out == 0) return;
    if (!Deflater->Finished()) {
      DrainDeflater(Z);
      if (!Deflater->Finished()) return;
    }
    if (TailLength == 0 && Wrap != wrRaw) {
      if (Wrap == wrZLib) {
        for (int I = 0; I < 4; ++I) Tail[I] = static_cast<uint8_t>(Check >> (24 - 8 * I));
        TailLength = 4;
      } else {
        for (int I = 0; I < 4; ++I) Tail[I] = static_cast<uint8_t>(Check >> (8 * I));
        for (int I = 0; I < 4; ++I) Tail[4 + I] = static_cast<uint8_t>(InputLength >> (8 * I));
        TailLength = 8;
      }
    }
    CopyOut(Z, Tail, TailSent, TailLength);
  }

  // Starts a flush, unless one that completed with no input since already
  // did its work: any flush after a byte-aligned one, Z_BLOCK after
  // Z_BLOCK. A full flush after a sync flush only forgets the history.
  void StartFlush(int Flush) {
    const bool Aligned = CompletedFlush == Z_SYNC_FLUSH || CompletedFlush == Z_FULL_FLUSH ||
                         CompletedFlush == Z_PARTIAL_FLUSH;
    if (!InputSinceFlush && (Aligned || (CompletedFlush == Z_BLOCK && Flush == Z_BLOCK))) {
      if (Flush == Z_FULL_FLUSH && CompletedFlush != Z_FULL_FLUSH) {
        Deflater->Reset();
        CompletedFlush = Z_FULL_FLUSH;
      }
      return;
    }
    Deflater->Flush(Flush != Z_BLOCK);
    ActiveFlush = Flush;
  }

  bool Done() const { return Finishing && Deflater->Finished() && !TailLeft() && (Wrap == wrRaw || TailLength > 0); }

  void NoteInput(const uint8_t* P, size_t N) {
    if (N == 0) return;
    InputSinceFlush = true;
    if (Wrap == wrZLib)
      Check = Adler32Update(Check, P, N);
    else if (Wrap == wrGZip)
      Check = Crc32Update(Check, P, N);
    InputLength += N;
    // Text or binary: any byte of 0-6, 14-25 or 28-31 makes it binary;
    // otherwise tab, line feed, carriage return or a byte from 32 up make
    // it text.
    // The first 16 KiB decide, as a first block would.
    if (!SawBinary && InputLength - N < TypeSample) {
      constexpr uint32_t BinaryBytes = 0xf3ffc07fu;
      N = std::min<size_t>(N, static_cast<size_t>(TypeSample - (InputLength - N)));
      for (size_t I = 0; I < N; ++I) {
        const uint8_t C = P[I];
        if (C < 32) {
          if ((BinaryBytes >> C) & 1) {
            SawBinary = true;
            break;
          }
          if (C == 9 || C == 10 || C == 13) SawText = true;
        } else {
          SawText = true;
        }
      }
    }
  }

  int Deflate(z_streamp Z, int Flush) {
    const int OldFlush = LastFlush;
    LastFlush = Flush;
    if (!HeadBuilt) BuildHeader();

    if (OutputWaiting()) {
      Pump(Z);
      if (Z->avail_out == 0) {
        LastFlush = -1;
        return Z_OK;
      }
    } else if (Z->avail_in == 0 && FlushRank(Flush) <= FlushRank(OldFlush) && Flush != Z_FINISH) {
      Z->msg = const_cast<char*>(ErrorMsg(Z_BUF_ERROR));
      return Z_BUF_ERROR;
    }
    if (Finishing && Z->avail_in != 0) {
      Z->msg = const_cast<char*>(ErrorMsg(Z_BUF_ERROR));
      return Z_BUF_ERROR;
    }

    // Take input while there is room for what it produces; once all is
    // taken, start the flush or the end asked for (once per call), and hand
    // out what they produce.
    bool FlushStarted = false;
    while (!Finishing && Z->avail_out > 0) {
      const uLong InBefore = Z->total_in, OutBefore = Z->total_out;
      while (Z->avail_in > 0 && Z->avail_out > 0 && !Deflater->Flushing()) {
        const uInt Slice = std::min(Z->avail_in, MaxSlice);
        Deflater->SetInput(Z->next_in, 0, static_cast<int32_t>(Slice));
        DrainDeflater(Z);
        const uInt Taken = Slice - static_cast<uInt>(Deflater->InputLeft());
        Deflater->DropInput();
        NoteInput(Z->next_in, Taken);
        Z->next_in += Taken;
        Z->avail_in -= Taken;
        Z->total_in += Taken;
        if (Taken < Slice) break;
      }
      if (Z->avail_in == 0 && Z->avail_out > 0 && !Deflater->Flushing() && !FlushStarted) {
        if (Flush == Z_FINISH) {
          Deflater->Finish();
          Finishing = true;
        } else if (Flush != Z_NO_FLUSH) {
          StartFlush(Flush);
        }
        FlushStarted = true;
      }
      if (Z->avail_out > 0) Pump(Z);
      // A flush that completed with input still waiting lets it in.
      if (Z->avail_in == 0 || Deflater->Flushing()) break;
      if (Z->total_in == InBefore && Z->total_out == OutBefore) break;
    }
    if (Z->avail_out > 0) Pump(Z);
    if (Wrap != wrRaw) Z->adler = Check;
    if (InputLength > 0) Z->data_type = SawBinary || !SawText ? Z_BINARY : Z_TEXT;
    if (Z->avail_out == 0) LastFlush = -1;
    if (Flush == Z_FINISH && Done()) return Z_STREAM_END;
    return Z_OK;
  }
};

TDeflateState* DeflateStateOf(z_streamp Strm) { return StateOf<TDeflateState>(Strm, internal_state::skDeflate); }

int StreamError(z_streamp Strm) {
  if (Strm) Strm->msg = const_cast<char*>(ErrorMsg(Z_STREAM_ERROR));
  return Z_STREAM_ERROR;
}

}  // namespace

extern "C" {

int deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size) {
  if (!VersionMatches(version, stream_size)) return Z_VERSION_ERROR;
  if (!strm) return Z_STREAM_ERROR;
  strm->msg = Z_NULL;
  UseDefaultAllocators(strm);
  if (level == Z_DEFAULT_COMPRESSION) level = 6;
  TWrap Wrap = wrZLib;
  if (windowBits < 0) {
    if (windowBits < -15) return Z_STREAM_ERROR;
    Wrap = wrRaw;
    windowBits = -windowBits;
  } else if (windowBits > 15) {
    Wrap = wrGZip;
    windowBits -= 16;
  }
  if (memLevel < 1 || memLevel > MAX_MEM_LEVEL || method != Z_DEFLATED || windowBits < 8 || windowBits > 15 ||
      level < 0 || level > 9 || strategy < 0 || strategy > Z_FIXED)
    return Z_STREAM_ERROR;
  strm->state = Z_NULL;
  TDeflateState* S = NewState<TDeflateState>(strm, internal_state::skDeflate, level, strategy, windowBits, memLevel, Wrap);
  if (!S) {
    strm->msg = const_cast<char*>(ErrorMsg(Z_MEM_ERROR));
    return Z_MEM_ERROR;
  }
  return deflateReset(strm);
}

int deflateInit_(z_streamp strm, int level, const char* version, int stream_size) {
  return deflateInit2_(strm, level, Z_DEFLATED, MAX_WBITS, 8, Z_DEFAULT_STRATEGY, version, stream_size);
}

int deflateResetKeep(z_streamp strm) {
  TDeflateState* S = DeflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  TzqZStreamCall Call(S);
  return Guarded(strm, [&] {
    S->ResetStream(strm);
    return Z_OK;
  });
}

int deflateReset(z_streamp strm) { return deflateResetKeep(strm); }

int deflate(z_streamp strm, int flush) {
  TDeflateState* S = DeflateStateOf(strm);
  if (!S || flush < 0 || flush > Z_BLOCK) return Z_STREAM_ERROR;
  if (!strm->next_out || (strm->avail_in != 0 && !strm->next_in) || (S->Finishing && flush != Z_FINISH))
    return StreamError(strm);
  if (strm->avail_out == 0) {
    strm->msg = const_cast<char*>(ErrorMsg(Z_BUF_ERROR));
    return Z_BUF_ERROR;
  }
  TzqZStreamCall Call(S);
  return Guarded(strm, [&] { return S->Deflate(strm, flush); });
}

int deflateEnd(z_streamp strm) {
  TDeflateState* S = DeflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  // Ended before the stream was complete: say so, as the caller may have
  // meant to finish it.
  const bool Busy = S->HeadBuilt && !S->Finishing;
  DeleteState(strm);
  return Busy ? Z_DATA_ERROR : Z_OK;
}

int deflateSetDictionary(z_streamp strm, const Bytef* dictionary, uInt dictLength) {
  TDeflateState* S = DeflateStateOf(strm);
  if (!S || !dictionary) return Z_STREAM_ERROR;
  // Only before the first deflate call, and never for gzip (its header has
  // no place for a dictionary id). A raw stream may also take one right
  // after a Z_FULL_FLUSH has completed, when the deflater starts afresh.
  if (S->Wrap == wrGZip || (S->Wrap == wrZLib && S->HeadBuilt) || S->Finishing) return Z_STREAM_ERROR;
  TzqZStreamCall Call(S);
  return Guarded(strm, [&] {
    const uint8_t* Data = dictionary;
    // Only the last 32 KiB can be reached; the id covers every byte.
    const uInt Keep = std::min<uInt>(dictLength, 32768);
    S->Deflater->SetDictionary(Data + (dictLength - Keep), 0, static_cast<int32_t>(Keep));
    if (S->Wrap == wrZLib && dictLength > 0) {
      S->DictionaryId = Adler32Update(1, Data, dictLength);
      S->HasDictionary = true;
      strm->adler = S->DictionaryId;
    }
    return Z_OK;
  });
}

int deflateGetDictionary(z_streamp strm, Bytef* dictionary, uInt* dictLength) {
  TDeflateState* S = DeflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  int32_t Count = 0;
  const uint8_t* Recent = S->Deflater->Recent(Count);
  const int32_t Window = 1 << S->WindowBits;
  if (Count > Window) {
    Recent += Count - Window;
    Count = Window;
  }
  if (dictionary && Count > 0) std::memcpy(dictionary, Recent, static_cast<size_t>(Count));
  if (dictLength) *dictLength = static_cast<uInt>(Count);
  return Z_OK;
}

int deflateParams(z_streamp strm, int level, int strategy) {
  TDeflateState* S = DeflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  if (level == Z_DEFAULT_COMPRESSION) level = 6;
  if (level < 0 || level > 9 || strategy < 0 || strategy > Z_FIXED) return Z_STREAM_ERROR;
  if (level == S->Level && strategy == S->Strategy) return Z_OK;
  if (S->LastFlush != -2) {
    // Mid-stream: what has been given so far is compressed with the old
    // parameters, its blocks completed; only then do the new ones apply.
    int Err = Z_OK;
    if (strm->avail_out > 0 && strm->next_out) Err = deflate(strm, Z_BLOCK);
    if (Err == Z_STREAM_ERROR) return Err;
    if (strm->avail_in != 0 || S->Deflater->Flushing() || S->Finishing) return Z_BUF_ERROR;
  }
  TzqZStreamCall Call(S);
  return Guarded(strm, [&] {
    S->Deflater->SetLevel(level);
    S->Deflater->SetStrategy(StrategyOf(strategy));
    S->Level = level;
    S->Strategy = strategy;
    return Z_OK;
  });
}

int deflateTune(z_streamp strm, int good_length, int max_lazy, int nice_length, int max_chain) {
  // The deflater's search parameters come from its level and are not
  // adjustable one by one; the call is accepted and changes nothing, which
  // keeps the output a valid stream of the chosen level.
  (void)good_length, (void)max_lazy, (void)nice_length, (void)max_chain;
  return DeflateStateOf(strm) ? Z_OK : Z_STREAM_ERROR;
}

// A true bound for any input of sourceLen bytes with any level, strategy,
// window and memory level, given with Z_NO_FLUSH and Z_FINISH only. Every
// block the deflater writes costs at most its input length plus 5 bytes
// (a coded block is chosen only when smaller than the stored form, whose
// overhead is the 3 header bits padded to a byte and LEN/NLEN), and a new
// block starts at the latest after Span input bytes (16384 with the
// default window and memory level: a block's symbols, or a stored block
// at a window's reach less 262 bytes), or where the window moves (once
// every 2^windowBits bytes, 512 at least); one more block may end the
// stream, and the end pads to a byte.
uLong deflateBound(z_streamp strm, uLong sourceLen) {
  uLong Wrapper = 6;  // zlib header and trailer, no dictionary
  uLong Span = 16384, Move = 32768;
  TDeflateState* S = DeflateStateOf(strm);
  if (S) {
    Move = uLong{1} << std::max(S->WindowBits, 9);
    Span = std::min<uLong>(uLong{1} << (std::min(S->MemLevel, 8) + 6), Move - 262);
    switch (S->Wrap) {
      case wrRaw:
        Wrapper = 0;
        break;
      case wrZLib:
        Wrapper = S->HasDictionary ? 10 : 6;
        break;
      case wrGZip: {
        Wrapper = 18;
        if (const gz_header* G = S->GZipHead) {
          if (G->extra) Wrapper += 2 + G->extra_len;
          if (G->name) Wrapper += std::strlen(reinterpret_cast<const char*>(G->name)) + 1;
          if (G->comment) Wrapper += std::strlen(reinterpret_cast<const char*>(G->comment)) + 1;
          if (G->hcrc) Wrapper += 2;
        }
        break;
      }
    }
  } else {
    Wrapper = 18;  // the larger of the plain wrappers
  }
  const uLong Blocks = sourceLen / Span + sourceLen / Move + 2;
  const uLong Bound = sourceLen + 5 * Blocks + 1 + Wrapper;
  // Saturate rather than wrap for inputs near the top of the range.
  return Bound < sourceLen ? ~uLong{0} : Bound;
}

int deflatePending(z_streamp strm, unsigned* pending, int* bits) {
  TDeflateState* S = DeflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  if (pending) {
    const int64_t Waiting = (S->Head.Length() - S->HeadSent) + S->Deflater->PendingBytes() + (S->TailLength - S->TailSent);
    *pending = static_cast<unsigned>(Waiting);
  }
  if (bits) *bits = S->Deflater->PendingBits();
  return Z_OK;
}

int deflatePrime(z_streamp strm, int bits, int value) {
  TDeflateState* S = DeflateStateOf(strm);
  if (!S) return Z_STREAM_ERROR;
  if (bits < 0 || bits > 16) return Z_BUF_ERROR;
  if (S->Finishing) return Z_BUF_ERROR;
  TzqZStreamCall Call(S);
  return Guarded(strm, [&] {
    return S->Deflater->Prime(bits, static_cast<uint32_t>(value)) ? Z_OK : Z_BUF_ERROR;
  });
}

int deflateSetHeader(z_streamp strm, gz_headerp head) {
  TDeflateState* S = DeflateStateOf(strm);
  if (!S || S->Wrap != wrGZip) return Z_STREAM_ERROR;
  S->GZipHead = head;
  return Z_OK;
}

int deflateCopy(z_streamp dest, z_streamp source) {
  TDeflateState* S = DeflateStateOf(source);
  if (!S || !dest) return Z_STREAM_ERROR;
  // The copy takes the source's fields, allocator included, and a state of
  // its own from that allocator.
  std::memcpy(static_cast<void*>(dest), source, sizeof(z_stream));
  dest->state = Z_NULL;
  TDeflateState* D = NewState<TDeflateState>(dest, internal_state::skDeflate, S->Level, S->Strategy, S->WindowBits,
                                             S->MemLevel, S->Wrap);
  if (!D) return Z_MEM_ERROR;
  TzqZStreamCall Call(D);
  const int R = Guarded(dest, [&] {
    D->CopyStateFrom(*S);
    return Z_OK;
  });
  if (R != Z_OK) {
    DeleteState(dest);
    return R == Z_MEM_ERROR ? R : Z_STREAM_ERROR;
  }
  return Z_OK;
}

}  // extern "C"
