#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "app/attachment.h"
#include "app/convert_testing.h"
#include "app/handlers.h"
#include "app/reply.h"
#include "app/upload_rules.h"
#include "converter/locator.h"
#include "converter/transcode.h"
#include "platform/paths.h"
#include "platform/tempfile.h"

namespace tarnquill::app {

namespace {

constexpr const char *FFMPEG_MISSING =
    "ffmpeg가 설치되어 있지 않습니다. ffmpeg를 설치한 후 다시 시도하세요.";
constexpr const char *BUSY = "다른 변환이 진행 중입니다. 잠시 후 다시 시도해주세요.";
constexpr const char *NO_FILE = "파일이 없습니다.";
constexpr const char *NO_FILENAME = "파일을 선택해주세요.";
constexpr const char *FORMATS = "지원 형식: WebM, MP4, MOV, AVI, MKV, M4V, OGV";
constexpr const char *TIMED_OUT = "변환 시간이 초과되었습니다.";
constexpr const char *BODY_UNREADABLE = "업로드를 끝까지 받지 못했습니다. 다시 시도해주세요.";

// Bytes of the upload collected before they go to the input file in one write.
constexpr std::size_t WRITE_CHUNK = 256 * 1024;

// One conversion at a time in the whole process; only ever tried, never waited for.
std::mutex _convert_lock;

std::atomic<std::int64_t> conversion_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(converter::CONVERSION_LIMIT).count()};

// A text field of the form: the first occurrence counts, and a value longer than
// any accepted one is dropped rather than buffered.
struct OptionField {
  bool seen = false;
  bool too_long = false;
  std::string value;

  void append(const char *data, std::size_t size) {
    if (too_long) return;
    if (value.size() + size > LONGEST_OPTION_VALUE) {
      too_long = true;
      value.clear();
      return;
    }
    value.append(data, size);
  }
  // What the option tables see: a dropped value is as good as none.
  std::string_view sent() const { return too_long ? std::string_view{} : value; }
};

// The parts of one request, taken as they arrive. The first "file" part goes
// straight into the input file when its name is accepted; the option fields go
// into small buffers; everything else is dropped. Nothing here throws into the
// HTTP library: a failure is kept for later and the rest of the body is still
// read, so the connection stays usable.
class UploadForm {
 public:
  explicit UploadForm(platform::TempFile &input) : input_(input) {}

  bool has_file = false;
  std::string filename;
  OptionField output_format, quality, audio_bitrate;
  std::exception_ptr create_failure;  // the input file could not be created
  std::exception_ptr save_failure;    // the upload could not be written into it

  bool on_part(const httplib::MultipartFormData &part) noexcept {
    flush();
    sink_ = Sink::None;
    if (part.name == "file") {
      if (has_file) return true;
      try {
        has_file = true;
        filename = part.filename;
        if (!filename.empty() && allowed_file(filename)) {
          input_ = platform::TempFile::create(split_name(filename).suffix_in);
          pending_.reserve(WRITE_CHUNK);
          sink_ = Sink::File;
        }
      } catch (...) {
        create_failure = std::current_exception();
      }
      return true;
    }
    // A part with a file name is an upload, not a text field.
    if (!part.filename.empty()) return true;
    OptionField *field = part.name == "output_format" ? &output_format
                         : part.name == "quality"     ? &quality
                         : part.name == "audio_bitrate" ? &audio_bitrate
                                                        : nullptr;
    if (field != nullptr && !field->seen) {
      field->seen = true;
      field_ = field;
      sink_ = Sink::Field;
    }
    return true;
  }

  bool on_data(const char *data, std::size_t size) noexcept {
    try {
      if (sink_ == Sink::Field) {
        field_->append(data, size);
      } else if (sink_ == Sink::File && !save_failure) {
        pending_.append(data, size);
        if (pending_.size() >= WRITE_CHUNK) flush();
      }
    } catch (...) {
      save_failure = std::current_exception();
    }
    return true;
  }

  // Writes what is still buffered; called when the body ends.
  void flush() noexcept {
    if (sink_ != Sink::File || pending_.empty()) return;
    if (!save_failure) {
      try {
        input_.write(pending_.data(), pending_.size());
      } catch (...) {
        save_failure = std::current_exception();
      }
    }
    pending_.clear();
  }

 private:
  enum class Sink { None, File, Field };
  platform::TempFile &input_;
  Sink sink_ = Sink::None;
  OptionField *field_ = nullptr;
  std::string pending_;
};

// Without a length or a transfer coding a request has no body; the library
// would otherwise wait for the client to close the connection.
bool has_body(const httplib::Request &req) {
  return req.has_header("Transfer-Encoding") ||
         req.get_header_value<std::uint64_t>("Content-Length") > 0;
}

// Reads the whole body through the given receivers; false when it could not be
// read to its end (the client went away, or the form is malformed).
template <typename OnPart, typename OnData>
bool read_body(const httplib::Request &req, const httplib::ContentReader &reader,
               OnPart on_part, OnData on_data) {
  if (!has_body(req)) return true;
  if (!req.is_multipart_form_data()) {
    // Not a form: read and thrown away.
    return reader([](const char *, std::size_t) { return true; });
  }
  return reader(on_part, on_data);
}

// A body left unread would be taken for the next request on this connection.
void close_after_reply(httplib::Response &res) { res.set_header("Connection", "close"); }

// The HTTP library keeps a connection open whatever the reply's headers say, and
// would read the unread rest of a body as further requests. A content provider
// that reports failure once it has written the whole reply makes the library
// end the connection right after sending it.
void end_connection_after_reply(httplib::Response &res) {
  if (res.body.empty()) return;  // never so: error replies carry their JSON
  auto body = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  auto type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.set_content_provider(
      body->size(), type,
      [body](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
        sink.write(body->data() + offset, length);
        return false;
      });
}

// Replies that are decided before the body is read: the body is still read and
// thrown away, so the client sees the reply and a kept-alive connection stays in
// step. (The reader sets a status of its own when it fails, so the reply comes
// after it.)
void reply_before_body(const httplib::Request &req, httplib::Response &res,
                       const httplib::ContentReader &reader, int status,
                       const char *message) {
  bool read = read_body(
      req, reader, [](const httplib::MultipartFormData &) { return true; },
      [](const char *, std::size_t) { return true; });
  if (!read) close_after_reply(res);
  error_reply(res, status, message);
}

// The clean-up of the guarded region. Its destructor runs once on every way out,
// after the reply is built and before the library sends it: the gate is
// released first, then whichever temporary files exist are deleted.
struct Cleanup {
  explicit Cleanup(std::unique_lock<std::mutex> held) : gate(std::move(held)) {}
  Cleanup(const Cleanup &) = delete;
  Cleanup &operator=(const Cleanup &) = delete;
  ~Cleanup() {
    if (gate.owns_lock()) gate.unlock();
    tmp_input.remove();
    tmp_output.remove();
  }

