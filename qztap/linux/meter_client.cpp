// A small sound-server client for the process-list tests: it opens one
// recording stream the way a mixer's level meter does (peak detection, 25
// values a second) or the way a recorder does, optionally plays silence, and
// prints "ready" once every stream runs. It runs until it is killed.
//
//   meter_client SOURCE RATE peak|record [PLAY_SINK]
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// State the callbacks share through their userdata pointer. They run on the one main loop thread,
// so it needs no lock, and it lives in main's frame, which outlasts the loop.
struct Client {
  std::string source;
  std::uint32_t rate = 25;
  bool peak = false;
  std::string play_sink;
  pa_stream* rec = nullptr;
  pa_stream* play = nullptr;
  bool announced = false;
};

// Ends the process and never returns, so callers go on without checking the failed object again.
void fail(const char* what, pa_context* c) {
  std::fprintf(stderr, "meter_client: %s: %s\n", what,
               pa_strerror(pa_context_errno(c)));
  std::exit(1);
}

// Throws the audio away to keep the stream flowing. A hole in the stream has null data but a
// nonzero size and must be dropped too; a size of 0 means there is nothing to drop.
void on_read(pa_stream* s, std::size_t, void*) {
  const void* data;
  std::size_t n;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    pa_stream_drop(s);
  }
}

// Zero bytes are silence in the signed 16-bit format of the play stream. With no free callback the
// library copies the data, so the local vector may die on return.
void on_write(pa_stream* s, std::size_t n, void*) {
  std::vector<char> zeros(n, 0);
  pa_stream_write(s, zeros.data(), n, nullptr, 0, PA_SEEK_RELATIVE);
}

void check_ready(Client* cl) {
  bool rec = pa_stream_get_state(cl->rec) == PA_STREAM_READY;
  // Connecting `rec` may report a state while `play` is still null, but `rec` cannot be ready
  // before on_context_state returns to the loop, so "ready" never comes too early.
  bool play = !cl->play || pa_stream_get_state(cl->play) == PA_STREAM_READY;
  if (rec && play && !cl->announced) {
    cl->announced = true;
    std::printf("ready\n");
    // A piped stdout is buffered, and a killed process never flushes it.
    std::fflush(stdout);
  }
}

void on_stream_state(pa_stream* s, void* u) {
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
    fail("stream", pa_stream_get_context(s));
  check_ready(static_cast<Client*>(u));
}

void on_context_state(pa_context* c, void* u) {
  auto* cl = static_cast<Client*>(u);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY: {
      pa_sample_spec ss{PA_SAMPLE_FLOAT32NE, cl->rate, 1};
      cl->rec =
          pa_stream_new(c, cl->peak ? "Peak detect" : "record", &ss, nullptr);
      if (!cl->rec) fail("stream", c);
      pa_stream_set_state_callback(cl->rec, on_stream_state, cl);
      pa_stream_set_read_callback(cl->rec, on_read, cl);
      pa_buffer_attr attr;
      // All bits set in a field leaves its value to the server.
      std::memset(&attr, 0xff, sizeof attr);
      auto flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE;
      if (cl->peak) {
        // One mono sample per fragment: at rate 25, 4 bytes every 40 ms.
        attr.fragsize = sizeof(float);
        flags = flags | PA_STREAM_PEAK_DETECT;
      }
      if (pa_stream_connect_record(cl->rec, cl->source.c_str(), &attr,
                                   static_cast<pa_stream_flags_t>(flags)) < 0)
        fail("record", c);
      if (!cl->play_sink.empty()) {
        pa_sample_spec ps{PA_SAMPLE_S16LE, 48000, 1};
        cl->play = pa_stream_new(c, "silence", &ps, nullptr);
        if (!cl->play) fail("stream", c);
        pa_stream_set_state_callback(cl->play, on_stream_state, cl);
        pa_stream_set_write_callback(cl->play, on_write, cl);
        if (pa_stream_connect_playback(cl->play, cl->play_sink.c_str(), nullptr,
                                       PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
          fail("playback", c);
      }
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      fail("context", c);
      break;
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr,
                 "usage: meter_client SOURCE RATE peak|record [PLAY_SINK]\n");
    return 2;
  }
  Client cl;
  cl.source = argv[1];
  // Text that is no number gives 0, which pa_stream_new refuses, so the run ends in fail().
  cl.rate = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  cl.peak = std::strcmp(argv[3], "peak") == 0;
  if (argc == 5) cl.play_sink = argv[4];
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* c = pa_context_new(pa_mainloop_get_api(loop), "meter_client");
  pa_context_set_state_callback(c, on_context_state, &cl);
  if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    fail("connect", c);
  int ret = 0;
  // Nothing here quits the loop; a failure exits from within a callback.
  pa_mainloop_run(loop, &ret);
  return ret;
}
