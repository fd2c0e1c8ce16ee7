// POST /api/convert: the probe and the gate on the request's head, then the form
// taken as it arrives (the file straight into the input file), then ffmpeg on a
// worker thread, then the download sent from the output file.

#include <cctype>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/attachment.h"
#include "app/handlers.h"
#include "app/reply.h"
#include "app/upload_rules.h"
#include "converter/locator.h"
#include "converter/transcode.h"
#include "http/multipart.h"
#include "platform/tempfile.h"
#include "text/ascii.h"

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
constexpr const char *FORM_UNREADABLE = "업로드한 내용을 읽을 수 없습니다.";

// Bytes of the upload collected before they go to the input file in one write.
constexpr std::size_t WRITE_CHUNK = 1024 * 1024;

// The rest of an unreadable form may hold anything, so the connection ends.
http::Response form_unreadable() {
  auto res = error_reply(500, FORM_UNREADABLE);
  res.close = true;
  return res;
}

// A text field of the form: the first occurrence counts, and a value longer than
// any accepted one is dropped rather than buffered.
struct OptionField {
  bool seen = false;
  bool too_long = false;
  std::string value;

  void append(std::string_view data) {
    if (too_long) return;
    if (value.size() + data.size() > LONGEST_OPTION_VALUE) {
      too_long = true;
      value.clear();
      return;
    }
    value.append(data);
  }
  // What the option tables see: a dropped value is as good as none.
  std::string_view sent() const { return too_long ? std::string_view{} : value; }
};

