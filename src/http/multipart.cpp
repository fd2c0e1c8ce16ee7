#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "text/ascii.h"

#if defined(_WIN32) && defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnquill::http {

namespace {

using text::iequals;
using text::trim_blanks;

constexpr std::size_t MAX_BOUNDARY = 70;
// Blanks allowed between a boundary and its line end; after a longer run the
// line is taken as content, like any other look-alike of a delimiter.
constexpr std::size_t MAX_PADDING = 256;

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_tchar(char c) {
  return is_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The characters a boundary may hold; a blank, but not at its end.
bool is_bchar(char c) {
  return is_alnum(c) || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool valid_boundary(std::string_view boundary) {
  return !boundary.empty() && boundary.size() <= MAX_BOUNDARY && boundary.back() != ' ' &&
         std::all_of(boundary.begin(), boundary.end(), is_bchar);
}

struct Parameter {
  std::string name;  // lower case
  std::string value;
};

// A header value of the form `token *( ";" name "=" value )`, as Content-Type
// and Content-Disposition have it.
struct HeaderValue {
  std::string_view token;
  std::vector<Parameter> parameters;
};

// Values are tokens or quoted strings. Inside quotes a backslash escapes only a
// quote or a backslash: browsers send file names with backslashes unescaped
// (Windows paths), and those stay as they were sent. A parameter named twice
// makes the value unreadable, so no reader of it can take the other one.
std::optional<HeaderValue> parse_header_value(std::string_view text) {
  HeaderValue out;
  std::size_t pos = 0;
  auto skip_blanks = [&] {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
  };
  auto read_token = [&](bool slash) {
    auto start = pos;
    while (pos < text.size() && (is_tchar(text[pos]) || (slash && text[pos] == '/'))) ++pos;
    return text.substr(start, pos - start);
  };

  skip_blanks();
  out.token = read_token(true);
  if (out.token.empty()) return std::nullopt;
  for (;;) {
    skip_blanks();
    if (pos == text.size()) break;
    if (text[pos] != ';') return std::nullopt;
    ++pos;
    skip_blanks();
    if (pos == text.size() || text[pos] == ';') continue;
    Parameter parameter;
    auto name = read_token(false);
    if (name.empty()) return std::nullopt;
    std::transform(name.begin(), name.end(), std::back_inserter(parameter.name),
                   [](char c) { return text::ascii_lower(c); });
    skip_blanks();
    if (pos == text.size() || text[pos] != '=') return std::nullopt;
    ++pos;
    skip_blanks();
    if (pos < text.size() && text[pos] == '"') {
      for (++pos;; ++pos) {
        if (pos == text.size()) return std::nullopt;
        char c = text[pos];
        if (c == '"') break;
        if (c == '\\' && pos + 1 < text.size() && (text[pos + 1] == '"' || text[pos + 1] == '\\')) {
          c = text[++pos];
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
          return std::nullopt;
        }
        parameter.value += c;
      }
      ++pos;
    } else {
      parameter.value = read_token(false);
      if (parameter.value.empty()) return std::nullopt;
    }
    for (const auto &seen : out.parameters) {
      if (seen.name == parameter.name) return std::nullopt;
    }
    out.parameters.push_back(std::move(parameter));
  }
  return out;
}

// `head` is whole header lines, each ending in CRLF, the last one empty.
std::optional<PartHead> parse_part_head(std::string_view head) {
  PartHead part;
  bool have_disposition = false;
  bool have_type = false;
  for (;;) {
    auto end = head.find("\r\n");
    auto line = head.substr(0, end);
    head.remove_prefix(end + 2);
    if (line.empty()) break;
    if (line.find('\r') != std::string_view::npos) return std::nullopt;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_tchar)) return std::nullopt;  // also folding
    auto value = trim_blanks(line.substr(colon + 1));
    if (iequals(name, "Content-Disposition")) {
      if (have_disposition) return std::nullopt;
      have_disposition = true;
      auto parsed = parse_header_value(value);
      if (!parsed || !iequals(parsed->token, "form-data")) return std::nullopt;
      // "filename*" is not read: form senders must not use it, and a browser
      // sends the name as UTF-8 in "filename".
      for (auto &parameter : parsed->parameters) {
        if (parameter.name == "name") {
          part.name = std::move(parameter.value);
        } else if (parameter.name == "filename") {
          part.filename = std::move(parameter.value);
        }
      }
    } else if (iequals(name, "Content-Type")) {
      if (have_type) return std::nullopt;
      have_type = true;
      part.content_type = value;
    }
  }
  if (!have_disposition) return std::nullopt;
  return part;
}

}  // namespace

