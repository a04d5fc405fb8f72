/*
 * Drives the command table with fake bodies and checks the reply text, the recorded body calls,
 * the order of bodies and the thread they ran on. A call goes through Table::dispatch into
 * FakeServices, which logs it as one line and returns a fixed value; the result comes back through
 * a Reply. QueueHandle plays the main loop: replies posted from other threads sit in its queue
 * until the test calls run_until, so an off-main answer can be read only after pumping. Fixture
 * joins these parts and collects each reply in a shared Answer.
 */
#include "app/commands/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tessarine::commands {
namespace {

using json::Json;
using json::OrderedJson;

// Keeps an absent value apart from an empty one: nullopt gives none, while an empty string gives a
// pair of quotes. The start_recording rows rely on this to tell a null title from "".
std::string show(const std::optional<std::string>& v) {
  return v ? "\"" + *v + "\"" : "none";
}

// Records every body call as one line and answers from fixed values.
class FakeServices : public Services {
 public:
  // Returned by has_state(); when false, the table refuses the commands that need the application
  // state.
  bool state = true;
  bool fail = false;  // bodies that can fail answer "boom"
  bool throw_in_status = false;
  // Guards the call log, the thread ids, held and the two counters, since bodies run on several
  // threads. The switches state, fail and throw_in_status are read without it, so a test sets them
  // before it dispatches the call they affect.
  std::mutex mu;
  // Signals both ways: a status body announces that it has entered, and hold() wakes the bodies
  // that wait.
  std::condition_variable cv;
  std::vector<std::string> calls;
  // Thread that last ran export_transcript or list_input_devices, the two bodies that do not go
  // through status().
  std::thread::id async_thread;
  // Keyed by the body's name without its arguments, and filled by status() alone.
  std::map<std::string, std::thread::id> body_threads;
  bool held = false;  // while set, the status bodies wait (as for a keyring)
  // running counts the bodies now inside the waiting part of status(); most_running keeps its
  // highest value, which shows afterwards whether two bodies ever overlapped.
  int running = 0, most_running = 0;

