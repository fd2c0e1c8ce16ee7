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
#include <system_error>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/attachment.h"
#include "app/handlers.h"
#include "app/reply.h"
#include "app/upload_rules.h"
#include "app/upload_writer.h"
#include "converter/locator.h"
#include "converter/log_paths.h"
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
constexpr const char *BODY_UNREADABLE = "업로드를 끝까지 받지 못했습니다. 다시 시도해 주세요.";
constexpr const char *FORM_UNREADABLE = "업로드한 내용을 읽을 수 없습니다.";
constexpr const char *DISK_FULL = "디스크 공간이 부족해 파일을 저장할 수 없습니다.";
constexpr const char *TEMP_NOT_WRITABLE = "임시 폴더에 파일을 만들 수 없습니다.";
constexpr const char *TEMP_WRITE_FAILED = "업로드한 파일을 임시 폴더에 저장할 수 없습니다.";
constexpr const char *OUTPUT_UNREADABLE = "변환된 파일을 읽을 수 없습니다.";
constexpr const char *SYSTEM_FAILURE = "시스템 오류로 변환하지 못했습니다.";
constexpr const char *NOT_STARTED = "ffmpeg 프로그램을 실행할 수 없습니다.";
constexpr const char *UNKNOWN_FAILURE = "알 수 없는 오류로 변환하지 못했습니다. 다시 시도해 주세요.";

// A system error as the user reads it: what happened in Korean, then the
// system's own text.
std::string system_failure(const std::system_error &e, const char *doing) {
  return std::string(platform::is_disk_full(e.code()) ? DISK_FULL : doing) + " (" + e.what() +
         ")";
}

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

