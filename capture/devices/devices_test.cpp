/*
 * Checks the input choice, the transport classification, the row building and the JSON form on
 * hand-made data, mostly as tables of cases, with no sound server involved. The last test alone
 * runs against a real server: it lists the sources, reads the default and feeds both into
 * pick_input, so it depends on the exact devices set up there.
 */
#include "capture/devices/devices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/require_service/require_service.h"

namespace tessarine::devices {
namespace {

using T = Transport;

TEST(PickInput, FollowsTheSettingRules) {
  // Two built-in rows show that list order decides between them, and the row named "auto" collides
  // with the keyword on purpose.
  std::vector<InputInfo> rows = {{"USB", "usb", T::Other},
                                 {"Headset", "bt", T::Bluetooth},
                                 {"Built-in", "b1", T::BuiltIn},
                                 {"Built-in 2", "b2", T::BuiltIn},
                                 {"auto", "odd", T::Other}};
  std::vector<InputInfo> no_builtin = {{"USB", "usb", T::Other},
                                       {"Headset", "bt", T::Bluetooth}};
  struct Case {
    // A pointer lets the cases share the two lists without copying them; both outlive the table.
    const std::vector<InputInfo>* rows;
    std::optional<std::string> default_name;
    std::string setting;
    std::optional<std::string> result;
  } cases[] = {
      // A Bluetooth default gives way to the first built-in input.
      {&rows, "Headset", "auto", "Built-in"},
      {&rows, "Headset", "", "Built-in"},
      {&no_builtin, "Headset", "auto", std::nullopt},
      // Any other default, or none, or one not listed: the default input.
      {&rows, "USB", "auto", std::nullopt},
      {&rows, std::nullopt, "auto", std::nullopt},
      {&rows, "Gone", "auto", std::nullopt},
      {&rows, "USB", "builtin", "Built-in"},
      {&no_builtin, "USB", "builtin", std::nullopt},
      {&rows, "USB", "Headset", "Headset"},
      // Names compare whole and case-sensitively; unknown names fall back.
      {&rows, "Headset", "usb", "Built-in"},
      {&rows, "USB", "Built", std::nullopt},
      // A device named "auto" cannot be chosen by name.
      {&rows, "USB", "auto", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_input(*c.rows, c.default_name, c.setting), c.result)
        << c.setting << " / " << c.default_name.value_or("(none)");
  }
  // With no rows at all even "builtin" yields none, which means the default input.
  EXPECT_EQ(pick_input({}, "Headset", "builtin"), std::nullopt);
}

// The cases cover both spellings of the form factor key and the precedence between properties:
// "pci" alone is built-in, yet a stated "headset" on the same bus makes it Other.
TEST(Classify, ReadsTheSourceProperties) {
  struct Case {
    qztap::Props props;
    Transport transport;
  } cases[] = {
      {{{"device.bus", "bluetooth"}, {"device.form_factor", "headset"}},
       T::Bluetooth},
      {{{"device.api", "bluez5"}}, T::Bluetooth},
      {{{"device.bus", "pci"}, {"device.form_factor", "internal"}}, T::BuiltIn},
      {{{"device.form-factor", "internal"}}, T::BuiltIn},
      {{{"device.bus", "pci"}}, T::BuiltIn},
      {{{"device.bus", "platform"}}, T::BuiltIn},
      {{{"device.bus", "pci"}, {"device.form_factor", "headset"}}, T::Other},
      {{{"device.bus", "usb"}, {"device.form_factor", "microphone"}}, T::Other},
      {{}, T::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pulse::classify(c.props), c.transport);
  }
}

TEST(Info, LeavesOutMonitorsAndUnreadableNames) {
  // This source is valid in every respect. The cases below copy it and spoil one property at a
  // time, so a rejected row can be blamed on that property.
  qztap::Device s;
  s.name = "mic";
  s.description = "Microphone";
  s.props = {{"device.form_factor", "internal"}};
  EXPECT_EQ(pulse::info(s), (InputInfo{"Microphone", "mic", T::BuiltIn}));

  qztap::Device monitor = s;
  monitor.is_monitor = true;
  EXPECT_EQ(pulse::info(monitor), std::nullopt);
  // One text for each reason to reject a name: empty, one byte over the limit of 255, and a byte
  // 0xFF, which never occurs in valid UTF-8.
  for (std::string bad :
       {std::string(), std::string(256, 'n'), std::string("bad \xff")}) {
    qztap::Device unreadable = s;
    unreadable.description = bad;
    EXPECT_EQ(pulse::info(unreadable), std::nullopt);
  }
  qztap::Device long_uid = s;
  // Tests both sides of the length limit in one row: a name of 255 bytes is kept whole, while a
  // uid of 256 bytes becomes empty without costing the row.
  long_uid.description = std::string(255, 'n');
  long_uid.name = std::string(256, 'u');
  auto row = pulse::info(long_uid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, std::string(255, 'n'));
  EXPECT_EQ(row->uid, "");
}

TEST(InputInfoJson, KeysInOrder) {
  std::vector<InputInfo> rows = {{"Mic", "m", T::BuiltIn},
                                 {"Head", "", T::Bluetooth},
                                 {"USB", "u", T::Other}};
  // Compared as dumped text, because the order of the keys is part of what is promised. The second
  // row shows that an empty uid is still written as a key.
  EXPECT_EQ(json::dump(to_json(rows)),
            R"([{"name":"Mic","uid":"m","transport":"builtin"},)"
            R"({"name":"Head","uid":"","transport":"bluetooth"},)"
            R"({"name":"USB","uid":"u","transport":"other"}])");
  EXPECT_EQ(debug_name(T::BuiltIn), "BuiltIn");
  EXPECT_EQ(debug_name(T::Bluetooth), "Bluetooth");
  EXPECT_EQ(debug_name(T::Other), "Other");
}

// The private server of scripts/test: "fakemic" (default input, usb),
// "bt_headset" (bluetooth) and "builtin_mic" (internal), plus monitors.
TEST(ListInputs, RealSourcesWithTheirTransports) {
  TESS_REQUIRE_SERVICE("PULSE_SERVER");
  std::vector<InputInfo> rows = list_inputs();
  std::vector<InputInfo> expected = {
      {"CI-Microphone", "fakemic", T::Other},
      {"CI-Bluetooth-Headset", "bt_headset", T::Bluetooth},
      {"CI-Internal-Mic", "builtin_mic", T::BuiltIn}};
  // Whole-list equality also checks the server's order and that no monitor slipped in.
  EXPECT_EQ(rows, expected);

  auto def = pulse::default_input();
  // An ASSERT, since the lines below dereference the result.
  ASSERT_TRUE(def);
  EXPECT_EQ(*def, expected[0]);

  // The default is of transport Other, so "auto" leaves it in place.
  EXPECT_EQ(pick_input(rows, def->name, "auto"), std::nullopt);
  // The headset is only named as the default here; the server's own default is unchanged, as
  // pick_input trusts its arguments.
  EXPECT_EQ(pick_input(rows, "CI-Bluetooth-Headset", "auto"),
            "CI-Internal-Mic");
  EXPECT_EQ(pick_input(rows, def->name, "builtin"), "CI-Internal-Mic");
  EXPECT_EQ(pick_input(rows, def->name, "CI-Bluetooth-Headset"),
            "CI-Bluetooth-Headset");
}

}  // namespace
}  // namespace tessarine::devices