  void record(std::string line) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
  }
  // Shared path of the bodies that return a Status. It notes the thread, counts itself as running,
  // waits while held is set and only then logs the line, so the log shows the order in which
  // bodies got past the wait, not the order in which they entered.
  Status status(std::string line) {
    {
      std::unique_lock lock(mu);
      // The part before the parenthesis is the key: "open_privacy_settings(x)" is stored as
      // open_privacy_settings. For "login" find gives npos, and substr then keeps the whole line.
      body_threads[line.substr(0, line.find('('))] = std::this_thread::get_id();
      most_running = std::max(most_running, ++running);
      // Must come before the wait, or a test waiting for a given value of running would not be
      // woken while the bodies are held.
      cv.notify_all();
      cv.wait(lock, [&] { return !held; });
      --running;
    }
    // The inner scope has released mu by now; record() locks the same non-recursive mutex and
    // would deadlock otherwise.
    record(std::move(line));
    if (fail) return std::unexpected("boom");
    return {};
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mu);
      held = on;
    }
    cv.notify_all();
  }

  bool has_state() const override { return state; }
  void cancel_login() override { record("cancel_login"); }
  void dismiss_hints() override { record("dismiss_hints"); }
  void download_models() override { record("download_models"); }
  // Covers three outcomes: an error when fail is set, an empty optional for the uuid "cancel",
  // which is replied as null, and otherwise a path built from the uuid, so "u" gives "/tmp/u.txt".
  std::expected<std::optional<std::string>, std::string> export_transcript(
      const std::string& uuid, const std::string& label) override {
    record("export_transcript(" + uuid + ", " + label + ")");
    {
      std::lock_guard lock(mu);
      async_thread = std::this_thread::get_id();
    }
    if (fail) return std::unexpected("не удалось сохранить файл: нет места");
    if (uuid == "cancel") return std::optional<std::string>();
    return std::optional<std::string>("/tmp/" + uuid + ".txt");
  }
  // Uses the ordered JSON type, so the keys reach the reply in the order they are set here.
  // CallTable compares the dumped text and would fail if these lines were reordered.
  OrderedJson get_settings() override {
    record("get_settings");
    OrderedJson o;
    o["base_url"] = "https://erp";
    o["account_name"] = "";
    o["client_id"] = nullptr;
    o["mic_device"] = "auto";
    o["auto_detect"] = "ask";
    return o;
  }
  // Logs the call before it may throw. The plain Json type sorts its keys, which is why the
  // expected reply has busy before recording.
  Json get_status() override {
    record("get_status");
    if (throw_in_status) throw std::runtime_error("status exploded");
    return Json{{"recording", false}, {"busy", nullptr}};
  }
  // Fails for the uuid "none" rather than through the fail switch, so one table of cases can hold
  // both outcomes.
  std::expected<Json, std::string> get_transcript(
      const std::string& uuid) override {
    record("get_transcript(" + uuid + ")");
    if (uuid == "none") return std::unexpected("встреча не найдена");
    return Json{{"title", "T"}, {"parts", 1}};
  }
  OrderedJson list_input_devices() override {
    record("list_input_devices");
    {
      std::lock_guard lock(mu);
      async_thread = std::this_thread::get_id();
    }
    OrderedJson row;
    row["name"] = "Mic";
    row["uid"] = "m";
    row["transport"] = "other";
    return OrderedJson::array({row});
  }
  std::expected<OrderedJson, std::string> list_sessions() override {
    record("list_sessions");
    if (fail) return std::unexpected("boom");
    return OrderedJson::array();
  }
  Status login() override { return status("login"); }
  Status logout() override { return status("logout"); }
  Status open_logs() override { return status("open_logs"); }
  Status open_privacy_settings(const std::string& pane) override {
    return status("open_privacy_settings(" + pane + ")");
  }
  Status open_system() override { return status("open_system"); }
  Status retry_all() override { return status("retry_all"); }
  // Speakers are written in the map's own order. The case that passes remote-1 first and me second
  // therefore expects {me=Я;remote-1=Анна;}.
  Status save_session_labels(const std::string& uuid, const std::string& title,
                             const NameMap& speakers) override {
    std::string s = "save_session_labels(" + uuid + ", " + title + ", {";
    for (const auto& [k, v] : speakers) s += k + "=" + v + ";";
    return status(s + "})");
  }
  Status save_settings(const std::string& base, const std::string& name,
                       const std::optional<std::string>& mic,
                       const std::optional<std::string>& mode) override {
    return status("save_settings(" + base + ", " + name + ", " + show(mic) +
                  ", " + show(mode) + ")");
  }
  Status set_current_title(const std::string& title) override {
    return status("set_current_title(" + title + ")");
  }
  void start_recording(const std::optional<std::string>& title) override {
    record("start_recording(" + show(title) + ")");
  }
  void stop_recording() override { record("stop_recording"); }
  Status open(std::string_view target) override {
    return status("open(" + std::string(target) + ")");
  }
  Status copy_text(std::string_view text) override {
    return status("copy_text(" + std::string(text) + ")");
  }
};

// A handle whose main loop is the test's own thread: posted tasks wait in a
// queue until the test runs them.
class QueueHandle : public state::AppHandle {
 public:
  std::expected<std::filesystem::path, std::string> data_dir() const override {
    return std::filesystem::path("/nonexistent");
  }
  void emit_state_changed() override {}
  // After close() the task is refused and not stored, so it is destroyed without having run.
  // Whatever it captured goes with it, including a Reply.
  std::expected<void, std::string> post_main(
      std::function<void()> task) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected("the main loop has ended");
    tasks_.push_back(std::move(task));
    cv_.notify_all();
    return {};
  }
  state::TrayIcon* tray_icon(std::string_view) override { return nullptr; }
  state::TrayItems* tray_items() override { return nullptr; }
  std::shared_ptr<state::AppState> state() const override { return nullptr; }
  void register_state(std::shared_ptr<state::AppState>) override {}

  // Runs the posted tasks until `done` holds; false after 10 s.
  bool run_until(const std::function<bool()>& done) {
    // One deadline covers the whole call, however many tasks run before done holds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Checked before any waiting, so a call that was already answered during dispatch returns true
    // without touching the queue.
    while (!done()) {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) {
        return false;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs unlocked because it may itself post another task, and post_main takes the
      // same mutex.
      lock.unlock();
      task();
    }
    return true;
  }
  // Affects later posts only; tasks already queued stay there and can still be run.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

