/*
 * Repairs a WAV file in place through one descriptor. The sample count comes from the file's size;
 * the file is then resized to match it, and the header is rewritten and synced if it differs. The
 * samples are read back last, up to the corrected length. An error returns early and leaves the
 * steps already done in the file.
 */
#include "core/wav/wav_finish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/util/os_error.h"
#include "core/wav/wav_writer.h"

namespace tessarine::wav {
namespace {

// Assembles the value byte by byte, so neither the host's byte order nor the pointer's alignment
// matters.
std::uint32_t u32_at(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) |
         (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<FileSamples, std::string> finish_file(
    const std::filesystem::path& path, std::uint32_t rate) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; without
  // O_CREAT a missing file is an error.
  Fd f{::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return std::unexpected(util::os_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(util::os_error(errno));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  // The header as it stands; our layout has its samples right after it.
  std::array<std::uint8_t, kHeaderBytes> old{};
  // Stays 0 for a file shorter than a header, which makes `ours` false, so the zeroed `old` is
  // never taken for a header.
  ssize_t got = 0;
  if (size >= kHeaderBytes) {
    got = ::pread(f.fd, old.data(), old.size(), 0);
    if (got < 0) return std::unexpected(util::os_error(errno));
  }
  const bool ours = got == static_cast<ssize_t>(kHeaderBytes) &&
                    std::memcmp(old.data(), "RIFF", 4) == 0 &&
                    std::memcmp(old.data() + 8, "WAVEfmt ", 8) == 0 &&
                    std::memcmp(old.data() + 36, "data", 4) == 0;
  FileSamples out;
  out.rate =
      ours && u32_at(old.data() + 24) != 0 ? u32_at(old.data() + 24) : rate;
  // A size of 192047 gives (192047 - 44) / 4 = 48000 samples and 3 spare bytes. The size is
  // compared first because the unsigned subtraction would wrap on a short file.
  out.samples = size < kHeaderBytes ? 0 : (size - kHeaderBytes) / 4;

  const std::uint64_t whole = kHeaderBytes + out.samples * 4;
  // This can also grow the file: 20 bytes become 44, which the header write below then fills.
  if (size != whole && ::ftruncate(f.fd, static_cast<off_t>(whole)) != 0) {
    return std::unexpected(util::os_error(errno));
  }
  const auto header = make_header(out.rate, out.samples);
  if (!ours || std::memcmp(header.data(), old.data(), kHeaderBytes) != 0) {
    std::size_t done = 0;
    while (done < header.size()) {
      ssize_t n = ::pwrite(f.fd, header.data() + done, header.size() - done,
                           static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(util::os_error(errno));
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) return std::unexpected(util::os_error(errno));
  }

  // The measures, as the track writer takes them.
  double sum_squares = 0.0;
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t at = kHeaderBytes;
  while (at < whole) {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(buf.size(), whole - at));
    ssize_t n = ::pread(f.fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::os_error(errno));
    if (n == 0) break;
    // A read may end inside a sample. With n = 10, 8 bytes are used and the next read starts at
    // the split sample.
    const std::size_t usable = static_cast<std::size_t>(n) / 4 * 4;
    for (std::size_t i = 0; i < usable; i += 4) {
      const std::uint32_t bits = u32_at(buf.data() + i);
      float x;
      std::memcpy(&x, &bits, 4);
      if (!std::isfinite(x)) x = 0.0f;
      sum_squares += static_cast<double>(x) * static_cast<double>(x);
      out.peak = std::max(out.peak, std::fabs(x));
    }
    at += usable;
    // With fewer than 4 bytes `at` does not move, so the loop could repeat without progress.
    if (usable == 0) break;
  }
  // Without samples the division would be 0 / 0, a NaN.
  out.rms = out.samples == 0
                ? 0.0f
                : static_cast<float>(std::sqrt(
                      sum_squares / static_cast<double>(out.samples)));
  return out;
}

}  // namespace tessarine::wav
