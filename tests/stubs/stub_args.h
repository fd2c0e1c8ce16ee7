#pragma once
// The stubs' arguments and file names as UTF-8 on every platform. On Windows the
// C runtime's narrow argv is in the ANSI code page, which cannot hold every
// character, so the arguments are taken from the UTF-16 command line, and file
// names go to the system as UTF-16.

#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#endif

namespace stub {

#ifdef _WIN32
inline std::string narrow(const wchar_t *text, int size = -1) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), n, nullptr, nullptr);
  if (size < 0 && !out.empty()) out.pop_back();  // the terminating NUL
  return out;
}

inline std::wstring widen(const std::string &text) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}
#endif

// Also puts the standard streams in binary mode, so what the stub writes
// arrives byte for byte (no "\n" to "\r\n").
inline std::vector<std::string> args(int argc, char **argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  int count = 0;
  wchar_t **wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
#else
  return {argv, argv + argc};
#endif
}

inline std::filesystem::path path(const std::string &utf8) {
#ifdef _WIN32
  return widen(utf8);
#else
  return utf8;
#endif
}

// The running program's own file.
inline std::filesystem::path self(const char *argv0) {
#ifdef _WIN32
  (void)argv0;
  wchar_t buffer[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, buffer, 32768);
  return std::wstring(buffer, n);
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  return std::filesystem::absolute(argv0);
#endif
}

}  // namespace stub
