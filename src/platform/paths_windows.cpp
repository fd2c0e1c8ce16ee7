#include <windows.h>

#include <vector>

#include "platform/paths.h"
#include "platform/unicode.h"
#include "platform/win32_handle.h"
#include "text/ascii.h"

namespace tarnquill::platform {

namespace {

// Attributes of what stands at `path`, links followed; false when it cannot be
// examined at all. Devices such as "NUL" are no files.
bool file_attributes(const std::string &path, DWORD &attributes) {
  if (path.empty()) {
    return false;
  }
  // No access asked for: only the attributes are read, whoever holds the file
  // open. Backup semantics let directories be opened too.
  Win32Handle file(::CreateFileW(widen(path).c_str(), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return false;
  }
  attributes = info.dwFileAttributes;
  return true;
}

std::wstring environment_variable(const wchar_t *name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return value;
}

// The entries of a ';'-separated list, quotes around an entry removed, empty
// entries dropped.
std::vector<std::string> split_list(const std::wstring &list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(L';', start);
    if (end == std::wstring::npos) {
      end = list.size();
    }
    std::wstring item = list.substr(start, end - start);
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') {
      item = item.substr(1, item.size() - 2);
    }
    if (!item.empty()) {
      items.push_back(narrow(item));
    }
    start = end + 1;
  }
  return items;
}

// A string value of the registry, environment references expanded; empty when
// it is missing or not a string.
std::wstring registry_string(HKEY root, const wchar_t *key, const wchar_t *name) {
  DWORD type = 0;
  DWORD size = 0;
  const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  if (::RegGetValueW(root, key, name, flags, &type, nullptr, &size) != ERROR_SUCCESS) {
    return {};
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(root, key, name, flags, &type, value.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(value.find(L'\0'));
  if (type != REG_EXPAND_SZ || value.empty()) {
    return value;
  }
  DWORD expanded_size = ::ExpandEnvironmentStringsW(value.c_str(), nullptr, 0);
  if (expanded_size == 0) {
    return value;
  }
  std::wstring expanded(expanded_size, L'\0');
  expanded_size = ::ExpandEnvironmentStringsW(value.c_str(), expanded.data(), expanded_size);
  expanded.resize(expanded_size > 0 ? expanded_size - 1 : 0);
  return expanded;
}

// The directories to search: this process's PATH, then the system's and the
// user's PATH as the registry holds them now, which is what a program started
// now would get. A PATH changed after start (an installer, "reg add", the
// settings dialog) is seen without a restart. Repeats are dropped.
std::vector<std::string> search_directories() {
  auto dirs = split_list(environment_variable(L"PATH"));
  const auto system = registry_string(
      HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
      L"Path");
  const auto user = registry_string(HKEY_CURRENT_USER, L"Environment", L"Path");
  for (const auto *list : {&system, &user}) {
    for (auto &dir : split_list(*list)) {
      bool seen = false;
      for (const auto &known : dirs) seen = seen || text::iequals(known, dir);
      if (!seen) dirs.push_back(std::move(dir));
    }
  }
  return dirs;
}

// What CreateProcess runs itself. A batch file (.bat, .cmd) would go through
// cmd.exe, which the process layer refuses, so it is no match on PATH.
bool is_program_extension(std::string_view ext) {
  const auto e = text::ascii_lower(ext);
  return e == ".exe" || e == ".com";
}

bool has_program_extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && is_program_extension(name.substr(dot));
}

}  // namespace

std::filesystem::path to_fs_path(const std::string &utf8_path) {
  return std::filesystem::path(widen(utf8_path));
}

std::string from_fs_path(const std::filesystem::path &path) { return narrow(path.native()); }

std::string executable_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return {};
    }
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
  auto sep = buffer.find_last_of(L"\\/");
  if (sep == std::wstring::npos) {
    return {};
  }
  // Keep the separator of a drive root ("C:\").
  if (sep == 2 && buffer[1] == L':') {
    ++sep;
  }
  return narrow(std::wstring_view(buffer).substr(0, sep));
}

bool is_regular_file(const std::string &path) {
  DWORD attributes = 0;
  return file_attributes(path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_directory(const std::string &path) {
  DWORD attributes = 0;
  return file_attributes(path, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The directories of the search (above) in order, each with the name as given when it ends
// in .exe or .com, else with those of the PATHEXT extensions that are .exe or
// .com, in PATHEXT's order. Batch files are passed over, so a shim such as
// ffmpeg.cmd early on PATH does not hide the program later on it. The working
// directory is not searched: only what PATH names.
std::optional<std::string> find_executable_on_path(std::string_view name) {
  const auto dirs = search_directories();
  std::vector<std::string> extensions;
  for (const auto &ext : split_list(environment_variable(L"PATHEXT"))) {
    if (is_program_extension(ext)) {
      extensions.push_back(ext);
    }
  }
  if (extensions.empty()) {
    extensions = {".COM", ".EXE"};
  }
  for (const auto &dir : dirs) {
    auto base = join_path_windows(dir, name);
    if (has_program_extension(name)) {
      if (is_regular_file(base)) {
        return base;
      }
      continue;
    }
    for (const auto &ext : extensions) {
      auto candidate = base + ext;
      if (is_regular_file(candidate)) {
        return candidate;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tarnquill::platform
