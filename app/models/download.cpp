/*
 * Fetches a single file over HTTP into a ".part" file and renames it to its final name once the
 * answer has been accepted. The attempt measures the part file, asks for the rest with a Range
 * header and hands the client a sink that appends or rewrites depending on the status. After the
 * exchange the status and the byte count decide between the rename, one fresh start and an error
 * text. A failed transfer leaves its bytes on disk, so the size of the part file is what carries
 * the resume position from one call to the next.
 */
#include "app/models/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <system_error>

#include "core/http/http.h"
#include "core/util/os_error.h"

namespace tessarine::models::internal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kReadSize = 256 * 1024;
constexpr long kMaxRedirects = 10;

// Source and target lie in the same directory, so on POSIX this replaces an older target in one
// step and the part name disappears with it.
std::expected<void, std::string> rename_into_place(const fs::path& from,
                                                   const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// A decimal number that is the whole of `text`.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is not a digit, so the end check is what turns
  // down "1000x"; a number too large for 64 bits comes back as an error in ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return n;
}

// The full length N of a "bytes */N" Content-Range (a 416 answer).
std::optional<std::uint64_t> unsatisfied_range_length(
    const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  // Trailing blanks go first because whole_number accepts digits up to the very end of the text.
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  constexpr std::string_view kPrefix = "bytes */";
  if (!v.starts_with(kPrefix)) return std::nullopt;
  return whole_number(v.substr(kPrefix.size()));
}

// Writes a success answer's body into the part file: appended for 206,
// from the start for any other success status; other statuses write
// nothing. Fails the exchange when no byte has come for `stall`.
class PartFile : public http::BodySink {
 public:
  PartFile(fs::path part, std::uint64_t offset, std::chrono::seconds stall,
           std::stop_token stop,
           const std::function<void(std::uint64_t, std::uint64_t)>& progress)
      : part_(std::move(part)),
        offset_(offset),
        stall_(stall),
        stop_(std::move(stop)),
        progress_(progress) {}
  ~PartFile() override { close(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  std::expected<bool, std::string> begin(int status,
                                         const http::Fields& headers) override {
    // No file is opened for an error status, so an error page cannot overwrite the bytes already
    // saved.
    if (status < 200 || status > 299) return false;
    // A 206 body continues after the saved bytes, while a 200 carries the whole file even though a
    // Range was asked for, so counting restarts at 0 and the file is truncated below.
    const std::uint64_t start = status == 206 ? offset_ : 0;
    for (const auto& [name, value] : headers) {
      if (!http::ascii_iequals(name, "Content-Length")) continue;
      // Content-Length covers this body alone: with 1000 bytes on disk and a 206 announcing 500,
      // the total is 1500. An unreadable value leaves total_ empty.
      if (auto length = whole_number(value)) total_ = *length + start;
      break;
    }
    const int mode = status == 206 ? O_APPEND : O_TRUNC;
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
    if (fd_ < 0) return std::unexpected(util::os_error(errno));
    got_ = start;
    return true;
  }

  std::expected<void, std::string> write(std::string_view piece) override {
    for (std::size_t done = 0; done < piece.size();) {
      // write() may take only part of the piece, so the loop goes on from the first byte not yet
      // stored.
      ssize_t w = ::write(fd_, piece.data() + done, piece.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(util::os_error(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    got_ += piece.size();
    last_data_ = Clock::now();
    if (total_) progress_(got_, *total_);
    // Looked at after the piece is on disk, so a stop loses none of the bytes received and the
    // next download resumes behind them.
    if (stop_.stop_requested()) {
      return std::unexpected(std::string(kDownloadStopped));
    }
    return {};
  }

  // Covers the time when nothing arrives and write() therefore cannot notice a stop or a silent
  // server.
  std::expected<void, std::string> tick() override {
    if (stop_.stop_requested()) {
      return std::unexpected(std::string(kDownloadStopped));
    }
    // Until the first piece is stored, last_data_ holds the sink's construction time, so the wait
    // for the answer counts as well.
    if (Clock::now() - last_data_ >= stall_) {
      return std::unexpected(
          fmt::format("нет данных от сервера {} с", stall_.count()));
    }
    return {};
  }

  // May be called repeatedly: attempt() closes the file before renaming or removing it, and the
  // destructor then finds fd_ at -1.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::uint64_t got() const { return got_; }
  std::optional<std::uint64_t> total() const { return total_; }

 private:
  fs::path part_;
  std::uint64_t offset_;
  std::chrono::seconds stall_;
  std::stop_token stop_;
  // Held by reference, so the callback must outlive the sink.
  const std::function<void(std::uint64_t, std::uint64_t)>& progress_;
  int fd_ = -1;
  std::uint64_t got_ = 0;
  std::optional<std::uint64_t> total_;
  Clock::time_point last_data_ = Clock::now();
};

}  // namespace

std::expected<void, std::string> attempt(
    const Item& item, const fs::path& dir, const DownloadOptions& options,
    const std::function<void(std::uint64_t, std::uint64_t)>& on_progress) {
  const fs::path target = dir / item.file;
  const fs::path part = fmt::format("{}.part", target.string());
  // The transfer as a whole has no time or size limit; a silent one is ended by the sink's stall
  // check.
  auto client =
      http::Client::create({.timeout = std::chrono::milliseconds(0),
                            .connect_timeout = options.connect_timeout,
                            .max_body = std::nullopt,
                            .max_redirects = kMaxRedirects,
                            .buffer_size = kReadSize});
  if (!client) return std::unexpected(client.error());

  // At most two requests: a part file that the server says is not the
  // file's size is removed and the file fetched again from the start.
  for (int round = 0;; ++round) {
    std::error_code ec;
    const auto size = fs::file_size(part, ec);
    // A part file that does not exist makes file_size fail, which means a start from 0.
    const std::uint64_t offset = ec ? 0 : size;
    http::Request request{http::Method::kGet, item.url, {}, {}};
    if (offset > 0) {
      request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
    }
    PartFile sink(part, offset, options.stall_timeout, options.stop,
                  on_progress);
    auto response = client->send(request, &sink);
    sink.close();
    // Comes before the look at the response, so that a stop is reported as kDownloadStopped and
    // not as the client's own error text.
    if (options.stop.stop_requested()) {
      return std::unexpected(std::string(kDownloadStopped));
    }
    if (!response) return std::unexpected(response.error());

    if (response->status == 416 && offset > 0) {
      // "Range Not Satisfiable": the part file is complete only when the
      // server names exactly its size as the file's length.
      if (unsatisfied_range_length(response->header("Content-Range")) ==
          offset) {
        return rename_into_place(part, target);
      }
      // Also reached when Content-Range is absent or malformed, since an empty optional never
      // equals offset. With the part file gone, the next round sends no Range.
      fs::remove(part, ec);
      if (ec) return std::unexpected(ec.message());
      if (round == 0) continue;
    }
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(fmt::format("сервер ответил {}",
                                         http::status_text(response->status)));
    }
    // Checked before cut_short so that a short body of known length is reported with its numbers,
    // such as 700 of 1500.
    if (auto total = sink.total(); total && sink.got() != *total) {
      return std::unexpected(
          fmt::format("получено {} из {} байт", sink.got(), *total));
    }
    // Catches a broken transfer whose length was not announced.
    if (response->cut_short) return std::unexpected(*response->cut_short);
    return rename_into_place(part, target);
  }
}

}  // namespace tessarine::models::internal
