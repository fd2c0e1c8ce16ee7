/*
 * Answers path questions through POSIX calls and procfs: path conversion, the program's own
 * directory, file type checks and a PATH search. Failures come back as false, nullopt or a
 * fallback string, not as an error code.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"

namespace tarnquill::platform {

std::filesystem::path to_fs_path(const std::string &utf8_path) { return utf8_path; }

std::string from_fs_path(const std::filesystem::path &path) { return path.string(); }

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    // No procfs: the best remaining guess is the working directory.
    return std::filesystem::current_path(ec).string();
  }
  return exe.parent_path().string();
}

bool is_regular_file(const std::string &path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as one.
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string &path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> find_executable_on_path(std::string_view name) {
  const char *path_env = std::getenv("PATH");
  if (path_env == nullptr) {
    return std::nullopt;
  }
  std::string_view dirs(path_env);
  while (true) {
    auto colon = dirs.find(':');
    // Without a colon the count is npos and the rest is taken, so the last entry is tried too:
    // "/a::/b" gives "/a", "." and "/b".
    auto dir = dirs.substr(0, colon);
    // An empty entry means the working directory, as the shell reads PATH.
    auto candidate = join_path_posix(dir.empty() ? std::string_view(".") : dir, name);
    // Directories can pass X_OK as well, hence the file check first.
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace tarnquill::platform
