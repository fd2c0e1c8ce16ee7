// A stand-in for ffmpeg whose behaviour a test sets in a file beside it:
// "<its own path>.conf", or the file named by FAKE_FFMPEG_CONF. One KEY=VALUE a
// line; values may hold \n, \r, \t, \\ and \xHH escapes.
//
// Run with "-version":     version_exit (0), version_sleep_ms (0),
//                          version_stdout ("ffmpeg version fake"),
//                          version_runs_file (a line "run" appended per run,
//                          and "overlap" when another "-version" run of it
//                          was going at the time)
// Run with "-hide_banner -h long", "-filters", "-encoders", "-muxers" or
// "-h encoder=libvpx-vp9" (the questions about its features): help_stdout,
// filters_stdout, encoders_stdout, muxers_stdout, vp9_help_stdout (all empty);
//                          "-h long" also help_started_file (written first)
//                          and help_sleep_ms (0)
// Run with an input and no output (the look at the input: "-i" is the last
//                          but one argument): look_args_file, look_stderr,
//                          look_sleep_ms (0), look_exit (1); output_look_stderr:
//                          the listing of a looked-at .mp4 or .webm (the output)
// Run with anything else:  args_file (argv written NUL-separated, argv[0] too),
//                          pid_file, sleep_ms, release_file (the sleep ends
//                          early once this file exists: a conversion held
//                          until the test lets it go), stdout, stderr ("{input}" in
//                          either stands for the input's path, as ffmpeg names
//                          it in its messages),
//                          progress (written to standard output after both
//                          texts above, one line at a time and flushed, each
//                          after a pause of progress_interval_ms (0), as ffmpeg
//                          writes "-progress pipe:1"), hold_ms (a pause after
//                          the progress: a conversion that goes on),
//                          flood_bytes (that many bytes to both streams),
//                          output (copy: input to last argument, the default;
//                          none: leave it; delete: remove it; empty: make it a
//                          file of 0 bytes; fill: write output_bytes (4096)
//                          bytes to it, whatever the input),
//                          signal (raise it at the end; on Windows, which has
//                          no such signals, end abruptly with exit status
//                          0xC0000000 + signal, as a crash does), exit (0),
//                          done_file (written last, before the signal: the
//                          run was not cut short),
//                          stderr_paths (1: the input's and the output's
//                          paths written to standard error in every spelling
//                          a log may show, as ffmpeg's "Input #0"/"Output #0"
//                          lines do)

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stub_args.h"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

