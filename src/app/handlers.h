#pragma once
// The route handlers.

#include <string>

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace tarnquill::app {

void index(const std::string &template_dir, httplib::Response &res);
void favicon(httplib::Response &res);
void api_check_ffmpeg(httplib::Response &res);
void api_exit(httplib::Response &res);
void api_convert(const httplib::Request &req, httplib::Response &res,
                 const httplib::ContentReader &content_reader);

}  // namespace tarnquill::app
