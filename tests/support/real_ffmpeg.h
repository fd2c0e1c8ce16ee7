#pragma once
// The real ffmpeg for the suites that convert small clips made in the test: on
// Windows the Windows stage's ffmpeg.exe, as the build names it in
// TQ_WINDOWS_FFMPEG (none outside that stage); elsewhere the one on PATH.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.h"

#ifndef TQ_WINDOWS_FFMPEG
#define TQ_WINDOWS_FFMPEG ""
#endif

namespace tarnquill::testing {

// Its path; nothing when there is none.
inline std::optional<std::string> real_ffmpeg() {
#ifdef _WIN32
  const std::string path = TQ_WINDOWS_FFMPEG;
  if (path.empty() || !std::filesystem::is_regular_file(platform::to_fs_path(path))) {
    return std::nullopt;
  }
  return path;
#else
  return platform::find_executable_on_path("ffmpeg");
#endif
}

// Why a suite that needs it is skipped.
inline std::string no_real_ffmpeg() {
#ifdef _WIN32
  return "no Windows ffmpeg.exe: \"" TQ_WINDOWS_FFMPEG "\"";
#else
  return "no ffmpeg";
#endif
}

}  // namespace tarnquill::testing
