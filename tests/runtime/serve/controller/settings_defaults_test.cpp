// The controller's own defaults are the configuration's: settings built without a configuration
// behave as one with every default.
#include <gtest/gtest.h>

#include "runtime/config/vrel_config.h"
#include "runtime/serve/controller/controller.h"
#include "runtime/serve/reconciler/lock_log.h"

namespace vrel::runtime::serve::controller {
namespace {
namespace VREL_UNITY_ID {

TEST(ControllerSettingsDefaultsTest, AreTheConfigurationDefaults) {
  const config::VrelConfig config = config::VrelConfig::default_config();
  const ControllerSettings from_config = ControllerSettings::from_config(config);
  const ControllerSettings unset;
  EXPECT_EQ(unset.default_timeout, from_config.default_timeout);
  EXPECT_EQ(unset.lock.ttl_seconds, from_config.lock.ttl_seconds);
  EXPECT_EQ(unset.lock.retry_interval_seconds, from_config.lock.retry_interval_seconds);
  EXPECT_EQ(unset.lock.max_attempts, from_config.lock.max_attempts);

  const reconciler::LockSettings lock;
  EXPECT_EQ(lock.ttl_seconds, config.lock_ttl_seconds);
  EXPECT_EQ(lock.retry_interval_seconds, config.lock_retry_interval_seconds);
  EXPECT_EQ(lock.max_attempts, config.lock_retry_max_attempts);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::controller
