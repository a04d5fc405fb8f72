// The page's files and the program's images, compiled in.
//
// The asset table holds the page's four files ("/index.html", "/style.css",
// "/app.js", "/logo.svg"), each stored as one brotli stream made at build time
// and decoded anew on every lookup (libbrotlidec). `serve` answers a request
// of the page with the fallback chain and the content type by the requested
// path. Beside the table: the three tray images (44 x 44 RGBA PNG), the
// window icon (32 x 32 PNG) and the bridge script the shell injects into the
// page before its own script.
//
// Thread-safety: all functions are pure over constant data; any thread.
#ifndef TESSARINE_APP_CONTEXT_ASSETS_H_
#define TESSARINE_APP_CONTEXT_ASSETS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/state/app_handle.h"

namespace tessarine::context {

struct Asset {
  std::string_view key;                  // "/index.html"
  std::span<const unsigned char> stored;  // one brotli stream
};
using AssetTable = std::span<const Asset>;

// The page's four files.
AssetTable page_assets();

// The decoded file under exactly `key` (byte for byte, no case folding);
// none when there is no such key or its stream does not decode.
std::optional<std::string> lookup(AssetTable table, std::string_view key);

struct Served {
  std::string key;           // the entry that answered
  std::string body;          // the file; for ".html" entries valid UTF-8
  std::string content_type;  // by the requested path, see serve
};

// Answers the path of a page request (percent-encoded, as in the address,
// without query or fragment): one trailing "/" removed, percent-decoded
// (invalid UTF-8 becomes U+FFFD), an empty path taken as "index.html", else
// one leading "/" removed; then the first of "/p", "/p.html",
// "/p/index.html", "/index.html" that the table answers. The content type
// follows the requested path: ".svg" by extension; otherwise an HTML
// document or a PNG image is recognised from the content, else the extension
// gives it ("css", "html", "js", "svg"), else "application/octet-stream".
// None when nothing answers.
std::optional<Served> serve(AssetTable table, std::string_view request_path);

// Percent-decodes `text` ("%2e" -> "."); a "%" not followed by two hex digits
// stays as it is. The result is made valid UTF-8 (U+FFFD).
std::string percent_decode(std::string_view text);

// PNG bytes of a tray image.
std::span<const unsigned char> tray_image(state::TrayImage image);

// The window icon: 32 x 32 RGBA PNG.
std::span<const unsigned char> window_icon_png();

// The bridge script (window.__TESSARINE__) for the page.
std::string_view bridge_script();

}  // namespace tessarine::context

#endif  // TESSARINE_APP_CONTEXT_ASSETS_H_
