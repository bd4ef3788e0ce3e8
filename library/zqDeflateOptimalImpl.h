// zqDeflateOptimalImpl: the match engine of levels 10-12, which looks for the
// cheapest encoding of each block instead of taking matches as they come.
// Internal: the deflater routes those levels here; nothing installed
// includes this header.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "zqHuffman.h"
#include "zqUtils.h"
#include "zqZLibBase.h"
#include "zqZLibBuffer.h"

namespace zq {

// Same calling order as TzqDeflaterEngine: SetInput, Compress until it
// returns false, Compress with AFlush (and AFinish) to end the stream.
//
// The input is taken in chunks of up to ChunkSize bytes behind up to 64 KiB
// of history; a chunk is compressed only when it is full or the caller
// flushes, so the output depends on the input, the level, the strategy and
// the flush points, never on how the input was sliced or the output pulled.
//
// Memory: the engine holds about MemoryBytes (its window, match tables,
// match cache and the per-position arrays of the parser), allocated once
// when it is created and independent of the input. The cache and the
// parser's arrays (7 MiB of it) are not cleared, so the pages a small input
// never reaches are never touched.
class TzqOptimalEngine : public TObject {
public:
  static constexpr int32_t ChunkSize = 1 << 18;
  // Matches reach at most this far back (one less than the format allows:
  // the match finder's tree reuses the slot of a position 32768 back).
  static constexpr int32_t MaxDistance = 32767;
  static constexpr int32_t FirstLevel = 10;
  static constexpr int32_t LastLevel = 12;
  // Which lengths a pass of the parser prices at a position: every length
  // of every match, the top eight of every match, or the top eight of the
  // longest.
  enum TzqPricing : uint8_t { prAll, prTops, prLongest };
  static constexpr int32_t WindowBytes = 16 * 32768 + ChunkSize;
  // Cached matches per chunk: a chunk that finds more ends early, and the
  // rest of its bytes start the next one.
  static constexpr int32_t CacheEntries = 4 * ChunkSize;
  static constexpr int64_t MemoryBytes = int64_t{WindowBytes} + 3 * 4 * int64_t{ChunkSize} +
                                         4 * int64_t{CacheEntries} + 4 * (65536 + 32768 + 65536);

  // Every block goes into APendingBuf, which the caller keeps alive.
  explicit TzqOptimalEngine(TzqDeflateBuffer* APendingBuf);
  ~TzqOptimalEngine() override;

  // A new stream: nothing taken, no history, Adler-32 back to 1, the last
  // block not yet written. Level, strategy and the input range stay.
  void Reset();
  // Raises -101 while the previous range has bytes not taken yet and -106
  // for a negative offset or count; the bytes are read in place.
  void SetInput(const void* Data, int32_t Offset, int32_t Count);
  bool NeedsInput() const { return FInputPos == FInputLimit; }
  // Bytes of the current range not taken yet, and forgetting them.
  int32_t InputLeft() const { return FInputLimit - FInputPos; }
  void DropInput() { FInputLimit = FInputPos; }
  // True from Reset until input or history arrives.
  bool IsFresh() const { return FPos == 0 && FEnd == 0 && FInputData == nullptr; }
  // Loads the last up to 32 KiB of Data[0 .. Count-1] as history. Raises
  // -109 unless the engine is fresh.
  void SetDictionary(const uint8_t* Data, int32_t Count);
  // Continues a stream that another engine has begun: Reset, the last up to
  // 32 KiB of History[0 .. Count-1] as history, and Adler as the checksum of
  // everything before.
  void ContinueAfter(const uint8_t* History, int32_t Count, uint32_t Adler);
  // The last up to 32 KiB compressed so far (every byte taken, once a flush
  // has written them all): Count gets their number.
  const uint8_t* History(int32_t& Count) const;
  // Loads the search effort of Level (10..12); the next chunk uses it.
  void Configure(int32_t Level);
  // Compresses what it can, writing at most one block per call into the
  // pending buffer, which the caller has emptied. True: call again once the
  // pending buffer has been drained; false: nothing more without new input,
  // or the last block has been written. AFlush: compress everything taken
  // once the input range is used up; AFinish: the last block is the final
  // one.
  bool Compress(bool AFlush, bool AFinish);
  uint32_t AdlerValue() const { return FAdler; }
  void SetAdlerNeeded(bool ANeeded) { FAdlerNeeded = ANeeded; }
  // csHuffman turns matching off; the other strategies compress as
  // csDefault.
  void SetStrategy(TzqCompressionStrategy AStrategy) { FStrategy = AStrategy; }

private:
  struct TzqCostModel;
  // Symbol counts of a parse, the end-of-block symbol counted once.
  struct TzqSymbolCounts {
    int32_t Lit[TzqHuffman::LiteralCount];
    int32_t Dist[TzqHuffman::DistanceCount];
    // No symbol yet but the end of the block.
    void Start() {
      *this = {};
      Lit[TzqHuffman::EndOfBlock] = 1;
    }
  };
  // A block, and the counts of its parse: the latest pass's.
  struct TzqBlockPlan {
    int32_t Begin, End;
    TzqSymbolCounts Counts;
  };

