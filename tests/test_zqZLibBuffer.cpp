#include <gtest/gtest.h>

#include <vector>

#include "zqZLibBuffer.h"

using namespace zq;

namespace {

// Everything Flush hands out with room to spare.
std::vector<uint8_t> Drain(TzqDeflateBuffer& B) {
  TzqByteArray Out(1024);
  const int32_t N = B.Flush(Out, 0, 1024);
  return std::vector<uint8_t>(Out.data(), Out.data() + N);
}

using V = std::vector<uint8_t>;

}  // namespace

TEST(DeflateBuffer, BitOrderAndAlignment) {
  struct Case {
    std::vector<std::pair<uint32_t, int32_t>> Bits;
    V Expected;
  };
  const Case Cases[] = {
      {{{1, 3}}, {0x01}},
      {{{3, 3}, {0, 7}}, {0x03, 0x00}},
      {{{0x1FF, 9}}, {0xFF, 0x01}},
      {{{0x5, 3}, {0x1F, 5}, {0xABC, 12}}, {0xFD, 0xBC, 0x0A}},
      {{{0xFFFF, 16}, {0x1, 1}}, {0xFF, 0xFF, 0x01}},
      {{{0x7FFF, 15}, {0x7FFF, 15}, {0x3, 2}}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {{}, {}},
  };
  for (const auto& C : Cases) {
    TzqDeflateBuffer B(64);
    for (auto [Value, Count] : C.Bits) B.WriteBits(Value, Count);
    B.AlignToByte();
    EXPECT_EQ(Drain(B), C.Expected);
    EXPECT_TRUE(B.IsFlushed());
  }
}

TEST(DeflateBuffer, AlignToByteWritesOnlyHeldBits) {
  for (int32_t Held = 0; Held <= 15; ++Held) {
    TzqDeflateBuffer B(64);
    if (Held > 0) B.WriteBits((1u << Held) - 1, Held);
    B.AlignToByte();
    EXPECT_EQ(Drain(B).size(), static_cast<size_t>((Held + 7) / 8)) << Held;
  }
}

TEST(DeflateBuffer, ByteWriters) {
  TzqDeflateBuffer B(64);
  B.WriteShortLSB(0x1234);
  B.WriteShortMSB(0x1234);
  B.WriteShortLSB(0xABCDEF);  // only the low 16 bits count
  B.WriteByte(0x7F);
  TzqByteArray Src(6);
  for (int32_t I = 0; I < 6; ++I) Src[I] = static_cast<uint8_t>(0xA0 + I);
  B.WriteBlock(Src, 2, 3);
  B.WriteBlock(Src, 0, 0);
  EXPECT_EQ(Drain(B), (V{0x34, 0x12, 0x12, 0x34, 0xEF, 0xCD, 0x7F, 0xA2, 0xA3, 0xA4}));
}

// Flush keeps fewer than 8 bits back; those leave with later bits or through
// AlignToByte.
TEST(DeflateBuffer, FlushKeepsPartialByte) {
  TzqDeflateBuffer B(64);
  B.WriteBits(0x1FF, 9);
  EXPECT_EQ(Drain(B), V{0xFF});
  EXPECT_TRUE(B.IsFlushed());
  B.WriteBits(0x7F, 7);  // completes the held bit into a byte
  EXPECT_EQ(Drain(B), V{0xFF});
  B.WriteBits(1, 1);
  EXPECT_EQ(Drain(B), V{});
  B.AlignToByte();
  EXPECT_EQ(Drain(B), V{0x01});
}

// A Flush that takes exactly the pending bytes does not yet count as flushed;
// the next one with room returns 0 and does.
TEST(DeflateBuffer, PartialAndExactFlushes) {
  TzqDeflateBuffer B(64);
  for (int32_t I = 1; I <= 5; ++I) B.WriteByte(static_cast<uint8_t>(I));
  TzqByteArray Out(16);
  EXPECT_EQ(B.Flush(Out, 3, 2), 2);
  EXPECT_EQ(Out[3], 1);
  EXPECT_EQ(Out[4], 2);
  EXPECT_FALSE(B.IsFlushed());
  EXPECT_EQ(B.Flush(Out, 0, 0), 0);
  EXPECT_EQ(B.Flush(Out, 0, 3), 3);
  EXPECT_EQ(Out[0], 3);
  EXPECT_EQ(Out[2], 5);
  EXPECT_FALSE(B.IsFlushed());
  EXPECT_EQ(B.Flush(Out, 0, 1), 0);
  EXPECT_TRUE(B.IsFlushed());
  EXPECT_EQ(B.Flush(Out, 0, 16), 0);
  EXPECT_TRUE(B.IsFlushed());
}

TEST(DeflateBuffer, ResetDropsBytesAndBits) {
  TzqDeflateBuffer B(64);
  B.WriteBits(0x1F, 5);
  B.WriteByte(9);
  B.Reset();
  EXPECT_TRUE(B.IsFlushed());
  B.WriteBits(1, 1);
  B.AlignToByte();
  EXPECT_EQ(Drain(B), V{0x01});
}

// The whole capacity can be filled and handed out in pieces in order.
TEST(DeflateBuffer, FullCapacity) {
  const int32_t Size = 65536;
  TzqDeflateBuffer B(Size);
  TzqByteArray Src(Size);
  for (int32_t I = 0; I < Size; ++I) Src[I] = static_cast<uint8_t>(I * 7 + (I >> 8));
  B.WriteBits(0x5, 3);
  B.AlignToByte();
  B.WriteBlock(Src, 1, Size - 1);
  TzqByteArray Out(Size + 1);
  int32_t Got = 0;
  while (true) {
    const int32_t N = B.Flush(Out, Got, std::min(4099, Size + 1 - Got));
    if (N == 0) break;
    Got += N;
  }
  ASSERT_EQ(Got, Size);
  EXPECT_EQ(Out[0], 0x05);
  EXPECT_EQ(std::memcmp(Out.data() + 1, Src.data() + 1, Size - 1), 0);
  EXPECT_TRUE(B.IsFlushed());
}

// The register-based writer used for block symbols gives the same bytes as
// WriteBits, and both can be mixed.
TEST(DeflateBuffer, BitStateMatchesWriteBits) {
  std::vector<std::pair<uint32_t, int32_t>> Fields;
  uint32_t Rng = 9;
  for (int32_t I = 0; I < 5000; ++I) {
    Rng = Rng * 1103515245u + 12345u;
    const int32_t Count = static_cast<int32_t>((Rng >> 8) % 17);
    Fields.emplace_back((Rng >> 12) & ((1u << Count) - 1), Count);
  }
  TzqDeflateBuffer Plain(1 << 16), Mixed(1 << 16);
  for (auto [Value, Count] : Fields) Plain.WriteBits(Value, Count);
  size_t I = 0;
  while (I < Fields.size()) {
    // A few fields through WriteBits, then a run through the register.
    for (size_t K = 0; K < 3 && I < Fields.size(); ++K, ++I) Mixed.WriteBits(Fields[I].first, Fields[I].second);
    auto S = Mixed.BeginBits();
    TzqDeflateBuffer::FlushBytes(S);
    for (size_t K = 0; K < 40 && I < Fields.size(); ++K, ++I) {
      TzqDeflateBuffer::PutBits(S, Fields[I].first, static_cast<uint32_t>(Fields[I].second));
      if (K % 3 == 2) TzqDeflateBuffer::FlushBytes(S);
    }
    TzqDeflateBuffer::FlushBytes(S);
    Mixed.EndBits(S);
  }
  Plain.AlignToByte();
  Mixed.AlignToByte();
  TzqByteArray A(1 << 16), B(1 << 16);
  const int32_t NA = Plain.Flush(A, 0, 1 << 16), NB = Mixed.Flush(B, 0, 1 << 16);
  ASSERT_EQ(NA, NB);
  EXPECT_EQ(std::memcmp(A.data(), B.data(), static_cast<size_t>(NA)), 0);
}
