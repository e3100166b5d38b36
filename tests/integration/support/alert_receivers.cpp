/*
 * Runs two Python scripts as child processes and turns what they write into values a test can
 * check. Each start() checks that the tools are present, makes a scratch folder, settles the
 * certificate authority where one is needed, then launches the script and learns its port from the
 * output log. After that, results come back only through the folder's JSON-lines files, which
 * every query reads and parses afresh, so nothing received is cached here. The helpers in the
 * unnamed namespace serve both receivers; the classes differ in their arguments, their modes and
 * how a record is converted.
 */
#include "integration/support/alert_receivers.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "integration/support/server_process.hpp"
#include "integration/support/text_file.hpp"
#include "support/file_contents.hpp"

namespace orbisk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* python_binary = "/usr/bin/python3";  // Debian's, where python3-aiosmtpd installs
constexpr const char* aiosmtpd_folder = "/usr/lib/python3/dist-packages/aiosmtpd";
constexpr const char* install_hint = "run scripts/install-deps --test as root";

fs::path script(const char* name) { return fs::path(ORBISK_SOURCE_DIR) / "tests/integration/support" / name; }

// What both scripts log once they listen: "<what> listening on 127.0.0.1:<port> <<<".
std::optional<std::uint16_t> reported_port(const fs::path& output, std::string_view what) {
  // A banner that is absent, cut short or malformed gives nullopt, which launch_script's probe
  // treats as not ready yet rather than as an error.
  const std::string text = read_file_text(output);
  const std::string banner = fmt::format("{} listening on 127.0.0.1:", what);
  const auto at = text.find(banner);
  if (at == std::string::npos) return std::nullopt;
  const auto digits = at + banner.size();
  const auto end = text.find(" <<<", digits);  // the whole line is there
  // Without the end marker, "80" could be the first half of "8025". Five digits are enough for
  // 65535, and the cap keeps the sum below at 99999 or less, so it cannot overflow.
  if (end == std::string::npos || end == digits || end - digits > 5) return std::nullopt;
  unsigned port = 0;
  for (auto i = digits; i < end; ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return std::nullopt;
    // For "8025" the value grows 8, 80, 802, 8025.
    port = port * 10 + static_cast<unsigned>(text[i] - '0');
  }
  // Five digits still allow 65536 to 99999. They must be refused before the cast, which would wrap
  // 70000 to 4464.
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// What launch() copies into the receiver once the script is ready: the process to end later and
// the port to build addresses from.
struct Launched {
  ProcessIdentity process;
  std::uint16_t port = 0;
};

// Starts a receiver script and waits, up to `ready_limit`, for the port it
// reports.
Expected<Launched, std::string> launch_script(const std::vector<std::string>& argv, const fs::path& output,
                                              std::chrono::milliseconds ready_limit, const std::string& what,
                                              const std::function<std::string()>& output_so_far) {
  Launched launched;
  // The readiness probe also stores the port it found in `launched`, so the log need not be parsed
  // again once the start succeeds.
  const auto reported = [&] {
    const auto port = reported_port(output, what);
    if (port) launched.port = *port;
    return port.has_value();
  };
  auto process = start_server_process(argv, {}, output, ready_limit, reported, what, output_so_far);
  if (!process) return unexpected(process.error());
  launched.process = *process;
  return launched;
}

// The records of a JSON-lines file, in order. A line the receiver is still
// writing (no line feed yet) is left for the next read.
std::vector<Json> records(const fs::path& file) {
  // The whole file is read on each call and no position is kept, so repeated calls return the
  // earlier records again, followed by the new ones.
  const std::string text = read_file_text(file);
  std::vector<Json> found;
  std::size_t start = 0;
  // Only text closed by a line feed is parsed. With "{}\n{}\n{" the loop takes offsets 0 to 2 and
  // 3 to 5, then finds no further line feed and leaves the last "{" alone.
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    auto record = Json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                              text.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
    // With exceptions turned off, a line that is not valid JSON comes back as discarded. It is
    // skipped, so one bad line does not hide the records after it.
    if (!record.is_discarded()) found.push_back(std::move(record));
  }
  return found;
}

// A field that is missing or not a string reads as empty, so a test sees a failed comparison
// instead of a JSON exception.
std::string text_field(const Json& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Headers are expected as an array of [name, value] pairs, a form that can hold the same name
// twice. If the array is missing, the request is still returned, with its headers empty.
ReceivedRequest request_of(const Json& record) {
  ReceivedRequest request{text_field(record, "method"), text_field(record, "target"), {}, text_field(record, "body")};
  const auto headers = record.find("headers");
  if (headers == record.end() || !headers->is_array()) return request;
  for (const auto& pair : *headers) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
    std::string name = pair[0].get<std::string>();
    // Lower-casing comes before the insertion so that "X-Tag" and "x-tag" land on one key. The
    // cast to unsigned char is needed because tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // try_emplace leaves an existing value alone, so a repeated name is appended in order of
    // arrival: "a" then "b" gives "a, b".
    auto [it, fresh] = request.headers.try_emplace(name, pair[1].get<std::string>());
    if (!fresh) it->second += ", " + pair[1].get<std::string>();
  }
  return request;
}

