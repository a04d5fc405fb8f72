// Faults of the sound server and its devices, each against a PulseAudio
// server that this test starts, breaks and stops itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/log.h"
#include "qztap/linux/module.h"
#include "qztap/linux/pulse.h"
#include "qztap/qztap.h"
#include "testing/capture_sink/capture_sink.h"
#include "testing/log_capture/log_capture.h"
#include "testing/process/process.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::qztap {
namespace {

using std::chrono::milliseconds;
using tessarine::testing::CaptureSink;
using tessarine::testing::Child;

// A private server: sink "speakers" (default output), sink "feed" and the
// remap source "mic" over its monitor (default input).
class PrivatePulse {
 public:
  PrivatePulse() {
    std::ofstream(dir_ / "test.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket="
        << (dir_ / "native").string() << "\n"
        << "load-module module-null-sink sink_name=speakers rate=48000 "
           "channels=2\n"
        << "load-module module-null-sink sink_name=feed rate=48000 "
           "channels=1\n"
        << "load-module module-remap-source source_name=mic "
           "master=feed.monitor channels=1\n"
        << "set-default-sink speakers\nset-default-source mic\n";
    server_env_ = {"PULSE_RUNTIME_PATH=" + dir_.path().string(),
                   "PULSE_STATE_PATH=" + (dir_ / "state").string(),
                   "PULSE_SERVER=unix:" + (dir_ / "native").string()};
    auto child = Child::start(
        {"pulseaudio", "-n", "-F", (dir_ / "test.pa").string(),
         "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr"},
        server_env_, (dir_ / "server.log").string());
    if (!child) return;
    server_ = std::move(*child);
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = pactl({"info"}) == 0;
      if (!ready_) std::this_thread::sleep_for(milliseconds(25));
    }
    setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
  }
  ~PrivatePulse() {
    keepalive_.clear();
    server_.reset();
  }

  bool ready() const { return ready_; }
  Child& server() { return *server_; }

  // pactl against this server; its exit status (-1 when it cannot run).
  int pactl(std::vector<std::string> args) {
    args.insert(args.begin(), "pactl");
    auto rc =
        tessarine::testing::run(args, std::chrono::seconds(10), server_env_);
    return rc ? *rc : -1;
  }
  // Loads a module; its index, or -1.
  int load(std::vector<std::string> args) {
    std::string out = (dir_ / "module-index").string();
    args.insert(args.begin(), {"pactl", "load-module"});
    auto child = Child::start(args, server_env_, out);
    if (!child || child->wait_for(std::chrono::seconds(10)) != 0) return -1;
    std::ifstream in(out);
    int index = -1;
    in >> index;
    std::filesystem::remove(out);
    return index;
  }
  // Plays silence into `sink` until this object ends, so the sink renders in
  // small blocks.
  void keep_alive(const std::string& sink) {
    auto child = Child::start(
        {"pacat", "--latency-msec=20", "-d", sink, "--channels=1", "/dev/zero"},
        server_env_);
    if (child) keepalive_.push_back(std::move(*child));
  }

