#include "qztap/linux/notify.h"

#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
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

// The context of the module's GLib main loop thread, which the first call
// that manages to start it starts. The thread belongs to a group that lives
// until the program's static objects go: then its loop is quit and the
// thread joined (within the group's bound). Null, with the reason in `why`,
// while the thread cannot be started (a later call tries again).
GMainContext* loop_context(std::string* why = nullptr) {
  static std::mutex mu;
  static GMainContext* ctx = nullptr;
  static util::WorkerGroup thread;
  std::lock_guard lock(mu);
  if (ctx) return ctx;
  GMainContext* c = g_main_context_new();
  auto started = thread.spawn("notifications", [c](std::stop_token stop) {
    g_main_context_push_thread_default(c);
    notify_init(std::string(app_info::kProductName).c_str());
    GMainLoop* loop = g_main_loop_new(c, FALSE);
    {
      std::stop_callback quit(stop, [loop] { g_main_loop_quit(loop); });
      if (!stop.stop_requested()) g_main_loop_run(loop);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(c);
  });
  if (!started) {
    g_main_context_unref(c);
    if (why) *why = started.error();
    return nullptr;
  }
  ctx = c;
  return ctx;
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

gboolean show_job(gpointer data) {
  auto call = std::unique_ptr<std::shared_ptr<Call>>(
      static_cast<std::shared_ptr<Call>*>(data));
  Call& c = **call;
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
  return G_SOURCE_REMOVE;
}

}  // namespace

int32_t notify_with_timeout(const char* title, const char* body, char* err,
                            int32_t err_len, std::chrono::milliseconds wait) {
  std::string why;
  GMainContext* loop = loop_context(&why);
  if (!loop) {
    write_error(err, err_len, "cannot start the notification thread: " + why);
    return kRejected;
  }
  auto call = std::make_shared<Call>();
  // D-Bus carries only valid UTF-8.
  call->title = json::utf8_lossy(title ? title : "");
  call->body = json::utf8_lossy(body ? body : "");
  g_main_context_invoke(loop, show_job, new std::shared_ptr<Call>(call));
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
