// A reader of RIFF/WAVE files: PCM integer samples of 8, 16, 24 or 32 bits
// and IEEE float samples of 32 bits, in the plain or the extensible format.
// It trusts the header's data size (a header refreshed before the end of a
// recording yields only the samples counted then) and refuses a header that
// announces more data than the file holds.
//
// Thread-safety: a WavReader is used by one thread; separate readers are
// independent.
#ifndef TESSARINE_ASR_AUDIO_WAV_READER_H_
#define TESSARINE_ASR_AUDIO_WAV_READER_H_

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tessarine::audio {

enum class SampleFormat { kInt, kFloat };

struct WavFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  SampleFormat format = SampleFormat::kInt;
};

class WavReader {
 public:
  // Opens `path` and reads its header up to the start of the sample data.
  // Fails when the file cannot be opened or is not a RIFF/WAVE file with a
  // "fmt " chunk followed by a "data" chunk.
  static std::expected<WavReader, std::string> open(
      const std::filesystem::path& path);

  const WavFormat& format() const { return format_; }
  // Number of whole samples (not frames) the header announces.
  uint64_t sample_count() const { return data_bytes_ / bytes_per_sample(); }

  // Reads every announced sample, converted to float (integers scaled by
  // 2^-(bits-1), floats as they are), and hands them to `sink` in order, in
  // blocks whose sizes are multiples of the channel count except possibly the
  // last. Fails on an unsupported sample layout or when the file ends before
  // the announced data does. Call once.
  std::expected<void, std::string> read_samples(
      const std::function<void(std::span<const float>)>& sink);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  WavReader() = default;
  uint32_t bytes_per_sample() const {
    return format_.bits_per_sample == 0 ? 1 : (format_.bits_per_sample + 7) / 8;
  }

  std::unique_ptr<std::FILE, FileCloser> file_;
  WavFormat format_;
  uint16_t format_tag_ = 0;  // the format tag, or the extensible sub-format
  uint64_t data_bytes_ = 0;
  uint64_t bytes_after_data_start_ = 0;
};

}  // namespace tessarine::audio

#endif  // TESSARINE_ASR_AUDIO_WAV_READER_H_
