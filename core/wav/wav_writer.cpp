#include "core/wav/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/util/os_error.h"

namespace tessarine::wav {
namespace {

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Writes all of `data` at the file position, retrying on interruption and
// short writes.
std::expected<void, std::string> write_all(int fd, const std::uint8_t* data,
                                           std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Same at `offset`, without moving the file position.
std::expected<void, std::string> pwrite_all(int fd, const std::uint8_t* data,
                                            std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

// Writes what the file holds through to the disk.
std::expected<void, std::string> sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(util::os_error(errno));
  }
  return {};
}

}  // namespace

std::array<std::uint8_t, kHeaderBytes> make_header(
    std::uint32_t rate, std::uint64_t samples_written) {
  const std::uint64_t bytes =
      samples_written > kMaxDataBytes / 4 ? kMaxDataBytes : samples_written * 4;
  const auto data_bytes =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, kMaxDataBytes));
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], data_bytes + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 3);  // IEEE float
  put_u16(&h[22], 1);  // mono
  put_u32(&h[24], rate);
  put_u32(&h[28], rate * 4u);  // wraps like the 32-bit field it fills
  put_u16(&h[32], 4);
  put_u16(&h[34], 32);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], data_bytes);
  return h;
}

WavWriter::WavWriter(int fd, std::uint32_t rate) : fd_(fd), rate_(rate) {
  buffer_.reserve(kBufferBytes);
}

std::expected<WavWriter, std::string> WavWriter::create(
    const std::filesystem::path& path, std::uint32_t rate) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(util::os_error(errno));
  // The empty header goes to the file at once, so the file is a valid WAV
  // from its first moment (a crash before the first buffer flush would
  // otherwise leave an empty file).
  const auto header = make_header(rate, 0);
  if (auto ok = write_all(fd, header.data(), header.size()); !ok) {
    ::close(fd);
    return std::unexpected(ok.error());
  }
  return WavWriter(fd, rate);
}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      samples_written_(other.samples_written_),
      rate_(other.rate_),
      buffer_(std::move(other.buffer_)) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    close_quietly();
    fd_ = std::exchange(other.fd_, -1);
    samples_written_ = other.samples_written_;
    rate_ = other.rate_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

WavWriter::~WavWriter() { close_quietly(); }

void WavWriter::close_quietly() {
  if (fd_ < 0) return;
  // Best effort on the way out (a writer that gave up on a full disk):
  // whatever reached the file is on the disk before the file is closed.
  (void)flush_buffer();
  (void)sync(fd_);
  ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> WavWriter::flush_buffer() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // Keep only what did not reach the file, for a later attempt.
      buffer_.erase(buffer_.begin(),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(done));
      return std::unexpected(util::os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return {};
}

std::expected<void, std::string> WavWriter::write(
    std::span<const float> samples) {
  if (fd_ < 0) return std::unexpected(util::os_error(EBADF));
  static_assert(sizeof(float) == 4);
  const auto* src = reinterpret_cast<const std::uint8_t*>(samples.data());
  std::size_t left = samples.size() * 4;
  while (left > 0) {
    if (buffer_.size() == kBufferBytes) {
      if (auto ok = flush_buffer(); !ok) return ok;
    }
    const std::size_t n = std::min(left, kBufferBytes - buffer_.size());
    if constexpr (std::endian::native == std::endian::little) {
      buffer_.insert(buffer_.end(), src, src + n);
    } else {
      for (std::size_t i = 0; i < n; i += 4) {
        buffer_.insert(buffer_.end(),
                       {src[i + 3], src[i + 2], src[i + 1], src[i]});
      }
    }
    src += n;
    left -= n;
  }
  samples_written_ += samples.size();
  return {};
}

std::expected<void, std::string> WavWriter::flush_header() {
  if (fd_ < 0) return std::unexpected(util::os_error(EBADF));
  if (auto ok = flush_buffer(); !ok) return ok;
  // One positioned write: the append position stays where it is, and the
  // header on disk is never half old, half new.
  const auto header = make_header(rate_, samples_written_);
  return pwrite_all(fd_, header.data(), header.size(), 0);
}

std::expected<std::uint64_t, std::string> WavWriter::finish() && {
  if (fd_ < 0) return std::unexpected(util::os_error(EBADF));
  auto ok = flush_header();
  // What did reach the file goes to the disk even when the last flush
  // failed, so that a report written after this call describes samples
  // that are on the disk.
  auto synced = sync(fd_);
  // The buffer is dropped on a failed flush: the file is closed either way.
  buffer_.clear();
  const int rc = ::close(std::exchange(fd_, -1));
  if (!ok) return std::unexpected(ok.error());
  if (!synced) return std::unexpected(synced.error());
  if (rc != 0 && errno != EINTR) return std::unexpected(util::os_error(errno));
  return samples_written_;
}

}  // namespace tessarine::wav
