#include "capture/inputs/inputs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "qztap/qztap.h"
#include "testing/process/process.h"
#include "testing/require_service/require_service.h"

namespace tessarine::inputs {
namespace {

TEST(ParseLine, FieldsAndTheirEdges) {
  struct Case {
    std::string line;
    std::optional<InputProcess> row;
  } cases[] = {
      {"123\tx\t1\t0", InputProcess{"x", 123, true, false}},
      {"77\t\t0\t1", InputProcess{"", 77, false, true}},
      {"abc\tx\t1\t1", std::nullopt},
      {"\tx\t1\t1", std::nullopt},
      {"42", std::nullopt},
      {"42\tx", InputProcess{"x", 42, false, false}},
      {"42\tx\t01\ttrue", InputProcess{"x", 42, false, false}},
      {"-5\tx\t1\t1", InputProcess{"x", -5, true, true}},
      {"+7\tx\t1\t1\textra", InputProcess{"x", 7, true, true}},
      {"+\tx\t1\t1", std::nullopt},
      {" 1\tx\t1\t1", std::nullopt},
      {"2147483647\tx\t1\t1", InputProcess{"x", 2147483647, true, true}},
      {"-2147483648\tx\t0\t1", InputProcess{"x", -2147483648, false, true}},
      {"2147483648\tx\t1\t1", std::nullopt},
      {"99999999999999999999\tx\t1\t1", std::nullopt},
      {"9\tx\t1\t", InputProcess{"x", 9, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line), c.row) << c.line;
}

TEST(ParseList, LinesInOrder) {
  EXPECT_TRUE(parse_list("").empty());
  auto rows = parse_list("1\ta\t1\t0\nbad\n2\t\t0\t1\n3\tcut\t1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (InputProcess{"a", 1, true, false}));
  EXPECT_EQ(rows[1], (InputProcess{"", 2, false, true}));
  EXPECT_EQ(rows[2], (InputProcess{"cut", 3, true, false}));
}

// Real clients of the private sound server of scripts/test.
class AudioProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TESS_REQUIRE_SERVICE("PULSE_SERVER");
    char tmpl[] = "/tmp/inputs-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    qz_tap_stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The row of `pid`, waiting up to 5 s for it to appear.
  static std::optional<InputProcess> row_of(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      for (const auto& r : audio_processes()) {
        if (r.pid == pid) return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  std::string dir_;
};

TEST_F(AudioProcessesTest, RealPlayingAndRecordingProcesses) {
  using tessarine::testing::Child;
  // Sets application.id: the id names it.
  auto caller = Child::start(
      {"pacat", "--latency-msec=20", "-d", "speakers", "/dev/zero"},
      {"PULSE_PROP=application.id=org.example.caller"});
  // A recording process with an id.
  auto recorder = Child::start({"parec", "-d", "fakemic", "/dev/null"},
                               {"PULSE_PROP=application.id=org.example.rec"});
  // No id, a known call application's binary: the call-app map.
  std::filesystem::copy_file("/usr/bin/pacat", dir_ + "/zoom");
  auto zoom = Child::start(
      {dir_ + "/zoom", "--latency-msec=20", "-d", "speakers", "/dev/zero"});
  // No id, any other binary: its own name.
  auto speaker = Child::start({"espeak-ng", "-v", "ru",
                               "Добрый день, меня слышно? Давайте начнём "
                               "совещание. Сегодня обсудим план на неделю."});
  ASSERT_TRUE(caller && recorder && zoom && speaker);

  EXPECT_EQ(row_of(caller->pid()),
            (InputProcess{"org.example.caller", caller->pid(), false, true}));
  EXPECT_EQ(row_of(recorder->pid()),
            (InputProcess{"org.example.rec", recorder->pid(), true, false}));
  EXPECT_EQ(row_of(zoom->pid()),
            (InputProcess{"us.zoom.xos", zoom->pid(), false, true}));
  EXPECT_EQ(row_of(speaker->pid()),
            (InputProcess{"espeak-ng", speaker->pid(), false, true}));

  // Our own recording stream is left out.
  std::array<char, 256> err{};
  ASSERT_EQ(qz_tap_start([](void*, const float*, uint32_t, uint32_t, double) {},
                         nullptr, err.data(), 256),
            0)
      << err.data();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& r : audio_processes()) EXPECT_NE(r.pid, getpid());

  // A small buffer gets the text cut at L - 1 bytes.
  std::array<char, 8> small;
  small.fill('x');
  int32_t n = qz_input_processes(small.data(), 8);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(small[7], 0);
  EXPECT_EQ(std::strlen(small.data()), 7u);
}

}  // namespace
}  // namespace tessarine::inputs
