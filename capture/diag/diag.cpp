/*
 * Prints what the machine offers for recording, then tries microphone backends with and without
 * the system tap and prints one outcome per attempt. run_with takes each input device through the
 * probe table and gives each probe a thread, which runs combo and sends the text back over a
 * channel, so a probe that never returns costs only its timeout. combo opens the streams, lets
 * listen fill one ListenStats per stream, closes them and formats the result. The tap is stopped
 * by a call without a handle, so probes share it and one hang rules out later tap probes.
 */
#include "capture/diag/diag.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "capture/recorder/lock.h"
#include "capture/tap/tap.h"
#include "core/util/app_info.h"
#include "core/util/log.h"
#include "core/util/workers.h"
#include "qztap/qztap.h"
#include "qztap/sound.h"

namespace tessarine::diag {
namespace {

constexpr std::string_view kLog = "capture::diag";

using Seconds = std::chrono::duration<double>;

// Codes outside 0 to 3, negative ones included, print as "no-answer". run_with tests 1 and 2 by
// number as refusals, so both places must agree.
std::string_view permission_name(std::int32_t code) {
  switch (code) {
    case 0:
      return "notDetermined";
    case 1:
      return "restricted";
    case 2:
      return "denied";
    case 3:
      return "authorized";
    default:
      return "no-answer";
  }
}

std::string describe(const devices::InputInfo& d) {
  return fmt::format("\"{}\" uid={} transport={}", d.name, d.uid,
                     devices::debug_name(d.transport));
}

std::string describe(const std::optional<devices::InputInfo>& d) {
  return d ? describe(*d) : std::string("default");
}

// Every backend but AvEngine prints as "pulse", so the CoreAudio probes of the table read "A:
// pulse".
std::string_view backend_label(mic::MicBackend b) {
  return b == mic::MicBackend::AvEngine ? "avengine" : "pulse";
}

// PRETTY_NAME of /etc/os-release, unquoted; none when it cannot be read.
std::optional<std::string> os_name() {
  std::ifstream in("/etc/os-release");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    // From position 0 rfind can match only at the start of the line; 12 below is the length of
    // this prefix.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string v = line.substr(12);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
        v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Drops the backslash and keeps the character after it; a backslash at the very end has
      // nothing to escape and stays.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;  // shell-style escapes
      out += v[i];
    }
    return json::utf8_lossy(out);
  }
  return std::nullopt;
}

class Printer {
 public:
  explicit Printer(const Config& c) : print_(c.print) {}
  void operator()(std::string_view text) const {
    log::info(kLog, "diag: {}", text);
    std::string line = fmt::format("diag: {}", text);
    if (print_) {
      print_(line);
    } else {
      // The callback gets its line without a line feed. Here text and line feed go out in one
      // fwrite, so other threads writing to stderr cannot split them.
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }

 private:
  std::function<void(std::string_view)> print_;
};

struct Probe {
  char label;
  mic::MicBackend backend;
  TapMode mode;
};

// The order matters after a hang: if B hangs, C and E are skipped but D still runs. Label E shares
// its "E:" prefix with the environment lines of run_with, so a search for it finds both.
constexpr Probe kProbes[] = {
    {'A', mic::MicBackend::CoreAudio, TapMode::None},
    {'B', mic::MicBackend::CoreAudio, TapMode::TapFirst},
    {'C', mic::MicBackend::CoreAudio, TapMode::MicFirst},
    {'D', mic::MicBackend::AvEngine, TapMode::None},
    {'E', mic::MicBackend::AvEngine, TapMode::TapFirst},
};

}  // namespace

std::string_view debug_name(TapMode mode) {
  switch (mode) {
    case TapMode::None:
      return "None";
    case TapMode::TapFirst:
      return "TapFirst";
    case TapMode::MicFirst:
      return "MicFirst";
  }
  return "None";
}

// Frames and samples count differently: 960 samples in 2 channels add 480 frames but 960 samples,
// and the loudness is averaged over samples of all channels together.
void ListenStats::add(const capture::Chunk& chunk) {
  frames += chunk.samples.size() / std::max<std::size_t>(chunk.channels, 1);
  for (float x : chunk.samples) sum_sq += double(x) * double(x);
  samples += chunk.samples.size();
  channels = chunk.channels;
  rate = chunk.rate;
}