struct Answer {
  // A counter rather than a flag, so that a second reply to the same call shows up as 2.
  int count = 0;
  // Meaningful only once count is above zero.
  Result result;
};

// services and handle are declared before table because its initialiser uses them; members are
// built in the order of declaration and destroyed in reverse, so the table goes first.
struct Fixture {
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<QueueHandle> handle = std::make_shared<QueueHandle>();
  Table table{services, handle};

  // Calls a command; the answer is filled in when the reply comes.
  std::shared_ptr<Answer> call(std::string_view name, const std::string& args) {
    auto answer = std::make_shared<Answer>();
    table.dispatch(name, Json::parse(args), Reply(std::string(name), [answer](Result r) {
                     answer->count++;
                     answer->result = std::move(r);
                   }));
    return answer;
  }
};

// Success is dumped as JSON, so a string keeps its quotes and a command without a result reads as
// null. The "error: " prefix is added here and is not part of the error text itself.
std::string text_of(const Result& r) {
  return r ? r->dump() : "error: " + r.error();
}

// Fixes the outer contract of the table: for a name and its arguments, the exact reply text and
// the exact body call.
TEST(CommandTable, CallTable) {
  struct Case {
    std::string_view name;
    std::string args;
    std::string reply;  // the reply's JSON text, or "error: <text>"
    std::string call;   // the body called, "" for none
  };
  // Start of the text for an absent key. A key of the wrong type has a different wording, "invalid
  // args: key ...", and the rows below check both.
  const std::string missing = "error: invalid args for command ";
  // An empty last field means the arguments or the name were refused before any body ran. Unknown
  // keys are ignored, as the logout row shows. Null counts as absent for an optional key, so
  // start_recording with a null title records none, but it is a type error for a required one, as
  // with set_current_title.
  const Case cases[] = {
      {"cancel_login", "{}", "null", "cancel_login"},
      {"copy_phrase_command", "{}", "null",
       "copy_text(Коллеги, я веду запись встречи для протокола. Если кто-то "
       "возражает, скажите, пожалуйста, сейчас.)"},
      {"dismiss_hints", "{}", "null", "dismiss_hints"},
      {"download_models", "{}", "null", "download_models"},
      {"get_settings", "{}",
       R"({"base_url":"https://erp","account_name":"","client_id":null,"mic_device":"auto","auto_detect":"ask"})",
       "get_settings"},
      {"get_status", "{}", R"({"busy":null,"recording":false})", "get_status"},
      {"get_transcript", R"({"clientUuid":"u1"})", R"({"parts":1,"title":"T"})",
       "get_transcript(u1)"},
      {"get_transcript", R"({"clientUuid":"none"})",
       "error: встреча не найдена", "get_transcript(none)"},
      {"get_transcript", R"({"client_uuid":"u1"})",
       missing + "get_transcript: missing required key clientUuid", ""},
      {"get_transcript", R"({"clientUuid":7})",
       "error: invalid args: key clientUuid of command get_transcript: "
       "expected a string, found a number",
       ""},
      {"get_transcript", R"({"clientUuid":null})",
       "error: invalid args: key clientUuid of command get_transcript: "
       "expected a string, found null",
       ""},
      {"list_sessions", "{}", "[]", "list_sessions"},
      {"login", "{}", "null", "login"},
      {"logout", R"({"unused":1,"clientUuid":"x"})", "null", "logout"},
      {"open_logs", "{}", "null", "open_logs"},
      {"open_mic_settings", "{}", "null",
       "open(x-apple.systempreferences:com.apple.preference.security?"
       "Privacy_Microphone)"},
      {"open_privacy_settings", R"({"pane":"system_audio"})", "null",
       "open_privacy_settings(system_audio)"},
      {"open_privacy_settings", "{}",
       missing + "open_privacy_settings: missing required key pane", ""},
      {"open_system", "{}", "null", "open_system"},
      {"retry_all", "{}", "null", "retry_all"},
      {"save_session_labels",
       R"({"clientUuid":"u","title":"Т","speakers":{"remote-1":"Анна","me":"Я"}})",
       "null", "save_session_labels(u, Т, {me=Я;remote-1=Анна;})"},
      {"save_session_labels",
       R"({"clientUuid":"u","title":"Т","speakers":{"remote-1":null}})",
       "error: invalid args: key speakers of command save_session_labels: "
       "expected a string for remote-1, found null",
       ""},
      {"save_session_labels", R"({"clientUuid":"u","title":"Т","speakers":[]})",
       "error: invalid args: key speakers of command save_session_labels: "
       "expected an object of strings, found an array",
       ""},
      {"save_session_labels", R"({"clientUuid":"u","speakers":{}})",
       missing + "save_session_labels: missing required key title", ""},
      {"save_settings", R"({"baseUrl":"https://e","accountName":"Иван"})",
       "null", "save_settings(https://e, Иван, none, none)"},
      {"save_settings",
       R"({"baseUrl":"","accountName":"","micDevice":null,"autoDetect":"off"})",
       "null", R"(save_settings(, , none, "off"))"},
      {"save_settings",
       R"({"baseUrl":"b","accountName":"a","micDevice":"builtin","autoDetect":null})",
       "null", R"(save_settings(b, a, "builtin", none))"},
      {"save_settings", R"({"baseUrl":"https://e"})",
       missing + "save_settings: missing required key accountName", ""},
      {"save_settings", R"({"baseUrl":"b","accountName":"a","micDevice":5})",
       "error: invalid args: key micDevice of command save_settings: "
       "expected a string or null, found a number",
       ""},
      {"set_current_title", R"({"title":"План"})", "null",
       "set_current_title(План)"},
      {"set_current_title", R"({"title":null})",
       "error: invalid args: key title of command set_current_title: "
       "expected a string, found null",
       ""},
      {"start_recording", "{}", "null", "start_recording(none)"},
      {"start_recording", R"({"title":null})", "null", "start_recording(none)"},
      {"start_recording", R"({"title":""})", "null", R"(start_recording(""))"},
      {"start_recording", R"({"title":"Планёрка"})", "null",
       R"(start_recording("Планёрка"))"},
      {"start_recording", R"({"title":1})",
       "error: invalid args: key title of command start_recording: "
       "expected a string or null, found a number",
       ""},
      {"stop_recording", "null", "null", "stop_recording"},
      // Names are compared exactly.
      {"Get_status", "{}", "error: command Get_status not found", ""},
      {"get_status ", "{}", "error: command get_status  not found", ""},
      {"", "{}", "error: command  not found", ""},
  };
  for (const Case& c : cases) {
    // A new fixture for each row keeps the call log down to this row's body.
    Fixture f;
    auto answer = f.call(c.name, c.args);
    // Off-main rows answer through the main loop.
    ASSERT_TRUE(f.handle->run_until([&] { return answer->count > 0; }));
    EXPECT_EQ(answer->count, 1) << c.name << " " << c.args;
    EXPECT_EQ(text_of(answer->result), c.reply) << c.name << " " << c.args;
    // Stays empty for a refused call, so the comparison also proves that no body was reached.
    std::vector<std::string> want;
    if (!c.call.empty()) want.push_back(c.call);
    EXPECT_EQ(f.services->calls, want) << c.name << " " << c.args;
  }
}

