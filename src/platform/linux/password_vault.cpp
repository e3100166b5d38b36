#include "platform/password_vault.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/file_descriptor.hpp"
#include "common/base64.hpp"

namespace orbisk {
namespace {

constexpr unsigned char blob_version = 1;
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t blob_overhead = 1 + nonce_size + tag_size;

std::string system_error_text(int errnum) { return std::generic_category().message(errnum); }

// The secret, wiped when it goes out of scope so it does not linger in freed
// memory. Never copied.
struct SecretKey {
  std::array<unsigned char, key_size> bytes{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Why a key could not be read. `errnum` is set for system failures; a file
// that exists but is not exactly one key is `damaged`.
struct KeyFailure {
  enum class Kind { missing, system, damaged } kind;
  int errnum = 0;
};

bool read_exactly(int fd, unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the key without ever creating it. O_NONBLOCK keeps a FIFO planted at
// the key's path from blocking the window's thread.
Expected<void, KeyFailure> read_key(const std::filesystem::path& file, SecretKey& key) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return unexpected(KeyFailure{KeyFailure::Kind::missing});
    return unexpected(KeyFailure{KeyFailure::Kind::system, errno});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unexpected(KeyFailure{KeyFailure::Kind::system, errno});
  if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(key_size)) {
    return unexpected(KeyFailure{KeyFailure::Kind::damaged});
  }
  if (!read_exactly(fd.get(), key.bytes.data(), key.bytes.size())) {
    return unexpected(KeyFailure{KeyFailure::Kind::damaged});
  }
  return {};
}

std::string key_error_text(const std::filesystem::path& file, const KeyFailure& failure) {
  switch (failure.kind) {
    case KeyFailure::Kind::missing: return fmt::format("{}: {}", file.string(), system_error_text(ENOENT));
    case KeyFailure::Kind::system: return fmt::format("{}: {}", file.string(), system_error_text(failure.errnum));
    case KeyFailure::Kind::damaged: break;
  }
  return fmt::format("{}: not a {}-byte key", file.string(), key_size);
}

// Creates every missing folder down to `folder` with mode 0700, then makes
// `folder` itself 0700 whatever the umask or an earlier run left: the key's
// folder is private to its user.
Expected<void, int> make_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path prefix;
  for (const auto& part : folder) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(errno);
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return unexpected(errno);
  if (!S_ISDIR(info.st_mode)) return unexpected(ENOTDIR);
  if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return unexpected(errno);
  return {};
}

std::string random_suffix() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return "0";
  std::string text;
  for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

// Writes a new random key so that the key file is either absent or whole:
// the bytes go to a private temporary file (0600 from its creation), which
// is then hard-linked to the key's name. link() never replaces an existing
// file, so when two processes race, the first key wins and both use it.
Expected<void, std::string> create_key(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  if (auto made = make_private_folder(folder); !made) {
    return unexpected(fmt::format("{}: {}", folder.string(), system_error_text(made.error())));
  }
  SecretKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return unexpected(fmt::format("{}: the random generator failed", file.string()));
  }
  const std::filesystem::path temporary = folder / (file.filename().string() + ".new-" + random_suffix());
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return unexpected(fmt::format("{}: {}", temporary.string(), system_error_text(errno)));

  int failure = 0;
  if (!write_all(fd.get(), key.bytes.data(), key.bytes.size()) || ::fsync(fd.get()) != 0) failure = errno;
  if (fd.close() != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::link(temporary.c_str(), file.c_str()) != 0 && errno != EEXIST) failure = errno;
  ::unlink(temporary.c_str());
  if (failure != 0) return unexpected(fmt::format("{}: {}", file.string(), system_error_text(failure)));

  FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.valid()) ::fsync(folder_fd.get());  // durability only; the key is already in place
  return {};
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_cipher_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

// Where the blob's version byte sits; authenticated as additional data.
const unsigned char version_aad[1] = {blob_version};

std::optional<std::vector<unsigned char>> seal(const SecretKey& key, std::string_view password) {
  std::vector<unsigned char> blob(blob_overhead + password.size());
  blob[0] = blob_version;
  unsigned char* nonce = blob.data() + 1;
  unsigned char* ciphertext = nonce + nonce_size;
  unsigned char* tag = ciphertext + password.size();
  if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1) return std::nullopt;

  CipherContext context = new_cipher_context();
  int length = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, version_aad, sizeof version_aad) != 1 ||
      EVP_EncryptUpdate(context.get(), ciphertext, &length, reinterpret_cast<const unsigned char*>(password.data()),
                        static_cast<int>(password.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), ciphertext + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) != 1) {
    return std::nullopt;
  }
  return blob;
}

std::optional<std::string> open_sealed(const SecretKey& key, std::string_view blob) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* ciphertext = nonce + nonce_size;
  const std::size_t ciphertext_size = blob.size() - blob_overhead;
  std::array<unsigned char, tag_size> tag{};
  std::copy_n(ciphertext + ciphertext_size, tag_size, tag.begin());

  std::string plain(ciphertext_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherContext context = new_cipher_context();
  int length = 0;
  const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, version_aad, sizeof version_aad) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &length, ciphertext, static_cast<int>(ciphertext_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + length, &length) == 1;
  if (!opened) {
    // The tag did not match: what was decrypted is not the password of any
    // blob we made, but wipe it all the same.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// A usable absolute folder from an environment variable, or nothing.
std::optional<std::filesystem::path> absolute_from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_from_environment("HOME")) return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

PasswordVault PasswordVault::for_current_user() {
  std::filesystem::path config_home;
  if (auto xdg = absolute_from_environment("XDG_CONFIG_HOME")) {
    config_home = *xdg;
  } else if (auto home = home_folder()) {
    config_home = *home / ".config";
  }
  // With no folder at all the path stays empty: protect then refuses rather
  // than putting the key somewhere unexpected.
  return PasswordVault(config_home.empty() ? std::filesystem::path{} : config_home / "orbisk" / "key");
}

PasswordVault::PasswordVault(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

Expected<std::string, std::string> PasswordVault::protect(std::string_view password) const {
  if (key_file_.empty()) return unexpected(std::string("no configuration folder for the current user"));
  SecretKey key;
  auto read = read_key(key_file_, key);
  if (!read && read.error().kind == KeyFailure::Kind::missing) {
    if (auto created = create_key(key_file_); !created) return unexpected(std::move(created.error()));
    read = read_key(key_file_, key);
  }
  if (!read) return unexpected(key_error_text(key_file_, read.error()));

  auto blob = seal(key, password);
  if (!blob) return unexpected(fmt::format("{}: encryption failed", key_file_.string()));
  return base64_encode(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size()));
}

std::optional<std::string> PasswordVault::unprotect(std::string_view base64_text) const {
  if (key_file_.empty()) return std::nullopt;
  const auto blob = base64_decode(base64_text);
  if (!blob || blob->size() < blob_overhead || static_cast<unsigned char>((*blob)[0]) != blob_version) {
    return std::nullopt;
  }
  SecretKey key;
  if (!read_key(key_file_, key)) return std::nullopt;
  return open_sealed(key, *blob);
}

}  // namespace orbisk
