/*
 * Checks make_header byte by byte, and WavWriter through the files it leaves after a finish, a
 * plain drop, a simulated crash or a failed create. Files are inspected as raw bytes and,
 * independently, with the sox and soxi commands, which must be installed. Many expected sizes
 * follow from the 44-byte header, 4 bytes per sample and the 8192-byte buffer, so a change to any
 * of these shifts the numbers here.
 */
#include "core/wav/wav_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/wav/wav_test_support.h"
#include "testing/test_files/test_files.h"

namespace tessarine::wav {
namespace {

namespace fs = std::filesystem;

using testing::float_at;
using testing::read_bytes;
using testing::run;
using testing::soxi;
using testing::u32_at;

// Gives a sine of amplitude 0.5, not a straight ramp. It is the same on each call, so written
// samples can be compared later, and it stays well inside -1 to 1, where sox's integer conversion
// does not clip.
std::vector<float> samples_ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01) * 0.5);
  }
  return v;
}

// gtest builds a new fixture object for each test, so each test gets its own `dir_`.
class WavWriterTest : public ::testing::Test {
 protected:
  test_files::TempDir dir_{"wav"};
};

TEST(WavHeaderTest, Layout) {
  const auto h = make_header(16000, 1000);
  // The numbers are stored low byte first. 1000 samples make 4000 data bytes (0x0FA0) and a RIFF
  // size of 4036 (0x0FC4); the rate 16000 is 0x3E80 and the byte rate 64000 is 0xFA00.
  const std::uint8_t want[44] = {
      'R', 'I', 'F',  'F',  0xC4, 0x0F, 0,    0,    'W',  'A', 'V',
      'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    3,   0,
      1,   0,   0x80, 0x3E, 0,    0,    0x00, 0xFA, 0,    0,   4,
      0,   32,  0,    'd',  'a',  't',  'a',  0xA0, 0x0F, 0,   0};
  EXPECT_EQ(std::memcmp(h.data(), want, 44), 0);
}

TEST(WavHeaderTest, SizesAreCapped) {
  // The second case is the last that fits: 1073741814 * 4 = 4294967256, just under the cap of
  // 4294967259. One more sample passes it. The largest 64-bit count would wrap if multiplied by 4,
  // so it checks that make_header compares before it multiplies.
  struct Case {
    std::uint64_t samples;
    std::uint32_t riff;
    std::uint32_t data;
  } cases[] = {
      {0, 36, 0},
      {1073741814, 1073741814u * 4 + 36, 1073741814u * 4},
      {1073741815, 0xFFFFFFFF, 0xFFFFFFDB},  // 4,294,967,260 bytes
      {~std::uint64_t{0}, 0xFFFFFFFF, 0xFFFFFFDB},
  };
  for (const auto& c : cases) {
    const auto h = make_header(16000, c.samples);
    const std::vector<std::uint8_t> b(h.begin(), h.end());
    EXPECT_EQ(u32_at(b, 4), c.riff) << c.samples;
    EXPECT_EQ(u32_at(b, 40), c.data) << c.samples;
  }
}

TEST_F(WavWriterTest, EmptyFile) {
  const fs::path p = dir_ / "empty.wav";
  auto w = WavWriter::create(p, 16000);
  ASSERT_TRUE(w.has_value()) << w.error();
  // The header is on disk right away.
  EXPECT_EQ(fs::file_size(p), 44u);
  // finish() can only be called on an rvalue, hence the std::move; the writer must not be written
  // to afterwards.
  auto n = std::move(*w).finish();
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 0u);
  const auto b = read_bytes(p);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(u32_at(b, 4), 36u);
  EXPECT_EQ(u32_at(b, 40), 0u);
  EXPECT_EQ(soxi("-s", p), "0");
}

TEST_F(WavWriterTest, HeaderRefreshKeepsAppendPosition) {
  const fs::path p = dir_ / "t.wav";
  auto w = WavWriter::create(p, 16000);
  ASSERT_TRUE(w.has_value());
  const auto first = samples_ramp(1000);
  // These 4000 bytes fit in the buffer, so it is flush_header that brings them to the file, making
  // it 44 + 4000 = 4044 bytes long.
  ASSERT_TRUE(w->write(first).has_value());
  ASSERT_TRUE(w->flush_header().has_value());
  auto b = read_bytes(p);
  ASSERT_EQ(b.size(), 4044u);
  EXPECT_EQ(u32_at(b, 4), 4036u);
  EXPECT_EQ(u32_at(b, 40), 4000u);

  // Had the header rewrite moved the append position to 44, this sample would overwrite the first
  // one. The checks of first[0] and of the value at offset 44 + 4000 would then fail.
  ASSERT_TRUE(w->write(std::vector<float>{0.25f}).has_value());
  EXPECT_EQ(w->samples_written(), 1001u);
  auto n = std::move(*w).finish();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1001u);
  b = read_bytes(p);
  ASSERT_EQ(b.size(), 44u + 1001 * 4);
  EXPECT_EQ(float_at(b, 44), first[0]);
  EXPECT_EQ(float_at(b, 44 + 999 * 4), first[999]);
  EXPECT_EQ(float_at(b, 44 + 1000 * 4), 0.25f);
  EXPECT_EQ(u32_at(b, 40), 4004u);
}