  void Refill();
  void Slide();
  void InsertHistory(int32_t From, int32_t To);
  // Finds the matches of every position of [FPos, End) into the cache;
  // returns where it stopped (earlier when the cache is full). AFinal: no
  // more data follows for now (a flush or the end).
  int32_t FindMatches(int32_t End, bool AFinal);
  // The cheapest parse of [Begin, End) under Costs, into FChoice, among the
  // lengths Pricing offers (a literal is always one), and its counts.
  void ParseRange(int32_t Begin, int32_t End, const TzqCostModel& Costs, TzqPricing Pricing,
                  TzqSymbolCounts& Counts);
  // Cuts the chunk's parse into FPlan, each block with its counts.
  void ChooseBlocks(int32_t Begin, int32_t End);
  void OptimizeChunk(int32_t End, bool AFinal);
  // Writes the next piece of the plan: a block's header and its first
  // symbols, more of its symbols, or one stored block.
  void EmitBlock(bool AFinish);
  // Chooses the form of a block from its symbol counts and writes its
  // header (and code tables).
  void BeginBlock(const TzqBlockPlan& B, bool Last);

  // ------------------------------------------------------------ parameters
  int32_t FMaxDepth = 0;
  int32_t FNiceLength = 0;
  int32_t FChunkPasses = 0;
  int32_t FBlockPasses = 0;
  TzqPricing FSteerPricing = prTops;
  TzqCompressionStrategy FStrategy = csDefault;

  // ------------------------------------------------------------ input
  const uint8_t* FInputData = nullptr;
  int32_t FInputPos = 0;
  int32_t FInputLimit = 0;
  bool FAdlerNeeded = true;
  uint32_t FAdler = 1;

  // ------------------------------------------------------------ window
  // History ends at FPos; [FPos, FEnd) is taken and not yet compressed.
  TzqByteArray FWindowBuf;
  uint8_t* FWindow;
  int32_t FPos = 0;
  int32_t FEnd = 0;
  bool FFinalWritten = false;

  // ------------------------------------------------------------ match finder
  // Positions from here to FPos are not in the trees yet.
  int32_t FDeferred = 0;
  std::vector<int32_t> FHead4;
  std::vector<int32_t> FHead3;
  std::vector<int32_t> FChild;

  // ------------------------------------------------------------ parser
  // Chunk being written: positions [FChunkBegin, FChunkEnd), relative
  // arrays indexed from FChunkBegin.
  int32_t FChunkBegin = 0;
  int32_t FChunkEnd = 0;
  // Not cleared when allocated: each entry is written before it is read.
  std::unique_ptr<uint32_t[]> FCache;
  std::unique_ptr<uint32_t[]> FFirstMatch;
  std::unique_ptr<int32_t[]> FCost;
  std::unique_ptr<uint32_t[]> FChoice;
  std::vector<TzqBlockPlan> FPlan;
  // The counts of the last block planned: the next chunk's first prices.
  TzqSymbolCounts FLastCounts;
  bool FHaveLastCounts = false;
  size_t FPlanNext = 0;
  // The block being written: where it continues, whether its header is
  // out, whether it goes out as stored blocks, whether it is the last one.
  int32_t FEmitPos = 0;
  bool FBlockOpen = false;
  bool FBlockStored = false;
  bool FBlockLast = false;
  // Its codes: bit string in the low 32 bits and bit count above, for every
  // literal and every match length (extra bits included); for every
  // distance symbol the code in bits 0..15, its length in 16..23 and the
  // extra-bit count in 24..31.
  uint64_t FLiteralBits[256];
  uint64_t FLengthBits[256];
  uint32_t FDistanceBits[30];
  uint32_t FEndCode = 0;
  uint32_t FEndLength = 0;

  std::unique_ptr<TzqCostModel> FCosts;
  TzqDeflateBuffer* FPendingBuf;
  std::unique_ptr<TzqHuffman> FBlockEncoder;
  // Builds codes for cost estimates; never writes.
  std::unique_ptr<TzqHuffman> FCodeBuilder;
};

}  // namespace zq
