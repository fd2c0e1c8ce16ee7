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

}  // namespace tarnquill::platform
