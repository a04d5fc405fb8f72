/*
 * Serves the page files built into the program and gives access to the embedded tray images,
 * window icon and bridge script. A page request goes through serve(), which decodes the path,
 * tries a fixed list of keys with lookup(), unpacks the first hit with brotli and picks a content
 * type from the bytes or the extension. Page files are unpacked anew on each lookup, while the
 * images and the script are returned as views of the embedded bytes, without a copy.
 */
#include "app/context/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/util/ascii.h"
#include "core/util/json.h"

namespace tessarine::context {
namespace embedded {
// Declares the bytes and their length as a pair, such as style_css and style_css_size. The arrays
// have no bound here, so the length must come from the second symbol.
#define TESS_EMBEDDED(name)                    \
  extern const unsigned char name[];           \
  extern const std::size_t name##_size;
TESS_EMBEDDED(index_html)
TESS_EMBEDDED(style_css)
TESS_EMBEDDED(app_js)
TESS_EMBEDDED(logo_svg)
TESS_EMBEDDED(tray_idle)
TESS_EMBEDDED(tray_recording)
TESS_EMBEDDED(tray_recording_dark)
TESS_EMBEDDED(window_icon)
TESS_EMBEDDED(bridge_js)
#undef TESS_EMBEDDED
}  // namespace embedded

namespace {

std::span<const unsigned char> bytes(const unsigned char* data,
                                     std::size_t size) {
  return {data, size};
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// Unpacks in pieces of 16 KiB because the final size is not known beforehand. Truncated input ends
// the loop asking for more input and is refused like corrupt data.
std::optional<std::string> brotli_decode(std::span<const unsigned char> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr,
                                                       nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  std::array<std::uint8_t, 16384> buf;
  BrotliDecoderResult r;
  do {
    // The buffer is reused from its start in each round, so the bytes produced are its size less
    // what is left in avail_out.
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out,
                                      &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf.data()),
               buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Released before the result is judged, so that success and failure both free it.
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream's end make it invalid too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The format recognised from the first bytes, other than plain text; empty
// when none is recognised.
std::string_view sniff(std::string_view body) {
  // Compared with the untouched body, before the byte order mark and blanks are skipped for the
  // HTML check.
  if (body.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  std::string_view s = body;
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' ||
                        s[0] == '\r' || s[0] == '\f')) {
    s.remove_prefix(1);
  }
  if (text::starts_with_ignoring_ascii_case(s, "<!doctype html") ||
      text::starts_with_ignoring_ascii_case(s, "<html")) {
    return "text/html";
  }
  return {};
}

// Looks only at the last path segment, so "/a.b/c" has no extension. The match is case-sensitive:
// "x.PNG" gives application/octet-stream.
std::string_view by_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  if (ext == "css") return "text/css";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

}  // namespace

AssetTable page_assets() {
  // Static, so the returned view stays valid after the call. Keys begin with a slash, as the
  // candidates in serve() do.
  static const std::array<Asset, 4> table{{
      {"/index.html", bytes(embedded::index_html, embedded::index_html_size)},
      {"/style.css", bytes(embedded::style_css, embedded::style_css_size)},
      {"/app.js", bytes(embedded::app_js, embedded::app_js_size)},
      {"/logo.svg", bytes(embedded::logo_svg, embedded::logo_svg_size)},
  }};
  return table;
}

// A missing key and a body that fails to unpack both give nullopt, so serve() moves on to its next
// candidate in either case.
std::optional<std::string> lookup(AssetTable table, std::string_view key) {
  for (const Asset& a : table) {
    if (a.key == key) return brotli_decode(a.stored);
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: "%41" becomes 4 * 16 + 1 = 65, the letter A, while "%4" and
    // "%zz" are kept as they stand.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return json::utf8_lossy(out);
}

std::optional<Served> serve(AssetTable table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Trimmed before decoding, so a trailing "%2F" is not treated as the closing slash.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/about" the keys are "/about", "/about.html", "/about/index.html" and then "/index.html",
  // so an unknown path gets the start page. Nothing is returned only when that fails too.
  const std::string candidates[] = {"/" + path, "/" + path + ".html",
                                    "/" + path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    std::optional<std::string> body = lookup(table, key);
    if (!body) continue;
    Served s;
    s.key = key;
    s.body = ends_with(key, ".html") ? json::utf8_lossy(*body)
                                     : std::move(*body);
    // The extension is that of the requested path, not of the key that matched. An .svg path skips
    // the sniffing; "/style.css" is not recognised by its bytes and gets text/css from its name.
    if (ends_with(path, ".svg")) {
      s.content_type = by_extension(path);
    } else if (std::string_view found = sniff(s.body); !found.empty()) {
      s.content_type = found;
    } else {
      s.content_type = by_extension(path);
    }
    return s;
  }
  return std::nullopt;
}

std::span<const unsigned char> tray_image(state::TrayImage image) {
  switch (image) {
    case state::TrayImage::kRecording:
      return bytes(embedded::tray_recording, embedded::tray_recording_size);
    case state::TrayImage::kRecordingDark:
      return bytes(embedded::tray_recording_dark,
                   embedded::tray_recording_dark_size);
    case state::TrayImage::kIdle:
      // Leaves the switch for the shared return below, which also covers a value outside the
      // enumeration.
      break;
  }
  return bytes(embedded::tray_idle, embedded::tray_idle_size);
}

std::span<const unsigned char> window_icon_png() {
  return bytes(embedded::window_icon, embedded::window_icon_size);
}

std::string_view bridge_script() {
  // The length comes from bridge_js_size, so the script need not end in a NUL.
  return {reinterpret_cast<const char*>(embedded::bridge_js),
          embedded::bridge_js_size};
}

}  // namespace tessarine::context
