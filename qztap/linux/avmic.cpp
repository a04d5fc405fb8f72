// The second microphone path: its own thread runs a private PulseAudio main
// loop and hands the audio on in blocks of 4096 frames, in 32-bit floats at the
// source's own rate and channel count. Also the microphone permission, which
// Linux does not have: it is always granted.
//
// A timer every 10 ms hands on all complete blocks read so far as one call
// (a multiple of 4096 frames), so the backlog after a stall, which arrives as
// many small fragments at once, comes as one long block rather than as
// several blocks that all look as if just recorded.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util/log.h"
#include "qztap/linux/module.h"
#include "qztap/linux/pulse.h"
#include "qztap/qztap.h"

namespace tessarine::qztap {
namespace {

constexpr uint32_t kBlockFrames = 4096;
constexpr pa_usec_t kDeliverUsec = 10 * 1000;
constexpr int kPollUsec = 50 * 1000;
constexpr int32_t kAuthorized = 3;

struct Mic {
  qz_audio_callback callback = nullptr;
  void* ctx = nullptr;
  std::atomic<bool> cancel{false};  // stop the start, or the thread
  std::atomic<bool> finish{false};  // the thread drains the stream and ends
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* timer = nullptr;  // hands on the complete blocks
  uint32_t channels = 1;
  double rate = 0;
  std::vector<float> pending;  // samples of the block being filled
  RecordBacklog backlog;       // what `stream` has read; the stop drains it
  std::thread thread;
  bool failure_logged = false;
};

PathSlot<Mic> g_slot;

std::string context_error(pa_context* c) {
  int code = pa_context_errno(c);
  return pulse_error(code == PA_OK ? PA_ERR_UNKNOWN : code);
}

// Runs the loop until `done()` holds. Empty on success, else why it ended.
template <class Done>
std::string run_until(Mic* mic, std::chrono::steady_clock::time_point deadline,
                      Done done) {
  while (!done()) {
    pa_context_state_t st = pa_context_get_state(mic->context);
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) {
      return context_error(mic->context);
    }
    if (mic->cancel.load()) return "cancelled";
    if (std::chrono::steady_clock::now() >= deadline) {
      return pulse_error(PA_ERR_TIMEOUT);
    }
    if (pa_mainloop_prepare(mic->loop, kPollUsec) < 0 ||
        pa_mainloop_poll(mic->loop) < 0 ||
        pa_mainloop_dispatch(mic->loop) < 0) {
      return pulse_error(PA_ERR_INTERNAL);
    }
  }
  return {};
}

void append(Mic* mic, const void* data, std::size_t nbytes) {
  std::size_t count = nbytes / sizeof(float);
  std::size_t old = mic->pending.size();
  mic->pending.resize(old + count);
  if (data) {
    std::memcpy(mic->pending.data() + old, data, count * sizeof(float));
  } else {
    std::memset(mic->pending.data() + old, 0, count * sizeof(float));
  }
}

void on_timer(pa_mainloop_api*, pa_time_event* e, const struct timeval*,
              void* userdata) {
  auto* mic = static_cast<Mic*>(userdata);
  std::size_t block = static_cast<std::size_t>(kBlockFrames) * mic->channels;
  std::size_t blocks = mic->pending.size() / block;
  // While the stop drains the stream, what it reads goes on as one block at
  // its end, so that the backlog of a stall comes as one.
  if (blocks > 0 && !mic->cancel.load() && !mic->finish.load()) {
    mic->callback(mic->ctx, mic->pending.data(),
                  static_cast<uint32_t>(blocks * kBlockFrames), mic->channels,
                  mic->rate);
    mic->pending.erase(
        mic->pending.begin(),
        mic->pending.begin() + static_cast<std::ptrdiff_t>(blocks * block));
  }
  pa_context_rttime_restart(mic->context, e, pa_rtclock_now() + kDeliverUsec);
}

void on_read(pa_stream* s, std::size_t, void* userdata) {
  auto* mic = static_cast<Mic*>(userdata);
  const void* data = nullptr;
  std::size_t nbytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) return;
    mic->backlog.read_bytes += nbytes;
    append(mic, data, nbytes);
    pa_stream_drop(s);
  }
}

