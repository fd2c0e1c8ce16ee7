#pragma once
// Finding a running Tarnquill: a second start asks the port before it gives up.

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnquill::app {

// The program's name in the reply of "/api/about", which no other program
// gives.
inline constexpr const char *PROGRAM_NAME = "Tarnquill";
inline constexpr const char *ABOUT_PATH = "/api/about";
// The whole question, connect included: a running Tarnquill answers at once
// (it serves while its banner's probe runs), and a holder that accepts but
// never answers must not keep the user waiting.
inline constexpr std::chrono::milliseconds ASK_LIMIT{2000};

// The body of "/api/about": {"program": "Tarnquill", "version": ...}.
nlohmann::json about();

// True when a Tarnquill answers at `host`:`port`: "/api/about" replies 200
// with this program's name, within `limit` in all. Anything else (no listener, another
// program, no reply in time) is false.
bool tarnquill_answers(const std::string &host, unsigned short port,
                       std::chrono::milliseconds limit = ASK_LIMIT);

}  // namespace tarnquill::app
