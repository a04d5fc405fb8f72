/*
 * Drives the uploader against a fake ERP server and a real queue file: the fixture's tests queue
 * sessions, run single passes or the whole loop, and compare the recorded tool calls, the count of
 * successful steps and the stored session states. Single passes are handed their time, so a retry
 * becomes due by arithmetic instead of waiting. Loop tests give `run_loop` a thread of its own;
 * with the harness, the probe, clock and pause are scripted as well. Failures are scripted before
 * the pass that meets them, and the request log is cleared between passes where only the later
 * calls matter.
 */
#include "core/sender/sender.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "core/oauth/memory_store.h"
#include "core/util/log.h"
#include "testing/erp_server/erp_server.h"
#include "testing/log_capture/log_capture.h"
#include "testing/sqlite_rows/sqlite_rows.h"
#include "testing/test_files/test_files.h"

namespace tessarine::sender {
namespace {

namespace fake = ::tessarine::testing;
using json::Json;

// The time handed to a pass unless a test gives another; retry times are checked as offsets from
// it.
constexpr std::int64_t kNow = 1'700'000'000;
// Holds two different speakers, so a rename of "remote-1" can be seen to leave "me" alone.
const std::string kPayload =
    R"({"segments":[{"end":1.5,"speaker":"remote-1","start":0.0,"text":"да"},)"
    R"({"end":2.0,"speaker":"me","start":1.5,"text":"нет"}]})";

// Signed-in client, queue and server shared by the delivery tests. The loop tests use only `path_`
// and `auth_` from here, since `run_loop` opens its own queue and builds its own client; `queue_`
// is then a second connection to the same file, for setup and checks.
class SenderTest : public ::testing::Test {
 protected:
  // The token saved by `sign_in` must be one the server accepts, so that has to be set up before
  // the first tool call. EXPECT is used because gtest's ASSERT macros cannot return from a
  // constructor.
  SenderTest() {
    auto q = queue::Queue::open(path_);
    EXPECT_TRUE(q) << q.error();
    queue_.emplace(*std::move(q));
    store_ = std::make_shared<oauth::MemoryTokenStore>();
    auth_ = std::make_shared<oauth::Auth>(store_);
    server_.accept_access_token("access-0");
    server_.set_refresh_token("refresh-0");
    sign_in();
    auto c = api::ApiClient::create(server_.base_url(), auth_);
    EXPECT_TRUE(c);
    client_.emplace(*std::move(c));
  }
  // Kept apart from the constructor so that a test can clear the store and sign in again halfway.
  // The token address points at the fake server, which lets a refresh reach it.
  void sign_in() {
    EXPECT_TRUE(store_->save({"access-0", "refresh-0", std::nullopt,
                              server_.base_url() + "/token", std::nullopt,
                              "cid", std::nullopt}));
  }
  // Parts are numbered from 0 in the order given. A failed ASSERT leaves only this helper, not the
  // calling test. With `closed` false the session stays in state "recording" and a pass must skip
  // it.
  void add(const std::string& uuid, std::int64_t started,
           std::vector<std::string> parts, bool closed = true) {
    ASSERT_TRUE(
        queue_->create_session(uuid, "Встреча " + uuid, "macos", started));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      ASSERT_TRUE(
          queue_->add_part(uuid, static_cast<std::int64_t>(i), parts[i]));
    }
    if (closed) {
      ASSERT_TRUE(queue_->close_session(uuid));
    }
  }
  // A fresh snapshot keyed by client uuid; take it again after a pass, because an earlier copy
  // does not change.
  std::map<std::string, queue::SessionInfo> sessions() {
    std::map<std::string, queue::SessionInfo> out;
    auto list = queue_->list_sessions();
    EXPECT_TRUE(list);
    for (auto& s : *list) out[s.client_uuid] = s;
    return out;
  }
  // (tool, session_id or client_uuid, part) of every tool call, in order.
  std::vector<std::string> tool_calls() {
    // `meeting_open` carries the client's uuid and the later calls the server's id, so the
    // fallback gives "meeting_open a" but "meeting_put_part srv-a 0".
    std::vector<std::string> out;
    for (const auto& r : server_.requests_to("/mcp/desktop")) {
      Json body = Json::parse(r.body);
      Json args = body["params"]["arguments"];
      std::string line =
          body["params"]["name"].get<std::string>() + " " +
          args.value("session_id", args.value("client_uuid", ""));
      if (args.contains("part")) line += " " + args["part"].dump();
      out.push_back(line);
    }
    return out;
  }
  // The base delay of 5 s makes a first failure at `kNow` due again at `kNow + 5`.
  std::expected<std::int64_t, std::string> pass(std::int64_t now = kNow) {
    return run_once(*queue_, *client_, now, 5);
  }

