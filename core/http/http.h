// A small blocking HTTP client over libcurl, the one HTTP layer of the
// program (sign-in, tool calls, the uploader's probe, the model download),
// and the text helpers they share (reason phrases, the
// application/x-www-form-urlencoded encoder and decoder).
//
// Every client allows only http and https, follows no redirect unless asked
// to (a 3xx answer is returned as it is), installs no signal handlers, never
// sends "Expect: 100-continue", sends a User-Agent only when one is configured
// and checks TLS peers against the system trust store (tests replace it
// through testing_seam.h). An answer body kept in memory has a size limit;
// a body given to a `BodySink` has none.
//
// Thread-safety: a `Client` is used by one thread at a time; different
// clients may be used on different threads at once. The free functions are
// pure and thread-safe.
#ifndef TESSARINE_CORE_HTTP_HTTP_H_
#define TESSARINE_CORE_HTTP_HTTP_H_

#include <chrono>
#include <cstdint>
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

// The default limit of an answer body kept in memory: far above any answer
// of the sign-in or the tool endpoint.
inline constexpr std::uint64_t kMaxBody = 16 * 1024 * 1024;

struct Options {
  // Limit for the whole exchange: connecting, sending, receiving the answer
  // and reading its body; zero: no limit.
  std::chrono::milliseconds timeout{30'000};
  // Limit for connecting alone; none leaves libcurl's default.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Sent as the User-Agent header when set; none sends no User-Agent at all.
  std::optional<std::string> user_agent;
  // The largest answer body kept in `Response::body`; a longer one ends the
  // exchange with "answer body larger than N bytes". None: no limit.
  std::optional<std::uint64_t> max_body = kMaxBody;
  // How many redirects to follow (0: none). A redirect from https never
  // leads to plain http.
  long max_redirects = 0;
  // libcurl's receive buffer size; none leaves its default.
  std::optional<long> buffer_size;
};

// Receives an answer body piece by piece (a download to disk) instead of
// `Response::body`. Called on the thread that calls `Client::send`.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once with the status and headers of the final answer: before its
  // first body byte, or after the exchange for an answer without a body.
  // True: the body is wanted; false: the exchange ends there and `send`
  // returns the answer; an error text ends it with that error.
  virtual std::expected<bool, std::string> begin(int status,
                                                 const Fields& headers) = 0;
  // One piece of the body; an error text ends the exchange with it.
  virtual std::expected<void, std::string> write(std::string_view piece) = 0;
  // Called regularly while the exchange runs (about once a second, and as
  // data arrives); an error text ends the exchange with it (a stall limit).
  virtual std::expected<void, std::string> tick() { return {}; }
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
  // With a sink only: libcurl's text when the body ended before its
  // announced or chunked end (the connection closed early).
  std::optional<std::string> cut_short;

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
  // that is not http or https), the body limit's text, or the sink's; it
  // never repeats the request's headers or body, so secrets in them stay out
  // of it. With a `sink` the body goes there (no size limit), and an answer
  // that ends before its end is returned with `cut_short`, not failed: the
  // sink has seen how much came.
  std::expected<Response, std::string> send(const Request& request,
                                            BodySink* sink = nullptr);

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
