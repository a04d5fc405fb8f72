/*
 * Turns the segments of two tracks into one transcript and its JSON text. merge_tracks shifts both
 * lists onto the time line of the recording, labels the speakers and leaves the order to
 * sort_by_start; part_payload then wraps the list in an object and dumps it. Nothing is kept
 * between calls.
 */
#include "core/recognizer/recognizer.h"

#include <cstddef>
#include <utility>

namespace tessarine::recognizer {
namespace {

// Stable merge sort that moves an element before another only when its start
// is strictly smaller. Unlike std::stable_sort it needs no strict weak order,
// so starts that are not numbers (never smaller, never larger) are safe.
void sort_by_start(std::vector<WireSegment>& v) {
  std::vector<WireSegment> buf(v.size());
  // Each pass merges neighbouring sorted runs of `width` elements into runs twice as long: 5
  // elements take passes of width 1, 2 and 4.
  for (std::size_t width = 1; width < v.size(); width *= 2) {
    for (std::size_t lo = 0; lo < v.size(); lo += 2 * width) {
      // The bounds are cut to the size: with 5 elements and width 2, lo 4 gives mid = hi = 5, and
      // the lone last element is only moved across.
      std::size_t mid = std::min(lo + width, v.size());
      std::size_t hi = std::min(lo + 2 * width, v.size());
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (v[j].start < v[i].start) {
          buf[k++] = std::move(v[j++]);
        } else {
          buf[k++] = std::move(v[i++]);
        }
      }
      while (i < mid) buf[k++] = std::move(v[i++]);
      while (j < hi) buf[k++] = std::move(v[j++]);
    }
    // The pass has moved every element into buf, so the swap makes it the input of the next pass.
    std::swap(v, buf);
  }
}

}  // namespace

std::vector<WireSegment> merge_tracks(const std::vector<Segment>& mic,
                                      uint64_t mic_offset_ms,
                                      const std::vector<Segment>& other,
                                      uint64_t other_offset_ms) {
  std::vector<WireSegment> out;
  out.reserve(mic.size() + other.size());
  const double mic_shift = static_cast<double>(mic_offset_ms) / 1000.0;
  for (const auto& s : mic) {
    out.push_back({s.start + mic_shift, s.end + mic_shift, "me", s.text});
  }
  const double other_shift = static_cast<double>(other_offset_ms) / 1000.0;
  // Must come after the microphone loop, since the sort settles equal starts by the order of
  // insertion.
  for (const auto& s : other) {
    out.push_back({s.start + other_shift, s.end + other_shift,
                   "remote-" + std::to_string(s.speaker.value_or(0)), s.text});
  }
  sort_by_start(out);
  return out;
}

json::Json to_json(const WireSegment& segment) {
  json::Json j = json::Json::object();
  j["start"] = segment.start;
  j["end"] = segment.end;
  j["speaker"] = segment.speaker;
  j["text"] = segment.text;
  return j;
}

json::Json to_json(const std::vector<WireSegment>& segments) {
  json::Json arr = json::Json::array();
  for (const auto& s : segments) arr.push_back(to_json(s));
  return arr;
}

std::string part_payload(const std::vector<WireSegment>& segments) {
  json::Json payload = json::Json::object();
  payload["segments"] = to_json(segments);
  return json::dump(payload);
}

}  // namespace tessarine::recognizer