// handle() reports an unknown name by returning false and leaves the reply open, so answering it
// is the caller's duty; dispatch() does that itself with the "not found" text.
TEST(CommandTable, UnknownNameIsNotHandledAndGetsNoReplyFromHandle) {
  Fixture f;
  int replies = 0;
  Reply reply("nope", [&](Result) { replies++; });
  EXPECT_FALSE(f.table.handle("nope", Json::object(), reply));
  EXPECT_FALSE(reply.answered());
  reply(std::unexpected("x"));  // the caller answers it
  EXPECT_EQ(replies, 1);
}

// An error returned by a body arrives word for word, without the "command ... failed" prefix that
// a thrown exception or a failed thread start gets. open_mic_settings and copy_phrase_command
// reach the switch through open() and copy_text().
TEST(CommandTable, BodyErrorsPassUnchanged) {
  for (std::string_view name : {"login", "logout", "open_logs", "open_system",
                                "retry_all", "list_sessions",
                                "open_mic_settings", "copy_phrase_command"}) {
    Fixture f;
    f.services->fail = true;
    auto answer = f.call(name, "{}");
    ASSERT_TRUE(f.handle->run_until([&] { return answer->count > 0; }));
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(text_of(answer->result), "error: boom") << name;
  }
}

// Sends every command empty arguments with no state registered. get_transcript and others also
// lack required keys here, so getting the state error rather than the argument error proves which
// check comes first.
TEST(CommandTable, StateIsCheckedBeforeArguments) {
  // A command that starts or stops needing the state must be added or removed here, because the
  // loop takes its expectation from this list.
  const std::vector<std::string> needs_state{
      "cancel_login", "dismiss_hints",  "get_settings", "get_status",
      "get_transcript", "list_sessions", "login",       "logout",
      "open_system",  "retry_all",      "save_session_labels",
      "save_settings", "set_current_title"};
  // Walks the table's own list of names, so a newly added command is tested here without being
  // written down.
  for (std::string_view name : command_names()) {
    Fixture f;
    f.services->state = false;
    std::string n(name);
    bool needs = std::ranges::find(needs_state, n) != needs_state.end();
    auto answer = f.call(name, "{}");
    if (needs) {
      // Read without pumping the main loop: the refusal is given on the calling thread, even for
      // commands whose bodies run elsewhere.
      EXPECT_EQ(text_of(answer->result),
                "error: state AppState is not registered for command " + n);
      EXPECT_TRUE(f.services->calls.empty()) << n;
    } else if (n == "export_transcript" || n == "open_privacy_settings") {
      EXPECT_NE(text_of(answer->result).find("missing required key"),
                std::string::npos)
          << n;
    } else if (n != "list_input_devices") {
      EXPECT_TRUE(answer->result.has_value()) << n;
    }
  }
}

