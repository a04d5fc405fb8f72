#include "asr/engine/pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/util/white_space.h"

namespace tessarine::asr {
namespace {

using Clock = std::chrono::steady_clock;

void timing(const PipelineOptions& options, std::string_view step,
            Clock::duration took) {
  if (!options.debug) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  write_err(options, fmt::format("[asr] {}: {} ms\n", step, ms));
}

// The refined spans, from the detection thread to the calling thread, in
// order, then the end of detection with its error if it failed.
class SpanChannel {
 public:
  // Appends spans; false once the receiver has given up.
  bool push(const std::vector<Span>& spans) {
    std::lock_guard lock(mu_);
    spans_.insert(spans_.end(), spans.begin(), spans.end());
    cv_.notify_all();
    return !abandoned_;
  }
  void finish(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
    finished_ = true;
    cv_.notify_all();
  }
  // The receiver gives up: the detection stops at its next span.
  void abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
  }
  // Blocks until a span is there or detection has ended; true for a span.
  bool wait_any() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !spans_.empty() || finished_; });
    return !spans_.empty();
  }
  // The next span; none once detection has ended and every span was taken,
  // or as soon as it has failed.
  std::optional<Span> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !spans_.empty() || finished_; });
    if (spans_.empty() || error_) return std::nullopt;
    Span s = spans_.front();
    spans_.pop_front();
    return s;
  }
  // The error of a failed detection; call after it has ended.
  std::optional<std::string> error() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Span> spans_;
  std::optional<std::string> error_;
  bool finished_ = false;
  bool abandoned_ = false;
};

// Sample indices [first, last) of a stretch of a track.
struct Range {
  std::size_t first = 0;
  std::size_t last = 0;
};

// Sample range [floor(start × 16000), min(ceil(end × 16000), n)), clamped to
// the samples; empty (first == last) when nothing is left.
Range range(std::size_t n, double start, double end) {
  double lo = std::floor(start * kSampleRate);
  double hi = std::min(std::ceil(end * kSampleRate), static_cast<double>(n));
  if (!(lo >= 0)) lo = 0;  // also NaN
  if (!(hi > lo)) return {};
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

std::span<const float> slice(std::span<const float> samples, double start,
                             double end) {
  const Range r = range(samples.size(), start, end);
  return samples.subspan(r.first, r.last - r.first);
}

void shift(std::vector<Span>& spans, double by) {
  for (auto& s : spans) {
    s.start += by;
    s.end += by;
  }
}

}  // namespace

std::expected<void, std::string> SpeechBackend::detect_each(
    std::span<const float> samples, float min_silence,
    const std::function<bool(const Span&)>& found) const {
  auto spans = detect(samples, min_silence);
  if (!spans) return std::unexpected(spans.error());
  for (const auto& s : *spans) {
    if (!found(s)) break;
  }
  return {};
}

