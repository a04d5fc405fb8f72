/*
 * Lists the sound server's inputs, finds its default devices and records from an input, by making
 * libpulse's asynchronous calls block. Each query and each stream opens its own Connection, a
 * context on a threaded main loop. The calling thread holds the loop's lock, starts an operation
 * and sleeps; callbacks on the event thread store the results and signal the loop to wake it. A
 * stream is built paused, so audio reaches the data callback, on the event thread, only after
 * play(). The loop has to be stopped with its lock released, because stopping waits for the event
 * thread.
 */
#include "capture/pulsein/pulsein.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tessarine::pulsein {
namespace {

std::string server_error(pa_context* ctx) {
  return pa_strerror(pa_context_errno(ctx));
}

// A connected context on its own threaded main loop.
class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open() {
    // On the heap from the start: on_state is given this address, so the object must not move. On
    // an error return the destructor frees whatever was made so far.
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr)
      return std::unexpected("cannot create the sound server event loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tessarine");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ru.kvartsel.tessarine");
    c->ctx_ = pa_context_new_with_proplist(
        pa_threaded_mainloop_get_api(c->loop_), "Tessarine", props);
    pa_proplist_free(props);
    if (c->ctx_ == nullptr)
      return std::unexpected("cannot create the sound server context");
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    // The null name means libpulse's configured server. NOAUTOSPAWN turns a missing server into an
    // error instead of starting one.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      return std::unexpected("cannot connect to the sound server: " +
                             server_error(c->ctx_));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return std::unexpected("cannot start the sound server event loop");
    // Tells the destructor that there is a thread to stop.
    c->started_ = true;
    // Declared after `c`, so an error return releases the lock before the destructor stops the
    // loop.
    Lock lock(c->loop_);
    for (;;) {
      // Read under the lock before each wait, so a change that came before the lock was taken is
      // not missed. The wait releases the lock while it sleeps.
      pa_context_state_t st = pa_context_get_state(c->ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        return std::unexpected("cannot connect to the sound server: " +
                               server_error(c->ctx_));
      }
      pa_threaded_mainloop_wait(c->loop_);
    }
    return c;
  }

  ~Connection() {
    // Waits for the event thread to end, so the lock must not be held here. Afterwards no callback
    // can run, and the context is taken down without locking.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (ctx_ != nullptr) {
      // Disconnecting changes the state, which would otherwise call back into this half-destroyed
      // object.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Holds the main loop's lock.
  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* l) : l_(l) {
      pa_threaded_mainloop_lock(l_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(l_); }

   private:
    pa_threaded_mainloop* l_;
  };

  // Waits (lock held) until `op` is done; false when the server failed.
  bool wait(pa_operation* op) {
    if (op == nullptr) return false;
    // State changes and other callbacks signal the same loop, so a wake-up alone does not mean
    // that this operation is done.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    // A lost connection cancels the operation, which also ends the loop above. A request that the
    // server merely refuses, such as an unknown device name, still gives true and leaves the
    // result empty.
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }

 private:
  Connection() = default;
  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

StreamConfig config_of(const pa_sample_spec& ss) {
  StreamConfig c;
  c.channels = ss.channels;
  c.rate = ss.rate;
  // 16-bit integers stay integers in either byte order; every other format, 24-bit for example, is
  // recorded as F32. The server converts, so this need not be the device's own format.
  c.format = (ss.format == PA_SAMPLE_S16LE || ss.format == PA_SAMPLE_S16BE)
                 ? SampleFormat::I16
                 : SampleFormat::F32;
  return c;
}

