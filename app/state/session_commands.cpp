/*
 * Serves requests about stored sessions: listing them, reading and exporting transcripts, changing
 * titles and speaker names, and retrying. The queue holds the stored rows, while
 * `state.recording()` tells what is being recorded or transcribed right now; the listing lays the
 * second over the first in its reply and writes nothing back. Functions that need the queue open
 * it through `state.queue()` for the one request, and the first failing step ends the request with
 * its error. Changes call `notify` only after their writes have succeeded.
 */
#include "app/state/session_commands.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "app/state/recovery.h"
#include "core/export/export.h"
#include "core/util/replace_file.h"
#include "core/util/white_space.h"

namespace tessarine::state {
namespace {

// The first of the newest 200 sessions with exactly this client UUID.
std::expected<queue::SessionInfo, std::string> find_session(
    queue::Queue& q, std::string_view client_uuid) {
  auto rows = q.list_sessions();
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows) {
    // Moving out of the row is fine because `rows` is local and the loop ends here.
    if (row.client_uuid == client_uuid) return std::move(row);
  }
  return std::unexpected(std::string(kSessionNotFound));
}

}  // namespace

std::expected<std::vector<queue::SessionInfo>, std::string> list_sessions(
    const AppState& state) {
  // Taken before the rows: a transcription that ends while they are read may still have its old
  // state in them, and this earlier set keeps it shown as transcribing.
  std::set<std::string> transcribing = state.recording().transcribing();
  std::map<std::string, std::string> left = state.recording().left();
  auto q = state.queue();
  if (!q) return std::unexpected(q.error());
  auto rows = q->list_sessions();
  if (!rows) return std::unexpected(rows.error());
  // Read after the rows as well: a recording that a job started, or handed
  // to its transcription, while they were read is still in hand.
  const std::optional<Current> current = state.recording().current();
  // `busy()` is used without asking which session the job is for, so while a job runs no open row
  // is turned into an error by the last branch below.
  const bool job = state.recording().busy().has_value();
  transcribing.merge(state.recording().transcribing());
  for (auto& row : *rows) {
    // The order of the branches decides: an id found in both `transcribing` and `left` shows as
    // transcribing, and its failure text is not put in.
    if (transcribing.contains(row.client_uuid)) {
      row.state = std::string(kTranscribingState);
    } else if (auto it = left.find(row.client_uuid); it != left.end()) {
      row.state = std::string(kErrorState);
      row.last_error = it->second;
    } else if (row.state == kRecordingState && !job &&
               !(current && current->id == row.client_uuid)) {
      // Open, yet nothing records or transcribes it: it waits for the next
      // start or retry.
      row.state = std::string(kErrorState);
    }
  }
  return rows;
}

// `state` here is the queue's own value, without the changes `list_sessions` makes, so the two can
// differ for a session in transcription.
std::expected<json::Json, std::string> get_transcript(
    const AppState& state, std::string_view client_uuid) {
  auto q = state.queue();
  if (!q) return std::unexpected(q.error());
  auto row = find_session(*q, client_uuid);
  if (!row) return std::unexpected(row.error());
  auto parts = q->parts_count(row->client_uuid);
  if (!parts) return std::unexpected(parts.error());
  auto segments = q->transcript(row->client_uuid);
  if (!segments) return std::unexpected(segments.error());
  auto speakers = q->speakers(row->client_uuid);
  if (!speakers) return std::unexpected(speakers.error());

  json::Json out = json::Json::object();
  out["title"] = json::utf8_lossy(row->title);
  out["started_at_ms"] = row->started_at_ms;
  out["state"] = row->state;
  out["parts"] = *parts;
  out["segments"] = json::Json(std::move(*segments));
  json::Json names = json::Json::object();
  for (const auto& [id, name] : *speakers)
    names[json::utf8_lossy(id)] = json::utf8_lossy(name);
  out["speakers"] = std::move(names);
  return out;
}

std::expected<void, std::string> set_current_title(const Handle& handle,
                                                   AppState& state,
                                                   std::string_view title) {
  std::string trimmed(text::trim_white_space(title));
  // A blank title is a success that changes nothing: "   " keeps the present name.
  if (trimmed.empty()) return {};
  return state.recording().retitle(
      trimmed,
      [&](const std::string& id) -> std::expected<void, std::string> {
        // The id comes from `retitle`, not from the caller, so the title goes to the session that
        // `retitle` names.
        auto q = state.queue();
        if (!q) return std::unexpected(q.error());
        return q->set_title(id, trimmed);
      },
      [&] { notify(handle); });
}

std::expected<void, std::string> save_session_labels(
    const Handle& handle, AppState& state, std::string_view client_uuid,
    std::string_view title, const queue::SpeakerMap& speakers) {
  auto q = state.queue();
  if (!q) return std::unexpected(q.error());
  // An unknown id would change no row and pass unnoticed.
  if (auto row = find_session(*q, client_uuid); !row)
    return std::unexpected(row.error());
  std::string_view trimmed = text::trim_white_space(title);
  // A blank title keeps the stored one, and the speaker names are still written.
  if (!trimmed.empty()) {
    auto stored = q->set_title(client_uuid, trimmed);
    if (!stored) return std::unexpected(stored.error());
  }
  auto named = q->set_speakers(client_uuid, speakers);
  if (!named) return std::unexpected(named.error());
  notify(handle);
  return {};
}

std::expected<std::optional<std::string>, std::string> export_transcript(
    const AppState& state, std::string_view client_uuid,
    std::string_view started_label) {
  std::string text;
  std::string suggested;
  {
    auto q = state.queue();
    if (!q) return std::unexpected(q.error());
    auto row = find_session(*q, client_uuid);
    if (!row) return std::unexpected(row.error());
    auto segments = q->transcript(row->client_uuid);
    if (!segments) return std::unexpected(segments.error());
    // Checked before the dialog, so the user is not asked for a path when there is nothing to
    // write.
    if (segments->empty())
      return std::unexpected(std::string(kNothingToExport));
    auto names = q->speakers(row->client_uuid);
    if (!names) return std::unexpected(names.error());
    text = exporting::render_text(row->title, started_label, *segments, *names);
    suggested = exporting::file_name(row->title);
  }  // the queue is closed while the dialog is open
  auto chosen = state.options().platform.ask_save_path(suggested);
  if (!chosen) return std::unexpected(chosen.error());
  // No path chosen is not a failure: the caller gets a success holding an empty optional, and no
  // file is written.
  if (!*chosen) return std::optional<std::string>();
  auto written = write_file(**chosen, text);
  if (!written) return std::unexpected(written.error());
  return *chosen;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view text) {
  auto written = util::replace_file(path, text, util::Durability::kSynced);
  if (!written) {
    return std::unexpected(
        fmt::format("не удалось сохранить файл: {}", written.error()));
  }
  return {};
}

std::expected<void, std::string> retry_all(const Handle& handle,
                                           AppState& state) {
  auto done = retry_unfinished(handle, state);
  // On failure the earlier error notice stays; it is cleared only once the retry has been
  // accepted.
  if (!done) return done;
  state.notices().set_error(std::nullopt);
  notify(handle);
  return {};
}

}  // namespace tessarine::state