// The end of the capture: reads what the server holds for the stream (the
// audio of a stall of this process), waiting at most a second
// (drain_record_stream), and hands on everything read, the last block
// shorter than the others.
void finish_stream(Mic* mic) {
  if (pa_stream_get_state(mic->stream) == PA_STREAM_READY) {
    std::string why = drain_record_stream(
        mic->stream, mic->backlog,
        [mic](const std::function<bool()>& done,
              std::chrono::steady_clock::time_point deadline) {
          return run_until(mic, deadline, done);
        });
    if (!why.empty()) {
      log::warn("qztap",
                "second microphone: the stop did not get all the audio the "
                "sound server held ({})",
                why);
    }
  }
  auto frames = static_cast<uint32_t>(mic->pending.size() / mic->channels);
  if (frames > 0) {
    mic->callback(mic->ctx, mic->pending.data(), frames, mic->channels,
                  mic->rate);
  }
  mic->pending.clear();
}

void thread_main(Mic* mic) {
  while (!mic->cancel.load() && !mic->finish.load()) {
    pa_stream_state_t st = pa_stream_get_state(mic->stream);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      if (!mic->failure_logged) {
        // The source went away (or the server did): the stream is never
        // moved to another source, so the track just gets no more audio.
        mic->failure_logged = true;
        log::warn("qztap", "second microphone stream failed: {}",
                  context_error(mic->context));
      }
    }
    if (pa_mainloop_iterate(mic->loop, 1, nullptr) < 0) return;
  }
  if (!mic->cancel.load()) finish_stream(mic);
}

void destroy(std::unique_ptr<Mic> mic) {
  if (!mic) return;
  if (mic->thread.joinable()) {
    mic->finish.store(true);
    pa_mainloop_wakeup(mic->loop);
    mic->thread.join();
  }
  mic->cancel.store(true);
  if (mic->timer) pa_mainloop_get_api(mic->loop)->time_free(mic->timer);
  if (mic->stream) {
    pa_stream_set_read_callback(mic->stream, nullptr, nullptr);
    pa_stream_disconnect(mic->stream);
    pa_stream_unref(mic->stream);
  }
  if (mic->context) {
    pa_context_disconnect(mic->context);
    pa_context_unref(mic->context);
  }
  if (mic->loop) pa_mainloop_free(mic->loop);
}

// Finds the source to record: the one named `uid`, or the server's default.
std::expected<SourceInfo, std::string> resolve(
    const char* uid, const std::atomic<bool>* cancel) {
  auto pulse = Pulse::connect(kClientName, cancel);
  if (!pulse) {
    return std::unexpected("cannot connect to the sound server: " +
                           pulse.error());
  }
  if (uid) {
    auto src = (*pulse)->source(uid);
    // A server that stops answering (or a stop) is no unknown device.
    if (!src && src.error() != pulse_error(PA_ERR_NOENTITY)) {
      return std::unexpected("cannot read input device: " + src.error());
    }
    // Monitors of outputs are not input devices, so their names are no
    // input device UIDs either.
    if (!src || src->is_monitor) {
      return std::unexpected("unknown input device UID");
    }
    return *src;
  }
  auto defaults = (*pulse)->defaults();
  if (!defaults) {
    return std::unexpected("cannot read sound server info: " +
                           defaults.error());
  }
  if (defaults->default_source.empty()) {
    return std::unexpected(
        "no default input device: the sound server names none");
  }
  auto src = (*pulse)->source(defaults->default_source);
  if (!src) return std::unexpected("no default input device: " + src.error());
  if (src->is_monitor) {
    return std::unexpected("no default input device: the default source " +
                           src->name + " is the monitor of an output");
  }
  return *src;
}

