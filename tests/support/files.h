#pragma once
// Small file helpers shared by the test suites.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tq_test {

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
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

}  // namespace tq_test
