#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/tempfile.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

namespace {

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

constexpr std::intptr_t NO_HANDLE = -1;

// Names whose deletion another program refuses for now: a virus scanner or a
// preview that opened the file without FILE_SHARE_DELETE. They are tried again
// every second until they go (at most an hour; what is left then is a leftover
// like those of a forced end), so no output outlives its holder for long.
class DeferredDeletes {
 public:
  static DeferredDeletes &instance() {
    // Never destroyed: its thread may still be asleep as the process ends.
    static auto *deletes = new DeferredDeletes;
    return *deletes;
  }

  void add(std::wstring path) {
    std::lock_guard lock(mutex_);
    pending_.push_back({std::move(path), std::chrono::steady_clock::now() + GIVE_UP});
    if (!running_) {
      running_ = true;
      std::thread([this] { retry(); }).detach();
    }
  }

 private:
  static constexpr std::chrono::hours GIVE_UP{1};
  struct Pending {
    std::wstring path;
    std::chrono::steady_clock::time_point until;
  };

  void retry() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(pending_, [now](const Pending &p) { return gone(p.path) || now >= p.until; });
      if (pending_.empty()) {
        running_ = false;
        return;
      }
    }
  }

  static bool gone(const std::wstring &path) {
    if (::DeleteFileW(path.c_str())) return true;
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }

  std::mutex mutex_;
  std::vector<Pending> pending_;
  bool running_ = false;
};

// Deletes the name now, or once whoever refuses it lets go.
void delete_now_or_later(const std::wstring &path) {
  if (::DeleteFileW(path.c_str())) return;
  const DWORD error = ::GetLastError();
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
    DeferredDeletes::instance().add(path);
  }
}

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

namespace {

std::wstring environment_variable(const wchar_t *name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return value;
}

}  // namespace

// The folder as TMP, else TEMP, names it, however long: the system's own
// lookup puts another folder (Wine: the working folder) in place of one longer
// than MAX_PATH. A long one is refused with its reason when a file is made
// there. Without either, the system's lookup.
std::string temp_directory() {
  std::wstring dir = environment_variable(L"TMP");
  if (dir.empty()) dir = environment_variable(L"TEMP");
  if (dir.empty()) {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    dir = n == 0 || n > MAX_PATH ? std::wstring(L".") : std::wstring(buffer, n);
  }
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
    // ffmpeg.exe opens the files by name and knows no longer paths than
    // MAX_PATH: such a file would be made only for ffmpeg to fail on it.
    if (widen(path).size() >= MAX_PATH) {
      throw std::system_error(win32_error(ERROR_FILENAME_EXCED_RANGE),
                              "임시 폴더의 경로가 너무 길어 임시 파일을 만들 수 없습니다. "
                              "TMP 환경 변수에 더 짧은 폴더를 지정하세요");
    }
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
  if ((error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY) && !is_directory(dir)) {
    throw std::system_error(win32_error(error), missing_temp_folder_message(dir));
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
    delete_now_or_later(widen(path_));
    path_.clear();
  }
}

ReadFile TempFile::open_and_unlink() {
  const auto wide_path = widen(path_);
  const auto open = [&](DWORD access) {
    return ::CreateFileW(wide_path.c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  };
  HANDLE h = open(GENERIC_READ | DELETE);
  // Another program holds it without FILE_SHARE_DELETE: send it all the same,
  // and delete the name once that program and this reading let go.
  const bool held = h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION;
  if (held) h = open(GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) throw std::system_error(last_win32_error(), "CreateFileW");
  ReadFile file;
  file.handle_ = reinterpret_cast<std::intptr_t>(h);
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) throw std::system_error(last_win32_error(), "GetFileSizeEx");
  file.size_ = static_cast<std::uint64_t>(size.QuadPart);
  if (held) {
    DeferredDeletes::instance().add(wide_path);
  } else {
    // POSIX semantics take the name away at once; without them (older
    // systems, some file systems) the file is marked and goes when the last
    // handle closes. FileDispositionInfoEx and its flags (Windows 10 1607 and
    // later); the headers declare them only for a newer target than this
    // build's.
    struct {
      DWORD Flags;
    } posix{0x1 /* DELETE */ | 0x2 /* POSIX_SEMANTICS */};
    constexpr auto disposition_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    if (!::SetFileInformationByHandle(h, disposition_ex, &posix, sizeof(posix))) {
      FILE_DISPOSITION_INFO on_close{};
      on_close.DeleteFile = TRUE;
      if (!::SetFileInformationByHandle(h, FileDispositionInfo, &on_close, sizeof(on_close))) {
        // Refused both ways: by name, once the file is closed.
        DeferredDeletes::instance().add(wide_path);
      }
    }
  }
  close();
  path_.clear();
  return file;
}

ReadFile::~ReadFile() {
  if (handle_ != NO_HANDLE) ::CloseHandle(as_handle(handle_));
}

}  // namespace tarnquill::platform
