// zqZLibStreams: gzip members (RFC 1952) as write-only filter streams.
//
// Both streams sit in front of a destination TStream that they do not own:
// the caller keeps it alive until the filter stream is destroyed. Neither
// stream reads, seeks, closes or frees the destination.
//
// TzqGZipDeflateStream: write uncompressed bytes into it in pieces of any
// size; call Finish() to complete the member (compressed tail, CRC-32 and
// size). The destructor finishes a member that was not finished, but
// swallows any error doing so; call Finish() on the normal path.
//
// TzqGZipInflateStream: write the bytes of one or more gzip members into it
// in pieces of any size; the uncompressed bytes go to the destination as they
// become available. Call Finish() after the last write: it raises -125
// "Unexpected end of compressed data" when the input stopped inside a member.
//
// Both streams write every byte to the destination or raise: a destination
// whose Write moves fewer bytes than asked raises EStreamError. A stream
// whose write failed (its destination raised, or its data was damaged) is
// failed for good: every later Write and Finish raises that first error
// again, and the destructor writes nothing more. So a compressing stream
// never leaves a trailer that does not match the data before it, and never
// reads a caller's buffer after the call that lent it has returned. Writing
// after Finish raises -109. Bad arguments (a negative count, a null buffer
// with a positive count, a null destination, a level or strategy outside its
// enumeration) raise -106 and change nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "zqChecksum.h"
#include "zqDeflate.h"
#include "zqExport.h"
#include "zqRuntime.h"
#include "zqUtils.h"
#include "zqZLibBase.h"

namespace zq {

class TzqInflater;

// The bytes of a gzip member header: ID1 ID2 CM=8, FLG = the low 8 bits of
// AFlags with the reserved bits cleared and the bits of the fields AHeader
// gives added, MTIME, XFL and OS from AHeader, then every optional field FLG
// announces (empty when AHeader gives no value). Raises -106 for a name or
// comment holding a zero byte or an extra field over 65535 bytes. With an
// empty description and AFlags 0 these are the 10 bytes 1F 8B 08 00 00 00
// 00 00 00 00.
ZQ_API std::vector<uint8_t> GZipHeaderBytes(int32_t AFlags, const TzqGZipHeader& AHeader);

class ZQ_API TzqGZipDeflateStream : public TStream {
public:
  // Writes the gzip header to ADestination at once: ID1 ID2 CM=8, FLG = the
  // low 8 bits of AFlags without the reserved bits 5-7, MTIME 0, XFL 0, OS 0.
  // Each of FHCRC, FEXTRA, FNAME and FCOMMENT set in AFlags is followed by its
  // field, empty (XLEN 0, a lone zero byte, the CRC-16 of the header so far),
  // so the member stays readable; with AFlags 0 the header is 10 bytes.
  // At levels 10-12 XFL is 2 ("maximum compression") instead, here and
  // wherever a description leaves XFL 0.
  TzqGZipDeflateStream(TStream* ADestination, TzqCompressionLevel ALevel, TzqCompressionStrategy AStrategy,
                       int32_t AFlags);
  // The same with a numeric deflate level, -1 (= 6) or 0..12; others raise
  // -106.
  TzqGZipDeflateStream(TStream* ADestination, int32_t ADeflateLevel, TzqCompressionStrategy AStrategy,
                       int32_t AFlags);
  // Writes a header carrying AHeader's fields; FLG is AFlags (as above) with
  // the bits of the fields AHeader gives added.
  TzqGZipDeflateStream(TStream* ADestination, int32_t ADeflateLevel, TzqCompressionStrategy AStrategy,
                       int32_t AFlags, const TzqGZipHeader& AHeader);
  // An enumerated level would pass here as the number of its position.
  TzqGZipDeflateStream(TStream*, TzqCompressionLevel, TzqCompressionStrategy, int32_t, const TzqGZipHeader&) = delete;
  ~TzqGZipDeflateStream() override;

  // Compresses Count bytes; returns Count. Raises -123 if the compressor
  // stops taking input (a fault), and passes on the destination's errors.
  // Position() and the trailer count only writes that succeeded.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Reads nothing: the stream is write-only.
  int32_t Read(void* Buffer, int32_t Count) override;
  // Only a seek that does not move succeeds; any other raises -102.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  // Writes the rest of the compressed data, the CRC-32 and the size. Called
  // once; later calls do nothing. After a failed write it raises that error.
  void Finish();
  // Gives the member up: nothing more reaches the destination, in particular
  // no final block and no trailer, so every reader reports what was written
  // as cut off rather than taking part of the data for all of it. Later
  // writes and Finish raise -109; the destructor writes nothing. Does
  // nothing after Finish.
  void Abandon() noexcept;

private:
  // Records the exception being handled and drops the compressor with any
  // input it borrowed.
  void Fail();
  void WriteHeader(int32_t AFlags, const TzqGZipHeader& AHeader);

