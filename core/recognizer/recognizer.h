// What the rest of the program knows of speech recognition: the segment a
// transcription returns, the segment of a merged two-track transcript, the
// merge itself, the part payload written from it, and the interface through
// which the application transcribes one track.
//
// Everything here except `Recognizer` implementations is a pure function of
// its inputs and safe to call from any thread.
#ifndef TESSARINE_CORE_RECOGNIZER_RECOGNIZER_H_
#define TESSARINE_CORE_RECOGNIZER_RECOGNIZER_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/util/json.h"

namespace tessarine::recognizer {

// One recognised utterance of one track.
struct Segment {
  std::string text;                 // trimmed, never empty from the engine
  std::optional<uint32_t> speaker;  // absent when speakers were not told apart
  double start = 0.0;               // seconds from the start of the track file
  double end = 0.0;

  bool operator==(const Segment&) const = default;
};

// One segment of a merged transcript.
struct WireSegment {
  double start = 0.0;  // seconds from the start of the recording
  double end = 0.0;
  std::string speaker;  // "me" or "remote-N"
  std::string text;

  bool operator==(const WireSegment&) const = default;
};

// Joins the microphone and the system-audio segments of one recording: the
// microphone ones get speaker "me", the others "remote-" and their speaker
// number (0 when absent); every time is increased by its track's offset
// (milliseconds / 1000.0, not rounded afterwards). The result is sorted
// stably by start: an element moves before another only when its start is
// strictly smaller, so at equal starts the microphone comes first and each
// track keeps its order. Never fails.
std::vector<WireSegment> merge_tracks(const std::vector<Segment>& mic,
                                      uint64_t mic_offset_ms,
                                      const std::vector<Segment>& other,
                                      uint64_t other_offset_ms);

// The segment as a generic JSON object (keys "end", "speaker", "start",
// "text", which a generic object keeps sorted).
json::Json to_json(const WireSegment& segment);

// The segments as a JSON array of such objects, in the given order.
json::Json to_json(const std::vector<WireSegment>& segments);

// The part payload: compact text of {"segments": [...]}, times written as the
// shortest text that reads back as the same double, with ".0" for whole
// numbers.
std::string part_payload(const std::vector<WireSegment>& segments);

// Transcribes one recorded track. Implementations are shared by the
// application and must be safe to call from several threads at once.
class Recognizer {
 public:
  virtual ~Recognizer() = default;

  // The segments of the audio file at `path` in time order, or an English
  // error message. A stop requested through `stop` (the program ends) ends
  // the call at its next step with an error; the caller tells such an end by
  // its token, not by the text.
  virtual std::expected<std::vector<Segment>, std::string> transcribe_file(
      const std::filesystem::path& path, std::stop_token stop) = 0;
};

}  // namespace tessarine::recognizer

#endif  // TESSARINE_CORE_RECOGNIZER_RECOGNIZER_H_
