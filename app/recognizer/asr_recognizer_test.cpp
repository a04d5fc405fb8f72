/*
 * Exercises the recognizer with model files, an audio clip and a check program on disk, because
 * the behaviour under test includes a helper process that dies or hangs. Tests go in at three
 * levels: through `select`, through an AsrRecognizer with a factory of their own that counts
 * creations, and directly through check_models and find_model_check. Captured log lines matter as
 * much as the results, as they show how often a creation was tried.
 */
#include "app/recognizer/asr_recognizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/models/models.h"
#include "core/util/log.h"
#include "testing/log_capture/log_capture.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::recognizer {
namespace {

namespace fs = std::filesystem;
// The build supplies these paths as macros. Several tests share the model sets, so a test that
// damages models does so in a copy.
const fs::path kModels = TESS_STANDIN_MODELS;
const fs::path kNoMetadataModels = TESS_NO_METADATA_MODELS;
const fs::path kClip = fs::path(TESS_CLIPS_DIR) / "two_voices.wav";
const fs::path kCheck = TESS_MODEL_CHECK;

class AdapterTest : public ::testing::Test {
 protected:
  test_files::TempDir dir_{"adapter"};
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
  // Empty, but a directory: nothing is loaded.
  auto r = select(dir_.path(), kCheck);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(log.lines().size(), before);
}

// An empty models directory is the working directory for the download, for
// `present` and for `select` alike: models found there are used.
TEST_F(AdapterTest, EmptyModelsDirectoryIsTheWorkingDirectory) {
  // The target exists already, so the contents of kModels land directly in it, where the working
  // directory will look.
  fs::copy(kModels, dir_.path(), fs::copy_options::recursive);
  // The working directory belongs to the process, so it is put back even when an ASSERT returns
  // early. Being a local, in_dir is destroyed before the fixture's dir_.
  struct InDir {
    explicit InDir(const fs::path& dir) : previous(fs::current_path()) {
      fs::current_path(dir);
    }
    ~InDir() { fs::current_path(previous); }
    fs::path previous;
  };
  testing::LogCapture log;
  InDir in_dir(dir_.path());
  EXPECT_TRUE(models::present(""));
  auto r = select("", kCheck);
  ASSERT_NE(r, nullptr);
  // The empty path has become "." by the time the recognizer stores it.
  EXPECT_EQ(static_cast<AsrRecognizer&>(*r).models_dir(), fs::path("."));
  auto got = r->transcribe_file(kClip, {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->empty());
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

TEST_F(AdapterTest, CreationFailureIsKeptUntilANewSelect) {
  // The directory exists, so `select` succeeds although it holds no models; the lack shows only
  // when the first call creates the engine.
  auto r = select(dir_.path(), kCheck);
  ASSERT_NE(r, nullptr);
  const std::string want =
      "model file not found: " +
      (dir_ / asr::kTransducerDir / asr::kEncoderFile).string();
  auto got = r->transcribe_file(kClip, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), want);
  // Adding the models does not help this recognizer...
  fs::copy(kModels, dir_.path(), fs::copy_options::recursive);
  got = r->transcribe_file(kClip, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), want);
  // ...a fresh one tries again.
  auto fresh = select(dir_.path(), kCheck);
  ASSERT_NE(fresh, nullptr);
  got = fresh->transcribe_file(kClip, {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->empty());
  // A failing transcription fails that call only.
  got = fresh->transcribe_file(dir_ / "no-such.wav", {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), ::testing::StartsWith("ffmpeg failed: "));
  EXPECT_TRUE(fresh->transcribe_file(kClip, {}));
}

// Three threads race to the first call. The factory must run once, and the two callers that lose
// the race must wait for its engine instead of failing, hence ok is 3. The factory skips the
// helper process, as only the locking is tested.
TEST_F(AdapterTest, ConcurrentFirstCallsCreateOneEngine) {
  std::atomic<int> created{0};
  std::atomic<int> seen_dir_ok{0};
  AsrRecognizer r(kModels, [&](const asr::Config& c, std::stop_token) {
    ++created;
    if (c.models_dir == kModels && c.diarize && c.num_threads == 2)
      ++seen_dir_ok;
    return asr::Engine::create(c);
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (r.transcribe_file(kClip, {})) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(seen_dir_ok.load(), 1);
  EXPECT_EQ(ok.load(), 3);
}

// Damaged model sets on which the speech library ends its process: each one
// is a creation error of the recognizer, kept for every later call, and this
// test process lives on.
TEST_F(AdapterTest, DamagedModelSetIsACreationError) {
  const fs::path tdir = fs::path(asr::kTransducerDir);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> damage;
    std::string error;
  } cases[] = {
      {"token table cut in half",
       [&](const fs::path& d) {
         // Half a file still exists, so the error is not the one for a missing file: the damage
         // shows only when the set is loaded.
         const fs::path tokens = d / tdir / asr::kTokensFile;
         fs::resize_file(tokens, fs::file_size(tokens) / 2);
       },
       "cannot create the recognizer"},
      {"encoder without metadata",
       [&](const fs::path& d) {
         fs::copy_file(kNoMetadataModels / tdir / asr::kEncoderFile,
                       d / tdir / asr::kEncoderFile,
                       fs::copy_options::overwrite_existing);
       },
       "cannot create the recognizer"},
      {"voice activity model of another kind",
       [&](const fs::path& d) {
         fs::copy_file(d / tdir / asr::kJoinerFile, d / asr::kVadFile,
                       fs::copy_options::overwrite_existing);
       },
       "cannot create the VAD"},
      {"segmentation model without metadata",
       [&](const fs::path& d) {
         fs::copy_file(d / tdir / asr::kDecoderFile, d / asr::kSegmentationFile,
                       fs::copy_options::overwrite_existing);
       },
       "cannot create the diarizer"},
  };
  // Each round has its own copy, in a folder named after the case, and its own log capture, so
  // that the count of lines starts at zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path set = dir_ / c.what;
    fs::copy(kModels, set, fs::copy_options::recursive);
    c.damage(set);
    testing::LogCapture log(testing::LogCapture::Format::kLevelMessage);
    auto r = select(set, kCheck);
    ASSERT_NE(r, nullptr);
    auto got = r->transcribe_file(kClip, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    got = r->transcribe_file(kClip, {});  // sticky, without a new attempt
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    const auto lines = log.lines();
    // Both lines come from the first call: the warning from checked_factory, then the error from
    // transcribe_file. A second attempt would have made it four.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                              "WARN speech models in .*: the model check "
                              "ended with exit status [0-9]+ while .*"));
    EXPECT_EQ(lines[1], "ERROR cannot create the speech engine: " + c.error);
  }
}

// Both cases leave the models unjudged, so they share one message and differ in the detail kept
// for the log.
TEST_F(AdapterTest, ModelCheckThatCannotRunOrHangs) {
  const fs::path hangs = dir_ / "hangs";
  // exec makes sleep take over the shell's process, so that killing the helper ends the sleep and
  // leaves no child behind.
  std::ofstream(hangs) << "#!/bin/sh\nexec sleep 60\n";
  fs::permissions(hangs, fs::perms::owner_all);
  struct Case {
    fs::path helper;
    std::chrono::milliseconds limit;
    std::string detail;
  } cases[] = {
      {dir_ / "missing", std::chrono::seconds(30),
       "cannot run " + (dir_ / "missing").string() +
           ": No such file or directory"},
      {hangs, std::chrono::milliseconds(300),
       "the model check " + hangs.string() + ": timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.helper);
    asr::Config config = asr::Config::defaults();
    config.models_dir = kModels;
    auto started = std::chrono::steady_clock::now();
    auto got = check_models(config, c.helper, c.limit);
    // Well under the script's 60 s, so passing shows that the 300 ms limit ended the helper, with
    // room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(20));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "cannot check the speech models");
    EXPECT_EQ(got.error().detail, c.detail);
  }
}

// The program's end during the first transcription, while the model check
// runs: the helper is killed at once, and the creation it cut short is not
// kept, so the next transcription creates the engine.
TEST_F(AdapterTest, AStopDuringTheModelCheckIsNotKept) {
  const fs::path hangs = dir_ / "hangs";
  const fs::path pid_file = dir_ / "hangs.pid";
  // The script writes its process id, then renames the file, so that a test which sees hangs.pid
  // can read a whole number from it. exec keeps the same id for sleep, which makes it the process
  // to look for after the stop.
  std::ofstream(hangs) << "#!/bin/sh\necho $$ > '" << pid_file.string()
                       << ".tmp'\nmv '" << pid_file.string() << ".tmp' '"
                       << pid_file.string() << "'\nexec sleep 600\n";
  fs::permissions(hangs, fs::perms::owner_all);
  std::atomic<int> made{0};
  AsrRecognizer r(kModels, [&](const asr::Config& c, std::stop_token stop) {
    // The first creation gets the helper that hangs, the second the working one; a recognizer that
    // kept the stopped outcome would never reach the second.
    const ModelCheck helper = ++made == 1 ? ModelCheck(hangs) : kCheck;
    return checked_factory(helper)(c, std::move(stop));
  });
  testing::LogCapture log;
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waiting for the id file makes the stop arrive while the helper runs, not before it starts.
    // The wait has a limit of 20 s, after which the stop is requested anyway, so the test does not
    // sit through the script's 600 s.
    tessarine::testing::wait_until([&] { return fs::exists(pid_file); },
                                   std::chrono::seconds(20));
    stop.request_stop();
  });
  auto got = r.transcribe_file(kClip, stop.get_token());
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), asr::kStopped);
  ASSERT_TRUE(fs::exists(pid_file));
  // Signal 0 only tests whether the process exists. A killed child that nobody has waited for
  // still exists as a zombie, so -1 shows that it was reaped too.
  EXPECT_EQ(kill(std::stoi(test_files::read_file(pid_file)), 0), -1);
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());

  got = r.transcribe_file(kClip, {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->empty());
  EXPECT_EQ(made.load(), 2);
}

