// One block of captured audio, moved from a capture callback to its track's
// writer thread.
#ifndef TESSARINE_CAPTURE_WRITER_CHUNK_H_
#define TESSARINE_CAPTURE_WRITER_CHUNK_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessarine::capture {

struct Chunk {
  std::vector<float> samples;  // interleaved, nominally -1.0 .. 1.0
  std::size_t channels = 0;    // channels interleaved in `samples`
  std::uint64_t at_ms = 0;     // recording start -> hand-over, truncated ms
  std::uint32_t rate = 0;      // sample rate of `samples` in Hz

  // The only allocation an audio callback needs: copies `frames` *
  // `channels` interleaved samples from `data` (null allowed when `frames`
  // is 0). Real-time safe apart from that one allocation.
  static Chunk copy_of(const float* data, std::size_t frames,
                       std::size_t channels, std::uint32_t rate,
                       std::uint64_t at_ms) {
    Chunk c;
    if (frames > 0 && channels > 0 && data != nullptr) {
      c.samples.assign(data, data + frames * channels);
    }
    c.channels = channels;
    c.at_ms = at_ms;
    c.rate = rate;
    return c;
  }
};

}  // namespace tessarine::capture

#endif  // TESSARINE_CAPTURE_WRITER_CHUNK_H_
