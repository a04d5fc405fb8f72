// The fake platform module's sound-server calls: the fake has no sound
// server, so every call fails the way a client that finds none does, and no
// sound-server client library is linked into a test that uses the fake.
#include <string>
#include <utility>

#include "qztap/sound.h"

namespace tessarine::qztap {
namespace {

// What a client gets when no sound server answers.
constexpr const char* kNoServer = "Connection refused";

}  // namespace

std::expected<std::vector<Device>, std::string> input_devices() {
  return std::unexpected(kNoServer);
}

std::expected<std::optional<Device>, std::string> default_input() {
  return std::unexpected(kNoServer);
}

std::expected<std::optional<Device>, std::string> default_output() {
  return std::unexpected(kNoServer);
}

struct InputStream::Impl {};

InputStream::InputStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InputStream::~InputStream() = default;

std::expected<std::unique_ptr<InputStream>, std::string> InputStream::build(
    const Device&, const StreamConfig&, DataCallback, ErrorCallback) {
  return std::unexpected(kNoServer);
}

std::expected<void, std::string> InputStream::play() {
  return std::unexpected(kNoServer);
}
std::expected<void, std::string> InputStream::pause() {
  return std::unexpected(kNoServer);
}

std::optional<std::string> InputStream::lost() const { return std::nullopt; }
void InputStream::drain() {}

}  // namespace tessarine::qztap
