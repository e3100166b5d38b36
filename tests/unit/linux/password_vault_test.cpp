/*
 * Checks how PasswordVault seals passwords under a key file: round trips, refusal of altered text,
 * creation and protection of the key, and the choice of its path. Most tests use a fixture whose
 * key file does not exist at first, so the first protect has to create it, while unprotect must
 * never do so. EnvironmentOverride serves the path test, which changes the variables of the whole
 * process.
 */
#include "platform/password_vault.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"

namespace orbisk {
namespace {

using testing::ScratchDir;

// 29 bytes in all, so the six bytes of "s3cret" give a blob of 35.
constexpr std::size_t blob_overhead = 1 + 12 + 16;  // version, nonce, tag

// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, the zeroed
// struct gives mode 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The key lies two folders below scratch and neither folder exists at the start, so tests can see
// what the vault creates. scratch is declared first because key_file and vault are built from it.
class PasswordVaultTest : public ::testing::Test {
 protected:
  PasswordVaultTest() { EXPECT_FALSE(scratch.path().empty()) << "no scratch folder"; }
  ScratchDir scratch{"orbisk-config-test"};
  std::filesystem::path key_file = scratch / "config" / "orbisk" / "key";
  PasswordVault vault{key_file};
};

TEST_F(PasswordVaultTest, SealsAndOpensPasswords) {
  const std::string passwords[] = {
      "s3cret", "  spaces around  ", "&<>\"'", "mot de passe \xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA1",
      std::string(1000, 'x'), "",
  };
  for (const auto& password : passwords) {
    const auto sealed = vault.protect(password);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    const auto blob = base64_decode(*sealed);
    ASSERT_TRUE(blob.has_value()) << *sealed;
    EXPECT_EQ(blob->size(), blob_overhead + password.size());
    EXPECT_EQ((*blob)[0], '\x01');
    // An empty string is found in any string, at position 0, so the empty password needs another
    // text to search for.
    EXPECT_EQ(blob->find(password.empty() ? "\xFF\xFF\xFF\xFF" : password), std::string::npos);
    EXPECT_EQ(vault.unprotect(*sealed), password);
    // Another vault object on the same key opens it too: nothing lives in memory.
    EXPECT_EQ(PasswordVault(key_file).unprotect(*sealed), password);
  }
  // A fresh nonce each time: the same password never gives the same text twice.
  EXPECT_NE(*vault.protect("s3cret"), *vault.protect("s3cret"));
}

TEST_F(PasswordVaultTest, CreatesThePrivateKeyOnFirstProtectOnly) {
  // A well-formed blob from another vault, so the refusal below does not come from malformed text.
  const auto sealed_elsewhere = PasswordVault(scratch / "other" / "key").protect("pw");
  ASSERT_TRUE(sealed_elsewhere.has_value());

  // Reading never creates anything, not even the folder.
  EXPECT_FALSE(vault.unprotect(*sealed_elsewhere).has_value());
  EXPECT_FALSE(std::filesystem::exists(key_file.parent_path()));

  ASSERT_TRUE(vault.protect("pw").has_value());
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  // Both folders that protect had to create are private, not just the one holding the key.
  EXPECT_EQ(mode_of(key_file.parent_path().parent_path()), 0700u);
  // Only the key is left in its folder: the file it was written to first is gone.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(key_file.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"key"});

  // The key stays the same from then on.
  const std::string key = test::read_file_text(key_file);
  // A second protect must reuse the key: a new one would make everything sealed before it
  // unreadable.
  ASSERT_TRUE(vault.protect("pw2").has_value());
  EXPECT_EQ(test::read_file_text(key_file), key);
}

TEST_F(PasswordVaultTest, TightensAKeyFolderThatOthersCouldRead) {
  std::filesystem::create_directories(key_file.parent_path());
  ::chmod(key_file.parent_path().c_str(), 0755);
  ASSERT_TRUE(vault.protect("pw").has_value());
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(key_file), 0600u);
}

TEST_F(PasswordVaultTest, AnythingButAnIntactBlobUnderThisKeyIsNotOpened) {
  const std::string password = "motdepasse";
  const std::string sealed = *vault.protect(password);
  const std::string blob = *base64_decode(sealed);
  // Flips the lowest bit of one byte. Index 0 is the version, 1 to 12 the nonce, 13 the first byte
  // of ciphertext, and the last byte belongs to the tag.
  const auto tampered_at = [&](std::size_t index) {
    std::string copy = blob;
    copy[index] = static_cast<char>(copy[index] ^ 0x01);
    return base64_encode(copy);
  };
  std::string other_version = blob;
  other_version[0] = '\x02';

  const PasswordVault other_user(scratch / "elsewhere" / "key");
  const std::string sealed_by_other = *other_user.protect(password);

  // The ten-byte password gives a blob of 39 bytes, so 52 Base64 characters without padding.
  // Dropping one character leaves 51, not a whole number of groups; dropping four leaves valid
  // Base64 for only 36 bytes, which the vault itself has to refuse.
  const std::pair<const char*, std::string> cases[] = {
      {"another key", sealed_by_other},
      {"version byte changed", tampered_at(0)},
      {"nonce changed", tampered_at(1)},
      {"ciphertext changed", tampered_at(1 + 12)},
      {"tag changed", tampered_at(blob.size() - 1)},
      {"blob cut short", base64_encode(blob.substr(0, blob.size() - 1))},
      {"Base64 cut short", sealed.substr(0, sealed.size() - 1)},
      {"Base64 missing a group", sealed.substr(0, sealed.size() - 4)},
      {"Base64 with a stray character", sealed.substr(0, 8) + "*" + sealed.substr(9)},
      {"too short for any blob", base64_encode(blob.substr(0, blob_overhead - 1))},
      {"unknown format version", base64_encode(other_version)},
      {"plain text", password},
      {"plain text that is valid Base64", "QUJDRA=="},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(vault.unprotect(text).has_value()) << name;
  EXPECT_EQ(vault.unprotect(sealed), password);  // the intact blob still opens

  // With the key gone, unprotect must fail without making a new key, which could not open the old
  // text anyway.
  std::filesystem::remove(key_file);
  EXPECT_FALSE(vault.unprotect(sealed).has_value()) << "lost key";
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST_F(PasswordVaultTest, ADamagedKeyIsNeitherUsedNorReplaced) {
  std::filesystem::create_directories(key_file.parent_path());
  // One byte short of the 32 that a key file holds.
  ASSERT_TRUE(test::write_file(key_file, std::string(31, 'k')));
  const std::string password = "hunter2-secret";

  const auto sealed = vault.protect(password);
  ASSERT_FALSE(sealed.has_value());
  // The message names the key file, so that the operator knows which file to look at.
  EXPECT_NE(sealed.error().find(key_file.string()), std::string::npos) << sealed.error();
  EXPECT_EQ(sealed.error().find(password), std::string::npos);
  // The damaged file keeps its bytes: replacing it would end any chance of restoring the key and
  // the passwords sealed under it.
  EXPECT_EQ(test::read_file_text(key_file), std::string(31, 'k'));
}

TEST_F(PasswordVaultTest, FailsWithTheSystemReasonWhenNoKeyCanBeCreated) {
  // The key's folder would have to be made inside a regular file.
  ASSERT_TRUE(test::write_file(scratch / "config", "not a folder"));
  const std::string password = "hunter2-secret";

  const auto sealed = vault.protect(password);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_NE(sealed.error().find("Not a directory"), std::string::npos) << sealed.error();
  EXPECT_EQ(sealed.error().find(password), std::string::npos);
}

// Each thread uses a vault object of its own, so the key file on disk is all they share and
// agreement has to come from the way it is created.
TEST_F(PasswordVaultTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int writers = 4;
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed.
  std::vector<std::optional<std::string>> sealed(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&, i] {
      // A failed protect leaves its element empty, and the main thread reports it by index after
      // the joins.
      if (auto text = PasswordVault(key_file).protect("pw" + std::to_string(i))) sealed[i] = *text;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < writers; ++i) {
    ASSERT_TRUE(sealed[i].has_value()) << i;
    // One vault opens all four texts, which is possible only if every thread sealed with the key
    // that stayed on disk.
    EXPECT_EQ(vault.unprotect(*sealed[i]), "pw" + std::to_string(i)) << i;
  }
}

// Sets environment variables for one test and puts them back afterwards.
class EnvironmentOverride {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before the change; an unset variable is kept as nullopt, so that it
    // is unset again rather than left empty.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvironmentOverride() {
    // Undone in reverse order: if a name was set twice, the value saved first is put back last and
    // the original wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PasswordVaultLocation, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg_config_home;
    const char* home;
    const char* key_file;
  };
  // An unset, empty or relative XDG_CONFIG_HOME falls back to .config under HOME.
  const Case cases[] = {
      {"/srv/cfg", "/home/op", "/srv/cfg/orbisk/key"},
      {nullptr, "/home/op", "/home/op/.config/orbisk/key"},
      {"", "/home/op", "/home/op/.config/orbisk/key"},
      {"relative/cfg", "/home/op", "/home/op/.config/orbisk/key"},  // relative paths are ignored
  };
  for (const auto& c : cases) {
    // Made anew for each case, so both variables are restored before the next one starts.
    EnvironmentOverride environment;
    environment.set("XDG_CONFIG_HOME", c.xdg_config_home);
    environment.set("HOME", c.home);
    EXPECT_EQ(PasswordVault::for_current_user().key_file(), c.key_file)
        << (c.xdg_config_home ? c.xdg_config_home : "(unset)");
  }
}

}  // namespace
}  // namespace orbisk
