// The platform module's audio input devices and record streams, for the
// microphone's default backend, the input device list and the audio self
// test: the devices of the sound server, the default input and output, each
// device's default configuration, and record streams with a data callback and
// an error callback. The sound server's client library stays behind this
// interface: nothing here names its types, and a binary linked with the fake
// platform module (testing/fake_qztap) does not contain it.
//
// Linux: every call opens its own connection to the PulseAudio server named
// by the usual client settings (PULSE_SERVER, PULSE_RUNTIME_PATH, ...); every
// wait on the server is bounded; nothing is shared between calls and no
// server is ever started.
//
// Thread-safety: the free functions may be called from any thread. An
// `InputStream` is used by one thread at a time; its callbacks run on the
// stream's own event thread.
#ifndef TESSARINE_QZTAP_SOUND_H_
#define TESSARINE_QZTAP_SOUND_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::qztap {

// A device's or stream's properties as the sound server holds them.
using Props = std::map<std::string, std::string>;

// Sample formats a stream can deliver.
enum class SampleFormat { I16, U16, F32 };
// "i16", "u16", "f32". Defined here so that the real module and its fake
// (testing/fake_qztap) share it.
constexpr std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::F32:
      break;
  }
  return "f32";
}

struct StreamConfig {
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// One device of the sound server (a source, or a sink for `default_output`).
struct Device {
  std::string name;         // the server's name of the device (its UID)
  std::string description;  // the name people see; may be empty
  bool is_monitor = false;  // a source that is the monitor of an output
  // The device's own channel count and rate, and the format it delivers in:
  // signed 16-bit for a 16-bit device, 32-bit float for every other one
  // (the server converts).
  StreamConfig default_config;
  // The device's properties as the server reports them.
  Props props;
};

// Every source that is not the monitor of an output, in the server's order.
std::expected<std::vector<Device>, std::string> input_devices();

// The server's default source; none when there is none or it is the monitor
// of an output (no microphone).
std::expected<std::optional<Device>, std::string> default_input();

// The server's default sink; none when there is none.
std::expected<std::optional<Device>, std::string> default_output();

// A record stream on one source. It starts paused.
class InputStream {
 public:
  // Called every 10 ms with all the audio read since the last call (none:
  // no call): `data` holds `bytes` bytes of whole interleaved frames in the
  // stream's format (silence where the server reported a hole). So a backlog
  // after a stall comes as one block. Must not block for long.
  using DataCallback = std::function<void(const void* data, std::size_t bytes)>;
  // Called when the stream fails, with the server's error text: once when
  // its device is removed (the stream then stays without audio), and once
  // for each loss of the server. After a loss the stream opens again on the
  // same device every half second, from a thread of its own, until the
  // server is back (one Info log line; the stream plays again if it played)
  // or the stream is drained or destroyed.
  using ErrorCallback = std::function<void(const std::string& error)>;

  // Connects a record stream on `device` (by its name) with `config`; the
  // stream never moves to another device. A device without a name stands
  // for the server's default input, looked up at each connect (an error
  // when it is the monitor of an output: "no input device (microphone)").
  // A server that cannot be reached (stopped, swapped out, turning new
  // clients away, not started yet) is no error: the stream starts without
  // it, as after a loss (`lost()` says "cannot connect to the sound server: "
  // and the server's text), and opens once the server answers.
  static std::expected<std::unique_ptr<InputStream>, std::string> build(
      const Device& device, const StreamConfig& config, DataCallback data,
      ErrorCallback error);

  // Starts or pauses the delivery. Without its server the call only
  // decides whether the stream plays once the server is back.
  std::expected<void, std::string> play();
  std::expected<void, std::string> pause();

  // Ends the recording of the stream: it no longer opens again after a loss
  // (an attempt under way gives up at once), then reads what the server
  // holds for the playing stream at this moment (the audio of a stall of
  // this process, which the server kept meanwhile) and hands it on, with
  // everything read so far, through the data callback before it returns.
  // Waits at most 1 s for the server, whatever state it is in. For the end
  // of a recording, before the stream is destroyed.
  void drain();

  // The server's error text while the stream is without its server; none
  // while it records (or its device is gone). Any thread.
  std::optional<std::string> lost() const;

  // Disconnects the stream. When it returns, no callback runs any more.
  ~InputStream();

  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  struct Impl;

 private:
  explicit InputStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarine::qztap

#endif  // TESSARINE_QZTAP_SOUND_H_