// True when the media type is multipart/form-data, whatever its parameters.
bool is_form_type(std::string_view content_type) {
  const auto type = text::trim_blanks(content_type.substr(0, content_type.find(';')));
  return text::iequals(type, "multipart/form-data");
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One conversion request, from its accepted head to its reply. The clean-up
// runs once, on every way out: the gate is freed first, then whichever
// temporary files exist are deleted.
class ConvertUpload final : public http::Upload, private http::PartReceiver {
 public:
  ConvertUpload(App &app, const http::Request &req, std::shared_ptr<Conversion> conversion)
      : app_(app), conversion_(std::move(conversion)) {
    const auto type = req.header("Content-Type");
    if (auto boundary = http::form_boundary(type)) {
      parser_.emplace(*boundary, static_cast<http::PartReceiver &>(*this));
    } else {
      // A form without a usable boundary cannot be read; any other body
      // simply holds no file.
      form_without_boundary_ = is_form_type(type);
    }
  }

  ~ConvertUpload() override { cleanup(false); }

  std::optional<http::Response> on_data(std::string_view bytes) override {
    conversion_->add_uploaded(bytes.size());
    received_ = true;
    if (form_without_boundary_) return finish_with(form_unreadable());
    if (!parser_ || parser_->done()) return std::nullopt;  // not a form, or past its end
    const bool ok = parser_->feed(bytes);
    if (early_) return finish_with(std::move(*early_));
    if (!ok) return finish_with(form_unreadable());
    return std::nullopt;
  }

  http::Response on_complete() override {
    auto res = reply();
    // The program is ending: the stopped conversion's request gets no answer.
    while (app_.stopping()) std::this_thread::sleep_for(std::chrono::seconds(1));
    return res;
  }

  http::Response reply() {
    try {
      return convert();
    } catch (const converter::ConversionTimeout &) {
      return finish_with(error_reply(500, TIMED_OUT));
    } catch (const converter::ConversionError &e) {
      return finish_with(error_reply(500, shown_log(e.text()), e.explanation()));
    } catch (const std::exception &e) {
      return finish_with(error_reply(500, e.what()));
    } catch (...) {
      return finish_with(error_reply(500, ""));
    }
  }

  http::Response on_stalled() override {
    auto res = error_reply(500, BODY_UNREADABLE);
    res.close = true;
    return finish_with(std::move(res));
  }

  void on_gone() override { conversion_->stop().request_stop(); }

 private:
  // --- The form, part by part ------------------------------------------------

  void on_part_begin(const http::PartHead &head) override {
    sink_ = Sink::None;
    if (early_) return;
    if (head.name == "file") {
      if (has_file_) return;
      has_file_ = true;
      filename_ = head.filename.value_or("");
      // The name decides at once: a refused upload is not read any further.
      if (filename_.empty()) return refuse_early(error_reply(400, NO_FILENAME));
      if (!allowed_file(filename_)) return refuse_early(error_reply(400, FORMATS));
      try {
        tmp_input_ = platform::TempFile::create(app_.settings().temp_dir,
                                                split_name(filename_).suffix_in);
        conversion_->add_file(tmp_input_.path());
        pending_.reserve(WRITE_CHUNK);
        sink_ = Sink::File;
      } catch (const std::exception &e) {
        refuse_early(error_reply(500, e.what()));
      }
      return;
    }
    // A part with a file name is an upload, not a text field.
    if (head.filename && !head.filename->empty()) return;
    OptionField *field = head.name == "output_format"   ? &output_format_
                         : head.name == "quality"       ? &quality_
                         : head.name == "audio_bitrate" ? &audio_bitrate_
                                                        : nullptr;
    if (field != nullptr && !field->seen) {
      field->seen = true;
      field_ = field;
      sink_ = Sink::Field;
    }
  }

  void on_part_data(std::string_view data) override {
    if (sink_ == Sink::Field) {
      field_->append(data);
    } else if (sink_ == Sink::File) {
      pending_.append(data);
      if (pending_.size() >= WRITE_CHUNK) flush();
    }
  }

  void on_part_end() override {
    if (sink_ == Sink::File) flush();
    sink_ = Sink::None;
  }

  void flush() {
    if (pending_.empty()) return;
    try {
      tmp_input_.write(pending_.data(), pending_.size());
    } catch (const std::exception &e) {
      sink_ = Sink::None;
      refuse_early(error_reply(500, e.what()));
    }
    pending_.clear();
  }

  void refuse_early(http::Response res) {
    if (!early_) early_ = std::move(res);
    sink_ = Sink::None;
  }

  // --- The conversion --------------------------------------------------------

  http::Response convert() {
    if (!received_ || !parser_) return finish_with(error_reply(400, NO_FILE));
    if (!parser_->finish()) return finish_with(form_unreadable());
    if (early_) return finish_with(std::move(*early_));
    if (!has_file_) return finish_with(error_reply(400, NO_FILE));

    const auto output_format = normalise_output_format(output_format_.sent());
    const auto quality = crf_for(output_format, normalise_quality(quality_.sent()));
    const auto audio_bitrate = normalise_audio_bitrate(audio_bitrate_.sent());
    const auto names = split_name(filename_);

    tmp_output_ = platform::TempFile::create(app_.settings().temp_dir, suffix_out(output_format));
    conversion_->add_file(tmp_output_.path());
    tmp_input_.close();
    tmp_output_.close();

    conversion_->set_phase(Phase::convert);
    converter::ConversionControl control;
    control.limit = app_.settings().conversion_limit;
    control.stop = conversion_->stop().get_token();
    control.on_progress = [conversion = conversion_](const converter::ConversionProgress &p) {
      conversion->set_ffmpeg(p);
    };
    control.on_temp_file = [conversion = conversion_](const std::string &path) {
      conversion->add_file(path);
    };
    converter::convert_video(app_.settings().locator, tmp_input_.path(), tmp_output_.path(),
                             output_format, quality, audio_bitrate, control);

    http::Response res;
    res.status = 200;
    res.set_header("Content-Type", mimetype_for(output_format));
    res.set_header("Content-Disposition",
                   attachment_disposition(download_name(names.base_name, output_format)));
    // Opened before the clean-up, its name already gone: the download is read
    // from the open file, and nothing is left behind however the sending ends.
    res.file = tmp_output_.open_and_unlink();
    conversion_->set_output_size(res.file->size());
    conversion_->set_phase(Phase::send);
    res.on_sent = [conversion = conversion_](std::uint64_t sent) { conversion->set_sent(sent); };
    res.on_done = [conversion = conversion_, &gate = app_.gate()](bool) {
      gate.finished(conversion);
    };
    cleanup(true);
    return res;
  }

  // ffmpeg names its input by the temporary path; the user knows the upload's
  // own name.
  std::string shown_log(const std::string &log) const {
    if (!tmp_input_.created() || filename_.empty()) return log;
    return replace_all(log, tmp_input_.path(), filename_);
  }

  // Every reply of the request: built first, then the clean-up.
  http::Response finish_with(http::Response res) {
    cleanup(false);
    return res;
  }

  void cleanup(bool download) {
    if (done_) return;
    done_ = true;
    app_.gate().leave(conversion_, download);
    tmp_input_.remove();
    tmp_output_.remove();
  }

  enum class Sink { None, File, Field };

  App &app_;
  std::shared_ptr<Conversion> conversion_;
  std::optional<http::MultipartParser> parser_;
  bool received_ = false;
  bool form_without_boundary_ = false;
  bool done_ = false;
  std::optional<http::Response> early_;

  bool has_file_ = false;
  std::string filename_;
  OptionField output_format_, quality_, audio_bitrate_;
  Sink sink_ = Sink::None;
  OptionField *field_ = nullptr;
  std::string pending_;
  platform::TempFile tmp_input_, tmp_output_;
};

}  // namespace

std::variant<http::Response, std::unique_ptr<http::Upload>> api_convert(App &app,
                                                                         const http::Request &req) {
  if (!converter::check_ffmpeg(app.settings().locator)) return error_reply(500, FFMPEG_MISSING);
  auto conversion = app.gate().try_enter(req.content_length);
  if (!conversion) return error_reply(429, BUSY);
  return std::make_unique<ConvertUpload>(app, req, std::move(conversion));
}

}  // namespace tarnquill::app
