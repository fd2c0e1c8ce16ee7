#pragma once
// multipart/form-data, parsed as a stream: the body may arrive in pieces of any
// size, and a part's content is handed on as views into the pieces, so a file's
// bytes are copied only once, by the receiver.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnquill::http {

// The head of one part, from its Content-Disposition (and Content-Type) line.
struct PartHead {
  std::string name;                     // the "name" parameter; empty when missing
  std::optional<std::string> filename;  // the "filename" parameter, when present (may be empty)
  std::string content_type;             // empty when the part has none
};

// What the parser calls, in body order: begin, data (any number of times), end,
// for every part. Calls stop once the body is found malformed.
class PartReceiver {
 public:
  virtual ~PartReceiver() = default;
  virtual void on_part_begin(const PartHead &head) = 0;
  // A piece of the current part's content; valid only during the call.
  virtual void on_part_data(std::string_view data) = 0;
  virtual void on_part_end() = 0;
};

// Limits of one body; beyond them the body counts as malformed.
inline constexpr std::size_t MAX_PART_HEAD = 16 * 1024;  // one part's header lines
inline constexpr std::size_t MAX_PARTS = 1000;

class MultipartParser {
 public:
  // `boundary` as given in the Content-Type (without the leading "--").
  MultipartParser(std::string boundary, PartReceiver &receiver);
  ~MultipartParser();
  MultipartParser(const MultipartParser &) = delete;
  MultipartParser &operator=(const MultipartParser &) = delete;

  // The next bytes of the body. Returns false once the body is malformed; later
  // calls then do nothing and return false.
  bool feed(std::string_view bytes);
  // True once the closing boundary has been read (bytes after it are ignored).
  bool done() const;
  // The body has ended: true when it was a whole form (closing boundary seen,
  // nothing malformed).
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The boundary parameter of a multipart/form-data Content-Type (quoted or
// not), or nothing when the type is another one or names no usable boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

}  // namespace tarnquill::http
