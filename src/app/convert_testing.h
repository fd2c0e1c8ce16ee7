#pragma once
// Hooks of the conversion endpoint for the test suite only. The program never
// calls them, and nothing outside the tests can reach them.

#include <chrono>

namespace tarnquill::app::testing {

// The time limit handed to the runner (normally the built-in one hour).
void set_conversion_limit(std::chrono::milliseconds limit);

}  // namespace tarnquill::app::testing
