// The plain program with one seam for the stop tests: the conversion's
// ffmpeg, once started, is held at that moment until a stop has been asked
// for, the moment a stop could once miss the child. The file that
// TQ_SEAM_MARK names is written when the start is held.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "platform/process_child.h"
#include "platform/stop.h"

namespace {

void hold_conversion_start(const std::vector<std::string> &argv, int,
                           const tarnquill::platform::StopToken &stop) {
  // The conversion's run, not the probe's or the look's.
  if (std::find(argv.begin(), argv.end(), "-progress") == argv.end()) return;
  if (const char *mark = std::getenv("TQ_SEAM_MARK")) std::ofstream(mark) << "held\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main() {
  tarnquill::platform::detail::started_hook = hold_conversion_start;
  return tarnquill::app::run(false);
}
