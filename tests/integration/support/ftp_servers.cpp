/*
 * Makes throwaway certificates with the openssl command and runs real FTP servers that present
 * them. TestCa::make() builds the certificates in one scratch folder and hands out a const object
 * that servers share; ScopedTrustStore points OpenSSL at its CA through the process environment.
 * FtpTestServer::start() runs prepare() once, which fixes the folder, ports, account and command
 * line, and then launch(), which starts the process and waits for it to answer. restart() repeats
 * only stop() and launch(), so what prepare() decided must stay valid for the object's whole life.
 * The destructors remove the folders, also after a failure halfway.
 */
#include "integration/support/ftp_servers.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "integration/support/ftp_server_launch.hpp"
#include "integration/support/loopback_ports.hpp"
#include "integration/support/server_process.hpp"
#include "integration/support/text_file.hpp"

namespace orbisk::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Called from destructors, so errors go into an error code that is dropped instead of being
// thrown. The path is empty when no scratch folder was ever made, and then there is nothing to
// remove.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  if (!path.empty()) fs::remove_all(path, ignored);
}

// Validity dates as `openssl ca` takes them (YYYYMMDDHHMMSSZ), for a
// certificate that is not valid now.
struct FixedDates {
  std::string start, end;
};

// `openssl x509` only signs from now on; `openssl ca` takes any dates, but
// wants a configuration and a database of its own.
Expected<void, std::string> sign_with_dates(const fs::path& folder, const fs::path& request,
                                            const fs::path& extension_file, const TestCa::KeyPair& ca,
                                            const FixedDates& dates, const fs::path& certificate,
                                            const fs::path& log) {
  const fs::path config = folder / "openssl-ca.cnf";
  // The index and serial number are made only once per folder: openssl ca records the certificates
  // it signs there, and starting afresh would forget the earlier ones and hand out serial 1000
  // again.
  if (!fs::exists(folder / "openssl-ca-index.txt")) {
    if (auto w = write_text_file(folder / "openssl-ca-index.txt", ""); !w) return w;
    if (auto w = write_text_file(folder / "openssl-ca-serial", "1000\n"); !w) return w;
  }
  // openssl ca also puts a copy of the certificate in new_certs_dir, named after its serial
  // (1000.pem). any_subject asks only for a common name, and unique_subject = no lets several
  // certificates share one, such as /CN=localhost.
  const std::string text = "[ca]\ndefault_ca = test_ca\n[test_ca]\ndatabase = " +
                           (folder / "openssl-ca-index.txt").string() + "\nnew_certs_dir = " + folder.string() +
                           "\nserial = " + (folder / "openssl-ca-serial").string() +
                           "\ndefault_md = sha256\npolicy = any_subject\nunique_subject = no\n"
                           "[any_subject]\ncommonName = supplied\n";
  if (auto w = write_text_file(config, text); !w) return w;
  return run_to_end({"/usr/bin/openssl", "ca", "-batch", "-notext", "-config", config.string(), "-cert",
                     ca.certificate.string(), "-keyfile", ca.key.string(), "-in", request.string(), "-out",
                     certificate.string(), "-startdate", dates.start, "-enddate", dates.end, "-extfile",
                     extension_file.string()},
                    log);
}

