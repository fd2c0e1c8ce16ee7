// A child that floods both of its streams, run through the process layer: how
// long the call takes, at what rate the streams are read, how many lines the
// callbacks saw, and this process's peak memory (which the bounded capture
// keeps flat whatever the child writes). POSIX only.
// Usage: bench_process_flood [BYTES_PER_STREAM]   (default 2 GiB)
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace platform = tarnquill::platform;

int main(int argc, char **argv) {
  const std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2ull << 30;
  const std::string n = std::to_string(bytes);
  // Progress-like lines on stdout, a log on stderr, as ffmpeg writes them.
  const std::string script = "yes out_time_us=1234567 | head -c " + n +
                             " & yes 'frame=  123 fps= 25 q=28.0 size=    1024kB' | head -c " + n +
                             " >&2; wait";
  std::uint64_t out_lines = 0, err_lines = 0;
  platform::ProcessOptions options;
  options.on_stdout_line = [&](std::string_view) { ++out_lines; };
  options.on_stderr_line = [&](std::string_view) { ++err_lines; };
  platform::ProcessResult result;

  const auto start = std::chrono::steady_clock::now();
  auto ec = platform::run_process({"sh", "-c", script}, options, result);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (ec) {
    std::fprintf(stderr, "run_process: %s\n", ec.message().c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes per stream   %llu\n", static_cast<unsigned long long>(bytes));
  std::printf("exit status        %d\n", result.exit_status);
  std::printf("wall time          %.2f s\n", seconds);
  std::printf("read rate          %.0f MB/s (both streams)\n", 2.0 * static_cast<double>(bytes) / seconds / 1e6);
  std::printf("lines seen         %llu stdout, %llu stderr\n",
              static_cast<unsigned long long>(out_lines), static_cast<unsigned long long>(err_lines));
  std::printf("captured           %zu + %zu bytes\n", result.std_out.size(), result.std_err.size());
  std::printf("peak RSS           %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return result.exit_status == 0 ? 0 : 1;
}
