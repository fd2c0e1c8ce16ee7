/*
 * Creates, writes, closes and deletes temporary files through POSIX calls. create() returns an
 * object holding both path and descriptor, write() fills the file, and open_and_unlink() trades it
 * for a read-only descriptor whose file no longer has that name. Failed system calls in these
 * three throw with the errno value, while close() and remove() stay silent.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/paths.h"
#include "platform/tempfile.h"

namespace tarnquill::platform {

bool is_disk_full(const std::error_code &ec) {
  return ec == std::errc::no_space_on_device || ec == std::error_code(EDQUOT, std::generic_category());
}

std::string temp_directory() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    dir = "/tmp";
  }
  return std::filesystem::absolute(dir, ec).string();
}

TempFile TempFile::create(const std::string &dir, std::string_view suffix) {
  std::string pattern = join_path_posix(dir, "tarnquill-XXXXXX");
  // mkostemps replaces the six X's in place and finds them by the suffix length, so pattern ends
  // up as the real path.
  pattern += suffix;
  // mkostemps opens with O_EXCL: an existing file is never reused.
  int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    // Kept aside because is_directory() may change errno.
    const int error = errno;
    if ((error == ENOENT || error == ENOTDIR) && !is_directory(dir)) {
      throw std::system_error(error, std::generic_category(), missing_temp_folder_message(dir));
    }
    throw std::system_error(error, std::generic_category(), "mkostemps");
  }
  TempFile file;
  file.path_ = std::move(pattern);
  file.handle_ = fd;
  return file;
}

void TempFile::write(const char *data, std::size_t size) {
  if (handle_ < 0) {
    throw std::system_error(EBADF, std::generic_category(), "write");
  }
  // A write may take only part: when 4 of 10 bytes went, the next round starts at byte 4 with 6
  // left.
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TempFile::close() noexcept {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

void TempFile::remove() noexcept {
  close();
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

ReadFile TempFile::open_and_unlink() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  // Owns fd from here on, so a failing fstat closes it, while the temporary file keeps its name
  // and owner.
  ReadFile file;
  file.handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  // The content stays readable through fd after the name is gone.
  remove();
  return file;
}

ReadFile::~ReadFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace tarnquill::platform
