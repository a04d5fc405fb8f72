#include "capture/writer/backlog.h"

#include <algorithm>
#include <utility>

namespace tessarine::capture {

void BacklogHold::push(Chunk chunk, std::uint64_t start_ms,
                       std::uint64_t duration_ms, std::uint64_t file_end_ms,
                       std::vector<ReadyChunk>& ready) {
  if (held_.empty()) {
    if (start_ms <= file_end_ms + kMaxUnfilledGapMs) {
      ready.push_back(ReadyChunk{0, std::move(chunk)});
      return;
    }
    file_end_ = file_end_ms;
    began_at_ = chunk.at_ms;
    min_gap_ = start_ms - file_end_ms;
    held_ms_ = duration_ms;
    held_.push_back(std::move(chunk));
    return;
  }
  // The time this chunk leaves open after the audio held before it.
  const std::uint64_t covered = file_end_ + held_ms_;
  const std::uint64_t gap = start_ms > covered ? start_ms - covered : 0;
  min_gap_ = std::min(min_gap_, gap);
  const std::uint64_t at = chunk.at_ms;
  held_ms_ += duration_ms;
  held_.push_back(std::move(chunk));
  if (min_gap_ <= kMaxUnfilledGapMs) {
    release(0, ready);  // a backlog: the audio came after all
  } else if (at >= began_at_ + kBacklogWaitMs) {
    release(min_gap_, ready);  // what is still open is lost
  }
}

void BacklogHold::finish(std::vector<ReadyChunk>& ready) {
  if (!held_.empty()) release(min_gap_, ready);
}

void BacklogHold::release(std::uint64_t silence_ms,
                          std::vector<ReadyChunk>& ready) {
  bool first = true;
  for (Chunk& c : held_) {
    ready.push_back(ReadyChunk{first ? silence_ms : 0, std::move(c)});
    first = false;
  }
  held_.clear();
  held_ms_ = 0;
}

}  // namespace tessarine::capture
