#include "core/queue/queue.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/util/white_space.h"

namespace tessarine::queue {
namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS sessions ("
    " client_uuid TEXT PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " started_at_ms INTEGER NOT NULL,"
    " server_id TEXT,"
    " closed INTEGER NOT NULL DEFAULT 0,"
    " finished INTEGER NOT NULL DEFAULT 0,"
    " failed INTEGER NOT NULL DEFAULT 0,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " next_try INTEGER NOT NULL DEFAULT 0,"
    " last_error TEXT,"
    " speakers TEXT NOT NULL DEFAULT '{}');"
    "CREATE TABLE IF NOT EXISTS parts ("
    " client_uuid TEXT NOT NULL,"
    " n INTEGER NOT NULL,"
    " payload TEXT NOT NULL,"
    " sent INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (client_uuid, n));"
    // The session list reads the newest sessions straight from this index
    // instead of sorting every row.
    "CREATE INDEX IF NOT EXISTS sessions_started_at"
    " ON sessions (started_at_ms);";

std::string error_of(sqlite3* db) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return msg != nullptr ? std::string(msg) : std::string("out of memory");
}

constexpr std::string_view kNotOpen = "the queue is not open";

// The newest sessions with their part counts, newest first (the later row
// on equal starts), in one statement, so the list is read in one read
// transaction. The index on the start time gives the rows in this order;
// each count reads only the index of `parts` and the small local part of a
// part row (`sent`, a 0 or 1 stored in the row's header), never a payload.
constexpr const char* kListSql =
    "SELECT s.client_uuid, s.title, s.source, s.started_at_ms, s.server_id, "
    "s.closed, s.finished, s.failed, s.attempts, s.last_error, "
    "(SELECT count(*) FROM parts p WHERE p.client_uuid = s.client_uuid), "
    "(SELECT count(*) FROM parts p WHERE p.client_uuid = s.client_uuid "
    "AND p.sent = 1) "
    "FROM sessions s "
    "ORDER BY s.started_at_ms DESC, s.rowid DESC LIMIT ?1";

// One prepared statement with positional parameters (?1, ?2, ...), finalized
// when it goes out of scope.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    // A moved-from Queue has no connection; SQLite must not see a null one.
    if (db == nullptr) return std::unexpected(std::string(kNotOpen));
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()),
                                &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(error_of(db));
    }
    return Statement(db, stmt);
  }

  Statement(Statement&& o) noexcept
      : db_(o.db_),
        stmt_(std::exchange(o.stmt_, nullptr)),
        bind_rc_(o.bind_rc_) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& bind(int index, std::string_view text) {
    // SQLite binds a null pointer as SQL NULL (which INSERT OR IGNORE then
    // drops silently); an empty view, whose data() may be null, is the empty
    // text.
    keep(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(),
                             text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  Statement& bind(int index, std::int64_t value) {
    keep(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }

  // Steps once: true for a row, false when done.
  Result<bool> step() {
    if (bind_rc_ != SQLITE_OK) return std::unexpected(sqlite3_errstr(bind_rc_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(error_of(db_));
  }

  // Steps to the end, calling `on_row()` for every row.
  template <class F>
  Status each_row(F&& on_row) {
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      on_row();
    }
  }

  // Runs a statement that returns no rows to its end.
  Status run() {
    return each_row([] {});
  }

  bool is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
  }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  // The column's bytes as stored (a view valid until the next step).
  std::string_view raw_text(int col) const {
    const auto* p =
        reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p != nullptr ? std::string_view(p, static_cast<std::size_t>(n))
                        : std::string_view();
  }
  // The column as valid UTF-8 (invalid sequences become U+FFFD).
  std::string text(int col) const {
    std::string_view raw = raw_text(col);
    return json::utf8_valid(raw) ? std::string(raw) : json::utf8_lossy(raw);
  }
  std::optional<std::string> optional_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void keep(int rc) {
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bind_rc_ = SQLITE_OK;
};

// Prepares `sql`, binds `args` to ?1, ?2, ... in order and runs it.
template <class... Args>
Status execute(sqlite3* db, std::string_view sql, const Args&... args) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int index = 0;
  (stmt->bind(++index, args), ...);
  return stmt->run();
}

// Runs a query whose answer is one optional integer (0 without a row).
Result<std::int64_t> single_int(sqlite3* db, std::string_view sql,
                                std::string_view client_uuid) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, client_uuid);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? stmt->int64(0) : 0;
}

