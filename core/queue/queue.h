// The local record of recording sessions: one SQLite 3 file (`queue.sqlite`)
// holding one `sessions` row per recording and its transcript `parts`.
//
// A `Queue` names the queue file; it holds no connection between calls.
// Each operation opens its own connection on the path, runs its statements
// and closes it again, and the operations of all of the process's `Queue`s
// run one at a time (one lock for the whole process). A `Queue` may be used
// by one thread at a time; several `Queue`s on the same file may be used
// from different threads (their operations take turns) or processes (WAL
// lets readers work beside one writer; writers wait for each other up to the
// 5 s busy time-out, and an operation of this process waiting on another
// program's lock holds up this process's other operations meanwhile).
//
// What is guarded, and what is not. SQLite finds a database's write-ahead log
// and its index by the file's path ("<path>-wal", "<path>-shm"), while a
// connection keeps the file it opened; so a connection still open on a file
// that was renamed away would hand its log to a connection opened on the file
// now at the path. Two things keep that from happening within this process: no
// two of its connections are ever open at the same time, and every operation,
// before it closes its connection, checkpoints the log into the file that
// connection has open and empties it (without waiting for other programs'
// readers). So between operations the log at the path holds nothing of this
// process (the emptied log and its index stay, so that reading works on a full
// disk): a file renamed over the path or deleted is used from the next
// operation on and is never given the old file's log, also when the rename
// lands during an operation; the old file keeps everything committed to it. The
// file's times and size, and other programs reading, writing or checkpointing
// the file through SQLite, change nothing here. Not guarded (SQLite's own
// rules): a file renamed or deleted while another program holds it open, whose
// log that program may leave at the path; and a file overwritten in place by
// anything but SQLite while an operation runs or another program's log is at
// the path, which may then read as corrupt and fail with SQLite's error.
//
// Each connection, before its first statement, makes sure the file holds
// the two tables and the `speakers` column (a file created anew at the path,
// or put there, is prepared as `open` prepares one).
//
// Every statement commits by itself: there are no explicit transactions.
// Every operation returns its result or the English text of the underlying
// database failure; nothing is logged or retried here. Statements that name a
// client UUID without a row change nothing and succeed. No function throws.
//
// Strings are UTF-8. Text read back from the file that is not valid UTF-8 is
// decoded lossily (every invalid sequence becomes U+FFFD), and a stored JSON
// value that cannot be read is treated as described per operation, so a
// damaged row never makes a listing or a transcript fail.
#ifndef TESSARINE_CORE_QUEUE_QUEUE_H_
#define TESSARINE_CORE_QUEUE_QUEUE_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/json.h"

struct sqlite3;

namespace tessarine::queue {

// The speaker-name map: speaker id ("me", "remote-<n>") -> the name the user
// gave. Keys are kept in ascending byte order.
using SpeakerMap = std::map<std::string, std::string>;

// One session the uploader may work on.
struct Pending {
  std::string client_uuid;
  std::string title;
  std::string source;
  std::int64_t started_at_ms = 0;
  std::optional<std::string> server_id;  // absent while NULL
  bool closed = false;

  bool operator==(const Pending&) const = default;
};

// One row of the session list.
struct SessionInfo {
  std::string client_uuid;
  std::string title;
  std::string source;
  std::int64_t started_at_ms = 0;
  std::optional<std::string> server_id;
  std::string state;  // the derived state, see `derive_state`
  std::int64_t parts_total = 0;
  std::int64_t parts_sent = 0;
  std::optional<std::string> last_error;

  // A JSON object with the keys in exactly the declaration order above;
  // absent optionals are null. Write it with `tessarine::json::dump`.
  json::OrderedJson to_json() const;

  bool operator==(const SessionInfo&) const = default;
};

// The list as the window receives it: a JSON array of `SessionInfo::to_json`.
json::OrderedJson to_json(const std::vector<SessionInfo>& sessions);

// The bookkeeping columns of one row that decide its shown state.
struct RowState {
  bool finished = false;
  bool failed = false;
  std::optional<std::string> last_error;
  std::int64_t attempts = 0;
  bool closed = false;
  std::int64_t parts_sent = 0;
};

// The derived state; the first rule that holds decides:
// finished -> "done"; failed -> "error"; last_error begins with "network:" ->
// "offline"; last_error is exactly "login required" -> "login"; attempts > 0
// -> "error"; not closed -> "recording"; a part sent -> "sending"; otherwise
// "queued". A missing last_error matches neither text rule.
std::string_view derive_state(const RowState& row);

// One stored transcript part that is not sent yet.
struct UnsentPart {
  std::int64_t n = 0;
  std::string payload;

  bool operator==(const UnsentPart&) const = default;
};

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// The number of sessions `Queue::list_sessions` returns at most.
inline constexpr int kListLimit = 200;

class Queue {
 public:
  // Opens (creating when missing) the database file at `path`, read-write,
  // with URI file names allowed, sets a 5 s busy time-out, asks for journal
  // mode WAL (a file that stays in another mode is used as it is), creates
  // the two tables and the index of the sessions' start time
  // (`sessions_started_at`) when missing and adds the `speakers` column to a
  // `sessions` table made without it, then closes the connection. A second
  // open of a prepared file changes nothing. An empty path, or one
  // containing a NUL byte, fails. On any failure the error is returned.
  // Every operation below opens the path again (the same way, preparing a
  // file that lacks the tables or the column) and fails with the open's
  // text when that fails.
  static Result<Queue> open(const std::filesystem::path& path);

