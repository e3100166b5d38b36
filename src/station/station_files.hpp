#pragma once
// Both files of the station folder read as one, for the hosts that must
// not go on with a refused one (the headless station, the check): a
// missing Config.xml is the empty configuration and a missing Orbisk.xml
// the defaults, as in the window; anything else refused gives the journal
// text saying which file and why.

#include <string>

#include "common/expected.hpp"
#include "config/config.hpp"
#include "config/orbisk_file.hpp"
#include "platform/password_vault.hpp"

namespace orbisk {

struct StationFiles {
  Config config;
  OrbiskSettings settings;
};

// "[ERREUR] Lecture de Config.xml échouée ({why})", or the same for Orbisk.xml.
Expected<StationFiles, std::string> read_station_files(const PasswordVault& vault);

}  // namespace orbisk
