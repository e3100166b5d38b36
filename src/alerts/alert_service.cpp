/*
 * Runs the watching, sending and pinging on one thread. Callers leave settings and profile states
 * under mutex_, raise changed_ and wake the thread; run() copies both, releases the lock and calls
 * step(), which asks watch_ for new events, queues each one per way, sends what is due and pings.
 * The queues, ping_ and serial_ need no lock because that thread alone uses them. next_wake() then
 * tells run() how long it may sleep.
 */
#include "alerts/alert_service.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "web/web_address.hpp"

namespace orbisk {
namespace {

// A look at least this often, whatever is due: a clock set back or forward
// is caught up with, and no wait is unbounded.
constexpr std::chrono::seconds longest_sleep{60};

// "30 s", "1 min", "8 min", "90 s": whole minutes as minutes.
std::string pause_text(std::chrono::seconds pause) {
  if (pause.count() < 60 || pause.count() % 60 != 0) return fmt::format("{} s", pause.count());
  return fmt::format("{} min", pause.count() / 60);
}

// The ways an alert can leave by: a webhook address; a recipient and a server.
bool webhook_is_set(const AlertSettings& settings) { return !settings.webhook.empty(); }
bool mail_is_set(const AlertSettings& settings) { return !settings.mail.empty() && !settings.smtp_address.empty(); }

// A "?" stands in when no host can be read, so that the address itself is not put in the journal.
std::string host_of(const std::string& address) { return web::address_host(address).value_or("?"); }

std::optional<std::chrono::steady_clock::time_point> sooner(std::optional<std::chrono::steady_clock::time_point> a,
                                                            std::optional<std::chrono::steady_clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

bool wants_alerts(const AlertSettings& settings) {
  return webhook_is_set(settings) || mail_is_set(settings) || !settings.watch_address.empty();
}

AlertService::AlertService(AlertSettings settings, AlertTimings timings, AlertTransport transport, Clock clock,
                           AlertTimeText time_text)
    : timings_(timings),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      time_text_(std::move(time_text)),
      watch_(settings.minutes * timings.minute),
      settings_(std::move(settings)),
      thread_([this] { run(); }) {}

AlertService::~AlertService() {
  // Must precede the join, which would otherwise wait for a loop that nothing ends.
  stop();
  if (thread_.joinable()) thread_.join();
}

void AlertService::configure(AlertSettings settings) {
  {
    const std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
    changed_ = true;
  }
  wake_.notify_one();
}

void AlertService::set_journal(Say say) {
  const std::lock_guard lock(mutex_);
  say_ = std::move(say);
}

void AlertService::observe(const WatchedProfiles& profiles) {
  {
    const std::lock_guard lock(mutex_);
    // Replaces a state not yet looked at: if several arrive during a slow sending, the next look
    // sees the newest alone.
    latest_ = profiles;
    changed_ = true;
  }
  wake_.notify_one();
}

void AlertService::stop() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex although it is atomic: otherwise the notification could fall between the
    // thread's check and its sleep, and be lost. It is atomic because sendings read it without the
    // lock.
    stopping_ = true;
  }
  wake_.notify_one();
}

void AlertService::say(std::string line) {
  Say say;
  {
    // Copied under the lock but called outside it, so that a slow journal holds up no caller and
    // may itself call back into the service.
    const std::lock_guard lock(mutex_);
    say = say_;
  }
  if (say) say(std::move(line));
}

void AlertService::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::optional<WatchedProfiles> profiles = latest_;
    const AlertSettings settings = settings_;
    // Cleared under the same lock as the copies. A configure() or observe() that arrives during
    // step() raises it again, and the wait below then returns at once instead of sleeping over the
    // change.
    changed_ = false;
    lock.unlock();
    if (profiles) step(*profiles, settings);
    // The second argument is always set, so `next` has a value even when nothing is due.
    const auto next = sooner(next_wake(settings), SteadyClock::now() + longest_sleep);
    lock.lock();
    wake_.wait_until(lock, *next, [this] { return stopping_.load() || changed_; });
  }
}

void AlertService::step(const WatchedProfiles& profiles, const AlertSettings& settings) {
  // The order counts: the look uses the new delay, and ping_if_due() reads the health that this
  // look has just worked out.
  watch_.set_failure_delay(settings.minutes * timings_.minute);
  queue_alerts(watch_.look(profiles, clock_()), settings);
  send_due(Way::webhook, settings);
  send_due(Way::mail, settings);
  ping_if_due(settings);
}

void AlertService::queue_alerts(const std::vector<AlertEvent>& events, const AlertSettings& settings) {
  for (const AlertEvent& event : events) {
    // The text is made once, so retries repeat the same wording. Each way gets its own copy, with
    // its own count of tries, and it is due at once, so the first try belongs to this same step.
    const Pending pending{.event = event, .text = alert_text(event, time_text_), .tries = 0, .due = SteadyClock::now()};
    if (webhook_is_set(settings)) webhook_queue_.push_back(pending);
    if (mail_is_set(settings)) mail_queue_.push_back(pending);
  }
}

std::string AlertService::way_text(Way way, const AlertSettings& settings) const {
  if (way == Way::webhook) return fmt::format("webhook ({})", host_of(settings.webhook));
  return fmt::format("e-mail ({})", settings.mail);
}

Expected<void, std::string> AlertService::send(Way way, const Pending& pending, const AlertSettings& settings) {
  if (way == Way::webhook) {
    const WebhookBody body = webhook_body(pending.text, settings.format);
    return transport_.post_webhook(settings, body.content_type, body.body, stopping_);
  }
  const std::string from = mail_sender(settings);
  // Built anew at each try, so a retry carries its own date and serial.
  const std::string message = mail_message(pending.text, from, settings.mail, clock_(), ++serial_);
  return transport_.send_mail(settings, from, message, stopping_);
}

