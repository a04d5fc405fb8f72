// The test bridge as the page's browser tests use it: started as its own
// process, spoken to over HTTP and a WebSocket on 127.0.0.1.
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "app/commands/commands.h"
#include "app/context/assets.h"
#include "app/platform/platform.h"
#include "core/util/json.h"
#include "testing/process/process.h"
#include "testing/test_files/test_files.h"

namespace tessarine {
namespace {

namespace fs = std::filesystem;
using json::Json;

using test_files::read_file;

// Polls `done` while turning the default main context by hand, because the tests run no main loop:
// the WebSocket's connect, message and close callbacks arrive during these turns. `done` is tested
// before the deadline, so a condition that already holds succeeds at once; otherwise the result is
// false after about 20 seconds.
bool spin_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The turn must not block: some conditions, such as the child's log file growing, wake no
    // source in this context, and a blocking turn could sleep past the deadline.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each test gets a bridge process and a home of its own, so settings, records and the fake
// server's state do not carry over between tests.
class TestBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no --port the system picks a free port, so bridges can run side by side. Given --home,
    // the bridge leaves the folder in place when it exits.
    std::vector<std::string> argv{TESS_TEST_BRIDGE, "--home",
                                  home_.path().string()};
    for (const std::string& a : extra_args()) argv.push_back(a);
    auto child = testing::Child::start(argv, {}, (home_ / "out.log").string());
    ASSERT_TRUE(child.has_value()) << child.error();
    child_.emplace(std::move(*child));
    // The address line doubles as the ready signal, since the bridge prints it only once it
    // listens.
    ASSERT_TRUE(spin_until([&] {
      std::string out = read_file(home_ / "out.log");
      auto at = out.find("http://127.0.0.1:");
      if (at == std::string::npos) return false;
      // Waits for the line's end as well: a read in the middle of a write could otherwise yield a
      // cut port, such as 401 for 40123.
      auto end = out.find('\n', at);
      if (end == std::string::npos) return false;
      base_ = out.substr(at, end - at);
      return true;
    })) << read_file(home_ / "out.log");
    ASSERT_EQ(base_.back(), '/');
    origin_ = base_.substr(0, base_.size() - 1);
    session_ = soup_session_new();
  }
  // Called from SetUp, not from a constructor, so a derived fixture's override takes effect.
  virtual std::vector<std::string> extra_args() const { return {}; }
  // Runs even when an assertion in SetUp failed, so the socket and the session may still be null.
  void TearDown() override {
    if (ws_ != nullptr) g_object_unref(ws_);
    if (session_ != nullptr) g_object_unref(session_);
    child_.reset();
  }

  struct Http {
    int status = 0;
    std::string type;
    std::string body;
  };
  // Sends one blocking request. Without a response the status stays 0 and the body empty, so the
  // caller's expectation fails rather than this helper.
  Http http(const char* method, const std::string& path,
            const std::string& body = {}) {
    SoupMessage* msg = soup_message_new(method, (origin_ + path).c_str());
    if (!body.empty()) {
      GBytes* b = g_bytes_new(body.data(), body.size());
      soup_message_set_request_body_from_bytes(msg, "application/json", b);
      g_bytes_unref(b);
    }
    GBytes* out = soup_session_send_and_read(session_, msg, nullptr, nullptr);
    Http r;
    r.status = static_cast<int>(soup_message_get_status(msg));
    // Gives the media type without parameters, so a test can compare with "text/html" whether or
    // not a charset follows.
    const char* type = soup_message_headers_get_content_type(
        soup_message_get_response_headers(msg), nullptr);
    r.type = type != nullptr ? type : "";
    if (out != nullptr) {
      gsize n = 0;
      const char* d = static_cast<const char*>(g_bytes_get_data(out, &n));
      r.body.assign(d != nullptr ? d : "", n);
      g_bytes_unref(out);
    }
    g_object_unref(msg);
    return r;
  }

