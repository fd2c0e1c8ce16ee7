#pragma once
// Korean explanations of ffmpeg's common failures, for people who cannot read
// its log.

#include <string>
#include <string_view>

namespace tarnquill::converter {

// A sentence that says what happened and what to do, chosen from ffmpeg's log;
// empty when the log shows none of the known failures.
std::string explain_failure(std::string_view log);

// The explanation of an input that holds neither video nor sound.
inline constexpr const char *NO_MEDIA_EXPLANATION =
    "이 파일에는 변환할 영상이나 소리가 없습니다 (자막이나 첨부 파일만 있습니다). 영상이 든 "
    "파일을 넣어 주세요.";

}  // namespace tarnquill::converter
