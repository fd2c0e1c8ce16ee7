#include "platform/tempfile.h"

#include <utility>

// Ownership of the file, the same on every platform; creating, writing, closing
// and deleting are the platform's (tempfile_posix.cpp, tempfile_windows.cpp).
// -1 stands for "no handle" on both.
namespace tarnquill::platform {

TempFile::~TempFile() { remove(); }

TempFile::TempFile(TempFile &&other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.path_.clear();
  other.handle_ = -1;
}

TempFile &TempFile::operator=(TempFile &&other) noexcept {
  if (this != &other) {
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
    ReadFile old(std::move(*this));
    handle_ = other.handle_;
    size_ = other.size_;
    other.handle_ = -1;
  }
  return *this;
}

std::intptr_t ReadFile::release() noexcept {
  auto h = handle_;
  handle_ = -1;
  return h;
}

}  // namespace tarnquill::platform
