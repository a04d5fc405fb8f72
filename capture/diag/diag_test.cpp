// The audio self test on the fake platform module, with short time budgets.
// No sound server is reachable here (see CMakeLists): no input device is
// listed and the default backend fails, while the second microphone path and
// the tap are the fake's.
#include "capture/diag/diag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "capture/avmic/avmic.h"
#include "capture/recorder/lock.h"
#include "capture/tap/tap.h"
#include "core/util/channel.h"
#include "core/util/workers.h"
#include "testing/fake_qztap/fake_qztap.h"
#include "testing/no_threads/no_threads.h"
#include "testing/test_files/test_files.h"
#include "testing/wait/wait.h"

namespace tessarine::diag {
namespace {

namespace fake = tessarine::fake_qztap;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    fake::reset();
    ::unsetenv("TMPDIR");
  }
  // Runs with short budgets; the printed lines. A probe that does not hang
  // answers within `probe_timeout` however busy the machine.
  std::vector<std::string> run(int* code,
                               std::chrono::milliseconds probe_timeout = 10s) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    Config c;
    c.probe_timeout = probe_timeout;
    // Long enough for the fake's first blocks on a loaded machine.
    c.listen_time = 500ms;
    c.after_hang = 10ms;
    c.print = [lines, mu](std::string_view l) {
      std::lock_guard lock(*mu);
      lines->emplace_back(l);
    };
    *code = run_with(c);
    std::lock_guard lock(*mu);
    return *lines;
  }
  // The one line that starts with `prefix`.
  static std::string line(const std::vector<std::string>& lines,
                          std::string_view prefix) {
    std::string found;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) {
        EXPECT_TRUE(found.empty()) << "twice: " << prefix;
        found = l;
      }
    EXPECT_FALSE(found.empty()) << "missing: " << prefix;
    return found;
  }
  test_files::TempDir tmp_{"diag"};
};

TEST_F(DiagTest, CompleteRunWithoutDevices) {
  int code = -1;
  auto lines = run(&code);
  EXPECT_EQ(code, 0);
  for (const auto& l : lines) EXPECT_TRUE(l.starts_with("diag: ")) << l;
  EXPECT_THAT(lines.front(), HasSubstr("diag: start, version=0.1.0 pid="));
  EXPECT_EQ(lines.back(), "diag: done");
  line(lines, "diag: E: microphone authorization status: authorized");
  line(lines, "diag: E: requestAccess -> authorized (took ");
  line(lines, "diag: E: no default input");
  line(lines, "diag: E: no default output");
  // With no listed device every probe runs once, on "default".
  EXPECT_THAT(line(lines, "diag: A: pulse tap=None device default: ERR mic: "),
              HasSubstr("(took "));
  EXPECT_THAT(line(lines, "diag: B: pulse tap=TapFirst device default: "),
              HasSubstr("ERR mic: "));
  EXPECT_THAT(
      line(lines, "diag: D: avengine tap=None device default: OK mic_start="),
      HasSubstr("mic[rate=48000 ch=2 frames="));
  EXPECT_THAT(line(lines,
                   "diag: E: avengine tap=TapFirst device default: OK "
                   "tap_start="),
              HasSubstr("tap[rate=48000 ch=2"));
  EXPECT_EQ(fake::counters(fake::Path::kTap).requests, 1);
  EXPECT_EQ(fake::counters(fake::Path::kTap).last_request_seconds, 8);
  EXPECT_FALSE(fake::counters(fake::Path::kTap).running);
  EXPECT_FALSE(fake::counters(fake::Path::kAvmic).running);
}

TEST_F(DiagTest, DeniedPermissionWarnsAndProbesStillRun) {
  fake::set_auth_status(2);
  fake::set_request_result(2);
  int code = -1;
  auto lines = run(&code);
  EXPECT_EQ(code, 0);
  line(lines, "diag: E: microphone authorization status: denied");
  line(lines,
       "diag: microphone access is not granted: probes of the microphone will "
       "fail");
  line(lines, "diag: D: avengine tap=None device default: ");
}

