// The system-audio tap: a record stream on the monitor source of the default
// sink, in 32-bit floats at the sink's own rate and channel count.
//
// The tap follows the default output: it watches the server's default sink
// (server change events) and, when another sink becomes the default (a
// headset plugged in), re-opens the record stream on that sink's monitor, so
// what the user hears is what is recorded. The switch leaves a short gap,
// which the track writer fills with silence from the blocks' times; each
// switch is one Info log line. When the recorded output disappears and no
// other output is the default, a Warn log line says that the system track
// is silent until one appears; the tap goes on watching and re-opens on the
// next default output.
//
// When the sound server goes away (a crash, a restart, an update), one Warn
// log line says so and the tap tries again every half second on a new
// connection, from its reconnector's watcher thread (reconnect.h); when the
// server is back it records the default output again (one Info line). The
// time between is the track writer's to fill with silence. `qz_tap_lost`
// tells whether the tap is without its server at the moment.
//
// The audio read from the server is handed on from a timer every 10 ms, all
// of it as one block. After a stall (of the server or of this process) the
// backlog arrives as dozens of small fragments within a fraction of a
// millisecond; handed on one by one, each would carry the time of the burst,
// and the track writer would take the first of them for a gap to fill with
// silence and then append the rest, so the track would run late from there
// on. As one block, its length tells how far back it reaches.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/util/log.h"
#include "qztap/linux/module.h"
#include "qztap/linux/pulse.h"
#include "qztap/linux/reconnect.h"
#include "qztap/qztap.h"

namespace tessarine::qztap {
namespace {

// Fragment size asked of the server: 20 ms of audio.
constexpr pa_usec_t kFragmentUsec = 20 * 1000;
// How often the audio read so far is handed on.
constexpr pa_usec_t kDeliverUsec = 10 * 1000;

// The rate passed with every block; kept between recordings.
std::atomic<double> g_current_rate{48000.0};
// Cleared by the first block of the process; the layout line comes once.
std::atomic<bool> g_debug_once{true};

struct Tap {
  qz_audio_callback callback = nullptr;
  void* ctx = nullptr;
  std::atomic<bool> cancel{false};
  std::unique_ptr<Pulse> pulse;
  pa_stream* stream = nullptr;
  pa_time_event* timer = nullptr;  // hands on `pending`
  // Everything below is touched only with the loop locked.
  std::vector<float> pending;  // read, not yet handed on
  std::uint32_t channels = 1;  // of `stream` and `pending`
  std::string sink;            // the output whose monitor `stream` records
  std::string failed_sink;     // its stream failed at once; not tried again
  bool stream_ready = false;   // `stream` reached READY
  bool running = false;        // the start succeeded: follow the output
  bool closing = false;        // being destroyed: callbacks do nothing
  bool checking = false;       // a look at the default sink is under way
  bool check_again = false;    // an event came while it was
  bool gone_warned = false;    // the "output gone" line was written
  bool sink_answered = false;  // the sink asked about was found
  bool subscribed = false;     // server change events are on
  bool subscribe_answered = false;
  RecordBacklog backlog;  // what `stream` has read; a stop waits on it
  // Told of a lost server by the connection's failure hook; connects again
  // (`reopen`) once the server is back. Declared last, so it is stopped
  // before the rest goes (destroy() stops it first in any case).
  Reconnector reconnect{"system audio"};
};

PathSlot<Tap> g_slot;

// Hands on every complete frame of `pending`.
void deliver(Tap* tap) {
  uint32_t channels = tap->channels ? tap->channels : 1;
  auto frames = static_cast<uint32_t>(tap->pending.size() / channels);
  if (frames == 0) return;
  std::size_t count = static_cast<std::size_t>(frames) * channels;
  if (g_debug_once.exchange(false) && tap_debug_enabled()) {
    debug_line(fmt::format("tap buffers=1 ch0={} bytes0={}", channels,
                           count * sizeof(float)));
  }
  tap->callback(tap->ctx, tap->pending.data(), frames, channels,
                g_current_rate.load(std::memory_order_relaxed));
  tap->pending.erase(tap->pending.begin(),
                     tap->pending.begin() + static_cast<std::ptrdiff_t>(count));
}

void on_read(pa_stream* s, std::size_t, void* userdata) {
  auto* tap = static_cast<Tap*>(userdata);
  const void* data = nullptr;
  std::size_t nbytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &nbytes) < 0) return;
    if (nbytes == 0) return;
    tap->backlog.read_bytes += nbytes;
    std::size_t old = tap->pending.size();
    tap->pending.resize(old + nbytes / sizeof(float));
    std::size_t bytes = (tap->pending.size() - old) * sizeof(float);
    if (data) {
      std::memcpy(tap->pending.data() + old, data, bytes);
    } else {
      std::memset(tap->pending.data() + old, 0, bytes);  // a hole: silence
    }
    pa_stream_drop(s);
  }
  if (tap->backlog.draining) pa_threaded_mainloop_signal(tap->pulse->loop(), 0);
}

