// The GLib main loop seen from other threads: tasks posted in order, and the
// end of the loop after which nothing more is posted.
//
// Thread-safety: every member may be called from any thread.
#ifndef TESSARINE_APP_SHELL_MAIN_LOOP_H_
#define TESSARINE_APP_SHELL_MAIN_LOOP_H_

#include <glib.h>

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

namespace tessarine::shell {

class MainQueue {
 public:
  // Posts to `context` (the default main context when null).
  explicit MainQueue(GMainContext* context = nullptr);
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs `task` on the context's thread after every task posted before it
  // (one queue, drained in order by one idle source). Error text once `close`
  // has been called.
  std::expected<void, std::string> post(std::function<void()> task);

  // Refuses every later post and drops the tasks not yet run.
  void close();
  bool closed() const;

 private:
  static gboolean drain(gpointer self);

  GMainContext* context_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  bool scheduled_ = false;                   // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
  guint source_ = 0;                         // guarded by mu_
};

}  // namespace tessarine::shell

#endif  // TESSARINE_APP_SHELL_MAIN_LOOP_H_
