// The processing after a stop, the hints, and the reprocessing of the
// recordings that waited for the speech models.
#include "app/state/processing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "app/logging/logging.h"
#include "app/logging/owned_thread.h"
#include "app/state/recording_folder.h"
#include "core/sender/sender.h"
#include "core/util/log.h"

namespace tessarine::state {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tessarine::state";
constexpr float kSilence = 1e-5f;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

constexpr std::string_view kSilentMic =
    "Микрофон записал тишину: вас в записи не слышно. Проверьте разрешение "
    "«Микрофон» и выбранное устройство в настройках приложения.";
constexpr std::string_view kSilentSystem =
    "В записи не слышно собеседников. Если шёл звонок, проверьте, что его "
    "звук идёт на устройство вывода по умолчанию: настройки звука системы, "
    "«Вывод».";

struct TrackResult {
  std::vector<recognizer::Segment> segments;
  std::uint64_t offset_ms = 0;
};

// A track's transcript. A failure is the recording's, unless the program's
// end stopped the transcription: whatever it answered then is no verdict.
std::expected<TrackResult, Failure> transcribe_track(
    recognizer::Recognizer& rec, const fs::path& dir,
    const std::optional<capture::TrackReport>& track, std::stop_token stop) {
  if (!track || track->samples == 0 || !plain_file_name(track->file)) {
    return TrackResult{};
  }
  auto segments = rec.transcribe_file(dir / track->file, stop);
  if (!segments) {
    if (stop.stop_requested()) {
      return std::unexpected(Failure{FailureKind::kInterrupted, "interrupted"});
    }
    return std::unexpected(
        Failure{FailureKind::kFinal, "распознавание: " + segments.error()});
  }
  return TrackResult{std::move(*segments), track->offset_ms};
}

// A queue failure while storing a transcript: the recording is kept. The
// queue's own text is for the log.
Failure not_stored(const std::string& uuid, const std::string& error) {
  log::error(kTarget, "processing {}: transcript not stored: {}", uuid, error);
  return {FailureKind::kKept, std::string(kNotStored)};
}

Failure final_failure(std::string text) {
  return {FailureKind::kFinal, std::move(text)};
}

}  // namespace

std::vector<Hint> hints_for(const std::vector<std::string>& warnings,
                            const capture::SessionReport& report) {
  std::vector<Hint> hints;
  for (const auto& w : warnings) hints.push_back({"mic", w});
  // NaN compares false, so it gives no hint.
  if (report.mic && report.mic->rms < kSilence) {
    hints.push_back({"mic", std::string(kSilentMic)});
  }
  if (report.system && report.system->rms < kSilence) {
    hints.push_back({"system_audio", std::string(kSilentSystem)});
  }
  return hints;
}

queue::Status write_failure(queue::Queue& q, const std::string& uuid,
                            const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::kFinal:
      return q.record_failure(uuid, failure.text, kNever, true);
    case FailureKind::kKept:
      return q.record_failure(uuid, failure.text, 0, false);
    case FailureKind::kInterrupted:
      break;
  }
  return {};
}

void record_failure(AppState& state, const std::string& uuid,
                    const Failure& failure) {
  if (failure.kind == FailureKind::kInterrupted) return;
  // Marked first: the list shows the recording stopped even when the
  // failure cannot be written (the disk is still full).
  if (failure.kind == FailureKind::kKept) {
    state.recording().set_left(uuid, failure.text);
  }
  auto q = state.queue();
  if (!q) {
    log::error(kTarget, "processing {}: failure not recorded: {}", uuid,
               q.error());
    return;
  }
  if (auto done = write_failure(*q, uuid, failure); !done) {
    log::error(kTarget, "processing {}: failure not recorded: {}", uuid,
               done.error());
  }
}

void record_delivered(AppState& state, const std::string& uuid) {
  state.recording().clear_left(uuid);
  auto q = state.queue();
  queue::Status cleared =
      q ? q->clear_failure(uuid) : queue::Status(std::unexpected(q.error()));
  if (!cleared) {
    log::error(kTarget, "processing {}: earlier failure not cleared: {}", uuid,
               cleared.error());
  }
}

