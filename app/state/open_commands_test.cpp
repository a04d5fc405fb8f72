// Opening the ERP system, the log folder and the sound settings.
#include "app/state/open_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>

#include "app/logging/logging.h"
#include "app/platform/platform.h"
#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Replaces the platform opener with one that records each target and succeeds, so the tests can
// check what would have been opened, and in which order, without starting a program.
class OpenerTest : public StateTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp, which would otherwise create the state before the recording
    // opener is in the options; `create()` below then builds it with that opener in place.
    defer_create_ = true;
    StateTest::SetUp();
    options_.platform.open =
        [this](std::string_view target) -> std::expected<void, std::string> {
      std::lock_guard l(mu_);
      opened_.emplace_back(target);
      return {};
    };
    create();
  }
  std::vector<std::string> opened() {
    // The copy is made under the same lock the opener takes to append, so the caller can examine
    // it without holding the lock.
    std::lock_guard l(mu_);
    return opened_;
  }
  std::mutex mu_;
  std::vector<std::string> opened_;
};

TEST_F(OpenerTest, PrivacyPanes) {
  for (std::string pane : {"system_audio", "mic", "", "System_Audio", "x"})
    EXPECT_TRUE(open_privacy_settings(*state_, pane));
  EXPECT_THAT(opened(), ElementsAre(std::string(platform::kAudioCapturePane),
                                    std::string(platform::kMicrophonePane),
                                    std::string(platform::kMicrophonePane),
                                    std::string(platform::kMicrophonePane),
                                    std::string(platform::kMicrophonePane)));
}

TEST_F(OpenerTest, SystemOnlyWithAWebAddress) {
  // The fixture's settings start without an address, so this first call meets the empty case.
  EXPECT_EQ(open_system(*state_).error(), kNoAddress);
  // A hand-edited settings file is not trusted either.
  for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "--help",
                          "/usr/bin/xterm", "httpx://a"}) {
    state_->settings().replace({bad, "", std::nullopt, "", ""});
    EXPECT_EQ(open_system(*state_).error(), kNotWebAddress) << bad;
  }
  // Neither the empty address nor the five bad ones reached the opener: a refusal happens before
  // the call, not after it.
  EXPECT_THAT(opened(), IsEmpty());
  state_->settings().replace(
      {"https://erp.example.ru", "", std::nullopt, "", ""});
  EXPECT_TRUE(open_system(*state_));
  // The scheme is accepted in upper case too, and the address is handed on as written, not
  // lowercased.
  state_->settings().replace({"HTTP://erp.local", "", std::nullopt, "", ""});
  EXPECT_TRUE(open_system(*state_));
  EXPECT_THAT(opened(),
              ElementsAre("https://erp.example.ru", "HTTP://erp.local"));
}

TEST_F(OpenerTest, LogsFolderIsCreatedAndOpened) {
  const char* old = getenv("XDG_STATE_HOME");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::optional<std::string> saved =
      old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
  EXPECT_TRUE(open_logs(*state_));
  // Asked for while the variable still points into the test's root; after the restore below it
  // would name another folder.
  fs::path expected = logging::log_dir();
  if (saved)
    setenv("XDG_STATE_HOME", saved->c_str(), 1);
  else
    unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(expected, root_ / "state" / "ru.kvartsel.tessarine");
  EXPECT_TRUE(fs::is_directory(expected));
  EXPECT_THAT(opened(), ElementsAre(expected.string()));
}

// The real opener never "succeeds" by doing nothing: without a sound-settings
// tool the pane gives the platform's text.
TEST_F(StateTest, PrivacyPaneWithoutASettingsToolFails) {
  fs::create_directories(root_ / "empty-bin");
  const char* path = getenv("PATH");
  std::string saved = path ? path : "";
  setenv("PATH", (root_ / "empty-bin").c_str(), 1);
  auto r = open_privacy_settings(*state_, "mic");
  // Restored before the ASSERT, which leaves the test at once on failure and would let the empty
  // folder stay as PATH for later tests.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("pavucontrol"));
}

}  // namespace
}  // namespace tessarine::state::testing