ReceivedMail mail_of(const Json& record) {
  ReceivedMail mail{text_field(record, "from"), {}, text_field(record, "text"), false, text_field(record, "user")};
  if (const auto to = record.find("recipients"); to != record.end() && to->is_array()) {
    for (const auto& recipient : *to) {
      if (recipient.is_string()) mail.recipients.push_back(recipient.get<std::string>());
    }
  }
  // Stays false unless the record holds a real boolean, so a missing field never passes for an
  // encrypted session.
  if (const auto tls = record.find("tls"); tls != record.end() && tls->is_boolean()) mail.tls = tls->get<bool>();
  return mail;
}

// Polls `read` until it returns at least `count` items or the bound passes. It reads once before
// looking at the clock, so a bound of zero still returns what is there. The result may hold more
// than `count` items, and the wait may overrun the bound by one sleep and one read.
template <typename Read>
auto wait_for_count(std::size_t count, std::chrono::milliseconds bound, const Read& read) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto seen = read();
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    seen = read();
  }
  return seen;
}

// A CA given by the test is shared rather than replaced, so several receivers can be covered by a
// single trust store.
Expected<std::shared_ptr<const TestCa>, std::string> ca_or_own(std::shared_ptr<const TestCa> given) {
  if (given) return given;
  return TestCa::create();
}

std::string python_missing() {
  if (access(python_binary, X_OK) != 0) return fmt::format("alert receivers need {} ({})", python_binary, install_hint);
  return {};
}

}  // namespace

// ---------------------------------------------------------------- web receiver

std::string AlertReceiver::unavailable_reason() { return python_missing(); }

// Any failure after the object is made returns through its destructor, which ends the process if
// one was recorded and removes the scratch folder.
Expected<std::unique_ptr<AlertReceiver>, std::string> AlertReceiver::start(AlertReceiverOptions options) {
  if (auto reason = unavailable_reason(); !reason.empty()) return unexpected(reason);
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<AlertReceiver> receiver(new AlertReceiver(std::move(options)));
  auto scratch = make_server_scratch("orbisk-alerts-");
  if (!scratch) return unexpected(scratch.error());
  receiver->scratch_ = *scratch;
  if (receiver->options_.tls) {
    auto ca = ca_or_own(receiver->options_.ca);
    if (!ca) return unexpected(ca.error());
    // Stored back into the options because launch() and ca_file() dereference this pointer without
    // a check whenever TLS is on.
    receiver->options_.ca = *ca;
  }
  // The mode file is written before the launch, so it already exists when the script is handed its
  // path.
  if (auto mode = receiver->set_mode(receiver->options_.mode); !mode) return unexpected(mode.error());
  if (auto launched = receiver->launch(); !launched) return unexpected(launched.error());
  return receiver;
}

Expected<void, std::string> AlertReceiver::launch() {
  // Python's -I runs the script isolated: PYTHON* variables and the user's own site-packages are
  // ignored, so the developer's environment cannot change the receiver.
  std::vector<std::string> argv{python_binary,
                                "-I",
                                script("alert_receiver.py").string(),
                                "--record",
                                (scratch_ / "requests.jsonl").string(),
                                "--mode-file",
                                (scratch_ / "mode").string()};
  if (options_.tls) {
    const auto& keys = options_.ca->server(ServerCertificate::trusted);
    argv.insert(argv.end(), {"--cert", keys.certificate.string(), "--key", keys.key.string()});
  }
  auto launched = launch_script(argv, scratch_ / "output.log", options_.ready_limit, "alert receiver",
                                [this] { return output(); });
  if (!launched) return unexpected(launched.error());
  process_ = launched->process;
  port_ = launched->port;
  return {};
}