  std::unique_lock<std::mutex> gate;
  platform::TempFile tmp_input;
  platform::TempFile tmp_output;
};

// The whole file as bytes, read once into the string that becomes the reply.
std::string read_whole_file(const std::string &path) {
  const auto file = platform::to_fs_path(path);
  const auto size = std::filesystem::file_size(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "변환된 파일을 열 수 없습니다");
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::uintmax_t>(in.gcount()) != size) {
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "변환된 파일을 읽을 수 없습니다");
  }
  return bytes;
}

void success_reply(httplib::Response &res, std::string bytes, const std::string &name,
                   const std::string &mimetype) {
  auto disposition = attachment_disposition(name);
  res.status = 200;
  res.set_header("Content-Disposition", disposition);
  res.set_header("Content-Type", mimetype);
  res.body = std::move(bytes);
}

// The guarded region after the gate: validate, save, convert, read back.
void convert_upload(const httplib::Request &req, httplib::Response &res,
                    const httplib::ContentReader &reader, Cleanup &request) {
  UploadForm form(request.tmp_input);
  bool read = read_body(
      req, reader,
      [&form](const httplib::MultipartFormData &part) { return form.on_part(part); },
      [&form](const char *data, std::size_t size) { return form.on_data(data, size); });
  form.flush();
  if (!read) {
    close_after_reply(res);
    throw std::runtime_error(BODY_UNREADABLE);
  }

  if (!form.has_file) return error_reply(res, 400, NO_FILE);
  if (form.filename.empty()) return error_reply(res, 400, NO_FILENAME);
  if (!allowed_file(form.filename)) return error_reply(res, 400, FORMATS);

  const auto output_format = normalise_output_format(form.output_format.sent());
  const auto quality = crf_for(output_format, normalise_quality(form.quality.sent()));
  const auto audio_bitrate = normalise_audio_bitrate(form.audio_bitrate.sent());
  const auto names = split_name(form.filename);

  // The input file was created when the file part arrived; the output file can
  // only be named once the whole form, with its format, is in.
  if (form.create_failure) std::rethrow_exception(form.create_failure);
  request.tmp_output = platform::TempFile::create(suffix_out(output_format));
  request.tmp_input.close();
  request.tmp_output.close();
  if (form.save_failure) std::rethrow_exception(form.save_failure);

  converter::convert_video(converter::current_locator_inputs(), request.tmp_input.path(),
                           request.tmp_output.path(), output_format, quality, audio_bitrate,
                           {std::chrono::milliseconds(conversion_limit_ms.load()), {}, {}});

  const auto name = download_name(names.base_name, output_format);
  const auto mimetype = mimetype_for(output_format);
  success_reply(res, read_whole_file(request.tmp_output.path()), name, mimetype);
}

// An error reply in place of whatever the failed step had begun.
void failure_reply(httplib::Response &res, const std::string &message) {
  res.body.clear();
  res.headers.erase("Content-Disposition");
  res.headers.erase("Content-Type");
  error_reply(res, 500, message);
}

void answer_convert(const httplib::Request &req, httplib::Response &res,
                    const httplib::ContentReader &content_reader) {
  if (!converter::check_ffmpeg()) {
    return reply_before_body(req, res, content_reader, 500, FFMPEG_MISSING);
  }
  std::unique_lock<std::mutex> gate(_convert_lock, std::try_to_lock);
  if (!gate.owns_lock()) {
    return reply_before_body(req, res, content_reader, 429, BUSY);
  }

  // Declared before the attempt, so every reply below, a failure's included, is
  // built before the clean-up runs.
  Cleanup request(std::move(gate));
  try {
    convert_upload(req, res, content_reader, request);
  } catch (const converter::ConversionTimeout &) {
    failure_reply(res, TIMED_OUT);
  } catch (const converter::ConversionError &e) {
    failure_reply(res, e.what());
  } catch (const std::exception &e) {
    failure_reply(res, e.what());
  } catch (...) {
    failure_reply(res, "");
  }
}

}  // namespace

void api_convert(const httplib::Request &req, httplib::Response &res,
                 const httplib::ContentReader &content_reader) {
  answer_convert(req, res, content_reader);
  if (res.get_header_value("Connection") == "close") end_connection_after_reply(res);
}

namespace testing {

void set_conversion_limit(std::chrono::milliseconds limit) {
  conversion_limit_ms.store(limit.count());
}

}  // namespace testing

}  // namespace tarnquill::app