TEST_F(DiagTest, HungTapSkipsLaterTapProbes) {
  fake::script(fake::Path::kTap, {.hang = true});
  int code = -1;
  // Long enough for the probes that answer; the hung one costs it.
  auto lines = run(&code, 3s);
  EXPECT_EQ(code, 0);
  line(lines,
       "diag: B: pulse tap=TapFirst device default: HANG (no answer in 3 s)");
  line(lines,
       "diag: C: pulse tap=MicFirst device default: SKIP system tap hung in an "
       "earlier probe");
  line(lines, "diag: D: avengine tap=None device default: OK ");
  line(lines,
       "diag: E: avengine tap=TapFirst device default: SKIP system tap hung in "
       "an earlier probe");
  EXPECT_EQ(fake::counters(fake::Path::kTap).starts, 1);
  // The abandoned probe goes on once its start is released: it holds the tap
  // until its microphone fails and it stops the tap again. Wait for that, so
  // that it can neither hold nor stop the tap of a later test.
  fake::script(fake::Path::kTap, {});
  fake::release_start(fake::Path::kTap);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto [tx, rx] = util::make_channel<capture::Chunk>();
    auto started = tap::tap_start(std::move(tx), bridge::Clock::now());
    if (started) {
      tap::stop();
      break;
    }
    ASSERT_EQ(started.error(), tap::kBusy);
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the abandoned probe still holds the tap";
    std::this_thread::sleep_for(1ms);
  }
  // The probe and the thread that stopped the tap for it were left to run
  // by the run's thread group; once they have ended they are joined here,
  // as the program joins them at its end.
  EXPECT_TRUE(tessarine::testing::wait_until(
      [] { return util::abandoned_threads() == 0; }, 20s, 1ms));
}

TEST_F(DiagTest, MicrophoneThatDeliversNothing) {
  fake::script(fake::Path::kAvmic, {.feed = std::nullopt});
  // Listens long enough for the tap's first blocks on a busy machine.
  std::string text = combo(mic::MicBackend::AvEngine, std::nullopt,
                           TapMode::MicFirst, Config{.listen_time = 1000ms});
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "NOFRAMES mic_start=[0-9.]+s tap_start=[0-9.]+s "
                        "tap\\[rate=48000 ch=2 frames=[1-9][0-9]* "
                        "rms=0\\.25000\\] mic\\[rate=0 ch=0 frames=0 "
                        "rms=0\\.00000\\]"));
}

// CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST_F(DiagTest, MicrophoneStreamThatEndsEarlyEndsTheListening) {
  // The second microphone path is stopped from outside once audio flows: its
  // channel closes long before the listening time is over.
  std::thread stopper([] {
    tessarine::testing::wait_until(
        [] { return fake::counters(fake::Path::kAvmic).blocks >= 3; }, 10s,
        1ms);
    avmic::stop();
  });
  auto began = std::chrono::steady_clock::now();
  auto cpu = thread_cpu();
  std::string text = combo(mic::MicBackend::AvEngine, std::nullopt,
                           TapMode::None, Config{.listen_time = 60s});
  cpu = thread_cpu() - cpu;
  auto took = std::chrono::steady_clock::now() - began;
  stopper.join();
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "OK mic_start=[0-9.]+s mic\\[rate=48000 ch=2 "
                        "frames=[1-9][0-9]* rms=0\\.25000\\]"));
  // Seconds of room on a busy machine, far from the listening time.
  EXPECT_LT(took, 30s);
  EXPECT_LT(cpu, 300ms);
}

TEST_F(DiagTest, ProbeThreadThatCannotStartIsTheProbesError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!tessarine::testing::refuse_new_threads()) std::_Exit(99);
        std::_Exit(run_with(Config{.probe_timeout = 1000ms}));
      },
      ::testing::ExitedWithCode(0),
      "diag: A: pulse tap=None device default: ERR probe thread: (.|\n)*"
      "diag: E: avengine tap=TapFirst device default: ERR probe thread: "
      "(.|\n)*diag: done");
}

TEST_F(DiagTest, RefusedWhileARecordingHoldsTheLock) {
  ASSERT_TRUE(recorder::write_lock());
  int code = -1;
  auto lines = run(&code);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "diag: refused: a recording is in progress"});
  EXPECT_EQ(fake::counters(fake::Path::kTap).starts, 0);
  recorder::remove_lock();
}

}  // namespace
}  // namespace tessarine::diag