std::string unescape(const std::string &in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    char c = in[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x':
        if (i + 2 < in.size()) {
          out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
          i += 2;
        }
        break;
      default: out += '\\'; out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> read_conf(const char *argv0) {
  std::map<std::string, std::string> conf;
  auto path = stub::self(argv0);
  path += ".conf";
  std::ifstream in(path);
  if (!in) {
    if (const char *env = std::getenv("FAKE_FFMPEG_CONF")) in.open(stub::path(env));
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos || line.empty() || line[0] == '#') continue;
    conf[line.substr(0, eq)] = unescape(line.substr(eq + 1));
  }
  return conf;
}

long number(const std::map<std::string, std::string> &conf, const std::string &key, long fallback) {
  auto it = conf.find(key);
  return it == conf.end() || it->second.empty() ? fallback : std::stol(it->second);
}

std::string text(const std::map<std::string, std::string> &conf, const std::string &key,
                 const std::string &fallback = "") {
  auto it = conf.find(key);
  return it == conf.end() ? fallback : it->second;
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char **argv) {
  auto conf = read_conf(argv[0]);
  const std::vector<std::string> args = stub::args(argc, argv);
  argc = static_cast<int>(args.size());

  if (argc == 2 && args[1] == "-version") {
    const auto runs = text(conf, "version_runs_file");
    // A directory is made atomically, and only once while it stands.
    const auto running = stub::path(runs + ".running");
    bool alone = true;
    if (!runs.empty()) {
      std::error_code made;
      alone = std::filesystem::create_directory(running, made);
      std::ofstream(stub::path(runs), std::ios::app) << (alone ? "run\n" : "run\noverlap\n");
    }
    sleep_ms(number(conf, "version_sleep_ms", 0));
    if (!runs.empty() && alone) {
      std::error_code removed;
      std::filesystem::remove(running, removed);
    }
    std::cout << text(conf, "version_stdout", "ffmpeg version fake\n") << std::flush;
    return static_cast<int>(number(conf, "version_exit", 0));
  }

  if (argc == 3 && args[1] == "-hide_banner" && args[2] == "-filters") {
    std::cout << text(conf, "filters_stdout") << std::flush;
    return 0;
  }
  if (argc == 3 && args[1] == "-hide_banner" && args[2] == "-encoders") {
    std::cout << text(conf, "encoders_stdout") << std::flush;
    return 0;
  }
  if (argc == 3 && args[1] == "-hide_banner" && args[2] == "-muxers") {
    std::cout << text(conf, "muxers_stdout") << std::flush;
    return 0;
  }
  if (argc == 4 && args[1] == "-hide_banner" && args[2] == "-h" && args[3].starts_with("encoder=")) {
    std::cout << text(conf, "vp9_help_stdout") << std::flush;
    return 0;
  }
  if (argc == 4 && args[1] == "-hide_banner" && args[2] == "-h") {
    if (auto path = text(conf, "help_started_file"); !path.empty()) {
      std::ofstream(stub::path(path)) << "asked\n";
    }
    sleep_ms(number(conf, "help_sleep_ms", 0));
    std::cout << text(conf, "help_stdout") << std::flush;
    return 0;
  }
  if (argc >= 3 && args[argc - 2] == "-i") {
    if (auto path = text(conf, "look_args_file"); !path.empty()) {
      std::ofstream out(stub::path(path), std::ios::binary | std::ios::trunc);
      for (const auto &a : args) out << a << '\0';
    }
    sleep_ms(number(conf, "look_sleep_ms", 0));
    // A converted file's own listing, where the test gives one.
    const auto &looked = args.back();
    const bool output = looked.ends_with(".mp4") || looked.ends_with(".webm");
    if (output && !text(conf, "output_look_stderr").empty()) {
      std::cerr << text(conf, "output_look_stderr") << std::flush;
      return static_cast<int>(number(conf, "look_exit", 1));
    }
    std::cerr << text(conf, "look_stderr") << std::flush;
    return static_cast<int>(number(conf, "look_exit", 1));
  }

  if (auto path = text(conf, "args_file"); !path.empty()) {
    std::ofstream out(stub::path(path), std::ios::binary | std::ios::trunc);
    for (const auto &a : args) out << a << '\0';
  }
  if (auto path = text(conf, "pid_file"); !path.empty()) {
    std::ofstream(stub::path(path)) << getpid() << "\n";
  }
  if (auto release = text(conf, "release_file"); !release.empty()) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(number(conf, "sleep_ms", 0));
    std::error_code ec;
    while (!std::filesystem::exists(stub::path(release), ec) &&
           std::chrono::steady_clock::now() < until) {
      sleep_ms(10);
    }
  } else {
    sleep_ms(number(conf, "sleep_ms", 0));
  }

  std::string input, output = args.size() > 1 ? args.back() : "";
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-i") input = args[i + 1];
  }
  auto with_input = [&input](std::string s) {
    const std::string key = "{input}";
    for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + input.size())) {
      s.replace(at, key.size(), input);
    }
    return s;
  };
  std::cout << with_input(text(conf, "stdout")) << std::flush;
  std::cerr << with_input(text(conf, "stderr")) << std::flush;
  if (auto progress = text(conf, "progress"); !progress.empty()) {
    const long interval = number(conf, "progress_interval_ms", 0);
    std::istringstream lines(progress);
    for (std::string line; std::getline(lines, line);) {
      sleep_ms(interval);
      std::cout << line << '\n' << std::flush;
    }
  }
  sleep_ms(number(conf, "hold_ms", 0));
  if (long flood = number(conf, "flood_bytes", 0); flood > 0) {
    std::string chunk(4096, 'x');
    for (long written = 0; written < flood; written += static_cast<long>(chunk.size())) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    std::fflush(stdout);
  }

  if (number(conf, "stderr_paths", 0) == 1) {
    auto swapped = [](std::string p, char from, char to) {
      std::replace(p.begin(), p.end(), from, to);
      return p;
    };
    for (const auto &path : {input, output}) {
      std::cerr << "Input #0, matroska,webm, from '" << path << "':\n"
                << "Output #0, mp4, to '" << swapped(path, '\\', '/') << "':\n"
                << "[out] " << swapped(path, '/', '\\') << ": Invalid argument\n";
      std::cerr << "Error writing trailer of " << path << "\n";
      if (!path.empty() && path[0] == '/') {
        std::cerr << "[wine] Z:" << swapped(path, '/', '\\') << "\n";
      } else if (path.size() > 2 && path[0] == 'Z' && path[1] == ':') {
        std::cerr << "[host] " << swapped(path.substr(2), '\\', '/') << "\n";
      }
    }
    std::cerr << std::flush;
  }
  auto mode = text(conf, "output", "copy");
  std::error_code ec;
  if (mode == "copy" && !input.empty() && !output.empty()) {
    // With streams: mingw's std::filesystem::copy_file fails to overwrite.
    std::ifstream in(stub::path(input), std::ios::binary);
    std::ofstream out(stub::path(output), std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  } else if (mode == "delete" && !output.empty()) {
    std::filesystem::remove(stub::path(output), ec);
  } else if (mode == "empty" && !output.empty()) {
    std::ofstream(stub::path(output), std::ios::binary | std::ios::trunc);
  } else if (mode == "fill" && !output.empty()) {
    std::ofstream out(stub::path(output), std::ios::binary | std::ios::trunc);
    std::string chunk(64 * 1024, 'o');
    for (long left = number(conf, "output_bytes", 4096); left > 0;
         left -= static_cast<long>(chunk.size())) {
      out.write(chunk.data(), std::min<long>(left, static_cast<long>(chunk.size())));
    }
  }

  if (auto path = text(conf, "done_file"); !path.empty()) {
    std::ofstream(path) << "done\n";
  }
  if (long sig = number(conf, "signal", 0); sig > 0) {
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), 0xC0000000u + static_cast<unsigned>(sig));
#else
    std::raise(static_cast<int>(sig));
#endif
  }
  return static_cast<int>(number(conf, "exit", 0));
}
