#include "config/config_file.hpp"

#include <gtest/gtest.h>

#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

using test::write_file;
using testing::ScratchDir;

// With the key file vault, a key that cannot be created stops the write.
TEST(ConfigFileKeyFile, RefusesToWriteAPasswordThatCannotBeSealed) {
  ScratchDir scratch{"orbisk-config-test"};
  ASSERT_FALSE(scratch.path().empty()) << "no scratch folder";
  const PasswordVault vault(scratch / "key" / "orbisk" / "key");

  ASSERT_TRUE(write_file(scratch / "key", "a file where the key folder should be"));
  Config config;
  config.profile2.password = "hunter2-secret";
  const auto xml = config_to_xml(config, vault);
  ASSERT_FALSE(xml.has_value());
  EXPECT_NE(xml.error().find("Not a directory"), std::string::npos) << xml.error();
  EXPECT_EQ(xml.error().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace orbisk