void write_err(const PipelineOptions& options, std::string_view line) {
  if (options.err) {
    options.err(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

double round_centi(double secs) { return std::round(secs * 100.0) / 100.0; }

std::vector<Span> evenly(std::span<const float> samples, double s, double e) {
  const double d = e - s;
  const double k = std::max(std::ceil(d / kEvenPieceSecs), 1.0);
  if (!(k > 1)) return {{s, e}};
  std::vector<double> cuts;
  for (double i = 1; i < k; ++i) {
    const double c = s + i * d / k;
    double best = std::numeric_limits<double>::infinity();
    double cut = c;
    for (double p = c - kCutSearchSecs; p <= c + kCutSearchSecs;
         p += kCutStepSecs) {
      const double first = std::max(std::floor(p * kSampleRate), 0.0);
      double energy = 0.0;
      if (first < static_cast<double>(samples.size())) {
        const std::size_t from = static_cast<std::size_t>(first);
        const std::size_t to =
            std::min(from + kCutEnergySamples, samples.size());
        for (std::size_t j = from; j < to; ++j) {
          energy += static_cast<double>(samples[j]) * samples[j];
        }
      }
      if (energy < best) {
        best = energy;
        cut = p;
      }
    }
    cuts.push_back(cut);
  }
  std::vector<Span> out;
  double from = s;
  for (double cut : cuts) {
    out.push_back({from, cut});
    from = cut;
  }
  out.push_back({from, e});
  return out;
}

std::expected<std::vector<Span>, std::string> refine(
    const SpeechBackend& backend, std::span<const float> samples, Span span) {
  if (!(span.end - span.start > kReexamineSecs)) return std::vector<Span>{span};
  auto sub = slice(samples, span.start, span.end);
  auto found = backend.detect(sub, kSecondPassSilence);
  if (!found) return found;
  shift(*found, span.start);
  if (found->size() < 2) {
    found = backend.detect(sub, kThirdPassSilence);
    if (!found) return found;
    shift(*found, span.start);
  }
  if (found->size() < 2) return evenly(samples, span.start, span.end);
  std::vector<Span> out;
  for (const auto& s : *found) {
    if (s.end - s.start > kMaxSubSpanSecs) {
      auto pieces = evenly(samples, s.start, s.end);
      out.insert(out.end(), pieces.begin(), pieces.end());
    } else {
      out.push_back(s);
    }
  }
  return out;
}

std::expected<std::vector<Segment>, std::string> transcribe_samples(
    const SpeechBackend& backend, std::span<const float> samples,
    const PipelineOptions& options, std::stop_token stop) {
  if (samples.size() < kMinSamples) return std::vector<Segment>{};
  const auto stopped = [] { return std::unexpected(std::string(kStopped)); };

  // Detection: the first pass over the whole track, each of its spans
  // refined as soon as the pass has it.
  SpanChannel channel;
  Clock::duration vad_took{};
  std::jthread detection([&] {
    const auto began = Clock::now();
    std::optional<std::string> error;
    try {
      auto done = backend.detect_each(
          samples, kFirstPassSilence, [&](const Span& span) {
            if (stop.stop_requested()) {
              error = std::string(kStopped);
              return false;
            }
            auto refined = refine(backend, samples, span);
            if (!refined) {
              error = refined.error();
              return false;
            }
            return channel.push(*refined);
          });
      if (!done) error = done.error();
    } catch (const std::exception& e) {
      error = fmt::format("speech detection failed: {}", e.what());
    } catch (...) {
      error = "speech detection failed";
    }
    vad_took = Clock::now() - began;
    channel.finish(std::move(error));
  });
  // Every way out of here lets the detection stop at its next span.
  struct Abandon {
    SpanChannel& channel;
    std::jthread& detection;
    ~Abandon() {
      channel.abandon();
      if (detection.joinable()) detection.join();
    }
  } abandon{channel, detection};
  // Detection timing is written once it has ended, before the other lines.
  std::vector<std::pair<std::string_view, Clock::duration>> lines;
  auto detection_result = [&]() -> std::optional<std::string> {
    detection.join();
    lines.insert(lines.begin(), {"vad", vad_took});
    return channel.error();
  };
  auto write_timing = [&] {
    for (const auto& [step, took] : lines) timing(options, step, took);
  };

  // No speech at all: nothing to diarize or recognise.
  if (!channel.wait_any()) {
    if (auto error = detection_result()) return std::unexpected(*error);
    write_timing();
    return std::vector<Segment>{};
  }

  if (stop.stop_requested()) return stopped();
  auto started = Clock::now();
  std::vector<diarize::Turn> turns;
  if (backend.has_diarizer()) {
    auto raw = backend.diarize(samples);
    if (!raw) {
      write_err(options, "diarization failed\n");
    } else {
      turns = diarize::merge_small_speakers(*raw, options.min_speaker_secs,
                                            options.min_speaker_share);
    }
  }
  lines.emplace_back("diarization", Clock::now() - started);
  std::set<uint32_t> distinct;
  for (const auto& t : turns) distinct.insert(t.speaker);
  const bool several = distinct.size() >= 2;

  started = Clock::now();
  std::vector<Segment> segments;
  constexpr auto kLeadIn = static_cast<std::size_t>(kLeadInSecs * kSampleRate);
  std::size_t heard = 0;  // end of the samples recognised so far
  while (const std::optional<Span> next = channel.pop()) {
    const Span& span = *next;
    std::vector<diarize::Piece> pieces =
        several ? diarize::split_by_speaker(turns, span.start, span.end,
                                            kMinSpeakerPieceSecs)
                : std::vector<diarize::Piece>{{span.start, span.end, 0}};
    for (const auto& piece : pieces) {
      if (stop.stop_requested()) return stopped();
      Range r = range(samples.size(), piece.start, piece.end);
      if (r.first == r.last) continue;
      // The lead-in: pieces that follow each other without a gap get none.
      if (r.first > heard) {
        r.first = std::max(heard, r.first > kLeadIn ? r.first - kLeadIn : 0);
      }
      heard = std::max(heard, r.last);
      std::string text = std::string(text::trim_white_space(
          backend.recognize(samples.subspan(r.first, r.last - r.first))));
      if (text.empty()) continue;
      std::optional<uint32_t> speaker;
      if (several) {
        uint32_t s = piece.speaker != 0
                         ? piece.speaker
                         : diarize::speaker_at(turns, piece.start, piece.end);
        if (s != 0) speaker = s;
      }
      segments.push_back({std::move(text), speaker, round_centi(piece.start),
                          round_centi(piece.end)});
    }
  }
  lines.emplace_back("asr", Clock::now() - started);
  // A failed detection pass ends the whole call: nothing partial.
  if (auto error = detection_result()) return std::unexpected(*error);
  write_timing();

  if (several) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const Segment& a, const Segment& b) {
                       return diarize::total_less(a.start, b.start);
                     });
    // Speech that no turn covers (no speaker) counts as one speaker of its own.
    std::map<std::optional<uint32_t>, uint32_t> numbers;
    for (auto& s : segments) {
      auto [it, inserted] = numbers.try_emplace(
          s.speaker, static_cast<uint32_t>(numbers.size() + 1));
      s.speaker = it->second;
    }
  }
  return segments;
}

}  // namespace tessarine::asr
