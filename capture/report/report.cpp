/*
 * Turns a SessionReport into JSON text and back. On the way out, the to_json overloads build an
 * ordered value, with the track form nested in the session form, and the text and file writers
 * build on that. On the way in, read_report loads the bytes and parse_report checks them field by
 * field through the read_* helpers, each of which turns one JSON value into a C++ value or an
 * error text. Errors travel up as strings, and a track puts its own key in front of the field's.
 * Parsing stops at the first failing section, so a partly filled report is not returned.
 */
#include "capture/report/report.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "core/util/os_error.h"
#include "core/util/replace_file.h"

namespace tessarine::capture {
namespace {

using json::Json;
using json::OrderedJson;

// The double whose shortest text is the shortest text of the float `v`, so
// that the JSON writer prints 0.1 for 0.1f rather than 0.10000000149011612.
// A non-finite value stays non-finite (written as null).
double float_for_json(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[32];
  // The float overload of to_chars picks the fewest digits that identify the float, so 0.1f gives
  // "0.1" and from_chars then yields the double nearest to 0.1. Widening `v` to double before this
  // call would bring the long digits back.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0.0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

// Describes a value for an error message. Scalars show their content, while arrays and maps are
// named by kind alone, so their size does not affect the message.
std::string kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::number(v.get<double>()));
    case Json::value_t::string:
      return fmt::format("string {}", json::dump(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

// `max` is the limit of the type the caller will store into: 4294967296 fits the 64-bit value read
// here but fails against the 32-bit limit used for "input_rate".
std::expected<std::uint64_t, std::string> read_uint(const Json& v,
                                                    std::string_view key,
                                                    std::uint64_t max,
                                                    std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) {
      return std::unexpected(fmt::format(
          "\"{}\": invalid value: integer `{}`, expected {}", key, n, name));
    }
    return n;
  }
  // is_number_integer is true for unsigned values too, so this test has to come second; what is
  // left for it is signed values such as -5. A number with a fraction or exponent, such as
  // 16000.0, is a float and falls through to the type error.
  if (v.is_number_integer()) {
    return std::unexpected(
        fmt::format("\"{}\": invalid value: integer `{}`, expected {}", key,
                    v.get<std::int64_t>(), name));
  }
  return std::unexpected(fmt::format("\"{}\": {}", key, invalid_type(v, name)));
}

std::expected<double, std::string> read_float(const Json& v,
                                              std::string_view key,
                                              std::string_view name) {
  // is_number covers integers as well, so a bare 1 is read as 1.0. Null is not a number and is
  // refused.
  if (v.is_number()) return v.get<double>();
  return std::unexpected(fmt::format("\"{}\": {}", key, invalid_type(v, name)));
}

std::expected<std::string, std::string> read_string(const Json& v,
                                                    std::string_view key) {
  if (v.is_string()) return v.get<std::string>();
  return std::unexpected(
      fmt::format("\"{}\": {}", key, invalid_type(v, "a string")));
}

std::expected<std::vector<std::string>, std::string> read_texts(
    const Json& v, std::string_view key) {
  if (!v.is_array()) {
    return std::unexpected(
        fmt::format("\"{}\": {}", key, invalid_type(v, "a sequence")));
  }
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // Items have no key of their own, so a bad one is reported under the key of the list, and it
    // fails the whole list.
    auto s = read_string(item, key);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::string missing(std::string_view key) {
  return fmt::format("missing field \"{}\"", key);
}

// Errors nest: an "input_rate" of 4294967296 inside "mic" gives `"mic": "input_rate": invalid
// value: integer `4294967296`, expected u32`.
std::expected<TrackReport, std::string> track_from_json(const Json& v,
                                                        std::string_view key) {
  if (!v.is_object()) {
    return std::unexpected(
        fmt::format("\"{}\": {}", key, invalid_type(v, "struct TrackReport")));
  }
  static constexpr const char* kKeys[] = {"file",       "offset_ms", "samples",
                                          "duration_s", "rms",       "peak",
                                          "input_rate", "wall_s"};
  // Must run before the reads below, because operator[] on a const object requires the key to
  // exist. The first absent key in list order is the one reported.
  for (const char* k : kKeys) {
    if (!v.contains(k)) {
      return std::unexpected(fmt::format("\"{}\": {}", key, missing(k)));
    }
  }
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto u32max = std::numeric_limits<std::uint32_t>::max();
  TrackReport t;
  auto file = read_string(v["file"], "file");
  auto offset = read_uint(v["offset_ms"], "offset_ms", u64max, "u64");
  auto samples = read_uint(v["samples"], "samples", u64max, "u64");
  auto duration = read_float(v["duration_s"], "duration_s", "f64");
  auto rms = read_float(v["rms"], "rms", "f32");
  auto peak = read_float(v["peak"], "peak", "f32");
  auto rate = read_uint(v["input_rate"], "input_rate", u32max, "u32");
  auto wall = read_float(v["wall_s"], "wall_s", "f64");
  // The eight fields have been read by now, and the order here picks the error: with both
  // "samples" and "rms" bad, the message names "samples". Past this loop each result holds a
  // value, which the dereferences below rely on.
  for (const std::string* e :
       {file ? nullptr : &file.error(), offset ? nullptr : &offset.error(),
        samples ? nullptr : &samples.error(),
        duration ? nullptr : &duration.error(), rms ? nullptr : &rms.error(),
        peak ? nullptr : &peak.error(), rate ? nullptr : &rate.error(),
        wall ? nullptr : &wall.error()}) {
    if (e != nullptr)
      return std::unexpected(fmt::format("\"{}\": {}", key, *e));
  }
  t.file = std::move(*file);
  t.offset_ms = *offset;
  t.samples = *samples;
  t.duration_s = *duration;
  // Narrowing reverses float_for_json: the double 0.1 rounds back to 0.1f.
  t.rms = static_cast<float>(*rms);
  t.peak = static_cast<float>(*peak);
  // read_uint has already capped the rate at the 32-bit maximum, so the cast keeps its value.
  t.input_rate = static_cast<std::uint32_t>(*rate);
  t.wall_s = *wall;
  return t;
}

std::expected<std::optional<TrackReport>, std::string> optional_track(
    const Json& doc, std::string_view key) {
  const auto it = doc.find(key);
  // Absent and null both give a successful result holding an empty optional, which keeps "no
  // track" apart from a read error.
  if (it == doc.end() || it->is_null()) return std::optional<TrackReport>();
  auto t = track_from_json(*it, key);
  if (!t) return std::unexpected(t.error());
  return std::optional<TrackReport>(std::move(*t));
}

}  // namespace

OrderedJson to_json(const TrackReport& t) {
  OrderedJson o = OrderedJson::object();
  // An ordered value keeps insertion order, so the sequence of these assignments is the key order
  // in the written text.
  o["file"] = t.file;
  o["offset_ms"] = t.offset_ms;
  o["samples"] = t.samples;
  o["duration_s"] = t.duration_s;
  o["rms"] = float_for_json(t.rms);
  o["peak"] = float_for_json(t.peak);
  o["input_rate"] = t.input_rate;
  o["wall_s"] = t.wall_s;
  return o;
}

OrderedJson to_json(const SessionReport& r) {
  OrderedJson o = OrderedJson::object();
  o["started_unix_ms"] = r.started_unix_ms;
  // Both arms of the conditional need the type OrderedJson; the explicit null keeps the key
  // present when there is no track.
  o["mic"] = r.mic ? to_json(*r.mic) : OrderedJson(nullptr);
  o["system"] = r.system ? to_json(*r.system) : OrderedJson(nullptr);
  // Made an array before the loop, so that a list without entries still appears, as [].
  o["errors"] = OrderedJson::array();
  for (const auto& e : r.errors) o["errors"].push_back(e);
  o["warnings"] = OrderedJson::array();
  for (const auto& w : r.warnings) o["warnings"].push_back(w);
  return o;
}

std::string to_pretty_text(const SessionReport& report) {
  return json::dump_pretty(to_json(report));
}

std::string to_compact_text(const SessionReport& report) {
  return json::dump(to_json(report));
}

std::expected<void, std::string> write_pretty(
    const SessionReport& report, const std::filesystem::path& path) {
  return util::replace_file(path, to_pretty_text(report),
                            util::Durability::kSynced);
}

std::expected<void, std::string> write_compact(
    const SessionReport& report, const std::filesystem::path& path) {
  return util::replace_file(path, to_compact_text(report),
                            util::Durability::kSynced);
}

std::expected<SessionReport, std::string> parse_report(std::string_view text) {
  // Duplicates have to be caught during parsing, since a finished object holds one value per key.
  auto doc = json::parse_strict(text, "duplicate field \"{}\"");
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) {
    return std::unexpected(invalid_type(*doc, "struct SessionReport"));
  }
  SessionReport r;
  const auto started = doc->find("started_unix_ms");
  if (started == doc->end()) return std::unexpected(missing("started_unix_ms"));
  auto ms = read_uint(*started, "started_unix_ms",
                      std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!ms) return std::unexpected(ms.error());
  r.started_unix_ms = *ms;

  // The outer result tells success from error; the optional inside it may be empty and is moved
  // over as it is.
  auto mic = optional_track(*doc, "mic");
  if (!mic) return std::unexpected(mic.error());
  r.mic = std::move(*mic);
  auto system = optional_track(*doc, "system");
  if (!system) return std::unexpected(system.error());
  r.system = std::move(*system);

  const auto errors = doc->find("errors");
  if (errors == doc->end()) return std::unexpected(missing("errors"));
  auto error_texts = read_texts(*errors, "errors");
  if (!error_texts) return std::unexpected(error_texts.error());
  r.errors = std::move(*error_texts);

  // Only a missing key is tolerated, leaving the list empty. An explicit null reaches read_texts
  // and is refused as not a sequence.
  if (const auto warnings = doc->find("warnings"); warnings != doc->end()) {
    auto texts = read_texts(*warnings, "warnings");
    if (!texts) return std::unexpected(texts.error());
    r.warnings = std::move(*texts);
  }
  return r;
}

std::expected<SessionReport, std::string> read_report(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::os_error(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::os_error(err));
    }
    // Zero marks the end of the file. A read may return less than a full buffer, so just the first
    // n bytes are appended.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_report(text);
}

}  // namespace tessarine::capture