// One key pair signed by `ca` (or self-signed as a CA when `ca` is null),
// valid for a few days from now, or between fixed `dates` (signed by `ca`).
Expected<TestCa::KeyPair, std::string> make_certificate(CertificateKeys keys, const fs::path& folder,
                                                         const std::string& name, const std::string& subject,
                                                         const std::string& extensions, const TestCa::KeyPair* ca,
                                                         const std::optional<FixedDates>& dates = std::nullopt) {
  const fs::path log = folder / "openssl.log";
  // The name gives all the file names: "localhost" becomes localhost.pem, localhost.key,
  // localhost.csr and localhost.ext. Each certificate in a folder therefore needs a name of its
  // own, or it overwrites another's key.
  TestCa::KeyPair pair{folder / (name + ".pem"), folder / (name + ".key")};
  const fs::path request = folder / (name + ".csr");
  const fs::path extension_file = folder / (name + ".ext");
  // The extensions go in a file because openssl x509 -req does not take them from the request by
  // default.
  if (auto w = write_text_file(extension_file, extensions); !w) return unexpected(w.error());
  std::vector<std::string> new_request{"/usr/bin/openssl", "req", "-new"};
  if (keys == CertificateKeys::rsa) {
    new_request.insert(new_request.end(), {"-newkey", "rsa:2048"});
  } else {
    new_request.insert(new_request.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  }
  new_request.insert(new_request.end(),
                     {"-nodes", "-keyout", pair.key.string(), "-out", request.string(), "-subj", subject});
  if (auto r = run_to_end(new_request, log); !r) {
    return unexpected(r.error());
  }
  if (dates) {
    if (ca == nullptr) return unexpected(std::string("fixed dates are for a certificate signed by a CA"));
    if (auto r = sign_with_dates(folder, request, extension_file, *ca, *dates, pair.certificate, log); !r) {
      return unexpected(r.error());
    }
    return pair;
  }
  std::vector<std::string> sign{"/usr/bin/openssl", "x509", "-req", "-in", request.string(), "-out",
                                pair.certificate.string(), "-days", "3", "-extfile", extension_file.string()};
  // -CAcreateserial makes the CA's serial file at its first use and goes on from it afterwards.
  // Without a CA the pair signs itself with its own key, which is how the two root certificates
  // come about.
  if (ca != nullptr) {
    sign.insert(sign.end(), {"-CA", ca->certificate.string(), "-CAkey", ca->key.string(), "-CAcreateserial"});
  } else {
    sign.insert(sign.end(), {"-signkey", pair.key.string()});
  }
  if (auto r = run_to_end(sign, log); !r) return unexpected(r.error());
  return pair;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_environment(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

// ---- TestCa ----------------------------------------------------------------

Expected<std::shared_ptr<const TestCa>, std::string> TestCa::create(CertificateKeys keys) { return make(keys, false); }

Expected<std::shared_ptr<const TestCa>, std::string> TestCa::create_with_every_kind(CertificateKeys keys) {
  return make(keys, true);
}

Expected<std::shared_ptr<const TestCa>, std::string> TestCa::make(CertificateKeys keys, bool every_kind) {
  auto folder = make_server_scratch("orbisk-test-ca-");
  if (!folder) return unexpected(folder.error());
  // Owns the folder from the next line on, so any early return below runs ~TestCa(), which removes
  // the files made so far. The private constructor rules out std::make_shared.
  std::shared_ptr<TestCa> ca(new TestCa());
  ca->folder_ = *folder;

  const std::string ca_extensions =
      "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
      "subjectKeyIdentifier=hash\n";
  const std::string server_extensions =
      "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
      "authorityKeyIdentifier=keyid\n";
  const std::string localhost_names = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";

  auto run_ca = make_certificate(keys, *folder, "ca", "/CN=Orbisk test CA", ca_extensions, nullptr);
  if (!run_ca) return unexpected(run_ca.error());
  // Only this CA's signature is needed: its certificate is not kept in the object and ca_file()
  // never gives it out, so a verifying client that trusts ca_file() alone refuses what it signed.
  auto untrusted_ca = make_certificate(keys, *folder, "untrusted-ca", "/CN=Untrusted test CA", ca_extensions, nullptr);
  if (!untrusted_ca) return unexpected(untrusted_ca.error());
  auto trusted = make_certificate(keys, *folder, "localhost", "/CN=localhost",
                                  server_extensions + localhost_names, &*run_ca);
  if (!trusted) return unexpected(trusted.error());
  auto other_ca = make_certificate(keys, *folder, "localhost-untrusted", "/CN=localhost",
                                   server_extensions + localhost_names, &*untrusted_ca);
  if (!other_ca) return unexpected(other_ca.error());
  auto other_host = make_certificate(keys, *folder, "other-host", "/CN=other.invalid",
                                     server_extensions + "subjectAltName=DNS:other.invalid\n", &*run_ca);
  if (!other_host) return unexpected(other_host.error());

  ca->ca_file_ = run_ca->certificate;
  ca->trusted_ = *trusted;
  ca->other_ca_ = *other_ca;
  ca->other_host_ = *other_host;
  if (every_kind) {
    auto expired = make_certificate(keys, *folder, "localhost-expired", "/CN=localhost",
                                    server_extensions + localhost_names, &*run_ca,
                                    FixedDates{"20200101000000Z", "20200201000000Z"});
    if (!expired) return unexpected(expired.error());
    // Takes the CA extensions, because without CA:TRUE a verifying client would not accept it as
    // the issuer of the certificate below.
    auto intermediate = make_certificate(keys, *folder, "intermediate-ca", "/CN=Orbisk test intermediate CA",
                                         ca_extensions + "authorityKeyIdentifier=keyid\n", &*run_ca);
    if (!intermediate) return unexpected(intermediate.error());
    auto via_intermediate = make_certificate(keys, *folder, "localhost-via-intermediate", "/CN=localhost",
                                             server_extensions + localhost_names, &*intermediate);
    if (!via_intermediate) return unexpected(via_intermediate.error());
    // What the server sends: its own certificate, then the intermediate.
    const fs::path sent_chain = *folder / "localhost-via-intermediate-chain.pem";
    if (auto w = write_text_file(sent_chain, read_file_text(via_intermediate->certificate) +
                                                 read_file_text(intermediate->certificate));
        !w) {
      return unexpected(w.error());
    }
    // The chain file replaces the certificate's path, but the key stays the server certificate's
    // own, which has to match the first certificate in the file.
    via_intermediate->certificate = sent_chain;
    auto held_intermediate = make_certificate(keys, *folder, "held-intermediate-ca",
                                              "/CN=Orbisk test held intermediate CA",
                                              ca_extensions + "authorityKeyIdentifier=keyid\n", &*run_ca);
    if (!held_intermediate) return unexpected(held_intermediate.error());
    auto via_held_intermediate = make_certificate(keys, *folder, "localhost-via-held-intermediate", "/CN=localhost",
                                                  server_extensions + localhost_names, &*held_intermediate);
    if (!via_held_intermediate) return unexpected(via_held_intermediate.error());
    ca->expired_ = *expired;
    ca->via_intermediate_ = *via_intermediate;
    ca->via_held_intermediate_ = *via_held_intermediate;
    ca->held_intermediate_file_ = held_intermediate->certificate;
  }
  // Readable by servers that drop privileges (the keys are throwaway).
  for (const auto& entry : fs::directory_iterator(*folder)) {
    // Sets mode 0644 on the entry, replacing what openssl gave it (a private key is normally
    // readable by its owner only). The loop comes last because files made later would miss it; the
    // folder's own mode is not touched.
    fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                      fs::perms::others_read);
  }
  return std::shared_ptr<const TestCa>(std::move(ca));
}

TestCa::~TestCa() { remove_quietly(folder_); }

const TestCa::KeyPair& TestCa::server(ServerCertificate kind) const {
  switch (kind) {
    case ServerCertificate::other_ca:
      return other_ca_;
    case ServerCertificate::other_host:
      return other_host_;
    case ServerCertificate::expired:
      return expired_;
    case ServerCertificate::via_intermediate:
      return via_intermediate_;
    case ServerCertificate::via_held_intermediate:
      return via_held_intermediate_;
    case ServerCertificate::trusted:
      break;
  }
  return trusted_;
}

// ---- ScopedTrustStore ------------------------------------------------------

ScopedTrustStore::ScopedTrustStore(const fs::path& ca_file)
    : old_file_(environment("SSL_CERT_FILE")), old_dir_(environment("SSL_CERT_DIR")) {
  // The initialisers above have already saved the old values; setting the variables first would
  // save the new ones. The final 1 overwrites a value that is already set.
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  // The CA's own folder holds no hashed certificate links: nothing is found there.
  setenv("SSL_CERT_DIR", ca_file.parent_path().c_str(), 1);
}

ScopedTrustStore::~ScopedTrustStore() {
  restore_environment("SSL_CERT_FILE", old_file_);
  restore_environment("SSL_CERT_DIR", old_dir_);
}

// ---- server kinds ----------------------------------------------------------

std::string_view to_string(FtpServerKind kind) {
  switch (kind) {
    case FtpServerKind::vsftpd:
      return "vsftpd";
    case FtpServerKind::pyftpdlib:
      return "pyftpdlib";
    case FtpServerKind::pure_ftpd:
      return "pure_ftpd";
    case FtpServerKind::proftpd:
      return "proftpd";
  }
  return "unknown";
}

std::string_view to_string(TlsVersion version) {
  switch (version) {
    case TlsVersion::any:
      return "any";
    case TlsVersion::tls1_2:
      return "tls12";
    case TlsVersion::tls1_3:
      return "tls13";
  }
  return "unknown";
}

// server_variants() loops over this list, so a new kind must be added here to be tested at all;
// its order is also the order of the variants on each loopback.
std::vector<FtpServerKind> all_server_kinds() {
  return {FtpServerKind::vsftpd, FtpServerKind::pyftpdlib, FtpServerKind::pure_ftpd, FtpServerKind::proftpd};
}

std::vector<FtpServerKind> available_server_kinds() {
  std::vector<FtpServerKind> available;
  for (auto kind : all_server_kinds()) {
    if (FtpTestServer::unavailable_reason(kind).empty()) available.push_back(kind);
  }
  return available;
}

// ---- FtpTestServer ---------------------------------------------------------

std::string FtpTestServer::unavailable_reason(FtpServerKind kind) { return launch_unavailable_reason(kind); }

FtpTestServer::FtpTestServer(FtpServerOptions options) : options_(std::move(options)) {}

// The process goes first, because its logs and the FTP root are inside the scratch folder. stop()
// also runs here when launch() never succeeded, with process_ still at its default.
FtpTestServer::~FtpTestServer() {
  stop();
  remove_quietly(scratch_);
}

Expected<std::unique_ptr<FtpTestServer>, std::string> FtpTestServer::start(FtpServerOptions options) {
  if (auto reason = unavailable_reason(options.kind); !reason.empty()) return unexpected(reason);
  // From here a failed step destroys this object, and with it the scratch folder and the logs; the
  // error string is what remains to explain the failure.
  std::unique_ptr<FtpTestServer> server(new FtpTestServer(std::move(options)));
  if (auto prepared = server->prepare(); !prepared) return unexpected(prepared.error());
  if (auto launched = server->launch(); !launched) return unexpected(launched.error());
  return server;
}

std::string FtpTestServer::address() const { return loopback_address(options_.loopback, port_); }

// Checks the security first because a plain server can carry a CA too: the matrix fixture sets one
// for every variant.
fs::path FtpTestServer::ca_file() const {
  return options_.security != FtpSecurity::plain && options_.ca ? options_.ca->ca_file() : fs::path();
}

std::string FtpTestServer::output() const { return server_output(scratch_ / "output.log", logs_); }

Expected<void, std::string> FtpTestServer::prepare() {
  auto scratch = make_server_scratch("orbisk-" + std::string(to_string(options_.kind)) + "-");
  if (!scratch) return unexpected(scratch.error());
  scratch_ = *scratch;
  root_ = scratch_ / "root";
  fs::create_directories(root_);

  const bool secure = options_.security != FtpSecurity::plain;
  if (secure && !options_.ca) {
    auto ca = TestCa::create();
    if (!ca) return unexpected(ca.error());
    options_.ca = *ca;
  }
  // A CA from create() has empty paths for expired and the two intermediate kinds. Caught here,
  // the test gets a clear reason instead of a server that has no certificate to load.
  if (secure && options_.ca->server(options_.certificate).certificate.empty()) {
    return unexpected(std::string("the test CA has no certificate of this kind: make it with create_with_every_kind()"));
  }
  // Copies options_ only now, after the CA has been filled in; made earlier, a TLS site could lack
  // one. The ports are still zero and are set below.
  ServerSite site{options_, scratch_, root_, 0, 0, 0};
  auto port = any_free_port();
  if (!port) return unexpected(port.error());
  port_ = site.port = *port;
  constexpr std::uint16_t passive_count = 16;
  auto passive = free_port_range(passive_count);
  if (!passive) return unexpected(passive.error());
  site.passive_low = *passive;
  // Both ends count: 16 ports from 40000 are 40000 to 40015, hence the minus one. The sum is an
  // int, so it is cast back to 16 bits.
  site.passive_high = static_cast<std::uint16_t>(*passive + passive_count - 1);
  passive_low_ = site.passive_low;
  passive_high_ = site.passive_high;

  auto account = server_account(options_.kind);
  if (!account) return unexpected(account.error());
  user_ = account->user;
  password_ = account->password;
  // The sessions run as the account: it must own the root to write there.
  if (account->session_uid && chown(root_.c_str(), *account->session_uid, *account->session_gid) != 0) {
    return unexpected("cannot give the FTP root to the session account: " + std::string(std::strerror(errno)));
  }
  auto plan = prepare_launch(site, *account);
  if (!plan) return unexpected(plan.error());
  argv_ = std::move(plan->argv);
  environment_ = std::move(plan->environment);
  logs_ = std::move(plan->logs);
  return {};
}

Expected<void, std::string> FtpTestServer::launch() {
  // Implicit TLS says nothing before the handshake: a connection accepted is
  // the sign it is up.
  const auto answers = [this] {
    return options_.security == FtpSecurity::implicit_tls ? answers_with(port_, "", 500ms, options_.loopback)
                                                          : answers_welcome(port_, 500ms, options_.loopback);
  };
  // output() goes in as a function, not as text, because the logs have content only once the
  // server has run. The path given here is the same output.log that output() reads.
  auto process = start_server_process(argv_, environment_, scratch_ / "output.log", options_.ready_limit, answers,
                                      "FTP server", [this] { return output(); });
  if (!process) return unexpected(process.error());
  process_ = *process;
  return {};
}

// Forgetting the process makes a second call, such as the destructor's after a test's own stop(),
// act on an empty identity and not on a PID the system may have given to another process.
void FtpTestServer::stop() {
  end_process_tree(process_);
  process_ = {};
}

Expected<void, std::string> FtpTestServer::restart() {
  // Unlike the destructor, this keeps the scratch folder, because argv_ and environment_ still
  // refer to what prepare() set up there. On a server that is already stopped, it simply starts it
  // again.
  stop();
  // Same port: every server listens with SO_REUSEADDR, so the connections
  // the stop left in TIME_WAIT do not keep it busy.
  return launch();
}

}  // namespace orbisk::test