std::string ListenStats::text() const {
  // Without samples the division would be 0/0 and print as nan. Samples that are all 0.25 or -0.25
  // have a mean square of 0.0625 and print rms=0.25000.
  double rms = samples == 0 ? 0.0 : std::sqrt(sum_sq / double(samples));
  return fmt::format("rate={} ch={} frames={} rms={:.5f}", rate, channels,
                     frames, rms);
}

bool listen(util::Receiver<capture::Chunk>& blocks, ListenStats& stats,
            Clock::duration budget) {
  // Fixed once, so each block shortens the wait for the next; a fresh budget per block would let a
  // steady stream hold the caller forever. A zero or negative budget returns true without
  // receiving, which combo relies on when its time has just run out.
  auto deadline = Clock::now() + budget;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    auto block = blocks.recv_timeout(left);
    if (!block) return block.error() != util::RecvError::kDisconnected;
    stats.add(*block);
  }
}

std::expected<util::Receiver<capture::Chunk>, std::string> start_tap(
    Clock::time_point t0) {
  auto [tx, rx] = util::make_channel<capture::Chunk>();
  if (auto r = tap::tap_start(std::move(tx), t0); !r)
    return std::unexpected(r.error());
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(rx);
}

std::string combo(mic::MicBackend backend,
                  const std::optional<devices::InputInfo>& device, TapMode mode,
                  const Config& config) {
  Clock::time_point t0 = Clock::now();
  std::vector<std::string> parts;
  std::optional<util::Receiver<capture::Chunk>> tap_rx;
  // Returns the error text, or none on success. Only success fills tap_rx, and the code below
  // stops the tap only when it is filled.
  auto open_tap = [&]() -> std::optional<std::string> {
    auto began = Clock::now();
    auto rx = start_tap(t0);
    if (!rx) return "ERR tap: " + rx.error();
    tap_rx = std::move(*rx);
    parts.push_back(fmt::format("tap_start={:.2f}s",
                                Seconds(Clock::now() - began).count()));
    return std::nullopt;
  };
  if (mode == TapMode::TapFirst)
    if (auto err = open_tap()) return *err;

  auto [mic_tx, mic_rx] = util::make_channel<capture::Chunk>();
  auto began = Clock::now();
  auto guard = mic::open_mic(backend, device, std::move(mic_tx), t0);
  if (!guard) {
    if (tap_rx) tap::stop();
    return "ERR mic: " + guard.error().message;
  }
  parts.push_back(
      fmt::format("mic_start={:.2f}s", Seconds(Clock::now() - began).count()));
  if (mode == TapMode::MicFirst) {
    if (auto err = open_tap()) {
      // The microphone is already open in this mode, so it is closed before the tap's error is
      // returned.
      guard->reset();
      return *err;
    }
  }

  ListenStats mic_stats, tap_stats;
  // Alternates between the streams; once one of them is over, the other
  // one gets the rest of the time in one wait, and the listening ends when
  // both are over.
  auto end = Clock::now() + config.listen_time;
  bool mic_open = true;
  bool tap_open = tap_rx.has_value();
  while ((mic_open || tap_open) && Clock::now() < end) {
    // With the default slices a pass takes about 51 ms, so some 39 passes fit into 2 seconds, and
    // the last one may overrun the end by up to a pass. A closed stream must drop out through its
    // flag: its listen would return at once and the loop would spin. The tap's turn sees the flag
    // the microphone's turn has just set.
    if (mic_open)
      mic_open = listen(
          mic_rx, mic_stats,
          tap_open ? Clock::duration(config.mic_slice) : end - Clock::now());
    if (tap_open)
      tap_open = listen(
          *tap_rx, tap_stats,
          mic_open ? Clock::duration(config.tap_slice) : end - Clock::now());
  }
  guard->reset();
  if (tap_rx) {
    tap::stop();
    parts.push_back(fmt::format("tap[{}]", tap_stats.text()));
  }
  // The verdict rests on the microphone alone; a silent or empty tap shows only in its own
  // numbers. The start times stand in the order the streams were opened.
  return fmt::format("{} {} mic[{}]", mic_stats.frames > 0 ? "OK" : "NOFRAMES",
                     fmt::join(parts, " "), mic_stats.text());
}

int run() { return run_with(Config{}); }

