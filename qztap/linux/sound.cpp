#include "qztap/sound.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <expected>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/util/log.h"
#include "qztap/linux/module.h"
#include "qztap/linux/pulse.h"
#include "qztap/linux/reconnect.h"

namespace tessarine::qztap {
namespace {

// How often the audio read so far is handed to the data callback. After a
// stall the server's backlog arrives as many small fragments at once; handed
// on together they form one block whose length tells how far back it
// reaches, instead of many blocks that all look as if just recorded.
constexpr pa_usec_t kDeliverUsec = 10 * 1000;

StreamConfig config_of(const pa_sample_spec& ss) {
  StreamConfig c;
  c.channels = ss.channels;
  c.rate = ss.rate;
  c.format = (ss.format == PA_SAMPLE_S16LE || ss.format == PA_SAMPLE_S16BE)
                 ? SampleFormat::I16
                 : SampleFormat::F32;
  return c;
}

Device device_of(SourceInfo s) {
  Device d;
  d.name = std::move(s.name);
  d.description = std::move(s.description);
  d.is_monitor = s.is_monitor;
  d.default_config = config_of(s.sample_format);
  d.props = std::move(s.props);
  return d;
}

std::expected<std::unique_ptr<Pulse>, std::string> connect() {
  return Pulse::connect(kClientName);
}

// Name, description and properties of one sink.
std::expected<Device, std::string> sink_device(Pulse& pulse,
                                               const std::string& name) {
  struct Q {
    pa_threaded_mainloop* loop;
    bool done = false;
    bool found = false;
    Device d;
  } q{pulse.loop()};
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* u) {
    auto* q = static_cast<Q*>(u);
    if (eol == 0 && i != nullptr) {
      q->found = true;
      q->d.name = i->name ? i->name : "";
      q->d.description = i->description ? i->description : "";
      q->d.default_config = config_of(i->sample_spec);
      q->d.props = props_of(i->proplist);
      return;
    }
    q->done = true;
    pa_threaded_mainloop_signal(q->loop, 0);
  };
  pa_threaded_mainloop_lock(pulse.loop());
  pa_operation* op =
      pa_context_get_sink_info_by_name(pulse.context(), name.c_str(), cb, &q);
  std::string why =
      op ? pulse.wait_locked([&] { return q.done; }) : pulse.context_error();
  if (op) {
    if (!why.empty()) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  pa_threaded_mainloop_unlock(pulse.loop());
  if (!why.empty()) return std::unexpected(why);
  if (!q.found) return std::unexpected(pulse_error(PA_ERR_NOENTITY));
  return std::move(q.d);
}

}  // namespace

std::expected<std::vector<Device>, std::string> input_devices() {
  auto pulse = connect();
  if (!pulse) return std::unexpected(pulse.error());
  auto sources = (*pulse)->sources();
  if (!sources) return std::unexpected(sources.error());
  std::vector<Device> out;
  for (auto& s : *sources)
    if (!s.is_monitor) out.push_back(device_of(std::move(s)));
  return out;
}

std::expected<std::optional<Device>, std::string> default_input() {
  auto pulse = connect();
  if (!pulse) return std::unexpected(pulse.error());
  auto defaults = (*pulse)->defaults();
  if (!defaults) return std::unexpected(defaults.error());
  if (defaults->default_source.empty()) return std::nullopt;
  auto source = (*pulse)->source(defaults->default_source);
  if (!source) return std::unexpected(source.error());
  if (source->is_monitor) return std::nullopt;
  return device_of(std::move(*source));
}

std::expected<std::optional<Device>, std::string> default_output() {
  auto pulse = connect();
  if (!pulse) return std::unexpected(pulse.error());
  auto defaults = (*pulse)->defaults();
  if (!defaults) return std::unexpected(defaults.error());
  if (defaults->default_sink.empty()) return std::nullopt;
  auto sink = sink_device(**pulse, defaults->default_sink);
  if (!sink) return std::unexpected(sink.error());
  return std::move(*sink);
}

struct InputStream::Impl {
  // Set at build, then read-only.
  std::string device;
  pa_sample_spec ss{};
  DataCallback data;
  ErrorCallback error;
  std::size_t frame_bytes = 1;
  std::atomic<bool> cancel{false};  // the stream is being destroyed

