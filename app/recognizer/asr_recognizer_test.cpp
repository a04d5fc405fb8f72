#include "app/recognizer/asr_recognizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/util/log.h"
#include "testing/log_capture/log_capture.h"
#include "testing/test_files/test_files.h"

namespace tessarine::recognizer {
namespace {

namespace fs = std::filesystem;
const fs::path kModels = TESS_STANDIN_MODELS;
const fs::path kClip = fs::path(TESS_CLIPS_DIR) / "two_voices.wav";

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_files::fresh_dir("adapter"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AdapterTest, SelectNeedsAnExistingDirectory) {
  testing::LogCapture log;
  const fs::path missing = dir_ / "missing";
  EXPECT_EQ(select(missing), nullptr);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_EQ(select(dir_ / "file"), nullptr);
  EXPECT_THAT(
      log.lines(),
      ::testing::ElementsAre(
          "WARN tessarine::recognizer models directory " + missing.string() +
              " not found, recognition is off",
          "WARN tessarine::recognizer models directory " +
              (dir_ / "file").string() + " not found, recognition is off"));
  const std::size_t before = log.lines().size();
  auto r = select(dir_);  // empty, but a directory: nothing is loaded yet
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(log.lines().size(), before);
}

TEST_F(AdapterTest, CreationFailureIsKeptUntilANewSelect) {
  auto r = select(dir_);
  ASSERT_NE(r, nullptr);
  const std::string want =
      "model file not found: " +
      (dir_ / asr::kTransducerDir / asr::kEncoderFile).string();
  auto got = r->transcribe_file(kClip);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), want);
  // Adding the models does not help this recognizer...
  fs::copy(kModels, dir_, fs::copy_options::recursive);
  got = r->transcribe_file(kClip);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), want);
  // ...a fresh one tries again.
  auto fresh = select(dir_);
  ASSERT_NE(fresh, nullptr);
  got = fresh->transcribe_file(kClip);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->empty());
  // A failing transcription fails that call only.
  got = fresh->transcribe_file(dir_ / "no-such.wav");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), ::testing::StartsWith("ffmpeg failed: "));
  EXPECT_TRUE(fresh->transcribe_file(kClip));
}

TEST_F(AdapterTest, ConcurrentFirstCallsCreateOneEngine) {
  std::atomic<int> created{0};
  std::atomic<int> seen_dir_ok{0};
  AsrRecognizer r(kModels, [&](const asr::Config& c) {
    ++created;
    if (c.models_dir == kModels && c.diarize && c.num_threads == 2)
      ++seen_dir_ok;
    return asr::Engine::create(c);
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (r.transcribe_file(kClip)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(seen_dir_ok.load(), 1);
  EXPECT_EQ(ok.load(), 3);
}

}  // namespace
}  // namespace tessarine::recognizer