  // Declaration order matters: `path_` is built from `dir_`, and members are destroyed in reverse,
  // so the client and the queue are gone before the folder that holds the queue file.
  test_files::TempDir dir_{"sender"};
  const std::filesystem::path path_ = dir_ / "queue.sqlite";
  fake::FakeErpServer server_;
  std::optional<queue::Queue> queue_;
  std::shared_ptr<oauth::MemoryTokenStore> store_;
  std::shared_ptr<oauth::Auth> auth_;
  std::optional<api::ApiClient> client_;
};

// Negative attempts count as 0. With a base of 5, seven attempts give 5 * 128 = 640, while eight
// would give 1280 and are cut to 900.
TEST(Backoff, DoublesUpToFifteenMinutes) {
  std::pair<std::int64_t, std::int64_t> table[] = {
      {-3, 5},  {0, 5},   {1, 10},  {2, 20},  {3, 40},   {4, 80},
      {5, 160}, {6, 320}, {7, 640}, {8, 900}, {20, 900}, {1000, 900},
  };
  for (auto [attempts, delay] : table) {
    EXPECT_EQ(backoff_delay(attempts, 5), delay) << attempts;
  }
  // The largest base shifted by 20 bits does not fit in 64 bits; the result must still be the cap,
  // not a wrapped value.
  EXPECT_EQ(backoff_delay(20, std::numeric_limits<std::int64_t>::max()), 900);
}

// The odd spacing and key order show whether the payload was parsed and written back: with no
// names it must survive byte for byte, with names it comes out compact and sorted even though
// nothing was renamed.
TEST(SpeakerNames, RewriteOnlyWhenNamesExist) {
  std::string spaced = "{ \"segments\" : [ ] , \"b\":1 }";
  EXPECT_EQ(apply_speaker_names(spaced, {}), spaced);
  EXPECT_EQ(apply_speaker_names("not json", {{"me", "Я"}}), "not json");
  EXPECT_EQ(apply_speaker_names(spaced, {{"me", "Я"}}),
            R"({"b":1,"segments":[]})");
  // The name is inserted with its blanks untrimmed. An unknown speaker, a numeric speaker and a
  // segment that is no object pass through unchanged.
  EXPECT_EQ(
      apply_speaker_names(
          R"({"segments":[{"text":"a","speaker":"remote-1","start":0.0,"end":1.0},)"
          R"({"speaker":"remote-2","text":"b"},{"speaker":1},"x"]})",
          {{"remote-1", " Иван "}, {"me", "Я"}}),
      R"({"segments":[{"end":1.0,"speaker":" Иван ","start":0.0,"text":"a"},)"
      R"({"speaker":"remote-2","text":"b"},{"speaker":1},"x"]})");
}

// On Linux the nice value belongs to a thread, so it is read by thread id. The new thread reads
// its own value before it ends, and the caller's must be the same as before.
TEST(Priority, LowersOnlyTheCallingThread) {
  int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  int inside = 0;
  std::thread t([&] {
    lower_priority();
    inside = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  });
  t.join();
  EXPECT_EQ(inside, 19);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), before);
}

