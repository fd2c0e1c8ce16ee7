/*
 * Fills a RunMode from the caller's flag and one directory check; without that directory,
 * bundle_dir stays empty.
 */
#include "platform/run_mode.h"

#include "platform/paths.h"

namespace tarnquill::platform {

RunMode detect_run_mode(bool packaged) {
  RunMode mode;
  mode.packaged = packaged;
  auto bundle = join_path(executable_dir(), "bundle");
  if (is_directory(bundle)) {
    mode.bundle_dir = bundle;
  }
  return mode;
}

}  // namespace tarnquill::platform
