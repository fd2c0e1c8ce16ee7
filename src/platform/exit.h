#pragma once

namespace tarnquill::platform {

// Ends the whole process at once: no exit handlers, no flushing, no waiting
// for other threads.
[[noreturn]] void exit_immediately(int status);

}  // namespace tarnquill::platform
