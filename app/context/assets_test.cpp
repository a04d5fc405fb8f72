#include "app/context/assets.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

namespace tessarine::context {
namespace {

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(TESS_SOURCE_DIR) + "/" + relative,
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const unsigned char> stored(std::string_view key) {
  for (const Asset& a : page_assets()) {
    if (a.key == key) return a.stored;
  }
  return {};
}

TEST(Assets, EachEntryDecodesToItsSourceFileByteForByte) {
  ASSERT_EQ(page_assets().size(), 4u);
  for (const char* name : {"index.html", "style.css", "app.js", "logo.svg"}) {
    std::string want = source_file(std::string("ui/") + name);
    ASSERT_FALSE(want.empty()) << name;
    std::optional<std::string> got = lookup(page_assets(), std::string("/") + name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(*got, want) << name;
    EXPECT_LT(stored(std::string("/") + name).size(), want.size()) << name;
  }
}

TEST(Assets, LookupIsExactAndCaseSensitive) {
  EXPECT_FALSE(lookup(page_assets(), "/Index.html"));
  EXPECT_FALSE(lookup(page_assets(), "index.html"));
  EXPECT_FALSE(lookup(page_assets(), "/index.html "));
}

TEST(Assets, ServeFollowsTheFallbackChainAndTypesByTheRequestedPath) {
  struct Case {
    std::string_view request;
    std::string_view key;
    std::string_view type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/app.js", "/app.js", "text/javascript"},
      {"/app%2ejs", "/app.js", "text/javascript"},
      {"/app%2Ejs", "/app.js", "text/javascript"},
      {"/style.css/", "/style.css", "text/css"},
      {"/style.css", "/style.css", "text/css"},
      {"/logo.svg", "/logo.svg", "image/svg+xml"},
      {"/nothing/here.png", "/index.html", "text/html"},
      {"/%D1%84%D0%B0%D0%B9%D0%BB", "/index.html", "text/html"},
      {"/%FF%FE", "/index.html", "text/html"},
      // A path naming the style sheet in another case is no entry: the
      // document answers, typed from its content.
      {"/STYLE.CSS", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    std::optional<Served> s = serve(page_assets(), c.request);
    ASSERT_TRUE(s.has_value()) << c.request;
    EXPECT_EQ(s->key, c.key) << c.request;
    EXPECT_EQ(s->content_type, c.type) << c.request;
    EXPECT_EQ(s->body, *lookup(page_assets(), c.key)) << c.request;
  }
}

TEST(Assets, ServeTriesDotHtmlThenFolderIndexThenTheDocument) {
  // A table with further keys, made of the real streams.
  const std::array<Asset, 4> table{{
      {"/index.html", stored("/index.html")},
      {"/docs.html", stored("/style.css")},
      {"/guide/index.html", stored("/logo.svg")},
      {"/broken.js", std::span<const unsigned char>(stored("/app.js").data(), 10)},
  }};
  EXPECT_EQ(serve(table, "/docs")->key, "/docs.html");
  EXPECT_EQ(serve(table, "/guide")->key, "/guide/index.html");
  EXPECT_EQ(serve(table, "/guide/")->key, "/guide/index.html");
  // A stream that does not decode counts as missing: the chain goes on.
  EXPECT_FALSE(lookup(table, "/broken.js").has_value());
  EXPECT_EQ(serve(table, "/broken.js")->key, "/index.html");
  // Without the document nothing answers.
  const std::array<Asset, 1> no_document{{{"/app.js", stored("/app.js")}}};
  EXPECT_FALSE(serve(no_document, "/missing").has_value());
}

TEST(Assets, PercentDecodingKeepsBrokenEscapesAndRepairsUtf8) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
}

TEST(Assets, TrayImagesAreDistinct44PixelRgbaPngs) {
  for (auto image : {state::TrayImage::kIdle, state::TrayImage::kRecording,
                     state::TrayImage::kRecordingDark}) {
    auto png = tray_image(image);
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()), 8),
              "\x89PNG\r\n\x1a\n");
    auto be32 = [&](std::size_t at) {
      return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) |
             png[at + 3];
    };
    EXPECT_EQ(be32(16), 44);  // width
    EXPECT_EQ(be32(20), 44);  // height
    EXPECT_EQ(png[24], 8);    // bit depth
    EXPECT_EQ(png[25], 6);    // RGBA
  }
  auto a = tray_image(state::TrayImage::kIdle);
  auto b = tray_image(state::TrayImage::kRecording);
  auto c = tray_image(state::TrayImage::kRecordingDark);
  EXPECT_FALSE(std::ranges::equal(a, b));
  EXPECT_FALSE(std::ranges::equal(b, c));
}

TEST(Assets, BridgeScriptDefinesTheGlobal) {
  EXPECT_NE(bridge_script().find("__TESSARINE__"), std::string_view::npos);
  EXPECT_EQ(bridge_script(), source_file("app/shell/bridge.js"));
}

}  // namespace
}  // namespace tessarine::context
