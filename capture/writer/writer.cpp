#include "capture/writer/writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "core/audio/audio.h"
#include "core/util/log.h"
#include "core/wav/wav_writer.h"

namespace tessarine::capture {
namespace {

constexpr std::uint32_t kTrackRate = audio::kTargetRate;
constexpr std::string_view kLogTarget = "capture";

// Silence for a gap is written from this block, so a long gap costs no
// allocation proportional to its length.
constexpr std::size_t kZeroBlock = 4096;
const std::array<float, kZeroBlock> kZeros{};

// Non-finite samples (a faulty device, a driver glitch) are stored as 0 so
// that they cannot spread through the filter or into the statistics.
void zero_non_finite(std::vector<float>& samples) {
  for (float& x : samples) {
    if (!std::isfinite(x)) x = 0.0f;
  }
}

std::expected<void, std::string> write_silence(wav::WavWriter& writer,
                                               std::uint64_t count) {
  while (count > 0) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeroBlock));
    if (auto ok = writer.write(std::span(kZeros.data(), n)); !ok) return ok;
    count -= n;
  }
  return {};
}

}  // namespace

TrackResult track_thread(util::Receiver<Chunk> chunks,
                         std::filesystem::path path, std::string file_name,
                         Clock::time_point start) {
  auto created = wav::WavWriter::create(path, kTrackRate);
  if (!created) return std::unexpected(created.error());
  wav::WavWriter writer = std::move(*created);

  std::optional<audio::Resampler> resampler;
  std::uint32_t current_rate = 0;
  bool first = true;
  std::uint64_t offset = 0;
  double sum_squares = 0.0;
  std::uint64_t count = 0;
  float peak = 0.0f;
  std::uint64_t last_flush = 0;
  std::uint64_t dropped = 0;
  std::vector<float> mono;
  std::vector<float> out;

  BacklogHold hold;
  std::vector<ReadyChunk> ready;
  // The start of the track while it may still move earlier (see the header):
  // the first chunk's `at_ms` and the length of the audio taken since.
  bool offset_settled = false;
  bool silence_written = false;
  std::uint64_t first_at = 0;
  AudioLength taken;

  // Writes one chunk, after the silence that goes before it.
  auto write_chunk = [&](ReadyChunk& r) -> std::expected<void, std::string> {
    Chunk& chunk = r.chunk;
    if (!resampler || chunk.rate != current_rate) {
      // The rate is above 0 here, so the resampler can always be made.
      resampler.emplace(*audio::Resampler::to_target(chunk.rate));
      current_rate = chunk.rate;
    }
    if (r.silence_ticks > 0) {
      const std::uint64_t zeros =
          r.silence_ticks / (kTicksPerSecond / kTrackRate);
      if (auto ok = write_silence(writer, zeros); !ok) return ok;
      count += zeros;
      silence_written = true;
    }

    zero_non_finite(chunk.samples);
    mono.clear();
    audio::downmix_into(chunk.samples, chunk.channels, mono);
    out.clear();
    resampler->process_into(mono, out);
    // Finite input can still overflow (huge values summed by the downmix or
    // the filter); those samples are stored as 0 as well.
    zero_non_finite(out);

    for (float x : out) {
      const double wide = static_cast<double>(x);
      sum_squares += wide * wide;
      peak = std::max(peak, std::fabs(x));
    }
    count += out.size();

    if (auto ok = writer.write(out); !ok) return ok;
    if (writer.samples_written() - last_flush > kHeaderRefreshSamples) {
      if (auto ok = writer.flush_header(); !ok) return ok;
      last_flush = writer.samples_written();
    }
    return {};
  };

  while (auto next = chunks.recv()) {
    Chunk& chunk = *next;
    if (chunk.rate == 0 || chunk.channels == 0) {
      // Such a block has no duration and cannot be converted; dropping it
      // keeps the resampler from stalling and the gap arithmetic sound.
      if (dropped++ == 0) {
        log::warn(kLogTarget,
                  "{}: dropping audio block with rate {} Hz and {} channels",
                  file_name, chunk.rate, chunk.channels);
      }
      continue;
    }
    const std::uint64_t frames = frames_of(chunk);
    const std::uint64_t duration_ms = frames * 1000 / chunk.rate;
    const std::uint64_t chunk_start =
        chunk.at_ms < duration_ms ? 0 : chunk.at_ms - duration_ms;

    if (first) {
      offset = chunk_start;
      first_at = chunk.at_ms;
      first = false;
    } else if (!offset_settled) {
      offset_settled = silence_written || hold.holding() ||
                       chunk.at_ms >= first_at + kBacklogWaitMs;
    }
    if (!offset_settled) {
      // All audio taken so far, this chunk's included, was recorded before
      // the hand-over (`at_ms` is truncated: before at_ms + 1), so the track
      // began no later than that minus its length. For the first chunk this
      // never undercuts at_ms - d.
      taken.add(frames, chunk.rate);
      const std::uint64_t by = (chunk.at_ms + 1) * kTicksPerMs;
      const std::uint64_t length = taken.ticks();
      offset = std::min(offset, by > length ? (by - length) / kTicksPerMs : 0);
    }
    const std::uint64_t written_ms = writer.samples_written() * 1000 / 16000;
    ready.clear();
    hold.push(std::move(chunk), chunk_start, offset + written_ms, ready);
    for (ReadyChunk& r : ready) {
      if (auto ok = write_chunk(r); !ok) return std::unexpected(ok.error());
    }
  }
  ready.clear();
  hold.finish(ready);
  for (ReadyChunk& r : ready) {
    if (auto ok = write_chunk(r); !ok) return std::unexpected(ok.error());
  }
  if (dropped > 1) {
    log::warn(kLogTarget,
              "{}: dropped {} audio blocks with rate 0 or no channels",
              file_name, dropped);
  }

  auto finished = std::move(writer).finish();
  if (!finished) return std::unexpected(finished.error());
  const std::uint64_t samples = *finished;

  const auto elapsed = std::max(Clock::now() - start, Clock::duration::zero());
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  const double elapsed_s = static_cast<double>(secs.count()) +
                           static_cast<double>(nanos.count()) / 1e9;

  TrackReport report;
  report.file = std::move(file_name);
  report.offset_ms = offset;
  report.samples = samples;
  report.duration_s = static_cast<double>(samples) / 16000.0;
  report.rms = count == 0 ? 0.0f
                          : static_cast<float>(std::sqrt(
                                sum_squares / static_cast<double>(count)));
  report.peak = peak;
  report.input_rate = current_rate;
  report.wall_s = elapsed_s - static_cast<double>(offset) / 1000.0;
  return report;
}