TEST_F(SenderTest, DeliversOpenPartsFinishWithSpeakerNames) {
  add("a", 1, {kPayload, R"({"segments":[]})"});
  add("b", 2, {});
  add("open", 3, {kPayload}, /*closed=*/false);
  ASSERT_TRUE(queue_->set_speakers("a", {{"remote-1", "Иван"}}));
  EXPECT_EQ(pass(), 6);  // a: open, 2 parts, finish; b: open, finish
  EXPECT_EQ(tool_calls(),
            (std::vector<std::string>{
                "meeting_open a", "meeting_put_part srv-a 0",
                "meeting_put_part srv-a 1", "meeting_finish srv-a",
                "meeting_open b", "meeting_finish srv-b"}));
  // Request 0 is the open of "a", so index 1 is its first part, the one with the speakers.
  Json sent =
      Json::parse(server_.requests_to("/mcp/desktop")[1].body)["params"];
  EXPECT_EQ(sent["arguments"]["segments"][0]["speaker"], "Иван");
  EXPECT_EQ(sent["arguments"]["segments"][1]["speaker"], "me");
  auto s = sessions();
  EXPECT_EQ(s["a"].state, "done");
  EXPECT_EQ(s["b"].state, "done");
  EXPECT_EQ(s["open"].state, "recording");
  // Finished sessions are no longer due and the open one is not closed, so a second pass finds
  // nothing to do.
  EXPECT_EQ(pass(), 0);
}

// Another queue file renamed over the path while a pass runs (a restored
// backup): nothing more is opened or finished at the ERP system for the
// sessions that are no longer in the queue, the old file keeps them as they
// were, and the next pass delivers the sessions of the file now in place.
TEST_F(SenderTest, QueueReplacedDuringAPass) {
  add("a", 1, {kPayload});
  add("b", 2, {kPayload});
  add("c", 3, {kPayload});
  const auto backup = dir_ / "backup.sqlite";
  const auto old = dir_ / "old.sqlite";
  {
    // The inner scope closes this queue before the file is renamed into place during the pass.
    auto b = queue::Queue::open(backup);
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE(b->create_session("z", "Встреча z", "macos", 9));
    ASSERT_TRUE(b->add_part("z", 0, kPayload));
    ASSERT_TRUE(b->close_session("z"));
  }
  // Runs while "meeting_open a" is being handled. The hard link must come first: the rename takes
  // the old file's only other name, and without the link its rows could not be checked afterwards.
  server_.before_next_tool_call([&] {
    std::filesystem::create_hard_link(path_, old);
    std::filesystem::rename(backup, path_);
  });
  EXPECT_EQ(pass(), 1);  // a was opened before the swap
  EXPECT_EQ(tool_calls(), std::vector<std::string>{"meeting_open a"});
  EXPECT_EQ(test_sqlite::raw_rows(old, "PRAGMA integrity_check"),
            std::vector<std::string>{"ok"});
  // Even "a", which the server has opened, must not be marked finished in the old file.
  EXPECT_EQ(test_sqlite::raw_rows(old,
                                  "SELECT client_uuid, finished FROM sessions "
                                  "ORDER BY 1"),
            (std::vector<std::string>{"a|0", "b|0", "c|0"}));
  server_.clear_requests();
  EXPECT_EQ(pass(), 3);
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{"meeting_open z",
                                                    "meeting_put_part srv-z 0",
                                                    "meeting_finish srv-z"}));
  EXPECT_EQ(sessions()["z"].state, "done");
}

