/*
 * Tests the handle on a GLib context of its own, which the test thread iterates by hand. Posted
 * work therefore runs at moments the test chooses, and the tests can check the state before the
 * loop has turned as well as after. They cover the order of tasks, the end of the loop and the
 * registered pointers.
 */
#include "app/shell/handle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace tessarine::shell {
namespace {

// Iterates `context` until `done` holds; false after 10 s.
bool spin_until(GMainContext* context, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Does not block when nothing is ready, so the condition and the deadline are looked at again
    // on each turn.
    g_main_context_iteration(context, FALSE);
    std::this_thread::yield();
  }
  return true;
}

class RecordingWindow : public MainWindow {
 public:
  // Needs no lock: posted calls run inside spin_until on the test thread, as do the direct ones.
  std::vector<std::string> calls;
  void show_and_focus() override { calls.push_back("show"); }
  void emit(std::string_view event, std::string_view payload) override {
    calls.push_back(std::string(event) + " " + std::string(payload));
  }
};

// Declared before the handle in each test, so it is destroyed after it.
struct Loop {
  GMainContext* context = g_main_context_new();
  ~Loop() { g_main_context_unref(context); }
};

TEST(GtkHandle, TasksFromManyThreadsRunOnTheLoopInPostingOrder) {
  Loop loop;
  GtkHandle handle(std::filesystem::path("/data"), loop.context);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<int>> seen(kThreads);
  // This and `seen` are plain vectors written by the posted tasks. All of those run one after
  // another on the test thread, so the four posting threads do not race on them.
  std::vector<std::thread::id> ran_on;
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(handle.post_main([&, t, i] {
          seen[t].push_back(i);
          ran_on.push_back(std::this_thread::get_id());
          total++;
        }));
      }
    });
  }
  // Waits for 4 * 500 = 2000 tasks.
  ASSERT_TRUE(spin_until(loop.context, [&] { return total == kThreads * kEach; }));
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    // Order is promised within one posting thread; how the four threads interleave is left open,
    // so each has its own list.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
  for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(GtkHandle, OneThreadsTasksKeepTheirOrderAcrossEmitsAndShows) {
  Loop loop;
  GtkHandle handle(std::filesystem::path("/data"), loop.context);
  RecordingWindow window;
  handle.set_window(&window);
  std::thread other([&] {
    handle.emit_state_changed();
    ASSERT_TRUE(handle.post_main([&] { window.calls.push_back("task"); }));
    handle.show_main();  // from another thread: posted
    handle.emit_state_changed();
  });
  other.join();
  // The other thread has been joined, so all four posts are already queued; an entry here would
  // mean one of them ran on the posting thread.
  EXPECT_TRUE(window.calls.empty());  // nothing runs before the loop does
  ASSERT_TRUE(spin_until(loop.context, [&] { return window.calls.size() == 4; }));
  EXPECT_EQ(window.calls,
            (std::vector<std::string>{"state-changed null", "task", "show",
                                      "state-changed null"}));
  // On the loop's own thread show_main acts at once.
  handle.show_main();
  EXPECT_EQ(window.calls.back(), "show");
}

TEST(GtkHandle, AfterTheLoopEndsPostsFailAndEmitsDoNothing) {
  Loop loop;
  GtkHandle handle(std::filesystem::path("/data"), loop.context);
  RecordingWindow window;
  handle.set_window(&window);
  bool ran = false;
  ASSERT_TRUE(handle.post_main([&] { ran = true; }));
  // The context has not been iterated since the post above, so that task is still waiting when the
  // queue closes.
  handle.end_main_loop();
  auto refused = handle.post_main([&] { ran = true; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the main loop has ended");
  handle.emit_state_changed();
  // Iterates until no source is dispatched, which would run any task left behind.
  while (g_main_context_iteration(loop.context, FALSE)) {
  }
  EXPECT_FALSE(ran);  // the task not yet run was dropped
  EXPECT_TRUE(window.calls.empty());
}

TEST(GtkHandle, RegistryKeepsTheFirstValueAndFindsTheTrayByItsId) {
  Loop loop;
  // A failed data directory does not stop the handle from being made; the error is kept and handed
  // out by data_dir().
  GtkHandle handle(std::unexpected(std::string("HOME is not set")), loop.context);
  EXPECT_EQ(handle.data_dir().error(), "HOME is not set");
  EXPECT_EQ(handle.state(), nullptr);
  EXPECT_EQ(handle.tray_items(), nullptr);
  EXPECT_EQ(handle.tray_icon("main"), nullptr);
  // The stubs do nothing because the test compares their addresses and calls none of their
  // methods.
  class Icon : public state::TrayIcon {
   public:
    std::expected<void, std::string> set_image(state::TrayImage) override { return {}; }
    std::expected<void, std::string> set_template(bool) override { return {}; }
    std::expected<void, std::string> set_tooltip(std::string_view) override { return {}; }
  } icon;
  class Items : public state::TrayItems {
   public:
    std::expected<void, std::string> set_toggle_text(std::string_view) override { return {}; }
  } first, second;
  handle.set_tray_icon(&icon);
  EXPECT_EQ(handle.tray_icon("main"), &icon);
  EXPECT_EQ(handle.tray_icon("other"), nullptr);
  handle.register_tray_items(&first);
  handle.register_tray_items(&second);
  EXPECT_EQ(handle.tray_items(), &first);
}

}  // namespace
}  // namespace tessarine::shell