void on_timer(pa_mainloop_api*, pa_time_event* e, const struct timeval*,
              void* userdata) {
  auto* tap = static_cast<Tap*>(userdata);
  // While a stop drains the stream, what it reads goes on as one block at
  // its end, so that the backlog of a stall comes as one.
  if (!tap->backlog.draining) deliver(tap);
  pa_context_rttime_restart(tap->pulse->context(), e,
                            pa_rtclock_now() + kDeliverUsec);
}

bool stream_alive(const Tap* tap) {
  if (!tap->stream) return false;
  pa_stream_state_t st = pa_stream_get_state(tap->stream);
  return st == PA_STREAM_READY || st == PA_STREAM_CREATING;
}

// Hands on what the current stream read, then disconnects it.
void close_stream(Tap* tap) {
  if (!tap->stream) return;
  deliver(tap);
  tap->pending.clear();
  pa_stream_set_read_callback(tap->stream, nullptr, nullptr);
  pa_stream_set_state_callback(tap->stream, nullptr, nullptr);
  pa_stream_disconnect(tap->stream);
  pa_stream_unref(tap->stream);
  tap->stream = nullptr;
  tap->stream_ready = false;
}

void check_default(Tap* tap);

void on_stream_state(pa_stream* s, void* userdata) {
  auto* tap = static_cast<Tap*>(userdata);
  pa_stream_state_t st = pa_stream_get_state(s);
  pa_threaded_mainloop_signal(tap->pulse->loop(), 0);
  if (s != tap->stream || !tap->running || tap->closing) return;
  if (st == PA_STREAM_READY) {
    tap->stream_ready = true;
    const pa_sample_spec* got = pa_stream_get_sample_spec(s);
    if (got && got->rate > 0) {
      g_current_rate.store(got->rate, std::memory_order_relaxed);
    }
    return;
  }
  if (st != PA_STREAM_FAILED) return;
  pa_context_state_t cs = pa_context_get_state(tap->pulse->context());
  if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED) {
    // The server is gone (the connection's failure hook took note): what
    // was read is handed on now.
    deliver(tap);
    return;
  }
  if (!tap->stream_ready) {
    // A stream opened on a new output failed at once (the output may have
    // gone meanwhile). That output is not tried again until the default
    // output changes once more.
    log::warn("qztap", "system audio: cannot record the monitor of {}: {}",
              tap->sink, tap->pulse->context_error());
    tap->failed_sink = tap->sink;
  }
  // The recorded output went away (with its monitor): follow the default.
  check_default(tap);
}

// Sets the tap's callbacks on its new `tap->stream` (in `format`) and connects
// it for recording from `monitor` in fragments of kFragmentUsec; false when
// the connect call itself fails. Called with the main loop locked.
bool connect_monitor(Tap* tap, const pa_sample_spec& format,
                     const char* monitor) {
  pa_stream_set_state_callback(tap->stream, on_stream_state, tap);
  pa_stream_set_read_callback(tap->stream, on_read, tap);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize =
      static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUsec, &format));
  // Never moved by the server: the tap itself picks the next output.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_DONT_MOVE);
  return pa_stream_connect_record(tap->stream, monitor, &attr, flags) >= 0;
}

// Opens the record stream on the monitor of `sink`; false (with a Warn log
// line) when it cannot even be created.
bool open_stream(Tap* tap, const pa_sink_info& sink) {
  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, sink.sample_spec.rate,
                               sink.sample_spec.channels};
  tap->stream = pa_stream_new(tap->pulse->context(), "system audio",
                              &sample_format, &sink.channel_map);
  if (!tap->stream) return false;
  tap->channels = sample_format.channels ? sample_format.channels : 1;
  if (!connect_monitor(tap, sample_format, sink.monitor_source_name)) {
    pa_stream_set_state_callback(tap->stream, nullptr, nullptr);
    pa_stream_set_read_callback(tap->stream, nullptr, nullptr);
    pa_stream_unref(tap->stream);
    tap->stream = nullptr;
    return false;
  }
  return true;
}

