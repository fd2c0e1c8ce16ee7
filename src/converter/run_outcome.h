#pragma once
// How one ffmpeg run ended, and the conversion's error for it: written once
// for every run a conversion makes.

#include <cstdint>
#include <string>
#include <system_error>

#include "converter/transcode.h"
#include "platform/process.h"

namespace tarnquill::converter {

// The ways a run can end, in the order that tells the user most where several
// runs of one conversion end at once: a child that could not start, the
// limit, a failure of ffmpeg's own, then a child ended by the stop.
enum class RunEnd { not_started, timed_out, failed, stopped, succeeded };

RunEnd run_end(const std::error_code &start_error, const platform::ProcessResult &result);

// ffmpeg's text as the user sees it: bytes that are not UTF-8 replaced, line
// ends as LF (ffmpeg.exe writes CRLF).
std::string ffmpeg_text(std::string bytes);

// The text shown for a failed run: standard error, else standard output, else
// a fixed message. Whole and untrimmed: a lone line break counts as text.
std::string failure_text(platform::ProcessResult &result);

// Whether a run that failed did so for want of memory under the bound
// `memory_limit` (zero for none): the system says so, or ffmpeg's log tells
// of a failed allocation.
bool ran_out_of_memory(const platform::ProcessResult &result, std::uint64_t memory_limit);

// The error of a run that ended with a failure: ffmpeg's log, explained by the
// memory bound `memory_limit` (zero for none) where it tells of a failed
// allocation, else by explain with what is known of the input at `input_path`
// (its extension and size; nothing when empty).
ConversionError run_failure(platform::ProcessResult &result, std::uint64_t memory_limit,
                            const std::string &input_path = {});

// Throws what a run that did not succeed means for the conversion:
// ProcessStartError, ConversionTimeout, run_failure, or ConversionError with
// CONVERSION_CANCELLED. Nothing for a run that succeeded.
void throw_unless_succeeded(const std::error_code &start_error,
                            platform::ProcessResult &result, std::uint64_t memory_limit);

}  // namespace tarnquill::converter
