#include "capture/inputs/inputs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qztap/qztap.h"
#include "testing/process/process.h"
#include "testing/require_service/require_service.h"
#include "testing/sound_server/sound_server.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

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
  void SetUp() override { TESS_REQUIRE_SERVICE("PULSE_SERVER"); }
  void TearDown() override { qz_tap_stop(); }

  // The row of `pid`, waiting up to 5 s for it to appear.
  static std::optional<InputProcess> row_of(pid_t pid) {
    std::optional<InputProcess> row;
    tessarine::testing::wait_until(
        [&] {
          for (const auto& r : audio_processes()) {
            if (r.pid == pid) row = r;
          }
          return row.has_value();
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
    return row;
  }

  test_files::TempDir dir_{"inputs"};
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
  std::filesystem::copy_file("/usr/bin/pacat", dir_ / "zoom");
  auto zoom = Child::start({(dir_ / "zoom").string(), "--latency-msec=20", "-d",
                            "speakers", "/dev/zero"});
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

  // Our own recording stream is left out (once it delivers audio, the
  // server lists it).
  std::array<char, 256> err{};
  static std::atomic<int> blocks{0};
  ASSERT_EQ(qz_tap_start([](void*, const float*, uint32_t, uint32_t,
                            double) { ++blocks; },
                         nullptr, err.data(), 256),
            0)
      << err.data();
  ASSERT_TRUE(tessarine::testing::wait_until([] { return blocks > 0; }));
  for (const auto& r : audio_processes()) EXPECT_NE(r.pid, getpid());

  // A process that ends leaves the list, and one that starts after it was
  // read joins it: the list follows the server's changes.
  const pid_t ended = caller->pid();
  caller->stop();
  EXPECT_TRUE(tessarine::testing::wait_until(
      [&] {
        for (const auto& r : audio_processes()) {
          if (r.pid == ended) return false;
        }
        return true;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50)));
  auto late = Child::start(
      {"pacat", "--latency-msec=20", "-d", "speakers", "/dev/zero"},
      {"PULSE_PROP=application.id=org.example.late"});
  ASSERT_TRUE(late);
  EXPECT_EQ(row_of(late->pid()),
            (InputProcess{"org.example.late", late->pid(), false, true}));

  // A small buffer gets the text cut at L - 1 bytes.
  std::array<char, 8> small;
  small.fill('x');
  int32_t n = qz_input_processes(small.data(), 8);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(small[7], 0);
  EXPECT_EQ(std::strlen(small.data()), 7u);
}

// Programs that use PipeWire's own interface (pw-record here) name their
// process on their client only; they are listed like the others, beside a
// PulseAudio client (parec). Only a PipeWire server has such clients.
TEST_F(AudioProcessesTest, PipeWireNativeRecorderIsListed) {
  using tessarine::testing::Child;
  auto kind = tessarine::testing::server_kind();
  ASSERT_TRUE(kind) << kind.error();
  if (*kind != tessarine::testing::ServerKind::kPipeWire)
    GTEST_SKIP() << "PipeWire's own clients need a PipeWire server";
  auto native = Child::start(
      {"pw-record", "--target", "fakemic", (dir_ / "native.wav").string()});
  auto pulse = Child::start({"parec", "-d", "fakemic", "/dev/null"});
  const std::string silence = (dir_ / "silence.wav").string();
  auto made = tessarine::testing::run(
      {"sox", "-n", "-r", "48000", "-c", "1", silence, "trim", "0", "30"});
  ASSERT_TRUE(made && *made == 0) << "sox failed";
  auto player = Child::start({"pw-play", "--target", "speakers", silence});
  ASSERT_TRUE(native && pulse && player);
  EXPECT_EQ(row_of(native->pid()),
            (InputProcess{"pw-cat", native->pid(), true, false}));
  EXPECT_EQ(row_of(pulse->pid()),
            (InputProcess{"pacat", pulse->pid(), true, false}));
  EXPECT_EQ(row_of(player->pid()),
            (InputProcess{"pw-cat", player->pid(), false, true}));
}

// Only a real recording counts as running input: a mixer's level meter
// (peak detection at 25 values a second, as pavucontrol opens one) and a
// stream recording the monitor of an output are no call.
TEST_F(AudioProcessesTest, LevelMetersAndMonitorStreamsAreNoInput) {
  using tessarine::testing::Child;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // of the test client
    bool input;                     // counts as running input
  } cases[] = {
      {"level meter", {"fakemic", "25", "peak"}, false},
      {"monitor recording", {"speakers.monitor", "48000", "record"}, false},
      {"level meter on a monitor", {"speakers.monitor", "25", "peak"}, false},
      {"real recording", {"fakemic", "48000", "record"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each client also plays silence, so its row shows whether the process
    // list saw it at all.
    std::vector<std::string> argv = {TESS_METER_CLIENT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("speakers");
    std::string out = (dir_ / "client.out").string();
    std::filesystem::remove(out);
    auto client = Child::start(argv, {}, out);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(tessarine::testing::wait_until([&] {
      std::ifstream in(out);
      std::string line;
      return std::getline(in, line) && line == "ready";
    })) << "the client did not start its streams";
    // The server may list the client's two streams one after the other:
    // the row is read once the streams it should show are there.
    std::optional<InputProcess> row;
    EXPECT_TRUE(tessarine::testing::wait_until([&] {
      row = row_of(client->pid());
      return row && row->output && (row->input || !c.input);
    }));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->input, c.input);
    EXPECT_TRUE(row->output);
  }
  // A recording of a real input next to a meter of another client: only the
  // recording's process counts.
  auto meter = Child::start({TESS_METER_CLIENT, "fakemic", "25", "peak"}, {},
                            (dir_ / "meter.out").string());
  auto parec = Child::start({"parec", "-d", "fakemic", "/dev/null"});
  ASSERT_TRUE(meter && parec);
  ASSERT_TRUE(tessarine::testing::wait_until([&] {
    std::ifstream in(dir_ / "meter.out");
    std::string line;
    return std::getline(in, line) && line == "ready";
  }));
  auto rec = row_of(parec->pid());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->input);
  for (const auto& r : audio_processes()) EXPECT_NE(r.pid, meter->pid());
}

}  // namespace
}  // namespace tessarine::inputs
