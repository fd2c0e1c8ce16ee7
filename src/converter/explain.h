#pragma once
// Korean explanations of ffmpeg's common failures, for people who cannot read
// its log.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnquill::converter {

// What a failure means to the user: a sentence that says what happened and what
// to do (empty when the log shows none of the known failures), and whether
// trying the same file again can help.
struct Explanation {
  std::string text;
  bool retry = true;
};

// What is known of the input besides the log.
struct InputFacts {
  std::string extension;             // the upload's, lower case with its dot (".mp4"), or empty
  std::optional<std::uintmax_t> size;  // bytes, where it could be read
  // The reader the file's first bytes call for, as sniffed_format names it:
  // for an ffmpeg whose refusal names none (7.0 and later say "[in#0 @ ...]").
  std::string sniffed;
};

// The name ffmpeg gives the reader of a file that begins with `head` (its
// first 16 bytes or fewer), for the kinds an upload that is no video most
// often is: "png_pipe", "jpeg_pipe", "gif", "webp_pipe", "mp3", "flac", "wav",
// "hls" or "concat"; empty for any other.
std::string sniffed_format(std::string_view head);

// The explanation of a failed run, chosen from ffmpeg's log and the input.
Explanation explain(std::string_view log, const InputFacts &input = {});

// The text alone, for a log without facts about the input.
std::string explain_failure(std::string_view log);

// The demuxer ffmpeg named when it refused the input for not being one of the
// allowed formats: "png_pipe" of "[png_pipe @ 0x55..] Format not on whitelist
// '...'", the first of its names ("hls" of "hls,applehttp"); empty when the
// log holds no such refusal or names none.
std::string refused_format(std::string_view log);

// The explanation of an input that holds neither video nor sound.
inline constexpr const char *NO_MEDIA_EXPLANATION =
    "이 파일에는 변환할 영상이나 소리가 없습니다 (자막이나 첨부 파일만 있습니다). 영상이 든 "
    "파일을 넣어 주세요.";

// The explanation of an upload of no bytes at all.
inline constexpr const char *EMPTY_FILE_EXPLANATION =
    "빈 파일입니다 (0바이트). 파일을 끝까지 다 내려받았는지, 올바른 파일을 골랐는지 확인해 "
    "주세요.";

}  // namespace tarnquill::converter