std::string prop(pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// Serves sources and sinks alike, as both structures have these fields. The strings are copied
// because libpulse's structure is valid only during the callback.
template <class Info>
Device device_of(const Info* i) {
  Device d;
  d.name = i->name ? i->name : "";
  d.description = i->description ? i->description : d.name;
  d.default_config = config_of(i->sample_spec);
  d.bus = prop(i->proplist, "device.bus");
  d.api = prop(i->proplist, "device.api");
  d.form_factor = prop(i->proplist, "device.form_factor");
  // The hyphenated key is tried when the one with the underscore is missing or empty.
  if (d.form_factor.empty())
    d.form_factor = prop(i->proplist, "device.form-factor");
  return d;
}

struct Query {
  // For signalling from the callbacks while query() runs; it dangles in the returned result and
  // must not be used there.
  Connection* conn;
  std::vector<Device> devices;
  // Runs parallel to `devices` for sources; on_sink adds no entry, so it is empty after a sink
  // query.
  std::vector<bool> monitor;
  std::string default_source, default_sink;
};

void on_source(pa_context*, const pa_source_info* i, int eol, void* q_) {
  auto* q = static_cast<Query*>(q_);
  if (eol == 0 && i != nullptr) {
    q->devices.push_back(device_of(i));
    q->monitor.push_back(i->monitor_of_sink != PA_INVALID_INDEX);
  }
  // Non-zero marks the end of the list or, when negative, an error. Waking the waiter on both
  // keeps a failed lookup from blocking it.
  if (eol != 0) pa_threaded_mainloop_signal(q->conn->loop(), 0);
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* q_) {
  auto* q = static_cast<Query*>(q_);
  if (eol == 0 && i != nullptr) q->devices.push_back(device_of(i));
  if (eol != 0) pa_threaded_mainloop_signal(q->conn->loop(), 0);
}

void on_server(pa_context*, const pa_server_info* i, void* q_) {
  auto* q = static_cast<Query*>(q_);
  // Without an answer both names stay empty, which query() treats as having no default.
  if (i != nullptr) {
    q->default_source = i->default_source_name ? i->default_source_name : "";
    q->default_sink = i->default_sink_name ? i->default_sink_name : "";
  }
  pa_threaded_mainloop_signal(q->conn->loop(), 0);
}

// Reads the server's defaults and either every source or the one named.
std::expected<Query, std::string> query(bool defaults, bool all_sources,
                                        bool default_sink) {
  auto conn = Connection::open();
  if (!conn) return std::unexpected(conn.error());
  Query q{conn->get(), {}, {}, {}, {}};
  // Held until the return, so callbacks write to `q` only while wait() sleeps. It is declared
  // after `conn` and thus released before the connection closes.
  Connection::Lock lock((*conn)->loop());
  pa_context* ctx = (*conn)->ctx();
  auto fail = [&] {
    return std::unexpected("sound server query failed: " + server_error(ctx));
  };
  // Comes first because the lookups by name below use the names it fills in.
  if (defaults &&
      !(*conn)->wait(pa_context_get_server_info(ctx, &on_server, &q)))
    return fail();
  if (all_sources) {
    if (!(*conn)->wait(pa_context_get_source_info_list(ctx, &on_source, &q)))
      return fail();
  } else if (default_sink) {
    // A server without a default sink gives an empty list, not an error.
    if (q.default_sink.empty()) return q;
    if (!(*conn)->wait(pa_context_get_sink_info_by_name(
            ctx, q.default_sink.c_str(), &on_sink, &q)))
      return fail();
  } else if (!q.default_source.empty()) {
    if (!(*conn)->wait(pa_context_get_source_info_by_name(
            ctx, q.default_source.c_str(), &on_source, &q)))
      return fail();
  }
  return q;
}

}  // namespace

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::F32:
      return "f32";
  }
  return "f32";
}

std::expected<std::vector<Device>, std::string> input_devices() {
  auto q = query(false, true, false);
  if (!q) return std::unexpected(q.error());
  std::vector<Device> out;
  for (std::size_t i = 0; i < q->devices.size(); ++i)
    if (!q->monitor[i]) out.push_back(std::move(q->devices[i]));
  return out;
}

std::expected<std::optional<Device>, std::string> default_input() {
  auto q = query(true, false, false);
  if (!q) return std::unexpected(q.error());
  // None when there is no default source or when it is a monitor. on_source fills both lists
  // together, so monitor[0] exists whenever a device does.
  if (q->devices.empty() || q->monitor[0]) return std::nullopt;
  return std::move(q->devices[0]);
}

std::expected<std::optional<Device>, std::string> default_output() {
  auto q = query(true, false, true);
  if (!q) return std::unexpected(q.error());
  if (q->devices.empty()) return std::nullopt;
  return std::move(q->devices[0]);
}

// libpulse holds this object's address for the callbacks, so it stays on the heap while the stream
// lives. The callbacks run on the event thread with the loop's lock held.
struct InputStream::Impl {
  std::unique_ptr<Connection> conn;
  pa_stream* stream = nullptr;
  DataCallback data;
  ErrorCallback error;
  std::vector<std::uint8_t> silence;
  bool failed = false;

