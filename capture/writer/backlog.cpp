/*
 * Sorts a track's chunks into those to write now and those to hold while a gap may still fill with
 * late audio. Once a hold begins, each push compares the chunk's start with the audio already
 * held, and the smallest gap decides when everything is released in order. The caller must write
 * the released chunks before the next push, whose file end has to include them.
 */
#include "capture/writer/backlog.h"

#include <algorithm>
#include <utility>

namespace tessarine::capture {

void AudioLength::add(std::uint64_t frames, std::uint32_t rate) {
  if (rate != rate_) {
    // Must run before the two resets, because ticks() still reads the old rate and its frames.
    before_ = ticks();
    frames_ = 0;
    rate_ = rate;
  }
  frames_ += frames;
}

std::uint64_t AudioLength::ticks() const {
  if (rate_ == 0) return before_;
  // Split so that no product overflows: (rate - 1) * kTicksPerSecond < 2^63.
  return before_ + frames_ / rate_ * kTicksPerSecond +
         frames_ % rate_ * kTicksPerSecond / rate_;
}

void BacklogHold::push(Chunk chunk, std::uint64_t start_ms,
                       std::uint64_t file_end_ms,
                       std::vector<ReadyChunk>& ready) {
  if (held_.empty()) {
    if (start_ms <= file_end_ms + kMaxUnfilledGapMs) {
      ready.push_back(ReadyChunk{0, std::move(chunk)});
      return;
    }
    file_end_ = file_end_ms;
    began_at_ = chunk.at_ms;
    min_gap_ = (start_ms - file_end_ms) * kTicksPerMs;
    held_length_ = AudioLength{};
    held_length_.add(frames_of(chunk), chunk.rate);
    held_.push_back(std::move(chunk));
    return;
  }
  // The time this chunk leaves open after the audio held before it.
  const std::uint64_t covered = file_end_ * kTicksPerMs + held_length_.ticks();
  const std::uint64_t start = start_ms * kTicksPerMs;
  // With the file ending at 9 ms and 10 ms chunks all starting at 1000 ms, the gap goes 991, 981
  // and so on; the 91st chunk brings it to 91 ms and ends the hold.
  const std::uint64_t gap = start > covered ? start - covered : 0;
  min_gap_ = std::min(min_gap_, gap);
  // Read before the move below, as the wait check still needs it.
  const std::uint64_t at = chunk.at_ms;
  held_length_.add(frames_of(chunk), chunk.rate);
  held_.push_back(std::move(chunk));
  if (min_gap_ <= kMaxUnfilledGapMs * kTicksPerMs) {
    release(0, ready);  // a backlog: the audio came after all
  } else if (at >= began_at_ + kBacklogWaitMs) {
    release(min_gap_, ready);  // what is still open is lost
  }
}

void BacklogHold::finish(std::vector<ReadyChunk>& ready) {
  if (!held_.empty()) release(min_gap_, ready);
}

void BacklogHold::release(std::uint64_t silence_ticks,
                          std::vector<ReadyChunk>& ready) {
  bool first = true;
  for (Chunk& c : held_) {
    // Silence goes before the first chunk only; the rest follow without a pause.
    ready.push_back(ReadyChunk{first ? silence_ticks : 0, std::move(c)});
    first = false;
  }
  held_.clear();
}

}  // namespace tessarine::capture
