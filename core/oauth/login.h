// The browser sign-in to the ERP system: metadata discovery, client
// registration, PKCE and a loopback redirect on 127.0.0.1, and the code
// exchange.
//
// A `LoginFlow` belongs to the one sign-in thread; only the cancel flag is
// shared. Nothing here logs, and no error text repeats the code, the
// verifier or the state.
#ifndef TESSARINE_CORE_OAUTH_LOGIN_H_
#define TESSARINE_CORE_OAUTH_LOGIN_H_

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/oauth/auth.h"
#include "core/oauth/tokens.h"

namespace tessarine::oauth {

// How long the application's sign-in waits for the browser.
inline constexpr std::chrono::seconds kLoginTimeout{300};

// The client id used when registration is not offered or fails.
inline constexpr std::string_view kFallbackClientId = "tessarine";

// Fetches the authorization-server metadata of `address` (trailing "/"
// removed) from "/.well-known/oauth-authorization-server", then from the same
// followed by "/oauth/mcp". Errors: "bad metadata: {}" for an unreadable 2xx
// document (the second address is then not tried), else "OAuth metadata not
// found at {}: {}" with the second address's "network: {}" or "HTTP {}".
std::expected<Metadata, std::string> discover(const std::string& address);

// A TCP listener on 127.0.0.1 with a port chosen by the system, in
// non-blocking mode, closed with the object.
class LoopbackListener {
 public:
  static std::expected<LoopbackListener, std::string> open();
  LoopbackListener(LoopbackListener&& o) noexcept;
  LoopbackListener& operator=(LoopbackListener&& o) noexcept;
  ~LoopbackListener();
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  LoopbackListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

// What one request to the loopback listener leads to.
struct CallbackOutcome {
  enum class Kind {
    kContinue,  // not the callback: answered 404, the wait goes on
    kCode,      // the callback with the right state and a code
    kFailed,    // the wait ends with `value` as the error
  };
  Kind kind = Kind::kContinue;
  std::string value;   // the code, or the error text
  std::string answer;  // the bytes to send back; empty: close without answer
};

// Examines the bytes of one read from a browser connection: only a request
// for exactly "/callback" whose "state" equals `expected_state` byte for byte
// can give a code. Pure.
CallbackOutcome handle_callback(std::string_view request,
                                std::string_view expected_state);

struct LoginFlow {
  std::string auth_url;
  Metadata metadata;
  std::string client_id;
  std::string verifier;
  std::string state;
  std::string redirect_uri;
  LoopbackListener listener;

  // Discovers the metadata, picks the client id (the given non-empty one,
  // else a registered one, else "tessarine"), opens the listener and builds
  // the authorization URL with PKCE (S256) and a fresh state.
  static std::expected<LoginFlow, std::string> start(
      const std::string& address, const std::optional<std::string>& client_id);

  // Waits for the browser's redirect (at most `timeout`, checked between
  // connections; "login timed out"), answers it, checks the state and
  // exchanges the code. `cancel` set gives "login cancelled" (read before the
  // first accept and after every idle pause or 404). The tokens are returned,
  // not stored.
  static std::expected<Tokens, std::string> complete(
      LoginFlow flow, std::chrono::milliseconds timeout,
      const std::shared_ptr<std::atomic<bool>>& cancel);

  // The wait inside `complete`: the code from the redirect.
  std::expected<std::string, std::string> wait_code(
      std::chrono::steady_clock::time_point deadline,
      const std::atomic<bool>& cancel);
};

}  // namespace tessarine::oauth

#endif  // TESSARINE_CORE_OAUTH_LOGIN_H_
