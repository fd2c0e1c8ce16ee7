// A small program for the child-process tests, driven by its arguments:
//   child_stub args FILE       write each argument (argv[2..]) NUL-separated to FILE
//   child_stub exit N          end with status N
//   child_stub out TEXT        TEXT to standard output
//   child_stub err TEXT        TEXT to standard error
//   child_stub sleep MS        sleep MS milliseconds
//   child_stub flood N         N bytes to both streams, interleaved
//   child_stub stdin           report on stdout how many bytes stdin held
//   child_stub handle N        report on stdout "open" or "closed" for handle (or
//                              file descriptor) number N, as inherited
// Commands may follow one another: child_stub out a err b exit 3

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "stub_args.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

int main(int argc, char **argv) {
  const auto argv_utf8 = stub::args(argc, argv);
  argc = static_cast<int>(argv_utf8.size());
  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv_utf8[i];
    std::string arg = i + 1 < argc ? argv_utf8[i + 1] : "";
    if (cmd == "args") {
      std::ofstream out(stub::path(arg), std::ios::binary);
      for (int j = i + 2; j < argc; ++j) out << argv_utf8[j] << '\0';
      return 0;
    }
    ++i;
    if (cmd == "exit") return std::atoi(arg.c_str());
    if (cmd == "out") std::cout << arg << std::flush;
    if (cmd == "err") std::cerr << arg << std::flush;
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
    if (cmd == "handle") {
      unsigned long long n = std::strtoull(arg.c_str(), nullptr, 0);
#ifdef _WIN32
      DWORD flags = 0;
      bool open = ::GetHandleInformation(reinterpret_cast<HANDLE>(n), &flags) != 0;
#else
      bool open = ::fcntl(static_cast<int>(n), F_GETFD) != -1;
#endif
      std::cout << (open ? "open" : "closed") << std::flush;
    }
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
