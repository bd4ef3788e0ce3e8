// A large file compressed on every core with a progress line, and a way to
// cancel: Ctrl-C (or a time limit given as the third argument) asks the
// component to stop; the destination is then left as it was before.
//
//   progress SOURCE DESTINATION.gz [SECONDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "zq.h"

namespace {
std::atomic<bool> StopAsked{false};
extern "C" void OnInterrupt(int) { StopAsked = true; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOURCE DESTINATION.gz [SECONDS]\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, OnInterrupt);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(argc > 3 ? std::atof(argv[3]) : 1e9);

  zq::TzqGZip GZip(nullptr);
  GZip.SetThreads(static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())));
  GZip.SetBatchSize(1 << 20);
  GZip.SetOnProgress([&](zq::TObject*, int64_t Done, int64_t Total) {
    if (Total > 0) std::fprintf(stderr, "\r%3d%%", static_cast<int>(100 * Done / Total));
    if (StopAsked || std::chrono::steady_clock::now() > Deadline) GZip.Cancel();
  });
  try {
    GZip.Compress(argv[1], argv[2]);
  } catch (const zq::EzqZLibError& E) {
    if (E.ErrorCode() != zq::zqErrCancelled) throw;
    std::fprintf(stderr, "\ncancelled: %s was not written\n", argv[2]);
    return 1;
  } catch (const zq::Exception& E) {
    std::fprintf(stderr, "\n%s\n", E.what());
    return 1;
  }
  std::fprintf(stderr, "\rdone: %s\n", argv[2]);
  return 0;
}
