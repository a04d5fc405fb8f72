/*
 * Checks the model list, the percent rule, the state's JSON and the whole download against a test
 * HTTP server that plays the release location. The fixture points the options at that server,
 * records pauses instead of waiting, and collects progress reports and log lines. Tests then judge
 * a run by the files on disk, the requests the server saw, the pauses and the warnings. Many of
 * them put three of the four check files in place, so that a single item is left to fetch. A reply
 * queued with script() answers before the content stored with put().
 */
#include "app/models/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/http/testing_seam.h"
#include "core/util/log.h"
#include "testing/log_capture/log_capture.h"
#include "testing/release_server/release_server.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::models {
namespace {

namespace fs = std::filesystem;
using release_server::Entry;
using release_server::make_tar_bz2;
using release_server::ReleaseServer;
using release_server::Reply;
using test_files::read_file;
using test_files::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Repeatable content that shows misplaced bytes: the sequence repeats only every 251 bytes, so
// data shifted by 1000, for example, does not match, and another seed gives other content.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed) % 251);
  return s;
}

// Item indexes.
constexpr size_t kAsr = 0, kVad = 1, kSeg = 2, kEmb = 3;

// Spells the names out in full instead of using the layout constants, so a change of those
// constants shows up here.
TEST(ModelsItemsTest, TheFourModels) {
  auto list = items("https://host/rel");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(
      list[kAsr].url,
      "https://host/rel/asr-models/"
      "sherpa-onnx-nemo-transducer-giga-am-v3-russian-2025-12-16.tar.bz2");
  EXPECT_EQ(list[kAsr].check,
            "sherpa-onnx-nemo-transducer-giga-am-v3-russian-2025-12-16/"
            "encoder.int8.onnx");
  EXPECT_EQ(list[kVad].url, "https://host/rel/asr-models/silero_vad.onnx");
  EXPECT_EQ(list[kSeg].url,
            "https://host/rel/speaker-segmentation-models/"
            "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2");
  EXPECT_EQ(list[kEmb].url,
            "https://host/rel/speaker-recongition-models/"
            "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx");
  // The voice model is no archive: the downloaded file itself is what present() looks for.
  EXPECT_EQ(list[kEmb].file, list[kEmb].check);
  EXPECT_EQ(list[kSeg].label, "Загрузка модели разделения говорящих…");
  std::uint64_t sum = 0;
  for (const auto& i : list) sum += i.weight;
  // The percentages expected in the other tests are shares of this sum, so a changed weight alters
  // them too.
  EXPECT_EQ(sum, 279000000u);
  // The default location comes from a build macro, so this line also pins the value the build
  // passes in.
  EXPECT_EQ(items()[kVad].url,
            "https://github.com/k2-fsa/sherpa-onnx/releases/download/"
            "asr-models/silero_vad.onnx");
}

TEST(ModelsItemsTest, PercentRule) {
  auto list = items();
  struct Case {
    size_t index;
    std::uint64_t got, total;
    int expected;
  };
  // After the second item 242 of 279 million are done, 86.7 and so 87, which is also where the
  // third item starts. After the third it is 249 of 279, or 89. The case 300 of 100 is held at the
  // item's full share, and 0 of 0 counts as complete.
  for (Case c : {Case{kAsr, 0, 100, 0}, Case{kAsr, 50, 100, 43},
                 Case{kAsr, 100, 100, 86}, Case{kAsr, 300, 100, 86},
                 Case{kVad, 100, 100, 87}, Case{kSeg, 0, 100, 87},
                 Case{kSeg, 100, 100, 89}, Case{kEmb, 0, 100, 89},
                 Case{kEmb, 100, 100, 100}, Case{kEmb, 0, 0, 100}}) {
    EXPECT_EQ(progress_percent(list, c.index, c.got, c.total), c.expected)
        << c.index << " " << c.got << "/" << c.total;
  }
}

