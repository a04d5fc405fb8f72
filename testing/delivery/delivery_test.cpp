/*
 * Takes one recording from sign-in to a finished upload against an HTTP server inside the test
 * process. The login flow yields tokens, which the test saves in the keyring store that the Auth
 * object shares. The upload loop then works through the SQLite queue file, and is made to refresh
 * its access token and to repeat a failed part. At the end the recorded requests, the queue state,
 * the keyring and the raw bytes of the files on disk are compared with what that path should
 * leave.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "app/store/keychain_store.h"
#include "core/oauth/login.h"
#include "core/sender/sender.h"
#include "testing/erp_server/erp_server.h"
#include "testing/require_service/require_service.h"
#include "testing/test_files/test_files.h"

namespace tessarine {
namespace {

namespace fake = ::tessarine::testing;
using json::Json;

TEST(Delivery, SignInThenUploadWithRefreshAndRetry) {
  TESS_REQUIRE_SERVICE("TESSARINE_TEST_KEYRING");
  const test_files::TempDir dir("delivery");
  fake::FakeErpServer server;
  // The process id in the service name keeps test runs at the same time from sharing keyring
  // entries.
  auto store = std::make_shared<store::KeychainStore>(
      "ru.kvartsel.tessarine.delivery-" + std::to_string(::getpid()));
  auto auth = std::make_shared<oauth::Auth>(store);

  // Sign in through the browser; the caller stores the tokens.
  auto flow = oauth::LoginFlow::start(server.base_url(), std::nullopt);
  ASSERT_TRUE(flow) << flow.error();
  // The address is copied into the task, because flow is moved into complete() while the task may
  // still be running.
  auto browser = std::async(std::launch::async, [url = flow->auth_url] {
    return fake::follow_authorization(url);
  });
  auto tokens =
      oauth::LoginFlow::complete(*std::move(flow), std::chrono::seconds(10),
                                 std::make_shared<std::atomic<bool>>(false));
  // The returned text is dropped, so a browser error such as "browser: no redirect" shows only
  // through the check of tokens.
  browser.get();
  ASSERT_TRUE(tokens) << tokens.error();
  ASSERT_TRUE(store->save(*tokens));

  // A closed recording with two parts and a named speaker.
  auto queue_path = dir / "queue.sqlite";
  {
    auto q = queue::Queue::open(queue_path);
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->create_session("u1", "Планёрка", "macos", 1700000000000));
    ASSERT_TRUE(q->add_part(
        "u1", 0,
        R"({"segments":[{"end":1.0,"speaker":"remote-1","start":0.0,"text":"а"}]})"));
    // A part without segments still counts: it accounts for the last meeting_put_part in the
    // expected calls.
    ASSERT_TRUE(q->add_part("u1", 1, R"({"segments":[]})"));
    ASSERT_TRUE(q->set_speakers("u1", {{"remote-1", "Ольга"}}));
    ASSERT_TRUE(q->close_session("u1"));
  }

  // The server has forgotten the access token (a refresh is needed), and its
  // first part upload fails for a while (a retry after the back-off).
  server.expire_access_tokens();
  server.script_tool("meeting_put_part", {503, "later"});

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto link = std::make_shared<std::atomic<std::uint8_t>>(sender::kNotProbed);
  // Only the uploader thread touches now and cycles between its start and the join, so they need
  // no lock.
  std::int64_t now = 1'800'000'000;
  int cycles = 0;
  sender::LoopEnv env;
  env.now = [&] { return now; };
  // Never really waits: each call moves the clock on by 5 and then looks at the queue. The loop is
  // told to stop once the session is done, or at the tenth call, so that an upload that never
  // finishes fails the checks below instead of hanging the test.
  env.sleep = [&](std::chrono::milliseconds, const std::atomic<bool>&) {
    now += 5;
    auto q = queue::Queue::open(queue_path);
    auto list = q->list_sessions();
    if (++cycles >= 10 ||
        (list && !list->empty() && (*list)[0].state == "done"))
      stop->store(true);
  };
  std::thread uploader([&] {
    sender::run_loop(
        queue_path, [&] { return server.base_url(); }, auth, stop, link,
        std::chrono::milliseconds(0), env);
  });
  uploader.join();

  auto q = queue::Queue::open(queue_path);
  auto list = q->list_sessions();
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ((*list)[0].state, "done");
  EXPECT_EQ((*list)[0].server_id, "srv-u1");
  EXPECT_EQ(link->load(), sender::kOnline);

  std::vector<std::string> calls;
  for (const auto& r : server.requests_to("/mcp/desktop")) {
    Json body = Json::parse(r.body);
    calls.push_back(body["params"]["name"].get<std::string>() + " " +
                    r.header("Authorization"));
  }
  // Sign-in got "access-1", so after a single refresh this is "access-2".
  std::string bearer = "Bearer " + server.last_access_token();
  EXPECT_EQ(calls,
            (std::vector<std::string>{
                "meeting_open Bearer " + tokens->access_token,  // 401
                "meeting_open " + bearer,
                "meeting_put_part " + bearer,  // 503
                "meeting_put_part " + bearer, "meeting_put_part " + bearer,
                "meeting_finish " + bearer}));
  // Index 3 is the repeated upload of part 0: two opens (0 and 1) and the 503 (2) come before it.
  // Its speaker must be the given name, not "remote-1".
  Json first_part = Json::parse(
      server.requests_to("/mcp/desktop")[3].body)["params"]["arguments"];
  EXPECT_EQ(first_part["segments"][0]["speaker"], "Ольга");

  // The renewed tokens live in the keyring, and nowhere in our files.
  auto kept = store->load();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->access_token, server.last_access_token());
  EXPECT_EQ(kept->refresh_token, server.last_refresh_token());
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(dir.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(kept->access_token), std::string::npos)
        << entry.path();
    EXPECT_EQ(bytes.find(*kept->refresh_token), std::string::npos)
        << entry.path();
  }
  // Logging out comes last, as the checks above need the stored tokens.
  ASSERT_TRUE(auth->logout());
  EXPECT_EQ(store->load(), std::nullopt);
}

}  // namespace
}  // namespace tessarine
