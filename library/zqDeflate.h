// zqDeflate: the deflate compressor, raw (RFC 1951) or zlib-wrapped (RFC 1950).
//
// Calling order (a pull-style object):
//   1. Create with a level (-1 = 6, 0 stored only, 1 fastest .. 9 smallest)
//      and whether to leave out the zlib header and trailer.
//   2. SetInput(data, offset, count); the bytes are read in place and must
//      stay unchanged until NeedsInput() is true.
//   3. Call Deflate(output, offset, length) until NeedsInput() is true;
//      each call returns how many bytes it placed into output.
//   4. Repeat 2 and 3 for more input.
//   5. Finish(), then call Deflate until Finished() is true. When the last
//      bytes fill the output exactly, one more call (returning 0) is needed.
// The output bytes depend only on the input, the level and the strategy,
// never on how input and output were sliced.
#pragma once

#include <cstdint>
#include <memory>

#include "zqUtils.h"
#include "zqZLibBase.h"
#include "zqZLibBuffer.h"

namespace zq {

class TzqDeflaterEngine;

class TzqDeflater : public TObject {
public:
  // Raises -106 for a level outside -1..9.
  TzqDeflater(int32_t ALevel, bool ANoWrapper);
  ~TzqDeflater() override;

  // Raises -109 after Finish, -101 while the previous range is not used up,
  // -106 for a negative offset or count.
  void SetInput(const void* Data, int32_t Offset, int32_t Count);
  bool NeedsInput() const;
  // Writes at most Length bytes to Output[Offset..]; returns how many.
  // The caller guarantees the range lies inside Output.
  int32_t Deflate(TzqByteArray& Output, int32_t Offset, int32_t Length);
  void Finish();
  bool Finished() const;
  // Starts a new stream; level and strategy stay.
  void Reset();
  // -1 stands for 6; other values outside 0..9 raise -106.
  void SetLevel(int32_t ALevel);
  void SetStrategy(TzqCompressionStrategy AStrategy);

private:
  int32_t FCompressLevel = 0;
  bool FNoWrapper;
  int32_t FStateFlags = 0;
  std::unique_ptr<TzqDeflateBuffer> FPendingBuf;
  std::unique_ptr<TzqDeflaterEngine> FMatchEngine;
};

}  // namespace zq
