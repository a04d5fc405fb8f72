/*
 * Turns the asynchronous PulseAudio client API into calls that block for a bounded time. A query
 * keeps its state on the caller's stack, starts an operation through run_locked, and sleeps in
 * wait_locked until a callback on the loop thread has copied the answer, set `done` and signalled
 * the loop. Between sleeps check_locked looks for a failed context, the cancel flag and the
 * deadline, and a ticker makes sure sleepers wake to look. The loop lock guards what the two
 * threads share. The drains at the end use the same kind of wait, or a loop run by the caller, to
 * read out what the server still holds for a record stream.
 */
#include "qztap/linux/pulse.h"

#include <sys/time.h>

#include <set>
#include <string_view>
#include <utility>

namespace tessarine::qztap {
namespace {

// Atomic because it is read and set without a loop lock. A wait turns it into a deadline when it
// begins, so a change does not move waits already under way.
std::atomic<std::int64_t> g_timeout_ms{5000};

// Wakes every waiter of the loop 20 times a second, so that waits notice
// their deadline and the cancel flag without any event from the server.
constexpr pa_usec_t kTickUsec = 50 * 1000;

void on_tick(pa_mainloop_api*, pa_time_event*, const struct timeval*,
             void* userdata) {
  static_cast<Pulse*>(userdata)->on_tick_locked();
}

void on_context_state(pa_context*, void* userdata) {
  static_cast<Pulse*>(userdata)->on_state_locked();
}

std::string text_or_empty(const char* s) { return s ? std::string(s) : ""; }

// Copies the fields out because the library's struct is valid only during the callback that
// receives it.
SourceInfo source_from(const pa_source_info* i) {
  SourceInfo s;
  s.name = text_or_empty(i->name);
  s.description = text_or_empty(i->description);
  s.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  s.sample_format = i->sample_spec;
  s.map = i->channel_map;
  s.props = props_of(i->proplist);
  return s;
}

// State shared between a query and its callbacks.
template <class T>
struct Query {
  pa_threaded_mainloop* loop;
  // Written by the callback and read by the waiter, both with the loop locked, so a plain bool is
  // enough.
  bool done = false;
  // Tells an answer with no entry from one whose entry has empty fields.
  bool found = false;
  T value{};
};

}  // namespace

std::chrono::milliseconds server_timeout() {
  return std::chrono::milliseconds(g_timeout_ms.load());
}

void set_server_timeout(std::chrono::milliseconds timeout) {
  g_timeout_ms.store(timeout.count());
}

std::string pulse_error(int code) { return text_or_empty(pa_strerror(code)); }

Props props_of(const pa_proplist* list) {
  Props out;
  if (!list) return out;
  // pa_proplist_iterate keeps its place here and has to start from null.
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    const char* value = pa_proplist_gets(list, key);
    if (value) out.emplace(key, value);  // binary values have no text form
  }
  return out;
}

// Builds the connection step by step inside `p`, so an early return leaves the cleanup to ~Pulse,
// which checks which parts exist.
std::expected<std::unique_ptr<Pulse>, std::string> Pulse::connect(
    const char* app_name, const std::atomic<bool>* cancel) {
  std::unique_ptr<Pulse> p(new Pulse());
  p->cancel_ = cancel;
  p->loop_ = pa_threaded_mainloop_new();
  if (!p->loop_) return std::unexpected(pulse_error(PA_ERR_INTERNAL));
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(p->loop_);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, app_name);
  p->context_ = pa_context_new_with_proplist(api, app_name, props);
  pa_proplist_free(props);
  if (!p->context_) return std::unexpected(pulse_error(PA_ERR_INTERNAL));
  pa_context_set_state_callback(p->context_, on_context_state, p.get());
  // Only begins connecting; the outcome arrives through the state callback, which is why that is
  // set first. No lock is needed yet, as the loop thread has not started.
  if (pa_context_connect(p->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    return std::unexpected(p->context_error());
  }
  // Held across the start, so the loop thread dispatches nothing until wait_locked gives up the
  // lock by sleeping.
  pa_threaded_mainloop_lock(p->loop_);
  p->ticker_ = pa_context_rttime_new(p->context_, pa_rtclock_now() + kTickUsec,
                                     on_tick, p.get());
  p->ticking_ = p->ticker_ != nullptr;
  if (pa_threaded_mainloop_start(p->loop_) < 0) {
    // Released before returning, because the return destroys `p` and with it the loop that owns
    // the lock.
    pa_threaded_mainloop_unlock(p->loop_);
    return std::unexpected(pulse_error(PA_ERR_INTERNAL));
  }
  p->started_ = true;
  std::string why = p->wait_locked(
      [&] { return pa_context_get_state(p->context_) == PA_CONTEXT_READY; });
  // Has to come before a failed return: ~Pulse stops the loop by joining its thread, which could
  // not finish while this thread held the lock.
  pa_threaded_mainloop_unlock(p->loop_);
  if (!why.empty()) return std::unexpected(why);
  return p;
}