  // The connection and its stream: replaced by the reconnector's watcher
  // after a loss of the server, with `conn_mu` held (play and pause take it
  // too). The fields below `conn_mu` are touched on the loop thread or with
  // the loop locked.
  std::mutex conn_mu;
  std::unique_ptr<Pulse> pulse;
  pa_stream* stream = nullptr;
  std::string source;  // what `stream` records: `device` or the default
  std::vector<std::uint8_t> pending;  // read, not yet handed on
  pa_time_event* timer = nullptr;     // hands on `pending`
  bool failed = false;
  bool cork_done = false;
  bool playing = false;   // the caller's last play() succeeded
  RecordBacklog backlog;  // what `stream` has read; `drain` waits on it

  // Told of a lost server by the connection's failure hook; opens the
  // stream again (`reopen`) once the server is back.
  Reconnector reconnect{"microphone"};

  ~Impl() {
    cancel.store(true);  // a connect under way gives up
    reconnect.stop();
    teardown();
  }

  // Ends the stream and the connection; no callback runs afterwards.
  // Called with `conn_mu` held or when nobody else uses the stream.
  void teardown() {
    if (pulse && stream != nullptr) {
      pa_threaded_mainloop_lock(pulse->loop());
      pulse->set_failure_hook(nullptr);
      if (timer != nullptr)
        pa_threaded_mainloop_get_api(pulse->loop())->time_free(timer);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      pa_threaded_mainloop_unlock(pulse->loop());
    }
    timer = nullptr;
    stream = nullptr;
    pulse.reset();  // stops the event thread
    pending.clear();
    failed = false;
  }

  // The source to record: `device`, or with no name the server's default
  // input as the server names it now. Empty on failure, with `*why` set.
  std::string source_name(Pulse& p, std::string* why) {
    if (!device.empty()) return device;
    auto defaults = p.defaults();
    if (!defaults) {
      *why = defaults.error();
      return {};
    }
    auto source = p.source(defaults->default_source);
    if (!source) {
      *why = source.error();
    } else if (source->is_monitor) {
      *why = "no input device (microphone)";
    } else {
      return source->name;
    }
    return {};
  }