  // Moving leaves `other` without a file: every operation on it fails.
  Queue(Queue&& other) noexcept;
  Queue& operator=(Queue&& other) noexcept;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue();

  // Inserts a session row with these columns and the rest at their defaults;
  // an existing row with this client UUID is kept unchanged.
  Status create_session(std::string_view client_uuid, std::string_view title,
                        std::string_view source, std::int64_t started_at_ms);

  // Inserts a part (not sent); an existing (client_uuid, n) keeps its payload.
  Status add_part(std::string_view client_uuid, std::int64_t n,
                  std::string_view payload);

  // `closed` := 1: the transcript is stored and the session may be uploaded.
  Status close_session(std::string_view client_uuid);

  // A stopped recording's transcript, stored in one operation: when the
  // session's row is there, inserts the part (not sent; an existing
  // (client_uuid, n) keeps its payload) and then closes the session. False,
  // with nothing written, when there is no such row (the file was replaced
  // or deleted since the recording started).
  Result<bool> store_transcript(std::string_view client_uuid, std::int64_t n,
                                std::string_view payload);

  Status set_title(std::string_view client_uuid, std::string_view title);

  // Replaces the stored speaker-name map as a whole by `names` cleaned: every
  // name trimmed of Unicode white space at both ends, blank names left out,
  // ids kept as given; written as compact JSON with keys in byte order.
  Status set_speakers(std::string_view client_uuid, const SpeakerMap& names);

  // The stored speaker-name map; empty for an unknown session or when the
  // stored text is not a JSON object of strings.
  Result<SpeakerMap> speakers(std::string_view client_uuid);

  // The row's failed-step count; 0 for an unknown session.
  Result<std::int64_t> attempts(std::string_view client_uuid);

  // The number of the session's parts (sent or not); 0 for an unknown one.
  Result<std::int64_t> parts_count(std::string_view client_uuid);

  // The session's parts not sent yet, in ascending part number.
  Result<std::vector<UnsentPart>> unsent_parts(std::string_view client_uuid);

  // All segments of all the session's parts (sent or not), in part order,
  // then sorted stably by "start" (a JSON number; 0.0 when missing, not a
  // number, or the segment is not an object) in IEEE 754 total order. A
  // payload that is not JSON, or not an object with a "segments" array, adds
  // nothing. Empty for an unknown session.
  Result<std::vector<json::Json>> transcript(std::string_view client_uuid);

  // The part's `sent` := 1; then, only when that succeeded, the session's
  // `attempts` := 0, `next_try` := 0 and `last_error` := NULL. Two
  // statements: when the second fails the part stays marked sent.
  Status mark_part_sent(std::string_view client_uuid, std::int64_t n);

  // `attempts` + 1, `next_try` := next_try (Unix seconds), `last_error` :=
  // the text, `failed` := failed.
  Status record_failure(std::string_view client_uuid,
                        std::string_view last_error, std::int64_t next_try,
                        bool failed);

  // Forgets an earlier failure of one unfinished session: `failed`,
  // `attempts`, `next_try` := 0 and `last_error` := NULL. Used once a
  // recording that failed to be transcribed has been transcribed after all.
  Status clear_failure(std::string_view client_uuid);

  // The closed, unfinished, not failed sessions with `next_try` <= now (Unix
  // seconds), oldest `started_at_ms` first, without a limit.
  Result<std::vector<Pending>> due(std::int64_t now);

  // The session as the uploader may work on it now: present when its row is
  // there, closed, unfinished and not failed (whatever its `next_try`).
  Result<std::optional<Pending>> pending(std::string_view client_uuid);

  // The sessions that are neither closed, finished nor failed: recordings
  // whose transcript was never stored (the running one, or those an
  // interrupted run left), oldest `started_at_ms` first, without a limit.
  Result<std::vector<Pending>> open_sessions();
  // `next_try` := 0 on every unfinished, not failed session (closed or not).
  Status wake();

  // `failed`, `attempts`, `next_try` := 0 on every unfinished session;
  // `last_error` is kept.
  Status retry_all();

  // The newest `kListLimit` sessions by `started_at_ms`, newest first (on
  // equal starts the later-created first), with their part counts and
  // derived state, read by one statement (one consistent snapshot). It reads
  // the listed rows through the start-time index and never a part's payload,
  // so its cost hardly grows with the history or the transcripts' size.
  Result<std::vector<SessionInfo>> list_sessions();

  // Whether one of the sessions `list_sessions` would list is unfinished and
  // its last error is exactly "login required" (the rows whose derived state
  // is "login" or "error" for that text). Reads only those session rows, in
  // one statement.
  Result<bool> login_required();

  // The uploader's update after a successful meeting open: `server_id` :=
  // the id, `attempts` := 0, `last_error` := NULL (`next_try` kept).
  Status store_server_id(std::string_view client_uuid,
                         std::string_view server_id);

  // The uploader's update after a successful meeting finish: `finished` := 1,
  // `attempts` := 0, `last_error` := NULL.
  Status mark_finished(std::string_view client_uuid);

 private:
  explicit Queue(std::string path) : path_(std::move(path)) {}

  // Runs `f(db)` on a connection of its own, one operation of the process
  // at a time (see "What is guarded").
  template <class F>
  auto with_db(F&& f) const;

  std::string path_;  // empty once moved from
};

}  // namespace tessarine::queue

#endif  // TESSARINE_CORE_QUEUE_QUEUE_H_
