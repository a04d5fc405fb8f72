// Building the application state: its data folder, fields and parts.
#include "app/state/app_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/state_fixture/state_fixture.h"

namespace tessarine::state::testing {
namespace {

using ::testing::HasSubstr;

// Checks what AppState::create yields: an error text when the data directory cannot be had,
// otherwise a state with its paths, models, settings and sign-in filled in. The failure test makes
// its own handles, while the other starts from the state the fixture has already built. It then
// changes the settings file, the options and the models flag and builds again, so those changes
// must come before the second create().
class AppStateTest : public StateTest {};

TEST(AppStateCreate, DataDirectoryFailures) {
  auto no_home = std::make_shared<FakeHandle>(std::nullopt);
  auto r = AppState::create(no_home, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no home directory");

  const test_files::TempDir root("create");
  test_files::write_file(root / "file", "x");
  // The parent of this path is a regular file, so the directory cannot be made whatever rights the
  // test runs with.
  auto blocked = std::make_shared<FakeHandle>(root / "file" / "data");
  r = AppState::create(blocked, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("Not a directory"));
}

TEST_F(AppStateTest, CreateFillsTheFields) {
  EXPECT_TRUE(fs::is_directory(data_));
  // Private to the user, whatever the umask.
  EXPECT_EQ(fs::status(data_).permissions() & fs::perms::mask,
            fs::perms::owner_all);
  // Creation only names this folder; nothing is made on disk before a recording needs it.
  EXPECT_FALSE(fs::exists(data_ / "recordings"));
  EXPECT_EQ(state_->queue_path, data_ / "queue.sqlite");
  EXPECT_EQ(state_->settings().path(), data_ / "settings.json");
  EXPECT_EQ(state_->recordings_dir, data_ / "recordings");
  EXPECT_EQ(state_->models().dir(), data_ / "models");
  EXPECT_EQ(state_->models().recognizer(), recognizer_);
  EXPECT_EQ(
      models::to_json(state_->models().snapshot()),
      json::Json::parse(
          R"({"error":null,"percent":100,"state":"ready","step":"Модели готовы"})"));
  EXPECT_EQ(state_->settings().get(), Settings{});
  EXPECT_FALSE(state_->sign_in().pending());
  EXPECT_EQ(state_->sign_in().link_state_cell()->load(), 0);

  // Settings on disk, models missing, the models folder from the variable.
  test_files::write_file(data_ / "settings.json",
                         R"({"base_url":"https://x","account_name":"A"})");
  models_present_ = false;
  options_.models_env = root_ / "env-models";
  create();
  EXPECT_EQ(state_->models().dir(), root_ / "env-models");
  EXPECT_EQ(state_->models().recognizer(), nullptr);
  EXPECT_EQ(
      models::to_json(state_->models().snapshot()),
      json::Json::parse(
          R"({"error":null,"percent":0,"state":"missing","step":"Модели распознавания не загружены"})"));
  // Only two keys are in the file, so the other three fields show their defaults: no client id,
  // "auto" and "ask".
  EXPECT_EQ(state_->settings().get(),
            (Settings{"https://x", "A", std::nullopt, "auto", "ask"}));
  // Compared as text, which also fixes the key order and that an unset client_id is written as
  // null, not left out.
  EXPECT_EQ(
      settings_reply_text(get_settings(*state_)),
      R"({"base_url":"https://x","account_name":"A","client_id":null,"mic_device":"auto","auto_detect":"ask"})");
}

}  // namespace
}  // namespace tessarine::state::testing