  // Connects and opens the record stream on the source, corked; empty on
  // success, else the error, with `*unreachable` set when the connect
  // itself failed. Called with `conn_mu` held and nothing open.
  std::string open(bool* unreachable = nullptr) {
    auto connected = Pulse::connect(kClientName, &cancel);
    if (!connected) {
      if (unreachable) *unreachable = true;
      return connected.error();
    }
    pulse = std::move(*connected);
    Pulse& p = *pulse;
    std::string why;
    source = source_name(p, &why);
    if (source.empty()) return why;
    backlog.read_bytes = 0;
    pa_threaded_mainloop_lock(p.loop());
    // A stream that fails while it opens is this call's error, not the
    // error callback's (after a loss, the watcher just tries again).
    failed = true;
    stream = pa_stream_new(p.context(), "microphone", &ss, nullptr);
    if (stream == nullptr) {
      why = "cannot create the input stream: " + p.context_error();
    } else {
      pa_stream_set_state_callback(stream, &Impl::on_state, this);
      pa_stream_set_read_callback(stream, &Impl::on_read, this);
      pa_buffer_attr attr;
      std::memset(&attr, 0xff, sizeof attr);
      attr.fragsize =
          std::uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &ss));
      auto flags =
          pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                            PA_STREAM_START_CORKED);
      if (pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
        why = "cannot connect the input stream: " + p.context_error();
      } else {
        why = p.wait_locked([this] {
          pa_stream_state_t st = pa_stream_get_state(stream);
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        });
        if (why.empty() && pa_stream_get_state(stream) != PA_STREAM_READY)
          why = p.context_error();
        if (!why.empty()) why = "cannot connect the input stream: " + why;
      }
    }
    if (why.empty()) {
      frame_bytes = pa_frame_size(&ss);
      timer = pa_context_rttime_new(
          p.context(), pa_rtclock_now() + kDeliverUsec, &Impl::on_timer, this);
      if (timer == nullptr)
        why = "cannot connect the input stream: " + p.context_error();
    }
    if (why.empty()) {
      failed = false;
      p.set_failure_hook([this] { on_server_lost(); });
    }
    pa_threaded_mainloop_unlock(p.loop());
    return why;
  }

  // The failure hook: the server went away.
  void on_server_lost() {
    std::string why = pulse->context_error();
    if (!failed) {
      failed = true;
      if (error) error(why);
    }
    reconnect.lose(std::move(why));
  }

  // The reconnector's reopen: the stream on a new connection, playing again
  // if the caller had it play; the source it records, else why not.
  std::expected<std::string, std::string> reopen() {
    std::lock_guard conn(conn_mu);
    teardown();
    std::string why = open();
    if (why.empty() && playing) {
      auto played = cork_locked(0);
      if (!played) why = played.error();
    }
    if (!why.empty()) return std::unexpected(why);
    return source;
  }

  static void on_state(pa_stream* s, void* self_) {
    auto* self = static_cast<Impl*>(self_);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED && !self->failed) {
      self->failed = true;
      if (self->error) self->error(self->pulse->context_error());
    }
    pa_threaded_mainloop_signal(self->pulse->loop(), 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* self_) {
    auto* self = static_cast<Impl*>(self_);
    for (;;) {
      const void* p = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &p, &n) < 0 || n == 0) return;
      if (p == nullptr) {  // a hole: the server lost data here
        self->pending.insert(self->pending.end(), n, 0);
      } else {
        const auto* bytes = static_cast<const std::uint8_t*>(p);
        self->pending.insert(self->pending.end(), bytes, bytes + n);
      }
      self->backlog.read_bytes += n;
      pa_stream_drop(s);
      if (self->backlog.draining)
        pa_threaded_mainloop_signal(self->pulse->loop(), 0);
    }
  }

  // Hands on every complete frame read so far. Loop thread or loop locked.
  void hand_on() {
    std::size_t n = pending.size() / frame_bytes * frame_bytes;
    if (n > 0) {
      data(pending.data(), n);
      pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(n));
    }
  }

  void drain() {
    // No reopen from here on: one under way gives up at once (its connect
    // may wait seconds for a server that does not answer), then the lock
    // is free.
    cancel.store(true);
    reconnect.stop();
    cancel.store(false);  // the drain's own wait below looks at it
    std::lock_guard conn(conn_mu);
    if (!pulse || stream == nullptr) return;
    Pulse& p = *pulse;
    pa_threaded_mainloop_lock(p.loop());
    if (!failed && playing && pa_stream_get_state(stream) == PA_STREAM_READY) {
      std::string why = drain_record_stream(p, stream, backlog);
      if (!why.empty()) {
        log::warn("qztap",
                  "microphone: the stop did not get all the audio the sound "
                  "server held ({})",
                  why);
      }
    }
    hand_on();
    pa_threaded_mainloop_unlock(p.loop());
  }

  static void on_timer(pa_mainloop_api*, pa_time_event* e,
                       const struct timeval*, void* self_) {
    auto* self = static_cast<Impl*>(self_);
    // While `drain` runs, what it reads goes on as one block at its end, so
    // that the backlog of a stall comes as one.
    if (!self->backlog.draining) self->hand_on();
    pa_context_rttime_restart(self->pulse->context(), e,
                              pa_rtclock_now() + kDeliverUsec);
  }

  static void on_cork(pa_stream*, int, void* self_) {
    auto* self = static_cast<Impl*>(self_);
    self->cork_done = true;
    pa_threaded_mainloop_signal(self->pulse->loop(), 0);
  }

  std::expected<void, std::string> cork(int b) {
    std::lock_guard conn(conn_mu);
    if (!pulse && reconnect.lost()) {
      // Without its server: the reconnector applies it once the server is
      // back.
      playing = b == 0;
      return {};
    }
    auto done = cork_locked(b);
    if (done) playing = b == 0;
    return done;
  }

  // With `conn_mu` held.
  std::expected<void, std::string> cork_locked(int b) {
    if (!pulse || stream == nullptr) {
      return std::unexpected("the input stream is not running: " +
                             reconnect.lost().value_or(""));
    }
    pa_threaded_mainloop_lock(pulse->loop());
    std::string why;
    if (failed || pa_stream_get_state(stream) != PA_STREAM_READY) {
      why = "the input stream is not running: " + pulse->context_error();
    } else {
      cork_done = false;
      pa_operation* op = pa_stream_cork(stream, b, &on_cork, this);
      if (op == nullptr) {
        why = pulse->context_error();
      } else {
        why = pulse->wait_locked([&] { return cork_done; });
        if (!why.empty()) pa_operation_cancel(op);
        pa_operation_unref(op);
      }
    }
    pa_threaded_mainloop_unlock(pulse->loop());
    if (!why.empty()) return std::unexpected(why);
    return {};
  }
};

