// A program that only watches for stop requests, so tests can send them and see
// what arrives: "stop_stub MARKER [HOLD_MS [main-blocks]]". Once watching, it
// writes MARKER.ready; the first stop request appends one line to MARKER saying
// which thread ran the stop, keeps the stop running for HOLD_MS (0) so later
// requests arrive during it, and ends the process with status STOP_STATUS.
// With "main-blocks" (POSIX) the main thread blocks the stop signals and one
// more thread sleeps with them open, as in a program whose main thread leaves
// signals to others.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "platform/exit.h"
#include "platform/stop_requests.h"
#include "stub_args.h"

namespace {

constexpr int STOP_STATUS = 42;

}  // namespace

int main(int argc, char **argv) {
  const auto args = stub::args(argc, argv);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: stop_stub MARKER [HOLD_MS]\n");
    return 2;
  }
  const auto marker = stub::path(args[1]);
  const long hold_ms = args.size() > 2 ? std::stol(args[2]) : 0;
  const auto main_thread = std::this_thread::get_id();

  auto error = tarnquill::platform::watch_stop_requests([=] {
    {
      std::ofstream out(marker, std::ios::app | std::ios::binary);
      out << (std::this_thread::get_id() == main_thread ? "stop on the main thread"
                                                       : "stop on another thread")
          << "\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    tarnquill::platform::exit_immediately(STOP_STATUS);
  });
  if (error) {
    std::fprintf(stderr, "watch_stop_requests: %s\n", error.message().c_str());
    return 3;
  }
#ifndef _WIN32
  std::thread sleeper;
  if (args.size() > 3 && args[3] == "main-blocks") {
    sleeper = std::thread([] {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    });
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGINT, SIGHUP, SIGTERM}) sigaddset(&stops, sig);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  }
#endif
  auto ready = marker;
  ready += ".ready";
  std::ofstream(ready) << "ready\n";
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