// The order matters. Stopping the thread first means nothing else touches the context, so the rest
// runs without the lock. The ticker and the context go before the loop whose API they use.
Pulse::~Pulse() {
  if (loop_ && started_) pa_threaded_mainloop_stop(loop_);
  if (ticker_) {
    pa_threaded_mainloop_get_api(loop_)->time_free(ticker_);
  }
  if (context_) {
    // Disconnecting moves the context to TERMINATED; with the callback still set, an ordinary
    // close would run the failure hook.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

void Pulse::on_state_locked() {
  pa_threaded_mainloop_signal(loop_, 0);
  pa_context_state_t st = pa_context_get_state(context_);
  if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) &&
      failure_hook_) {
    // Taken out and cleared before the call, so a later state change cannot run it again and the
    // hook may set a new one. The explicit null is needed because a moved-from std::function need
    // not be empty.
    auto hook = std::move(failure_hook_);
    failure_hook_ = nullptr;
    hook();
  }
}

// A time event fires once per arming, so it is armed again here for as long as someone waits. A
// cancel flag raised 10 ms after a tick is noticed about 40 ms later, at the next one.
void Pulse::on_tick_locked() {
  pa_threaded_mainloop_signal(loop_, 0);
  if (waiters_ > 0) {
    pa_context_rttime_restart(context_, ticker_, pa_rtclock_now() + kTickUsec);
  } else {
    // Lets tick_locked arm the timer again when the next wait begins.
    ticking_ = false;
  }
}

void Pulse::tick_locked() {
  // Restarting an armed timer would push its next tick back.
  if (ticking_ || !ticker_) return;
  pa_context_rttime_restart(context_, ticker_, pa_rtclock_now() + kTickUsec);
  ticking_ = true;
}

std::string Pulse::context_error() const {
  int code = pa_context_errno(context_);
  // Callers show this text as the reason for a failure, so "no error" must not come out of it.
  return pulse_error(code == PA_OK ? PA_ERR_UNKNOWN : code);
}

// The order decides which reason is reported: a broken connection wins over a cancel, and a cancel
// over a timeout. wait_locked tests `done()` first, so an answer that is already there counts even
// after the deadline.
std::string Pulse::check_locked(
    std::chrono::steady_clock::time_point deadline) const {
  pa_context_state_t st = pa_context_get_state(context_);
  if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) {
    return context_error();
  }
  if (cancel_ && cancel_->load()) return "cancelled";
  if (std::chrono::steady_clock::now() >= deadline) {
    return pulse_error(PA_ERR_TIMEOUT);
  }
  return {};
}