void check_done(Tap* tap) {
  tap->checking = false;
  if (tap->check_again) {
    tap->check_again = false;
    check_default(tap);
  }
}

void output_gone(Tap* tap) {
  if (stream_alive(tap)) return;  // still recording an output: keep it
  if (!tap->gone_warned) {
    tap->gone_warned = true;
    log::warn("qztap",
              "system audio: the output {} is gone and no other output is the "
              "default; the system track is silent until one appears",
              tap->sink);
  }
  close_stream(tap);
}

// The answer about the default sink: switch to its monitor when it is not
// the one recorded (or the recorded stream is gone).
void on_sink_info(pa_context* c, const pa_sink_info* i, int eol,
                  void* userdata) {
  auto* tap = static_cast<Tap*>(userdata);
  if (tap->closing) return;
  if (eol != 0 || !i) {
    // The end of the answer. Nothing found: the default output vanished
    // between the two questions.
    if (!tap->sink_answered) output_gone(tap);
    check_done(tap);
    return;
  }
  tap->sink_answered = true;
  std::string name = i->name ? i->name : "";
  if (name == tap->sink && stream_alive(tap)) return;
  if (name == tap->failed_sink) {
    close_stream(tap);  // its failure was logged
    return;
  }
  if (!i->monitor_source_name || !*i->monitor_source_name) {
    log::warn("qztap", "system audio: output device has no monitor source: {}",
              name);
    return;
  }
  std::string old = tap->sink;
  close_stream(tap);
  tap->sink = name;
  tap->gone_warned = false;
  g_current_rate.store(i->sample_spec.rate, std::memory_order_relaxed);
  if (!open_stream(tap, *i)) {
    log::warn("qztap", "system audio: cannot record the monitor of {}: {}",
              name, pulse_error(pa_context_errno(c)));
    return;
  }
  log::info("qztap",
            "system audio: the default output is now {} (was {}); recording "
            "its monitor {}",
            name, old, i->monitor_source_name);
}

void on_server_info(pa_context* c, const pa_server_info* i, void* userdata) {
  auto* tap = static_cast<Tap*>(userdata);
  if (tap->closing) return;
  std::string def = (i && i->default_sink_name) ? i->default_sink_name : "";
  if (def.empty()) {
    output_gone(tap);
    check_done(tap);
    return;
  }
  if (def == tap->sink && stream_alive(tap)) {
    check_done(tap);
    return;
  }
  tap->sink_answered = false;
  pa_operation* op =
      pa_context_get_sink_info_by_name(c, def.c_str(), on_sink_info, tap);
  if (!op) {
    check_done(tap);
    return;
  }
  pa_operation_unref(op);
}

// Asks which sink is the default now; one question at a time, an event
// during it asks again afterwards.
void check_default(Tap* tap) {
  if (tap->closing || !tap->running) return;
  if (tap->checking) {
    tap->check_again = true;
    return;
  }
  tap->checking = true;
  pa_operation* op =
      pa_context_get_server_info(tap->pulse->context(), on_server_info, tap);
  if (!op) {
    tap->checking = false;
    return;
  }
  pa_operation_unref(op);
}

void on_event(pa_context*, pa_subscription_event_type_t type, uint32_t,
              void* userdata) {
  auto* tap = static_cast<Tap*>(userdata);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) ==
      PA_SUBSCRIPTION_EVENT_SERVER) {
    tap->failed_sink.clear();
    check_default(tap);
  }
}

void on_subscribed(pa_context*, int success, void* userdata) {
  auto* tap = static_cast<Tap*>(userdata);
  tap->subscribed = success != 0;
  tap->subscribe_answered = true;
  pa_threaded_mainloop_signal(tap->pulse->loop(), 0);
}

