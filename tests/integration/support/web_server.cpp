/*
 * Runs nginx as a child process on a configuration written for the test, and offers a socket that
 * listens without ever answering. start() builds the object first, so that an early return on a
 * later error still cleans up through the destructor. It then fills in the scratch folder and, for
 * TLS, the CA, both of which launch() relies on when it picks a port, writes the configuration and
 * starts the process. The logs stay in the scratch folder after stop() and go with the object.
 */
#include "integration/support/web_server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "integration/support/loopback_ports.hpp"
#include "integration/support/server_process.hpp"
#include "support/file_contents.hpp"

namespace orbisk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The machine's own nginx where one is installed, else the binary that
// scripts/fetch-ftp-servers unpacked (its package would start a service).
fs::path nginx_binary() {
  // Tried in this order, and the first executable file wins: the unpacked copy comes before
  // /usr/sbin/nginx.
  for (const char* candidate : {"/var/cache/orbisk/ftp-servers/nginx/usr/sbin/nginx", "/usr/sbin/nginx"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

// nginx's configuration: one process in the foreground, everything it
// writes (logs, temporary files, its PID) in the scratch folder.
std::string configuration(const WebServerOptions& options, const fs::path& scratch, std::uint16_t port,
                          const TestCa::KeyPair* keys) {
  // Null `keys` means plain HTTP: both the certificate lines and the " ssl" of the listen line are
  // then left out.
  std::string tls;
  if (keys != nullptr) {
    tls = fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n", keys->certificate.string(),
                      keys->key.string());
  }
  const std::string s = scratch.string();
  return fmt::format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid {s}/nginx.pid;\nerror_log {s}/error.log info;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  types {{ text/html html; application/json json; image/jpeg jpg; image/gif gif; text/plain txt; }}\n"
      "  default_type application/octet-stream;\n"
      "  access_log {s}/access.log;\n"
      "  client_body_temp_path {s}/temp/body;\n  proxy_temp_path {s}/temp/proxy;\n"
      "  fastcgi_temp_path {s}/temp/fastcgi;\n  uwsgi_temp_path {s}/temp/uwsgi;\n  scgi_temp_path {s}/temp/scgi;\n"
      "  server {{\n    listen 127.0.0.1:{port}{ssl};\n    root {root};\n{tls}{extra}\n  }}\n"
      "}}\n",
      fmt::arg("s", s), fmt::arg("port", port), fmt::arg("ssl", keys != nullptr ? " ssl" : ""),
      fmt::arg("root", options.root.string()), fmt::arg("tls", tls), fmt::arg("extra", options.extra_directives));
}

}  // namespace

std::string WebTestServer::unavailable_reason() {
  if (nginx_binary().empty()) return "web tests need nginx (scripts/install-deps --test unpacks it; root only)";
  return {};
}

Expected<std::unique_ptr<WebTestServer>, std::string> WebTestServer::start(WebServerOptions options) {
  if (auto reason = unavailable_reason(); !reason.empty()) return unexpected(reason);
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<WebTestServer> server(new WebTestServer(std::move(options)));
  auto scratch = make_server_scratch("orbisk-nginx-");
  if (!scratch) return unexpected(scratch.error());
  server->scratch_ = *scratch;
  // From here on, tls implies a non-null ca; launch() and ca_file() dereference it on that ground.
  if (server->options_.tls && !server->options_.ca) {
    auto ca = TestCa::create();
    if (!ca) return unexpected(ca.error());
    server->options_.ca = *ca;
  }
  if (auto launched = server->launch(); !launched) return unexpected(launched.error());
  return server;
}

Expected<void, std::string> WebTestServer::launch() {
  auto port = any_free_port();
  if (!port) return unexpected(port.error());
  port_ = *port;
  std::error_code error;
  // nginx creates the last folder of each temporary path itself, but not the parent they share.
  fs::create_directories(scratch_ / "temp", error);
  const TestCa::KeyPair* keys = options_.tls ? &options_.ca->server(options_.certificate) : nullptr;
  const fs::path conf = scratch_ / "nginx.conf";
  write_file(conf, configuration(options_, scratch_, port_, keys));
  // -e names the error log used before the configuration has been read, so that early errors land
  // in the scratch folder too.
  const std::vector<std::string> argv{nginx_binary().string(), "-p", scratch_.string(), "-c", conf.string(),
                                      "-e", (scratch_ / "error.log").string()};
  // Both lambdas reach port_ and scratch_ through `this`, so these must be set before the process
  // is started.
  const auto answers = [this] { return answers_with(port_, "", 500ms); };
  auto process = start_server_process(argv, {}, scratch_ / "output.log", options_.ready_limit, answers, "nginx",
                                      [this] { return output(); });
  if (!process) return unexpected(process.error());
  process_ = *process;
  return {};
}

WebTestServer::~WebTestServer() {
  // nginx has to end before the folder it writes its logs to is removed.
  stop();
  std::error_code ignored;
  fs::remove_all(scratch_, ignored);
}

std::string WebTestServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}/", options_.tls ? "https" : "http", port_);
}

// Decided by tls and not by ca, since a caller may pass a CA with TLS off.
fs::path WebTestServer::ca_file() const { return options_.tls ? options_.ca->ca_file() : fs::path{}; }

std::string WebTestServer::output() const {
  return server_output(scratch_ / "output.log", {scratch_ / "error.log", scratch_ / "access.log"});
}

std::string WebTestServer::requests() const { return read_file_text(scratch_ / "access.log"); }

void WebTestServer::stop() {
  if (process_.pid > 0) end_process_tree(process_);
  // Back to pid -1, so a second call, such as the destructor's after an explicit stop(), does
  // nothing.
  process_ = {};
}

SilentPort::SilentPort() {
  // SOCK_CLOEXEC keeps programs started by the test from inheriting the socket, which would hold
  // the port open after the destructor closed it.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address still has port 0, so bind lets the kernel choose one, and getsockname writes the
  // choice back into `address`. If any step fails, port_ stays 0.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(fd_, 16) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port_ = ntohs(address.sin_port);
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orbisk::test
