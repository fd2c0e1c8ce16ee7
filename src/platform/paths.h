#pragma once
// File-system paths as UTF-8 text, and the platform's rules for them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnquill::platform {

// The name under which an ffmpeg executable is sought at fixed places:
// "ffmpeg.exe" on Windows, "ffmpeg" elsewhere.
std::string_view ffmpeg_executable_name();

// Joins two path components with the platform's separator; a separator already
// ending `dir` is not doubled.
std::string join_path(std::string_view dir, std::string_view name);
std::string join_path_windows(std::string_view dir, std::string_view name);
std::string join_path_posix(std::string_view dir, std::string_view name);

// A UTF-8 path as std::filesystem::path and back. On Windows the conversion
// goes through UTF-16 explicitly: a path built from narrow text there would be
// read in the ANSI code page.
std::filesystem::path to_fs_path(const std::string &utf8_path);
std::string from_fs_path(const std::filesystem::path &path);

// Absolute directory of the running executable, symbolic links resolved.
std::string executable_dir();

// True when a regular file stands at `path` (links followed). Any failure to
// examine the path gives false.
bool is_regular_file(const std::string &path);
bool is_directory(const std::string &path);

// The platform's search for an executable command on PATH; the full path
// found, or nothing. On Windows only programs that start without a shell
// (.exe, .com, in PATHEXT's order) are found: batch files are passed over; and
// after this process's PATH come the system's and the user's PATH as the
// registry holds them at the call, so a PATH changed since the start counts.
std::optional<std::string> find_executable_on_path(std::string_view name);

}  // namespace tarnquill::platform
