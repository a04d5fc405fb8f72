/*
 * Runs finish_file on files in unfinished states and checks the returned measures against the
 * bytes left on disk. One file comes from a real WavWriter that is dropped without finishing, then
 * gets stray bytes appended; the others are written directly with short or foreign headers. The
 * sample count is also read back with the soxi command, which must be installed.
 */
#include "core/wav/wav_finish.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/wav/wav_test_support.h"
#include "core/wav/wav_writer.h"
#include "testing/test_files/test_files.h"

namespace tessarine::wav {
namespace {

namespace fs = std::filesystem;
using testing::data_samples;
using testing::read_bytes;
using testing::soxi;
using testing::u32_at;

// A file as a killed writer leaves it: `flushed` samples counted in the
// header, `samples` on disk, `extra` bytes of a partial sample at the end.
fs::path killed_writer_file(const fs::path& dir, const std::string& name,
                            std::size_t flushed,
                            const std::vector<float>& samples,
                            std::size_t extra) {
  const fs::path p = dir / name;
  {
    // The destructor writes out the buffer, not the header.
    auto w = WavWriter::create(p, 16000);
    // EXPECT is used because gtest's ASSERT macros need a function returning void, and this one
    // returns the path.
    EXPECT_TRUE(w);
    EXPECT_TRUE(w->write(std::span(samples).first(flushed)));
    EXPECT_TRUE(w->flush_header());
    EXPECT_TRUE(w->write(std::span(samples).subspan(flushed)));
  }
  // The file is read only after the writer's scope has ended, because the destructor is what puts
  // the last buffered samples into it.
  std::string bytes = test_files::read_file(p);
  bytes.append(extra, '\x7f');
  test_files::write_file(p, bytes);
  return p;
}

TEST(WavFinish, HeaderCoversEverySampleOnDiskAndLevelsAreMeasured) {
  const test_files::TempDir dir("wav_finish");
  std::vector<float> s(48000, 0.0f);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 2 ? 0.5f : -0.5f);
  // The largest magnitude is negative, so the expected peak of 0.9 holds only if absolute values
  // are compared.
  s[100] = -0.9f;
  s[101] = std::nanf("");  // counted as silence, as the writer does
  // The header counts 16000 samples while 48000 are on disk with 3 spare bytes: 44 + 192000 + 3 =
  // 192047 bytes, which must shrink to 192044.
  const fs::path p = killed_writer_file(dir.path(), "mic.wav", 16000, s, 3);

  auto done = finish_file(p, 16000);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->samples, 48000u);
  EXPECT_EQ(done->rate, 16000u);
  EXPECT_FLOAT_EQ(done->peak, 0.9f);
  double sum = 0;
  // The NaN adds nothing to the sum but still counts in the divisor of 48000.
  for (float x : s) sum += std::isfinite(x) ? double(x) * x : 0.0;
  EXPECT_FLOAT_EQ(done->rms, static_cast<float>(std::sqrt(sum / 48000)));
  const auto bytes = read_bytes(p);
  EXPECT_EQ(bytes.size(), 44u + 48000 * 4);
  EXPECT_EQ(u32_at(bytes, 40), 48000u * 4);
  EXPECT_EQ(u32_at(bytes, 4), 48000u * 4 + 36);
  EXPECT_EQ(data_samples(p).size(), 48000u);
  // An independent reader agrees.
  EXPECT_EQ(soxi("-s", p), "48000");

  // A second pass finds the file finished and changes nothing.
  auto again = finish_file(p, 16000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->samples, 48000u);
  EXPECT_EQ(read_bytes(p), bytes);
}

TEST(WavFinish, ShortOrForeignHeadersAndMissingFiles) {
  const test_files::TempDir dir("wav_finish_short");
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t samples;
  };
  // In the last case the first 44 of 52 bytes are replaced by a header and the other 8 are kept as
  // two samples. Their zero bits are 0.0f, so the rms is 0 in every case.
  const Case cases[] = {
      {"empty file", "", 0},
      {"half a header", std::string(20, 'R'), 0},
      {"not a header", std::string(44, 'x') + std::string(8, '\0'), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / "system.wav";
    test_files::write_file(p, c.bytes);
    auto done = finish_file(p, 16000);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->samples, c.samples);
    EXPECT_EQ(done->rms, 0.0f);
    EXPECT_EQ(done->rate, 16000u);
    const auto bytes = read_bytes(p);
    // An ASSERT, because std::equal below reads 44 bytes from `bytes` without checking its length.
    ASSERT_EQ(bytes.size(), 44u + c.samples * 4);
    const auto want = make_header(16000, c.samples);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bytes.begin()));
  }
  auto missing = finish_file(dir / "none.wav", 16000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace tessarine::wav
