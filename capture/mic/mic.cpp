/*
 * Checks the microphone permission, turns the user's setting into a device row and opens that
 * device as a running capture that sends float chunks. In the default backend a stream callback
 * converts each block and sends it through a SenderSlot shared with the guard. Emptying that slot
 * ends delivery: later blocks are dropped and the receiver can finish. The second backend hands
 * avmic a closure that owns the sender, and its guard ends the capture through a free function.
 */
#include "capture/mic/mic.h"

#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "capture/avmic/avmic.h"
#include "capture/bridge/bridge.h"
#include "core/util/log.h"
#include "qztap/qztap.h"
#include "qztap/sound.h"

namespace tessarine::mic {
namespace {

constexpr std::string_view kLog = "capture::mic";

MicError other(std::string message) {
  return MicError{false, std::move(message)};
}

// The sender of the running default-backend capture, shared by the stream's
// data callback and the guard.
struct SenderSlot {
  std::mutex mu;
  // Empty once the guard is being destroyed; the data callback then drops its block. Read and
  // changed under `mu`.
  std::optional<util::Sender<capture::Chunk>> sender;
};

class MicGuard : public Guard {
 public:
  MicGuard(std::shared_ptr<SenderSlot> slot) : slot_(std::move(slot)) {}
  void set_stream(std::unique_ptr<qztap::InputStream> s) {
    stream_ = std::move(s);
  }
  std::optional<std::string> lost() const override {
    return stream_ ? stream_->lost() : std::nullopt;
  }
  // The order matters: the drain runs while the slot still holds the sender, so late audio can
  // still be sent. Only then is the sender taken away.
  ~MicGuard() override {
    // What the server still holds (the audio of a stall of this process)
    // belongs to the track.
    if (stream_) stream_->drain();
    std::optional<util::Sender<capture::Chunk>> sender;
    {
      // The callback sends while it holds this lock, so after the swap no send is in progress and
      // none can start. The sender itself is destroyed outside the lock.
      std::lock_guard lock(slot_->mu);
      sender.swap(slot_->sender);
    }
    // Dropped before the stream, so the receiver can finish without waiting for the stream's
    // teardown.
    sender.reset();
    // Destroying the stream disconnects it without waiting for the server:
    // a pause first would wait for a server that does not answer.
    stream_.reset();
  }

 private:
  std::shared_ptr<SenderSlot> slot_;
  std::unique_ptr<qztap::InputStream> stream_;
};

class AvGuard : public Guard {
 public:
  ~AvGuard() override { avmic::stop(); }
};

std::vector<float> convert(const void* data, std::size_t bytes,
                           qztap::SampleFormat format) {
  // Samples stay interleaved, and a trailing partial sample is dropped: 5 bytes of I16 give 2
  // samples. The copies go through memcpy because `data` carries no promise of alignment.
  std::vector<float> out;
  switch (format) {
    case qztap::SampleFormat::I16: {
      out.resize(bytes / 2);
      const auto* p = static_cast<const unsigned char*>(data);
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::int16_t x;
        std::memcpy(&x, p + 2 * i, 2);
        out[i] = i16_to_f32(x);
      }
      break;
    }
    case qztap::SampleFormat::U16: {
      out.resize(bytes / 2);
      const auto* p = static_cast<const unsigned char*>(data);
      for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint16_t x;
        std::memcpy(&x, p + 2 * i, 2);
        out[i] = u16_to_f32(x);
      }
      break;
    }
    case qztap::SampleFormat::F32:
      out.resize(bytes / 4);
      // An empty block may come with a null pointer, which memcpy must not get even for zero
      // bytes.
      if (!out.empty()) std::memcpy(out.data(), data, out.size() * 4);
      break;
  }
  return out;
}

