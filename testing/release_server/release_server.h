// A fake model release server for tests: serves stored files with byte-range
// support (an open-ended "bytes=N-" range gives 206 with the rest, or 416 with
// "Content-Range: bytes */<size>" when N is at or past the end) and answers scripted replies first, so tests can
// make a server that fails, cuts a body short, stalls, ignores the range,
// sends no length or redirects. Every request is recorded.
//
// Thread-safety: all members may be called while the server runs.
#ifndef TESSARINE_TESTING_RELEASE_SERVER_RELEASE_SERVER_H_
#define TESSARINE_TESTING_RELEASE_SERVER_RELEASE_SERVER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/tls/tls.h"

namespace httplib {
class Server;
}

namespace tessarine::release_server {

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  // False: the body goes out chunked, without a Content-Length.
  bool announce_length = true;
  // Announces body.size() but sends only this many bytes, then drops the
  // connection (or, with `stall`, keeps it open and silent until the server
  // stops).
  std::optional<std::size_t> send_only;
  bool stall = false;
  std::string location;       // a Location header when not empty
  std::string content_range;  // a Content-Range header when not empty
};

struct Request {
  std::string path;
  std::optional<std::string> range;  // the Range header when sent
};

// A certificate and key in PEM files, for https.
using Tls = testing::TlsFiles;

class ReleaseServer {
 public:
  // Listens on 127.0.0.1 at a free port, plain http or https.
  explicit ReleaseServer(std::optional<Tls> tls = std::nullopt);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "http://127.0.0.1:<port>" (or https), without a trailing "/".
  std::string base_url() const;

  // Serves `body` at `path` (e.g. "/asr-models/silero_vad.onnx").
  void put(const std::string& path, std::string body);

  // Queues a reply for `path`; queued replies are used up, in order, before
  // the stored file is served.
  void script(const std::string& path, Reply reply);

  std::vector<Request> requests() const;

 private:
  void answer(const std::string& path, const std::string& range_header,
              void* response);

  std::unique_ptr<httplib::Server> server_;
  std::string base_url_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<Request> requests_;
};

// One entry of a generated tar archive.
struct Entry {
  enum class Type { kFile, kDir, kSymlink, kHardlink };
  Type type = Type::kFile;
  std::string path;     // stored as given ("../x" and "/abs" included)
  std::string content;  // file content, or the link target
  // Permission bits; none: 0644 for files, 0755 for folders.
  std::optional<unsigned> mode;
};

// A bzip2-compressed tar archive (pax) holding `entries` in order.
std::string make_tar_bz2(const std::vector<Entry>& entries);

}  // namespace tessarine::release_server

#endif  // TESSARINE_TESTING_RELEASE_SERVER_RELEASE_SERVER_H_
