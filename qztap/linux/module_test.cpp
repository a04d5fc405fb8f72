#include "qztap/linux/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qztap/linux/processes.h"

namespace tessarine::qztap {
namespace {

TEST(ErrorBuffer, FollowsTheContract) {
  // Nothing is written without a buffer or with a length <= 0.
  write_error(nullptr, 16, "text");
  char untouched[4] = {'x', 'x', 'x', 'x'};
  write_error(untouched, 0, "text");
  write_error(untouched, -3, "text");
  EXPECT_EQ(std::string(untouched, 4), "xxxx");

  // Length 1: a single zero byte.
  char one[2] = {'x', 'x'};
  write_error(one, 1, "text");
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(one[1], 'x');

  // A short text: the rest of the first L - 1 bytes is zeroed.
  std::vector<char> buf(8, 'x');
  write_error(buf.data(), 8, "abc");
  EXPECT_EQ(std::string(buf.data(), 8), std::string("abc\0\0\0\0\0", 8));

  // A long text is cut at L - 1 bytes, also inside a character.
  std::string long_text(300, 'a');
  long_text += "ж";
  std::vector<char> big(256, 'x');
  write_error(big.data(), 256, long_text);
  EXPECT_EQ(std::strlen(big.data()), 255u);
  std::vector<char> cut(4, 'x');
  write_error(cut.data(), 4, "abж");  // 'ж' is two bytes; one survives
  EXPECT_EQ(std::string(cut.data(), 4), std::string("ab\xd0\0", 4));
}

TEST(RateText, ShortestWithPointZero) {
  EXPECT_EQ(rate_text(48000.0), "48000.0");
  EXPECT_EQ(rate_text(44100.5), "44100.5");
}

StreamInfo playing(std::string pid, Props extra = {}, bool input = false) {
  StreamInfo s;
  s.is_input = input;
  s.has_client = true;
  s.props = std::move(extra);
  s.props["application.process.id"] = std::move(pid);
  return s;
}

TEST(ProcessList, GroupsByProcessAndNamesThem) {
  std::vector<StreamInfo> streams;
  // Output of 100 (binary fallback), later input of 100 too.
  streams.push_back(playing("100", {{"application.process.binary", "pacat"}}));
  // application.id wins over the binary and the map.
  streams.push_back(playing("200", {{"application.id", "org.example.call"},
                                    {"application.process.binary", "zoom"}}));
  // A known call application without an id: the call-app map.
  streams.push_back(
      playing("300", {{"application.process.binary", "zoom"}}, true));
  // The portal's app id wins over application.id.
  streams.push_back(
      playing("400", {{"pipewire.access.portal.app_id", "org.portal.App"},
                      {"application.id", "org.example.other"}}));
  streams.push_back(
      playing("100", {{"application.process.binary", "other"}}, true));
  // Left out: corked, client-less, our own process, bad process ids.
  StreamInfo corked = playing("500");
  corked.corked = true;
  streams.push_back(corked);
  StreamInfo module = playing("600");
  module.has_client = false;
  streams.push_back(module);
  streams.push_back(playing("42"));
  streams.push_back(playing("12x"));
  streams.push_back(playing(""));
  streams.push_back(playing("99999999999"));
  // No binary and no id: an empty second field.
  streams.push_back(playing("700"));
  // Recording streams that record no input: a level meter and a stream on
  // a monitor. 800 only meters (left out); 900 also plays (output only).
  for (const char* pid : {"800", "900"}) {
    StreamInfo meter = playing(pid, {{"application.id", "org.mixer"}}, true);
    meter.level_meter = true;
    streams.push_back(meter);
    StreamInfo monitor = playing(pid, {}, true);
    monitor.on_monitor = true;
    streams.push_back(monitor);
  }
  streams.push_back(playing("900"));

  EXPECT_EQ(process_list_text(streams, 42),
            "100\tpacat\t1\t1\n"
            "200\torg.example.call\t0\t1\n"
            "300\tus.zoom.xos\t1\t0\n"
            "400\torg.portal.App\t0\t1\n"
            "700\t\t0\t1\n"
            "900\t\t0\t1\n");
}

// Programs that talk to PipeWire directly name their process only on their
// client; the stream's own properties win where it has them.
TEST(ProcessList, ProcessFromTheClientWhenTheStreamNamesNone) {
  auto from_client = [](Props stream, Props client, bool input = true) {
    StreamInfo s;
    s.is_input = input;
    s.has_client = true;
    s.props = std::move(stream);
    s.client_props = std::move(client);
    return s;
  };
  std::vector<StreamInfo> streams;
  // pw-record: pid and binary on the client only.
  streams.push_back(from_client({{"application.name", "pw-record"}},
                                {{"application.process.id", "100"},
                                 {"application.process.binary", "pw-cat"}}));
  // The stream's application.id still names it; the client gives the pid.
  streams.push_back(from_client({{"application.id", "org.example.call"}},
                                {{"application.process.id", "200"},
                                 {"application.process.binary", "zoom"}},
                                false));
  // A stream with its own pid keeps its own binary, not the client's.
  streams.push_back(from_client({{"application.process.id", "300"}},
                                {{"application.process.id", "301"},
                                 {"application.process.binary", "zoom"}}));
  // The exclusions stay: a level meter and our own process.
  StreamInfo meter = from_client({}, {{"application.process.id", "400"}});
  meter.level_meter = true;
  streams.push_back(meter);
  streams.push_back(from_client({}, {{"application.process.id", "42"}}));
  // Neither names a process: left out.
  streams.push_back(from_client({}, {{"application.name", "x"}}));
  EXPECT_EQ(process_list_text(streams, 42),
            "100\tpw-cat\t1\t0\n"
            "200\torg.example.call\t0\t1\n"
            "300\t\t1\t0\n");
}

TEST(ProcessList, PropertiesCannotForgeFieldsOrLines) {
  std::vector<StreamInfo> streams;
  streams.push_back(
      playing("1", {{"application.id", "evil\t1\t1\n2\tforged\x01\x7f"}}));
  // An id made only of control characters counts as absent.
  streams.push_back(playing("3", {{"application.id", "\n\t"},
                                  {"application.process.binary", "b\nin"}}));
  EXPECT_EQ(process_list_text(streams, 0),
            "1\tevil112forged\t0\t1\n"
            "3\tbin\t0\t1\n");
}

TEST(ProcessList, CallAppMap) {
  struct Case {
    const char* binary;
    const char* id;
  } cases[] = {
      {"zoom", "us.zoom.xos"},
      {"ZoomWebviewHost", "us.zoom.xos"},
      {"teams-for-linux", "com.microsoft.teams2"},
      {"slack", "com.tinyspeck.slackmacgap"},
      {"Telegram", "ru.keepcoder.Telegram"},
      {"discord", "com.hnc.Discord"},
      {"skypeforlinux", "com.skype.skype"},
      {"google-chrome-stable", "com.google.Chrome"},
      {"firefox-esr", "org.mozilla.firefox"},
      {"msedge", "com.microsoft.edgemac"},
      {"yandex_browser", "com.yandex.desktop.yandex-browser"},
      {"brave-browser", "com.brave.Browser"},
      {"Zoom", "Zoom"},  // names compare exactly
      {"espeak-ng", "espeak-ng"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_app_id(c.binary), c.id) << c.binary;
}

}  // namespace
}  // namespace tessarine::qztap
