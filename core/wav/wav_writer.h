// Streaming writer of mono 32-bit float WAV files (the format of recorded
// tracks).
//
// Layout (little-endian): a 44-byte header ("RIFF", RIFF size = data bytes +
// 36, "WAVE", "fmt " chunk of 16 bytes: format 3 = IEEE float, 1 channel,
// rate, byte rate = rate * 4, block align 4, 32 bits; "data", data bytes),
// then one 4-byte float per sample. Data bytes = min(samples * 4, 0xFFFFFFDB),
// so the RIFF size never exceeds 0xFFFFFFFF; past the cap samples are still
// appended.
//
// The header on disk is always a valid WAV header: `create` writes it to the
// file at once (sizes 36 and 0), and `flush_header` rewrites it in place with
// one positioned write, so a crash leaves a file that opens and holds every
// sample up to the last header refresh.
//
// Errors are the operating system's I/O error text (strerror), nothing added.
// Thread-safety: none; one writer belongs to one thread at a time.
#ifndef TESSARINE_CORE_WAV_WAV_WRITER_H_
#define TESSARINE_CORE_WAV_WAV_WRITER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tessarine::wav {

inline constexpr std::size_t kHeaderBytes = 44;
inline constexpr std::uint32_t kMaxDataBytes = 0xFFFFFFDB;
inline constexpr std::size_t kBufferBytes = 8192;

// The 44-byte header for `rate` and `samples_written` samples (sizes capped
// as described above).
std::array<std::uint8_t, kHeaderBytes> make_header(
    std::uint32_t rate, std::uint64_t samples_written);

class WavWriter {
 public:
  // Creates (or truncates) `path`, write-only, mode 0666 before the umask,
  // and writes the empty header (RIFF size 36, data bytes 0) to the file.
  // Fails with the open or write error; nothing stays open then.
  static std::expected<WavWriter, std::string> create(
      const std::filesystem::path& path, std::uint32_t rate);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Writes out buffered samples and flushes the file to the disk (fsync;
  // errors ignored), then closes it; the header on disk stays as the last
  // `flush_header` (or `create`) left it.
  ~WavWriter();

  // Appends each sample as 4 little-endian IEEE bytes through an 8192-byte
  // buffer, then adds the count to `samples_written`. On an error the call
  // stops at once and none of its samples are counted (some may already be
  // in the buffer or the file).
  std::expected<void, std::string> write(std::span<const float> samples);

  // Writes out the buffer, then rewrites the header at offset 0 with the
  // current sizes without moving the append position.
  std::expected<void, std::string> flush_header();

  // `flush_header`, then flushes the file to the disk (fsync, also after a
  // failed `flush_header`), then closes it: once it returns, the samples it
  // counts are on the disk. Returns `samples_written`, or the first error.
  // The file is closed on an error as well. The writer is empty afterwards
  // (only destruction or assignment remain valid).
  std::expected<std::uint64_t, std::string> finish() &&;

  std::uint64_t samples_written() const { return samples_written_; }
  std::uint32_t rate() const { return rate_; }

 private:
  WavWriter(int fd, std::uint32_t rate);
  std::expected<void, std::string> flush_buffer();
  void close_quietly();

  int fd_ = -1;
  std::uint64_t samples_written_ = 0;
  std::uint32_t rate_ = 0;
  std::vector<std::uint8_t> buffer_;  // capacity kBufferBytes
};

}  // namespace tessarine::wav

#endif  // TESSARINE_CORE_WAV_WAV_WRITER_H_
