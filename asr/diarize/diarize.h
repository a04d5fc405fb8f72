// Speaker turn processing: cleans up the diarizer's turns and uses them to cut
// speech into single-speaker pieces. Pure functions: none fails, keeps
// anything past the call or touches shared state; all are thread-safe.
//
// Wherever these functions sort by start, the sort is stable and uses the
// total order of doubles (-0 before +0, NaNs at the ends).
#ifndef TESSARINE_ASR_DIARIZE_DIARIZE_H_
#define TESSARINE_ASR_DIARIZE_DIARIZE_H_

#include <cstdint>
#include <vector>

namespace tessarine::diarize {

// One diarization turn, seconds from the start of the track.
struct Turn {
  double start = 0.0;
  double end = 0.0;
  uint32_t speaker = 0;

  bool operator==(const Turn&) const = default;
};

// One single-speaker part of a speech span.
struct Piece {
  double start = 0.0;
  double end = 0.0;
  uint32_t speaker = 0;

  bool operator==(const Piece&) const = default;
};

// True when `a` is before `b` in the total order of doubles.
bool total_less(double a, double b);

// Folds speakers whose speaking time is below max(min_secs, min_share × total)
// into the speaker of the nearest turn of a kept speaker (when nobody reaches
// the floor, the speaker with most time stays, the smaller number on a tie),
// then renumbers.
std::vector<Turn> merge_small_speakers(const std::vector<Turn>& turns,
                                       double min_secs, double min_share);

// The turns sorted by start, speakers renumbered 1..N by first appearance.
std::vector<Turn> renumber(const std::vector<Turn>& turns);

// Cuts [span_start, span_end] into pieces of one speaker each that tile it
// exactly; pieces shorter than `min_piece` are absorbed by a neighbour. With
// no turn strictly overlapping the span, the one piece has speaker 0.
std::vector<Piece> split_by_speaker(const std::vector<Turn>& turns,
                                    double span_start, double span_end,
                                    double min_piece);

// The speaker with the largest total overlap with [start, end] (the first to
// overlap on a tie), or 0 when no turn overlaps it.
uint32_t speaker_at(const std::vector<Turn>& turns, double start, double end);

}  // namespace tessarine::diarize

#endif  // TESSARINE_ASR_DIARIZE_DIARIZE_H_
