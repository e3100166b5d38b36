#pragma once
// What the worker tests share: a scratch station folder
// (Status/, LastImage/, the watched folder), helpers to lay out and inspect
// a server's remote folder on disk, and a fixture that starts the servers a
// test needs and skips the test when they cannot run here.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "integration/support/ftp_servers.hpp"
#include "integration/support/worker_command_proxy.hpp"
#include "integration/support/worker_harness.hpp"
#include "support/file_contents.hpp"
#include "support/scratch_dir.hpp"
#include "support/server_or_skip.hpp"
#include "support/test_limits.hpp"
#include "transfer/timings.hpp"

namespace orbisk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A capture's content: the start every JPEG has (the worker sends nothing
// else), then `text`, which tells captures apart.
inline std::string jpeg(std::string_view text) { return "\xFF\xD8\xFF" + std::string(text); }

// Makes `path` belong to whoever owns `reference`: the tests run as root and
// the FTP session does not, so what they lay out in the server's folder must
// be the session user's.
inline void give_like(const fs::path& path, const fs::path& reference) {
  struct stat owner {};
  if (::stat(reference.c_str(), &owner) == 0) (void)::chown(path.c_str(), owner.st_uid, owner.st_gid);
}

// "image{k}.jpg" holding "old{k}" for each k, in `folder` (created).
inline void lay_out_remote_set(const fs::path& folder, const std::vector<int>& numbers, const fs::path& owner) {
  fs::create_directories(folder);
  give_like(folder, owner);
  for (int k : numbers) {
    const fs::path file = folder / fmt::format("image{}.jpg", k);
    write_file(file, fmt::format("old{}", k));
    give_like(file, owner);
  }
}

// Content of every "image{k}.jpg" in `folder`, by k.
inline std::map<int, std::string> remote_set(const fs::path& folder) {
  std::map<int, std::string> set;
  for (int k = 1; k <= 40; ++k) {
    const fs::path file = folder / fmt::format("image{}.jpg", k);
    if (fs::exists(file)) set[k] = read_file_text(file);
  }
  return set;
}

// The remote set a full set of "old{k}" becomes after `published` publications.
inline std::map<int, std::string> shifted_full_set(const std::vector<std::string>& published_newest_first) {
  std::map<int, std::string> set;
  int k = 1;
  for (const auto& content : published_newest_first) set[k++] = content;
  for (int old = 1; k <= 30; ++old) set[k++] = fmt::format("old{}", old);
  return set;
}

// The commands of a session without the login ones, whose details belong to
// the client (USER, PASS, TYPE).
inline std::vector<std::string> without_login(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines)
    if (line.rfind("USER", 0) != 0 && line.rfind("PASS", 0) != 0 && line.rfind("TYPE", 0) != 0) kept.push_back(line);
  return kept;
}

// The shift of a full set: the oldest removed, then RNFR/RNTO from 29->30
// down to 1->2.
inline std::vector<std::string> full_set_shift() {
  std::vector<std::string> lines = {"DELE image30.jpg"};
  for (int k = 29; k >= 1; --k) {
    lines.push_back(fmt::format("RNFR image{}.jpg", k));
    lines.push_back(fmt::format("RNTO image{}.jpg", k + 1));
  }
  return lines;
}

// SIZE of every name of the set, asked before anything moves.
inline std::vector<std::string> presence_probe() {
  std::vector<std::string> lines;
  for (int k = 1; k <= 30; ++k) lines.push_back(fmt::format("SIZE image{}.jpg", k));
  return lines;
}

inline std::string upload_temporary(std::size_t profile_number) {
  return fmt::format("orbisk-ftp{}-upload.tmp", profile_number);
}

// What one successful publication puts on the wire: the probe (with the
// PASV of the store aside), the store, the shift given, then the rename into
// "image1.jpg".
inline std::vector<std::string> publication_commands(std::size_t profile_number,
                                                     const std::vector<std::string>& shift) {
  const std::string temporary = upload_temporary(profile_number);
  std::vector<std::string> lines = presence_probe();
  lines.push_back("PASV");
  lines.push_back("STOR " + temporary);
  lines.insert(lines.end(), shift.begin(), shift.end());
  lines.push_back("RNFR " + temporary);
  lines.push_back("RNTO image1.jpg");
  return lines;
}

// What a status picture puts on the wire: stored aside, renamed into place.
inline std::vector<std::string> status_commands(std::size_t profile_number) {
  const std::string temporary = fmt::format("orbisk-ftp{}-status.tmp", profile_number);
  return {"CWD /", "PASV", "STOR " + temporary, "RNFR " + temporary, "RNTO Status.gif"};
}

// The lists one after the other.
template <typename... Parts>
std::vector<std::string> joined(const Parts&... parts) {
  std::vector<std::string> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

inline std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

// A read-only file system mounted over a folder for the life of the object:
// the only way to refuse writes to root, which the tests run as.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~ReadOnlyMount() { release(); }
  void release() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string error_;
};

// A scratch station: base_dir with Status/ and LastImage/, and a watched folder.
class Station {
 public:
  Station() { fs::create_directories(watched()); }

  const fs::path& base() const { return scratch_.path(); }
  fs::path watched() const { return base() / "captures"; }
  fs::path last_picture(std::size_t n) const { return base() / "LastImage" / fmt::format("Ftp{}.jpg", n); }

  void put_status_pictures(bool on_air, bool off_air) const {
    fs::create_directories(base() / "Status");
    if (on_air) write_file(base() / "Status" / "OnAir.gif", "GIF89a on air");
    if (off_air) write_file(base() / "Status" / "OffAir.gif", "GIF89a off air");
  }

  // Writes a capture and waits a little, so the next one gets a later birth time.
  void drop_capture(const std::string& name, std::string_view content) const {
    write_file(watched() / name, content);
    std::this_thread::sleep_for(20ms);
  }

  std::vector<std::string> watched_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(watched())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  orbisk::testing::ScratchDir scratch_{"orbisk-worker"};
};

inline FtpProfile profile_for(const std::string& address, const FtpTestServer& server, const Station& station,
                              bool secure = false) {
  FtpProfile profile;
  profile.name = "Archives";
  profile.active = "True";
  profile.explicit_tls = secure ? "True" : "False";
  profile.address = address;
  profile.user = server.user();
  profile.password = server.password();
  profile.remote_folder = "pics";
  profile.watched_folder = station.watched().string();
  return profile;
}

inline FtpServerOptions server_options(FtpServerKind kind, FtpSecurity security = FtpSecurity::plain,
                                       std::shared_ptr<const TestCa> ca = nullptr,
                                       ServerCertificate certificate = ServerCertificate::trusted) {
  FtpServerOptions options;
  options.kind = kind;
  options.security = security;
  options.ca = std::move(ca);
  options.certificate = certificate;
  return options;
}

// Starts servers for a test, skipping it when they cannot run here.
class WorkerTest : public ::testing::Test {
 protected:
  // The server, or why the test skips or fails (see ORBISK_SERVER_OR_SKIP).
  ServerStart<std::unique_ptr<FtpTestServer>> start_server(FtpServerOptions options) {
    return start_unless_unavailable(FtpTestServer::unavailable_reason(options.kind),
                                    [&] { return FtpTestServer::start(std::move(options)); });
  }
};

}  // namespace orbisk::test