AlertReceiver::~AlertReceiver() {
  // The process ends before its folder is removed, since it writes its log and records there. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  stop();
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

std::string AlertReceiver::base_url() const {
  return fmt::format("{}://127.0.0.1:{}/", options_.tls ? "https" : "http", port_);
}

fs::path AlertReceiver::ca_file() const { return options_.tls ? options_.ca->ca_file() : fs::path{}; }

Expected<void, std::string> AlertReceiver::set_mode(std::string_view mode) {
  // Written beside and renamed over: the receiver reads the old mode or the
  // new one, never half a file.
  const fs::path next = scratch_ / "mode.next";
  if (auto written = write_text_file(next, std::string(mode)); !written) return written;
  std::error_code error;
  // The temporary file sits in the same folder as its target, which keeps the rename within one
  // file system, where it replaces the old file in one step.
  fs::rename(next, scratch_ / "mode", error);
  if (error) return unexpected("cannot set the receiver's mode: " + error.message());
  return {};
}

std::vector<ReceivedRequest> AlertReceiver::requests() const {
  std::vector<ReceivedRequest> found;
  for (const auto& record : records(scratch_ / "requests.jsonl")) found.push_back(request_of(record));
  return found;
}

std::vector<ReceivedRequest> AlertReceiver::wait_for_requests(std::size_t count,
                                                             std::chrono::milliseconds bound) const {
  return wait_for_count(count, bound, [this] { return requests(); });
}

std::string AlertReceiver::output() const { return server_output(scratch_ / "output.log", {}); }

void AlertReceiver::stop() {
  if (process_.pid > 0) end_process_tree(process_);
  // Forgetting the process makes a second stop(), such as the destructor's after a test's own, do
  // nothing instead of signalling a PID that may have been reused. The port and the records stay
  // readable until destruction.
  process_ = {};
}

// --------------------------------------------------------------- mail receiver

std::string SmtpReceiver::unavailable_reason() {
  if (auto missing = python_missing(); !missing.empty()) return missing;
  // Where Debian's package puts the module: cheaper than starting Python to
  // import it before every test.
  if (!fs::is_directory(aiosmtpd_folder)) {
    return fmt::format("the SMTP receiver needs python3-aiosmtpd ({})", install_hint);
  }
  return {};
}

Expected<std::unique_ptr<SmtpReceiver>, std::string> SmtpReceiver::start(SmtpReceiverOptions options) {
  if (auto reason = unavailable_reason(); !reason.empty()) return unexpected(reason);
  std::unique_ptr<SmtpReceiver> receiver(new SmtpReceiver(std::move(options)));
  auto scratch = make_server_scratch("orbisk-smtp-");
  if (!scratch) return unexpected(scratch.error());
  receiver->scratch_ = *scratch;
  // A silent receiver never gets as far as TLS, so no CA is created for it.
  if (receiver->options_.mode != SmtpReceiverMode::silent) {
    auto ca = ca_or_own(receiver->options_.ca);
    if (!ca) return unexpected(ca.error());
    receiver->options_.ca = *ca;
  }
  if (auto launched = receiver->launch(); !launched) return unexpected(launched.error());
  return receiver;
}

Expected<void, std::string> SmtpReceiver::launch() {
  // These words are the script's --mode values. A mode added to the enum without a branch here
  // would be launched as "silent".
  const char* mode = options_.mode == SmtpReceiverMode::starttls ? "starttls"
                     : options_.mode == SmtpReceiverMode::smtps  ? "smtps"
                     : options_.mode == SmtpReceiverMode::plain  ? "plain"
                                                                 : "silent";
  std::vector<std::string> argv{python_binary, "-I", script("smtp_receiver.py").string(), "--mode", mode,
                                "--record",    (scratch_ / "messages.jsonl").string()};
  // Plain mode also receives the certificate and the account, so start() must have settled a CA
  // for it too. Only silent mode may arrive here with a null CA.
  if (options_.mode != SmtpReceiverMode::silent) {
    const auto& keys = options_.ca->server(ServerCertificate::trusted);
    argv.insert(argv.end(), {"--cert", keys.certificate.string(), "--key", keys.key.string(), "--user", options_.user,
                             "--password", options_.password});
  }
  auto launched = launch_script(argv, scratch_ / "output.log", options_.ready_limit, "smtp receiver",
                                [this] { return output(); });
  if (!launched) return unexpected(launched.error());
  process_ = launched->process;
  port_ = launched->port;
  return {};
}

SmtpReceiver::~SmtpReceiver() {
  stop();
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

std::string SmtpReceiver::url() const {
  // Only smtps changes the scheme. STARTTLS begins as ordinary SMTP, so it shares "smtp" with the
  // plain and silent modes.
  return fmt::format("{}://127.0.0.1:{}", options_.mode == SmtpReceiverMode::smtps ? "smtps" : "smtp", port_);
}

fs::path SmtpReceiver::ca_file() const { return options_.ca ? options_.ca->ca_file() : fs::path{}; }

std::vector<ReceivedMail> SmtpReceiver::messages() const {
  std::vector<ReceivedMail> found;
  for (const auto& record : records(scratch_ / "messages.jsonl")) found.push_back(mail_of(record));
  return found;
}

std::vector<ReceivedMail> SmtpReceiver::wait_for_messages(std::size_t count, std::chrono::milliseconds bound) const {
  return wait_for_count(count, bound, [this] { return messages(); });
}

std::string SmtpReceiver::output() const { return server_output(scratch_ / "output.log", {}); }

void SmtpReceiver::stop() {
  if (process_.pid > 0) end_process_tree(process_);
  process_ = {};
}

}  // namespace orbisk::test
