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

http::Response index(const std::string &template_dir);
http::Response favicon();
http::Response api_about();
// {"available": bool}; for an available ffmpeg also "version" (as it names
// itself, where it does) and "unsupported": for each output format ("mp4",
// "webm") it cannot convert to, the Korean sentence that says what it lacks.
http::Response api_check_ffmpeg(converter::SharedProbe &probe,
                                const converter::LocatorInputs &locator);
http::Response api_exit(App &app);
http::Response api_progress(const Gate &gate);
// The head of a conversion request: a refusal, or the receiver of its form.
std::variant<http::Response, std::unique_ptr<http::Upload>> api_convert(App &app,
                                                                         const http::Request &req);

}  // namespace tarnquill::app