TEST_F(AdapterTest, ModelCheckPassesGoodSetsAndReportsMissingFiles) {
  asr::Config config = asr::Config::defaults();
  config.models_dir = kModels;
  EXPECT_TRUE(check_models(config, kCheck, kModelCheckLimit));
  config.diarize = false;
  EXPECT_TRUE(check_models(config, kCheck, kModelCheckLimit));
  // A missing file gives the same text as creating the engine here, also
  // for a path with a line break in it.
  for (const fs::path& dir : {dir_.path(), dir_ / "two\nlines"}) {
    // Both folders lack the models, and the second does not even exist; the encoder is the file
    // reported either way.
    config.models_dir = dir;
    auto got = check_models(config, kCheck, kModelCheckLimit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message,
              "model file not found: " +
                  (dir / asr::kTransducerDir / asr::kEncoderFile).string());
    EXPECT_EQ(got.error().detail, "");  // an ordinary error: no more to log
  }
  // The program in the build tree finds the helper that the build puts
  // beside it; this test's own folder holds none.
  EXPECT_TRUE(fs::exists(kCheck.parent_path() / "tessarine"));
  EXPECT_EQ(find_model_check(kCheck.parent_path() / "tessarine"), kCheck);
  EXPECT_EQ(default_model_check(),
            find_model_check(fs::read_symlink("/proc/self/exe")));
}

