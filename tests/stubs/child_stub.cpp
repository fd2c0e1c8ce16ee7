// A small program for the child-process tests, driven by its arguments:
//   child_stub args FILE       write each argument (argv[2..]) NUL-separated to FILE
//   child_stub exit N          end with status N
//   child_stub out TEXT        TEXT to standard output
//   child_stub err TEXT        TEXT to standard error
//   child_stub sleep MS        sleep MS milliseconds
//   child_stub flood N         N bytes to both streams, interleaved
//   child_stub pattern N       N bytes of stub::pattern_byte to both streams,
//                              interleaved
//   child_stub fill N C        N copies of the character C to standard output
//   child_stub bytes           every byte value 0..255 to both streams
//   child_stub await FILE MS   wait until FILE exists, at most MS milliseconds;
//                              "seen" or "unseen" to standard output
//   child_stub stdin           report on stdout how many bytes stdin held
//   child_stub fds             report on stdout the open descriptors above 2 (POSIX)
//   child_stub spawn FILE      start a grandchild that writes its pid to FILE
//                              and sleeps a minute, holding both streams open
//   child_stub raise SIG       end by signal SIG
//   child_stub handle N        report on stdout "open" or "closed" for handle
//                              number N, as inherited (Windows)
//   child_stub alloc MB        take MB MiB of memory and touch it, kept to the
//                              end; "allocated" or "refused" to stdout
//   child_stub mark FILE       create FILE
// Commands may follow one another: child_stub out a err b exit 3
// Arguments and file names are UTF-8 on every platform (stub_args.h).

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "flood_pattern.h"
#include "stub_args.h"

int main(int argc, char **argv) {
  const auto args = stub::args(argc, argv);
  argc = static_cast<int>(args.size());
  for (int i = 1; i < argc; ++i) {
    std::string cmd = args[i];
    std::string arg = i + 1 < argc ? args[i + 1] : "";
    if (cmd == "args") {
      std::ofstream out(stub::path(arg), std::ios::binary);
      for (int j = i + 2; j < argc; ++j) out << args[j] << '\0';
      return 0;
    }
    ++i;
    if (cmd == "exit") return std::atoi(arg.c_str());
    if (cmd == "out") std::cout << arg << std::flush;
    if (cmd == "err") std::cerr << arg << std::flush;
    if (cmd == "alloc") {
      const auto bytes = static_cast<std::size_t>(std::atol(arg.c_str())) * 1024 * 1024;
      auto *block = static_cast<char *>(std::malloc(bytes));
      if (block != nullptr) {
        for (std::size_t at = 0; at < bytes; at += 4096) block[at] = 1;
      }
      std::cout << (block != nullptr ? "allocated\n" : "refused\n") << std::flush;
    }
    if (cmd == "mark") std::ofstream(stub::path(arg)) << "1";
    if (cmd == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg.c_str())));
    if (cmd == "flood") {
      long n = std::atol(arg.c_str());
      std::string chunk(1000, 'y');
      for (long done = 0; done < n; done += 1000) {
        std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        std::fwrite(chunk.data(), 1, chunk.size(), stderr);
      }
      std::fflush(stdout);
    }
    if (cmd == "pattern") {
      const std::uint64_t n = std::strtoull(arg.c_str(), nullptr, 10);
      std::string chunk(65536, '\0');
      for (std::uint64_t done = 0; done < n; done += chunk.size()) {
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(n - done, 65536)));
        for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = stub::pattern_byte(done + j);
        std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        std::fflush(stdout);
        std::fwrite(chunk.data(), 1, chunk.size(), stderr);
      }
    }
    if (cmd == "fill") {
      const std::string what = i + 1 < argc ? args[++i] : "x";
      std::string text(std::strtoull(arg.c_str(), nullptr, 10), what.empty() ? 'x' : what[0]);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    if (cmd == "bytes") {
      --i;
      std::string all(256, '\0');
      for (int b = 0; b < 256; ++b) all[static_cast<std::size_t>(b)] = static_cast<char>(b);
      std::fwrite(all.data(), 1, all.size(), stdout);
      std::fflush(stdout);
      std::fwrite(all.data(), 1, all.size(), stderr);
    }
    if (cmd == "await") {
      const auto limit = std::chrono::milliseconds(std::atol(i + 1 < argc ? args[++i].c_str() : "0"));
      const auto start = std::chrono::steady_clock::now();
      std::error_code ec;
      bool seen = false;
      while (!(seen = std::filesystem::exists(stub::path(arg), ec)) &&
             std::chrono::steady_clock::now() - start < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::cout << (seen ? "seen" : "unseen") << std::flush;
    }
    if (cmd == "raise") std::raise(std::atoi(arg.c_str()));
#ifdef _WIN32
    if (cmd == "spawn") {
      // The grandchild is this program again, asleep, with the same inherited
      // standard handles.
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
      startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
      startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
      std::wstring self = stub::self(argv[0]).wstring();
      std::wstring line = L"\"" + self + L"\" sleep 60000";
      PROCESS_INFORMATION info{};
      if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &info)) {
        std::ofstream(stub::path(arg)) << info.dwProcessId << "\n";
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
      }
    }
    if (cmd == "handle") {
      DWORD flags = 0;
      HANDLE h = reinterpret_cast<HANDLE>(std::strtoull(arg.c_str(), nullptr, 0));
      std::cout << (::GetHandleInformation(h, &flags) ? "open" : "closed") << std::flush;
    }
#else
    if (cmd == "spawn") {
      if (fork() == 0) {
        std::ofstream(arg) << getpid() << "\n";
        std::this_thread::sleep_for(std::chrono::minutes(1));
        _exit(0);
      }
    }
    if (cmd == "fds") {
      --i;
      std::string listing;
      for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        auto name = entry.path().filename().string();
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // The directory being listed is itself an open descriptor.
        if (std::atoi(name.c_str()) > 2 && target.find("/proc/") == std::string::npos) {
          listing += name + " -> " + target + "\n";
        }
      }
      std::cout << listing << std::flush;
    }
#endif
    if (cmd == "stdin") {
      --i;
      std::size_t count = 0;
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) count += n;
      std::cout << count << std::flush;
    }
  }
  return 0;
}