// The body is read in stages. Content (and the preamble) is scanned for the
// delimiter CRLF "--" boundary; what follows a delimiter decides whether it
// is one: "--" closes the body, blanks and CRLF start a part's head, anything
// else makes it content after all. The delimiter holds no CR but its first
// byte, so a partial match never overlaps another possible match, and the
// bytes held back across feeds are always a prefix of the delimiter itself.
struct MultipartParser::State {
  enum class Stage { scan, after_delimiter, head, epilogue };
  enum class After { start, dash, padding, cr };

  State(std::string boundary, PartReceiver &to)
      : receiver(to),
        delimiter("\r\n--" + boundary),
        ok(valid_boundary(boundary)) {}

  PartReceiver &receiver;
  const std::string delimiter;
  bool ok;
  bool done = false;
  Stage stage = Stage::scan;
  // Delimiter bytes matched at the end of the bytes fed so far. The body starts
  // as if after a CRLF, so its first line may be the first boundary.
  std::size_t matched = 2;
  After after = After::start;
  std::string padding;
  std::string head;
  std::size_t line_start = 0;
  std::size_t parts = 0;
  bool in_part = false;  // between on_part_begin and on_part_end
  std::string look_alike;

  bool consume(std::string_view in) {
    std::size_t pos = 0;
    while (pos < in.size()) {
      switch (stage) {
        case Stage::scan:
          pos = scan(in, pos);
          break;
        case Stage::after_delimiter:
          if (!after_delimiter(in[pos], pos)) return false;
          break;
        case Stage::head:
          if (!read_head(in, pos)) return false;
          break;
        case Stage::epilogue:
          return true;
      }
    }
    return true;
  }

  void content(std::string_view data) {
    if (in_part && !data.empty()) receiver.on_part_data(data);
  }

  std::size_t scan(std::string_view in, std::size_t pos) {
    if (matched > 0) {
      auto n = std::min(delimiter.size() - matched, in.size() - pos);
      if (in.substr(pos, n) == std::string_view(delimiter).substr(matched, n)) {
        matched += n;
        if (matched == delimiter.size()) found_delimiter();
        return pos + n;
      }
      content(std::string_view(delimiter).substr(0, matched));
      matched = 0;
    }
    if (auto hit = find_delimiter(in, pos); hit != std::string_view::npos) {
      content(in.substr(pos, hit - pos));
      found_delimiter();
      return hit + delimiter.size();
    }
    // Hold back a tail that may be the start of a delimiter: only its last CR
    // can begin one.
    auto keep = in.size();
    auto from = std::max(pos, in.size() - std::min(in.size(), delimiter.size() - 1));
    for (auto j = in.size(); j > from;) {
      if (in[--j] != '\r') continue;
      if (std::string_view(delimiter).substr(0, in.size() - j) == in.substr(j)) keep = j;
      break;
    }
    content(in.substr(pos, keep - pos));
    matched = in.size() - keep;
    return in.size();
  }

  // The first CR in at[0..n), or nullptr. The Windows build's C library
  // (msvcrt, and Wine's in its place) tests a byte at a time, which made a
  // sixth of an upload's CPU time under Wine: sixteen at once there.
  static const char *find_cr(const char *at, std::size_t n) {
#if defined(_WIN32) && defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    for (; n >= 16; at += 16, n -= 16) {
      const auto block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
      if (const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(block, cr))) {
        return at + __builtin_ctz(static_cast<unsigned>(hits));
      }
    }
