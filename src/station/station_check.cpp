/*
 * Reads both station files, starts a check for each active profile, then waits for the answers in
 * profile order and prints them. Each check has a promise for its answer and a message channel for
 * its connection lines, held together in a PendingCheck. Since all checks start before the first
 * wait, they can overlap while the output keeps its order.
 */
#include "station/station_check.hpp"

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "coordination/message_channel.hpp"
#include "station/station_files.hpp"

namespace orbisk {
namespace {

void write_line(std::FILE* file, std::string_view prefix, std::string_view line) {
  std::fwrite(prefix.data(), 1, prefix.size(), file);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fputc('\n', file);
  std::fflush(file);
}

// One active profile's check under way: its answer to come, and the
// connection's lines it says meanwhile.
struct PendingCheck {
  std::future<ProfileCheck> answer;
  MessageReceiver details;
};

// The promise sits behind a shared_ptr because it can only be moved, while a callback kept in a
// std::function must be copyable. The checker must call back exactly once: a second set_value
// would throw, and a callback dropped uncalled would make get() throw.
PendingCheck start_check(const ProfileChecker& check, WorkerPlan plan, std::size_t n) {
  auto [detail_tx, detail_rx] = make_message_channel();
  auto promise = std::make_shared<std::promise<ProfileCheck>>();
  PendingCheck pending{promise->get_future(), std::move(detail_rx)};
  check(std::move(detail_tx), std::move(plan), n,
        [promise](ProfileCheck found) { promise->set_value(std::move(found)); });
  return pending;
}

// Stops at the first empty receive and drops messages other than Log.
void write_details(MessageReceiver& details, std::FILE* file) {
  while (auto message = details.try_receive()) {
    if (const auto* log = std::get_if<Log>(&*message)) write_line(file, "détail : ", log->text);
  }
}

}  // namespace

int run_station_check(const ProfileChecker& check, CheckOutput output) {
  auto files = read_station_files(PasswordVault::for_current_user());
  if (!files) {
    write_line(output.details, "", files.error());
    return 1;
  }
  // Slot n - 1 belongs to profile n; an empty slot marks an inactive profile.
  std::array<std::optional<PendingCheck>, profile_count> pending;
  for (std::size_t n = 1; n <= profile_count; ++n) {
    const FtpProfile& profile = profile_by_number(files->config, n);
    if (!parse_flag(profile.active)) continue;
    pending[n - 1] = start_check(check, WorkerPlan{profile, profile_settings(files->settings, n)}, n);
  }
  bool any_active = false;
  bool all_passed = true;
  for (std::size_t n = 1; n <= profile_count; ++n) {
    auto& under_way = pending[n - 1];
    if (!under_way) {
      write_line(output.lines, "", inactive_line(n));
      continue;
    }
    any_active = true;
    // Bounded: every step of the check has its time limit.
    const ProfileCheck found = under_way->answer.get();
    // Read after get(), so lines sent before the answer are already in the channel and come out
    // ahead of the profile's result.
    write_details(under_way->details, output.details);
    write_line(output.lines, "", check_line(n, found));
    if (found.failure) all_passed = false;
  }
  if (!any_active) write_line(output.lines, "", "Aucun profil actif (FtpActif) : rien n'a été vérifié");
  // With no active profile all_passed is still true, so any_active is needed to make that case
  // return 1.
  return any_active && all_passed ? 0 : 1;
}

}  // namespace orbisk