// sox reads the finished file as mono 32-bit float at the written rate, with
// exactly the samples written.
TEST_F(WavWriterTest, SoxReadsFinishedFile) {
  const fs::path p = dir_ / "sox.wav";
  const auto samples = samples_ramp(20000);
  auto w = WavWriter::create(p, 16000);
  ASSERT_TRUE(w.has_value());
  // Uneven blocks cross the 8192-byte buffer boundary in every way.
  std::size_t at = 0, block = 1;
  while (at < samples.size()) {
    const std::size_t n = std::min(block, samples.size() - at);
    ASSERT_TRUE(w->write(std::span(samples).subspan(at, n)).has_value());
    at += n;
    // Block sizes run 1, 8, 57, 400, 2801, 3212 and so on. The + 1 keeps a block from being 0,
    // which would stall the loop.
    block = block * 7 % 4099 + 1;
  }
  // An error becomes 0 here and so fails the comparison.
  ASSERT_EQ(std::move(*w).finish().value_or(0), 20000u);

  EXPECT_EQ(soxi("-s", p), "20000");
  EXPECT_EQ(soxi("-r", p), "16000");
  EXPECT_EQ(soxi("-c", p), "1");
  EXPECT_EQ(soxi("-b", p), "32");
  EXPECT_EQ(soxi("-e", p), "Floating Point PCM");

  const fs::path raw = dir_ / "out.f32";
  // run() appends "<failed>" on a non-zero exit status, so this comparison checks sox's success as
  // well as its output.
  ASSERT_EQ(run("sox '" + p.string() + "' -t f32 -e floating-point '" +
                raw.string() + "' 2>/dev/null"),
            "");
  const auto b = read_bytes(raw);
  // Must hold before the loop, since float_at does not check its index.
  ASSERT_EQ(b.size(), samples.size() * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // sox converts through its 32-bit integer sample format.
    ASSERT_NEAR(float_at(b, i * 4), samples[i], 1e-6) << i;
  }
}

// A process that dies while recording leaves a file that opens and holds
// every sample up to the last header refresh.
TEST_F(WavWriterTest, FileOpensAfterCrash) {
  const fs::path before_any = dir_ / "crash0.wav";
  const fs::path after_refresh = dir_ / "crash1.wav";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, 2 for the first file and 3 for the second, because
  // a gtest failure recorded in the child would not reach the parent.
  if (pid == 0) {
    auto a = WavWriter::create(before_any, 16000);
    // These 400 bytes stay in the buffer and are lost at _exit, so the file keeps only its 44-byte
    // header.
    if (!a || !a->write(samples_ramp(100))) _exit(2);
    auto b = WavWriter::create(after_refresh, 16000);
    // The refresh puts 5000 samples on disk and in the header. Of the next 12000 bytes, 8192 are
    // written when the buffer fills and 3808 are lost, yet soxi reports the 5000 that the header
    // names.
    if (!b || !b->write(samples_ramp(5000)) || !b->flush_header() ||
        !b->write(samples_ramp(3000))) {
      _exit(3);
    }
    _exit(0);  // no destructors: as if the process crashed here
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(fs::file_size(before_any), 44u);
  EXPECT_EQ(soxi("-s", before_any), "0");
  EXPECT_EQ(soxi("-s", after_refresh), "5000");
}

TEST_F(WavWriterTest, DropWritesBufferButKeepsHeader) {
  const fs::path p = dir_ / "drop.wav";
  {
    auto w = WavWriter::create(p, 16000);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write(samples_ramp(10)).has_value());
  }
  // The writer's destructor has run by now and written the 40 buffered bytes, 44 + 40 = 84,
  // without updating the header's data size.
  const auto b = read_bytes(p);
  EXPECT_EQ(b.size(), 84u);
  EXPECT_EQ(u32_at(b, 40), 0u);
}

TEST_F(WavWriterTest, Errors) {
  // O_CREAT makes the file but not its parent directory, so the open fails.
  auto missing = WavWriter::create(dir_ / "no" / "such.wav", 16000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");

  // /dev/full accepts the open and fails every write.
  if (fs::exists("/dev/full")) {
    // The error appears in create itself because the header is written there, before the first
    // sample.
    auto full = WavWriter::create("/dev/full", 16000);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), "No space left on device");
  }
}

TEST_F(WavWriterTest, FileMode) {
  // The umask belongs to the whole process. It is fixed here so that 0666 & ~022 gives 0644, and
  // restored before the first ASSERT, which could leave the test early.
  const mode_t old = umask(022);
  const fs::path p = dir_ / "mode.wav";
  auto w = WavWriter::create(p, 16000);
  umask(old);
  ASSERT_TRUE(w.has_value());
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tessarine::wav
