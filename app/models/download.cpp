#include "app/models/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/http/http.h"

namespace tessarine::models::internal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kReadSize = 256 * 1024;
constexpr long kMaxRedirects = 10;

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message();
}

std::expected<void, std::string> rename_into_place(const fs::path& from,
                                                   const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  fs::path part;
  std::uint64_t offset = 0;
  std::chrono::seconds stall{60};
  const std::function<void(std::uint64_t, std::uint64_t)>* on_progress =
      nullptr;

  bool begun = false;  // the final response has been looked at
  long status = 0;
  int fd = -1;
  std::uint64_t got = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> failure;  // ends the attempt with this text

  Clock::time_point last_data = Clock::now();
  curl_off_t last_dlnow = 0;
};

// Looks at the final response once its body starts, or after it ended
// without one. Opens the part file for a success status (appending for 206,
// truncating otherwise). False when no body is to be written.
bool begin(Transfer& t) {
  t.begun = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status < 200 || t.status > 299) return false;
  const std::uint64_t start = t.status == 206 ? t.offset : 0;
  curl_off_t length = -1;
  curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) t.total = static_cast<std::uint64_t>(length) + start;
  int mode = t.status == 206 ? O_APPEND : O_TRUNC;
  t.fd = ::open(t.part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
  if (t.fd < 0) {
    t.failure = os_error(errno);
    return false;
  }
  t.got = start;
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.begun && !begin(t)) return 0;
  if (t.fd < 0) return 0;
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(t.fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t.failure = os_error(errno);
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t.got += n;
  if (t.total) (*t.on_progress)(t.got, *t.total);
  return n;
}

// Fails the attempt when no byte has arrived for `stall`.
int on_tick(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (dlnow != t.last_dlnow) {
    t.last_dlnow = dlnow;
    t.last_data = now;
    return 0;
  }
  if (now - t.last_data >= t.stall) {
    t.failure = fmt::format("нет данных от сервера {} с", t.stall.count());
    return 1;
  }
  return 0;
}

}  // namespace

std::expected<void, std::string> attempt(
    const Item& item, const fs::path& dir, const DownloadOptions& options,
    const std::function<void(std::uint64_t, std::uint64_t)>& on_progress) {
  const fs::path target = dir / item.file;
  Transfer t;
  t.part = fmt::format("{}.part", target.string());
  t.stall = options.stall_timeout;
  t.on_progress = &on_progress;
  std::error_code ec;
  auto size = fs::file_size(t.part, ec);
  t.offset = ec ? 0 : size;

  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                           curl_easy_cleanup);
  if (!curl) return std::unexpected("cannot create an HTTP client");
  t.curl = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_URL, item.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A redirect never leaves https for plain http.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   item.url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReadSize);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  std::string range = fmt::format("{}-", t.offset);
  if (t.offset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_tick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode res = curl_easy_perform(c);
  auto client_error = [&] {
    return std::string(error_text[0] != '\0' ? error_text
                                             : curl_easy_strerror(res));
  };
  if (!t.begun && !t.failure) {
    // A response without a body, or no response at all.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || (res != CURLE_OK && res != CURLE_PARTIAL_FILE)) {
      return std::unexpected(client_error());
    }
    begin(t);
  }
  if (t.fd >= 0) ::close(t.fd);
  if (t.failure) return std::unexpected(*t.failure);
  if (t.status == 416) return rename_into_place(t.part, target);
  if (t.status < 200 || t.status > 299) {
    return std::unexpected(fmt::format(
        "сервер ответил {}", http::status_text(static_cast<int>(t.status))));
  }
  if (res != CURLE_OK && !(res == CURLE_PARTIAL_FILE && t.total)) {
    return std::unexpected(client_error());
  }
  if (t.total && t.got != *t.total) {
    return std::unexpected(
        fmt::format("получено {} из {} байт", t.got, *t.total));
  }
  return rename_into_place(t.part, target);
}

}  // namespace tessarine::models::internal
