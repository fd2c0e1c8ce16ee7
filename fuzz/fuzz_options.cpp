// The option tables on any text a client may send: every value maps into its
// fixed set, an accepted value maps to itself, and WebM's rate factors follow
// the quality level.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/upload_rules.h"
#include "fuzz_check.h"
#include "text/ascii.h"

namespace {

using namespace tarnquill::app;
using tarnquill::fuzzing::fail;
using tarnquill::text::ascii_lower;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view sent(reinterpret_cast<const char *>(data), size);

  auto format = normalise_output_format(sent);
  if (format != (ascii_lower(sent) == "webm" ? "webm" : "mp4")) fail("output format off its table");

  static const std::set<std::string> levels = {"18", "23", "28"};
  auto quality = normalise_quality(sent);
  if (!levels.count(quality)) fail("quality outside its set");
  if (levels.count(std::string(sent)) ? quality != sent : quality != "23") {
    fail("quality not itself or the default");
  }

  static const std::set<std::string> bitrates = {"96", "128", "192"};
  auto bitrate = normalise_audio_bitrate(sent);
  auto expected = (bitrates.count(std::string(sent)) ? std::string(sent) : "128") + "k";
  if (bitrate != expected) fail("audio bitrate not itself with k, or the default");

  static const std::set<std::string> webm_rates = {"30", "35", "40"};
  if (crf_for("mp4", quality) != quality) fail("MP4 rate factor is not the level");
  auto webm = crf_for("webm", quality);
  if (!webm_rates.count(webm) || webm != quality_map(quality)) fail("WebM rate factor off its map");
  return 0;
}
