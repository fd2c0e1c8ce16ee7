// The Windows platform layer on a real Windows API (run under Wine in the cross
// build): what only Windows has of child processes (the job, the inherited
// handles, batch files; what run_process promises everywhere is in
// process_contract_test.cpp), the PATH search, temporary files and paths, with
// the text that is hard to carry across the UTF-16 boundary.
#include <gtest/gtest.h>
#include <windows.h>
#include <cstdio>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "converter/locator.h"
#include "converter/transcode.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/run_mode.h"
#include "platform/tempfile.h"
#include "platform/unicode.h"
#include "support/eventually.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
namespace platform = tarnquill::platform;
using namespace std::chrono_literals;
using platform::from_fs_path;
using platform::join_path;
using platform::to_fs_path;
using platform::widen;

using Args = std::vector<std::string>;

// Paths here are UTF-8 text, which goes to the file system as UTF-16.
std::string read_file(const std::string &path) { return tarnquill::testing::read_file(to_fs_path(path)); }
void write_file(const std::string &path, const std::string &bytes) {
  tarnquill::testing::write_file(to_fs_path(path), bytes);
}
using tarnquill::testing::split_nul;

// A fresh directory with a Korean name and a blank in it, removed afterwards.
class KoreanDir {
 public:
  KoreanDir() {
    std::random_device rd;
    path_ = join_path(platform::temp_directory(), "tq 한글 폴더 " + std::to_string(rd()));
    fs::create_directory(to_fs_path(path_));
  }
  ~KoreanDir() {
    std::error_code ec;
    fs::remove_all(to_fs_path(path_), ec);
  }
  std::string operator/(const std::string &name) const { return join_path(path_, name); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// An environment variable set for the length of a test; children inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t *name, const std::string &value) : name_(name) {
    wchar_t buffer[32768];
    DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
    if (n > 0) old_ = std::wstring(buffer, n);
    ::SetEnvironmentVariableW(name, widen(value).c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t *name_;
  std::optional<std::wstring> old_;
};

// The settings file of the stub reads backslashes as escapes.
std::string conf_value(const std::string &text) {
  std::string escaped;
  for (char c : text) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return escaped;
}

bool process_running(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

platform::ProcessResult run(const Args &argv, std::chrono::milliseconds timeout = 60s) {
  platform::ProcessOptions options;
  options.timeout = timeout;
  platform::ProcessResult result;
  auto ec = platform::run_process(argv, options, result);
  EXPECT_FALSE(ec) << ec.message();
  return result;
}

TEST(WindowsProcess, ChildInheritsOnlyItsStandardHandles) {
  KoreanDir dir;
  // Handle values are given out lowest first: hold many, so the inheritable
  // handle gets a value that the child's own few handles never reach.
  std::vector<HANDLE> filler;
  for (int i = 0; i < 500; ++i) filler.push_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file = ::CreateFileW(widen(dir / "열린 파일").c_str(), GENERIC_WRITE, 0, &inheritable,
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const auto value = std::to_string(reinterpret_cast<std::uintptr_t>(file));
  EXPECT_EQ(run({TQ_CHILD_STUB, "handle", value}).std_out, "closed") << value;
  ::CloseHandle(file);
  for (HANDLE h : filler) ::CloseHandle(h);
}

// What a grandchild holding the pipes leaves: the child's job ends with the
// child, and the grandchild in it with it.
TEST(WindowsProcess, GrandchildEndsWithTheChildsJob) {
  KoreanDir dir;
  const std::string pid_file = dir / "grandchild";
  auto result = run({TQ_CHILD_STUB, "spawn", pid_file, "exit", "4"}, 40s);
  EXPECT_EQ(result.exit_status, 4);
  const DWORD grandchild = std::stoul(read_file(pid_file));
  EXPECT_FALSE(process_running(grandchild)) << grandchild;
}

// A batch file would run through cmd.exe, which reads "&" and the like itself:
// refused, under any spelling of its name that Windows accepts.
TEST(WindowsProcess, BatchFileIsAnErrorCode) {
  KoreanDir dir;
  write_file(dir / "wrapper.bat", "@echo %*\r\n");
  const Args cases[] = {
      {dir / "wrapper.bat", "a & b"},
      {dir / "wrapper.BAT. .", "a"},  // the same file: Windows drops the trailing dots
  };
  for (const auto &argv : cases) {
    platform::ProcessResult result;
    result.exit_status = 12345;
    auto ec = platform::run_process(argv, {}, result);
    EXPECT_TRUE(ec) << argv.front();
    EXPECT_FALSE(ec.message().empty()) << argv.front();
    EXPECT_EQ(result.exit_status, 12345) << "result touched for " << argv.front();
  }
}

TEST(WindowsPaths, PathSearchFindsProgramsOnly) {
  KoreanDir dir;
  const std::string first = dir / "first", second = dir / "second";
  fs::create_directory(to_fs_path(first));
  fs::create_directory(to_fs_path(second));
  fs::create_directory(to_fs_path(join_path(first, "tool.EXE")));  // a directory fails
  write_file(join_path(first, "tool.cmd"), "@exit 0\r\n");          // a batch file fails
  write_file(join_path(first, "tool.bat"), "@exit 0\r\n");
  fs::copy_file(TQ_CHILD_STUB, to_fs_path(join_path(second, "tool.exe")));
  ScopedEnv path(L"PATH", "\"" + first + "\";;" + second);
  ScopedEnv pathext(L"PATHEXT", ".BAT;.CMD;.COM;.EXE");

  EXPECT_EQ(platform::find_executable_on_path("tool"), join_path(second, "tool.EXE"));
  EXPECT_EQ(platform::find_executable_on_path("tool.exe"), join_path(second, "tool.exe"));
  EXPECT_EQ(platform::find_executable_on_path("tool.cmd"), std::nullopt);
  EXPECT_EQ(platform::find_executable_on_path("absent"), std::nullopt);

  // A bare program name is resolved by the same search.
  auto result = run({"tool", "out", "찾음"});
  EXPECT_EQ(result.std_out, "찾음");
}

// A batch-file shim for ffmpeg early on PATH, the real program later: the
// program is found and runs, not reported missing.
TEST(WindowsPaths, FfmpegBehindABatchShimOnPath) {
  KoreanDir dir;
  const std::string shims = dir / "shims", bin = dir / "ffmpeg\\bin";
  fs::create_directories(to_fs_path(shims));
  fs::create_directories(to_fs_path(bin));
  write_file(join_path(shims, "ffmpeg.cmd"), "@echo shim %*\r\n");
  fs::copy_file(TQ_FAKE_FFMPEG, to_fs_path(join_path(bin, "ffmpeg.exe")));
  ScopedEnv path(L"PATH", shims + ";" + bin);
  ScopedEnv pathext(L"PATHEXT", ".COM;.EXE;.BAT;.CMD");

  EXPECT_EQ(platform::find_executable_on_path("ffmpeg"), join_path(bin, "ffmpeg.EXE"));
  EXPECT_EQ(tarnquill::converter::get_ffmpeg_path(), join_path(bin, "ffmpeg.EXE"));
  EXPECT_TRUE(tarnquill::converter::check_ffmpeg());
}

// The stub installed as "ffmpeg.exe" in a Korean directory that alone makes up
// PATH, found by the plain-mode search like a real installation.
class FfmpegOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(TQ_FAKE_FFMPEG, to_fs_path(exe_));
    }
  void configure(const std::string &settings) { write_file(exe_ + ".conf", settings); }

  KoreanDir dir_;
  std::string exe_ = dir_ / "ffmpeg.exe";
  ScopedEnv path_{L"PATH", dir_.path()};
  ScopedEnv pathext_{L"PATHEXT", ".COM;.EXE;.BAT;.CMD"};
};

TEST_F(FfmpegOnPath, ProbeRunsWhatTheSearchFinds) {
  EXPECT_EQ(tarnquill::converter::get_ffmpeg_path(), dir_ / "ffmpeg.EXE");
  EXPECT_TRUE(tarnquill::converter::check_ffmpeg());
  configure("version_exit=1\n");
  EXPECT_FALSE(tarnquill::converter::check_ffmpeg());
  configure("version_sleep_ms=20000\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tarnquill::converter::check_ffmpeg(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST_F(FfmpegOnPath, ConversionPathsArriveAsOneUnchangedArgument) {
  const std::string args_file = dir_ / "args";
  configure("args_file=" + conf_value(args_file) + "\n");
  // Quotes and backslashes cannot stand in Windows file names; the rest can.
  const std::string input = dir_ / "입력 영상 & 100% (1) ' ^ !.mkv";
  const std::string output = dir_ / "변환 결과 [1] ;,=.mp4";
  write_file(input, "영상 bytes");
  EXPECT_EQ(tarnquill::converter::convert_video(input, output, "mp4", "28", "96k"), output);
  auto args = split_nul(read_file(args_file));
  // The size bound the disk's room sets, before the output.
  ASSERT_GE(args.size(), 3u);
  if (args[args.size() - 3] == "-fs") args.erase(args.end() - 3, args.end() - 1);
  ASSERT_EQ(args.size(), 31u);
  EXPECT_EQ(args[11], input);
  EXPECT_EQ(args[30], output);
  EXPECT_EQ(read_file(output), "영상 bytes");
}

TEST_F(FfmpegOnPath, FailuresOfTheRun) {
  configure("exit=1\nstderr=\\xff오류\\r\\n\n");
  try {
    tarnquill::converter::convert_video(dir_ / "a.mkv", dir_ / "b.webm", "webm");
    ADD_FAILURE() << "no failure";
  } catch (const tarnquill::converter::ConversionError &e) {
    // ffmpeg.exe's CRLF line ends come back as LF.
    EXPECT_EQ(std::string(e.what()), "\xEF\xBF\xBD오류\n");
  }

  configure("sleep_ms=60000\n");
  tarnquill::converter::ConversionControl control;
  control.limit = 1s;
  EXPECT_THROW(tarnquill::converter::convert_video(tarnquill::converter::current_locator_inputs(),
                                                   dir_ / "a.mkv", dir_ / "b.mp4", "mp4", "23",
                                                   "128k", control),
               tarnquill::converter::ConversionTimeout);

  // No ffmpeg at all: the system's reason, in UTF-8, as its own kind of failure.
  fs::remove(to_fs_path(exe_));
  ASSERT_EQ(tarnquill::converter::get_ffmpeg_path(), "ffmpeg");
  try {
    tarnquill::converter::convert_video(dir_ / "a.mkv", dir_ / "b.mp4", "mp4");
    ADD_FAILURE() << "no failure";
  } catch (const tarnquill::converter::ProcessStartError &e) {
    EXPECT_EQ(std::string(e.what()), platform::win32_error(ERROR_FILE_NOT_FOUND).message());
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

TEST(WindowsPaths, FileTestsAndExecutableDirectory) {
  KoreanDir dir;
  write_file(dir / "파일.txt", "x");
  EXPECT_TRUE(platform::is_regular_file(dir / "파일.txt"));
  EXPECT_FALSE(platform::is_directory(dir / "파일.txt"));
  EXPECT_TRUE(platform::is_directory(dir.path()));
  EXPECT_FALSE(platform::is_regular_file(dir.path()));
  EXPECT_FALSE(platform::is_regular_file(dir / "없음.txt"));
  EXPECT_FALSE(platform::is_regular_file("NUL"));
  EXPECT_FALSE(platform::is_regular_file(""));

  const auto exe_dir = platform::executable_dir();
  EXPECT_TRUE(platform::is_regular_file(join_path(exe_dir, "windows_platform_test.exe")))
      << exe_dir;
  EXPECT_EQ(from_fs_path(to_fs_path(dir / "파일.txt")), dir / "파일.txt");
}

TEST(WindowsTempFile, ExclusiveInTheSystemTempDirectory) {
  KoreanDir dir;
  ScopedEnv tmp(L"TMP", dir.path());
  ScopedEnv temp(L"TEMP", dir.path());
  ASSERT_EQ(platform::temp_directory(), dir.path());

  auto a = platform::TempFile::create(platform::temp_directory(), ".mp4");
  auto b = platform::TempFile::create(platform::temp_directory(), ".mp4");
  EXPECT_NE(a.path(), b.path());
  EXPECT_EQ(a.path().rfind(dir.path() + "\\", 0), 0u) << a.path();
  EXPECT_EQ(a.path().substr(a.path().size() - 4), ".mp4");
  a.write("영상", 6);
  a.close();
  EXPECT_EQ(read_file(a.path()), "영상");

  const std::string gone = a.path();
  a.remove();
  EXPECT_FALSE(platform::is_regular_file(gone));
  {
    auto c = platform::TempFile::create(platform::temp_directory(), "");
    EXPECT_TRUE(platform::is_regular_file(c.path()));
    const std::string path = c.path();
    c.close();
    c.remove();
    EXPECT_FALSE(platform::is_regular_file(path));
  }
}

// The download is read from an open handle whose name is deleted first: the
// bytes stay readable, and nothing is left once the handle closes. Where the
// file system has POSIX delete semantics the name is gone at once.
TEST(WindowsTempFile, OpenAndUnlinkKeepsTheContentUntilClosed) {
  KoreanDir dir;
  auto file = platform::TempFile::create(dir.path(), ".mp4");
  file.write("converted", 9);
  file.close();
  const std::string path = file.path();
  auto reading = file.open_and_unlink();
  EXPECT_EQ(reading.size(), 9u);
  std::printf("name gone while open: %s\n", platform::is_regular_file(path) ? "no" : "yes");
  HANDLE h = reinterpret_cast<HANDLE>(reading.release());
  char buf[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(h, buf, sizeof(buf), &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "converted");
  ::CloseHandle(h);
  EXPECT_FALSE(platform::is_regular_file(path));
}

// A TMP longer than MAX_PATH is the temporary folder as named, and a file
// there is refused with the reason in Korean: never written into the working
// folder instead, and never made for ffmpeg.exe, which could not open it.
TEST(WindowsTempFile, TempFolderLongerThanMaxPathIsRefusedInKorean) {
  KoreanDir dir;
  std::string long_dir = dir.path();
  while (widen(long_dir).size() < 300) long_dir = join_path(long_dir, "아주 긴 폴더 이름");
  ScopedEnv tmp(L"TMP", long_dir);
  ScopedEnv temp(L"TEMP", long_dir);
  ASSERT_EQ(platform::temp_directory(), long_dir);

  auto working_before = std::distance(fs::directory_iterator("."), fs::directory_iterator());
  try {
    auto file = platform::TempFile::create(platform::temp_directory(), ".mp4");
    ADD_FAILURE() << "made " << file.path();
  } catch (const std::system_error &e) {
    EXPECT_EQ(std::string(e.what()).rfind("임시 폴더의 경로가 너무 길어", 0), 0u) << e.what();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), working_before);
}

// A file that another program holds without FILE_SHARE_DELETE (a virus
// scanner, a preview) cannot lose its name while held: the download is sent
// all the same, and the name goes once that program and the reading let go;
// a plain removal waits for the holder likewise.
TEST(WindowsTempFile, HeldWithoutShareDeleteGoesOnceLetGo) {
  KoreanDir dir;
  auto hold = [](const std::string &path) {
    return ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  auto gone_within = [](const std::string &path, std::chrono::seconds limit) {
    return tarnquill::testing::eventually([&] { return !platform::is_regular_file(path); }, limit);
  };

  auto sent = platform::TempFile::create(dir.path(), ".mp4");
  sent.write("converted", 9);
  sent.close();
  const std::string sent_path = sent.path();
  HANDLE holder = hold(sent_path);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto reading = sent.open_and_unlink();
  EXPECT_EQ(reading.size(), 9u);
  HANDLE h = reinterpret_cast<HANDLE>(reading.release());
  char buf[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(::ReadFile(h, buf, sizeof(buf), &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "converted");
  EXPECT_TRUE(tarnquill::testing::holds_for([&] { return platform::is_regular_file(sent_path); },
                                             1500ms))
      << "deleted while held";
  ::CloseHandle(holder);
  ::CloseHandle(h);
  EXPECT_TRUE(gone_within(sent_path, 10s));

  auto removed = platform::TempFile::create(dir.path(), ".webm");
  removed.close();
  const std::string removed_path = removed.path();
  holder = hold(removed_path);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  removed.remove();
  EXPECT_TRUE(platform::is_regular_file(removed_path));
  ::CloseHandle(holder);
  EXPECT_TRUE(gone_within(removed_path, 10s));
}

}  // namespace

namespace {

// A program without standard error (the packaged one started from Explorer)
// shows why it cannot start in a message box: its title the program's name,
// its text the Korean reason, until the user closes it.
TEST(StartFailure, MessageBoxWithoutStandardError) {
  const HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
  std::wstring seen_text;
  std::thread user([&] {
    for (int i = 0; i < 2000; ++i) {  // up to 20 s
      if (HWND box = ::FindWindowW(L"#32770", L"Tarnquill")) {
        wchar_t text[512] = {};
        // The message's static control.
        ::GetDlgItemTextW(box, 0xFFFF, text, 512);
        seen_text = text;
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  tarnquill::platform::show_start_failure("Tarnquill", "포트 5001에서 서버를 시작할 수 없습니다.\n");
  user.join();
  ::SetStdHandle(STD_ERROR_HANDLE, saved);
  EXPECT_EQ(seen_text, L"포트 5001에서 서버를 시작할 수 없습니다.");
}

}  // namespace
