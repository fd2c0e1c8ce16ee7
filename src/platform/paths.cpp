/*
 * Joins path components as plain text; both platforms' rules compile everywhere, and only
 * join_path and the ffmpeg name follow the build target.
 */
#include "platform/paths.h"

namespace tarnquill::platform {

namespace {

std::string join_with(std::string_view dir, std::string_view name, char sep,
                      std::string_view separators) {
  std::string joined(dir);
  // An empty `dir` gets no separator: "" and "a" give "a", not the root path "/a".
  if (!joined.empty() && separators.find(joined.back()) == std::string_view::npos) {
    joined += sep;
  }
  joined += name;
  return joined;
}

}  // namespace

std::string join_path_windows(std::string_view dir, std::string_view name) {
  // Either slash counts as an ending separator: "C:/" and "x" give "C:/x".
  return join_with(dir, name, '\\', "\\/");
}

std::string join_path_posix(std::string_view dir, std::string_view name) {
  return join_with(dir, name, '/', "/");
}

std::string join_path(std::string_view dir, std::string_view name) {
#ifdef _WIN32
  return join_path_windows(dir, name);
#else
  return join_path_posix(dir, name);
#endif
}

std::string_view ffmpeg_executable_name() {
#ifdef _WIN32
  return "ffmpeg.exe";
#else
  return "ffmpeg";
#endif
}

}  // namespace tarnquill::platform
