// The session list and a transcript on a queue of 10,000 sessions, each with
// a two-hour transcript, against a bare SELECT of the same rows in the same
// run (on a connection kept open, and for the list also on a connection
// opened for the call, as every queue operation opens one), and the session
// list at 10,000 sessions against the same list on a queue of 200 sessions
// (its cost must not grow with the history). Prints the time per call of
// each and their ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench/common/conditions.h"
#include "core/queue/queue.h"

namespace {

namespace fs = std::filesystem;
using tessarine::queue::Queue;

constexpr int kSessions = 10000;
// The queue that holds no more sessions than the list shows.
constexpr int kFewSessions = 200;
// Two hours of speech in segments of about six seconds.
constexpr int kSegments = 1200;

// A part payload as the recognizer writes it: {"segments":[...]} with keys in
// sorted order and segments by start.
std::string two_hour_payload() {
  const char* speakers[] = {"me", "remote-1", "remote-2"};
  std::string out = "{\"segments\":[";
  for (int i = 0; i < kSegments; ++i) {
    if (i > 0) out += ',';
    double start = i * 6.0 + (i % 7) * 0.13;
    fmt::format_to(std::back_inserter(out),
                   "{{\"end\":{:.2f},\"speaker\":\"{}\",\"start\":{:.2f},"
                   "\"text\":\"Коллеги, по пункту {} предлагаю перенести срок "
                   "на следующую неделю и согласовать бюджет\"}}",
                   start + 5.5, speakers[i % 3], start, i);
  }
  out += "]}";
  return out;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// A database of `sessions` sessions, built once per run in a temporary
// directory and removed at exit.
class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture(kSessions);
    return fixture;
  }
  static Fixture& few() {
    static Fixture fixture(kFewSessions);
    return fixture;
  }
  const fs::path& path() const { return path_; }
  const std::string& middle() const { return middle_; }

  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  explicit Fixture(int sessions) {
    std::string tmpl = fs::temp_directory_path() / "queue_bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    dir_ = tmpl;
    path_ = dir_ / "queue.sqlite";
    auto started = std::chrono::steady_clock::now();
    { auto schema = Queue::open(path_); }
    // The bulk load skips the write-ahead log (which would write every byte
    // twice); the queue asks for WAL again on every open.
    sqlite3* db = nullptr;
    check(sqlite3_open(path_.c_str(), &db), db, "open");
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=DELETE; PRAGMA journal_mode=OFF; "
                       "PRAGMA synchronous=OFF; BEGIN",
                       nullptr, nullptr, nullptr),
          db, "begin");
    sqlite3_stmt* session = nullptr;
    sqlite3_stmt* part = nullptr;
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO sessions (client_uuid, title, source, "
              "started_at_ms, closed, finished, attempts, last_error) VALUES "
              "(?1, ?2, 'macos', ?3, 1, ?4, ?5, ?6)",
              -1, &session, nullptr),
          db, "prepare");
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO parts (client_uuid, n, payload, "
                             "sent) VALUES (?1, 0, ?2, ?3)",
                             -1, &part, nullptr),
          db, "prepare");
    const std::string payload = two_hour_payload();
    for (int i = 0; i < sessions; ++i) {
      std::string id = fmt::format("{:08x}-1111-4222-8333-{:012x}", i, i);
      std::string title = fmt::format("Встреча номер {}", i);
      sqlite3_bind_text(session, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(session, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(session, 3, 1'700'000'000'000 + i * 3'600'000LL);
      sqlite3_bind_int(session, 4, i % 2);
      sqlite3_bind_int(session, 5, i % 5 == 0 ? 1 : 0);
      if (i % 5 == 0) {
        sqlite3_bind_text(session, 6, "network: timeout", -1, SQLITE_STATIC);
      } else {
        sqlite3_bind_null(session, 6);
      }
      check(sqlite3_step(session), db, "insert session");
      sqlite3_reset(session);
      sqlite3_bind_text(part, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(part, 2, payload.data(),
                        static_cast<int>(payload.size()), SQLITE_STATIC);
      sqlite3_bind_int(part, 3, i % 2);
      check(sqlite3_step(part), db, "insert part");
      sqlite3_reset(part);
      if (i == sessions / 2) middle_ = id;
    }
    sqlite3_finalize(session);
    sqlite3_finalize(part);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    std::fprintf(stderr,
                 "queue of %d sessions, %zu-byte transcripts, built in %.1f "
                 "s\n",
                 sessions, payload.size(),
                 std::chrono::duration<double>(
                     std::chrono::steady_clock::now() - started)
                     .count());
  }

  fs::path dir_;
  fs::path path_;
  std::string middle_;
};

Queue open_queue(const Fixture& fixture = Fixture::get()) {
  auto q = Queue::open(fixture.path());
  if (!q) {
    std::fprintf(stderr, "open: %s\n", q.error().c_str());
    std::exit(1);
  }
  return std::move(*q);
}

// Steps through `sql` with ?1 bound to `arg` (when not empty), touching every
// column's bytes the way a caller reading the rows would.
void bare_select(sqlite3* db, const char* sql, const std::string& arg,
                 benchmark::State& state) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), db, "prepare");
  if (!arg.empty()) {
    sqlite3_bind_text(stmt, 1, arg.data(), static_cast<int>(arg.size()),
                      SQLITE_STATIC);
  }
  std::size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
    }
  }
  check(rc, db, "step");
  sqlite3_finalize(stmt);
  benchmark::DoNotOptimize(bytes);
  (void)state;
}