// Compares the dumped text, which pins the order of the keys and the null written when there is no
// error.
TEST(ModelsItemsTest, StateAsJson) {
  EXPECT_EQ(
      json::dump(to_json({Phase::kMissing, 0,
                          "Модели распознавания не загружены", std::nullopt})),
      "{\"error\":null,\"percent\":0,\"state\":\"missing\",\"step\":"
      "\"Модели распознавания не загружены\"}");
  EXPECT_EQ(
      json::dump(to_json({Phase::kError, 5, "s", "e"})),
      "{\"error\":\"e\",\"percent\":5,\"state\":\"error\",\"step\":\"s\"}");
}

// Each test gets its own directory and server. The reports in progress_ and sleeps_ add up when a
// test calls run() more than once.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.release_location = server_.base_url();
    // Keeps the tests fast and lets them check the length of each pause. The lock is there because
    // one test runs the download on a second thread.
    options_.sleep = [this](std::chrono::seconds s) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(static_cast<int>(s.count()));
    };
    log_.emplace();
  }
  void TearDown() override {
    // The trust file is set through a free function and would outlast the fixture, so it is
    // cleared for the tests that follow.
    http::testing::set_trust_file(std::nullopt);
    log_.reset();
  }

  // The server path of item `i`.
  std::string path_of(size_t i) {
    // Cuts the base address off the item's URL, which leaves for example
    // "/asr-models/silero_vad.onnx". It follows options_.release_location, so it also fits a test
    // that switches to another server.
    return items(options_.release_location)[i].url.substr(
        options_.release_location.size());
  }
  // Puts the check files of the given items in place.
  void make_present(std::initializer_list<size_t> which) {
    // The content does not matter, because only the existence of a regular file is checked. The
    // check paths do not depend on the release location, so the default list will do.
    for (size_t i : which) write_file(dir_ / items()[i].check, "present");
  }
  std::expected<void, std::string> run() {
    return download_all(
        dir_,
        [this](std::uint8_t percent, const std::string& step) {
          progress_.push_back({percent, step});
        },
        options_);
  }
  std::vector<std::string> warnings() { return log_->lines_starting("WARN"); }

  test_files::TempDir root_{"models"};
  fs::path dir_ = root_ / "models";
  ReleaseServer server_;
  DownloadOptions options_;
  std::vector<std::pair<int, std::string>> progress_;
  std::mutex mu_;
  std::vector<int> sleeps_;
  std::optional<testing::LogCapture> log_;
};

// The final report must come even when there is nothing to do, as a caller waiting for 100 percent
// would otherwise never see it.
TEST_F(DownloadTest, AllPresentMakesNoRequest) {
  make_present({kAsr, kVad, kSeg, kEmb});
  ASSERT_TRUE(present(dir_));
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_THAT(progress_,
              ElementsAre(std::pair<int, std::string>{100, "Модели готовы"}));
}

// The full run from missing files to present(): two archives and two single files, each fetched
// with one plain request.
TEST_F(DownloadTest, DownloadsAndUnpacksAllFour) {
  const std::string asr =
      "sherpa-onnx-nemo-transducer-giga-am-v3-russian-2025-12-16";
  const std::string seg = "sherpa-onnx-pyannote-segmentation-3-0";
  server_.put(
      path_of(kAsr),
      make_tar_bz2(
          {{Entry::Type::kDir, asr, ""},
           {Entry::Type::kFile, asr + "/encoder.int8.onnx", pattern(900000, 1)},
           {Entry::Type::kFile, asr + "/tokens.txt", "a 0\n"}}));
  server_.put(path_of(kVad), pattern(300000, 2));
  server_.put(path_of(kSeg),
              make_tar_bz2({{Entry::Type::kFile, seg + "/model.onnx", "seg"}}));
  server_.put(path_of(kEmb), pattern(1000, 4));
  // The folder exists but lacks model.onnx, so the item still counts as missing. The old file must
  // be gone afterwards, which shows that unpacking replaces the folder and does not merge into it.
  write_file(dir_ / seg / "stale.onnx", "old");  // an older unpack

  auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_TRUE(present(dir_));
  EXPECT_EQ(read_file(dir_ / asr / "encoder.int8.onnx"), pattern(900000, 1));
  EXPECT_EQ(read_file(dir_ / "silero_vad.onnx"), pattern(300000, 2));
  EXPECT_FALSE(fs::exists(dir_ / seg / "stale.onnx"));
  EXPECT_FALSE(fs::exists(dir_ / (asr + ".tar.bz2")));
  EXPECT_FALSE(fs::exists(dir_ / ".extract"));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
  // No part file existed beforehand, so no request may carry a Range.
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.range) << r.path;

  // Percents never go back; each item ends at its share of the weights.
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(),
            (std::pair<int, std::string>{100, "Модели готовы"}));
  auto list = items();
  // Takes the last report before each change of label, which is the percentage at which an item
  // ended. The closing "Модели готовы" has no successor and is therefore not collected.
  std::vector<std::pair<int, std::string>> item_ends;
  for (size_t k = 0; k + 1 < progress_.size(); ++k) {
    EXPECT_LE(progress_[k].first, progress_[k + 1].first);
    if (progress_[k].second != progress_[k + 1].second) {
      item_ends.push_back(progress_[k]);
    }
  }
  EXPECT_THAT(item_ends,
              ElementsAre(std::pair<int, std::string>{86, list[kAsr].label},
                          std::pair<int, std::string>{87, list[kVad].label},
                          std::pair<int, std::string>{89, list[kSeg].label},
                          std::pair<int, std::string>{100, list[kEmb].label}));
}

