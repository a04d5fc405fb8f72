// The recorder thread's loop and the real capture.
#include "app/state/recorder_thread.h"

#include <system_error>

#include "app/state/recording_folder.h"
#include "core/util/log.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tessarine::state";

class RecorderCapture final : public Capture {
 public:
  explicit RecorderCapture(recorder::Recorder r) : rec_(std::move(r)) {
    // While the capture runs its directory is held: the start-up recovery
    // of another run leaves it alone.
    auto hold = DirHold::take(rec_.dir());
    if (hold) {
      hold_ = std::move(*hold);
    } else {
      log::warn(kTarget, "recording folder not held: {}", hold.error().text);
    }
  }
  const recorder::Notes& notes() const override { return rec_.notes(); }
  std::expected<capture::SessionReport, std::string> stop() override {
    return std::move(rec_).stop();
  }
  std::optional<std::string> track_failure() override {
    return rec_.track_failure();
  }

 private:
  recorder::Recorder rec_;
  std::optional<DirHold> hold_;
};

}  // namespace

CaptureFactory real_capture() {
  return [](const fs::path& dir, const std::string& mic_device)
             -> std::expected<std::unique_ptr<Capture>, std::string> {
    recorder::Options options = recorder::Options::defaults();
    options.mic_device = mic_device;
    auto rec = recorder::Recorder::start_with(dir, options);
    if (!rec) return std::unexpected(rec.error());
    return std::make_unique<RecorderCapture>(std::move(*rec));
  };
}

namespace {

struct Held {
  std::unique_ptr<Capture> capture;
  std::string id;
  fs::path dir;
  TrackFailed track_failed;
};

void discard_capture(Held& held) {
  if (auto stopped = held.capture->stop(); !stopped) {
    log::warn(kTarget, "recorder: discarded capture: {}", stopped.error());
  }
  std::error_code ec;
  fs::remove_all(held.dir, ec);
  if (ec) {
    log::warn(kTarget, "recorder: discarded capture's folder {}: {}",
              held.dir.string(), ec.message());
  }
}

}  // namespace

void run_recorder(util::Receiver<Cmd> rx, CaptureFactory start_capture) {
  std::optional<Held> held;
  bool failure_seen = false;
  for (;;) {
    std::optional<Cmd> cmd;
    if (!held) {
      failure_seen = false;
      cmd = rx.recv();
      if (!cmd) break;
    } else {
      // While a capture runs, its track writers are looked at between
      // commands: one that gave up stops the recording.
      auto next = rx.recv_timeout(kTrackWatchInterval);
      if (!next && next.error() == util::RecvError::kDisconnected) break;
      if (!next) {
        if (auto failure = held->capture->track_failure()) {
          if (held->track_failed) {
            held->track_failed(held->id, *failure, failure_seen);
          }
          failure_seen = true;
        }
        continue;
      }
      cmd = std::move(*next);
    }
    if (auto* stop = std::get_if<StopCmd>(&*cmd)) {
      log::info(kTarget, "recorder: stop requested");
      if (!held) {
        stop->reply.deliver(std::unexpected(std::string(kNotRecording)));
        continue;
      }
      Held h = std::move(*held);
      held.reset();
      if (stop->discard) {
        discard_capture(h);
        stop->reply.deliver(std::unexpected(std::string("discarded")));
        continue;
      }
      recorder::Notes notes = h.capture->notes();
      StopReply result = h.capture->stop();
      StopReply copy = result;
      if (!stop->reply.deliver(std::move(result)) && stop->late) {
        stop->late(h.id, std::move(copy), std::move(notes));
      }
      continue;
    }
    auto& start = std::get<StartCmd>(*cmd);
    log::info(kTarget, "recorder: start requested");
    if (held) {
      start.reply.deliver(std::unexpected(std::string(kAlreadyRecording)));
      continue;
    }
    auto capture = start_capture(start.dir, start.mic_device);
    if (!capture) {
      log::error(kTarget, "recorder: the capture did not start: {}",
                 capture.error());
      start.reply.deliver(std::unexpected(std::string(kStartFailed)));
      continue;
    }
    Held h{std::move(*capture), start.id, start.dir,
           std::move(start.track_failed)};
    recorder::Notes notes = h.capture->notes();
    for (const auto& w : notes.warnings()) {
      log::warn(kTarget, "recorder warning: {}", w);
    }
    if (start.reply.deliver(std::move(notes))) {
      held = std::move(h);
    } else {
      // Nobody waits for this start any more: no capture may run unseen.
      discard_capture(h);
    }
  }
  // Every sender is gone (the program ends): a capture still held is
  // stopped, so that both tracks are finished on disk, and its report is
  // kept beside them for the next start. Its session stays open.
  if (held) {
    log::warn(kTarget, "recorder: stopping the capture left at the end");
    auto report = held->capture->stop();
    if (!report) {
      log::error(kTarget, "recorder: stop at the end: {}", report.error());
    } else if (auto w = write_report(held->dir, *report); !w) {
      // The next start rebuilds the report from the tracks and
      // session.json.
      log::error(kTarget, "recorder: report.json at the end: {}", w.error());
    }
  }
}

}  // namespace tessarine::state