// The head of the way's queue, and those behind it, while due: an alert
// waiting for its next try holds the later ones back, so that a
// "rétabli" never arrives before its failure.
void AlertService::send_due(Way way, const AlertSettings& settings) {
  std::deque<Pending>& queue = way == Way::webhook ? webhook_queue_ : mail_queue_;
  const bool way_set = way == Way::webhook ? webhook_is_set(settings) : mail_is_set(settings);
  if (!way_set) queue.clear();  // the way was removed by an apply
  while (!queue.empty() && queue.front().due <= SteadyClock::now() && !stopping_) {
    Pending& pending = queue.front();
    const std::string prefix = fmt::format("FTP{}: ", pending.event.profile_number);
    const bool recovery = pending.event.kind == AlertEvent::Kind::recovered;
    // Blocks until the transport answers, with mutex_ free, so observe() and configure() do not
    // wait for the network.
    auto sent = send(way, pending, settings);
    if (stopping_) return;  // cut short by the quit: nothing to say
    if (sent) {
      say(fmt::format("{}[SUCCÈS] Alerte {}envoyée par {}", prefix, recovery ? "de rétablissement " : "",
                      way_text(way, settings)));
      queue.pop_front();
      continue;
    }
    if (++pending.tries >= timings_.tries) {
      // Said before the pop, which destroys the alert that `pending` refers to.
      say(fmt::format("{}[ERREUR] Alerte abandonnée par {} ({}) après {} essais", prefix, way_text(way, settings),
                      sent.error(), pending.tries));
      queue.pop_front();
      continue;
    }
    // With the default timings the failed tries are followed by pauses of 30, 60, 120, 240 and 480
    // s, and the sixth failure gives up. The count was raised just above, hence the minus one. A
    // limit of tries much over 30 would overflow the shift.
    const auto pause = std::min(timings_.longest_retry, timings_.first_retry * (1 << (pending.tries - 1)));
    // Counted from the end of the failed try, so a sending that ran into its time limit still gets
    // the full pause.
    pending.due = SteadyClock::now() + pause;
    say(fmt::format("{}[ERREUR] Alerte non envoyée par {} ({}), nouvel essai dans {}", prefix,
                    way_text(way, settings), sent.error(), pause_text(pause)));
    return;
  }
}

// Every watch period while healthy; after a failure or a pause (some
// profile failing), again after the first retry's pause, so that a
// recovery is told soon but a flapping profile cannot make it hammer.
std::optional<AlertService::SteadyClock::time_point> AlertService::ping_due(const AlertSettings& settings) const {
  if (settings.watch_address.empty() || !watch_.all_healthy()) return std::nullopt;
  if (!ping_.last_try) return SteadyClock::now();
  // With the default timings, a ping answered at 0 s is followed by one at 300 s. If a failure is
  // seen at 5 s and is over at 10 s, `running` has been cleared and the next ping is due at 30 s.
  const bool steady = ping_.reached && ping_.running;
  return *ping_.last_try + (steady ? timings_.watch_period : timings_.first_retry);
}

void AlertService::ping_if_due(const AlertSettings& settings) {
  if (settings.watch_address.empty()) {
    // Forgets the past, so that an address set later is pinged without delay and its first answer
    // is told.
    ping_ = Ping{};
    return;
  }
  if (!watch_.all_healthy()) {
    if (ping_.running) say("[ACTION] Veille suspendue : un profil est en échec");
    // Cleared so that the suspension is said once; last_try stays, since ping_due() measures the
    // next pause from it.
    ping_.running = false;
    return;
  }
  const auto due = ping_due(settings);
  if (!due || *due > SteadyClock::now() || stopping_) return;
  // Taken before the call, so the period runs from one start to the next, however slow the answer.
  ping_.last_try = SteadyClock::now();
  auto reached = transport_.ping(settings.watch_address, stopping_);
  if (stopping_) return;
  ping_.running = true;
  ping_.reached = reached.has_value();
  const std::string host = host_of(settings.watch_address);
  // At most one of the two flags is set, and neither before the first answer. Two failures
  // followed by two successes thus give one line of each kind.
  if (reached && !ping_.said_reached) {
    say(fmt::format("[SUCCÈS] Veille jointe ({})", host));
    ping_.said_reached = true;
    ping_.said_failed = false;
  } else if (!reached && !ping_.said_failed) {
    say(fmt::format("[ERREUR] Veille non jointe ({} : {})", host, reached.error()));
    ping_.said_failed = true;
    ping_.said_reached = false;
  }
}

std::optional<AlertService::SteadyClock::time_point> AlertService::next_wake(const AlertSettings& settings) const {
  std::optional<SteadyClock::time_point> next = ping_due(settings);
  // The head is enough: the alerts behind it cannot leave before it does.
  if (!webhook_queue_.empty()) next = sooner(next, webhook_queue_.front().due);
  if (!mail_queue_.empty()) next = sooner(next, mail_queue_.front().due);
  if (const auto due = watch_.next_due()) {
    // The watch counts in calendar time, the wait in steady time, so only the difference is
    // carried over: due at 1000 with the clock at 940 means 60 s from now. A moment already past
    // becomes 0.
    const auto left = std::chrono::seconds(std::max<std::time_t>(0, *due - clock_()));
    next = sooner(next, SteadyClock::now() + left);
  }
  return next;
}

}  // namespace orbisk
