#include "platform/run_mode.h"

#include "platform/paths.h"

namespace tarnquill::platform {

namespace {
RunMode g_run_mode;
}

RunMode detect_run_mode(bool packaged) {
  RunMode mode;
  mode.packaged = packaged;
  if (packaged) {
    auto bundle = join_path(executable_dir(), "bundle");
    if (is_directory(bundle)) {
      mode.bundle_dir = bundle;
    }
  }
  return mode;
}

void set_run_mode(RunMode mode) { g_run_mode = std::move(mode); }

const RunMode &run_mode() { return g_run_mode; }

}  // namespace tarnquill::platform
