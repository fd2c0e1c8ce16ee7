#pragma once
// WebM on several cores: the video encoded in time segments at once, with the
// same options as one process over the whole, the audio and subtitles once
// beside them, and all of it joined into the output without a re-encode.

#include <chrono>
#include <string>

#include "converter/transcode.h"

namespace tarnquill::converter {

enum class SegmentedOutcome {
  converted,
  // A split cannot help or cannot be trusted for this input: nothing was
  // left behind, and one process is to convert it.
  one_process,
};

// Converts the request's input to WebM in up to `segments` time segments,
// under `control` and until `deadline`, which every run shares. `input` and
// `features` are the conversion's look at the input and its ffmpeg: every
// segment gets the video options of one process, the audio run its audio
// options. The progress is one for the whole conversion. Every temporary file
// lives beside the output and is removed on every way out; a stop, the
// deadline or one failed run ends every run. Throws as convert_video does.
SegmentedOutcome convert_webm_segmented(const std::string &ffmpeg,
                                        const ConversionRequest &request,
                                        const InputInfo &input, const FfmpegFeatures &features,
                                        const ConversionControl &control, unsigned segments,
                                        std::chrono::steady_clock::time_point deadline);

}  // namespace tarnquill::converter
