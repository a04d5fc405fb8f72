/*
 * Runs the platform functions against shell scripts that stand in for the desktop's tools, so that
 * arguments, input and the handling of each reply can be checked without a desktop. A test writes
 * a script with stand_in, sets its reply with answer, calls the function, then compares what
 * argv_of and the .stdin file recorded. PATH and WAYLAND_DISPLAY belong to the whole process, so
 * two of these tests must not run at once in one process. Tests of `open` poll for the record,
 * since that function returns before its tool is done.
 */
#include "app/platform/platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_files/test_files.h"

namespace tessarine::platform {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

// Stand-in tools in a private folder that is the whole PATH during a test.
// Each records its arguments (NUL-separated) in <name>.argv, answers with
// <name>.out on standard output, <name>.err on standard error and the status
// in <name>.exit, and, when <name>.hold is given, stays until the file named
// there exists.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    const char* wayland = getenv("WAYLAND_DISPLAY");
    saved_wayland_ =
        wayland ? std::optional<std::string>(wayland) : std::nullopt;
    unsetenv("WAYLAND_DISPLAY");
    setenv("PATH", dir_.make_dir("bin").c_str(), 1);
  }

  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    if (saved_wayland_) setenv("WAYLAND_DISPLAY", saved_wayland_->c_str(), 1);
  }

  void stand_in(const std::string& name, bool reads_stdin = false) {
    fs::path script = dir_ / "bin" / name;
    // The path is pasted between single quotes in the script, so it must not contain one itself.
    std::string d = dir_.path().string();
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "PATH=/usr/bin:/bin\n"
        << "d='" << d << "'; n='" << name << "'\n"
        << (reads_stdin ? "cat > \"$d/$n.stdin\"\n" : "")
        << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/$n.tmp\"\n"
        << "mv \"$d/$n.tmp\" \"$d/$n.argv\"\n"
        << "[ -f \"$d/$n.out\" ] && cat \"$d/$n.out\"\n"
        << "[ -f \"$d/$n.err\" ] && cat \"$d/$n.err\" >&2\n"
        << "if [ -f \"$d/$n.hold\" ]; then h=$(cat \"$d/$n.hold\"); i=0;\n"
        << "  while [ ! -e \"$h\" ] && [ $i -lt 500 ]; do sleep 0.02; "
           "i=$((i+1)); done; fi\n"
        << "{ : > \"$d/$n.ended\"; } 2>/dev/null\n"
        << "exit $(cat \"$d/$n.exit\" 2>/dev/null || echo 0)\n";
    // The script must be complete, and no longer open for writing, before a test executes it.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }

  void answer(const std::string& name, std::string_view out, int exit_code,
              std::string_view err = "") {
    write_file(dir_ / (name + ".out"), out);
    write_file(dir_ / (name + ".err"), err);
    write_file(dir_ / (name + ".exit"), std::to_string(exit_code));
  }

  // Splits the record at its NULs, each of which ends one argument: the bytes a, NUL, NUL give "a"
  // and an empty argument, while an empty record gives no arguments. NUL cannot occur inside an
  // argument, so line feeds and quotes within one do not split it.
  std::vector<std::string> argv_of(const std::string& name) {
    std::string raw = read_file(dir_ / (name + ".argv"));
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\0') {
        args.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }

  test_files::TempDir dir_{"platform"};
  std::string saved_path_;
  std::optional<std::string> saved_wayland_;
};

// Quotes, command substitution, back-quotes, a line feed, markup and
// backslashes: none of it may be interpreted on the way.
const std::string kTricky =
    "Звонок в \"Zoom\" 'x' $(touch pwned) `touch pwned2` ; rm -rf /\n"
    "<b>жирный</b> &amp; \\n \\\\";

TEST_F(PlatformTest, AskRecordPassesTheMessageAsOneLiteralArgument) {
  stand_in("zenity");
  answer("zenity", "", 0);
  EXPECT_TRUE(ask_record(kTricky));
  EXPECT_EQ(argv_of("zenity"),
            (std::vector<std::string>{
                "--question", "--no-markup", "--title=Кварцель Помощник",
                "--text=" + kTricky, "--ok-label=Записать",
                "--cancel-label=Не сейчас", "--timeout=30"}));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "pwned"));
}

TEST_F(PlatformTest, AskRecordIsTrueOnlyForRecord) {
  stand_in("zenity");
  struct Case {
    int exit_code;
    bool expected;
  };
  // 1: "Не сейчас" or closed; 5: the 30 s passed; 255: zenity failed.
  for (Case c :
       {Case{0, true}, Case{1, false}, Case{5, false}, Case{255, false}}) {
    answer("zenity", "", c.exit_code);
    EXPECT_EQ(ask_record("Записать звонок?"), c.expected) << c.exit_code;
  }
  fs::remove(dir_ / "bin" / "zenity");
  EXPECT_FALSE(ask_record("Записать звонок?"));  // tool missing
}

TEST_F(PlatformTest, TrayIsDarkReadsTheColourScheme) {
  stand_in("gsettings");
  struct Case {
    std::string out;
    bool expected;
  };
  // Blanks around the value are dropped, but what is left must match exactly: other letter case,
  // further words and empty output all count as not dark.
  for (const Case& c :
       {Case{"'prefer-dark'\n", true}, Case{"  'prefer-dark'  ", true},
        Case{"'default'\n", false}, Case{"'prefer-light'\n", false},
        Case{"'PREFER-DARK'\n", false}, Case{"'prefer-dark' extra\n", false},
        Case{"", false}}) {
    answer("gsettings", c.out, 0);
    EXPECT_EQ(tray_is_dark(), c.expected) << c.out;
  }
  EXPECT_EQ(argv_of("gsettings"),
            (std::vector<std::string>{"get", "org.gnome.desktop.interface",
                                      "color-scheme"}));
  fs::remove(dir_ / "bin" / "gsettings");
  EXPECT_FALSE(tray_is_dark());
}