 private:
  // Holds the server's socket.
  const test_files::TempDir dir_ =
      test_files::TempDir::for_sockets("qztap-fault-test");
  std::vector<std::string> server_env_;
  std::optional<Child> server_;
  std::vector<Child> keepalive_;
  bool ready_ = false;
};

// Collects the log lines (messages alone) written while it lives.
class LogLines : public ::tessarine::testing::LogCapture {
 public:
  LogLines() : LogCapture(Format::kMessage) {}
  using LogCapture::wait_for;
  // Waits at most 10 s for a line that holds `text`.
  bool wait_for(const std::string& text) {
    return wait_for(text, std::chrono::seconds(10));
  }
  int count_starting(const std::string& prefix,
                     const std::string& suffix = {}) const {
    int n = 0;
    for (const auto& l : lines())
      n += l.starts_with(prefix) && l.ends_with(suffix) ? 1 : 0;
    return n;
  }
};

class FaultTest : public ::testing::Test {
 protected:
  void TearDown() override {
    qz_tap_stop();
    qz_avmic_stop();
    set_server_timeout(std::chrono::seconds(5));
  }
};

template <class F>
milliseconds time_of(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(
      std::chrono::steady_clock::now() - t0);
}

TEST_F(FaultTest, NoServerGivesTheServersText) {
  setenv("PULSE_SERVER", "unix:/nonexistent/qztap/native", 1);
  CaptureSink sink;
  tessarine::testing::StopPathsAtExit stop_paths;
  std::array<char, 256> err{};
  // The tap waits for a server to appear; the second microphone path fails.
  EXPECT_EQ(qz_tap_start(CaptureSink::on_audio, &sink, err.data(), 256), 0);
  EXPECT_EQ(err[0], 0);
  EXPECT_EQ(qz_tap_lost(err.data(), 256), 1);
  EXPECT_STREQ(err.data(),
               "cannot connect to the sound server: Connection refused");
  qz_tap_stop();
  err.fill(0);
  EXPECT_EQ(
      qz_avmic_start(nullptr, CaptureSink::on_audio, &sink, err.data(), 256),
      -1);
  EXPECT_STREQ(err.data(),
               "cannot connect to the sound server: Connection refused");
  std::array<char, 8> out = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(qz_input_processes(out.data(), 8), 0);
  EXPECT_EQ(out[0], 'x');  // a failure leaves the buffer alone
}

TEST_F(FaultTest, ServerVanishingMidStreamEndsTheAudioAndStopStaysSafe) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready());
  // A stop that waited on the dead server would take this long.
  set_server_timeout(std::chrono::seconds(30));
  pulse.keep_alive("speakers");
  pulse.keep_alive("feed");
  LogLines log_lines;
  CaptureSink tap, mic;
  tessarine::testing::StopPathsAtExit stop_paths;
  ASSERT_EQ(tessarine::testing::start_tap_and_mic(tap, mic, nullptr,
                                                  milliseconds(10000)),
            "");

  pulse.server().signal(SIGKILL);
  ASSERT_TRUE(pulse.server().wait_for(milliseconds(5000)));
  EXPECT_TRUE(log_lines.wait_for(
      "system audio: lost the sound server (Connection terminated); "
      "recording again when it is back"));
  EXPECT_TRUE(log_lines.wait_for(
      "second microphone stream failed: Connection terminated"));
  // Both paths have seen the end: nothing more arrives (watched for a while;
  // the tap tries to connect again meanwhile, in vain).
  int tap_calls = tap.calls(), mic_calls = mic.calls();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(tap.calls(), tap_calls);
  EXPECT_EQ(mic.calls(), mic_calls);
  EXPECT_LT(time_of([] {
              qz_tap_stop();
              qz_avmic_stop();
            }),
            milliseconds(10000));
}

TEST_F(FaultTest, HungServerTimesOutAndAStopEndsAHungStart) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready());
  pulse.server().signal(SIGSTOP);
  set_server_timeout(milliseconds(300));
  CaptureSink sink;
  tessarine::testing::StopPathsAtExit stop_paths;
  std::array<char, 256> err{};
  // The tap waits for a server that does not answer: it starts without it
  // and says so, and a stop ends its attempts to connect. Neither hangs on
  // the server (a busy machine may still take seconds).
  EXPECT_LT(time_of([&] {
              EXPECT_EQ(
                  qz_tap_start(CaptureSink::on_audio, &sink, err.data(), 256),
                  0);
            }),
            milliseconds(10000));
  EXPECT_EQ(err[0], 0);
  EXPECT_EQ(qz_tap_lost(err.data(), 256), 1);
  EXPECT_STREQ(err.data(), "cannot connect to the sound server: Timeout");
  EXPECT_LT(time_of(qz_tap_stop), milliseconds(10000));
  EXPECT_EQ(qz_tap_lost(err.data(), 256), 0);
  err.fill(0);
  EXPECT_EQ(
      qz_avmic_start(nullptr, CaptureSink::on_audio, &sink, err.data(), 256),
      -1);
  EXPECT_STREQ(err.data(), "cannot connect to the sound server: Timeout");
  std::array<char, 64> out{};
  EXPECT_LT(time_of([&] { EXPECT_EQ(qz_input_processes(out.data(), 64), 0); }),
            milliseconds(10000));

  // With a long time-out, a stop from another thread ends the hung start
  // well before it, and does not wait for it.
  set_server_timeout(std::chrono::seconds(60));
  struct Case {
    std::function<int32_t(char*)> start;
    std::function<void()> stop;
    std::function<bool()> starting;
  } cases[] = {
      {[&](char* e) {
         return qz_tap_start(CaptureSink::on_audio, &sink, e, 256);
       },
       qz_tap_stop, tap_starting},
      {[&](char* e) {
         return qz_avmic_start(nullptr, CaptureSink::on_audio, &sink, e, 256);
       },
       qz_avmic_stop, avmic_starting},
  };
  for (auto& c : cases) {
    std::array<char, 256> e{};
    int32_t result = 0;
    auto t0 = std::chrono::steady_clock::now();
    std::thread starter([&] { result = c.start(e.data()); });
    // The start hangs on the stopped server; the stop must end it.
    EXPECT_TRUE(tessarine::testing::wait_until(c.starting));
    EXPECT_LT(time_of(c.stop), milliseconds(15000));
    starter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(30000));
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(e.data(), "cannot connect to the sound server: cancelled");
  }
  pulse.server().signal(SIGCONT);
  EXPECT_EQ(sink.calls(), 0);
}