std::expected<std::unique_ptr<Guard>, MicError> open_default_backend(
    const std::optional<devices::InputInfo>& row,
    util::Sender<capture::Chunk> chunks, Clock::time_point start) {
  std::optional<qztap::Device> device;
  if (row) {
    auto list = qztap::input_devices();
    if (!list) return std::unexpected(other(list.error()));
    for (auto& d : *list) {
      // The row's name is compared with the description, not with the device's own name. The first
      // match wins; with no match the default input is used below.
      if (d.description == row->name) {
        device = std::move(d);
        break;
      }
    }
  }
  if (!device) {
    auto def = qztap::default_input();
    if (def) {
      device = std::move(*def);
    } else {
      // The server cannot be asked now: the stream records its default
      // input, looked up once the server answers, in a format that every
      // input gives (the server converts).
      device.emplace();
      device->default_config = {1, 48000, qztap::SampleFormat::F32};
    }
  }
  if (!device) return std::unexpected(other("no input device (microphone)"));
  qztap::StreamConfig config = device->default_config;
  auto slot = std::make_shared<SenderSlot>();
  slot->sender.emplace(std::move(chunks));
  // Made before the stream, so each error return below destroys it and thereby drops the sender.
  // With no stream set yet, its destructor skips the drain.
  auto guard = std::make_unique<MicGuard>(slot);
  auto stream = qztap::InputStream::build(
      *device, config,
      [slot, config, start](const void* data, std::size_t bytes) {
        // Converted before locking, so the lock covers just the hand-over. The callback owns a
        // share of the slot, which therefore outlives the guard if the callback does.
        std::vector<float> samples = convert(data, bytes, config.format);
        std::lock_guard lock(slot->mu);
        if (!slot->sender) return;
        capture::Chunk c;
        c.samples = std::move(samples);
        c.channels = config.channels;
        c.at_ms = bridge::elapsed_ms(start);
        c.rate = config.rate;
        slot->sender->send(std::move(c));
      },
      [](const std::string& error) {
        log::warn(kLog, "microphone stream error: {}", error);
      });
  if (!stream) return std::unexpected(other(stream.error()));
  // The guard takes the stream before it plays, so a failed play() is cleaned up by the guard's
  // destructor; `s` stays valid because only ownership moves.
  auto* s = stream->get();
  guard->set_stream(std::move(*stream));
  if (auto r = s->play(); !r) return std::unexpected(other(r.error()));
  return guard;
}

}  // namespace

std::string_view debug_name(MicBackend backend) {
  return backend == MicBackend::AvEngine ? "AvEngine" : "CoreAudio";
}

std::expected<void, MicError> ensure_mic_access(std::int32_t request_seconds) {
  avmic::Access a = avmic::access_from_code(qz_mic_auth_status());
  log::info(kLog, "microphone access: {}", avmic::debug_name(a));
  if (a == avmic::Access::NotDetermined) {
    a = avmic::access_from_code(qz_mic_request_access(request_seconds));
    log::info(kLog, "microphone access after request: {}",
              avmic::debug_name(a));
  }
  // A request that ends still undetermined is not a refusal and passes, as does any status other
  // than these two.
  if (a == avmic::Access::Restricted || a == avmic::Access::Denied)
    return std::unexpected(MicError{true, kAccessDeniedText});
  return {};
}

std::optional<devices::InputInfo> choose_input(std::string_view setting) {
  std::vector<devices::InputInfo> list = devices::list_inputs();
  std::optional<devices::InputInfo> default_row =
      devices::pulse::default_input();
  // The default input's name goes in as a candidate; without a default the choice rests on the
  // list and the setting alone.
  std::optional<std::string> pick = devices::pick_input(
      list,
      default_row ? std::optional<std::string>(default_row->name)
                  : std::nullopt,
      setting);
  if (!pick) return default_row;
  // The first row with the picked name wins. A picked name that is not in the list falls back to
  // the default row, which may itself be none.
  for (const auto& row : list)
    if (row.name == *pick) return row;
  return default_row;
}

std::expected<std::unique_ptr<Guard>, MicError> open_mic(
    MicBackend backend, const std::optional<devices::InputInfo>& device,
    util::Sender<capture::Chunk> chunks, Clock::time_point start) {
  if (backend == MicBackend::CoreAudio)
    return open_default_backend(device, std::move(chunks), start);
  std::optional<std::string> uid;
  if (device) uid = device->uid;
  auto r = avmic::start(uid, bridge::chunk_closure(std::move(chunks), start));
  if (!r) return std::unexpected(other(r.error()));
  // Created only after a successful start, so a failed one does not lead to avmic::stop().
  return std::make_unique<AvGuard>();
}

}  // namespace tessarine::mic
