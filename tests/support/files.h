#pragma once
// Small file helpers shared by the test suites, on every platform.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tarnquill::testing {

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes `bytes` as the whole file, making the directories above it; with
// `perms`, the file gets exactly those permissions afterwards.
inline void write_file(const std::filesystem::path &path, const std::string &bytes,
                       std::optional<std::filesystem::perms> perms = std::nullopt) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (perms) std::filesystem::permissions(path, *perms);
}

// The elements of a NUL-separated record, as the stubs write their arguments.
inline std::vector<std::string> split_nul(const std::string &bytes) {
  std::vector<std::string> out;
  std::string::size_type start = 0, end;
  while ((end = bytes.find('\0', start)) != std::string::npos) {
    out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A conversion's argument list less the output's size limit ("-fs" and its
// bytes, right before the output), which follows the disk's free space at
// that moment; unchanged when it has none.
inline std::vector<std::string> without_size_limit(std::vector<std::string> argv) {
  if (argv.size() >= 3 && argv[argv.size() - 3] == "-fs") {
    argv.erase(argv.end() - 3, argv.end() - 1);
  }
  return argv;
}

}  // namespace tarnquill::testing
