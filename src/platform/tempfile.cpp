/*
 * Moves ownership of a temporary file and its handle between objects, and finds and deletes files
 * that an earlier run left behind. Each move leaves the source without a handle, so two
 * destructors never close the same one. The sweep checks an entry's name, then its file type, then
 * its age, and skips it at the first check that fails.
 */
#include "platform/tempfile.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/paths.h"

// Ownership of the file, the same on every platform; creating, writing, closing
// and deleting are the platform's (tempfile_posix.cpp, tempfile_windows.cpp).
// -1 stands for "no handle" on both.
namespace tarnquill::platform {

std::string missing_temp_folder_message(const std::string &dir) {
#ifdef _WIN32
  const char *variable = "TMP";
#else
  const char *variable = "TMPDIR";
#endif
  return "임시 폴더 \"" + dir + "\"가 없습니다. 이 폴더를 만들거나, 환경 변수 " + variable +
         "를 있는 폴더로 바꾼 다음 프로그램을 다시 시작하세요";
}

TempFile::~TempFile() { remove(); }

TempFile::TempFile(TempFile &&other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  // A moved-from string may still hold text, and the source's destructor would then delete the
  // file that now belongs here.
  other.path_.clear();
  other.handle_ = -1;
}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
  if (this != &other) {
    // The file owned so far is closed and deleted first; overwriting path_ would leave it on disk
    // with no owner.
    remove();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.path_.clear();
    other.handle_ = -1;
  }
  return *this;
}

ReadFile::ReadFile(ReadFile &&other) noexcept : handle_(other.handle_), size_(other.size_) {
  other.handle_ = -1;
}

ReadFile &ReadFile::operator=(ReadFile &&other) noexcept {
  if (this != &other) {
    // Takes over the current handle, which its destructor closes at the end of this block.
    ReadFile old(std::move(*this));
    handle_ = other.handle_;
    size_ = other.size_;
    other.handle_ = -1;
  }
  return *this;
}

bool is_temp_file_name(std::string_view name, const std::vector<std::string> &suffixes) {
  constexpr std::string_view PREFIX = "tarnquill-";
  if (name.substr(0, PREFIX.size()) != PREFIX) return false;
  name.remove_prefix(PREFIX.size());
  for (const auto &suffix : suffixes) {
    // An equal length is refused too, since nothing would be left for the made-up part.
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
      continue;
    }
    // With the suffix ".wav", "a1B2c3.wav" leaves "a1B2c3", whose six characters pass the first
    // test below.
    const auto made = name.substr(0, name.size() - suffix.size());
    // mkostemps's six letters and digits (POSIX), or sixteen hex digits (Windows).
    auto is_alnum = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (made.size() == 6 && std::all_of(made.begin(), made.end(), is_alnum)) return true;
    if (made.size() == 16 && std::all_of(made.begin(), made.end(), is_hex)) return true;
  }
  return false;
}

std::size_t remove_leftover_temp_files(const std::string &dir,
                                       const std::vector<std::string> &suffixes,
                                       std::chrono::seconds untouched_for) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code ec;
  const auto written_before = fs::file_time_type::clock::now() - untouched_for;
  fs::directory_iterator it(to_fs_path(dir), ec), end;
  // An error in opening or advancing the listing ends the sweep, keeping the count so far.
  for (; !ec && it != end; it.increment(ec)) {
    const auto name8 = it->path().filename().u8string();
    const std::string name(name8.begin(), name8.end());
    if (!is_temp_file_name(name, suffixes)) continue;
    // Only a plain file: never a link or a directory of that name.
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    // A file written lately may be a running conversion's.
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    // With untouched_for at 3600 seconds, a file written 10 minutes ago stays, and so does one
    // whose time cannot be read.
    if (time_ec || written > written_before) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

std::intptr_t ReadFile::release() noexcept {
  auto h = handle_;
  handle_ = -1;
  return h;
}

}  // namespace tarnquill::platform