std::string start(Mic* mic, const char* uid) {
  auto deadline = std::chrono::steady_clock::now() + server_timeout();
  auto src = resolve(uid, &mic->cancel);
  if (!src) return src.error();
  if (src->sample_format.rate == 0 || src->sample_format.channels == 0) {
    return "input device reports no format";
  }
  mic->channels = src->sample_format.channels;
  mic->rate = src->sample_format.rate;

  mic->loop = pa_mainloop_new();
  if (!mic->loop)
    return "cannot connect to the sound server: " +
           pulse_error(PA_ERR_INTERNAL);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kClientName);
  mic->context = pa_context_new_with_proplist(pa_mainloop_get_api(mic->loop),
                                              kClientName, props);
  pa_proplist_free(props);
  if (!mic->context) {
    return "cannot connect to the sound server: " +
           pulse_error(PA_ERR_INTERNAL);
  }
  std::string why;
  if (pa_context_connect(mic->context, nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    why = context_error(mic->context);
  } else {
    why = run_until(mic, deadline, [&] {
      return pa_context_get_state(mic->context) == PA_CONTEXT_READY;
    });
  }
  if (!why.empty()) return "cannot connect to the sound server: " + why;

  pa_sample_spec sample_format{PA_SAMPLE_FLOAT32LE, src->sample_format.rate,
                               src->sample_format.channels};
  mic->stream =
      pa_stream_new(mic->context, "microphone", &sample_format, &src->map);
  if (!mic->stream) {
    return "cannot create record stream: " + context_error(mic->context);
  }
  pa_stream_set_read_callback(mic->stream, on_read, mic);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize =
      static_cast<uint32_t>(kBlockFrames * pa_frame_size(&sample_format));
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                              PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(mic->stream, src->name.c_str(), &attr, flags) <
      0) {
    return "cannot connect record stream: " + context_error(mic->context);
  }
  why = run_until(mic, deadline, [&] {
    pa_stream_state_t st = pa_stream_get_state(mic->stream);
    return st == PA_STREAM_READY || st == PA_STREAM_FAILED ||
           st == PA_STREAM_TERMINATED;
  });
  if (why.empty() && pa_stream_get_state(mic->stream) != PA_STREAM_READY) {
    why = context_error(mic->context);
  }
  if (!why.empty()) return "cannot connect record stream: " + why;
  mic->pending.reserve(2 * kBlockFrames * mic->channels);
  mic->timer = pa_context_rttime_new(
      mic->context, pa_rtclock_now() + kDeliverUsec, on_timer, mic);
  if (!mic->timer) {
    return "cannot connect record stream: " + context_error(mic->context);
  }
  return {};
}

}  // namespace

bool avmic_starting() { return g_slot.starting(); }

}  // namespace tessarine::qztap

using namespace tessarine::qztap;

extern "C" int32_t qz_mic_auth_status(void) { return kAuthorized; }

extern "C" int32_t qz_mic_request_access(int32_t) { return kAuthorized; }

extern "C" int32_t qz_avmic_start(const char* uid, qz_audio_callback callback,
                                  void* ctx, char* err, int32_t err_len) {
  if (!callback) {
    write_error(err, err_len, "no audio callback given");
    return -1;
  }
  auto mic = std::make_unique<Mic>();
  mic->callback = callback;
  mic->ctx = ctx;
  if (!g_slot.begin(mic.get())) {
    write_error(err, err_len, "the second microphone path is already running");
    return -1;
  }
  std::string why = start(mic.get(), uid);
  if (why.empty()) {
    try {
      mic->thread = std::thread(thread_main, mic.get());
    } catch (const std::system_error& e) {
      why = std::string("cannot start the microphone thread: ") + e.what();
    }
  }
  if (g_slot.finish(
          mic, why,
          "the second microphone path was stopped while it started")) {
    return 0;
  }
  destroy(std::move(mic));
  write_error(err, err_len, why);
  return -1;
}

// A start still under way is told to give up; it cleans up after itself and
// this stop does not wait for it.
extern "C" void qz_avmic_stop(void) { destroy(g_slot.take()); }