// The saved 1000 bytes are the true beginning of the file, so the result matches only if the other
// 500 are appended behind them.
TEST_F(DownloadTest, ResumesAPartFileWith206) {
  make_present({kAsr, kSeg, kEmb});
  const std::string content = pattern(1500, 7);
  server_.put(path_of(kVad), content);
  write_file(dir_ / "silero_vad.onnx.part", content.substr(0, 1000));
  ASSERT_TRUE(run().has_value());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, std::optional<std::string>("bytes=1000-"));
  EXPECT_EQ(read_file(dir_ / "silero_vad.onnx"), content);
  EXPECT_FALSE(fs::exists(dir_ / "silero_vad.onnx.part"));
  // No pause was recorded, so the resumed transfer succeeded at the first attempt.
  EXPECT_TRUE(sleeps_.empty());
}

// The server may ignore the Range and send the whole file; appending that to the part file would
// give 2500 bytes instead of 1500.
TEST_F(DownloadTest, A200AnswerRefillsThePartFileFromTheStart) {
  make_present({kAsr, kSeg, kEmb});
  const std::string content = pattern(1500, 8);
  server_.script(path_of(kVad), Reply{.status = 200, .body = content});
  // The filler differs from the real content, so any of it left in the result would fail the
  // comparison.
  write_file(dir_ / "silero_vad.onnx.part", std::string(1000, 'G'));
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(server_.requests().at(0).range,
            std::optional<std::string>("bytes=1000-"));
  EXPECT_EQ(read_file(dir_ / "silero_vad.onnx"), content);
}

// This is the state left when a transfer ended after the last byte but before the rename. The 416
// names 1000 bytes, the size of the part file, so a single request is enough.
TEST_F(DownloadTest, A416AnswerTakesThePartFileAsComplete) {
  make_present({kAsr, kSeg, kEmb});
  const std::string content = pattern(1000, 9);
  server_.put(path_of(kVad), content);  // Range 1000- is past the end
  write_file(dir_ / "silero_vad.onnx.part", content);
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(read_file(dir_ / "silero_vad.onnx"), content);
  EXPECT_FALSE(fs::exists(dir_ / "silero_vad.onnx.part"));
}

