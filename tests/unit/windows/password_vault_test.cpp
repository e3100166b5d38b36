#include "platform/password_vault.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "config/config_file.hpp"

namespace orbisk {
namespace {

// Protects with the data-protection functions directly, with `entropy`:
// what another program, or the vault of another account, would store.
std::string protect_with_entropy(std::string_view secret, std::string_view entropy) {
  DATA_BLOB input{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
  DATA_BLOB extra{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB output{};
  if (!CryptProtectData(&input, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                        CRYPTPROTECT_UI_FORBIDDEN, &output)) {
    return {};
  }
  std::string bytes(reinterpret_cast<const char*>(output.pbData), output.cbData);
  LocalFree(output.pbData);
  return bytes;
}

const PasswordVault vault = PasswordVault::for_current_user();

TEST(PasswordVaultOnWindows, ProtectsForTheCurrentUserAsStandardBase64) {
  for (const std::string& password :
       std::vector<std::string>{"hunter2", "mot de passe é 📡", std::string(300, 'x'), std::string("a\0b", 3)}) {
    const auto text = vault.protect(password);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->find(password), std::string::npos);
    const auto bytes = base64_decode(*text);
    ASSERT_TRUE(bytes) << *text;
    EXPECT_EQ(base64_encode(*bytes), *text) << "padded standard Base64";
    EXPECT_EQ(vault.unprotect(*text), password);
  }
  // Each protection draws fresh randomness: the same password twice gives
  // two texts that both open.
  EXPECT_NE(vault.protect("same").value(), vault.protect("same").value());
}

// The blob is the one the system itself makes: bytes protected by the
// functions directly (no entropy), as another program following the same
// rule stores them, open in the vault, and the vault's open with them.
TEST(PasswordVaultOnWindows, ReadsWhatTheSystemProtectedWithoutEntropy) {
  const std::string theirs = protect_with_entropy("their password", "");
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(vault.unprotect(base64_encode(theirs)), "their password");
}

TEST(PasswordVaultOnWindows, OpensNothingButAnIntactBlobOfThisAccount) {
  // Protected with entropy the vault does not give: unreadable to it, which is
  // what a blob of another account or computer is (this test cannot switch
  // accounts).
  const std::string other = protect_with_entropy("other", "another account's secret");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(vault.unprotect(base64_encode(other)), std::nullopt);

  const std::string blob = *base64_decode(vault.protect("pw").value());
  std::string damaged = blob;
  damaged[damaged.size() - 5] ^= 0x01;
  EXPECT_EQ(vault.unprotect(base64_encode(damaged)), std::nullopt);
  EXPECT_EQ(vault.unprotect(base64_encode(blob.substr(0, blob.size() - 1))), std::nullopt);
  for (const char* text : {"", "hunter2", "not base64!", "aGVsbG8=", "===="}) {
    EXPECT_EQ(vault.unprotect(text), std::nullopt) << text;
  }
}

// What the reader makes of each kind of stored password.
TEST(PasswordVaultOnWindows, TheReaderTakesWhatCannotBeOpenedAsTyped) {
  const std::string other = base64_encode(protect_with_entropy("other", "another account's secret"));
  const std::string mine = vault.protect("mien é").value();
  const std::string xml = "<Config><FTP1><FtpPassw>" + mine + "</FtpPassw></FTP1><FTP2><FtpPassw>" + other +
                          "</FtpPassw></FTP2><General><Ypass>typed in clear</Ypass></General></Config>";
  const auto config = read_config_text(xml, vault);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->profile1.password, "mien é");
  EXPECT_EQ(config->profile2.password, other);
  EXPECT_EQ(config->general.y_password, "typed in clear");
}

}  // namespace
}  // namespace orbisk
