// Feeds arbitrary bytes to the Config.xml reader. Beyond "no crash, no
// sanitizer report" it checks two promises: whatever is accepted is valid
// UTF-8, and what is accepted survives being written and read again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "config/config_file.hpp"

namespace {

using orbisk::Config;
using orbisk::FtpProfile;
using orbisk::GeneralConfig;

template <typename Visit>
void for_each_field(Config& c, Visit visit) {
  for (std::size_t n = 1; n <= orbisk::profile_count; ++n) {
    FtpProfile& p = orbisk::profile_by_number(c, n);
    for (std::string* f : {&p.name, &p.active, &p.explicit_tls, &p.address, &p.user, &p.password,
                           &p.remote_folder, &p.watched_folder, &p.local_image, &p.last_image}) {
      visit(*f);
    }
  }
  GeneralConfig& g = c.general;
  for (std::string* f : {&g.transparency, &g.app_height, &g.app_width, &g.y_server, &g.y_login, &g.y_password,
                         &g.y_folder, &g.y_video_id, &g.y_check}) {
    visit(*f);
  }
}

// What the reader makes of a value the writer wrote: XML turns every CR and
// CRLF into LF (a CR can only enter through "&#13;"), then the value is
// trimmed of ASCII white space.
std::string as_read_back(const std::string& value) {
  std::string normalised;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') {
      normalised += '\n';
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
    } else {
      normalised += value[i];
    }
  }
  const auto first = normalised.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return normalised.substr(first, normalised.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A key that does not exist: passwords are read as typed and none is sealed.
  const orbisk::PasswordVault vault("/nonexistent/orbisk-fuzz/key");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto read = orbisk::read_config_text(text, vault);
  if (!read) return 0;
  Config config = std::move(*read);
  for_each_field(config, [](std::string& value) {
    if (!orbisk::is_valid_utf8(value)) __builtin_trap();
  });

  // Passwords cannot be sealed without a key, so the round trip leaves them out.
  config.profile1.password = config.profile2.password = config.profile3.password = config.profile4.password = "";
  config.general.y_password = "";
  const auto xml = orbisk::config_to_xml(config, vault);
  if (!xml) __builtin_trap();
  const auto again = orbisk::read_config_text(*xml, vault);
  if (!again) __builtin_trap();
  Config expected = config;
  for_each_field(expected, [](std::string& value) { value = as_read_back(value); });
  if (!(*again == expected)) __builtin_trap();
  return 0;
}
