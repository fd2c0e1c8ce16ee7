#pragma once
// The run mode: learned once at start and handed on in the settings.

#include <string>

namespace tarnquill::platform {

struct RunMode {
  bool packaged = false;
  // Absolute path of the bundle directory, or empty.
  std::string bundle_dir;
};

// In both modes the bundle directory is "bundle" beside the executable when
// that is an existing directory, else empty: the zip lays out one set of
// resources there for both executables.
RunMode detect_run_mode(bool packaged);

}  // namespace tarnquill::platform