InputStream::InputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputStream::~InputStream() = default;

std::expected<std::unique_ptr<InputStream>, std::string> InputStream::build(
    const Device& device, const StreamConfig& config, DataCallback data,
    ErrorCallback error) {
  pa_sample_spec ss;
  switch (config.format) {
    case SampleFormat::I16:
      ss.format = PA_SAMPLE_S16NE;
      break;
    case SampleFormat::F32:
      ss.format = PA_SAMPLE_FLOAT32NE;
      break;
    case SampleFormat::U16:
      return std::unexpected("the sound server has no unsigned 16-bit format");
  }
  ss.rate = config.rate;
  ss.channels = static_cast<std::uint8_t>(config.channels);
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss))
    return std::unexpected("invalid input stream configuration");
  auto impl = std::make_unique<Impl>();
  impl->device = device.name;
  impl->ss = ss;
  impl->data = std::move(data);
  std::string why;
  bool unreachable = false;
  {
    std::lock_guard conn(impl->conn_mu);
    why = impl->open(&unreachable);
    if (!why.empty()) impl->teardown();
  }
  if (unreachable) {
    // No server to be reached (stopped, swapped out, so busy that it turns
    // new clients away, or not started yet): the stream starts without it
    // and the reconnector opens it once the server answers.
    log::warn("qztap",
              "microphone: cannot connect to the sound server: {}; recording "
              "when it answers",
              why);
    impl->reconnect.lose("cannot connect to the sound server: " + why);
    why.clear();
  }
  if (!why.empty()) return std::unexpected(why);
  // Failures while connecting are this call's error, not the callback's.
  if (impl->pulse) {
    pa_threaded_mainloop_lock(impl->pulse->loop());
    impl->error = std::move(error);
    pa_threaded_mainloop_unlock(impl->pulse->loop());
  } else {
    impl->error = std::move(error);  // no event thread runs yet
  }
  Impl* self = impl.get();
  if (auto watching = impl->reconnect.start([self] { return self->reopen(); });
      !watching) {
    return std::unexpected(watching.error());
  }
  return std::unique_ptr<InputStream>(new InputStream(std::move(impl)));
}

std::expected<void, std::string> InputStream::play() { return impl_->cork(0); }
std::expected<void, std::string> InputStream::pause() { return impl_->cork(1); }
void InputStream::drain() { impl_->drain(); }

std::optional<std::string> InputStream::lost() const {
  return impl_->reconnect.lost();
}

}  // namespace tessarine::qztap
