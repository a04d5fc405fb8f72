/*
 * Performs HTTP exchanges over one reusable libcurl handle per client and provides helpers for
 * form encoding, status lines and header names. A send resets the handle, sets every option again,
 * runs the transfer and then sorts out the result. During the transfer libcurl calls back into
 * functions that share one exchange record on the stack: the body goes either into the response,
 * under an optional size limit, or piece by piece to a sink. A callback can end the transfer by
 * storing a text in that record, which send reports in preference to libcurl's own error. The
 * process-wide trust file is copied when a client is created.
 */
#include "core/http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "core/http/testing_seam.h"

namespace tessarine::http {
namespace {

std::mutex& trust_mu() {
  static std::mutex mu;
  return mu;
}
// Read and written with `trust_mu` held. While it is empty, clients keep libcurl's default
// certificate store.
std::optional<std::string>& trust_file() {
  static std::optional<std::string> file;
  return file;
}

// The static makes initialisation run once per process, even when threads race to the first call.
// A failure is remembered, so later clients are refused as well.
bool global_init_ok() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// The state of one exchange, seen by the libcurl callbacks.
struct Exchange {
  // The pointers are borrowed from `send`, which keeps their targets alive until the transfer has
  // returned.
  CURL* curl = nullptr;
  Response* response = nullptr;
  BodySink* sink = nullptr;
  std::optional<std::uint64_t> max_body;
  bool begun = false;    // the sink has seen the final answer's head
  bool stopped = false;  // the sink wanted no body
  std::optional<std::string> failure;  // ends the exchange with this text
};

// Shared by the check on announced length and the check on received bytes, so both report the
// limit in the same words.
std::string body_limit_text(std::uint64_t limit) {
  return fmt::format("answer body larger than {} bytes", limit);
}

// Shows the final answer's head to the sink; false when no body is to be
// written.
bool begin_sink(Exchange& x) {
  // Set before the sink is asked, so the head is shown once even if the sink refuses the body or
  // fails.
  x.begun = true;
  long status = 0;
  curl_easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &status);
  auto wanted = x.sink->begin(static_cast<int>(status), x.response->headers);
  if (!wanted) {
    x.failure = std::move(wanted.error());
    return false;
  }
  if (!*wanted) x.stopped = true;
  return *wanted;
}

// libcurl takes a return value other than the full length as a write error and ends the transfer.
// Returning 0 is therefore how this stops it; `stopped` or `failure` tells `send` why.
size_t write_body(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x.sink != nullptr) {
    if (!x.begun && !begin_sink(x)) return 0;
    if (x.stopped || x.failure) return 0;
    if (auto w = x.sink->write(std::string_view(data, len)); !w) {
      x.failure = std::move(w.error());
      return 0;
    }
    return len;
  }
  // The limit is inclusive: with 90 bytes held and a limit of 100, a piece of 10 is accepted,
  // while a piece of 11 fails and none of it is appended.
  if (x.max_body && x.response->body.size() + len > *x.max_body) {
    x.failure = body_limit_text(*x.max_body);
    return 0;
  }
  x.response->body.append(data, len);
  return len;
}

// libcurl also calls this while no data arrives, so `tick` can end a stalled transfer. A non-zero
// return aborts it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  if (x.sink == nullptr) return 0;
  if (auto t = x.sink->tick(); !t) {
    x.failure = std::move(t.error());
    return 1;
  }
  return 0;
}

// Collects the header lines of the last answer only: a new status line (an
// interim 1xx answer before the final one) starts the list again.
size_t write_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<Fields*>(user);
  std::string_view line(data, size * n);
  // Strips the line end. The blank line that closes a head becomes empty, has no colon and adds
  // nothing.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // This also drops the headers of a followed redirect, which would otherwise mix with those of
    // the final answer.
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // The first colon ends the name, so later ones stay in the value: "X-Time: 10:30" gives
    // "10:30".
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    headers->emplace_back(std::string(line.substr(0, colon)),
                          std::string(value));
  }
  // Ignored lines must be reported as consumed too, or libcurl would abort the transfer.
  return size * n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes are kept literally: "%zz" and a trailing "%4" come out as they went in. A
