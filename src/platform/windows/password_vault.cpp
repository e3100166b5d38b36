#include "platform/password_vault.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <climits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "common/base64.hpp"

namespace orbisk {
namespace {

// What CryptProtectData and CryptUnprotectData hand back, freed (and, for a
// password, wiped) once read.
struct ProtectedOutput {
  DATA_BLOB blob{};
  bool secret = false;
  ~ProtectedOutput() {
    if (blob.pbData == nullptr) return;
    if (secret) SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
  }
};

DATA_BLOB blob_of(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

// The data-protection key belongs to the user account and Windows keeps it,
// so a vault needs no file of its own.
PasswordVault PasswordVault::for_current_user() { return PasswordVault(std::filesystem::path{}); }

PasswordVault::PasswordVault(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

Expected<std::string, std::string> PasswordVault::protect(std::string_view password) const {
  if (password.size() > INT_MAX) return unexpected(std::string("password too long"));
  DATA_BLOB input = blob_of(password);
  ProtectedOutput output;
  // No description, no extra entropy, never a prompt: the bytes depend on the
  // account alone, as another program following the same rule expects.
  if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output.blob)) {
    return unexpected(fmt::format("CryptProtectData: {}",
                                  std::system_category().message(static_cast<int>(GetLastError()))));
  }
  return base64_encode(std::string_view(reinterpret_cast<const char*>(output.blob.pbData), output.blob.cbData));
}

std::optional<std::string> PasswordVault::unprotect(std::string_view base64_text) const {
  const auto bytes = base64_decode(base64_text);
  if (!bytes || bytes->empty() || bytes->size() > INT_MAX) return std::nullopt;
  DATA_BLOB input = blob_of(*bytes);
  ProtectedOutput output;
  output.secret = true;
  // Fails for another account's or another computer's blob, a damaged one,
  // and one protected with entropy or a prompt.
  if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output.blob)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(output.blob.pbData), output.blob.cbData);
}

}  // namespace orbisk