// The ERP address changed while a pass runs: the pass ends before its next
// tool call, so no token of a sign-in made meanwhile goes to the old address.
TEST_F(SenderTest, AChangedAddressEndsThePass) {
  add("a", 1, {kPayload});
  add("b", 2, {kPayload});
  std::atomic<bool> current{true};
  // The address turns stale during the first call. That call still counts as a step, hence 1, and
  // the check before the next call ends the pass.
  server_.before_next_tool_call([&] { current = false; });
  EXPECT_EQ(
      run_once(*queue_, *client_, kNow, 5, [&] { return current.load(); }), 1);
  EXPECT_EQ(tool_calls(), std::vector<std::string>{"meeting_open a"});
  current = true;
  server_.clear_requests();
  // Without the address check the pass resumes where it stopped: "a" is not opened again, so part
  // and finish of "a" plus three steps for "b" make 5.
  EXPECT_EQ(pass(), 5);
  EXPECT_EQ(
      tool_calls(),
      (std::vector<std::string>{
          "meeting_put_part srv-a 0", "meeting_finish srv-a", "meeting_open b",
          "meeting_put_part srv-b 0", "meeting_finish srv-b"}));
}

TEST_F(SenderTest, FailingPartStopsThatSessionOnly) {
  add("a", 1, {kPayload, kPayload});
  add("b", 2, {kPayload});
  // The scripted answer is used up by the first part of "a"; the part of "b" then gets a normal
  // answer.
  server_.script_tool("meeting_put_part", {500, "down"});
  EXPECT_EQ(pass(), 4);  // a: open; b: open, part, finish
  EXPECT_EQ(tool_calls(),
            (std::vector<std::string>{
                "meeting_open a", "meeting_put_part srv-a 0", "meeting_open b",
                "meeting_put_part srv-b 0", "meeting_finish srv-b"}));
  auto s = sessions();
  EXPECT_EQ(s["a"].last_error, "HTTP 500 Internal Server Error: down");
  EXPECT_EQ(s["a"].state, "error");
  EXPECT_EQ(s["b"].state, "done");
  // Not due before the back-off has passed; then the parts, not the open.
  EXPECT_TRUE(queue_->due(kNow + 4)->empty());
  server_.clear_requests();
  // The failed part was the first one, so both parts and the finish are still owed: 3 steps.
  EXPECT_EQ(pass(kNow + 5), 3);
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{"meeting_put_part srv-a 0",
                                                    "meeting_put_part srv-a 1",
                                                    "meeting_finish srv-a"}));
}

TEST_F(SenderTest, FailedFinishRetriesOnlyFinish) {
  add("a", 1, {kPayload});
  server_.script_tool("meeting_finish", {503, ""});
  // Open and part succeed and count; the failed finish does not.
  EXPECT_EQ(pass(), 2);
  server_.clear_requests();
  EXPECT_EQ(pass(kNow + 5), 1);
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{"meeting_finish srv-a"}));
  EXPECT_EQ(sessions()["a"].state, "done");
}

TEST_F(SenderTest, BackOffGrowsToFifteenMinutes) {
  add("a", 1, {kPayload});
  std::int64_t now = kNow;
  // The base of 5 doubles with each failure up to 640; the ninth would be 1280 and is held at 900,
  // as is the tenth.
  std::int64_t expected[] = {5, 10, 20, 40, 80, 160, 320, 640, 900, 900};
  for (std::int64_t delay : expected) {
    // One scripted failure serves one call, so each round needs its own.
    server_.script_tool("meeting_open", {503, ""});
    ASSERT_EQ(pass(now), 0);
    // Checks both sides of the limit: one second early nothing is due, at exactly `now + delay`
    // the session is. The next round starts at that second.
    EXPECT_TRUE(queue_->due(now + delay - 1)->empty()) << delay;
    EXPECT_EQ(queue_->due(now + delay)->size(), 1u) << delay;
    now += delay;
  }
  EXPECT_EQ(*queue_->attempts("a"), 10);
  EXPECT_EQ(sessions()["a"].state, "error");
}