  // Opens the bridge's WebSocket as a page of `origin` (the bridge's own
  // when empty); false when the handshake fails.
  bool open_socket(std::string origin = {}) {
    if (origin.empty()) origin = origin_;
    SoupMessage* msg = soup_message_new("GET", (origin_ + "/__bridge").c_str());
    // Kept apart from `ws_`, because a failed handshake also finishes but leaves `ws_` null.
    bool done = false;
    struct Ctx {
      TestBridge* self;
      bool* done;
    } ctx{this, &done};
    soup_session_websocket_connect_async(
        session_, msg, origin.c_str(), nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          c->self->ws_ = soup_session_websocket_connect_finish(
              SOUP_SESSION(src), res, nullptr);
          if (c->self->ws_ != nullptr) {
            // Connected inside the completion callback, before the main context can deliver a
            // first message that would otherwise be missed.
            g_signal_connect(c->self->ws_, "message",
                             G_CALLBACK(&TestBridge::on_message), c->self);
          }
          *c->done = true;
        },
        &ctx);
    EXPECT_TRUE(spin_until([&] { return done; }));
    g_object_unref(msg);
    return ws_ != nullptr;
  }

  // Keeps answers and events together in arrival order and removes none; `call` picks by "id", the
  // event check by "event".
  static void on_message(SoupWebsocketConnection*, gint, GBytes* message,
                         gpointer data) {
    auto* self = static_cast<TestBridge*>(data);
    gsize n = 0;
    const char* d = static_cast<const char*>(g_bytes_get_data(message, &n));
    self->messages_.push_back(Json::parse(std::string(d, n)));
  }

  // Sends one call and waits for its answer.
  Json call(const std::string& command, const Json& args = Json::object()) {
    // Ids are not reused within a test, so an old answer still in `messages_` cannot be taken for
    // the new one.
    int id = next_id_++;
    Json msg{{"id", id}, {"command", command}, {"args", args}};
    soup_websocket_connection_send_text(ws_, msg.dump().c_str());
    Json found;
    // Searches the whole list, because events may arrive between a call and its answer. An answer
    // is {"id":1,"ok":...} or {"id":1,"error":...}.
    EXPECT_TRUE(spin_until([&] {
      for (const Json& m : messages_) {
        if (m.contains("id") && m["id"] == id) {
          found = m;
          return true;
        }
      }
      return false;
    })) << command;
    return found;
  }

  // Declared first and so destroyed last, after the child that works in this folder.
  test_files::TempDir home_{"bridge"};
  std::optional<testing::Child> child_;
  std::string base_, origin_;
  SoupSession* session_ = nullptr;
  SoupWebsocketConnection* ws_ = nullptr;
  std::vector<Json> messages_;
  int next_id_ = 1;
};

TEST_F(TestBridge, ServesThePageWithTheBridgeBeforeItsOwnScript) {
  Http doc = http("GET", "/");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.type, "text/html");
  auto bridge = doc.body.find("__TESSARINE__");
  auto own = doc.body.find("app.js");
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(own, std::string::npos);
  EXPECT_LT(bridge, own);
  EXPECT_LT(doc.body.find("<head>"), bridge);
  // An encoded dot must reach the same asset as "/app.js", with its body unchanged; only the index
  // page gets the script inserted.
  Http script = http("GET", "/app%2ejs");
  EXPECT_EQ(script.type, "text/javascript");
  EXPECT_EQ(script.body, *context::lookup(context::page_assets(), "/app.js"));
  EXPECT_EQ(http("GET", "/style.css/").type, "text/css");
  EXPECT_EQ(http("GET", "/logo.svg").type, "image/svg+xml");
  EXPECT_EQ(http("GET", "/favicon.ico").status, 204);
}

TEST_F(TestBridge, CarriesCallsAndEventsToTheRealCommandTable) {
  ASSERT_TRUE(open_socket());
  Json status = call("get_status");
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(status["ok"]["recording"], false);
  // Without --models the bridge uses an empty folder under the new home, and it starts no download
  // by itself.
  EXPECT_EQ(status["ok"]["models"]["state"], "missing");

  EXPECT_EQ(
      call("get_settings")["ok"].dump(),
      R"({"account_name":"","auto_detect":"","base_url":"","client_id":null,"mic_device":""})");
  EXPECT_EQ(call("nope")["error"], commands::not_found_text("nope"));
  // The key is misspelt on purpose: the command expects "clientUuid", and the error must name that
  // spelling.
  EXPECT_EQ(call("get_transcript", Json{{"client_uuid", "x"}})["error"],
            commands::missing_key_text("get_transcript", "clientUuid"));
  EXPECT_NE(call("window:hide")["error"].get<std::string>().find("not allowed"),
            std::string::npos);

  // Events reach a listener.
  EXPECT_TRUE(
      call("event:listen", Json{{"event", "state-changed"}})["ok"].is_null());
  EXPECT_EQ(http("POST", "/__test/emit", "{}").status, 200);
  // The POST is answered over HTTP but the event travels over the socket, so it has to be awaited.
  // Answers carry no "event" and are skipped through the empty default.
  ASSERT_TRUE(spin_until([&] {
    for (const Json& m : messages_) {
      if (m.value("event", "") == "state-changed") return true;
    }
    return false;
  }));

  // The desktop's tools are recording stand-ins.
  EXPECT_TRUE(call("copy_phrase_command")["ok"].is_null());
  EXPECT_TRUE(call("open_mic_settings")["ok"].is_null());
  Json records = Json::parse(http("GET", "/__test/records").body);
  EXPECT_EQ(records["copied"],
            Json::array({std::string(commands::kRecordingPhrase)}));
  EXPECT_EQ(records["opened"],
            Json::array({std::string(platform::kMicrophonePane)}));

  // The asynchronous device list answers through the main loop.
  EXPECT_TRUE(call("list_input_devices")["ok"].is_array());

  // SIGTERM takes the bridge's own way out: its work stopped and joined, and
  // status 0 (which the leak check of a sanitizer build would change).
  child_->signal(SIGTERM);
  EXPECT_EQ(child_->wait_for(std::chrono::seconds(30)), 0)
      << read_file(home_ / "out.log");
}

