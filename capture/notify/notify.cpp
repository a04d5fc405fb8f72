/*
 * Posts notifications through the platform module and routes clicks back to one handler. `show`
 * rejects texts with a zero byte, calls the platform function with an error buffer and turns its
 * result code into a Russian message. Clicks arrive at click_trampoline, which reads the handler
 * that on_click stored in an atomic pointer.
 */
#include "capture/notify/notify.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/util/json.h"
#include "qztap/qztap.h"

namespace tessarine::notify {
namespace {

constexpr int32_t kBufferSize = 512;

// The click handler; set at most once, never freed.
std::atomic<std::function<void()>*> g_on_click{nullptr};

std::expected<std::string, std::string> c_text(std::string_view text) {
  // A C string would end at the zero byte and lose the rest; "abc\0def" fails with position 3.
  if (auto pos = text.find('\0'); pos != std::string_view::npos) {
    return std::unexpected(
        fmt::format("nul byte found in provided data at position: {}", pos));
  }
  return std::string(text);
}

}  // namespace

namespace detail {

std::expected<void, std::string> show_with(NotifyFn fn, std::string_view title,
                                           std::string_view body) {
  auto t = c_text(title);
  if (!t) return std::unexpected(t.error());
  auto b = c_text(body);
  if (!b) return std::unexpected(b.error());
  std::array<char, kBufferSize> buf{};
  int32_t code = fn(t->c_str(), b->c_str(), buf.data(), kBufferSize);
  // Relies on `fn` leaving a zero byte in the buffer. Invalid UTF-8 is replaced, so the message
  // stays valid text.
  std::string text =
      json::utf8_lossy(std::string_view(buf.data(), std::strlen(buf.data())));
  switch (code) {
    case 0:
      return {};
    case 1:
      return std::unexpected(fmt::format(
          "уведомления для приложения выключены в настройках системы ({})",
          text));
    case 2:
      return std::unexpected(
          fmt::format("система отклонила уведомление ({})", text));
    case 3:
      return std::unexpected("приложение запущено не из пакета .app");
    default:
      return std::unexpected("система не ответила");
  }
}

}  // namespace detail

std::expected<void, std::string> show(std::string_view title,
                                      std::string_view body) {
  return detail::show_with(qz_notify, title, body);
}

void on_click(std::function<void()> handler) {
  auto box = std::make_unique<std::function<void()>>(std::move(handler));
  std::function<void()>* expected = nullptr;
  // A losing handler is freed with its box. The winner is stored before the trampoline is
  // registered, so a click finds it.
  if (g_on_click.compare_exchange_strong(expected, box.get())) {
    box.release();
    qz_notify_set_click_handler(click_trampoline);
  }
}

void click_trampoline() {
  if (auto* handler = g_on_click.load()) {
    // An empty function also takes the only place; it is skipped here, as calling it would throw.
    if (*handler) (*handler)();
  }
}

}  // namespace tessarine::notify