// An exception that leaves a body is turned into an error reply carrying its what() text, and must
// not escape from dispatch.
TEST(CommandTable, ThrowingBodyIsAnsweredOnceWithAnError) {
  Fixture f;
  f.services->throw_in_status = true;
  auto answer = f.call("get_status", "{}");
  // No pumping is needed, since get_status runs and answers inside dispatch.
  EXPECT_EQ(answer->count, 1);
  EXPECT_EQ(text_of(answer->result),
            "error: command get_status failed: status exploded");
  // The table serves the next call as before.
  f.services->throw_in_status = false;
  EXPECT_TRUE(f.call("get_status", "{}")->result.has_value());
}

// Checks that both bodies ran on a thread other than the test's, and that the results come back
// through the posted task with the right JSON form: a path as a string, a cancelled export as
// null.
TEST(CommandTable, AsyncCommandsRunOffTheMainThreadAndReplyThroughIt) {
  struct Case {
    std::string_view name;
    std::string args;
    bool fail;
    std::string reply;
  };
  const Case cases[] = {
      {"export_transcript", R"({"clientUuid":"u","startedLabel":"1 мая"})",
       false, R"("/tmp/u.txt")"},
      {"export_transcript", R"({"clientUuid":"cancel","startedLabel":"x"})",
       false, "null"},
      {"export_transcript", R"({"clientUuid":"u","startedLabel":"x"})", true,
       "error: не удалось сохранить файл: нет места"},
      {"list_input_devices", "{}", false,
       R"([{"name":"Mic","uid":"m","transport":"other"}])"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Set before the call, because the body reads it on another thread as soon as it starts.
    f.services->fail = c.fail;
    auto answer = f.call(c.name, c.args);
    // Nothing is answered before the main loop runs the posted reply.
    ASSERT_TRUE(f.handle->run_until([&] { return answer->count > 0; }))
        << c.name;
    EXPECT_EQ(answer->count, 1);
    EXPECT_EQ(text_of(answer->result), c.reply) << c.name;
    // async_thread was written by the body's thread under this mutex, so it is read under it too.
    std::lock_guard lock(f.services->mu);
    EXPECT_NE(f.services->async_thread, std::this_thread::get_id());
  }
}

// The bodies that wait for the disk, the keyring or the network run off the
// main thread one at a time in call order; a waiting one holds up only
// those, while the main thread goes on answering.
TEST(CommandTable, InOrderRowsWaitOffTheMainThreadOneAfterAnother) {
  Fixture f;
  // Must precede the first call, or save_settings could finish before the others are queued and
  // the test would prove nothing about waiting.
  f.services->hold(true);
  const std::string settings =
      R"({"baseUrl":"https://b","accountName":"Иван"})";
  // The elements of a braced list are evaluated from left to right, so the commands are dispatched
  // in exactly the order written, which is the order expected of the bodies later.
  std::vector<std::shared_ptr<Answer>> queued = {
      f.call("save_settings", settings),
      f.call("set_current_title", R"({"title":"План"})"),
      f.call("save_session_labels",
             R"({"clientUuid":"u","title":"","speakers":{}})"),
      f.call("retry_all", "{}"),
      f.call("logout", "{}"),
      f.call("login", "{}"),
  };
  // The main thread answers the readers at once while the first body waits.
  auto read = f.call("get_settings", "{}");
  // Already 1 without run_until, so the reader was answered inside dispatch and did not queue
  // behind the held save_settings.
  EXPECT_EQ(read->count, 1);
  EXPECT_EQ(f.call("get_status", "{}")->count, 1);
  // Its body also goes through status() and is held, but on a thread separate from the in-order
  // one, so it adds a second running body.
  EXPECT_EQ(f.call("copy_phrase_command", "{}")->count, 0);  // a worker row
  // The first in-order body and the worker wait; the later ones have not
  // begun.
  {
    // Waits until both save_settings and copy_text have entered. Without this the later checks
    // could pass merely because the threads had not started yet.
    std::unique_lock lock(f.services->mu);
    ASSERT_TRUE(f.services->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return f.services->running == 2;
    }));
  }
  // The counts can be read without a lock because these replies are delivered by run_until on this
  // very thread, which has not been called since.
  for (const auto& a : queued) EXPECT_EQ(a->count, 0);

  f.services->hold(false);
  // Waits for the six in-order answers only; the copy_phrase_command reply may still be in the
  // queue or on its way.
  ASSERT_TRUE(f.handle->run_until([&] {
    return std::ranges::all_of(queued, [](auto& a) { return a->count > 0; });
  }));
  for (const auto& a : queued) {
    EXPECT_EQ(a->count, 1);
    EXPECT_TRUE(a->result.has_value());
  }
  // Needed because the copy_text body may still be writing its line to the log.
  std::lock_guard lock(f.services->mu);
  std::vector<std::string> in_order;
  for (const auto& line : f.services->calls) {
    // Drops the readers and the copy worker, whose place relative to the in-order bodies is not
    // fixed, and cuts the arguments from the rest.
    if (!line.starts_with("get_") && !line.starts_with("copy_text"))
      in_order.push_back(line.substr(0, line.find('(')));
  }
  EXPECT_EQ(in_order, (std::vector<std::string>{
                          "save_settings", "set_current_title",
                          "save_session_labels", "retry_all", "logout",
                          "login"}));
  // Three would mean that two in-order bodies had overlapped; one would mean that the worker had
  // been made to queue behind them.
  EXPECT_EQ(f.services->most_running, 2);  // one in-order body, one worker
  // Only bodies that pass through status() are in this map, so the readers, which do run on the
  // main thread, are not checked here.
  for (const auto& [name, thread] : f.services->body_threads)
    EXPECT_NE(thread, std::this_thread::get_id()) << name;
}