// The sort key of a transcript segment: its "start" when that is a number,
// else 0.0, mapped to an integer whose order is the IEEE 754 total order.
std::int64_t start_key(const json::Json& segment) {
  double start = 0.0;
  if (segment.is_object()) {
    auto it = segment.find("start");
    if (it != segment.end() && it->is_number()) start = it->get<double>();
  }
  auto bits = std::bit_cast<std::int64_t>(start);
  // Negative values: flip the magnitude bits so that larger magnitudes sort
  // first; the sign bit already puts them below every positive value.
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// The operations of every `Queue` of the process take turns (see "What is
// guarded" in queue.h).
constinit std::mutex operations_mu;

// Ends every connection: the log goes into the file the connection has open
// and is emptied, without waiting for other programs' readers, so no log of
// this process stays at the path for whatever file is there next (the
// emptied log itself stays, see `connect`). A checkpoint that cannot finish
// loses nothing: the log keeps what it holds.
struct Finish {
  void operator()(sqlite3* db) const {
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                              nullptr);
    sqlite3_close_v2(db);
  }
};
using Connection = std::unique_ptr<sqlite3, Finish>;

bool has_column(sqlite3* db, const char* table, const char* column) {
  return sqlite3_table_column_metadata(db, "main", table, column, nullptr,
                                       nullptr, nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
}

// Prepares the file: asks for WAL, creates what is missing of the schema and
// adds the `speakers` column to a `sessions` table made without it.
Status prepare(sqlite3* db) {
  {
    auto wal = Statement::prepare(db, "PRAGMA journal_mode=WAL");
    if (!wal) return std::unexpected(std::move(wal.error()));
    auto row = wal->step();
    if (!row) return std::unexpected(std::move(row.error()));
    // The mode in force is read but not checked: a file that stays in another
    // journal mode is used as it is.
    if (*row) (void)wal->raw_text(0);
  }
  if (sqlite3_exec(db, std::string(kCreateTables).c_str(), nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return std::unexpected(error_of(db));
  }
  if (has_column(db, "sessions", "speakers")) return {};
  return execute(db,
                 "ALTER TABLE sessions ADD COLUMN speakers TEXT NOT NULL "
                 "DEFAULT '{}'");
}

enum class Prepare { kAlways, kWhenMissing };

// Opens one connection on `path` with the 5 s busy time-out and the file
// prepared: always, or only when the tables or the `speakers` column are
// missing.
Result<Connection> connect(const std::string& path, Prepare how) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_of(raw));
  if (sqlite3_busy_timeout(raw, kBusyTimeoutMs) != SQLITE_OK) {
    return std::unexpected(error_of(raw));
  }
  // The log and its index stay at the path after the last close (the log
  // emptied, see `Finish`): a connection then finds the index's space
  // already taken on disk, so reading works on a full disk too.
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (how == Prepare::kAlways || !has_column(raw, "sessions", "speakers") ||
      !has_column(raw, "parts", "sent")) {
    if (auto ready = prepare(raw); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
  }
  return db;
}

// The columns client_uuid, title, source, started_at_ms, server_id, closed.
constexpr std::string_view kPendingColumns =
    "SELECT client_uuid, title, source, started_at_ms, server_id, closed "
    "FROM sessions WHERE ";

Pending pending_row(const Statement& stmt) {
  return {stmt.text(0),  stmt.text(1),          stmt.text(2),
          stmt.int64(3), stmt.optional_text(4), stmt.int64(5) != 0};
}

// Runs a `kPendingColumns` query and reads every row.
Result<std::vector<Pending>> pending_rows(Statement& stmt) {
  std::vector<Pending> rows;
  auto read = stmt.each_row([&] { rows.push_back(pending_row(stmt)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

}  // namespace

std::string_view derive_state(const RowState& row) {
  if (row.finished) return "done";
  if (row.failed) return "error";
  if (row.last_error) {
    if (row.last_error->starts_with("network:")) return "offline";
    if (*row.last_error == "login required") return "login";
  }
  if (row.attempts > 0) return "error";
  if (!row.closed) return "recording";
  if (row.parts_sent > 0) return "sending";
  return "queued";
}

json::OrderedJson SessionInfo::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["client_uuid"] = client_uuid;
  out["title"] = title;
  out["source"] = source;
  out["started_at_ms"] = started_at_ms;
  out["server_id"] = server_id ? json::OrderedJson(*server_id) : nullptr;
  out["state"] = state;
  out["parts_total"] = parts_total;
  out["parts_sent"] = parts_sent;
  out["last_error"] = last_error ? json::OrderedJson(*last_error) : nullptr;
  return out;
}

json::OrderedJson to_json(const std::vector<SessionInfo>& sessions) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& s : sessions) out.push_back(s.to_json());
  return out;
}

Result<Queue> Queue::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.empty()) return std::unexpected("the queue path is empty");
  if (name.find('\0') != std::string::npos) {
    return std::unexpected("the queue path contains a NUL byte");
  }
  std::lock_guard lock(operations_mu);
  auto db = connect(name, Prepare::kAlways);
  if (!db) return std::unexpected(std::move(db.error()));
  return Queue(name);
}

