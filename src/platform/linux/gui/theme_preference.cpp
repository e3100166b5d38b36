/*
 * Asks the desktop portal on the user's bus whether a dark or light look is preferred. The call
 * blocks until an answer or the time limit, and a failure at any step gives `none`, as does an
 * answer other than 1 or 2.
 */
#include "platform/theme_preference.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace orbisk {
namespace {

// The portal answers a variant; newer portals wrap the value in a second
// variant. Reads the unsigned integer inside either form.
bool read_nested_uint(sd_bus_message* reply, std::uint32_t& value) {
  // Three rounds are enough for the deepest accepted form: two variants are entered, then the
  // number is read. A third variant ends in false.
  for (int depth = 0; depth < 3; ++depth) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(reply, &type, &contents) <= 0) return false;
    if (type == SD_BUS_TYPE_UINT32) return sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT32, &value) > 0;
    if (type != SD_BUS_TYPE_VARIANT || sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, contents) <= 0) {
      return false;
    }
  }
  return false;
}

}  // namespace

ThemePreference read_theme_preference(std::chrono::milliseconds limit) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return ThemePreference::none;
  ThemePreference preference = ThemePreference::none;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // sd-bus counts in microseconds: 200 ms becomes 200000. A limit of 0 selects its default
  // timeout.
  if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                     "org.freedesktop.portal.Settings", "Read") >= 0 &&
      sd_bus_message_append(call, "ss", "org.freedesktop.appearance", "color-scheme") >= 0 &&
      sd_bus_call(bus, call, std::uint64_t(limit.count()) * 1000u, &error, &reply) >= 0) {
    std::uint32_t scheme = 0;
    if (read_nested_uint(reply, scheme)) {
      if (scheme == 1) preference = ThemePreference::dark;
      if (scheme == 2) preference = ThemePreference::light;
    }
  }
  // Steps that were not reached leave null pointers, which the unref calls accept.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return preference;
}

}  // namespace orbisk
