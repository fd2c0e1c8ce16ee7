/*
 * Checks how an argument list becomes one Windows command line: the quoting of single arguments,
 * the joining with its own rule for the program name, and the lists refused with nullopt. One
 * table of cases feeds both the quoting test and, on Windows, a round trip that joins all cases
 * into one line and lets the system split it again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/command_line.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/unicode.h"
#endif

namespace {

using tarnquill::platform::build_windows_command_line;
using tarnquill::platform::quote_windows_argument;

struct Case {
  const char *what;
  std::string arg;
  std::string quoted;
};

// Each row is one argument and its exact form on the command line.
const Case CASES[] = {
    {"plain", "-version", "-version"},
    {"empty", "", "\"\""},
    {"blank", "a b", "\"a b\""},
    {"tab", "a\tb", "\"a\tb\""},
    {"line break", "a\nb", "\"a\nb\""},
    {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
    {"quote alone", "\"", "\"\\\"\""},
    {"backslashes inside stay single", "C:\\dir\\a b.mp4", "\"C:\\dir\\a b.mp4\""},
    {"no blank: left bare, backslashes too", "C:\\dir\\", "C:\\dir\\"},
    {"trailing backslash before the closing quote", "C:\\my dir\\", "\"C:\\my dir\\\\\""},
    {"two trailing backslashes", "a b\\\\", "\"a b\\\\\\\\\""},
    {"backslashes before a quote", "a\\\"b", "\"a\\\\\\\"b\""},
    {"shell characters need no quoting", "%PATH%&|><^!", "%PATH%&|><^!"},
    {"shell characters with a blank", "%PATH% & | > <", "\"%PATH% & | > <\""},
    {"Korean", "입력 파일.mkv", "\"입력 파일.mkv\""},
    {"Korean bare", "변환.mp4", "변환.mp4"},
};

// Backslashes double only where a quote follows, the argument's own or the closing one: a\"b gets
// three, two for its own backslash and one to escape the quote.
TEST(WindowsCommandLine, QuotesEachArgument) {
  for (const auto &c : CASES) {
    EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.what;
  }
}

TEST(WindowsCommandLine, ProgramNameIsAlwaysQuotedAndTakenLiterally) {
  EXPECT_EQ(build_windows_command_line({"C:\\Program Files\\ffmpeg.exe", "-version"}),
            "\"C:\\Program Files\\ffmpeg.exe\" -version");
  EXPECT_EQ(build_windows_command_line({"ffmpeg", "", "a b"}), "\"ffmpeg\" \"\" \"a b\"");
  // The trailing backslash stays single here, unlike in an argument, because backslashes escape
  // nothing in the program name.
  EXPECT_EQ(build_windows_command_line({"C:\\dir\\"}), "\"C:\\dir\\\"");
}

TEST(WindowsCommandLine, RefusesWhatACommandLineCannotCarry) {
  EXPECT_EQ(build_windows_command_line({}), std::nullopt);
  EXPECT_EQ(build_windows_command_line({""}), std::nullopt);
  // With no escape available in the program name, a quote inside it would end the name early.
  EXPECT_EQ(build_windows_command_line({"a\"b.exe"}), std::nullopt);
  // The explicit length keeps the embedded null, where a plain literal would stop at "a".
  EXPECT_EQ(build_windows_command_line({"ffmpeg", std::string("a\0b", 3)}), std::nullopt);
}

#ifdef _WIN32
// The system's own splitting gives back every element unchanged.
TEST(WindowsCommandLine, SystemSplitsItBack) {
  std::vector<std::string> argv = {"C:\\Program Files\\x\\prog.exe"};
  for (const auto &c : CASES) {
    argv.push_back(c.arg);
  }
  auto line = build_windows_command_line(argv);
  ASSERT_TRUE(line);
  int count = 0;
  // The result is a single block, so one LocalFree releases the array and its strings.
  wchar_t **split = ::CommandLineToArgvW(tarnquill::platform::widen(*line).c_str(), &count);
  ASSERT_NE(split, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < count; ++i) {
    back.push_back(tarnquill::platform::narrow(split[i]));
  }
  ::LocalFree(split);
  EXPECT_EQ(back, argv);
}
#endif

}  // namespace
