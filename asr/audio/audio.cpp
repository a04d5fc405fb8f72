#include "asr/audio/audio.h"

#include <cstring>

#include "asr/audio/wav_reader.h"
#include "core/process/process.h"
#include "core/util/json.h"
#include "core/util/log.h"
#include "core/util/white_space.h"

namespace tessarine::audio {
namespace {

constexpr uint32_t kRate = 16000;

std::expected<std::vector<float>, std::string> read_wav(WavReader& reader) {
  const uint16_t channels = reader.format().channels;
  std::vector<float> samples;
  bool reserved = false;
  auto ok = reader.read_samples([&](std::span<const float> block) {
    // The first block comes only after the reader has checked that the file
    // holds every announced sample, so a header that lies about its size
    // never makes room for samples that are not there.
    if (!reserved) {
      samples.reserve(reader.sample_count() / channels);
      reserved = true;
    }
    if (channels == 1) {
      samples.insert(samples.end(), block.begin(), block.end());
      return;
    }
    // Blocks hold whole frames except possibly the last, whose incomplete
    // frame is dropped.
    for (std::size_t i = 0; i + channels <= block.size(); i += channels) {
      float sum = 0.0f;
      for (uint16_t c = 0; c < channels; ++c) sum += block[i + c];
      samples.push_back(sum / static_cast<float>(channels));
    }
  });
  if (!ok) return std::unexpected(ok.error());
  return samples;
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_file_with(
    const std::filesystem::path& path, const std::string& ffmpeg) {
  {
    auto reader = WavReader::open(path);
    if (reader && reader->format().sample_rate == kRate)
      return read_wav(*reader);
  }
  // ffmpeg reads "scheme:rest" as a protocol (http:, pipe:, concat:...); a
  // relative path is made to start with "./" so that it always names a file.
  const std::string input =
      path.is_absolute() ? path.string() : "./" + path.string();
  // Standard input is /dev/null, so ffmpeg never waits on or reads ours.
  auto child = process::spawn({ffmpeg, "-loglevel", "error", "-i", input, "-f",
                               "f32le", "-ac", "1", "-ar", "16000", "pipe:1"},
                              {.in = process::Stdio::kNull,
                               .out = process::Stdio::kPipe,
                               .err = process::Stdio::kPipe});
  auto run = child ? child->wait() : std::unexpected(child.error());
  if (!run) {
    log::warn("audio", "cannot run {}: {}", ffmpeg, run.error());
    return std::unexpected(
        "cannot run ffmpeg (needed for non 16 kHz WAV input)");
  }
  if (run->exit_code != 0) {
    return std::unexpected(
        "ffmpeg failed: " +
        std::string(text::trim_white_space(json::utf8_lossy(run->err))));
  }
  std::vector<float> samples(run->out.size() / sizeof(float));
  // memcpy with the null pointers of empty buffers is undefined.
  if (!samples.empty()) {
    std::memcpy(samples.data(), run->out.data(),
                samples.size() * sizeof(float));
  }
  return samples;
}

std::expected<std::vector<float>, std::string> decode_file(
    const std::filesystem::path& path) {
  return decode_file_with(path, "ffmpeg");
}

}  // namespace tessarine::audio