Queue::Queue(Queue&& other) noexcept
    : path_(std::exchange(other.path_, std::string())) {}

Queue& Queue::operator=(Queue&& other) noexcept {
  if (this != &other) path_ = std::exchange(other.path_, std::string());
  return *this;
}

Queue::~Queue() = default;

template <class F>
auto Queue::with_db(F&& f) const {
  using R = std::invoke_result_t<F&, sqlite3*>;
  // A moved-from Queue names no file.
  if (path_.empty()) return R(std::unexpected(std::string(kNotOpen)));
  std::lock_guard lock(operations_mu);
  auto db = connect(path_, Prepare::kWhenMissing);
  if (!db) return R(std::unexpected(std::move(db.error())));
  return f(db->get());
}

Status Queue::create_session(std::string_view client_uuid,
                             std::string_view title, std::string_view source,
                             std::int64_t started_at_ms) {
  return with_db([&](sqlite3* db) -> Status {
    return execute(
        db,
        "INSERT OR IGNORE INTO sessions (client_uuid, title, source, "
        "started_at_ms) VALUES (?1, ?2, ?3, ?4)",
        client_uuid, title, source, started_at_ms);
  });
}

Status Queue::add_part(std::string_view client_uuid, std::int64_t n,
                       std::string_view payload) {
  return with_db([&](sqlite3* db) -> Status {
    return execute(
        db,
        "INSERT OR IGNORE INTO parts (client_uuid, n, payload, sent) "
        "VALUES (?1, ?2, ?3, 0)",
        client_uuid, n, payload);
  });
}

Status Queue::close_session(std::string_view client_uuid) {
  return with_db([&](sqlite3* db) -> Status {
    return execute(db, "UPDATE sessions SET closed = 1 WHERE client_uuid = ?1",
                   client_uuid);
  });
}

Result<bool> Queue::store_transcript(std::string_view client_uuid,
                                     std::int64_t n, std::string_view payload) {
  return with_db([&](sqlite3* db) -> Result<bool> {
    auto part =
        execute(db,
                "INSERT OR IGNORE INTO parts (client_uuid, n, payload, sent) "
                "SELECT ?1, ?2, ?3, 0 WHERE EXISTS "
                "(SELECT 1 FROM sessions WHERE client_uuid = ?1)",
                client_uuid, n, payload);
    if (!part) return std::unexpected(std::move(part.error()));
    auto closed =
        execute(db, "UPDATE sessions SET closed = 1 WHERE client_uuid = ?1",
                client_uuid);
    if (!closed) return std::unexpected(std::move(closed.error()));
    return sqlite3_changes(db) > 0;
  });
}

Status Queue::set_title(std::string_view client_uuid, std::string_view title) {
  return with_db([&](sqlite3* db) -> Status {
    return execute(db, "UPDATE sessions SET title = ?2 WHERE client_uuid = ?1",
                   client_uuid, title);
  });
}

Status Queue::set_speakers(std::string_view client_uuid,
                           const SpeakerMap& names) {
  return with_db([&](sqlite3* db) -> Status {
    json::Json cleaned = json::Json::object();
    for (const auto& [id, name] : names) {
      std::string_view trimmed = text::trim_white_space(name);
      if (!trimmed.empty()) cleaned[id] = std::string(trimmed);
    }
    // Keys of `Json` are kept in byte order; the writer decodes invalid UTF-8
    // lossily, so the stored text is always readable JSON.
    return execute(db,
                   "UPDATE sessions SET speakers = ?2 WHERE client_uuid = ?1",
                   client_uuid, json::dump(cleaned));
  });
}

