#include "config/orbisk_file.hpp"

#include <gtest/gtest.h>

#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

using test::read_file_text;
using test::write_file;

// Without a key the SMTP password is not written at all, in the clear or
// otherwise: the save fails with the vault's reason and the old file stays.
// (Windows seals with the system's data protection: no key file to lose.)
TEST(OrbiskPasswordSaveTest, NoKeyNoSaveAndThePasswordInNoErrorText) {
  testing::ScratchDir scratch{"orbisk-password-save-test"};
  ASSERT_FALSE(scratch.path().empty());
  const auto file = scratch / "Orbisk.xml";
  ASSERT_TRUE(write_file(scratch / "blocker", "not a folder"));
  ASSERT_TRUE(write_file(file, "previous bytes\n"));
  const PasswordVault no_key(scratch / "blocker" / "orbisk" / "key");

  OrbiskSettings settings;
  settings.alerts.smtp_password = "hunter2-smtp";
  const auto saved = save_orbisk_settings(settings, file, no_key);
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("Not a directory"), std::string::npos) << saved.error();
  EXPECT_EQ(saved.error().find("hunter2"), std::string::npos) << saved.error();
  EXPECT_EQ(read_file_text(file), "previous bytes\n");
}

}  // namespace
}  // namespace orbisk
