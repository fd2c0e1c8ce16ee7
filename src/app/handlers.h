#pragma once
// The route handlers.

#include <memory>
#include <string>
#include <variant>

#include "converter/locator.h"
#include "http/server.h"

namespace tarnquill::app {

class App;
class Gate;

// What to do when the page is missing: most often the program was started
// from inside the zip, which runs it alone from a temporary folder.
inline constexpr const char *MISSING_PAGE_ADVICE =
    "프로그램의 페이지 파일(templates\\index.html)이 없습니다. 압축 파일(zip) 안에서 바로 "
    "실행한 것 같습니다. 압축 파일 전체를 폴더에 푼 다음, 풀린 폴더에서 프로그램을 다시 "
    "실행하세요.";

// The page shown in place of the missing one, naming where the program runs.
std::string missing_page_html(const std::string &program_dir);

http::Response index(const std::string &template_dir, const std::string &program_dir);
http::Response favicon();
http::Response api_about();
// {"available": bool}; for an available ffmpeg also "version" (as it names
// itself, where it does) and "unsupported": for each output format ("mp4",
// "webm") it cannot convert to, the Korean sentence that says what it lacks.
http::Response api_check_ffmpeg(converter::SharedProbe &probe);
http::Response api_exit(App &app);
http::Response api_progress(const Gate &gate);
// The head of a conversion request: a refusal, or the receiver of its form.
std::variant<http::Response, std::unique_ptr<http::Upload>> api_convert(App &app,
                                                                         const http::Request &req);

}  // namespace tarnquill::app