Result<SpeakerMap> Queue::speakers(std::string_view client_uuid) {
  return with_db([&](sqlite3* db) -> Result<SpeakerMap> {
    auto stmt = Statement::prepare(
        db, "SELECT speakers FROM sessions WHERE client_uuid = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, client_uuid);
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    SpeakerMap names;
    if (!*row) return names;
    auto parsed = json::parse(stmt->raw_text(0));
    if (!parsed || !parsed->is_object()) return SpeakerMap{};
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
      if (!it->is_string()) return SpeakerMap{};
      names[it.key()] = it->get<std::string>();
    }
    return names;
  });
}

Result<std::int64_t> Queue::attempts(std::string_view client_uuid) {
  return with_db([&](sqlite3* db) -> Result<std::int64_t> {
    return single_int(db,
                      "SELECT attempts FROM sessions WHERE client_uuid = ?1",
                      client_uuid);
  });
}

Result<std::int64_t> Queue::parts_count(std::string_view client_uuid) {
  return with_db([&](sqlite3* db) -> Result<std::int64_t> {
    return single_int(db, "SELECT count(*) FROM parts WHERE client_uuid = ?1",
                      client_uuid);
  });
}

Result<std::vector<UnsentPart>> Queue::unsent_parts(
    std::string_view client_uuid) {
  return with_db([&](sqlite3* db) -> Result<std::vector<UnsentPart>> {
    auto stmt = Statement::prepare(db,
                                   "SELECT n, payload FROM parts WHERE "
                                   "client_uuid = ?1 AND sent = 0 ORDER BY n");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, client_uuid);
    std::vector<UnsentPart> parts;
    auto read = stmt->each_row([&] {
      parts.push_back({stmt->int64(0), stmt->text(1)});
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return parts;
  });
}

Result<std::vector<json::Json>> Queue::transcript(
    std::string_view client_uuid) {
  return with_db([&](sqlite3* db) -> Result<std::vector<json::Json>> {
    auto stmt = Statement::prepare(
        db, "SELECT payload FROM parts WHERE client_uuid = ?1 ORDER BY n");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, client_uuid);
    std::vector<json::Json> segments;
    auto read = stmt->each_row([&] {
      // A payload that is not JSON (including text that is not valid UTF-8)
      // adds nothing.
      auto parsed = json::parse(stmt->raw_text(0));
      if (!parsed || !parsed->is_object()) return;
      auto it = parsed->find("segments");
      if (it == parsed->end() || !it->is_array()) return;
      for (auto& segment : *it) segments.push_back(std::move(segment));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    std::vector<std::pair<std::int64_t, std::size_t>> keys;
    keys.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      keys.emplace_back(start_key(segments[i]), i);
    }
    // The index breaks ties, which keeps the sort stable.
    std::sort(keys.begin(), keys.end());
    std::vector<json::Json> sorted;
    sorted.reserve(segments.size());
    for (const auto& [key, index] : keys) {
      sorted.push_back(std::move(segments[index]));
    }
    return sorted;
  });
}

Status Queue::mark_part_sent(std::string_view client_uuid, std::int64_t n) {
  return with_db([&](sqlite3* db) -> Status {
    auto sent = execute(
        db, "UPDATE parts SET sent = 1 WHERE client_uuid = ?1 AND n = ?2",
        client_uuid, n);
    if (!sent) return sent;
    return execute(
        db,
        "UPDATE sessions SET attempts = 0, next_try = 0, last_error = "
        "NULL WHERE client_uuid = ?1",
        client_uuid);
  });
}

Status Queue::record_failure(std::string_view client_uuid,
                             std::string_view last_error, std::int64_t next_try,
                             bool failed) {
  return with_db([&](sqlite3* db) -> Status {
    return execute(
        db,
        "UPDATE sessions SET attempts = attempts + 1, next_try = ?2, "
        "last_error = ?3, failed = ?4 WHERE client_uuid = ?1",
        client_uuid, next_try, last_error,
        static_cast<std::int64_t>(failed ? 1 : 0));
  });
}

Status Queue::clear_failure(std::string_view client_uuid) {
  return with_db([&](sqlite3* db) -> Status {
    return execute(
        db,
        "UPDATE sessions SET failed = 0, attempts = 0, next_try = 0, "
        "last_error = NULL WHERE client_uuid = ?1 AND finished = 0",
        client_uuid);
  });
}

Result<std::vector<Pending>> Queue::due(std::int64_t now) {
  return with_db([&](sqlite3* db) -> Result<std::vector<Pending>> {
    auto stmt = Statement::prepare(
        db, std::string(kPendingColumns) +
                "finished = 0 AND failed = 0 AND closed = 1 AND next_try <= "
                "?1 ORDER BY started_at_ms ASC");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, now);
    return pending_rows(*stmt);
  });
}

