#pragma once
// Uniquely named temporary files in the system's temporary directory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnquill::platform {

// Owns one temporary file. The file is created exclusively (never an existing
// one) with a system-made name ending in the given suffix, and deleted when the
// owner goes away; errors while closing or deleting are ignored.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(TempFile &&other) noexcept;
  TempFile &operator=(TempFile &&other) noexcept;
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  // Creates the file, open. Throws std::system_error when it cannot be created.
  static TempFile create(std::string_view suffix);

  bool created() const { return !path_.empty(); }
  const std::string &path() const { return path_; }  // absolute, UTF-8

  // Writes to the open handle. Throws std::system_error on failure.
  void write(const char *data, std::size_t size);
  // Closes the handle; errors are ignored. Idempotent.
  void close() noexcept;
  // Closes the handle and deletes the file if something still stands at its
  // path; errors are ignored. Idempotent.
  void remove() noexcept;

 private:
  std::string path_;
  std::intptr_t handle_ = -1;  // fd on POSIX, HANDLE on Windows
};

// The system's temporary directory, absolute, UTF-8.
std::string temp_directory();

}  // namespace tarnquill::platform