// valid "%D0" becomes the single byte 13 * 16 + 0 = 208.
std::string form_decode_one(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(
          static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace testing {
// Affects clients created afterwards; existing ones keep the copy they took in `create`.
void set_trust_file(std::optional<std::string> ca_file) {
  std::lock_guard lock(trust_mu());
  trust_file() = std::move(ca_file);
}
}  // namespace testing

// When a header is repeated, the first one received is returned. The result is a copy, independent
// of the response.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

struct Client::Impl {
  CURL* curl = nullptr;
  Options options;
  std::optional<std::string> ca_file;
  // libcurl writes error texts here through a stored pointer, so the buffer needs a fixed address.
  // Living in the heap-allocated Impl, it stays put when the Client is moved.
  char error[CURL_ERROR_SIZE] = {};
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// The special members are defined below the struct because destroying a `unique_ptr<Impl>` needs
// the complete type. A moved-from client has a null `impl_`, so it must not be used for `send`.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, std::string> Client::create(Options options) {
  // Must come before `curl_easy_init`, which would otherwise run the global initialisation itself.
  if (!global_init_ok()) {
    return std::unexpected(std::string("libcurl could not be initialised"));
  }
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) {
    return std::unexpected(std::string("libcurl could not create a handle"));
  }
  impl->options = std::move(options);
  {
    std::lock_guard lock(trust_mu());
    impl->ca_file = trust_file();
  }
  return Client(std::move(impl));
}

// Runs one blocking exchange. An HTTP error status such as 404 is still a response; the error
// branch is for exchanges that failed or were stopped with a failure text. The handle is shared by
// successive calls, so two sends on one client must not overlap.
std::expected<Response, std::string> Client::send(const Request& request,
                                                  BodySink* sink) {
  CURL* c = impl_->curl;
  const Options& o = impl_->options;
  // Reset also clears the pointers to the previous call's locals, so every option the exchange
  // relies on has to be set again below.
  curl_easy_reset(c);  // keeps the connection cache
  Response response;
  // Cleared so that a text left by an earlier exchange cannot be reported for this one.
  impl_->error[0] = '\0';

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl_->error);
  // Keeps libcurl from using signals for timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits the handle to web addresses, so a URL with another scheme such as file: is refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (o.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
    // A redirect never leaves https for plain http.
    curl_easy_setopt(
        c, CURLOPT_REDIR_PROTOCOLS_STR,
        request.url.starts_with("https:") ? "https" : "http,https");
  } else {
    // Without redirects a 3xx answer is returned to the caller as it is.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (impl_->ca_file) {
    curl_easy_setopt(c, CURLOPT_CAINFO, impl_->ca_file->c_str());
    // Clears the certificate directory so that the given file replaces the default store instead
    // of adding to it.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // This limits the whole exchange, connecting and body included; to libcurl, 0 means no limit.
  // The cast gives the variadic call the `long` it expects.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  if (o.connect_timeout) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(o.connect_timeout->count()));
  }
  if (o.user_agent)
    curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent->c_str());
  if (o.buffer_size) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, *o.buffer_size);
  Exchange x;
  x.curl = c;
  x.response = &response;
  x.sink = sink;
  // The body limit applies to buffered answers; a sink decides for itself how much to accept.
  if (sink == nullptr && o.max_body) {
    x.max_body = o.max_body;
    // An announced length beyond the limit fails before the body comes.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(*o.max_body));
  }
  if (sink != nullptr) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    // Progress calls are off by default, so without this line `tick` would not run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  // Returning here leaks nothing, since the header list is built further down.
  if (curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return std::unexpected(std::string("URL could not be used"));
  }
  switch (request.method) {
    case Method::kGet:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case Method::kHead:
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      break;
    case Method::kPost:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // An explicit size lets the body contain NUL bytes; libcurl would otherwise measure it as a
      // C string.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // libcurl keeps this pointer without copying, so the request body must stay unchanged until
      // the transfer returns.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      break;
  }

  // A header name with nothing after the colon removes libcurl's own "Expect: 100-continue", and
  // with it the wait for an interim answer before a larger POST body is sent.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : request.headers) {
    if (!list) break;
    std::string line = name + ": " + value;
    // libcurl copies the line, so the temporary may go. On failure it returns null and leaves the
    // old list intact, which is why `list` is kept until the result is checked and then freed.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      list = nullptr;
      break;
    }
    list = next;
  }
  if (!list) return std::unexpected(std::string("out of memory"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

  CURLcode rc = curl_easy_perform(c);
  // The handle outlives this call, so the list is detached before it is freed.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  // Checked before `rc`, because a callback that stops the transfer shows up there merely as a
  // generic write or abort error.
  if (x.failure) return std::unexpected(std::move(*x.failure));
  if (rc == CURLE_FILESIZE_EXCEEDED && x.max_body) {
    return std::unexpected(body_limit_text(*x.max_body));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // With a sink, an answer cut short is the sink's to judge, and an answer
  // whose body the sink refused is complete as it is.
  const bool sink_done =
      sink != nullptr && status != 0 && (x.stopped || rc == CURLE_PARTIAL_FILE);
  // A sink that wanted no body makes libcurl report a write error although nothing went wrong.
  // Status 0 means no answer was received, which stays an error even with a sink.
  if (rc != CURLE_OK && !sink_done) {
    std::string detail =
        impl_->error[0] ? impl_->error : curl_easy_strerror(rc);
    return std::unexpected(detail);
  }
  response.status = static_cast<int>(status);
  // Reached with a sink alone, since a buffered answer that was cut short has already returned as
  // an error above.
  if (rc == CURLE_PARTIAL_FILE) {
    response.cut_short =
        impl_->error[0] ? impl_->error : curl_easy_strerror(rc);
  }
  // Happens for HEAD, for a 204 and for an empty body: `write_body` was not called, yet the sink
  // must still see the status and headers. Its wish for a body no longer matters, but its failure
  // does.
  if (sink != nullptr && !x.begun) {
    // An answer without a body.
    begin_sink(x);
    if (x.failure) return std::unexpected(std::move(*x.failure));
  }
  return response;
}

// Codes without an entry keep their number: 299 gives "299 <unknown status code>".
std::string status_text(int status) {
  std::string_view reason;
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 203:
      reason = "Non-Authoritative Information";
      break;
    case 204:
      reason = "No Content";
      break;
    case 205:
      reason = "Reset Content";
      break;
    case 206:
      reason = "Partial Content";
      break;
    case 300:
      reason = "Multiple Choices";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 303:
      reason = "See Other";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 305:
      reason = "Use Proxy";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 402:
      reason = "Payment Required";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 406:
      reason = "Not Acceptable";
      break;
    case 407:
      reason = "Proxy Authentication Required";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 409:
      reason = "Conflict";
      break;
    case 410:
      reason = "Gone";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 412:
      reason = "Precondition Failed";
      break;
    case 413:
      reason = "Content Too Large";
      break;
    case 414:
      reason = "URI Too Long";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 416:
      reason = "Range Not Satisfiable";
      break;
    case 417:
      reason = "Expectation Failed";
      break;
    case 421:
      reason = "Misdirected Request";
      break;
    case 422:
      reason = "Unprocessable Content";
      break;
    case 426:
      reason = "Upgrade Required";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    case 505:
      reason = "HTTP Version Not Supported";
      break;
    default:
      reason = "<unknown status code>";
      break;
  }
  return fmt::format("{} {}", status, reason);
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // Bytes are taken as unsigned because `isalnum` is undefined for negative values and the shift
  // below must yield an index from 0 to 15.
  for (unsigned char c : value) {
    // `isalnum` depends on the locale; the ASCII check keeps higher bytes escaped in any locale.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // Example: byte 0xC3 has high half 12 and low half 3, giving "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair writes at least "=", so non-empty output means a pair came before and a separator
    // is due.
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays data. Order and duplicates are kept:
// "a=1&&b&a=2" gives a=1, b with an empty value, then a=2.
Fields form_decode(std::string_view query) {
  Fields out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view()
                                          : query.substr(amp + 1);
    if (piece.empty()) continue;
    // The first "=" separates name and value, so "k=a=b" gives the value "a=b".
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode_one(piece), std::string());
    } else {
      out.emplace_back(form_decode_one(piece.substr(0, eq)),
                       form_decode_one(piece.substr(eq + 1)));
    }
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because `tolower` is undefined for negative `char` values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// An address made up entirely of slashes becomes empty.
std::string trim_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

}  // namespace tessarine::http
