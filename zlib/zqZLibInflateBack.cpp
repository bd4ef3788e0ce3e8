// zqZLibInflateBack: inflateBack, raw deflate data decoded in one call with
// the caller's functions for input and output.
//
// The caller's window (1 << windowBits bytes) is where output is gathered:
// each time it is full, and at the end, it goes to out(). Input comes from
// next_in/avail_in first, then from in(); when the data ends, next_in and
// avail_in give back what the last piece of input had left over.
#include <memory>

#include "zqInflate.h"
#include "zqZLibApiImpl.h"

namespace zq::zlibapi {
namespace {

struct TzqInflateBackState final : internal_state {
  unsigned char* Window = nullptr;
  uInt WindowSize = 0;
  int WBits = 15;
};

TzqInflateBackState* BackStateOf(z_streamp Strm) {
  return StateOf<TzqInflateBackState>(Strm, internal_state::skInflateBack);
}

}  // namespace
}  // namespace zq::zlibapi

using namespace zq;
using namespace zq::zlibapi;

extern "C" {

int inflateBackInit_(z_streamp strm, int windowBits, unsigned char* window, const char* version, int stream_size) {
  if (!VersionMatches(version, stream_size)) return Z_VERSION_ERROR;
  if (!strm || !window || windowBits < 8 || windowBits > 15) return Z_STREAM_ERROR;
  strm->msg = Z_NULL;
  UseDefaultAllocators(strm);
  TzqInflateBackState* S = NewState<TzqInflateBackState>(strm, internal_state::skInflateBack);
  if (!S) return Z_MEM_ERROR;
  S->Window = window;
  S->WindowSize = 1u << windowBits;
  S->WBits = windowBits;
  return Z_OK;
}

int inflateBack(z_streamp strm, in_func in, void* in_desc, out_func out, void* out_desc) {
  TzqInflateBackState* S = BackStateOf(strm);
  if (!S || !in || !out) return Z_STREAM_ERROR;
  TzqZStreamCall Call(S);
  strm->msg = Z_NULL;
  z_const unsigned char* Next = strm->next_in;
  uInt Have = Next != Z_NULL ? strm->avail_in : 0;
  uInt Filled = 0;  // output gathered in the window
  // Gives back the input the inflater has not used, as next_in/avail_in.
  const auto Restore = [&](TzqInflater& I, uInt Given, bool Exact) {
    const int32_t Unloaded = static_cast<int32_t>((I.RemainingBits() - I.BitsHeld()) / 8);
    const int32_t Back = I.GiveBackInput(Exact ? static_cast<int32_t>(Given) - Unloaded : 0);
    strm->next_in = Next + (Given - static_cast<uInt>(Back));
    strm->avail_in = static_cast<uInt>(Back);
  };
  std::unique_ptr<TzqInflater> I;
  uInt Given = 0;
  try {
    I = std::make_unique<TzqInflater>(true, 16384);
    if (S->WBits < 15) I->SetMaxDistance(1 << S->WBits);
    for (;;) {
      if (I->NeedsInput() && !I->Finished()) {
        if (Given > 0) {
          I->GiveBackInput(0);
          Next += Given;
          Have -= Given;
          Given = 0;
        }
        if (Have == 0) {
          Have = in(in_desc, &Next);
          if (Have == 0) {
            strm->next_in = Z_NULL;
            strm->avail_in = 0;
            return Z_BUF_ERROR;
          }
        }
        Given = Have < (1u << 30) ? Have : (1u << 30);
        I->SetInput(Next, 0, static_cast<int32_t>(Given));
      }
      const int32_t N =
          I->Inflate(S->Window, static_cast<int32_t>(Filled), static_cast<int32_t>(S->WindowSize - Filled));
      Filled += static_cast<uInt>(N);
      const bool Done = I->Finished();
      if (Filled == S->WindowSize || (Done && Filled > 0)) {
        if (out(out_desc, S->Window, Filled) != 0) {
          Restore(*I, Given, true);
          return Z_BUF_ERROR;
        }
        Filled = 0;
      }
      if (Done) {
        Restore(*I, Given, true);
        return Z_STREAM_END;
      }
      if (N == 0 && !I->NeedsInput()) {
        // No progress without more input can only mean the inflater is
        // stuck, which it never is; refuse rather than spin.
        Restore(*I, Given, false);
        return Z_STREAM_ERROR;
      }
    }
  } catch (const EzqZLibError& E) {
    if (!I) return Z_MEM_ERROR;
    Restore(*I, Given, false);
    strm->msg = const_cast<char*>(InflateErrorText(E.ErrorCode(), I->DistanceTooFar()));
    return Z_DATA_ERROR;
  } catch (const std::bad_alloc&) {
    return Z_MEM_ERROR;
  }
}

int inflateBackEnd(z_streamp strm) {
  if (!BackStateOf(strm)) return Z_STREAM_ERROR;
  DeleteState(strm);
  return Z_OK;
}

}  // extern "C"