// An unplugged microphone ends its stream (it is never moved to another
// input); the tap follows the output that becomes the default instead.
TEST_F(FaultTest, UnpluggedMicrophoneFailsAndTheTapFollowsTheNewDefault) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready());
  pulse.keep_alive("speakers");
  pulse.keep_alive("feed");
  int sink_module = pulse.load({"module-null-sink", "sink_name=gone"});
  int mic_module = pulse.load({"module-remap-source", "source_name=gonemic",
                               "master=feed.monitor", "channels=1"});
  ASSERT_GE(sink_module, 0);
  ASSERT_GE(mic_module, 0);
  ASSERT_EQ(pulse.pactl({"set-default-sink", "gone"}), 0);
  pulse.keep_alive("gone");
  LogLines log_lines;
  CaptureSink tap, mic;
  tessarine::testing::StopPathsAtExit stop_paths;
  ASSERT_EQ(tessarine::testing::start_tap_and_mic(tap, mic, "gonemic",
                                                  milliseconds(10000)),
            "");

  // The server now has other defaults that still render audio.
  ASSERT_EQ(pulse.pactl({"unload-module", std::to_string(sink_module)}), 0);
  ASSERT_EQ(pulse.pactl({"unload-module", std::to_string(mic_module)}), 0);
  EXPECT_TRUE(
      log_lines.wait_for("second microphone stream failed: Entity killed"));
  ASSERT_TRUE(tessarine::testing::wait_until([&] {
    return log_lines.count_starting(
               "system audio: the default output is now ") == 1;
  }));
  EXPECT_EQ(log_lines.count_starting("system audio: the default output is now "
                                     "speakers (was gone); recording its "
                                     "monitor speakers.monitor") +
                log_lines.count_starting("system audio: the default output is "
                                         "now feed (was gone); recording its "
                                         "monitor feed.monitor"),
            1);
  // The tap goes on delivering; the microphone does not (watched for a
  // while). A block the microphone thread read just before the failure may
  // still be handed on, so the count is taken once the tap has moved on.
  int tap_calls = tap.calls();
  EXPECT_TRUE(tessarine::testing::wait_until(
      [&] { return tap.calls() > tap_calls + 5; }));
  const int mic_calls = mic.calls();
  tap_calls = tap.calls();
  EXPECT_TRUE(tessarine::testing::wait_until(
      [&] { return tap.calls() > tap_calls + 5; }));
  EXPECT_EQ(mic.calls(), mic_calls);
  EXPECT_EQ(log_lines.count_starting("system audio: lost the sound server"), 0);
}

// Every output gone: one Warn line, the tap waits, and it records the next
// output that appears.
TEST_F(FaultTest, TapWarnsWhenNoOutputIsLeftAndTakesTheNextOne) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready());
  pulse.keep_alive("speakers");
  LogLines log_lines;
  CaptureSink tap;
  tessarine::testing::StopPathsAtExit stop_paths;
  std::array<char, 256> err{};
  ASSERT_EQ(qz_tap_start(CaptureSink::on_audio, &tap, err.data(), 256), 0)
      << err.data();
  ASSERT_TRUE(tap.wait_calls(1, milliseconds(10000)));

  // Unloads every null sink, one after the other: the tap may follow an
  // output that becomes the default for a moment; then none is left.
  ASSERT_EQ(pulse.pactl({"unload-module", "module-null-sink"}), 0);
  const std::string gone_suffix =
      " is gone and no other output is the default; the system track is "
      "silent until one appears";
  EXPECT_TRUE(tessarine::testing::wait_until([&] {
    return log_lines.count_starting("system audio: the output ", gone_suffix) ==
           1;
  }));
  int calls = tap.calls();

  ASSERT_GE(pulse.load({"module-null-sink", "sink_name=later", "rate=32000",
                        "channels=1"}),
            0);
  pulse.keep_alive("later");
  EXPECT_TRUE(tessarine::testing::wait_until([&] {
    return log_lines.count_starting(
               "system audio: the default output is now later (was ",
               "); recording its monitor later.monitor") == 1;
  }));
  EXPECT_TRUE(tessarine::testing::wait_until(
      [&] { return tap.calls() > calls + 5 && tap.rate() == 32000.0; }));
  EXPECT_EQ(tap.channels(), 1u);
  EXPECT_EQ(log_lines.count_starting("system audio: the output ", gone_suffix),
            1);
}

TEST_F(FaultTest, MonitorAsDefaultSourceIsNoMicrophone) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready());
  ASSERT_EQ(pulse.pactl({"set-default-source", "speakers.monitor"}), 0);
  CaptureSink sink;
  tessarine::testing::StopPathsAtExit stop_paths;
  std::array<char, 256> err{};
  EXPECT_EQ(
      qz_avmic_start(nullptr, CaptureSink::on_audio, &sink, err.data(), 256),
      -1);
  EXPECT_STREQ(err.data(),
               "no default input device: the default source speakers.monitor "
               "is the monitor of an output");
}

}  // namespace
}  // namespace tessarine::qztap
