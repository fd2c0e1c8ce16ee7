// The file-name rules on any bytes a client may send as a file name: what is
// accepted, how the name splits, and the attachment header built from it.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/attachment.h"
#include "app/upload_rules.h"
#include "fuzz_check.h"
#include "text/ascii.h"

namespace {

using namespace tarnquill::app;
using tarnquill::fuzzing::fail;
using tarnquill::text::ascii_lower;

// Takes the extension without its dot. Only `ext` is lowered, so a table entry must itself be
// lower-case to match.
bool allowed_extension(std::string_view ext) {
  for (auto allowed : ALLOWED_EXTENSIONS) {
    if (ascii_lower(ext) == allowed) return true;
  }
  return false;
}

// The characters Windows refuses in a file name, besides control characters.
constexpr std::string_view REFUSED = "\\/:*?\"<>|";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view name(reinterpret_cast<const char *>(data), size);

  auto dot = name.rfind('.');
  // The last dot of the whole name decides, before any folder is cut off: "a.mp4/b" has the
  // extension "mp4/b".
  bool expected = dot != std::string_view::npos && allowed_extension(name.substr(dot + 1));
  if (allowed_file(name) != expected) fail("allowed_file disagrees with the last extension");

  auto component = final_component(name);
  if (component.find_first_of("/\\") != std::string::npos) fail("separator in final component");
  if (component.size() > name.size()) fail("final component longer than the name");

  auto parts = split_name(name);
  // For "dir/Clip.MP4" the component "Clip.MP4" must split into "Clip" and ".mp4", 4 + 4 = 8
  // bytes: the base keeps its case, the suffix is lowered. The size test comes first because
  // `substr` throws when the base is longer than the component.
  if (parts.base_name.size() + parts.suffix_in.size() != component.size() ||
      component.compare(0, parts.base_name.size(), parts.base_name) != 0 ||
      ascii_lower(component.substr(parts.base_name.size())) != parts.suffix_in) {
    fail("base name and suffix do not make up the final component");
  }
  if (!parts.suffix_in.empty()) {
    if (parts.suffix_in[0] != '.' || parts.base_name.find_first_not_of('.') == std::string::npos) {
      fail("extension without a leading dot, or started by leading dots");
    }
    if (allowed_file(name) && !allowed_extension(parts.suffix_in.substr(1))) {
      fail("accepted name with a suffix outside the allowed set");
    }
  } else if (auto last = component.rfind('.');
             last != std::string::npos &&
             component.substr(0, last).find_first_not_of('.') != std::string::npos) {
    fail("an extension with a name before it was missed");
  }

  // A base of printable ASCII that Windows takes, short enough, stays as it is.
  const bool plain_base =
      parts.base_name.size() < 200 &&
      std::all_of(parts.base_name.begin(), parts.base_name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f && REFUSED.find(ch) == std::string_view::npos;
      });
  for (std::string_view format : {"mp4", "webm"}) {
    auto download = download_name(parts.base_name, format);
    const std::string ending = "-converted." + std::string(format);
    // The size test keeps the subtraction below from wrapping around.
    if (download.size() < ending.size() ||
        download.compare(download.size() - ending.size(), ending.size(), ending) != 0) {
      fail("download name does not end in -converted and the extension");
    }
    if (plain_base && download != parts.base_name + ending) {
      fail("a plain base name was changed in the download name");
    }
    std::size_t units = 0;
    for (char ch : download) {
      // Where `char` is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
      // characters.
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c == 0x7f || REFUSED.find(ch) != std::string_view::npos) {
        fail("a character Windows refuses in the download name");
      }
      // Counts UTF-16 units from UTF-8 bytes: continuation bytes add nothing, a lead byte adds
      // one, and one from 0xF0 up adds two for its surrogate pair. A Hangul syllable of three
      // bytes is 1 unit, an emoji of four bytes is 2.
      if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
    }
    if (units > MAX_FILE_NAME_UNITS) fail("download name past the longest name Windows takes");
    auto header = attachment_disposition(download);
    if (header.rfind("attachment", 0) != 0) fail("disposition is not an attachment");
    std::size_t quotes = 0;
    for (char ch : header) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f) fail("control or non-ASCII byte in the header value");
      quotes += c == '"';
    }
    // The download name has passed the check above and holds no quote, so the quotes counted are
    // the header's own; an odd number means a quoted value was never closed.
    if (quotes % 2 != 0) fail("unbalanced quotes in the header value");
  }
  return 0;
}
