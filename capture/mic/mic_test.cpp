// Microphone input pieces that need no sound server: the permission check on
// the fake platform module and the sample conversions.
#include "capture/mic/mic.h"

#include <gtest/gtest.h>

#include "testing/fake_qztap/fake_qztap.h"

namespace tessarine::mic {
namespace {

namespace fake = tessarine::fake_qztap;

// Scaling by 1/32768, a power of two, is exact in float, so the values are compared without a
// tolerance: 16384 gives 0.5.
TEST(MicTest, SampleConversions) {
  EXPECT_EQ(i16_to_f32(16384), 0.5f);
  EXPECT_EQ(i16_to_f32(-32768), -1.0f);
  EXPECT_EQ(u16_to_f32(0), -1.0f);
  EXPECT_EQ(u16_to_f32(32768), 0.0f);
  EXPECT_EQ(debug_name(MicBackend::CoreAudio), "CoreAudio");
  EXPECT_EQ(debug_name(MicBackend::AvEngine), "AvEngine");
}

// Only status 0 leads to a request. Its answer then decides: {0, 2} is refused, while {0, 0},
// still undetermined, passes.
TEST(MicTest, PermissionCheck) {
  struct Case {
    std::int32_t status, request;
    bool denied;
    int requests;
  } cases[] = {
      {3, 2, false, 0}, {1, 3, true, 0}, {2, 3, true, 0},   {-2, 2, false, 0},
      {0, 3, false, 1}, {0, 2, true, 1}, {0, -1, false, 1}, {0, 0, false, 1},
  };
  for (const auto& c : cases) {
    fake::reset();
    fake::set_auth_status(c.status);
    // Set even where no request is due: in {1, 3} a needless request would turn the refusal into a
    // pass.
    fake::set_request_result(c.request);
    // 7 differs from the default of 120, so the check below shows that the argument is passed on.
    auto r = ensure_mic_access(7);
    EXPECT_EQ(!r, c.denied) << c.status << " " << c.request;
    if (!r) {
      EXPECT_TRUE(r.error().access_denied);
      EXPECT_EQ(r.error().message, "microphone access is not granted");
    }
    auto counters = fake::counters(fake::Path::kAvmic);
    EXPECT_EQ(counters.requests, c.requests);
    if (c.requests) {
      EXPECT_EQ(counters.last_request_seconds, 7);
    }
  }
  fake::reset();
}

}  // namespace
}  // namespace tessarine::mic