std::expected<util::Receiver<TrackResult>, std::string> spawn_writer(
    util::WorkerGroup& owner, util::Receiver<Chunk> chunks,
    std::filesystem::path path, std::string file_name,
    Clock::time_point start) {
  auto [tx, rx] = util::make_channel<TrackResult>();
  // The thread's body is a std::function, which must be copyable: the
  // move-only channel ends travel in a shared holder.
  struct Ends {
    util::Receiver<Chunk> chunks;
    util::Sender<TrackResult> tx;
  };
  auto ends = std::make_shared<Ends>(Ends{std::move(chunks), std::move(tx)});
  std::string name = file_name + " writer";
  auto started = owner.spawn(std::move(name), [ends, path = std::move(path),
                                               file_name = std::move(file_name),
                                               start](std::stop_token) mutable {
    TrackResult result = track_thread(std::move(ends->chunks), std::move(path),
                                      std::move(file_name), start);
    ends->tx.send(std::move(result));  // nobody may be waiting any more
    ends.reset();
  });
  if (!started) return std::unexpected(started.error());
  return std::move(rx);
}

std::optional<TrackReport> collect(
    std::optional<util::Receiver<TrackResult>> report, std::string_view label,
    std::vector<std::string>& errors, std::chrono::milliseconds timeout) {
  if (!report) return std::nullopt;
  util::Receiver<TrackResult> rx = std::move(*report);
  report.reset();
  auto answer = rx.recv_timeout(timeout);
  if (!answer) {
    errors.push_back(fmt::format("{} writer did not finish in time", label));
    return std::nullopt;
  }
  if (!answer->has_value()) {
    errors.push_back(fmt::format("{} writer: {}", label, answer->error()));
    return std::nullopt;
  }
  return std::move(answer->value());
}

}  // namespace tessarine::capture
