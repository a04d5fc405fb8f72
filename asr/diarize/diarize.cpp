/*
 * Reshapes lists of speaker turns by value: the inputs stay untouched and new lists come back.
 * Merging reassigns the turns of minor speakers and ends in `renumber`, so its result is sorted
 * and numbered from 1, which leaves 0 free to mean "no speaker" in the two lookup functions.
 * Splitting first makes the pieces tile the span and only then removes short ones, since absorbing
 * relies on neighbours that touch.
 */
#include "asr/diarize/diarize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <map>
#include <utility>

namespace tessarine::diarize {
namespace {

// Maps a double to an integer whose order is the total order. For example -0.0 has only the sign
// bit set and becomes -1, while +0.0 stays 0.
int64_t total_key(double v) {
  int64_t bits = std::bit_cast<int64_t>(v);
  // Negative values: flip every bit but the sign, so larger magnitudes sort
  // lower; positive values keep their order.
  bits ^= static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
  return bits;
}

template <class T>
void sort_by_start(std::vector<T>& v) {
  // Plain `<` on doubles is no strict weak ordering once a NaN is present, which the sort
  // requires.
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
    return total_less(a.start, b.start);
  });
}

double distance(const Turn& a, const Turn& b) {
  double gap = std::max(a.start - b.end, b.start - a.end);
  return gap > 0 ? gap : 0.0;
}

}  // namespace

bool total_less(double a, double b) { return total_key(a) < total_key(b); }

std::vector<Turn> renumber(const std::vector<Turn>& turns) {
  std::vector<Turn> sorted = turns;
  sort_by_start(sorted);
  std::map<uint32_t, uint32_t> numbers;
  for (auto& t : sorted) {
    // The size is read before the insertion, so the first new speaker gets 1; speakers 7, 3, 7
    // become 1, 2, 1.
    auto [it, inserted] = numbers.try_emplace(
        t.speaker, static_cast<uint32_t>(numbers.size() + 1));
    t.speaker = it->second;
  }
  return sorted;
}

std::vector<Turn> merge_small_speakers(const std::vector<Turn>& turns,
                                       double min_secs, double min_share) {
  if (turns.empty()) return {};
  std::map<uint32_t, double> time;
  double total = 0.0;
  for (const auto& t : turns) {
    time[t.speaker] += t.end - t.start;
    total += t.end - t.start;
  }
  double share = min_share * total;
  // A NaN time makes the share NaN; the fixed minimum then serves alone. Otherwise, with 3 s and
  // 0.03, a total of 200 s gives a floor of 6 s.
  double floor = std::isnan(share) ? min_secs : std::max(min_secs, share);
  std::map<uint32_t, bool> kept;
  bool any = false;
  for (const auto& [speaker, secs] : time) {
    kept[speaker] = secs >= floor;
    any = any || kept[speaker];
  }
  if (!any) {
    // The map is ordered by speaker number, so a strict comparison keeps the
    // smaller number on equal times.
    uint32_t best = time.begin()->first;
    for (const auto& [speaker, secs] : time) {
      if (secs > time[best]) best = speaker;
    }
    kept[best] = true;
  }
  std::vector<Turn> out = turns;
  for (auto& t : out) {
    if (kept[t.speaker]) continue;
    const Turn* nearest = nullptr;
    double best = 0.0;
    // Searches the original turns, not `out`, so a turn already reassigned cannot attract others.
    // At least one speaker is kept by now, so `nearest` is always found; on equal distances the
    // turn listed first wins.
    for (const auto& k : turns) {
      if (!kept[k.speaker]) continue;
      double d = distance(t, k);
      if (nearest == nullptr || d < best) {
        nearest = &k;
        best = d;
      }
    }
    t.speaker = nearest->speaker;
  }
  return renumber(out);
}

std::vector<Piece> split_by_speaker(const std::vector<Turn>& turns, double s,
                                    double e, double min_piece) {
  std::vector<Turn> overlapping;
  for (const auto& t : turns) {
    if (t.end > s && t.start < e) overlapping.push_back(t);
  }
  sort_by_start(overlapping);
  std::vector<Piece> pieces;
  for (const auto& t : overlapping) {
    double start = std::max(s, t.start);
    double end = std::min(e, t.end);
    if (!pieces.empty() && pieces.back().speaker == t.speaker) {
      pieces.back().end = end;
    } else {
      pieces.push_back({start, end, t.speaker});
    }
  }
  if (pieces.empty()) return {{s, e, 0}};
  pieces.front().start = s;
  pieces.back().end = e;
  // Closes gaps and overlaps by moving each start to the previous end. Over [10, 20], turns 11–13
  // and 15–18 become 10–13 and 13–20.
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    pieces[i].start = pieces[i - 1].end;
  }
  std::vector<Piece> absorbed;
  for (const auto& p : pieces) {
    if (!absorbed.empty()) {
      Piece& last = absorbed.back();
      double cur_len = p.end - p.start;
      double last_len = last.end - last.start;
      // Merges when either side is short, and the longer side names the result, the current one on
      // a tie. With a minimum of 1, A 10–14, B 14–14.6, A 14.6–20 becomes A 10–14.6 and A 14.6–20,
      // which the next loop joins.
      if (cur_len < min_piece || last_len < min_piece) {
        last.end = p.end;
        if (cur_len >= last_len) last.speaker = p.speaker;
        continue;
      }
    }
    absorbed.push_back(p);
  }
  std::vector<Piece> joined;
  for (const auto& p : absorbed) {
    if (!joined.empty() && joined.back().speaker == p.speaker) {
      joined.back().end = p.end;
    } else {
      joined.push_back(p);
    }
  }
  return joined;
}

uint32_t speaker_at(const std::vector<Turn>& turns, double a, double b) {
  std::vector<std::pair<uint32_t, double>> totals;  // in order of first overlap
  for (const auto& t : turns) {
    double overlap = std::min(b, t.end) - std::max(a, t.start);
    if (!(overlap > 0)) continue;
    auto it = std::find_if(totals.begin(), totals.end(),
                           [&](const auto& p) { return p.first == t.speaker; });
    if (it == totals.end()) {
      totals.emplace_back(t.speaker, overlap);
    } else {
      it->second += overlap;
    }
  }
  uint32_t best = 0;
  double best_total = 0.0;
  for (const auto& [speaker, total] : totals) {
    // The strict comparison keeps the speaker who overlapped first on a tie.
    if (total > best_total) {
      best = speaker;
      best_total = total;
    }
  }
  return best;
}

}  // namespace tessarine::diarize