// Ends the stream and the connection; afterwards no callback runs and the
// per-connection state is as before a start.
void teardown(Tap* tap) {
  if (tap->pulse) {
    pa_threaded_mainloop_lock(tap->pulse->loop());
    tap->closing = true;
    tap->pulse->set_failure_hook(nullptr);
    pa_context_set_subscribe_callback(tap->pulse->context(), nullptr, nullptr);
    if (tap->timer) {
      pa_threaded_mainloop_get_api(tap->pulse->loop())->time_free(tap->timer);
      tap->timer = nullptr;
    }
    if (tap->stream) {
      pa_stream_set_read_callback(tap->stream, nullptr, nullptr);
      pa_stream_set_state_callback(tap->stream, nullptr, nullptr);
      pa_stream_disconnect(tap->stream);
      pa_stream_unref(tap->stream);
      tap->stream = nullptr;
    }
    pa_threaded_mainloop_unlock(tap->pulse->loop());
  }
  tap->pulse.reset();  // joins the loop thread
  tap->pending.clear();
  tap->stream_ready = false;
  tap->running = false;
  tap->closing = false;
  tap->checking = false;
  tap->check_again = false;
  tap->gone_warned = false;
  tap->sink_answered = false;
  tap->subscribed = false;
  tap->subscribe_answered = false;
  tap->failed_sink.clear();
}

// Reads what the server holds for the stream at this moment (the audio it
// recorded while this process did not read: after a stall, seconds of it)
// and hands it on with the rest of `pending`, waiting at most a second
// for the server.
void drain(Tap* tap) {
  if (!tap->pulse) return;
  pa_threaded_mainloop_lock(tap->pulse->loop());
  if (tap->stream && pa_stream_get_state(tap->stream) == PA_STREAM_READY) {
    std::string why =
        drain_record_stream(*tap->pulse, tap->stream, tap->backlog);
    if (!why.empty()) {
      log::warn("qztap",
                "system audio: the stop did not get all the audio the "
                "sound server held ({})",
                why);
    }
  }
  deliver(tap);
  pa_threaded_mainloop_unlock(tap->pulse->loop());
}

void destroy(std::unique_ptr<Tap> tap) {
  if (!tap) return;
  tap->cancel.store(true);  // a reconnection under way gives up
  tap->reconnect.stop();
  tap->cancel.store(false);  // nothing else waits on it now: the drain may
  drain(tap.get());
  teardown(tap.get());
}

// Connects and starts recording the default output; empty on success, else
// why not, with `*unreachable` set when the connect itself failed.
std::string start(Tap* tap, bool* unreachable) {
  auto pulse = Pulse::connect(kClientName, &tap->cancel);
  if (!pulse) {
    *unreachable = true;
    return "cannot connect to the sound server: " + pulse.error();
  }
  tap->backlog.read_bytes = 0;
  tap->pulse = std::move(*pulse);
  Pulse& p = *tap->pulse;

  auto defaults = p.defaults();
  if (!defaults) return "cannot read sound server info: " + defaults.error();
  if (defaults->default_sink.empty()) {
    return "no default output device: the sound server names none";
  }
  auto sink = p.sink(defaults->default_sink);
  if (!sink) return "no default output device: " + sink.error();
  if (sink->monitor_source.empty()) {
    return "output device has no monitor source: " + sink->name;
  }

  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, sink->sample_format.rate,
                               sink->sample_format.channels};
  if (tap_debug_enabled()) {
    debug_line(fmt::format(
        "tap asbd rate={} ch={} bits=32 flags={} bpf={}",
        rate_text(sample_format.rate), sample_format.channels,
        static_cast<int>(sample_format.format), pa_frame_size(&sample_format)));
  }
  g_current_rate.store(sample_format.rate, std::memory_order_relaxed);

  pa_threaded_mainloop_lock(p.loop());
  tap->stream =
      pa_stream_new(p.context(), "system audio", &sample_format, &sink->map);
  if (!tap->stream) {
    std::string why = p.context_error();
    pa_threaded_mainloop_unlock(p.loop());
    return "cannot create record stream: " + why;
  }
  std::string why;
  if (!connect_monitor(tap, sample_format, sink->monitor_source.c_str())) {
    why = p.context_error();
  } else {
    why = p.wait_locked([&] {
      pa_stream_state_t st = pa_stream_get_state(tap->stream);
      return st == PA_STREAM_READY || st == PA_STREAM_FAILED ||
             st == PA_STREAM_TERMINATED;
    });
    if (why.empty() && pa_stream_get_state(tap->stream) != PA_STREAM_READY) {
      why = p.context_error();
    }
  }
  double actual = 0;
  if (why.empty()) {
    tap->stream_ready = true;
    tap->sink = sink->name;
    const pa_sample_spec* got = pa_stream_get_sample_spec(tap->stream);
    actual = got ? got->rate : 0;
    tap->channels = got && got->channels ? got->channels : 1;
    tap->pending.reserve(static_cast<std::size_t>(got ? got->rate : 48000) *
                         (got ? got->channels : 2) / 10);
    tap->timer = pa_context_rttime_new(
        p.context(), pa_rtclock_now() + kDeliverUsec, on_timer, tap);
    if (!tap->timer) why = p.context_error();
  }
  if (why.empty()) {
    // Follow the default output from here on.
    pa_context_set_subscribe_callback(p.context(), on_event, tap);
    pa_operation* op = pa_context_subscribe(
        p.context(), PA_SUBSCRIPTION_MASK_SERVER, on_subscribed, tap);
    if (!op) {
      why = p.context_error();
    } else {
      why = p.wait_locked([&] { return tap->subscribe_answered; });
      if (!why.empty()) pa_operation_cancel(op);
      pa_operation_unref(op);
      if (why.empty() && !tap->subscribed) why = p.context_error();
    }
    if (!why.empty()) why = "cannot watch the default output: " + why;
  }
  if (why.empty()) {
    tap->running = true;
    // The default may have changed before the events were on.
    check_default(tap);
    p.set_failure_hook([tap] {
      std::string why = tap->pulse->context_error();
      log::warn("qztap",
                "system audio: lost the sound server ({}); recording again "
                "when it is back",
                why);
      tap->reconnect.lose(std::move(why));
    });
  }
  pa_threaded_mainloop_unlock(p.loop());
  if (why.starts_with("cannot watch")) return why;
  if (!why.empty()) return "cannot connect record stream: " + why;
  if (actual > 0) {
    g_current_rate.store(actual, std::memory_order_relaxed);
    if (tap_debug_enabled()) {
      debug_line("tap nominal rate=" + rate_text(actual));
    }
  }
  return {};
}