int run_with(const Config& config) {
  Printer print(config);
  if (recorder::recording_active()) {
    print("refused: a recording is in progress");
    return 2;
  }
  print(
      fmt::format("start, version={} pid={}", app_info::kVersion, ::getpid()));
  std::int32_t status = qz_mic_auth_status();
  print(fmt::format("E: microphone authorization status: {}",
                    permission_name(status)));
  auto asked = Clock::now();
  std::int32_t request = qz_mic_request_access(config.request_seconds);
  print(fmt::format("E: requestAccess -> {} (took {:.2f}s)",
                    permission_name(request),
                    Seconds(Clock::now() - asked).count()));
  if (auto os = os_name()) print(fmt::format("E: Linux {}", *os));
  print(
      "E: system capture: PulseAudio record stream on the monitor of the "
      "default output, float32 at the output's own rate and channels");
  std::vector<devices::InputInfo> inputs = devices::list_inputs();
  if (auto def = devices::pulse::default_input())
    print(fmt::format("E: default input {}", describe(*def)));
  else
    print("E: no default input");
  auto out = qztap::default_output();
  // The outer check is for a failed query, the inner one for a missing device; both print the same
  // line.
  if (out && *out) {
    const qztap::Device& d = **out;
    print(fmt::format("E: default output \"{}\" uid={} transport={}",
                      d.description.empty() ? d.name : d.description, d.name,
                      devices::debug_name(devices::pulse::classify(d.props))));
  } else {
    print("E: no default output");
  }
  for (const auto& d : inputs) print(fmt::format("E: input {}", describe(d)));
  auto refused = [](std::int32_t c) { return c == 1 || c == 2; };
  if (refused(status) || refused(request))
    print(
        "microphone access is not granted: probes of the microphone will fail");

  std::vector<std::optional<devices::InputInfo>> targets;
  for (const auto& d : inputs) targets.emplace_back(d);
  // An empty target means the default input, so the probes run once even when no device is listed.
  if (targets.empty()) targets.emplace_back(std::nullopt);
  // Set once a probe with a tap did not answer in time; later tap probes of
  // this run are skipped.
  bool tap_hung = false;
  // A probe that hangs is not waited for here; the group joins what has
  // ended when the test ends, and logs by name whatever still hangs.
  util::WorkerGroup probes;
  for (const auto& device : targets) {
    for (const Probe& p : kProbes) {
      std::string heading = fmt::format("{}: {} tap={} device {}", p.label,
                                        backend_label(p.backend),
                                        debug_name(p.mode), describe(device));
      if (p.mode != TapMode::None && tap_hung) {
        print(fmt::format("{}: SKIP system tap hung in an earlier probe",
                          heading));
        continue;
      }
      auto [tx, rx] = util::make_channel<std::string>();
      auto began = Clock::now();
      // The probe ignores its stop token and may outlive this loop and its locals, so the lambda
      // owns copies of the probe, device and config. The shared_ptr keeps the lambda copyable
      // whatever the sender allows.
      auto started = probes.spawn(
          "probe",
          [tx = std::make_shared<util::Sender<std::string>>(std::move(tx)), p,
           device, config](std::stop_token) {
            tx->send(combo(p.backend, device, p.mode, config));
          });
      if (!started) {
        print(
            fmt::format("{}: ERR probe thread: {}", heading, started.error()));
        continue;
      }
      // The timeout covers opening and listening: of the default 8 seconds, 2 go to listening,
      // which leaves about 6 for starting the streams.
      auto text = rx.recv_timeout(config.probe_timeout);
      if (text) {
        print(fmt::format("{}: {} (took {:.2f}s)", heading, *text,
                          Seconds(Clock::now() - began).count()));
        continue;
      }
      print(fmt::format(
          "{}: HANG (no answer in {} s)", heading,
          std::chrono::duration_cast<std::chrono::seconds>(config.probe_timeout)
              .count()));
      if (p.mode != TapMode::None) {
        // Set even if the microphone was the part that hung, since the probe may still hold the
        // tap. A hung probe without a tap leaves later probes unaffected.
        tap_hung = true;
        // Stopped on a thread of its own, as the stop may hang as well.
        // Without that thread the hung probe keeps the tap until it returns.
        auto stopping =
            probes.spawn("tap stop", [](std::stop_token) { tap::stop(); });
        if (!stopping) {
          log::warn(kLog, "cannot start a thread to stop the tap: {}",
                    stopping.error());
        }
        // Nothing waits for the stop to finish; this pause is its only head start before the next
        // probe opens its streams.
        std::this_thread::sleep_for(config.after_hang);
      }
    }
  }
  print("done");
  return 0;
}

}  // namespace tessarine::diag
