// The transcription pipeline: finds speech with three detection passes of
// decreasing minimum silence, splits speech that is still too long at its
// quietest moments, cuts it into single-speaker pieces with the diarizer's
// turns, recognises each piece on its own and numbers the speakers.
//
// The pipeline runs against the narrow `SpeechBackend` interface: the engine
// supplies the real one (sherpa-onnx), tests a scripted one.
//
// A transcription detects speech on a thread of its own (the detection
// thread, started and joined inside transcribe_samples) while the calling
// thread diarizes and recognises the spans already found, so the user does
// not wait for the detection passes on top of the decoding: detection is
// single-threaded and far cheaper than decoding, and the spans and pieces
// are the same as if the steps ran one after the other.
//
// Thread-safety: the functions here keep no state; they are as thread-safe as
// the backend they are given.
#ifndef TESSARINE_ASR_ENGINE_PIPELINE_H_
#define TESSARINE_ASR_ENGINE_PIPELINE_H_

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "asr/diarize/diarize.h"
#include "core/recognizer/recognizer.h"

namespace tessarine::asr {

using recognizer::Segment;

// A stretch of speech, seconds from the first of the samples it was found in.
struct Span {
  double start = 0.0;
  double end = 0.0;

  bool operator==(const Span&) const = default;
};

inline constexpr int kSampleRate = 16000;
// The error of a transcription that a stop request ended; its caller tells
// such an end by its own token, not by this text.
inline constexpr std::string_view kStopped = "the transcription was stopped";
// Fewer samples than this give no segments.
inline constexpr std::size_t kMinSamples = 8000;
inline constexpr float kFirstPassSilence = 0.5f;
inline constexpr float kSecondPassSilence = 0.25f;
inline constexpr float kThirdPassSilence = 0.12f;
// Spans longer than this are examined again.
inline constexpr double kReexamineSecs = 20.0;
// Spans of the second or third pass longer than this are cut evenly.
inline constexpr double kMaxSubSpanSecs = 30.0;
inline constexpr double kEvenPieceSecs = 20.0;
inline constexpr double kCutSearchSecs = 3.0;
inline constexpr double kCutStepSecs = 0.05;
inline constexpr std::size_t kCutEnergySamples = 800;
inline constexpr double kMinSpeakerPieceSecs = 1.0;
// The recogniser hears this much before each piece's start as well, never
// reaching back into the piece before it: the detector confirms speech only
// after it has heard some, so a span may start up to about half a second
// after the first word does (a plosive or soft opening, a thin voice).
// Segment times stay those of the piece.
inline constexpr double kLeadInSecs = 0.6;

// What the pipeline needs of a speech library. During transcribe_samples,
// `detect` and `detect_each` are called on the detection thread only, while
// `has_diarizer`, `diarize` and `recognize` are called on the calling thread.
class SpeechBackend {
 public:
  virtual ~SpeechBackend() = default;

  // Speech spans in `samples` (16 kHz mono) found with a fresh detector of the
  // given minimum silence, in the detector's order; an error ends the
  // transcription.
  virtual std::expected<std::vector<Span>, std::string> detect(
      std::span<const float> samples, float min_silence) const = 0;

  // The spans of `detect`, each handed to `found` as soon as the detector
  // has it, in the same order; stops early, without an error, when `found`
  // answers false. The default calls `detect` and then `found` for each.
  virtual std::expected<void, std::string> detect_each(
      std::span<const float> samples, float min_silence,
      const std::function<bool(const Span&)>& found) const;

  // Whether there is a diarizer to ask.
  virtual bool has_diarizer() const = 0;

  // The diarizer's turns over all samples, sorted by start, speakers as the
  // diarizer numbers them (negative numbers as 0); none when it failed.
  virtual std::optional<std::vector<diarize::Turn>> diarize(
      std::span<const float> samples) const = 0;

  // The recognised text of one piece (empty when there is none or the result
  // cannot be read).
  virtual std::string recognize(std::span<const float> samples) const = 0;
};

struct PipelineOptions {
  double min_speaker_secs = 3.0;
  double min_speaker_share = 0.03;
  // Writes "[asr] <step>: <ms> ms" timing lines.
  bool debug = false;
  // Receives every line meant for standard error (timing lines and
  // "diarization failed"), with its line break; standard error when empty.
  std::function<void(std::string_view)> err;
};

// Writes `line` where `options` sends standard-error lines.
void write_err(const PipelineOptions& options, std::string_view line);

// Segments of 16 kHz mono `samples`, in time order (see the file comment).
// A stop requested through `stop` ends the call at its next step (a span
// found, the diarization, a piece to recognise; a step under way is
// finished first) with the error kStopped. An exception that escapes the
// backend's detection becomes the error "speech detection failed: <text>".
std::expected<std::vector<Segment>, std::string> transcribe_samples(
    const SpeechBackend& backend, std::span<const float> samples,
    const PipelineOptions& options, std::stop_token stop = {});

// One first-pass span after re-examination: itself when 20 s or shorter,
// else what the second (0.25 s) or, failing two spans, the third (0.12 s)
// detection pass finds inside it, with sub-spans over 30 s cut by `evenly`;
// `evenly` over the whole span when even the third pass finds fewer than two.
std::expected<std::vector<Span>, std::string> refine(
    const SpeechBackend& backend, std::span<const float> samples, Span span);

// Spans tiling [start, end]: k = max(ceil((end - start) / 20), 1) pieces, each
// inner cut moved to the quietest 800-sample window within 3 s of its even
// position (steps of 0.05 s, the first minimum wins).
std::vector<Span> evenly(std::span<const float> samples, double start,
                         double end);

// `secs` rounded to 0.01 s, halves away from zero.
double round_centi(double secs);

}  // namespace tessarine::asr

#endif  // TESSARINE_ASR_ENGINE_PIPELINE_H_