  ~Impl() {
    if (stream != nullptr) {
      // The callbacks are cleared first, so disconnecting cannot call back. The lock's scope ends
      // before the connection is reset, which has to happen unlocked.
      Connection::Lock lock(conn->loop());
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    conn.reset();  // stops the event thread
  }

  static void on_state(pa_stream* s, void* self_) {
    auto* self = static_cast<Impl*>(self_);
    pa_stream_state_t st = pa_stream_get_state(s);
    // Reports a failure once; the flag then makes cork() refuse. This can run while build() is
    // still waiting, ahead of build()'s own error.
    if (st == PA_STREAM_FAILED && !self->failed) {
      self->failed = true;
      if (self->error) self->error(server_error(self->conn->ctx()));
    }
    pa_threaded_mainloop_signal(self->conn->loop(), 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* self_) {
    auto* self = static_cast<Impl*>(self_);
    // One read event can cover several fragments, so it reads until nothing is left. An empty peek
    // must not be followed by a drop.
    for (;;) {
      const void* p = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &p, &n) < 0 || n == 0) return;
      if (p == nullptr) {  // a hole: the server lost data here
        // A hole of n bytes is passed on as n zero bytes, which are silence in both formats that
        // build() accepts, so the recording keeps its length.
        if (self->silence.size() < n) self->silence.assign(n, 0);
        p = self->silence.data();
      }
      // The data is valid only until the drop below, so the callback must copy what it keeps.
      self->data(p, n);
      pa_stream_drop(s);
    }
  }

  static void on_success(pa_stream*, int, void* self_) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(self_)->conn->loop(), 0);
  }

  // 1 pauses and 0 resumes. It must not be called from the stream's callbacks: it would wait on
  // the event thread for that same thread.
  std::expected<void, std::string> cork(int b) {
    Connection::Lock lock(conn->loop());
    if (failed || pa_stream_get_state(stream) != PA_STREAM_READY)
      return std::unexpected("the input stream is not running: " +
                             server_error(conn->ctx()));
    if (!conn->wait(pa_stream_cork(stream, b, &on_success, this)))
      return std::unexpected(server_error(conn->ctx()));
    return {};
  }
};

InputStream::InputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
  // The count is checked before narrowing can hide it: 257 channels would become 1 and pass as
  // valid.
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss))
    return std::unexpected("invalid input stream configuration");
  auto conn = Connection::open();
  if (!conn) return std::unexpected(conn.error());
  auto impl = std::make_unique<Impl>();
  impl->conn = std::move(*conn);
  impl->data = std::move(data);
  impl->error = std::move(error);
  // Declared after `impl`, so an error return unlocks before Impl's destructor stops the loop.
  Connection::Lock lock(impl->conn->loop());
  pa_context* ctx = impl->conn->ctx();
  impl->stream = pa_stream_new(ctx, "microphone", &ss, nullptr);
  if (impl->stream == nullptr)
    return std::unexpected("cannot create the input stream: " +
                           server_error(ctx));
  // Both callbacks are set before connecting, so no state change goes by without a signal.
  pa_stream_set_state_callback(impl->stream, &Impl::on_state, impl.get());
  pa_stream_set_read_callback(impl->stream, &Impl::on_read, impl.get());
  pa_buffer_attr attr;
  // All bits set leaves a field to the server's choice. Only the fragment size is fixed, at 20 ms:
  // 960 frames or 3840 bytes for mono F32 at 48000 Hz.
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = std::uint32_t(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &ss));
  // The stream starts paused until play() and stays on its source, even if the user moves streams
  // elsewhere.
  auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY |
                                 PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
  if (pa_stream_connect_record(impl->stream, device.name.c_str(), &attr,
                               flags) < 0)
    return std::unexpected("cannot connect the input stream: " +
                           server_error(ctx));
  for (;;) {
    pa_stream_state_t st = pa_stream_get_state(impl->stream);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st))
      return std::unexpected("cannot connect the input stream: " +
                             server_error(ctx));
    pa_threaded_mainloop_wait(impl->conn->loop());
  }
  return std::unique_ptr<InputStream>(new InputStream(std::move(impl)));
}

std::expected<void, std::string> InputStream::play() { return impl_->cork(0); }
std::expected<void, std::string> InputStream::pause() {
  return impl_->cork(1);
}

// Defined here, where Impl is a complete type that unique_ptr can delete.
InputStream::~InputStream() = default;

}  // namespace tessarine::pulsein