TEST_F(TestBridge, ASocketFromAnotherOriginIsRefused) {
  // The handshake may succeed; the bridge then closes the socket at once
  // and answers nothing.
  if (open_socket("http://evil.example")) {
    EXPECT_TRUE(spin_until([&] {
      return soup_websocket_connection_get_state(ws_) ==
             SOUP_WEBSOCKET_STATE_CLOSED;
    }));
    EXPECT_EQ(soup_websocket_connection_get_close_code(ws_),
              SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION);
  }
  // Holds on both paths, whether the handshake failed or the socket was closed after it.
  EXPECT_TRUE(messages_.empty());
}

TEST_F(TestBridge, StartsTheFakeErpServerOnRequestOnce) {
  // A GET only reports; it does not start the server.
  EXPECT_EQ(http("GET", "/__test/fake-erp").body,
            R"({"base_url":null,"tool_calls":[]})");
  Http started = http("POST", "/__test/fake-erp");
  ASSERT_EQ(started.status, 200) << started.body;
  std::string url = Json::parse(started.body)["base_url"].get<std::string>();
  EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  // A second POST finds the server running and keeps it, so the address is unchanged. No tool has
  // been called yet, which lets whole bodies be compared.
  EXPECT_EQ(http("POST", "/__test/fake-erp").body, started.body);
  EXPECT_EQ(http("GET", "/__test/fake-erp").body, started.body);
}

// Started with --fake-erp: the stand-in opener is the browser of a sign-in.
class TestBridgeWithErp : public TestBridge {
 protected:
  // The bridge starts this server before it prints its address, so it is up once SetUp returns.
  std::vector<std::string> extra_args() const override {
    return {"--fake-erp"};
  }
};

TEST_F(TestBridgeWithErp, SignsInThroughTheStandInBrowserAndOut) {
  Json erp = Json::parse(http("GET", "/__test/fake-erp").body);
  ASSERT_TRUE(erp["base_url"].is_string()) << erp.dump();
  std::string url = erp["base_url"].get<std::string>();
  ASSERT_TRUE(open_socket());
  EXPECT_TRUE(call("save_settings",
                   Json{{"baseUrl", url}, {"accountName", "Иван"}})["ok"]
                  .is_null());
  EXPECT_TRUE(call("login")["ok"].is_null());
  Json status;
  // Each try makes a full call, which spins the main context itself. The defaults make a missing
  // field count as not finished yet.
  EXPECT_TRUE(spin_until([&] {
    status = call("get_status")["ok"];
    return status.is_object() && status.value("logged_in", false) &&
           !status.value("login_pending", true);
  })) << status.dump();
  // The account the tokens carry, not the saved name.
  EXPECT_EQ(status["account"], std::string("user@example.test"));
  Json records = Json::parse(http("GET", "/__test/records").body);
  ASSERT_EQ(records["opened"].size(), 1u) << records.dump();
  EXPECT_TRUE(
      records["opened"][0].get<std::string>().starts_with(url + "/authorize?"));
  EXPECT_EQ(records["browsed"].size(), 1u) << records.dump();

  EXPECT_TRUE(call("logout")["ok"].is_null());
  EXPECT_EQ(call("get_status")["ok"]["logged_in"], false);
}

// A sign-in to another address is not followed: only the fake server's
// authorization page is.
TEST_F(TestBridgeWithErp, OpensOtherAddressesWithoutFollowingThem) {
  ASSERT_TRUE(open_socket());
  // The fake server is running here, so the opener has an authorization address to compare with,
  // and only the mismatch keeps it from following.
  EXPECT_TRUE(call("open_mic_settings")["ok"].is_null());
  Json records = Json::parse(http("GET", "/__test/records").body);
  EXPECT_EQ(records["opened"].size(), 1u);
  EXPECT_TRUE(records["browsed"].empty()) << records.dump();
}

}  // namespace
}  // namespace tessarine
