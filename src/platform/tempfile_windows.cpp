#include <windows.h>

#include <random>
#include <system_error>

#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

constexpr std::intptr_t NO_HANDLE = -1;

std::string random_hex(std::size_t digits) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < digits; ++i) {
    text += hex[generator() % 16];
  }
  return text;
}

}  // namespace

bool is_disk_full(const std::error_code &ec) {
  return ec == win32_error(ERROR_DISK_FULL) || ec == win32_error(ERROR_HANDLE_DISK_FULL);
}

std::string temp_directory() {
  wchar_t buffer[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
  std::wstring dir = n == 0 || n > MAX_PATH ? std::wstring(L".") : std::wstring(buffer, n);
  // Absolute even when TMP names a relative directory.
  DWORD full_size = ::GetFullPathNameW(dir.c_str(), 0, nullptr, nullptr);
  if (full_size > 0) {
    std::wstring full(full_size, L'\0');
    full_size = ::GetFullPathNameW(dir.c_str(), full_size, full.data(), nullptr);
    full.resize(full_size);
    dir = full;
  }
  // No trailing separator, except on a drive root such as "C:\".
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) {
    dir.pop_back();
  }
  return narrow(dir);
}

TempFile TempFile::create(const std::string &dir, std::string_view suffix) {
  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path = join_path_windows(dir, "tarnquill-" + random_hex(16));
    path += suffix;
    // CREATE_NEW fails on any existing file: a name is never reused. The file
    // stays open to others (ffmpeg opens it by name) and may be deleted while open.
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      TempFile file;
      file.path_ = std::move(path);
      file.handle_ = reinterpret_cast<std::intptr_t>(h);
      return file;
    }
    error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  throw std::system_error(win32_error(error), "CreateFileW");
}

void TempFile::write(const char *data, std::size_t size) {
  if (handle_ == NO_HANDLE) {
    throw std::system_error(win32_error(ERROR_INVALID_HANDLE), "WriteFile");
  }
  while (size > 0) {
    DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), data, chunk, &written, nullptr)) {
      throw std::system_error(last_win32_error(), "WriteFile");
    }
    data += written;
    size -= written;
  }
}

void TempFile::close() noexcept {
  if (handle_ != NO_HANDLE) {
    ::CloseHandle(as_handle(handle_));
    handle_ = NO_HANDLE;
  }
}

void TempFile::remove() noexcept {
  close();
  if (!path_.empty()) {
    ::DeleteFileW(widen(path_).c_str());
    path_.clear();
  }
}

ReadFile TempFile::open_and_unlink() {
  HANDLE h = ::CreateFileW(widen(path_).c_str(), GENERIC_READ | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::system_error(last_win32_error(), "CreateFileW");
  ReadFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) throw std::system_error(last_win32_error(), "GetFileSizeEx");
  file.size_ = static_cast<std::uint64_t>(size.QuadPart);
  // POSIX semantics take the name away at once; without them (older systems,
  // some file systems) the file is marked and goes when the last handle closes.
  // FileDispositionInfoEx and its flags (Windows 10 1607 and later); the
  // headers declare them only for a newer target than this build's.
  struct {
    DWORD Flags;
  } posix{0x1 /* DELETE */ | 0x2 /* POSIX_SEMANTICS */};
  constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  if (!::SetFileInformationByHandle(h, disposition_ex, &posix, sizeof(posix))) {
    FILE_DISPOSITION_INFO on_close{};
    on_close.DeleteFile = TRUE;
    ::SetFileInformationByHandle(h, FileDispositionInfo, &on_close, sizeof(on_close));
  }
  close();
  path_.clear();
  return file;
}

ReadFile::~ReadFile() {
  if (handle_ != NO_HANDLE) ::CloseHandle(as_handle(handle_));
}

}  // namespace tarnquill::platform
