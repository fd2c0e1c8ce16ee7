#pragma once
// Helpers for tests that run the real executables: private temporary
// directories, a copy of the build directory to place stub programs and bundle
// directories beside, programs started in the background with their output
// captured, and waiting for the fixed port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn_posix.h"
#include "eventually.h"
#include "files.h"
#include "proc_files.h"

extern char **environ;

namespace tarnquill::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the owner goes away.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tqtest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const fs::path &path() const { return path_; }
  fs::path operator/(const std::string &name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Copies an executable (keeping its permission to run), creating directories.
inline void copy_program(const fs::path &from, const fs::path &to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The executables and the page, as the build lays them out, copied into `dir`.
inline void copy_build_dir(const fs::path &dir) {
  const fs::path build = TQ_BUILD_DIR;
  copy_program(build / "tarnquill", dir / "tarnquill");
  copy_program(build / "tarnquill-app", dir / "tarnquill-app");
  fs::copy(build / "templates", dir / "templates",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A shell script at `path`, runnable.
inline void write_script(const fs::path &path, const std::string &body) {
  write_file(path, "#!/bin/sh\n" + body, fs::perms::owner_all);
}

// An environment variable set for the life of the object (this process's own
// environment), restored or removed afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    if (const char *old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// PATH set for the life of the object.
class ScopedPath : public ScopedEnv {
 public:
  explicit ScopedPath(const std::string &value) : ScopedEnv("PATH", value) {}
};

// This process's environment with PATH replaced.
inline std::vector<std::string> environment_with_path(const std::string &path) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back("PATH=" + path);
  return env;
}

struct StartOptions {
  std::vector<std::string> args;       // after the program
  fs::path cwd;                        // empty: this process's
  std::optional<std::vector<std::string>> env;  // "NAME=value"; none: this process's
};

// A program running in the background in a process group of its own, with
// standard input on the null device and both output streams captured in files.
// Killed (with its group) and reaped when the owner goes away.
class Background {
 public:
  Background(const fs::path &program, const StartOptions &options = {}) {
    tarnquill::platform::SpawnSetup setup;
    const auto out = (capture_ / "stdout").string();
    const auto err = (capture_ / "stderr").string();
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&setup.actions, 2, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!options.cwd.empty()) {
      posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
    }
    // Default signal handling, whatever this process inherited, so signal
    // tests see what a console would deliver.
    setup.own_group_default_signals();

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
    auto argv = pointers(argv_text);
    std::vector<std::string> env_text;
    char **envp = environ;
    std::vector<char *> env_ptrs;
    if (options.env) {
      env_text = *options.env;
      env_ptrs = pointers(env_text);
      envp = env_ptrs.data();
    }
    started_ = Clock::now();
    int rc = ::posix_spawn(&pid_, argv[0], &setup.actions, &setup.attr, argv.data(), envp);
    if (rc != 0) {
      throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
    }
  }
  ~Background() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      int s;
      ::waitpid(pid_, &s, 0);
    }
  }
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // The exit status once the program has ended (128 + N for signal N), or
  // nothing if it still runs when `limit` has passed.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto reaped = [&] {
      int s;
      if (!status_ && ::waitpid(pid_, &s, WNOHANG) == pid_) {
        status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
        ended_ = Clock::now();
      }
      return status_.has_value();
    };
    if (limit > 0ms) eventually(reaped, limit);
    reaped();
    return status_;
  }
  bool running() { return !wait_exit(0ms); }
  // When wait_exit first saw the end.
  Clock::time_point ended() const { return ended_; }

  std::string std_out() const { return read_file(capture_ / "stdout"); }
  std::string std_err() const { return read_file(capture_ / "stderr"); }

 private:
  static std::vector<char *> pointers(std::vector<std::string> &texts) {
    std::vector<char *> p;
    for (auto &t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
  }

  TempDir capture_;
  pid_t pid_ = -1;
  Clock::time_point started_, ended_;
  std::optional<int> status_;
};

// True when something accepts connections on 127.0.0.1:`port`.
inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// True when 127.0.0.1:`port` answers an HTTP request within `limit`: the
// program holds its port before it serves, so an accepted connection alone
// says nothing.
inline bool port_serves(int port, std::chrono::milliseconds limit = 1000ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
    const std::string req = "GET /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    char head[5];
    ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
         ::recv(fd, head, sizeof head, MSG_WAITALL) == sizeof head &&
         std::string(head, sizeof head) == "HTTP/";
  }
  ::close(fd);
  return ok;
}

// Waits until the port serves HTTP; false when `limit` passes first or
// `program` (if given) ends first.
inline bool wait_for_port(int port, std::chrono::milliseconds limit,
                          Background *program = nullptr) {
  bool ended = false;
  const bool serves = eventually(
      [&] {
        if (port_serves(port, 200ms)) return true;
        ended = program != nullptr && !program->running();
        return ended;
      },
      limit);
  return serves && !ended;
}

// A listening TCP socket on every IPv4 interface, closed when the owner goes
// away. `reuse_port` sets SO_REUSEPORT, which lets a second listener with the
// same option share the port.
class Listener {
 public:
  explicit Listener(int port, bool reuse_port = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 8) != 0) {
      std::string reason = std::strerror(errno);
      ::close(fd_);
      throw std::runtime_error("cannot listen on the port: " + reason);
    }
  }
  ~Listener() { ::close(fd_); }
  int fd() const { return fd_; }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

 private:
  int fd_ = -1;
};

// True while a process with this id exists and is not a zombie: a child of
// the program under test that has ended counts as gone even before its parent
// (or init) reaps it. process_alive() of processes.h counts it until reaped.
inline bool process_running(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  return stat && stat->state != 'Z';
}

// Waits up to `limit` for the process to be gone.
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([&] { return !process_running(pid); }, limit);
}

// A private copy of the build directory (`app`) with a PATH of its own
// (`bin`, empty at first), so stub programs, a bundle directory or a fake
// browser opener can be placed where the program looks for them. Programs are
// started from `root`, not from `app`, unless told otherwise.
class Installation {
 public:
  Installation() { copy_build_dir(app()); fs::create_directories(bin()); }

  fs::path root() const { return root_.path(); }
  fs::path app() const { return root_ / "app"; }
  fs::path bin() const { return root_ / "bin"; }

  // The stub ffmpeg at `path`, driven by `conf` (KEY=VALUE lines).
  static void install_fake_ffmpeg(const fs::path &path, const std::string &conf = "") {
    copy_program(TQ_FAKE_FFMPEG, path);
    write_file(path.string() + ".conf", conf);
  }

  // A browser opener on PATH that records each call ("<argc>|<args>") in the
  // returned file.
  fs::path record_browser() const {
    auto log = root() / "browser.log";
    write_script(bin() / "xdg-open", "printf '%s|%s\\n' \"$#\" \"$*\" >> '" + log.string() + "'\n");
    return log;
  }

  std::unique_ptr<Background> start(const std::string &executable, StartOptions options = {}) const {
    if (!options.env) options.env = environment_with_path(bin().string());
    if (options.cwd.empty()) options.cwd = root();
    return std::make_unique<Background>(app() / executable, options);
  }

 private:
  TempDir root_;
};

}  // namespace tarnquill::testing
