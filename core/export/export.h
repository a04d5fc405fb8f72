// Turns a stored transcript into a plain-text document and proposes a file
// name for it.
//
// The document is UTF-8 with "\n" line ends and no byte-order mark:
//   line 1: the title, as given
//   line 2: the second text, as given (the start time as the window shows it)
//   line 3: empty
//   then one line per segment with non-blank text, in the order given:
//   "[HH:MM:SS] label: text"
//
// All functions are pure, thread-safe and cannot fail; none throws.
#ifndef TESSARINE_CORE_EXPORT_EXPORT_H_
#define TESSARINE_CORE_EXPORT_EXPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue/queue.h"
#include "core/util/json.h"

namespace tessarine::exporting {

// The document for `segments` (as `Queue::transcript` gives them) with the
// speaker names `names` (as `Queue::speakers` gives them). For each segment:
// the time stamp of its "start" (`time_stamp`), the label of its "speaker"
// (`speaker_label`; an empty id when missing or not a string) and its "text"
// (empty when missing or not a string) trimmed of Unicode white space; a
// segment whose trimmed text is empty, or that is not an object, gives no
// line.
std::string render_text(std::string_view title, std::string_view second,
                        const std::vector<json::Json>& segments,
                        const queue::SpeakerMap& names);

// Whole seconds of a start time: NaN and negative values give 0, values at or
// beyond 2^64 give the largest unsigned 64-bit value, others are cut toward
// zero. Never casts an out-of-range value.
std::uint64_t whole_seconds(double start);

// "HH:MM:SS" of a segment's "start" member (0 when it is missing or not a
// number): hours unbounded and at least two digits, minutes and seconds two.
std::string time_stamp(const json::Json& segment);

// First match wins: the stored name when `id` has one that is not blank
// (returned exactly as stored); "Вы" for "me"; "Собеседник " followed by
// the rest for an id beginning "remote-"; otherwise the id itself.
std::string speaker_label(std::string_view id, const queue::SpeakerMap& names);

// The proposed file name for a title: the characters / \ : * ? " < > | and
// control characters (U+0000..U+001F, U+007F..U+009F) become spaces, runs of
// white space collapse to one space with none at either end, "Стенограмма"
// when nothing is left, then ".txt". Bytes of the title that are not valid
// UTF-8 are decoded lossily first, so the name is always valid UTF-8.
std::string file_name(std::string_view title);

}  // namespace tessarine::exporting

#endif  // TESSARINE_CORE_EXPORT_EXPORT_H_