// Starts the operation and waits under one hold of the lock, which is given up only while
// sleeping, so the callback cannot slip in between the start and the wait.
template <class Start>
std::string Pulse::run_locked(Start start, bool* done) {
  pa_threaded_mainloop_lock(loop_);
  pa_operation* op = start();
  std::string why;
  if (!op) {
    // No operation means no callback will come, so waiting would only run into the limit.
    why = context_error();
  } else {
    why = wait_locked([&] { return *done; });
    // The callback's userdata is on the caller's stack. Cancelling while still locked keeps a late
    // answer from writing there after the caller has returned.
    if (!why.empty()) pa_operation_cancel(op);
    // Drops only this reference; it does not stop an operation that is still running.
    pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(loop_);
  return why;
}

std::expected<ServerDefaults, std::string> Pulse::defaults() {
  Query<ServerDefaults> q{loop_};
  auto cb = [](pa_context*, const pa_server_info* i, void* u) {
    auto* q = static_cast<Query<ServerDefaults>*>(u);
    if (i) {
      q->value.default_sink = text_or_empty(i->default_sink_name);
      q->value.default_source = text_or_empty(i->default_source_name);
    }
    // Set for a null answer too, which leaves both names empty; otherwise the wait would last
    // until its limit.
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  std::string why = run_locked(
      [&] { return pa_context_get_server_info(context_, cb, &q); }, &q.done);
  if (!why.empty()) return std::unexpected(why);
  return q.value;
}

std::expected<SinkInfo, std::string> Pulse::sink(const std::string& name) {
  Query<SinkInfo> q{loop_};
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* u) {
    auto* q = static_cast<Query<SinkInfo>*>(u);
    // The server sends the entry with `eol` 0 and then a closing call with `eol` non-zero,
    // negative on an error. Only the closing call sets `done`.
    if (eol == 0 && i) {
      q->found = true;
      q->value.name = text_or_empty(i->name);
      q->value.monitor_source = text_or_empty(i->monitor_source_name);
      q->value.sample_format = i->sample_spec;
      q->value.map = i->channel_map;
      return;
    }
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  std::string why = run_locked(
      [&] {
        return pa_context_get_sink_info_by_name(context_, name.c_str(), cb, &q);
      },
      &q.done);
  if (!why.empty()) return std::unexpected(why);
  // An unknown name gives a closing call without an entry, so the wait itself succeeds and `found`
  // has to be checked.
  if (!q.found) return std::unexpected(pulse_error(PA_ERR_NOENTITY));
  return q.value;
}

std::expected<SourceInfo, std::string> Pulse::source(const std::string& name) {
  Query<SourceInfo> q{loop_};
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
    auto* q = static_cast<Query<SourceInfo>*>(u);
    if (eol == 0 && i) {
      q->found = true;
      q->value = source_from(i);
      return;
    }
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  std::string why = run_locked(
      [&] {
        return pa_context_get_source_info_by_name(context_, name.c_str(), cb,
                                                  &q);
      },
      &q.done);
  if (!why.empty()) return std::unexpected(why);
  if (!q.found) return std::unexpected(pulse_error(PA_ERR_NOENTITY));
  return q.value;
}

std::expected<std::vector<SourceInfo>, std::string> Pulse::sources() {
  Query<std::vector<SourceInfo>> q{loop_};
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
    auto* q = static_cast<Query<std::vector<SourceInfo>>*>(u);
    if (eol == 0 && i) {
      q->value.push_back(source_from(i));
      return;
    }
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  std::string why = run_locked(
      [&] { return pa_context_get_source_info_list(context_, cb, &q); },
      &q.done);
  if (!why.empty()) return std::unexpected(why);
  // A member of a local is not moved by a plain return, so the move is spelled out.
  return std::move(q.value);
}

// Makes two to four queries one after another, each with its own time limit: at the default 5 s a
// slow server can hold the caller for nearly 20 s. One failed query fails the whole call. The
// answers are not one snapshot, since streams, sources and clients may come and go between them.
std::expected<std::vector<StreamInfo>, std::string> Pulse::streams() {
  // Each stream with the index of its client and, for recording streams, of
  // its source.
  struct Found {
    StreamInfo info;
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t source = PA_INVALID_INDEX;
  };
  using Streams = Query<std::vector<Found>>;
  Streams outputs{loop_};
  auto out_cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* u) {
    auto* q = static_cast<Streams*>(u);
    if (eol == 0 && i) {
      // StreamInfo is filled by position, so this depends on the order of its fields. `source`
      // keeps its invalid default for a playing stream.
      q->value.push_back(
          Found{StreamInfo{false, i->client != PA_INVALID_INDEX, i->corked != 0,
                           props_of(i->proplist)},
                i->client});
      return;
    }
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  std::string why = run_locked(
      [&] {
        return pa_context_get_sink_input_info_list(context_, out_cb, &outputs);
      },
      &outputs.done);
  if (!why.empty()) return std::unexpected(why);

  // A fresh Query is needed because `outputs.done` is already true and would end the next wait at
  // once.
  Streams inputs{loop_};
  auto in_cb = [](pa_context*, const pa_source_output_info* i, int eol,
                  void* u) {
    auto* q = static_cast<Streams*>(u);
    if (eol == 0 && i) {
      Found f{StreamInfo{true, i->client != PA_INVALID_INDEX, i->corked != 0,
                         props_of(i->proplist)},
              i->client, i->source};
      auto flag = f.info.props.find("stream.monitor");
      // One sign is enough: a stream at 25 Hz is a meter by its rate alone, while one at 16000 Hz
      // is a meter only if resampled with "peaks" or marked with exactly "true". The method may be
      // null, so it is tested before the comparison.
      f.info.level_meter =
          (i->resample_method &&
           std::string_view(i->resample_method) == "peaks") ||
          i->sample_spec.rate < kMeterRateBelow ||
          (flag != f.info.props.end() && flag->second == "true");
      q->value.push_back(std::move(f));
      return;
    }
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  why = run_locked(
      [&] {
        return pa_context_get_source_output_info_list(context_, in_cb, &inputs);
      },
      &inputs.done);
  if (!why.empty()) return std::unexpected(why);

  if (!inputs.value.empty()) {
    // Which sources are monitors of an output, by index.
    Query<std::set<std::uint32_t>> monitors{loop_};
    auto mon_cb = [](pa_context*, const pa_source_info* i, int eol, void* u) {
      auto* q = static_cast<Query<std::set<std::uint32_t>>*>(u);
      if (eol == 0 && i) {
        if (i->monitor_of_sink != PA_INVALID_INDEX) q->value.insert(i->index);
        return;
      }
      q->done = true;
      pa_threaded_mainloop_signal(q->loop, 0);
    };
    why = run_locked(
        [&] {
          return pa_context_get_source_info_list(context_, mon_cb, &monitors);
        },
        &monitors.done);
    if (!why.empty()) return std::unexpected(why);
    // A source that went away before this query is not in the set, so its stream gets false.
    for (auto& f : inputs.value)
      f.info.on_monitor = monitors.value.contains(f.source);
  }

  std::vector<Found> all = std::move(outputs.value);
  // Empties the entries of `inputs`, so `on_monitor` has to be filled in before this.
  for (auto& f : inputs.value) all.push_back(std::move(f));

  bool need_clients = false;
  for (const auto& f : all) {
    // A single stream that has a client but no process id of its own is enough to ask for the
    // clients.
    need_clients = need_clients ||
                   (f.client != PA_INVALID_INDEX &&
                    !f.info.props.contains(PA_PROP_APPLICATION_PROCESS_ID));
  }
  if (need_clients) {
    using Clients = Query<std::map<std::uint32_t, Props>>;
    Clients clients{loop_};
    auto client_cb = [](pa_context*, const pa_client_info* i, int eol,
                        void* u) {
      auto* q = static_cast<Clients*>(u);
      if (eol == 0 && i) {
        q->value.emplace(i->index, props_of(i->proplist));
        return;
      }
      q->done = true;
      pa_threaded_mainloop_signal(q->loop, 0);
    };
    why = run_locked(
        [&] {
          return pa_context_get_client_info_list(context_, client_cb, &clients);
        },
        &clients.done);
    if (!why.empty()) return std::unexpected(why);
    for (auto& f : all) {
      if (f.info.props.contains(PA_PROP_APPLICATION_PROCESS_ID)) continue;
      auto it = clients.value.find(f.client);
      // Copied, not moved, because several streams may belong to one client. A stream without a
      // client, or whose client has gone, keeps empty properties.
      if (it != clients.value.end()) f.info.client_props = it->second;
    }
  }

  std::vector<StreamInfo> out;
  out.reserve(all.size());
  for (auto& f : all) out.push_back(std::move(f.info));
  return out;
}

namespace {

// How long a drain waits for the audio that the server still holds.
constexpr std::chrono::milliseconds kDrainLimit{1000};

// One drain's question to the server, on the draining caller's stack: the
// operation is cancelled before the caller returns unless it was answered.
struct DrainAsk {
  RecordBacklog* backlog;
  pa_threaded_mainloop* loop;  // signalled on the answer; null: a plain loop
  bool answered = false;
  // Left at 0 when the server's answer is unusable, so the second wait in drain_on ends at once.
  std::uint64_t drain_to = 0;  // `read_bytes` once the backlog is read
};

void on_drain_timing(pa_stream* s, int success, void* userdata) {
  auto* ask = static_cast<DrainAsk*>(userdata);
  const pa_timing_info* t = success ? pa_stream_get_timing_info(s) : nullptr;
  // The server's write index is all it recorded for the stream; the read
  // index (as the client library corrects it) is what was read here.
  if (t && !t->read_index_corrupt && !t->write_index_corrupt &&
      t->write_index > t->read_index) {
    ask->drain_to = ask->backlog->read_bytes +
                    static_cast<std::uint64_t>(t->write_index - t->read_index);
  }
  // Set on failure too, so that the waiter does not sit out its limit.
  ask->answered = true;
  if (ask->loop != nullptr) pa_threaded_mainloop_signal(ask->loop, 0);
}

// Both drains: asks the server how much it holds, then runs the loop until
// that is read. `loop` is the threaded loop to signal, or null.
std::string drain_on(pa_stream* stream, RecordBacklog& backlog,
                     pa_threaded_mainloop* loop, const RunLoopUntil& run) {
  // One deadline covers both waits: if the answer takes 200 ms, about 800 ms are left for the
  // reading.
  auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  DrainAsk ask{&backlog, loop};
  // Raised before the question, so the read callback already signals for audio that arrives while
  // the answer is pending.
  backlog.draining = true;
  std::string why;
  pa_operation* op =
      pa_stream_update_timing_info(stream, on_drain_timing, &ask);
  if (op) {
    why = run([&] { return ask.answered; }, deadline);
    // `ask` is on this stack frame, so a late answer must not reach it.
    if (!why.empty()) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (why.empty()) {
      why = run(
          [&] {
            // A stream that stops being ready will deliver no more, so the wait ends there with an
            // empty text, as if drained.
            return backlog.read_bytes >= ask.drain_to ||
                   pa_stream_get_state(stream) != PA_STREAM_READY;
          },
          deadline);
    }
  }
  backlog.draining = false;
  return why;
}

}  // namespace

// Waits through wait_locked with the drain's own deadline, so a failed context or the cancel flag
// still ends it early.
std::string drain_record_stream(Pulse& p, pa_stream* stream,
                                RecordBacklog& backlog) {
  return drain_on(stream, backlog, p.loop(),
                  [&p](const std::function<bool()>& done,
                       std::chrono::steady_clock::time_point deadline) {
                    return p.wait_locked(done, deadline);
                  });
}

std::string drain_record_stream(pa_stream* stream, RecordBacklog& backlog,
                                const RunLoopUntil& run) {
  // No loop to signal: `run` turns the loop on this same thread, so no other thread sleeps on the
  // answer.
  return drain_on(stream, backlog, nullptr, run);
}

}  // namespace tessarine::qztap