// One conversion request, from its accepted head to its reply. The clean-up
// runs once, on every way out: the gate is freed first, then the conversion
// deletes whichever of its temporary files exist.
class ConvertUpload final : public http::Upload, private http::PartReceiver {
 public:
  ConvertUpload(App &app, const http::Request &req, std::shared_ptr<Conversion> conversion,
                std::string ffmpeg)
      : app_(app), conversion_(std::move(conversion)), ffmpeg_(std::move(ffmpeg)) {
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

  void on_begin(std::function<void()> resume) override {
    resume_ = std::move(resume);
    app_.gate().receiving(conversion_);
  }

  std::variant<Flow, http::Response> on_data(std::string_view bytes) override {
    conversion_->add_uploaded(bytes.size());
    received_ = true;
    if (form_without_boundary_) return finish_with(form_unreadable());
    if (!parser_ || parser_->done()) return Flow::more;  // not a form, or past its end
    if (writer_) {
      if (auto failed = writer_->failure()) refuse_early(error_reply(500, *failed));
    }
    behind_ = false;
    const bool ok = !early_ && parser_->feed(bytes);
    if (early_) return finish_with(std::move(*early_));
    if (!ok) return finish_with(form_unreadable());
    return behind_ ? Flow::wait : Flow::more;
  }

  http::Response on_complete() override {
    auto res = reply();
    // The program is ending: the stopped conversion's request gets no answer.
    if (app_.stopping()) return http::Response::none();
    return res;
  }

  http::Response reply() {
    try {
      return convert();
    } catch (const converter::ConversionTimeout &) {
      return finish_with(error_reply(500, TIMED_OUT));
    } catch (const converter::ConversionError &e) {
      return finish_with(error_reply(500, shown_log(e.text()), e.explanation(), e.retry()));
    } catch (const converter::ProcessStartError &e) {
      return finish_with(error_reply(500, std::string(NOT_STARTED) + " (" + e.what() + ")"));
    } catch (const std::system_error &e) {
      return finish_with(error_reply(500, system_failure(e, SYSTEM_FAILURE)));
    } catch (const std::exception &e) {
      return finish_with(error_reply(500, e.what()));
    } catch (...) {
      return finish_with(error_reply(500, UNKNOWN_FAILURE));
    }
  }

  http::Response on_stalled() override {
    auto res = error_reply(500, BODY_UNREADABLE);
    res.close = true;
    return finish_with(std::move(res));
  }

  // The server closes the connection after this: from then on the next
  // request waits for this one's clean-up rather than being refused.
  void on_gone() override {
    app_.gate().ending(conversion_);
    conversion_->stop().request_stop();
  }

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
      // Another name would not make it a video.
      if (!allowed_file(filename_)) return refuse_early(error_reply(400, FORMATS, {}, false));
      try {
        input_path_ = conversion_->create(Conversion::File::input, app_.settings().temp_dir,
                                          input_suffix(filename_));
        writer_ = std::make_unique<UploadWriter>(
            [conversion = conversion_.get()](std::string_view bytes) {
              try {
                conversion->write_input(bytes.data(), bytes.size());
              } catch (const std::system_error &e) {
                throw std::runtime_error(system_failure(e, TEMP_WRITE_FAILED));
              }
            },
            resume_);
        sink_ = Sink::File;
      } catch (const std::system_error &e) {
        refuse_early(error_reply(500, system_failure(e, TEMP_NOT_WRITABLE)));
      }
      return;
    }
    // A part with a file name is an upload, not a text field.
    if (head.filename && !head.filename->empty()) return;
    OptionField *field = head.name == "output_format"   ? &output_format_
                         : head.name == "quality"       ? &quality_
                         : head.name == "audio_bitrate" ? &audio_bitrate_
                         : head.name == "max_size"      ? &max_size_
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
      // Written on the writer's thread; when it is behind, the socket waits.
      if (!writer_->write(data)) behind_ = true;
    }
  }

  void on_part_end() override { sink_ = Sink::None; }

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
    const auto max_size = normalise_max_size(max_size_.sent());
    const auto names = split_name(filename_);

    if (writer_) writer_->finish();
    writer_.reset();
    try {
      output_path_ = conversion_->create(Conversion::File::output, app_.settings().temp_dir,
                                         suffix_out(output_format));
    } catch (const std::system_error &e) {
      return finish_with(error_reply(500, system_failure(e, TEMP_NOT_WRITABLE)));
    }
    output_name_ = download_name(names.base_name, output_format);
    conversion_->close_files();

    conversion_->set_phase(Phase::convert);
    converter::ConversionControl control;
    control.limit = app_.settings().conversion_limit;
    control.stop = conversion_->stop().get_token();
    control.memory_limit = app_.settings().conversion_memory;
    control.on_progress = [conversion = conversion_](const converter::ConversionProgress &p) {
      conversion->set_ffmpeg(p);
    };
    // The segments' files: the conversion deletes them with its own two, and
    // their paths are hidden from the log as the output's is.
    control.on_temp_file = [this](const std::string &path) {
      conversion_->add_file(path);
      extra_paths_.push_back(path);
    };
    control.on_note = [conversion = conversion_](const std::string &note) {
      conversion->add_note(note);
    };
    // The ffmpeg the probe found working: an earlier candidate that did not
    // answer is passed over here too.
    converter::convert_video_with(
        ffmpeg_,
        converter::ConversionRequest{input_path_, output_path_,
                                     converter::format_from_text(output_format), quality,
                                     audio_bitrate, max_size},
        control);

    http::Response res;
    res.status = 200;
    res.set_header("Content-Type", mimetype_for(output_format));
    res.set_header("Content-Disposition", attachment_disposition(output_name_));
    if (const auto notes = conversion_->notes(); !notes.empty()) {
      res.set_header(NOTE_HEADER, note_header_value(notes));
      // A page from another origin may read it too, as it reads the name.
      res.set_header("Access-Control-Expose-Headers", NOTE_HEADER);
    }
    // Opened before the clean-up, its name already gone: the download is read
    // from the open file, and nothing is left behind however the sending ends.
    try {
      res.file = conversion_->take_output();
    } catch (const std::system_error &e) {
      return finish_with(error_reply(500, system_failure(e, OUTPUT_UNREADABLE)));
    }
    conversion_->set_output_size(res.file->size());
    conversion_->set_phase(Phase::send);
    res.on_sent = [conversion = conversion_](std::uint64_t sent) { conversion->set_sent(sent); };
    res.on_done = [conversion = conversion_, &gate = app_.gate()](bool) {
      gate.finished(conversion);
    };
    cleanup(true);
    return res;
  }

  // ffmpeg names its files by their temporary paths; the user knows the
  // upload's own name and the download's.
  std::string shown_log(const std::string &log) const {
    std::vector<std::pair<std::string, std::string>> names;
    if (!input_path_.empty()) names.emplace_back(input_path_, filename_);
    if (!output_path_.empty()) names.emplace_back(output_path_, output_name_);
    for (const auto &path : extra_paths_) names.emplace_back(path, output_name_);
    return converter::hide_paths(log, names);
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
    writer_.reset();
    conversion_->remove_files();
  }

  enum class Sink { None, File, Field };

  App &app_;
  std::shared_ptr<Conversion> conversion_;
  const std::string ffmpeg_;
  std::optional<http::MultipartParser> parser_;
  bool received_ = false;
  bool form_without_boundary_ = false;
  bool done_ = false;
  std::optional<http::Response> early_;

  bool has_file_ = false;
  std::string filename_;
  OptionField output_format_, quality_, audio_bitrate_, max_size_;
  Sink sink_ = Sink::None;
  OptionField *field_ = nullptr;
  std::string input_path_, output_path_, output_name_;
  std::vector<std::string> extra_paths_;
  std::function<void()> resume_;
  // Writes through conversion_, so it goes first.
  std::unique_ptr<UploadWriter> writer_;
  bool behind_ = false;
};

}  // namespace

std::variant<http::Response, std::unique_ptr<http::Upload>> api_convert(App &app,
                                                                         const http::Request &req) {
  auto ffmpeg = app.probe().choose();
  if (!ffmpeg.available) return error_reply(500, FFMPEG_MISSING);
  auto conversion = app.gate().try_enter(req.content_length);
  if (!conversion) return error_reply(429, BUSY);
  return std::make_unique<ConvertUpload>(app, req, std::move(conversion), std::move(ffmpeg.path));
}

}  // namespace tarnquill::app