// In each case the first answer is a 416 that does not confirm the part file's size, and the file
// must be fetched again without a Range.
TEST_F(DownloadTest, A416IsCompleteOnlyWhenTheLengthIsThePartFileSize) {
  make_present({kAsr, kSeg, kEmb});
  const std::string content = pattern(1000, 11);
  struct Case {
    const char* name;
    std::size_t part_size;
    // A scripted first answer; none: the server's own 416 for the stored
    // file ("bytes */1000").
    std::optional<Reply> first;
  } cases[] = {
      // A part file longer than the file (a changed release): never
      // installed, fetched again.
      {"longer part", 1500, std::nullopt},
      {"416 without Content-Range", 1000, Reply{.status = 416}},
      {"416 naming another length", 1000,
       Reply{.status = 416, .content_range = "bytes */999"}},
      {"416 with a malformed length", 1000,
       Reply{.status = 416, .content_range = "bytes */1000x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file installed by the previous case would make the item present, and the run would send
    // no request.
    fs::remove(dir_ / "silero_vad.onnx");
    server_.put(path_of(kVad), content);
    if (c.first) server_.script(path_of(kVad), *c.first);
    // Seed 3 differs from the served content's seed 11, so a part file installed by mistake is
    // noticed even when its size is right.
    write_file(dir_ / "silero_vad.onnx.part", pattern(c.part_size, 3));
    // The server's list of requests grows over all cases, so each case counts from here.
    const auto before = server_.requests().size();
    auto done = run();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(dir_ / "silero_vad.onnx"), content);
    EXPECT_FALSE(fs::exists(dir_ / "silero_vad.onnx.part"));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_TRUE(requests[before].range.has_value());
    EXPECT_FALSE(requests[before + 1].range.has_value());
    // Both requests belong to the same attempt, so the fresh start is neither logged as a failure
    // nor followed by a pause.
    EXPECT_TRUE(warnings().empty());
  }
}

TEST_F(DownloadTest, EmptyDirectoryIsTheWorkingDirectory) {
  fs::create_directories(dir_);
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  make_present({kAsr, kSeg, kEmb});
  const std::string content = pattern(700, 12);
  server_.put(path_of(kVad), content);
  // Passing nullptr also shows that the download runs without a progress callback.
  auto done = download_all("", nullptr, options_);
  // Restored before the assertions, because a failed ASSERT leaves the test at once and would
  // leave the changed directory to later tests.
  fs::current_path(previous);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(dir_ / "silero_vad.onnx"), content);
  EXPECT_TRUE(present(dir_));
}

// The first reply announces 1500 bytes and sends 700. The attempt fails on the count but keeps
// what it got, so the second asks for the rest from byte 700.
TEST_F(DownloadTest, ShortBodyIsResumedByTheNextAttempt) {
  make_present({kAsr, kSeg, kEmb});
  const std::string content = pattern(1500, 10);
  server_.script(path_of(kVad),
                 Reply{.status = 200, .body = content, .send_only = 700});
  server_.put(path_of(kVad), content);
  auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(read_file(dir_ / "silero_vad.onnx"), content);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, std::nullopt);
  EXPECT_EQ(requests[1].range, std::optional<std::string>("bytes=700-"));
  // One failed attempt means one pause, the 2 s that follow the first.
  EXPECT_THAT(sleeps_, ElementsAre(2));
  EXPECT_THAT(warnings(),
              ElementsAre("WARN tessarine::models модель silero_vad.onnx: "
                          "попытка 1/3: получено 700 из 1500 байт"));
}

TEST_F(DownloadTest, ThreeFailuresEndTheDownload) {
  // Three items are missing, but the first failure ends the run, so the last two must not be
  // requested at all; the check of the request paths below relies on this.
  make_present({kAsr});
  for (int i = 0; i < 3; ++i) {
    server_.script(path_of(kVad), Reply{.status = 500, .body = "oops"});
  }
  auto done = run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "не удалось загрузить silero_vad.onnx: сервер ответил 500 "
            "Internal Server Error");
  // The pause grows by 2 s per attempt and also follows the third one.
  EXPECT_THAT(sleeps_, ElementsAre(2, 4, 6));
  auto warned = warnings();
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[2],
            "WARN tessarine::models модель silero_vad.onnx: попытка 3/3: "
            "сервер ответил 500 Internal Server Error");
  for (const auto& r : server_.requests()) EXPECT_EQ(r.path, path_of(kVad));
  // Bodies of error answers are not written to the part file and so give no progress either.
  EXPECT_TRUE(progress_.empty());

  // A missing file names its status too.
  progress_.clear();
  // The scripted replies are used up and nothing is stored under this path, so the server answers
  // 404.
  auto missing = run();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "не удалось загрузить silero_vad.onnx: сервер ответил 404 "
            "Not Found");

  // Every status is written the same way as in the rest of the program.
  for (auto [status, text] : {std::pair{413, "413 Content Too Large"},
                              std::pair{505, "505 HTTP Version Not Supported"},
                              std::pair{429, "429 <unknown status code>"}}) {
    // One reply for each of the three attempts; with fewer, the last attempt would get the
    // server's 404 and the error text would name that instead.
    for (int i = 0; i < 3; ++i) {
      server_.script(path_of(kVad), Reply{.status = status, .body = "no"});
    }
    auto refused = run();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              std::string("не удалось загрузить silero_vad.onnx: сервер "
                          "ответил ") +
                  text);
  }
}

