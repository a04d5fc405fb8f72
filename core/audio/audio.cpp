#include "core/audio/audio.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace tessarine::audio {
namespace {

constexpr double kPi = 3.141592653589793;

}  // namespace

void downmix_into(std::span<const float> samples, std::size_t channels,
                  std::vector<float>& out) {
  if (channels <= 1) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  const std::size_t frames = samples.size() / channels;
  const float divisor = static_cast<float>(channels);
  const std::size_t base = out.size();
  out.resize(base + frames);
  float* dst = out.data() + base;
  const float* src = samples.data();
  if (channels == 2) {
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      sum += src[2 * f];
      sum += src[2 * f + 1];
      dst[f] = sum / divisor;
    }
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += src[f * channels + c];
    dst[f] = sum / divisor;
  }
}

std::vector<float> downmix(std::span<const float> samples,
                           std::size_t channels) {
  std::vector<float> out;
  out.reserve(channels <= 1 ? samples.size() : samples.size() / channels);
  downmix_into(samples, channels, out);
  return out;
}

Resampler::Resampler(std::uint32_t input_rate, double step, double cutoff,
                     std::size_t half_width)
    : history_(half_width, 0.0f),
      step_(step),
      cutoff_(cutoff),
      half_width_(half_width),
      pos_(static_cast<double>(half_width)),
      input_rate_(input_rate) {
  const std::size_t taps = 2 * half_width_;
  const double h = static_cast<double>(half_width_);
  taps_.sinc_sin.resize(taps);
  taps_.sinc_cos.resize(taps);
  taps_.window_sin.resize(taps);
  taps_.window_cos.resize(taps);
  for (std::size_t i = 0; i < taps; ++i) {
    const double k = static_cast<double>(i) - h + 1.0;
    const double a = kPi * cutoff_ * k;
    const double b = kPi * k / h;
    taps_.sinc_sin[i] = std::sin(a);
    taps_.sinc_cos[i] = std::cos(a);
    taps_.window_sin[i] = std::sin(b);
    taps_.window_cos[i] = std::cos(b);
  }
}

std::expected<Resampler, std::string> Resampler::to_target(
    std::uint32_t input_rate) {
  if (input_rate == 0) {
    return std::unexpected(std::string("input rate must be above 0"));
  }
  const double rate = static_cast<double>(input_rate);
  const double target = static_cast<double>(kTargetRate);
  const double step = rate / target;
  const double cutoff = std::min(target / rate, 1.0);
  const auto half_width = static_cast<std::size_t>(std::ceil(8.0 / cutoff));
  return Resampler(input_rate, step, cutoff, half_width);
}

// The weights depend only on the fractional part f of the read position:
// for tap j with k = j - floor(p), x = j - p and k - f are the same exact real
// number (f = p - floor(p) is exact), so both round to the same double.
//
// sin(pi*c*x) and cos(pi*x/h) come from the tap tables by angle addition
// (x = k - f), which costs two sin/cos pairs per position instead of two per
// tap. For f = 0 the results are the tables' own values; otherwise they
// differ from direct evaluation by a few units in the last place of a
// double, far below the float resolution of the output.
const Resampler::Phase& Resampler::phase_for(double frac) {
  const std::uint64_t key = std::bit_cast<std::uint64_t>(frac);
  Phase& slot = phases_[((key * 0x9E3779B97F4A7C15ull) >> 61) % phases_.size()];
  if (slot.key == key && !slot.sinc.empty()) return slot;
  const std::size_t taps = 2 * half_width_;
  const double h = static_cast<double>(half_width_);
  const double sinc_shift = kPi * cutoff_ * frac;
  const double window_shift = kPi * frac / h;
  const double ss = std::sin(sinc_shift), sc = std::cos(sinc_shift);
  const double ws = std::sin(window_shift), wc = std::cos(window_shift);
  slot.key = key;
  slot.sinc.resize(taps);
  slot.window.resize(taps);
  for (std::size_t i = 0; i < taps; ++i) {
    // k runs from -h + 1 to h.
    const double k = static_cast<double>(i) - h + 1.0;
    const double x = k - frac;
    // cos(B - s) = cos B cos s + sin B sin s
    const double cos_b = taps_.window_cos[i] * wc + taps_.window_sin[i] * ws;
    slot.window[i] = 0.5 + 0.5 * cos_b;
    const double a = kPi * cutoff_ * x;
    // sin(A - s) = sin A cos s - cos A sin s
    const double sin_a = taps_.sinc_sin[i] * sc - taps_.sinc_cos[i] * ss;
    slot.sinc[i] = std::fabs(a) < 1e-9 ? 1.0 : sin_a / a;
  }
  return slot;
}

void Resampler::process_into(std::span<const float> input,
                             std::vector<float>& out) {
  history_.insert(history_.end(), input.begin(), input.end());
  const double length = static_cast<double>(history_.size());
  const double h = static_cast<double>(half_width_);
  out.reserve(out.size() +
              static_cast<std::size_t>(
                  std::floor(static_cast<double>(input.size()) / step_)) +
              1);
  const std::size_t taps = 2 * half_width_;
  const double c = cutoff_;
  while (length > pos_ + h + 1.0) {
    const double m = std::floor(pos_);
    const Phase& phase = phase_for(pos_ - m);
    const float* hist =
        history_.data() + (static_cast<std::size_t>(m) + 1 - half_width_);
    const double* sinc = phase.sinc.data();
    const double* window = phase.window.data();
    double sum = 0.0;
    for (std::size_t i = 0; i < taps; ++i) {
      sum += (sinc[i] * (static_cast<double>(hist[i]) * c)) * window[i];
    }
    out.push_back(static_cast<float>(sum));
    pos_ += step_;
  }
  const auto m = static_cast<std::size_t>(std::floor(pos_));
  if (m > half_width_) {
    const std::size_t drop = std::min(m - half_width_, history_.size());
    history_.erase(history_.begin(),
                   history_.begin() + static_cast<std::ptrdiff_t>(drop));
    pos_ -= static_cast<double>(drop);
  }
}

std::vector<float> Resampler::process(std::span<const float> input) {
  std::vector<float> out;
  process_into(input, out);
  return out;
}

}  // namespace tessarine::audio