  std::unique_ptr<TzqDeflater> FCompressor;
  TzqCrc32 FCrc;
  int32_t FDataSize = 0;   // uncompressed length modulo 2^32
  TStream* FTarget;
  int32_t FPosition = 0;   // bytes written by callers, modulo 2^32
  bool FFinished = false;
  std::exception_ptr FFailure;
  TzqByteArray FScratch;
};

class ZQ_API TzqGZipInflateStream : public TStream {
public:
  explicit TzqGZipInflateStream(TStream* ADestination);
  ~TzqGZipInflateStream() override;

  // Decodes as much as the bytes so far allow; returns Count. Damaged data
  // raises the inflater's error codes, -103 for a CRC-32 and -104 for a size
  // that differ from the trailer. Bytes decoded before the damage have been
  // written to the destination already.
  int32_t Write(const void* Buffer, int32_t Count) override;
  int32_t Read(void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;

  // Ends the input. Raises -125 when it ended inside a member: after the
  // first byte of a member and before its trailer was checked.
  //
  // Every member's header is checked as its bytes arrive, in the write that
  // brings them, before anything of that member reaches the destination:
  // the first member must begin with 1F 8B (-126 "Not in gzip format"), every
  // member's method byte must be 8, deflate (-115), its reserved FLG bits
  // 0xE0 must be clear (-127), and a header CRC (FHCRC) must equal the low
  // 16 bits of the CRC-32 of the header bytes before it (-114). After the
  // first member, only bytes beginning with 1F 8B start another member;
  // anything else is trailing data (see TrailingBytes).
  void Finish();

  // Members decoded and checked so far.
  int32_t MemberCount() const { return FMemberCount; }
  // Bytes that followed the last member without beginning a new one; they
  // are not decoded. TrailingNonZero tells whether any of them was not zero.
  int64_t TrailingBytes() const { return FTrailingBytes; }
  bool TrailingNonZero() const { return FTrailingNonZero; }

  // The member whose header was read last (the one refused, after a header
  // error): its method byte, its FLG byte, and with FHCRC the header CRC it
  // stores and the one its header bytes give (both 0 until the field has
  // been read).
  uint8_t MemberMethod() const { return FFixed[2]; }
  uint8_t MemberFlags() const { return FFixed[3]; }
  uint16_t StoredHeaderCrc() const { return FStoredHeaderCrc; }
  uint16_t ComputedHeaderCrc() const { return FComputedHeaderCrc; }

  // True once the first member's header has been parsed; Header() then
  // describes it (see TzqGZipHeader) and stays unchanged by later members.
  bool HeaderParsed() const { return FMemberCount > 0 || FPhase != phHeader; }
  const TzqGZipHeader& Header() const { return FHeader; }

private:
  enum TPhase : uint8_t { phHeader, phData, phTrailer, phNextMember, phTrailing };
  enum THeaderStep : uint8_t { hsFixed, hsExtraLen, hsExtra, hsName, hsComment, hsHeaderCrc, hsDone };

  void Process(const uint8_t* P, int32_t N);
  int32_t Step(const uint8_t* P, int32_t N);
  // The parallel reader runs this reader and takes over stretches of
  // member data decoded elsewhere, where that is provably the same.
  friend class TzqParallelGZipInflateStream;
  // True when every byte given so far has been decoded, delivered and
  // checked up to a block boundary inside a member's data, with nothing
  // held back: the next byte given starts a block.
  bool AtDataBlockBoundary() const;
  // Copies the last of the bytes delivered in this member, Count of them
  // (0..32768) or all of them when there are fewer; returns how many.
  int32_t CopyMemberHistory(uint8_t* Dest, int32_t Count) const;
  // As Write, but stops as soon as a member's header has been read (then
  // AAtDataStart is true and the next byte given is the first of its data,
  // a block boundary); returns the bytes of P used.
  int32_t WriteToDataStart(const uint8_t* P, int32_t N, bool& AAtDataStart);
  // Bytes of the current member's header read so far (its magic included),
  // and the output of every member so far.
  int64_t FHeaderBytes = 0;
  int64_t FTotalOut = 0;
  // Takes ALength bytes of this member's data, whose CRC-32 is ACrc and
  // which the caller has written to the destination, as delivered; decoding
  // goes on after them with a new inflater that starts at a block boundary
  // with AHistory (the last AHistoryCount bytes of the member's output
  // before it) and drops the first ASkipBits bits of the next byte given.
  void ResumeData(uint32_t ACrc, int64_t ALength, const uint8_t* AHistory, int32_t AHistoryCount, int32_t ASkipBits);
  // Standing at a block boundary (AtDataBlockBoundary, with nothing given
  // since), decodes the member's data from P, the N bytes from the
  // boundary's byte on, writing every decoded byte to the destination as
  // Write does, up to the end of the first block that ends at or past bit
  // AStopBit of P or once FTotalOut has reached AStopTotalOut. Says where
  // it stopped, with AUsedBits the bits of P used:
  // - bsBoundary: at that block's end, where the reader now stands as
  //   ResumeData leaves it (the next byte given is P's byte AUsedBits / 8);
  // - bsTrailer: the member's last block ended and its trailer begins at
  //   P's byte AUsedBits / 8, the next byte to give;
  // - bsInput: P is used up inside a block, which the next bytes written
  //   continue as they would after Write.
  // Errors as for Write, after the bytes decoded before them went out.
  enum TBlockStop : uint8_t { bsBoundary, bsTrailer, bsInput };
  TBlockStop DecodeToBlockEnd(const uint8_t* P, int32_t N, int64_t AStopBit, int64_t AStopTotalOut,
                              int64_t& AUsedBits);
  // Takes the rest of this member's data, ALength bytes up to the end of
  // its last block, whose CRC-32 is ACrc and which the caller has written
  // to the destination; the next byte given begins the member's trailer.
  void ResumeTrailer(uint32_t ACrc, int64_t ALength);
  // Counts ALength bytes of member data, whose CRC-32 is ACrc, decoded elsewhere.
  void TakeData(uint32_t ACrc, int64_t ALength);
  // Between two members: the last one's trailer is read and checked, and
  // nothing of the next has come.
  bool AtMemberEnd() const { return !FFailure && !FEnded && FPhase == phNextMember && !FMagicSeen; }
  // Counts ACount whole members read and checked elsewhere, from here on,
  // as read: AInput bytes that gave AOutput bytes, written to the
  // destination by the caller, the last of them ending with ATrailer (8
  // bytes) after a header whose fixed ten bytes were AFixed. Only
  // AtMemberEnd, where it stays.
  void TakeMembers(int32_t ACount, int64_t AInput, int64_t AOutput, const uint8_t* ATrailer, const uint8_t* AFixed);

  int32_t ParseHeader(const uint8_t* P, int32_t N);
  void AddToHeaderCrc(const uint8_t* P, int32_t N);
  int32_t InflateChunk(const uint8_t* P, int32_t N);
  int32_t FeedInflater(const uint8_t* P, int32_t N);
  int32_t CollectTrailer(const uint8_t* P, int32_t N);
  int32_t CheckNextMember(const uint8_t* P, int32_t N);
  void ResetMember();
  void Drain();
  int32_t DrainStep();
  void Fail();

  TStream* FTarget;
  // A CRC-32 whose value can be set, for data that was summed elsewhere.
  class TMemberCrc : public TzqCrc32 {
  public:
    void Set(uint32_t AValue) { FValue = AValue; }
  };
  // Declared before the inflater, which adds its output to it: it outlives
  // the inflater.
  TMemberCrc FCrc;
  std::unique_ptr<TzqInflater> FDecompressor;
  // Bytes delivered in this member; the trailer holds it modulo 2^32.
  int64_t FDataSize = 0;
  int32_t FPosition = 0;

  TPhase FPhase = phHeader;
  // Header parsing keeps only what it needs: the fixed part, then counters
  // for the optional fields, so a hostile header cannot grow memory.
  THeaderStep FHeaderStep = hsFixed;
  uint8_t FFixed[10] = {};
  int32_t FFixedCount = 0;
  uint8_t FFlags = 0;
  int32_t FFieldLeft = 0;
  uint8_t FExtraLen[2] = {};
  // CRC-32 of the header bytes so far, for FHCRC; the field itself.
  TzqCrc32 FHeaderCrc;
  uint8_t FHeaderCrcField[2] = {};
  uint16_t FStoredHeaderCrc = 0;
  uint16_t FComputedHeaderCrc = 0;
  uint8_t FTrailer[8] = {};
  int32_t FTrailerCount = 0;
  uint8_t FCarry[4] = {};
  int32_t FCarryCount = 0;
  bool FMagicSeen = false;

  // The first member's header as far as a caller needs it; names and
  // comments are bounded, so a hostile header still cannot grow memory.
  TzqGZipHeader FHeader;

  int32_t FMemberCount = 0;
  int64_t FTrailingBytes = 0;
  bool FTrailingNonZero = false;

  bool FEnded = false;  // Finish was called
  std::exception_ptr FFailure;
};

}  // namespace zq