// Without an announced length there is no total to compute a share from, so the only report is the
// final one, and the end of the body is accepted as the end of the file.
TEST_F(DownloadTest, NoContentLengthMeansNoProgressAndNoLengthCheck) {
  make_present({kAsr, kSeg, kEmb});
  const std::string content = pattern(5000, 11);
  server_.script(
      path_of(kVad),
      Reply{.status = 200, .body = content, .announce_length = false});
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(read_file(dir_ / "silero_vad.onnx"), content);
  EXPECT_THAT(progress_,
              ElementsAre(std::pair<int, std::string>{100, "Модели готовы"}));
}

// Download and unpacking both succeed here; the error comes from the look for the check file
// afterwards.
TEST_F(DownloadTest, ArchiveWithoutTheCheckFile) {
  make_present({kAsr, kVad, kEmb});
  server_.put(path_of(kSeg),
              make_tar_bz2(
                  {{Entry::Type::kFile,
                    "sherpa-onnx-pyannote-segmentation-3-0/other.onnx", "x"}}));
  auto done = run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "после загрузки не найден файл "
            "sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
  // A successful unpack removes its archive even though the expected file was not in it.
  EXPECT_FALSE(
      fs::exists(dir_ / "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2"));
}

// Shows that the leftovers of a failed unpack do not get in the way of the next run.
TEST_F(DownloadTest, FailedUnpackIsRepeatedNextTime) {
  make_present({kAsr, kVad, kEmb});
  const std::string archive = "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
  // The body arrives in full, so as a download it succeeds and is renamed to the archive's final
  // name; only the unpacking finds out that it is no archive.
  server_.script(path_of(kSeg), Reply{.status = 200, .body = "not an archive"});
  server_.put(path_of(kSeg),
              make_tar_bz2({{Entry::Type::kFile,
                             "sherpa-onnx-pyannote-segmentation-3-0/model.onnx",
                             "seg"}}));
  auto first = run();
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error(), HasSubstr("распаковка " + archive + ": "));
  // Both leftovers are still there when the second run starts: it has to replace the archive and
  // clear .extract by itself.
  EXPECT_TRUE(fs::exists(dir_ / archive));
  EXPECT_TRUE(fs::exists(dir_ / ".extract"));
  EXPECT_TRUE(sleeps_.empty());  // an unpack failure is not retried

  auto second = run();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(present(dir_));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, std::nullopt);  // from the start again
}

// A connection that stays open without sending must not hold the download. The stall ends the
// first attempt, and the second resumes at byte 1500.
TEST_F(DownloadTest, AStalledBodyFailsTheAttemptAndIsResumed) {
  make_present({kAsr, kSeg, kEmb});
  options_.stall_timeout = std::chrono::seconds(1);
  const std::string content = pattern(4000, 12);
  server_.script(
      path_of(kVad),
      Reply{.status = 200, .body = content, .send_only = 1500, .stall = true});
  server_.put(path_of(kVad), content);
  auto t0 = std::chrono::steady_clock::now();
  auto done = run();
  ASSERT_TRUE(done.has_value()) << done.error();
  // Well above the 1 s set here and well below the default of 60 s, so the test fails if the
  // option is not used.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(read_file(dir_ / "silero_vad.onnx"), content);
  EXPECT_THAT(warnings(), ElementsAre("WARN tessarine::models модель "
                                      "silero_vad.onnx: попытка 1/3: нет "
                                      "данных от сервера 1 с"));
  EXPECT_EQ(server_.requests().at(1).range,
            std::optional<std::string>("bytes=1500-"));
}