#endif
    return static_cast<const char *>(std::memchr(at, '\r', n));
  }

  // Where a whole delimiter starts in in[pos..], or npos. Every candidate
  // begins with CR; memchr finds those faster than a skip-table search on
  // video data and on text alike.
  std::size_t find_delimiter(std::string_view in, std::size_t pos) const {
    const char *at = in.data() + pos;
    const char *last = in.data() + in.size();
    while (static_cast<std::size_t>(last - at) >= delimiter.size()) {
      auto span = static_cast<std::size_t>(last - at) - delimiter.size() + 1;
      at = find_cr(at, span);
      if (at == nullptr) break;
      if (std::memcmp(at, delimiter.data(), delimiter.size()) == 0) {
        return static_cast<std::size_t>(at - in.data());
      }
      ++at;
    }
    return std::string_view::npos;
  }

  void found_delimiter() {
    matched = 0;
    stage = Stage::after_delimiter;
    after = After::start;
    padding.clear();
  }

  // One byte after a delimiter; `pos` moves on unless the byte shows that the
  // delimiter was content, then it is scanned again.
  bool after_delimiter(char c, std::size_t &pos) {
    switch (after) {
      case After::start:
        if (c == '-') {
          after = After::dash;
        } else if (is_blank(c)) {
          after = After::padding;
          padding += c;
        } else if (c == '\r') {
          after = After::cr;
        } else {
          return look_alike_was_content();
        }
        ++pos;
        return true;
      case After::dash:
        if (c != '-') return look_alike_was_content();
        ++pos;
        return close();
      case After::padding:
        if (is_blank(c) && padding.size() < MAX_PADDING) {
          padding += c;
        } else if (c == '\r') {
          after = After::cr;
        } else {
          return look_alike_was_content();
        }
        ++pos;
        return true;
      case After::cr:
        if (c != '\n') return look_alike_was_content();
        ++pos;
        return next_part();
    }
    return false;
  }

  bool look_alike_was_content() {
    look_alike = delimiter;
    look_alike += padding;
    if (after == After::dash) look_alike += '-';
    if (after == After::cr) look_alike += '\r';
    content(look_alike);
    stage = Stage::scan;
    return true;
  }

  void end_part() {
    if (!in_part) return;
    in_part = false;
    receiver.on_part_end();
  }

  bool close() {
    end_part();
    done = true;
    stage = Stage::epilogue;
    return true;
  }

  bool next_part() {
    end_part();
    if (parts == MAX_PARTS) return false;
    stage = Stage::head;
    head.clear();
    line_start = 0;
    return true;
  }

  bool read_head(std::string_view in, std::size_t &pos) {
    auto rest = in.substr(pos);
    auto lf = rest.find('\n');
    auto piece = lf == std::string_view::npos ? rest : rest.substr(0, lf + 1);
    if (head.size() + piece.size() > MAX_PART_HEAD) return false;
    head += piece;
    pos += piece.size();
    if (lf == std::string_view::npos) return true;
    auto line = std::string_view(head).substr(line_start);
    if (line.size() < 2 || line[line.size() - 2] != '\r') return false;  // a bare LF
    line_start = head.size();
    if (line.size() > 2) return true;
    auto part = parse_part_head(head);
    if (!part) return false;
    ++parts;
    in_part = true;
    stage = Stage::scan;
    receiver.on_part_begin(*part);
    return true;
  }
};

MultipartParser::MultipartParser(std::string boundary, PartReceiver &receiver)
    : state_(std::make_unique<State>(std::move(boundary), receiver)) {}

MultipartParser::~MultipartParser() = default;

bool MultipartParser::feed(std::string_view bytes) {
  if (!state_->ok) return false;
  // A receiver that throws leaves the parser half-way through: it stays failed.
  state_->ok = false;
  state_->ok = state_->consume(bytes);
  return state_->ok;
}

bool MultipartParser::done() const { return state_->done; }

bool MultipartParser::finish() {
  if (!state_->done) state_->ok = false;
  return state_->ok;
}

std::optional<std::string> form_boundary(std::string_view content_type) {
  auto parsed = parse_header_value(content_type);
  if (!parsed || !iequals(parsed->token, "multipart/form-data")) return std::nullopt;
  for (auto &parameter : parsed->parameters) {
    if (parameter.name == "boundary") {
      if (!valid_boundary(parameter.value)) return std::nullopt;
      return std::move(parameter.value);
    }
  }
  return std::nullopt;
}

}  // namespace tarnquill::http