// The helper beside the program (the build tree) comes first, then the one
// in lib/tessarine under the program's prefix (the installed layout); a
// missing helper is an error naming both places, which the first
// transcription logs.
TEST_F(AdapterTest, ModelCheckIsFoundBesideTheProgramOrWhereItIsInstalled) {
  // Paths are relative to dir_. The program itself is never created, since only its location
  // counts for the search.
  struct Case {
    std::string what;
    std::vector<std::string> files;    // made under dir_
    std::vector<std::string> folders;  // made under dir_
    std::string program;
    std::string found;  // empty: not found
  } cases[] = {
      {"build tree",
       {"b/app/main/tessarine-model-check"},
       {},
       "b/app/main/tessarine",
       "b/app/main/tessarine-model-check"},
      {"installed",
       {"usr/lib/tessarine/tessarine-model-check"},
       {},
       "usr/bin/tessarine",
       "usr/lib/tessarine/tessarine-model-check"},
      {"both: beside the program wins",
       {"p/bin/tessarine-model-check", "p/lib/tessarine/tessarine-model-check"},
       {},
       "p/bin/tessarine",
       "p/bin/tessarine-model-check"},
      {"a folder of that name is no helper",
       {},
       {"d/bin/tessarine-model-check", "d/lib/tessarine/tessarine-model-check"},
       "d/bin/tessarine",
       ""},
      {"missing", {}, {}, "m/bin/tessarine", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& f : c.files) {
      fs::create_directories((dir_ / f).parent_path());
      // The file gets no execute permission, so being found depends on being a file, not on being
      // runnable.
      std::ofstream(dir_ / f) << "#!/bin/sh\n";
    }
    for (const auto& f : c.folders) fs::create_directories(dir_ / f);
    const fs::path program = dir_ / c.program;
    auto got = find_model_check(program);
    if (!c.found.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, dir_ / c.found);
      continue;
    }
    // Going up twice gives the prefix: m/bin/tessarine leads to m, so the message must name
    // m/bin/tessarine-model-check first and m/lib/tessarine/tessarine-model-check second, the
    // order of the search.
    const fs::path prefix = program.parent_path().parent_path();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "tessarine-model-check not found; looked in " +
                  (prefix / "bin/tessarine-model-check").string() + ", " +
                  (prefix / "lib/tessarine/tessarine-model-check").string());
  }

  const ModelCheck missing = find_model_check(dir_ / "m/bin/tessarine");
  asr::Config config = asr::Config::defaults();
  config.models_dir = kModels;
  auto checked = check_models(config, missing, kModelCheckLimit);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "cannot check the speech models");
  EXPECT_EQ(checked.error().detail, missing.error());

  testing::LogCapture log(testing::LogCapture::Format::kLevelMessage);
  // `select` does not refuse a ModelCheck that holds an error, so a recognizer is returned and the
  // failure shows in the first transcription.
  auto r = select(kModels, missing);
  ASSERT_NE(r, nullptr);
  auto got = r->transcribe_file(kClip, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cannot check the speech models");
  EXPECT_THAT(
      log.lines(),
      ::testing::ElementsAre(
          "WARN speech models in " + kModels.string() + ": " + missing.error(),
          "ERROR cannot create the speech engine: cannot check the "
          "speech models"));
}

}  // namespace
}  // namespace tessarine::recognizer