TEST_F(PlatformTest, AskSavePathMapsTheDialogOutcome) {
  stand_in("zenity");
  const std::string name = "Встреча \"план\" $(id) <i>1</i>.txt";

  answer("zenity", "/home/u/Встреча план.txt\n", 0);
  auto chosen = ask_save_path(name);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(*chosen, std::optional<std::string>("/home/u/Встреча план.txt"));
  EXPECT_EQ(
      argv_of("zenity"),
      (std::vector<std::string>{
          "--file-selection", "--save", "--confirm-overwrite", "--no-markup",
          "--title=Сохранить стенограмму", "--filename=" + name}));

  answer("zenity", "", 1);  // cancelled
  chosen = ask_save_path(name);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(*chosen, std::nullopt);

  answer("zenity", "  \n", 0);  // nothing chosen
  chosen = ask_save_path(name);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*chosen, std::nullopt);

  // The same status 1 as a cancel; here the text on standard error is what makes it a failure.
  answer("zenity", "", 1,
         "(zenity:1): Gtk-WARNING **: cannot open display: \n");
  chosen = ask_save_path(name);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error(), "(zenity:1): Gtk-WARNING **: cannot open display:");

  answer("zenity", "", 255, "  сломалось \n");
  chosen = ask_save_path(name);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error(), "сломалось");

  fs::remove(dir_ / "bin" / "zenity");
  chosen = ask_save_path(name);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error(), "No such file or directory");
}

TEST_F(PlatformTest, OpenDoesNotWaitForTheTool) {
  stand_in("xdg-open");
  answer("xdg-open", "", 4);  // xdg-open's own failure is not looked at
  // Does not exist yet, so the script loops after recording its arguments until this file is
  // written below.
  const fs::path release = dir_ / "release";
  write_file(dir_ / "xdg-open.hold", release.string());
  const std::string target = "https://erp.example/путь?a=1&b=$(id)";

  // The tool is held until the test lets it go: `open` has returned while
  // it still runs.
  ASSERT_TRUE(open(target).has_value());
  // The marker is written after the hold loop, so its absence shows that `open` did not wait for
  // the tool's end.
  EXPECT_FALSE(fs::exists(dir_ / "xdg-open.ended"));

  // `open` may return before the script has recorded anything, so the test polls; 10 s is a
  // ceiling for a slow machine, not a normal wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(dir_ / "xdg-open.argv") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(argv_of("xdg-open"), std::vector<std::string>{target});
  write_file(release, "");

  fs::remove(dir_ / "bin" / "xdg-open");
  auto failed = open("/tmp");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST_F(PlatformTest, PrivacyPanesOpenTheSoundSettings) {
  const std::string mic =
      "x-apple.systempreferences:com.apple.preference.security?"
      "Privacy_Microphone";
  const std::string capture =
      "x-apple.systempreferences:com.apple.preference.security?"
      "Privacy_AudioCapture";
  // Deletes the record after reading it. Otherwise the second pavucontrol call would find the file
  // of the first at once and compare --tab=4 with the expected --tab=2.
  auto wait_for_argv = [&](const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(dir_ / (name + ".argv")) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto args = argv_of(name);
    fs::remove(dir_ / (name + ".argv"));
    return args;
  };

  auto none = open(mic);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            "Не найдены настройки звука: установите pavucontrol или "
            "gnome-control-center");

  // With pavucontrol alone, the address chooses the tab: 4 for the microphone, 2 for the audio
  // capture.
  stand_in("pavucontrol");
  ASSERT_TRUE(open(mic).has_value());
  EXPECT_EQ(wait_for_argv("pavucontrol"), std::vector<std::string>{"--tab=4"});
  ASSERT_TRUE(open(capture).has_value());
  EXPECT_EQ(wait_for_argv("pavucontrol"), std::vector<std::string>{"--tab=2"});

  // Both tools exist from here on, so this shows that gnome-control-center is preferred.
  stand_in("gnome-control-center");
  ASSERT_TRUE(open(capture).has_value());
  EXPECT_EQ(wait_for_argv("gnome-control-center"),
            std::vector<std::string>{"sound"});
  EXPECT_FALSE(fs::exists(dir_ / "xdg-open.argv"));
}

TEST_F(PlatformTest, CopyTextFeedsTheClipboardTool) {
  stand_in("xclip", /*reads_stdin=*/true);
  stand_in("wl-copy", /*reads_stdin=*/true);
  answer("xclip", "", 1);  // the exit status is not looked at

  ASSERT_TRUE(copy_text(kTricky).has_value());
  EXPECT_EQ(read_file(dir_ / "xclip.stdin"), kTricky);
  EXPECT_EQ(argv_of("xclip"),
            (std::vector<std::string>{"-selection", "clipboard"}));

  ASSERT_TRUE(copy_text("").has_value());  // empty text: input closed at once
  EXPECT_EQ(read_file(dir_ / "xclip.stdin"), "");

  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  // Each letter takes two bytes in UTF-8, so this is 2 MiB, far more than a Linux pipe holds by
  // default (64 KiB): the text has to be fed in while the tool reads.
  std::string big;
  for (int i = 0; i < 1024 * 1024; ++i) big += "я";
  ASSERT_TRUE(copy_text(big).has_value());
  EXPECT_EQ(read_file(dir_ / "wl-copy.stdin"), big);
  EXPECT_EQ(argv_of("wl-copy"), std::vector<std::string>{});

  fs::remove(dir_ / "bin" / "wl-copy");
  auto failed = copy_text("x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

}  // namespace
}  // namespace tessarine::platform
