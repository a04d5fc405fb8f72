// A small blocking HTTP client over libcurl, and the text helpers that the
// sign-in, the tool calls and the uploader share (reason phrases, the
// application/x-www-form-urlencoded encoder and decoder).
//
// Every client allows only http and https, never follows a redirect (a 3xx
// answer is returned as it is), installs no signal handlers, never sends
// "Expect: 100-continue", sends a User-Agent only when one is configured and
// checks TLS peers against the system trust store.
//
// Thread-safety: a `Client` is used by one thread at a time; different
// clients may be used on different threads at once. The free functions are
// pure and thread-safe.
#ifndef TESSARINE_CORE_HTTP_HTTP_H_
#define TESSARINE_CORE_HTTP_HTTP_H_

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarine::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

enum class Method { kGet, kHead, kPost };

struct Options {
  // Limit for the whole exchange: connecting, sending, receiving the answer
  // and reading its body.
  std::chrono::milliseconds timeout{30'000};
  // Limit for connecting alone; none leaves libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Sent as the User-Agent header when set; none sends no User-Agent at all.
  std::optional<std::string> user_agent;
};

struct Request {
  Method method = Method::kGet;
  std::string url;
  Fields headers;    // sent in this order, after the client's own
  std::string body;  // sent for kPost
};

struct Response {
  int status = 0;
  Fields headers;  // names as received
  std::string body;

  // The value of the first header named `name` (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// One libcurl handle. Connections are kept between calls of `send` on the
// same client.
class Client {
 public:
  // Fails with libcurl's text when the handle cannot be made.
  static std::expected<Client, std::string> create(Options options);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends one request and waits for the whole answer. The error is libcurl's
  // text for a failed exchange (no connection, TLS failure, time-out, a URL
  // that is not http or https); it never repeats the request's headers or
  // body, so secrets in them stay out of it.
  std::expected<Response, std::string> send(const Request& request);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "404 Not Found": the number, a space and the standard reason phrase of the
// HTTP semantics RFC, or "<unknown status code>" when the code has none.
std::string status_text(int status);

// The application/x-www-form-urlencoded form of one value: ASCII letters and
// digits and "*-._" stay, a space becomes "+", every other byte becomes "%XX"
// with uppercase hexadecimal digits.
std::string form_encode(std::string_view value);

// "name=value&name=value" with both sides encoded by `form_encode`, in the
// given order.
std::string form_encode(const Fields& fields);

// Splits `query` at "&" into name/value pairs and decodes "+" and percent
// escapes of both sides (invalid escapes stay as written). Empty pieces are
// skipped; a piece without "=" has an empty value.
Fields form_decode(std::string_view query);

// True when `a` and `b` are equal ignoring ASCII case (header names).
bool ascii_iequals(std::string_view a, std::string_view b);

// Removes every trailing "/" of `address`.
std::string trim_trailing_slashes(std::string_view address);

}  // namespace tessarine::http

#endif  // TESSARINE_CORE_HTTP_HTTP_H_
