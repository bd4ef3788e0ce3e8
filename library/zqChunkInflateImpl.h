// zqChunkInflateImpl: decoding a stretch of deflate data that starts at a
// block boundary in the middle of a stream, for the parallel reader.
// Internal: never installed.
//
// Two things a reader needs to decode a member on several cores without an
// index: a guess at where a block begins, and a way to decode from there
// while the 32 KiB of output before that point is still unknown. Neither is
// trusted: the caller confirms a stretch only when the decoding before it
// ends exactly where it began, and supplies the unknown bytes then.
#pragma once

#include <atomic>
#include <cstdint>

namespace zq {

// The first bit offset in [FromBit, ToBit) of Data (Size bytes) at which a
// block that is not the last one plausibly begins: a block with dynamic
// codes whose header reads through and describes complete codes (the
// literal/length code with an end-of-block code), or a stored block whose
// padding bits are zero and whose LEN is the complement of NLEN. -1 when
// there is none. Blocks with fixed codes are not looked for. A hit is only a
// candidate: random data passes now and then.
int64_t FindBlockStart(const uint8_t* Data, int64_t Size, int64_t FromBit, int64_t ToBit);

// A symbol of a stretch decoded with the output before it unknown: a byte
// value (0..255), or Marker + I for byte I of the 32768 bytes before the
// stretch (I = 32767 is the byte just before it).
constexpr uint16_t Marker = 0x8000;

// Replacing markers once the window is known: Table holds ResolveTableSize
// bytes, entry S being symbol S's byte (byte values map to themselves,
// Marker + I to byte I of the window; the four bytes past the last entry
// are slack for word-wide reads). ResolveSymbols writes the byte of each of
// the N symbols at From to To, by the fastest kernel the processor runs;
// ResolveSymbolsPlain is the portable one (the tests compare them).
constexpr size_t ResolveTableSize = (size_t{1} << 16) + 4;
void ResolveSymbols(const uint8_t* Table, const uint16_t* From, uint8_t* To, int64_t N);
void ResolveSymbolsPlain(const uint8_t* Table, const uint16_t* From, uint8_t* To, int64_t N);

// One stretch to decode and, after DecodeChunk, what came of it.
//
// The usable part is the symbols of Marked[0, MarkedLength) followed by the
// bytes of Output[0, OutputLength): exactly what a sequential decoder given
// the same bits from StartBit on, with the same output before them, would
// produce up to EndBit, which is a block boundary. It ends at the first
// block end at or after TargetBit (ReachedTarget), or earlier, at the last
// block end before anything that stopped the decoding: damage or anything
// the decoder declines (it is stricter than a sequential decoder, never
// more lenient), a back-reference before the start when that is declared
// impossible, the last block of the stream (never decoded), the end of the
// input, or a buffer that would overflow. So a usable part may be empty
// (EndBit == StartBit).
struct TzqChunkDecode {
  // What to decode: Input[0, InputSize), from StartBit on (a block starts
  // there; bit offsets count from Input's first byte, least significant bit
  // first).
  const uint8_t* Input = nullptr;
  int64_t InputSize = 0;
  int64_t StartBit = 0;
  int64_t TargetBit = 0;
  // The output before the start. Known: its last HistoryCount bytes (at
  // most 32768) are at History, and a reference further back ends the
  // usable part. Independent: nothing before the start is referred to, and
  // a reference that does ends the usable part. Otherwise it is unknown:
  // references before the start produce markers until a block ends with the
  // last 32768 symbols free of them; bytes follow from there.
  bool HistoryKnown = false;
  const uint8_t* History = nullptr;
  int32_t HistoryCount = 0;
  // With the history known and this set: 32768 bits, one for each byte of
  // the 32 KiB before the start (bit I of word I / 64 for byte I, the last
  // byte last), set for every byte a back-reference copies from there. A
  // caller that got the history from elsewhere checks those bytes against
  // the real ones before trusting the output.
  uint64_t* WindowUse = nullptr;
  bool Independent = false;
  // Optional, for a decoder on another thread: set by the owner to give the
  // stretch up (checked at every block end; the usable part then ends
  // there), and the bit reached at the last block end, for the owner to
  // judge how far the decoding has come.
  const std::atomic<bool>* Cancel = nullptr;
  // For tests: with N > 0, the decoding stops after N blocks (of each phase)
  // as if given up, so that a stretch stopped part way can be had without
  // depending on timing.
  int32_t StopAfterBlocks = 0;
  std::atomic<int64_t>* Progress = nullptr;
  // Room for the output: MarkedCap symbols (used only while the history is
  // unknown) and OutputCap bytes. With Output null, the bytes go in the
  // room at Marked after the symbols (MarkedCap symbols' worth in all), and
  // Output and OutputCap say where they went.
  uint16_t* Marked = nullptr;
  int64_t MarkedCap = 0;
  uint8_t* Output = nullptr;
  int64_t OutputCap = 0;

  // Results.
  int64_t EndBit = 0;
  int64_t MarkedLength = 0;
  int64_t OutputLength = 0;
  uint32_t OutputCrc = 0;  // CRC-32 of Output[0, OutputLength)
  // How far before the start the markers reach (0..32768): the usable part
  // is valid only after at least that many bytes of output.
  int32_t Reach = 0;
  bool ReachedTarget = false;
};

// Decodes as described above; never raises.
void DecodeChunk(TzqChunkDecode& Job) noexcept;

}  // namespace zq