// When the thread for the in-order queue cannot be started, the reply must come from dispatch
// itself, since nothing would be left to post it.
TEST(CommandTable, AnInOrderRowWithoutAThreadIsAnsweredAtOnce) {
  auto services = std::make_shared<FakeServices>();
  auto handle = std::make_shared<QueueHandle>();
  // The third argument replaces the way the table starts threads. This one drops the job and
  // reports failure, so no body can run.
  Table table(services, handle, [](std::function<void()>) -> Status {
    return std::unexpected("failed to spawn thread: no memory");
  });
  std::vector<std::string> replies;
  auto sink = [&](Result r) { replies.push_back(text_of(r)); };
  table.dispatch("retry_all", Json::object(), Reply("retry_all", sink));
  // A second command after the failure shows that the first did not leave the queue marked as
  // busy, which would have kept this one waiting forever.
  table.dispatch("logout", Json::object(), Reply("logout", sink));
  EXPECT_EQ(replies,
            (std::vector<std::string>{
                "error: command retry_all failed: failed to spawn thread: no "
                "memory",
                "error: command logout failed: failed to spawn thread: no "
                "memory"}));
  EXPECT_TRUE(services->calls.empty());
}

// Texts that repeat the caller's input repeat a bounded, printable part.
TEST(CommandTable, EchoedInputIsCutAndEscaped) {
  // The length is given because the text holds a NUL, at which a plain C string would end: 3
  // letters, the NUL, 6 letters and the newline make 11.
  const std::string nul_name("get\0status\n", 11);
  const std::string long_name(100 * 1024, 'x');
  std::string cyrillic;  // 2-byte letters: byte 64 falls inside none
  // Forty letters make 80 bytes, of which the first 64, or 32 whole letters, are kept.
  for (int i = 0; i < 40; ++i) cyrillic += "ж";
  const std::string odd = "a" + std::string(63, 'b') + "ж";  // cut inside
  // Control bytes turn into \xNN, an invalid UTF-8 byte into U+FFFD, and input above 64 bytes is
  // cut there and given an ellipsis. The 102400 letters of long_name thus become 64 and the
  // ellipsis.
  struct Case {
    std::string input;
    std::string echoed;
  } cases[] = {
      {"", ""},
      {"get_status ", "get_status "},
      {nul_name, "get\\x00status\\x0a"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {long_name, std::string(64, 'x') + "…"},
      {cyrillic, cyrillic.substr(0, 64) + "…"},
      {odd, "a" + std::string(63, 'b') + "…"},
      {"bad\xff", "bad\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(echo(c.input), c.echoed);
    // The not-found text must use the same shortened form, or a huge name would come back whole in
    // the error.
    EXPECT_EQ(not_found_text(c.input), "command " + c.echoed + " not found");
  }
  // Through the table: an unknown name and a speaker id as they came.
  Fixture f;
  // The NUL lies beyond the cut, so it leaves no trace in the reply.
  auto unknown = f.call(long_name + std::string(1, '\0'), "{}");
  EXPECT_EQ(text_of(unknown->result),
            "error: command " + std::string(64, 'x') + "… not found");
  Json speakers = Json::object();
  // A number where a string is expected makes the error name this key, which is how a speaker id
  // from the caller gets into the text.
  speakers[long_name + "\n"] = 1;
  Json args = Json::object();
  args["clientUuid"] = "u";
  args["title"] = "";
  args["speakers"] = speakers;
  // Built by hand because Fixture::call takes JSON text, while the arguments here are already a
  // Json value.
  auto answer = std::make_shared<Answer>();
  f.table.dispatch("save_session_labels", args,
                   Reply("save_session_labels", [answer](Result r) {
                     answer->count++;
                     answer->result = std::move(r);
                   }));
  EXPECT_EQ(text_of(answer->result),
            "error: invalid args: key speakers of command "
            "save_session_labels: expected a string for " +
                std::string(64, 'x') + "…, found a number");
}

// The body of export_transcript runs off the main thread, but its arguments are checked during
// dispatch. The answer is there without pumping, and nothing was called.
TEST(CommandTable, AsyncArgumentErrorsAnswerAtOnce) {
  Fixture f;
  auto answer = f.call("export_transcript", R"({"clientUuid":"u"})");
  EXPECT_EQ(answer->count, 1);
  EXPECT_EQ(text_of(answer->result),
            "error: invalid args for command export_transcript: missing "
            "required key startedLabel");
  EXPECT_TRUE(f.services->calls.empty());
}

// The two off-main commands differ when no thread can be started: the device list falls back to an
// empty array, which is a success, while the export reports the failure.
TEST(CommandTable, AThreadThatCannotStartGivesAnEmptyListOrAnError) {
  auto services = std::make_shared<FakeServices>();
  auto handle = std::make_shared<QueueHandle>();
  Table table(services, handle, [](std::function<void()>) -> Status {
    return std::unexpected("failed to spawn thread: Resource temporarily unavailable");
  });
  std::vector<std::string> replies;
  auto sink = [&](Result r) { replies.push_back(text_of(r)); };
  // The short labels given to Reply here and below do not appear in the expected texts, which
  // shows that the error takes the command's name from the table and not from the Reply.
  table.dispatch("list_input_devices", Json::object(), Reply("l", sink));
  table.dispatch("export_transcript",
                 Json{{"clientUuid", "u"}, {"startedLabel", "x"}},
                 Reply("e", sink));
  EXPECT_EQ(replies,
            (std::vector<std::string>{
                "[]", "error: command export_transcript failed: failed to "
                      "spawn thread: Resource temporarily unavailable"}));
}

// The first block shows that only the first answer counts. In the second, two copies are destroyed
// unanswered and yield a single error, so copies share one slot and the last one to go answers for
// it.
TEST(CommandTable, ReplyIsAnsweredExactlyOnceEvenWhenLost) {
  std::vector<std::string> replies;
  {
    Reply r("x", [&](Result res) { replies.push_back(text_of(res)); });
    r(OrderedJson(1));
    r(OrderedJson(2));
  }
  {
    Reply lost("get_status", [&](Result res) { replies.push_back(text_of(res)); });
    Reply copy = lost;
  }
  EXPECT_EQ(replies, (std::vector<std::string>{
                         "1", "error: command get_status ended without a reply"}));
}

TEST(CommandTable, AReplyPostedAfterTheLoopEndedIsNotLostSilently) {
  // With the main loop gone the posted reply cannot run; the slot still
  // answers once when the task is dropped.
  auto services = std::make_shared<FakeServices>();
  auto handle = std::make_shared<QueueHandle>();
  // Closed before the call, so the post is refused whenever the body finishes.
  handle->close();
  // These three outlive the table's scope because the callback may run on another thread after
  // that scope has ended; the reply then needs its own lock and signal, as no main loop delivers
  // it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> replies;
  {
    // The table is destroyed before the test waits, so the answer must not depend on it staying
    // alive.
    Table table(services, handle);
    table.dispatch("list_input_devices", Json::object(),
                   Reply("list_input_devices", [&](Result r) {
                     std::lock_guard lock(mu);
                     replies.push_back(text_of(r));
                     cv.notify_all();
                   }));
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                          [&] { return !replies.empty(); }));
  EXPECT_EQ(replies, (std::vector<std::string>{
                         "error: command list_input_devices ended without a reply"}));
}

}  // namespace
}  // namespace tessarine::commands
