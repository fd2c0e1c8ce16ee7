#pragma once
// Uniquely named temporary files in the system's temporary directory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnquill::platform {

// An open file for reading whose name is already gone: its content lives on
// until the handle closes. Closed by its destructor.
class ReadFile {
 public:
  ReadFile() = default;
  ~ReadFile();
  ReadFile(ReadFile &&other) noexcept;
  ReadFile &operator=(ReadFile &&other) noexcept;
  ReadFile(const ReadFile &) = delete;
  ReadFile &operator=(const ReadFile &) = delete;

  std::uint64_t size() const { return size_; }
  // Hands the handle (fd on POSIX, HANDLE on Windows) to the caller.
  std::intptr_t release() noexcept;

 private:
  friend class TempFile;
  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
};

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

  // Creates the file in `dir`, open. Throws std::system_error when it cannot be
  // created; when `dir` is no folder, its text is missing_temp_folder_message.
  static TempFile create(const std::string &dir, std::string_view suffix);

  bool created() const { return !path_.empty(); }
  const std::string &path() const { return path_; }  // absolute, UTF-8

  // Writes to the open handle. Throws std::system_error on failure.
  void write(const char *data, std::size_t size);
  // Closes the handle; errors are ignored. Idempotent.
  void close() noexcept;
  // Closes the handle and deletes the file if something still stands at its
  // path; errors are ignored. Idempotent.
  void remove() noexcept;
  // Opens the file for reading and deletes its name at once, so nothing is
  // left behind however the reading ends. Throws std::system_error when it
  // cannot be opened. Windows: the name goes at once where the file system
  // offers POSIX delete semantics, else when the last handle closes.
  ReadFile open_and_unlink();

 private:
  std::string path_;
  std::intptr_t handle_ = -1;  // fd on POSIX, HANDLE on Windows
};

// Why a temporary file cannot be made in `dir`, which is no folder, in Korean:
// the folder, and what to do about it.
std::string missing_temp_folder_message(const std::string &dir);

// The system's temporary directory, absolute, UTF-8.
std::string temp_directory();

// True when `ec`, from creating or writing a file, says the disk (or the
// user's quota on it) is full.
bool is_disk_full(const std::error_code &ec);

// True for a name that TempFile::create gives: "tarnquill-", the part the
// system makes up, and one of `suffixes`.
bool is_temp_file_name(std::string_view name, const std::vector<std::string> &suffixes);

// Deletes the files in `dir` whose names TempFile::create gives with one of
// `suffixes` and that nothing has written for at least `untouched_for`, and
// nothing else: what a forced end of an earlier run left. Errors are ignored.
// Returns how many went.
std::size_t remove_leftover_temp_files(const std::string &dir,
                                       const std::vector<std::string> &suffixes,
                                       std::chrono::seconds untouched_for);

}  // namespace tarnquill::platform