Result<std::optional<Pending>> Queue::pending(std::string_view client_uuid) {
  return with_db([&](sqlite3* db) -> Result<std::optional<Pending>> {
    auto stmt = Statement::prepare(
        db, std::string(kPendingColumns) +
                "client_uuid = ?1 AND finished = 0 AND failed = 0 AND "
                "closed = 1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, client_uuid);
    auto rows = pending_rows(*stmt);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
  });
}

Result<std::vector<Pending>> Queue::open_sessions() {
  return with_db([&](sqlite3* db) -> Result<std::vector<Pending>> {
    auto stmt = Statement::prepare(
        db, std::string(kPendingColumns) +
                "finished = 0 AND failed = 0 AND closed = 0 ORDER BY "
                "started_at_ms ASC");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return pending_rows(*stmt);
  });
}

Status Queue::wake() {
  return with_db([&](sqlite3* db) -> Status {
    return execute(db,
                   "UPDATE sessions SET next_try = 0 WHERE finished = 0 AND "
                   "failed = 0");
  });
}

Status Queue::retry_all() {
  return with_db([&](sqlite3* db) -> Status {
    return execute(db,
                   "UPDATE sessions SET failed = 0, attempts = 0, next_try = 0 "
                   "WHERE finished = 0");
  });
}

Result<std::vector<SessionInfo>> Queue::list_sessions() {
  return with_db([&](sqlite3* db) -> Result<std::vector<SessionInfo>> {
    auto stmt = Statement::prepare(db, kListSql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, std::int64_t{kListLimit});
    std::vector<SessionInfo> sessions;
    sessions.reserve(kListLimit);
    auto read = stmt->each_row([&] {
      SessionInfo info;
      info.client_uuid = stmt->text(0);
      info.title = stmt->text(1);
      info.source = stmt->text(2);
      info.started_at_ms = stmt->int64(3);
      info.server_id = stmt->optional_text(4);
      info.parts_total = stmt->int64(10);
      info.parts_sent = stmt->int64(11);
      info.last_error = stmt->optional_text(9);
      RowState state;
      state.closed = stmt->int64(5) != 0;
      state.finished = stmt->int64(6) != 0;
      state.failed = stmt->int64(7) != 0;
      state.attempts = stmt->int64(8);
      // The text rules compare the stored bytes, before any lossy decoding.
      if (!stmt->is_null(9)) state.last_error = std::string(stmt->raw_text(9));
      state.parts_sent = info.parts_sent;
      info.state = std::string(derive_state(state));
      sessions.push_back(std::move(info));
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return sessions;
  });
}

Result<bool> Queue::login_required() {
  return with_db([&](sqlite3* db) -> Result<bool> {
    auto stmt = Statement::prepare(
        db,
        "SELECT EXISTS (SELECT 1 FROM (SELECT finished, last_error FROM "
        "sessions ORDER BY started_at_ms DESC, rowid DESC LIMIT ?1) WHERE "
        "finished = 0 AND last_error = 'login required')");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind(1, std::int64_t{kListLimit});
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row && stmt->int64(0) != 0;
  });
}

Status Queue::store_server_id(std::string_view client_uuid,
                              std::string_view server_id) {
  return with_db([&](sqlite3* db) -> Status {
    return execute(db,
                   "UPDATE sessions SET server_id = ?2, attempts = 0, "
                   "last_error = NULL WHERE client_uuid = ?1",
                   client_uuid, server_id);
  });
}

Status Queue::mark_finished(std::string_view client_uuid) {
  return with_db([&](sqlite3* db) -> Status {
    return execute(
        db,
        "UPDATE sessions SET finished = 1, attempts = 0, last_error = "
        "NULL WHERE client_uuid = ?1",
        client_uuid);
  });
}

}  // namespace tessarine::queue
