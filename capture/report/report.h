// The recording report: what one recording produced, written as
// `session.json` (pretty) at every stop and as `report.json` (compact) when
// the recording waits for the speech models; `report.json` is read back for
// reprocessing.
//
// JSON form: keys in declaration order, every key always present, a missing
// track as null, an empty list as []. Integers in decimal; doubles as the
// shortest text that reads back as the same value ("2.0" for a whole value);
// "rms" and "peak" as the shortest text of their 32-bit value; a non-finite
// float as null. UTF-8 text unescaped except where JSON requires it. The file
// holds the document alone, without a trailing newline.
//
// All functions are pure or touch only the named file; thread-safe.
#ifndef TESSARINE_CAPTURE_REPORT_REPORT_H_
#define TESSARINE_CAPTURE_REPORT_REPORT_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace tessarine::capture {

// One recorded track. Field order is the JSON key order.
struct TrackReport {
  std::string file;              // "mic.wav" or "system.wav"
  std::uint64_t offset_ms = 0;   // recording start -> first audio block
  std::uint64_t samples = 0;     // 16 kHz samples in the file
  double duration_s = 0.0;       // samples / 16000.0
  float rms = 0.0f;              // over every written sample
  float peak = 0.0f;             // largest absolute written sample
  std::uint32_t input_rate = 0;  // last input rate; 0 when no audio arrived
  double wall_s = 0.0;  // writer end - recording start - offset_ms / 1000

  bool operator==(const TrackReport&) const = default;
};

// One recording. Field order is the JSON key order.
struct SessionReport {
  std::uint64_t started_unix_ms = 0;
  std::optional<TrackReport> mic;
  std::optional<TrackReport> system;
  std::vector<std::string> errors;    // start errors, then collect errors
  std::vector<std::string> warnings;  // microphone warnings at stop

  bool operator==(const SessionReport&) const = default;
};

// The report as an ordered JSON value (declaration order; floats prepared so
// that tessarine::json::dump writes them as specified above).
json::OrderedJson to_json(const TrackReport& track);
json::OrderedJson to_json(const SessionReport& report);

// The pretty form (two-space indent, "key": value, [] for an empty list)
// and the compact form (no white space), without a trailing newline.
std::string to_pretty_text(const SessionReport& report);
std::string to_compact_text(const SessionReport& report);

// Writes the pretty form (`session.json`) or the compact form
// (`report.json`) to `path`, replacing an earlier file of that name
// atomically and flushed to disk (util::replace_file, Durability::kSynced).
// The error is the operating system's I/O error text.
std::expected<void, std::string> write_pretty(
    const SessionReport& report, const std::filesystem::path& path);
std::expected<void, std::string> write_compact(
    const SessionReport& report, const std::filesystem::path& path);

// Reads a report from JSON text (either form):
// - exactly one JSON object, white space around it allowed;
// - "started_unix_ms" and "errors" required; "mic"/"system" missing or null
//   mean no track; "warnings" missing means an empty list;
// - inside a track object all eight keys are required;
// - a key twice in one object is an error; unknown keys are ignored;
// - integer keys take only non-negative integers in range (no fraction or
//   exponent; "input_rate" <= 4294967295); float keys take any number; null
//   only for "mic" and "system";
// - a value of the wrong kind for the document or a track gives an error
//   naming "struct SessionReport" or "struct TrackReport".
// Any error rejects the whole text; the error says what was wrong.
std::expected<SessionReport, std::string> parse_report(std::string_view text);

// Reads and parses the file at `path` (an unreadable file is an error with
// the operating system's text).
std::expected<SessionReport, std::string> read_report(
    const std::filesystem::path& path);

}  // namespace tessarine::capture

#endif  // TESSARINE_CAPTURE_REPORT_REPORT_H_