sqlite3* raw_connection() {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(Fixture::get().path().c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
  return db;
}

void BM_ListSessions(benchmark::State& state) {
  Queue q = open_queue();
  for (auto _ : state) {
    auto list = q.list_sessions();
    if (!list || list->size() != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}

// The same list on a queue that holds only the 200 sessions it shows.
void BM_ListSessionsAt200Sessions(benchmark::State& state) {
  Queue q = open_queue(Fixture::few());
  for (auto _ : state) {
    auto list = q.list_sessions();
    if (!list || list->size() != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}

// The list's statement, without the queue around it.
constexpr const char* kBareListSql =
    "SELECT s.client_uuid, s.title, s.source, s.started_at_ms, s.server_id, "
    "s.closed, s.finished, s.failed, s.attempts, s.last_error, "
    "(SELECT count(*) FROM parts p WHERE p.client_uuid = s.client_uuid), "
    "(SELECT count(*) FROM parts p WHERE p.client_uuid = s.client_uuid AND "
    "p.sent = 1) "
    "FROM sessions s ORDER BY s.started_at_ms DESC LIMIT 200";

void BM_ListSessionsBareSelect(benchmark::State& state) {
  sqlite3* db = raw_connection();
  for (auto _ : state) {
    bare_select(db, kBareListSql, "", state);
  }
  sqlite3_close(db);
}

// The same SELECT on a connection opened for the call and closed after it,
// as every queue operation does.
void BM_ListSessionsBareSelectOnItsOwnConnection(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = raw_connection();
    bare_select(db, kBareListSql, "", state);
    sqlite3_close(db);
  }
}

void BM_Transcript(benchmark::State& state) {
  Queue q = open_queue();
  const std::string& id = Fixture::get().middle();
  for (auto _ : state) {
    auto segments = q.transcript(id);
    if (!segments || segments->size() != kSegments) {
      state.SkipWithError("transcript failed");
    }
    benchmark::DoNotOptimize(segments);
  }
}

void BM_TranscriptBareSelect(benchmark::State& state) {
  sqlite3* db = raw_connection();
  const std::string& id = Fixture::get().middle();
  for (auto _ : state) {
    bare_select(db,
                "SELECT payload FROM parts WHERE client_uuid = ?1 ORDER BY n",
                id, state);
  }
  sqlite3_close(db);
}

// The floor of any transcript reader: the bare SELECT plus one JSON parse of
// each payload, printed for comparison.
void BM_TranscriptSelectAndParse(benchmark::State& state) {
  sqlite3* db = raw_connection();
  const std::string& id = Fixture::get().middle();
  sqlite3_stmt* stmt = nullptr;
  for (auto _ : state) {
    check(sqlite3_prepare_v2(
              db, "SELECT payload FROM parts WHERE client_uuid = ?1 ORDER BY n",
              -1, &stmt, nullptr),
          db, "prepare");
    sqlite3_bind_text(stmt, 1, id.data(), static_cast<int>(id.size()),
                      SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* p =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      auto parsed = tessarine::json::Json::parse(
          p, p + sqlite3_column_bytes(stmt, 0), nullptr, false);
      benchmark::DoNotOptimize(parsed);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

BENCHMARK(BM_ListSessions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListSessionsAt200Sessions)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListSessionsBareSelect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListSessionsBareSelectOnItsOwnConnection)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transcript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranscriptBareSelect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranscriptSelectAndParse)->Unit(benchmark::kMicrosecond);

// Shows every run as usual and remembers the median time per call over the
// repetitions of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" &&
          !run.error_occurred) {
        micros_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Whether any benchmark ran.
  bool ran() const { return !micros_.empty(); }

  // Prints "<name>: <time> per call, <what> <time>, ratio <r>x" for the
  // run `name` against the run `name` + `suffix`.
  void print_ratio(const std::string& name, const std::string& suffix,
                   const char* what) const {
    auto ours = micros_.find(name);
    auto base = micros_.find(name + suffix);
    if (ours == micros_.end() || base == micros_.end()) return;
    const double a = ours->second, b = base->second;
    std::printf(
        "%s: %.1f us per call, %s %.1f us, ratio %.2fx (medians of "
        "interleaved repetitions)\n",
        name.c_str(), a, what, b, a / b);
  }

 private:
  std::map<std::string, double> micros_;
};

}  // namespace

int main(int argc, char** argv) {
  // The repetitions of the benchmarks compared take turns in random order,
  // so that a slower or faster stretch of the machine falls on both sides
  // of a ratio; arguments given later override these.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Fixture::get();
  Fixture::few();
  RatioReporter reporter;
  tessarine::bench::ConditionsMeter conditions;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_ListSessions", "BareSelect", "bare SELECT");
  reporter.print_ratio("BM_ListSessions", "BareSelectOnItsOwnConnection",
                       "bare SELECT on a connection of its own");
  reporter.print_ratio("BM_ListSessions", "At200Sessions",
                       "the same list at 200 sessions");
  reporter.print_ratio("BM_Transcript", "BareSelect", "bare SELECT");
  reporter.print_ratio("BM_Transcript", "SelectAndParse",
                       "bare SELECT + JSON parse");
  if (reporter.ran()) {
    std::printf("%s\n", conditions.finish().line().c_str());
  }
  benchmark::Shutdown();
  return 0;
}
