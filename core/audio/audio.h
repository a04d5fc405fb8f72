// PCM helpers for captured audio: mono downmix and conversion of a mono
// stream of any input rate to 16,000 Hz.
//
// Pure code: no global state, no locks, no I/O. A `Resampler` belongs to one
// thread at a time (it may be moved between threads).
#ifndef TESSARINE_CORE_AUDIO_AUDIO_H_
#define TESSARINE_CORE_AUDIO_AUDIO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tessarine::audio {

// The output rate of every `Resampler`.
inline constexpr std::uint32_t kTargetRate = 16000;

// Turns interleaved samples into mono.
// - `channels` 0 or 1: a copy of `samples`.
// - `channels` >= 2: one value per complete frame: the frame's samples added
//   in channel order in single precision starting from 0.0f, divided by
//   `channels` as a float. A trailing incomplete frame is dropped.
// Non-finite samples are not touched (callers that need finite output clean
// the input first).
std::vector<float> downmix(std::span<const float> samples,
                           std::size_t channels);

// Same as `downmix`, but appends to `out` (which keeps its capacity), so a
// caller that reuses `out` does not allocate once it is large enough.
void downmix_into(std::span<const float> samples, std::size_t channels,
                  std::vector<float>& out);

// Windowed-sinc conversion of one mono stream to 16 kHz.
//
// One output sample at read position p (in `history`) is the sum, over the
// 2h taps j = floor(p)-h+1 .. floor(p)+h in increasing order, of
//   sinc(pi*c*x) * (history[j] * c) * (0.5 + 0.5*cos(pi*x/h)),  x = j - p,
// in double precision, narrowed to float. Output sample k of a stream lies at
// input sample k * step; the first input sample has `half_width` zeros on its
// left. The last h + 1 or so input samples of a stream are held back for
// future input; there is no final flush.
class Resampler {
 public:
  // A resampler for `input_rate` Hz:
  //   step = input_rate / 16000, cutoff = min(16000 / input_rate, 1.0),
  //   half_width = ceil(8.0 / cutoff), pos = half_width,
  //   history = half_width zeros.
  // Fails for an input rate of 0 (the read position would never advance).
  static std::expected<Resampler, std::string> to_target(
      std::uint32_t input_rate);

  // Appends `input` to the history and returns every 16 kHz sample that can
  // now be produced (outputs are made while history length > pos + h + 1);
  // then trims the history so that it starts h samples before the read
  // position. Never fails. Memory stays bounded by one block plus 2h + 2
  // samples.
  std::vector<float> process(std::span<const float> input);

  // Same as `process`, but appends the output to `out`.
  void process_into(std::span<const float> input, std::vector<float>& out);

  std::uint32_t input_rate() const { return input_rate_; }
  const std::vector<float>& history() const { return history_; }
  double step() const { return step_; }
  double cutoff() const { return cutoff_; }
  std::size_t half_width() const { return half_width_; }
  double pos() const { return pos_; }

 private:
  Resampler(std::uint32_t input_rate, double step, double cutoff,
            std::size_t half_width);

  // Filter weights for one fractional read position; cached because most
  // input rates (48 kHz, 32 kHz, 16 kHz, ...) only ever use a few phases.
  struct Phase {
    std::uint64_t key = ~std::uint64_t{0};  // bit pattern of the fraction
    std::vector<double> sinc;               // 2h values, tap order
    std::vector<double> window;             // 2h values, tap order
  };
  const Phase& phase_for(double frac);

  // sin and cos of the sinc and window angles at the whole tap offsets
  // k = -h+1 .. h; the weights of any fraction follow by angle addition.
  struct TapAngles {
    std::vector<double> sinc_sin, sinc_cos, window_sin, window_cos;
  };

  std::vector<float> history_;
  double step_;
  double cutoff_;
  std::size_t half_width_;
  double pos_;
  std::uint32_t input_rate_;
  TapAngles taps_;
  std::array<Phase, 8> phases_;
};

}  // namespace tessarine::audio

#endif  // TESSARINE_CORE_AUDIO_AUDIO_H_
