#pragma once
// The run mode: learned once at start and handed on in the settings.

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

}  // namespace tarnquill::platform