std::expected<void, Failure> process_recording(
    const AppState& state, const std::string& client_uuid,
    const capture::SessionReport& report, std::stop_token stop) {
  std::shared_ptr<recognizer::Recognizer> rec = state.models().recognizer();
  if (!rec) return std::unexpected(final_failure(std::string(kNoModels)));
  const fs::path dir = state.recordings_dir / client_uuid;
  // What a failed writer wrote before it gave up is transcribed too; a
  // recording that holds no audio because of errors is not a meeting
  // without words, and its files stay.
  capture::SessionReport tracks = report;
  add_kept_tracks(dir, tracks);
  const bool audio = (tracks.mic && tracks.mic->samples > 0) ||
                     (tracks.system && tracks.system->samples > 0);
  if (!audio && !tracks.errors.empty()) {
    log::error(kTarget, "processing {}: the recording holds no audio: {}",
               client_uuid, fmt::join(tracks.errors, "; "));
    return std::unexpected(final_failure(std::string(kNoAudio)));
  }
  const Failure interrupted{FailureKind::kInterrupted, "interrupted"};
  if (stop.stop_requested()) return std::unexpected(interrupted);
  auto mic = transcribe_track(*rec, dir, tracks.mic, stop);
  if (!mic) return std::unexpected(mic.error());
  if (stop.stop_requested()) return std::unexpected(interrupted);
  auto system = transcribe_track(*rec, dir, tracks.system, stop);
  if (!system) return std::unexpected(system.error());
  auto merged = recognizer::merge_tracks(mic->segments, mic->offset_ms,
                                         system->segments, system->offset_ms);
  auto q = state.queue();
  if (!q) return std::unexpected(not_stored(client_uuid, q.error()));
  auto stored =
      q->store_transcript(client_uuid, 0, recognizer::part_payload(merged));
  if (!stored) return std::unexpected(not_stored(client_uuid, stored.error()));
  if (!*stored) {
    return std::unexpected(
        Failure{FailureKind::kKept, std::string(kNotInQueue) + dir.string()});
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The transcript is stored: a folder that stays costs only disk space.
  if (ec) log::warn(kTarget, "processing {}: {}", client_uuid, ec.message());
  return {};
}

// report.json beside the tracks of `uuid`, for a later pass; a failure to
// write it is logged (the next start or "retry all" then rebuilds the report
// from the tracks and session.json).
void keep_report(const AppState& state, const std::string& uuid,
                 const capture::SessionReport& report) {
  if (auto w = write_report(state.recordings_dir / uuid, report); !w) {
    log::error(kTarget, "processing {}: report.json: {}", uuid, w.error());
  }
}

void process_stopped(const Handle& handle, const State& state,
                     const std::string& client_uuid, const StopReply& result,
                     const recorder::Notes& notes, std::stop_token stop) {
  sender::lower_priority();
  std::expected<void, Failure> outcome;
  if (!result) {
    outcome = std::unexpected(final_failure(result.error()));
  } else {
    outcome = process_recording(*state, client_uuid, *result, stop);
  }
  if (!outcome && outcome.error().kind != FailureKind::kFinal && result) {
    // The recording waits on disk with its report: for the next start
    // (the program ends) or for the next try (its transcript could not be
    // stored).
    std::error_code ec;
    const fs::path report = state->recordings_dir / client_uuid / kReportFile;
    if (!fs::exists(report, ec)) keep_report(*state, client_uuid, *result);
  }
  if (!outcome && outcome.error().kind == FailureKind::kInterrupted) {
    // The program ends: the session stays open and nothing is recorded.
    log::info(kTarget, "processing {}: left for the next start", client_uuid);
    state->recording().remove_transcribing(client_uuid);
    notify(handle);
    return;
  }
  // The failure is on the session before the recording leaves
  // `transcribing`: a reprocessing that takes it up afterwards (and clears
  // the failure on success) always comes after this record. The hints or
  // the error are in place before it leaves as well, so whoever sees the
  // recording no longer transcribed also sees its outcome.
  if (!outcome) {
    log::error(kTarget, "processing {}: {}", client_uuid, outcome.error().text);
    record_failure(*state, client_uuid, outcome.error());
    state->notices().set_error(outcome.error().text);
  } else {
    state->notices().set_hints(hints_for(notes.warnings(), *result));
    // A stop that answered too late has been processed after all: its
    // warning that the audio was left on disk is no longer true.
    state->notices().clear_error_if(kStopTimedOut);
  }
  state->recording().remove_transcribing(client_uuid);
  notify(handle);
}

std::expected<void, std::string> start_processing(
    const Handle& handle, const State& state, const std::string& client_uuid,
    StopReply result, recorder::Notes notes) {
  if (!state->models().recognizer() && result) {
    keep_report(*state, client_uuid, *result);
  }
  state->recording().add_transcribing(client_uuid);
  notify(handle);
  auto spawned = logging::spawn_owned(
      state->workers.processing, "processing",
      [handle, state, client_uuid, result = std::move(result),
       notes = std::move(notes)](std::stop_token stop) {
        process_stopped(handle, state, client_uuid, result, notes, stop);
      });
  if (!spawned) {
    state->recording().remove_transcribing(client_uuid);
    notify(handle);
  }
  return spawned;
}

void reprocess_pending(const Handle& handle, std::stop_token stop) {
  State state = handle ? handle->state() : nullptr;
  if (!state) return;
  std::error_code ec;
  fs::directory_iterator it(state->recordings_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec || stop.stop_requested()) break;
    const std::string uuid = folder_id(it->path());
    auto report = capture::read_report(it->path() / kReportFile);
    if (!report) continue;
    if (state->recording().is_current(uuid)) continue;
    if (!state->recording().add_transcribing(uuid)) continue;
    notify(handle);
    auto outcome = process_recording(*state, uuid, *report, stop);
    if (outcome) {
      // The failure recorded when the models were missing is over: the
      // session may be delivered without a retry by the user.
      record_delivered(*state, uuid);
    } else if (outcome.error().kind == FailureKind::kInterrupted) {
      log::info(kTarget, "processing {}: left for the next start", uuid);
    } else {
      log::error(kTarget, "повторное распознавание {}: {}", uuid,
                 outcome.error().text);
      record_failure(*state, uuid, outcome.error());
    }
    state->recording().remove_transcribing(uuid);
    notify(handle);
  }
}

}  // namespace tessarine::state
