/*
 * Loads the configuration and then the settings with the same vault, stopping at the first
 * refusal, so when both files are bad only the Config.xml error is returned.
 */
#include "station/station_files.hpp"

#include <fmt/format.h>

#include <utility>

#include "config/config_file.hpp"
#include "station/product.hpp"

namespace orbisk {

Expected<StationFiles, std::string> read_station_files(const PasswordVault& vault) {
  auto config = read_config_file(product::config_file, vault);
  if (!config) return unexpected(fmt::format("[ERREUR] Lecture de Config.xml échouée ({})", config.error()));
  auto settings = load_orbisk_settings(product::settings_file, vault);
  if (!settings) return unexpected(fmt::format("[ERREUR] Lecture de Orbisk.xml échouée ({})", settings.error()));
  return StationFiles{std::move(*config), std::move(*settings)};
}

}  // namespace orbisk
