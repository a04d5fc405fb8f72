#include "qztap/linux/notify.h"

#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/util/app_info.h"
#include "core/util/json.h"
#include "core/util/workers.h"
#include "qztap/linux/module.h"
#include "qztap/qztap.h"

namespace tessarine::qztap {
namespace {

constexpr const char* kOpenLabel = "Открыть окно";

// Result codes of qz_notify.
constexpr int32_t kShown = 0;
constexpr int32_t kRejected = 2;
constexpr int32_t kNoAnswer = 4;

std::atomic<qz_click_handler> g_click{nullptr};

// One qz_notify call; shared with the job on the loop thread, which may
// finish after the caller gave up waiting.
struct Call {
  std::string title;
  std::string body;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int32_t code = kNoAnswer;
  std::string text;
};

// The module's GLib main loop thread, which the first call that manages to
// start it starts. It lives until the program's static objects go: then its
// loop is quit and the thread joined (within the group's bound).
struct Loop {
  std::mutex mu;
  GMainContext* ctx = nullptr;  // null while no thread runs
  // Calls waiting for the loop thread. They are handed over here, under
  // `mu`, and the GLib source only wakes the thread: an ordering made by
  // GLib's own locks is invisible to the thread sanitizer, which would
  // report every hand-over as a race.
  std::deque<std::shared_ptr<Call>> calls;
  util::WorkerGroup thread;  // last: joined before the members above go
};

Loop& the_loop() {
  static Loop loop;
  return loop;
}

// The context of the loop thread, started on the first call. Null, with the
// reason in `why`, while the thread cannot be started (a later call tries
// again).
GMainContext* loop_context(std::string* why = nullptr) {
  Loop& loop = the_loop();
  std::lock_guard lock(loop.mu);
  if (loop.ctx) return loop.ctx;
  GMainContext* c = g_main_context_new();
  auto started = loop.thread.spawn("notifications", [c](std::stop_token stop) {
    g_main_context_push_thread_default(c);
    notify_init(std::string(app_info::kProductName).c_str());
    GMainLoop* main_loop = g_main_loop_new(c, FALSE);
    {
      std::stop_callback quit(stop,
                              [main_loop] { g_main_loop_quit(main_loop); });
      if (!stop.stop_requested()) g_main_loop_run(main_loop);
    }
    g_main_loop_unref(main_loop);
    g_main_context_pop_thread_default(c);
  });
  if (!started) {
    g_main_context_unref(c);
    if (why) *why = started.error();
    return nullptr;
  }
  loop.ctx = c;
  return c;
}

gboolean call_click_handler(gpointer) {
  if (qz_click_handler h = g_click.load()) h();
  return G_SOURCE_REMOVE;
}

void on_default_action(NotifyNotification*, char*, gpointer) {
  // The click handler runs on the application's main loop (the default
  // context) when one runs; otherwise nobody owns that context and the
  // handler runs right here.
  GMainContext* main_ctx = g_main_context_default();
  if (g_main_context_acquire(main_ctx)) {
    call_click_handler(nullptr);
    g_main_context_release(main_ctx);
  } else {
    g_main_context_invoke(main_ctx, call_click_handler, nullptr);
  }
}

void on_closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

void show_call(Call& c) {
  NotifyNotification* n =
      notify_notification_new(c.title.c_str(), c.body.c_str(), nullptr);
  notify_notification_set_hint_string(
      n, "desktop-entry", std::string(app_info::kIdentifier).c_str());
  notify_notification_add_action(n, "default", kOpenLabel, on_default_action,
                                 nullptr, nullptr);
  GError* error = nullptr;
  int32_t code = kShown;
  std::string text;
  if (notify_notification_show(n, &error)) {
    // Kept until the server closes it, so that its click can still arrive.
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
  } else {
    code = kRejected;
    text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    g_object_unref(n);
  }
  {
    std::lock_guard lock(c.mu);
    c.done = true;
    c.code = code;
    c.text = std::move(text);
  }
  c.cv.notify_all();
}

// Shows the calls waiting in the loop's queue; on the loop thread.
gboolean show_waiting(gpointer) {
  std::deque<std::shared_ptr<Call>> calls;
  {
    Loop& loop = the_loop();
    std::lock_guard lock(loop.mu);
    calls.swap(loop.calls);
  }
  for (const auto& call : calls) show_call(*call);
  return G_SOURCE_REMOVE;
}

}  // namespace

int32_t notify_with_timeout(const char* title, const char* body, char* err,
                            int32_t err_len, std::chrono::milliseconds wait) {
  std::string why;
  GMainContext* ctx = loop_context(&why);
  if (!ctx) {
    write_error(err, err_len, "cannot start the notification thread: " + why);
    return kRejected;
  }
  auto call = std::make_shared<Call>();
  // D-Bus carries only valid UTF-8.
  call->title = json::utf8_lossy(title ? title : "");
  call->body = json::utf8_lossy(body ? body : "");
  {
    Loop& loop = the_loop();
    std::lock_guard lock(loop.mu);
    loop.calls.push_back(call);
  }
  g_main_context_invoke(ctx, show_waiting, nullptr);
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, wait, [&] { return call->done; })) {
    return kNoAnswer;  // a later answer writes nothing the caller sees
  }
  if (call->code != kShown) write_error(err, err_len, call->text);
  return call->code;
}

}  // namespace tessarine::qztap

using namespace tessarine::qztap;

extern "C" int32_t qz_notify(const char* title, const char* body, char* err,
                             int32_t err_len) {
  return notify_with_timeout(title, body, err, err_len,
                             std::chrono::seconds(10));
}

extern "C" void qz_notify_set_click_handler(qz_click_handler handler) {
  g_click.store(handler);
  loop_context();  // when it cannot start now, the next qz_notify tries again
}
