// The gap rule of a track writer, with room for a backlog: when a chunk
// starts more than `kMaxUnfilledGapMs` after the end of the file, the time
// between is either lost (the device or the server delivered nothing) or
// still on its way (the process or the server was held up, and the audio
// recorded meanwhile is being handed over late, in one block or in many).
// Only lost time may become silence, or the track would run late from there
// on. So the chunks from such a gap on are held back, and the time they
// leave uncovered is watched:
//  - once the chunks have covered the gap to within `kMaxUnfilledGapMs`, it
//    was a backlog: they are written with no silence;
//  - once chunks keep coming for `kBacklogWaitMs` (by their `at_ms`) and the
//    gap is still open, what stays uncovered is lost: the smallest gap seen
//    since the hold began is written as silence before the held chunks;
//  - when the channel ends during a hold, the same.
// A single late chunk followed by nothing keeps the plain rule: the silence
// is exactly the gap before it.
//
// A chunk's start and the file's end come in whole milliseconds as the track
// writer counts them (the start is `at_ms` minus the chunk's duration
// truncated, the end is the offset plus the whole milliseconds written);
// each is off by less than a millisecond. The lengths of the held chunks are
// added up exactly (`AudioLength`), so a backlog of thousands of short chunks
// covers its gap to the sample.
//
// Thread-safety: used by one writer thread.
#ifndef TESSARINE_CAPTURE_WRITER_BACKLOG_H_
#define TESSARINE_CAPTURE_WRITER_BACKLOG_H_

#include <cstdint>
#include <deque>
#include <vector>

#include "capture/writer/chunk.h"

namespace tessarine::capture {

// Pauses up to this long are not filled with silence.
inline constexpr std::uint64_t kMaxUnfilledGapMs = 100;
// How long (by the chunks' `at_ms`) a gap may stay open before what it still
// leaves uncovered counts as lost. A backlog is handed over far faster than
// this: within a few tens of milliseconds after the stall.
inline constexpr std::uint64_t kBacklogWaitMs = 500;

// Lengths of audio in ticks of 1/705,600,000 s: a millisecond, a 16 kHz
// sample and one frame at every common rate (8, 11.025, 16, 22.05, 24, 32,
// 44.1, 48, 88.2, 96, 176.4 and 192 kHz) are whole numbers of ticks.
inline constexpr std::uint64_t kTicksPerMs = 705'600;
inline constexpr std::uint64_t kTicksPerSecond = 1000 * kTicksPerMs;

// A length of audio added up block by block without rounding: the frames of
// one rate are counted and turned into ticks only when the rate changes.
// Exact at the rates above; at any other rate less than a tick is lost per
// change of rate, never per block.
class AudioLength {
 public:
  // `rate` > 0.
  void add(std::uint64_t frames, std::uint32_t rate);
  std::uint64_t ticks() const;

 private:
  std::uint64_t before_ = 0;  // ticks of the frames at earlier rates
  std::uint64_t frames_ = 0;  // frames at `rate_`
  std::uint32_t rate_ = 0;
};

// A chunk's frames (an odd trailing sample does not count); `channels` > 0.
inline std::uint64_t frames_of(const Chunk& chunk) {
  return chunk.samples.size() / chunk.channels;
}

// A chunk that may be written now, and the silence to write before it.
struct ReadyChunk {
  std::uint64_t silence_ticks = 0;
  Chunk chunk;
};

class BacklogHold {
 public:
  // Takes the next chunk (rate and channels above 0), which starts at
  // `start_ms`; `file_end_ms` is where the file ends now (nothing is written
  // while chunks are held, so it does not change meanwhile). Appends to
  // `ready` the chunks to write now, in their order.
  void push(Chunk chunk, std::uint64_t start_ms, std::uint64_t file_end_ms,
            std::vector<ReadyChunk>& ready);
  // The channel has ended: everything held is released.
  void finish(std::vector<ReadyChunk>& ready);
  bool holding() const { return !held_.empty(); }

 private:
  void release(std::uint64_t silence_ticks, std::vector<ReadyChunk>& ready);

  std::deque<Chunk> held_;
  AudioLength held_length_;     // the held chunks' lengths added up
  std::uint64_t file_end_ = 0;  // the file's end while holding, in ms
  std::uint64_t began_at_ = 0;  // `at_ms` of the first held chunk
  std::uint64_t min_gap_ = 0;   // smallest gap since the hold began, ticks
};

}  // namespace tessarine::capture

#endif  // TESSARINE_CAPTURE_WRITER_BACKLOG_H_
