/*
 * Turns a WAV file into float samples in two phases. `open` walks the chunks, takes the layout
 * from the fmt chunk and stops with the FILE at the first data byte; `read_samples` continues from
 * that position, so nothing may move the file in between. The byte counts that `open` records let
 * `read_samples` refuse a truncated file before it hands out a block.
 */
#include "asr/audio/wav_reader.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tessarine::audio {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool read_exact(std::FILE* f, void* buf, std::size_t n) {
  return std::fread(buf, 1, n, f) == n;
}

}  // namespace

std::expected<WavReader, std::string> WavReader::open(
    const std::filesystem::path& path) {
  WavReader r;
  r.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!r.file_) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  }
  std::FILE* f = r.file_.get();
  struct stat st {};
  // st_size is a reliable count of the content only for a regular file, and the truncation check
  // depends on it.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected("not a regular file");
  }
  unsigned char riff[12];
  if (!read_exact(f, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return std::unexpected("not a RIFF/WAVE file");
  }
  // Mirrors the file position, so that the bytes after the data header follow from the file size.
  // With a 16-byte fmt chunk directly before the data it ends at 12 + 8 + 16 + 8 = 44.
  uint64_t pos = 12;
  bool have_fmt = false;
  while (true) {
    unsigned char head[8];
    if (!read_exact(f, head, sizeof head)) {
      return std::unexpected(have_fmt ? "no data chunk in the WAV file"
                                      : "no fmt chunk in the WAV file");
    }
    pos += 8;
    uint32_t size = le32(head + 4);
    if (std::memcmp(head, "fmt ", 4) == 0) {
      // The plain fields end at byte 15, hence the minimum; the upper limit keeps a corrupt size
      // from causing a huge allocation.
      if (size < 16 || size > 1024) {
        return std::unexpected(
            fmt::format("invalid fmt chunk of {} bytes in the WAV file", size));
      }
      // An odd-sized RIFF chunk is followed by a pad byte that its size does not count, so 17
      // bytes occupy 18.
      std::vector<unsigned char> fmtc(size + (size & 1));
      if (!read_exact(f, fmtc.data(), fmtc.size())) {
        return std::unexpected("the WAV file ends inside its fmt chunk");
      }
      pos += fmtc.size();
      r.format_tag_ = le16(&fmtc[0]);
      r.format_.channels = le16(&fmtc[2]);
      r.format_.sample_rate = le32(&fmtc[4]);
      r.format_.bits_per_sample = le16(&fmtc[14]);
      if (r.format_tag_ == kFormatExtensible) {
        // The sub-format GUID fills bytes 24 to 39, and its first two bytes carry the actual
        // format tag.
        if (size < 40) {
          return std::unexpected("extensible WAV format without sub-format");
        }
        r.format_tag_ = le16(&fmtc[24]);
      }
      // Tags that `read_samples` will refuse are labelled kInt too: opening succeeds for layouts
      // that cannot be decoded.
      r.format_.format = r.format_tag_ == kFormatFloat ? SampleFormat::kFloat
                                                       : SampleFormat::kInt;
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return std::unexpected("data chunk before the fmt chunk");
      r.data_bytes_ = size;
      r.bytes_after_data_start_ =
          static_cast<uint64_t>(st.st_size) > pos ? st.st_size - pos : 0;
      return r;
    } else {
      uint64_t skip = static_cast<uint64_t>(size) + (size & 1);
      if (std::fseek(f, static_cast<long>(skip), SEEK_CUR) != 0) {
        return std::unexpected("the WAV file ends inside a chunk");
      }
      pos += skip;
    }
  }
}

std::expected<void, std::string> WavReader::read_samples(
    const std::function<void(std::span<const float>)>& sink) {
  const uint16_t bits = format_.bits_per_sample;
  const bool is_int = format_tag_ == kFormatPcm &&
                      (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool is_float = format_tag_ == kFormatFloat && bits == 32;
  // This check and the channel check must precede the arithmetic below: together they keep `width`
  // and `frame_bytes`, both used as divisors, above zero.
  if (!is_int && !is_float) {
    return std::unexpected(fmt::format(
        "unsupported WAV sample layout (format {}, {} bits per sample)",
        format_tag_, bits));
  }
  if (format_.channels == 0) {
    return std::unexpected("WAV file with 0 channels");
  }
  const uint32_t width = bits / 8;
  // Drops a trailing fraction of a sample: 7 announced bytes of 16-bit audio give 3 samples, so 6
  // bytes.
  const uint64_t wanted = sample_count() * width;
  if (wanted > bytes_after_data_start_) {
    return std::unexpected(fmt::format(
        "truncated WAV file: the header announces {} bytes of samples but "
        "only {} follow",
        data_bytes_, bytes_after_data_start_));
  }
  const double scale = 1.0 / static_cast<double>(1ULL << (bits - 1));
  // Blocks hold whole frames so that a caller can average channels per block.
  const uint64_t frame_bytes = static_cast<uint64_t>(width) * format_.channels;
  // At most 1 MiB in whole frames: 24-bit stereo has 6-byte frames, so a block is 174762 × 6 =
  // 1048572 bytes.
  const uint64_t block_bytes =
      std::max<uint64_t>(1, (1 << 20) / frame_bytes) * frame_bytes;
  std::vector<unsigned char> raw;
  std::vector<float> out;
  uint64_t left = wanted;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min(left, block_bytes));
    raw.resize(n);
    if (!read_exact(file_.get(), raw.data(), n)) {
      return std::unexpected("truncated WAV file: it ends inside its samples");
    }
    left -= n;
    const std::size_t count = n / width;
    out.resize(count);
    const unsigned char* p = raw.data();
    for (std::size_t i = 0; i < count; ++i, p += width) {
      if (is_float) {
        float v;
        std::memcpy(&v, p, 4);
        out[i] = v;
        continue;
      }
      int32_t v;
      switch (bits) {
        case 8:
          // 8-bit samples are unsigned with silence at 128: 0 becomes -128 and 255 becomes 127.
          v = static_cast<int32_t>(p[0]) - 128;
          break;
        case 16:
          v = static_cast<int16_t>(le16(p));
          break;
        case 24:
          // The bytes fill the top of a 32-bit word so that the shift right extends the sign: FF
          // FF FF becomes 0xFFFFFF00, then -1.
          v = static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 8) |
                                   (static_cast<uint32_t>(p[1]) << 16) |
                                   (static_cast<uint32_t>(p[2]) << 24)) >>
              8;
          break;
        default:
          v = static_cast<int32_t>(le32(p));
          break;
      }
      out[i] = static_cast<float>(v * scale);
    }
    // The next block overwrites `out`, so the span is valid only during this call.
    sink(out);
  }
  return {};
}

}  // namespace tessarine::audio