TEST_F(SenderTest, LoginRequiredEndsThePass) {
  add("a", 1, {kPayload});
  add("b", 2, {kPayload});
  // With no stored tokens the failure arises before a request is sent, so the server sees no tool
  // call, and "b" is not even tried.
  ASSERT_TRUE(store_->clear());
  EXPECT_EQ(pass(), 0);
  auto s = sessions();
  EXPECT_EQ(s["a"].last_error, "login required");
  EXPECT_EQ(s["a"].state, "login");  // retryable: not failed
  EXPECT_EQ(s["b"].last_error, std::nullopt);
  EXPECT_EQ(*queue_->attempts("b"), 0);
  EXPECT_TRUE(tool_calls().empty());

  // A login failure in a later step of a session ends the pass as well:
  // 401, refresh, 401 again on the part.
  sign_in();
  // Storing the server's id by hand makes the next pass skip the open and begin with the part.
  ASSERT_TRUE(queue_->store_server_id("a", "srv-a"));
  // Two refusals are needed: the first is answered by a token refresh and a repeat of the same
  // call, and only the second becomes a login failure. That is why the part appears twice below.
  server_.script_raw_mcp({401, ""});
  server_.script_raw_mcp({401, ""});
  EXPECT_EQ(pass(kNow + 5), 0);
  EXPECT_EQ(tool_calls(),
            (std::vector<std::string>{"meeting_put_part srv-a 0",
                                      "meeting_put_part srv-a 0"}));
  s = sessions();
  EXPECT_EQ(s["a"].state, "login");
  EXPECT_EQ(*queue_->attempts("b"), 0);
}

TEST_F(SenderTest, UnreadablePayloadFailsTheSession) {
  add("a", 1, {"{broken"});
  // The open counts as the one step; the payload is read only when its part is about to be sent.
  EXPECT_EQ(pass(), 1);
  auto s = sessions();
  EXPECT_EQ(s["a"].state, "error");
  EXPECT_TRUE(s["a"].last_error->starts_with("bad payload: "));
  // 10000 s is far beyond the 900 s cap, so an empty list here cannot be mere back-off.
  EXPECT_TRUE(queue_->due(kNow + 10000)->empty());  // failed for good
}

