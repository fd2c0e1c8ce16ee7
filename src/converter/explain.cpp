#include "converter/explain.h"

#include <array>

namespace tarnquill::converter {

namespace {

struct Rule {
  std::string_view marker;  // a text of ffmpeg's log
  const char *explanation;
};

// The first rule whose text the log holds wins, so the more telling causes
// come first: a full disk or a lack of memory explains the lines after it.
constexpr std::array<Rule, 11> RULES = {{
    {"No space left on device",
     "디스크 공간이 부족해 변환된 파일을 쓰지 못했습니다. 임시 폴더가 있는 디스크의 공간을 "
     "확보한 뒤 다시 시도해 주세요."},
    {"Cannot allocate memory",
     "메모리가 부족해 변환하지 못했습니다. 다른 프로그램을 닫거나 더 작은 크기를 골라 다시 "
     "시도해 주세요."},
    {"Out of memory",
     "메모리가 부족해 변환하지 못했습니다. 다른 프로그램을 닫거나 더 작은 크기를 골라 다시 "
     "시도해 주세요."},
    {"not on whitelist",
     "안전을 위해 받지 않는 형식입니다. 재생 목록처럼 다른 파일을 가리키는 파일은 변환하지 "
     "않습니다. 동영상 파일 자체를 넣어 주세요."},
    // ffmpeg's guess of a format on a few bytes that looked like it: the file
    // is not that format at all, whatever else the log then says.
    {"misdetection possible",
     "동영상 파일이 아니거나 파일이 손상되었습니다. 파일을 끝까지 다 내려받았는지 확인하고 "
     "다른 파일로 다시 시도해 주세요."},
    {"moov atom not found",
     "녹화나 저장이 끝나기 전에 멈춘, 완성되지 않은 파일입니다. 녹화를 정상적으로 마친 "
     "파일이나 원본 파일로 다시 시도해 주세요."},
    {"does not contain any stream",
     "이 파일에는 변환할 영상이나 소리가 없습니다. 영상이 든 파일을 넣어 주세요."},
    {"Decoder (codec",
     "이 프로그램이 읽을 수 없는 방식으로 압축된 파일입니다. 다른 변환 프로그램에서 먼저 MP4로 "
     "바꾼 뒤 다시 시도해 주세요."},
    {"Could not find codec parameters",
     "이 프로그램이 읽을 수 없는 방식으로 압축된 파일입니다. 다른 변환 프로그램에서 먼저 MP4로 "
     "바꾼 뒤 다시 시도해 주세요."},
    {"unknown codec",
     "이 프로그램이 읽을 수 없는 방식으로 압축된 파일입니다. 다른 변환 프로그램에서 먼저 MP4로 "
     "바꾼 뒤 다시 시도해 주세요."},
    {"Invalid data found when processing input",
     "동영상 파일이 아니거나 파일이 손상되었습니다. 파일을 끝까지 다 내려받았는지 확인하고 "
     "다른 파일로 다시 시도해 주세요."},
}};

}  // namespace

std::string explain_failure(std::string_view log) {
  for (const auto &rule : RULES) {
    if (log.find(rule.marker) != std::string_view::npos) return rule.explanation;
  }
  return {};
}

}  // namespace tarnquill::converter
