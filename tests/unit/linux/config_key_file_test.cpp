#include "config/config_file.hpp"

#include <gtest/gtest.h>

#include "unit/config_scratch_folder.hpp"

namespace orbisk {
namespace {

using testing::ScratchFolder;
using testing::write_bytes;

// With the key file vault, a key that cannot be created stops the write.
TEST(ConfigFileKeyFile, RefusesToWriteAPasswordThatCannotBeSealed) {
  ScratchFolder scratch;
  const PasswordVault vault(scratch / "key" / "orbisk" / "key");

  write_bytes(scratch / "key", "a file where the key folder should be");
  Config config;
  config.profile2.password = "hunter2-secret";
  const auto xml = config_to_xml(config, vault);
  ASSERT_FALSE(xml.has_value());
  EXPECT_NE(xml.error().find("Not a directory"), std::string::npos) << xml.error();
  EXPECT_EQ(xml.error().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace orbisk