// With the stall limit at 600 s, only the stop request can end the transfer within the 10 s
// allowed below.
TEST_F(DownloadTest, AStopEndsAStalledTransferAndKeepsThePartFile) {
  make_present({kAsr, kSeg, kEmb});
  options_.stall_timeout = std::chrono::seconds(600);
  const std::string content = pattern(4000, 13);
  server_.script(
      path_of(kVad),
      Reply{.status = 200, .body = content, .send_only = 1500, .stall = true});
  std::stop_source stop;
  options_.stop = stop.get_token();
  std::expected<void, std::string> done;
  // The thread writes `done`, and the test reads it only after join(), so it needs no lock.
  std::jthread download([&] { done = run(); });
  const fs::path part = dir_ / "silero_vad.onnx.part";
  ASSERT_TRUE(tessarine::testing::wait_until([&] {
    // The part file may not exist yet while polling; the error_code overload then reports a
    // failure instead of throwing, and the condition stays false.
    std::error_code ec;
    return fs::file_size(part, ec) == 1500;
  }));
  const auto t0 = std::chrono::steady_clock::now();
  stop.request_stop();
  download.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(done, std::unexpected(std::string(kDownloadStopped)));
  // The bytes received before the stop are kept exactly, ready to be resumed by a later download.
  EXPECT_EQ(read_file(part), content.substr(0, 1500));
  EXPECT_TRUE(warnings().empty());  // not a failed attempt
  EXPECT_TRUE(sleeps_.empty());
}

// A regular file stands where a parent directory is needed, so the creation fails whatever rights
// the test runs with.
TEST_F(DownloadTest, UncreatableDirectory) {
  write_file(root_ / "file", "x");
  dir_ = root_ / "file" / "models";
  auto done = run();
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error(), HasSubstr("не удалось создать каталог моделей: "));
  EXPECT_TRUE(server_.requests().empty());
}

// A certificate for 127.0.0.1 made for this test.
std::optional<release_server::Tls> make_tls(const fs::path& dir) {
  // The folder has to exist before the certificate is written into it. An empty result means that
  // none could be made.
  fs::create_directories(dir);
  return testing::make_test_certificate(dir.string());
}

// Uses two servers: the release location speaks HTTPS, and the fixture's plain HTTP server is the
// target that must never be reached.
TEST_F(DownloadTest, HttpsIsNeverRedirectedToHttp) {
  auto tls = make_tls(root_ / "tls");
  ASSERT_TRUE(tls.has_value()) << "openssl could not make a certificate";
  ReleaseServer secure(*tls);
  // From here on path_of() gives paths on the secure server, which the script() calls below rely
  // on.
  options_.release_location = secure.base_url();
  http::testing::set_trust_file(tls->cert_file);
  // Two items stay missing. The speech detection model comes first in the list and fails, so the
  // reply queued for the voice model is not used before the second run.
  make_present({kAsr, kSeg});
  const std::string content = pattern(2000, 13);

  // https -> https is followed.
  secure.script(path_of(kEmb),
                Reply{.status = 302,
                      .location = secure.base_url() + "/elsewhere/emb.onnx"});
  secure.put("/elsewhere/emb.onnx", content);
  // https -> http is refused, every attempt.
  server_.put("/plain/silero_vad.onnx", content);
  // The plain server really holds the file, so a redirect that was followed would show up both as
  // a request there and as an installed file.
  for (int i = 0; i < 3; ++i) {
    secure.script(path_of(kVad), Reply{.status = 302,
                                       .location = server_.base_url() +
                                                   "/plain/silero_vad.onnx"});
  }
  auto done = run();
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error(),
              HasSubstr("не удалось загрузить silero_vad.onnx: "));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "silero_vad.onnx"));

  // With this item in place the second run gets to the voice model, whose redirect stays on HTTPS
  // and is followed.
  make_present({kVad});
  auto second = run();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(read_file(dir_ / items()[kEmb].file), content);
}

}  // namespace
}  // namespace tessarine::models
