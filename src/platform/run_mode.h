#pragma once
// The run mode is fixed once at start, before any thread but the main one runs,
// and only read afterwards.

#include <string>

namespace tarnquill::platform {

struct RunMode {
  bool packaged = false;
  // Packaged mode only: absolute path of the bundle directory, or empty.
  std::string bundle_dir;
};

// Packaged mode: the bundle directory is "bundle" beside the executable when
// that is an existing directory, else empty.
RunMode detect_run_mode(bool packaged);

void set_run_mode(RunMode mode);
const RunMode &run_mode();

}  // namespace tarnquill::platform