TEST_F(SenderTest, HostileAnswersAreRecordedFailures) {
  // A meeting_open answer nested 140,000 levels deep (263 KB), a put_part
  // answer likewise, and a payload error quoting half of "Ж": each is an
  // ordinary failure stored as valid UTF-8 on its session, and the pass
  // goes on.
  const std::string deep = "{\"result\":" + std::string(140'000, '[') +
                           std::string(140'000, ']') + "}";
  add("a", 1, {kPayload});
  add("b", 2, {kPayload});
  add("c", 3, {"{\"segments\":Ж}"});
  // The open of "a" uses up this answer, so "b" and "c" open normally and the next scripted one
  // falls to the part of "b".
  server_.script_tool("meeting_open", {200, deep});
  server_.script_tool("meeting_put_part", {200, deep});
  EXPECT_EQ(pass(), 2);  // b and c open; b's part and c's payload fail
  auto s = sessions();
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(s[id].state, "error") << id;
    ASSERT_TRUE(s[id].last_error) << id;
    EXPECT_TRUE(json::utf8_valid(*s[id].last_error)) << *s[id].last_error;
  }
  EXPECT_TRUE(s["a"].last_error->starts_with(
      "bad response: JSON nested deeper than 256 levels"))
      << *s["a"].last_error;
  EXPECT_TRUE(s["b"].last_error->starts_with("bad response: "));
  EXPECT_TRUE(s["c"].last_error->starts_with("bad payload: "));
}

// run_loop lowers the priority of its thread for good: each run here gets a
// thread of its own, so that the test's main thread, and every thread a later
// test starts from it (its servers' too), keeps the normal priority, which a
// busy machine does not starve.
template <class... Args>
void run_loop_apart(Args... args) {
  // Capturing by reference is fine because the thread is joined before the arguments go out of
  // scope. The pack also lets a caller omit `env` and get the default.
  std::thread loop([&] { run_loop(std::move(args)...); });
  loop.join();
}

// run_loop with a scripted probe, clock and pause: each pause advances the
// clock by `step` and stops the loop after `cycles`.
struct LoopHarness {
  std::shared_ptr<std::atomic<bool>> stop =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> link =
      std::make_shared<std::atomic<std::uint8_t>>(kNotProbed);
  std::int64_t now = kNow;
  std::vector<bool> answers;  // probe results in order; then true
  std::vector<std::int64_t> probes_at;
  std::vector<std::string> probed;
  int cycles = 1;
  std::int64_t step = 5;
  std::function<void(int)> after_cycle;

  LoopEnv env() {
    LoopEnv e;
    e.now = [this] { return now; };
    e.probe = [this](const std::string& address) {
      probed.push_back(address);
      probes_at.push_back(now);
      // The call was recorded just above, so its index is the size less one; past the end of
      // `answers` the link counts as up.
      std::size_t i = probes_at.size() - 1;
      return i < answers.size() ? answers[i] : true;
    };
    e.sleep = [this](std::chrono::milliseconds, const std::atomic<bool>&) {
      // The hook runs before the clock moves and before the stop flag is set, so its changes are
      // visible to the next cycle, and it is given the cycles left including the current one.
      if (after_cycle) after_cycle(cycles);
      now += step;
      if (--cycles <= 0) stop->store(true);
    };
    return e;
  }
};

TEST_F(SenderTest, EmptyAddressSendsNothing) {
  add("a", 1, {kPayload});
  LoopHarness h;
  h.cycles = 3;
  // Preset to offline so that an unwanted probe would show: the harness would answer true and the
  // link would turn online.
  h.link->store(kOffline);
  run_loop_apart(
      path_, [] { return std::string(); }, auth_, h.stop, h.link,
      std::chrono::milliseconds(0), h.env());
  EXPECT_TRUE(h.probed.empty());
  EXPECT_EQ(h.link->load(), kOffline);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SenderTest, ProbesWhenDueAndComingOnlineWakesWaitingSessions) {
  add("a", 1, {kPayload});
  // A failure long ago left the session waiting for ten more minutes.
  ASSERT_TRUE(queue_->record_failure("a", "network: down",
                                     clock::unix_secs() + 600, false));
  LoopHarness h;
  h.answers = {false, false, true};
  h.cycles = 11;  // 1000 to 1050
  // The session's retry time comes from the real clock, far beyond 1050, so it can be delivered
  // only if coming online wakes it.
  h.now = 1000;
  run_loop_apart(
      path_, [this] { return server_.base_url() + "/"; }, auth_, h.stop, h.link,
      std::chrono::milliseconds(0), h.env());
  // Offline: every cycle (1000, 1005); online at 1010, then every 20 s.
  EXPECT_EQ(h.probes_at,
            (std::vector<std::int64_t>{1000, 1005, 1010, 1030, 1050}));
  EXPECT_EQ(h.probed[0], server_.base_url() + "/");  // as typed
  EXPECT_EQ(h.link->load(), kOnline);
  EXPECT_EQ(sessions()["a"].state, "done");
}

TEST_F(SenderTest, ChangedAddressRebuildsTheClient) {
  fake::FakeErpServer other;
  // The second server must accept the same token, since the sign-in itself does not change.
  other.accept_access_token("access-0");
  add("a", 1, {kPayload});
  std::string address = server_.base_url() + "/";
  LoopHarness h;
  h.cycles = 2;
  // Runs in the loop's pause, after "a" has been delivered, so "b" meets only the new address.
  // `address` is written and read on the same thread and needs no lock.
  h.after_cycle = [&](int) {
    add("b", 2, {kPayload});
    address = other.base_url();
  };
  run_loop_apart(
      path_, [&] { return address; }, auth_, h.stop, h.link,
      std::chrono::milliseconds(0), h.env());
  EXPECT_EQ(tool_calls(), (std::vector<std::string>{"meeting_open a",
                                                    "meeting_put_part srv-a 0",
                                                    "meeting_finish srv-a"}));
  std::vector<std::string> to_other;
  for (const auto& r : other.requests_to("/mcp/desktop")) {
    to_other.push_back(
        Json::parse(r.body)["params"]["name"].get<std::string>());
  }
  EXPECT_EQ(to_other,
            (std::vector<std::string>{"meeting_open", "meeting_put_part",
                                      "meeting_finish"}));
  EXPECT_EQ(sessions()["b"].state, "done");
}

TEST_F(SenderTest, GoingOfflineStopsPasses) {
  add("a", 1, {kPayload});
  LoopHarness h;
  h.answers = {false};
  h.cycles = 1;
  run_loop_apart(
      path_, [this] { return server_.base_url(); }, auth_, h.stop, h.link,
      std::chrono::milliseconds(0), h.env());
  EXPECT_EQ(h.link->load(), kOffline);
  // The scripted probe sends nothing itself, so any request here would come from a pass run while
  // offline.
  EXPECT_TRUE(server_.requests().empty());
}

TEST(SenderLoop, QueueThatCannotOpenEndsTheThread) {
  std::optional<fake::LogCapture> log(std::in_place,
                                      fake::LogCapture::Format::kLevelMessage);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto link = std::make_shared<std::atomic<std::uint8_t>>(kNotProbed);
  // `stop` is never set: the call returns only because the queue fails to open, before the link is
  // probed.
  run_loop_apart(
      "/nonexistent-dir/sub/queue.sqlite", [] { return std::string("x"); },
      std::make_shared<oauth::Auth>(
          std::make_shared<oauth::MemoryTokenStore>()),
      stop, link, std::chrono::milliseconds(0));
  const std::vector<std::string> lines = log->lines();
  // The lines were copied first, so the capture can end before the checks run.
  log.reset();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR queue open failed: ")) << lines[0];
  EXPECT_EQ(link->load(), kNotProbed);
}

TEST(SenderLoop, StopIsSeenDuringThePause) {
  const test_files::TempDir dir("sender-stop");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto link = std::make_shared<std::atomic<std::uint8_t>>(kNotProbed);
  std::atomic<int> cycles{0};
  // A thread started by hand, because the test must set `stop` while the loop is still running.
  std::thread uploader([&] {
    run_loop(
        dir / "queue.sqlite",
        [&] {
          // The address is read once in a cycle, so this counts cycles; the test waits for the
          // first one before it stops the loop.
          ++cycles;
          return std::string();
        },
        std::make_shared<oauth::Auth>(
            std::make_shared<oauth::MemoryTokenStore>()),
        stop, link, std::chrono::seconds(60));
  });
  while (cycles.load() == 0) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  stop->store(true);
  uploader.join();
  // The pause is 60 s, so ending within 2 s shows that it was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(cycles.load(), 1);
}

TEST(Probe, AnyAnswerCounts) {
  fake::FakeErpServer server;
  // An error status is still an answer, so the system counts as reachable.
  server.set_discovery(0, fake::Answer{500, ""});
  EXPECT_TRUE(
      probe(server.base_url() + "/.well-known/oauth-authorization-server"));
  EXPECT_TRUE(probe(server.base_url() + "/missing"));
  EXPECT_FALSE(
      probe("http://127.0.0.1:" + std::to_string(fake::closed_port())));
  EXPECT_FALSE(probe("not a url"));
  auto reqs = server.requests();
  // Only the first two probes reached the server; the closed port and the malformed address left
  // no request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
}

}  // namespace
}  // namespace tessarine::sender
