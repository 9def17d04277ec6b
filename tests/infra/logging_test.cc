#include "infra/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace kuv::infra {
namespace {

// Puts TZ back as the test found it.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // The local hour and zone name of a fixed instant.
  static std::string LocalTime() {
    const time_t instant = 1'700'000'000;  // 2023-11-14 22:13:20 UTC
    tm local{};
    localtime_r(&instant, &local);
    char text[64];
    strftime(text, sizeof text, "%H:%M %Z", &local);
    return text;
  }

  std::optional<std::string> saved_;
};

TEST_F(TimeZoneTest, KeepsTheOperatorsZoneAndOtherwiseNamesTheSystemsOwn) {
  // A zone the operator set, far from the system's UTC, stays in force.
  setenv("TZ", "EST5EDT", 1);
  tzset();
  PinLocalTimeZone();
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_STREQ(std::getenv("TZ"), "EST5EDT");
  EXPECT_EQ(LocalTime(), "17:13 EST");

  // Without one, local times are what the system's zone made of them.
  unsetenv("TZ");
  tzset();
  const std::string before = LocalTime();
  PinLocalTimeZone();
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
  EXPECT_EQ(LocalTime(), before);
}

}  // namespace
}  // namespace kuv::infra
