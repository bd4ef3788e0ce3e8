// zqSafetyImpl: how the library marks its checks. Internal: never installed,
// never included by an installed header.
//
// Two kinds of check, kept visibly apart:
// - ZQ_SAFETY_CHECK(Cond) guards against untrusted input (compressed data,
//   caller arguments): it stays in every build and its failure raises an
//   error. Cond is true when the input is bad, which is expected to be rare.
// - assert() states an internal invariant: something no input can break
//   unless the library itself is wrong. It is checked in debug builds only,
//   so it may sit in hot code.
#pragma once

#include <cassert>

#if defined(__GNUC__)
#define ZQ_SAFETY_CHECK(Cond) (__builtin_expect(static_cast<bool>(Cond), 0))
#else
#define ZQ_SAFETY_CHECK(Cond) (static_cast<bool>(Cond))
#endif
