/*
 * Sorts a finished ffmpeg run into one ending and turns a bad one into the exception the
 * conversion reports. throw_unless_succeeded switches on run_end, and a failure goes on to
 * run_failure, which pairs the cleaned log with an explanation. The captured output is moved out
 * of the ProcessResult on the way, so anything that searches it has to run first.
 */
#include "converter/run_outcome.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include "converter/explain.h"
#include "platform/paths.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace tarnquill::converter {

RunEnd run_end(const std::error_code &start_error, const platform::ProcessResult &result) {
  if (start_error) return RunEnd::not_started;
  // A killed child's status is the kill's, not ffmpeg's.
  if (result.timed_out) return RunEnd::timed_out;
  // Tested before the exit status, so that a stopped child with a nonzero status is not reported
  // as a failure.
  if (result.cancelled) return RunEnd::stopped;
  if (result.exit_status != 0) return RunEnd::failed;
  return RunEnd::succeeded;
}

std::string ffmpeg_text(std::string bytes) {
  auto text = text::replace_invalid_utf8(std::move(bytes));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone or final
    // CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string failure_text(platform::ProcessResult &result) {
  if (!result.std_err.empty()) return ffmpeg_text(std::move(result.std_err));
  if (!result.std_out.empty()) return ffmpeg_text(std::move(result.std_out));
  return "ffmpeg 변환 실패";
}

bool ran_out_of_memory(const platform::ProcessResult &result, std::uint64_t memory_limit) {
  // Without a bound, a failed allocation is left for explain to interpret.
  if (memory_limit == 0 || result.exit_status == 0) return false;
  return result.memory_limit_reached || log_tells_of_failed_allocation(result.std_err) ||
         log_tells_of_failed_allocation(result.std_out);
}

namespace {

// The upload's extension and size, as the failure's explanation names them.
InputFacts input_facts(const std::string &input_path) {
  InputFacts facts;
  if (input_path.empty()) return facts;
  const auto path = platform::to_fs_path(input_path);
  facts.extension = text::ascii_lower(platform::from_fs_path(path.extension()));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A failed size query leaves the size unset instead of failing the report.
  if (!ec) facts.size = size;
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  // gcount limits the view to the bytes read: 5 for a 5-byte file, 0 if it did not open.
  facts.sniffed = sniffed_format(std::string_view(head, static_cast<std::size_t>(in.gcount())));
  return facts;
}

}  // namespace

ConversionError run_failure(platform::ProcessResult &result, std::uint64_t memory_limit,
                            const std::string &input_path) {
  // Must precede failure_text, which moves away the streams searched here.
  const bool memory = ran_out_of_memory(result, memory_limit);
  auto text = failure_text(result);
  // The bound this program set explains a failed allocation best; the same
  // file meets the same bound again.
  if (memory) return ConversionError(std::move(text), MEMORY_LIMIT_EXPLANATION, false);
  auto explanation = explain(text, input_facts(input_path));
  return ConversionError(std::move(text), std::move(explanation.text), explanation.retry);
}

void throw_unless_succeeded(const std::error_code &start_error,
                            platform::ProcessResult &result, std::uint64_t memory_limit) {
  switch (run_end(start_error, result)) {
    case RunEnd::not_started: throw ProcessStartError(start_error.message());
    case RunEnd::timed_out: throw ConversionTimeout();
    case RunEnd::stopped: throw ConversionError(CONVERSION_CANCELLED);
    // No input path is passed, so the explanation rests on the log alone.
    case RunEnd::failed: throw run_failure(result, memory_limit);
    case RunEnd::succeeded: return;
  }
}

}  // namespace tarnquill::converter
