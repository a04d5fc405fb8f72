/*
 * Runs tasks from any thread on one GLib context, using at most one idle source at a time. The
 * post that finds no source scheduled attaches one, and drain() removes it when it finds the queue
 * empty or closed. The mutex guards the list and the source's state but is not held while a task
 * runs.
 */
#include "app/shell/main_loop.h"

#include <utility>

namespace tessarine::shell {

MainQueue::MainQueue(GMainContext* context)
    : context_(context ? g_main_context_ref(context)
                       : g_main_context_ref(g_main_context_default())) {}

MainQueue::~MainQueue() {
  // The source holds a bare pointer to this object, so it has to be gone before the members are.
  close();
  g_main_context_unref(context_);
}

std::expected<void, std::string> MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (closed_) return std::unexpected("the main loop has ended");
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where busy sources of default priority could hold
    // the tasks back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainQueue::drain, this, nullptr);
    // Attached under the lock, so a drain() starting at once on the loop's thread waits until
    // source_ is set.
    source_ = g_source_attach(source, context_);
    g_source_unref(source);
  }
  return {};
}

gboolean MainQueue::drain(gpointer data) {
  auto* self = static_cast<MainQueue*>(data);
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(self->mu_);
      if (self->tasks_.empty() || self->closed_) {
        self->scheduled_ = false;
        self->source_ = 0;
        return G_SOURCE_REMOVE;
      }
      task = std::move(self->tasks_.front());
      self->tasks_.pop_front();
    }
    // Run without the lock, so a task may post again; this same loop then picks the new task up.
    task();
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(tasks_);
    if (source_ != 0) {
      GSource* s = g_main_context_find_source_by_id(context_, source_);
      if (s != nullptr) g_source_destroy(s);
      source_ = 0;
      scheduled_ = false;
    }
  }
  // Dropped outside the lock: a task's captures may post or answer.
}

bool MainQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace tessarine::shell