// The reconnector's reopen for a running tap: records the default output
// on a new connection; the output recorded, else why not.
std::expected<std::string, std::string> reopen(Tap* tap) {
  teardown(tap);
  bool unreachable = false;
  std::string why = start(tap, &unreachable);
  if (!why.empty()) return std::unexpected(why);
  pa_threaded_mainloop_lock(tap->pulse->loop());
  std::string sink = tap->sink;
  pa_threaded_mainloop_unlock(tap->pulse->loop());
  return sink;
}

}  // namespace

bool tap_starting() { return g_slot.starting(); }

}  // namespace tessarine::qztap

using namespace tessarine::qztap;

extern "C" int32_t qz_tap_start(qz_audio_callback callback, void* ctx,
                                char* err, int32_t err_len) {
  if (!callback) {
    write_error(err, err_len, "no audio callback given");
    return -1;
  }
  auto tap = std::make_unique<Tap>();
  tap->callback = callback;
  tap->ctx = ctx;
  if (!g_slot.begin(tap.get())) {
    write_error(err, err_len, "the system-audio tap is already running");
    return -1;
  }
  bool unreachable = false;
  std::string why = start(tap.get(), &unreachable);
  if (unreachable && !tap->cancel.load()) {
    // No server to be reached (stopped, swapped out, so busy that it turns
    // new clients away, or not started yet): the tap starts without it, and
    // its watcher connects once the server answers.
    tessarine::log::warn(
        "qztap", "system audio: {}; recording when the sound server answers",
        why);
    teardown(tap.get());
    tap->reconnect.lose(std::exchange(why, {}));
  }
  if (why.empty()) {
    Tap* running = tap.get();
    auto watching = tap->reconnect.start([running] { return reopen(running); });
    if (!watching) why = watching.error();
  }
  if (g_slot.finish(tap, why,
                    "the system-audio tap was stopped while it started")) {
    return 0;
  }
  destroy(std::move(tap));
  write_error(err, err_len, why);
  return -1;
}

// A start still under way is told to give up; it cleans up after itself and
// this stop does not wait for it.
extern "C" void qz_tap_stop(void) { destroy(g_slot.take()); }

extern "C" int32_t qz_tap_lost(char* err, int32_t err_len) {
  return g_slot.with_running([&](Tap& tap) {
    auto why = tap.reconnect.lost();
    if (!why) return 0;
    write_error(err, err_len, *why);
    return 1;
  });
}
