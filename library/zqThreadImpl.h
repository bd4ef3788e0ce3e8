// zqThreadImpl: how the library starts its own threads. Internal: not
// installed.
#pragma once

#include <thread>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#include <signal.h>
#endif

namespace zq {

// Starts a thread that takes no asynchronous signals (SIGINT, SIGTERM, a
// timer's...): the library's threads only compute, and a program's handler
// may count on running on the program's own threads, for instance to find
// a file name it publishes with signals blocked in a consistent state.
// Signals raised by a fault in the thread itself stay open. Raises what
// std::thread raises.
template <typename F>
std::thread StartLibraryThread(F&& Body) {
#if defined(__unix__) || defined(__APPLE__)
  sigset_t Quiet, Old;
  sigfillset(&Quiet);
  for (int Fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&Quiet, Fault);
  // The new thread inherits the mask in force where it is created.
  pthread_sigmask(SIG_BLOCK, &Quiet, &Old);
  try {
    std::thread T(std::forward<F>(Body));
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
    return T;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &Old, nullptr);
    throw;
  }
#else
  return std::thread(std::forward<F>(Body));
#endif
}

}  // namespace zq
