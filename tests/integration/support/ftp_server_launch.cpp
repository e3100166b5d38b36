/*
 * Works out how to start each kind of FTP test server without starting it: whether this machine
 * can run it, which account logs in, and a LaunchPlan of arguments, environment and log files. The
 * account from server_account() goes into prepare_launch(), which picks the builder for the site's
 * kind. Builders write their configuration and user files into site.scratch and run only short
 * helper tools, to their end. What goes wrong comes back as text, in Expected or as a reason
 * string. A bound on the TLS version goes through the server's own setting where the builder has
 * one, otherwise through an OpenSSL configuration named in the environment.
 */
#include "integration/support/ftp_server_launch.hpp"

#include <pwd.h>
#include <unistd.h>

#include <sstream>

#include "integration/support/test_process.hpp"
#include "integration/support/text_file.hpp"

namespace orbisk::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* vsftpd_binary = "/usr/sbin/vsftpd";
constexpr const char* python_binary = "/usr/bin/python3";  // Debian's, with pyftpdlib
constexpr const char* openssl_binary = "/usr/bin/openssl";
// Unpacked by scripts/fetch-ftp-servers; each package name is a link to the
// folder of the version it unpacked.
constexpr const char* unpacked_servers = "/var/cache/orbisk/ftp-servers";
// The local account every root-run server's sessions run as, and vsftpd's
// PAM service and password (scripts/ftp-test-servers-setup).
constexpr const char* session_account = "orbisk-ftp";
// Used twice: vsftpd_plan() names it in the configuration, and launch_unavailable_reason() looks
// for the file of this name under /etc/pam.d.
constexpr const char* vsftpd_pam_service = "orbisk-ftp-test";
constexpr const char* vsftpd_password_file = "/etc/orbisk-ftp-test/password";
// pure-ftpd's and ProFTPD's virtual user.
constexpr const char* virtual_user = "orbisk";
// Needs no setup on the machine, as each launch hashes it into a user file of its own.
constexpr const char* virtual_password = "virtual-user-test-password";
constexpr const char* setup_hint = "run scripts/install-deps --test as root (scripts/ftp-test-servers-setup)";

fs::path pure_ftpd_binary() { return fs::path(unpacked_servers) / "pure-ftpd/usr/sbin/pure-ftpd"; }
fs::path pure_pw_binary() { return fs::path(unpacked_servers) / "pure-ftpd/usr/bin/pure-pw"; }
fs::path proftpd_binary() { return fs::path(unpacked_servers) / "proftpd-core/usr/sbin/proftpd"; }
fs::path proftpd_module_folder() { return fs::path(unpacked_servers) / "proftpd-mod-crypto/usr/lib/proftpd"; }

// Implicit TLS counts too, so a builder that asks only this cannot tell the two TLS modes apart.
bool secure(const ServerSite& site) { return site.options.security != FtpSecurity::plain; }
bool implicit(const ServerSite& site) { return site.options.security == FtpSecurity::implicit_tls; }
bool on_ipv6(const ServerSite& site) { return site.options.loopback == Loopback::ipv6; }

// Dereferences `ca`, so callers check secure(site) first; a plain site never gets here.
const TestCa::KeyPair& key_pair(const ServerSite& site) { return site.options.ca->server(site.options.certificate); }

// An empty string means nothing is missing, the same convention as missing_file() and
// launch_unavailable_reason().
std::string needs_root_and_account(const char* server) {
  if (geteuid() != 0) return std::string(server) + " tests need root (the server runs sessions as a local account)";
  if (getpwnam(session_account) == nullptr) {
    return "the test account " + std::string(session_account) + " is missing (" + setup_hint + ")";
  }
  return {};
}

std::string missing_file(const std::vector<fs::path>& files, const char* server) {
  for (const auto& file : files) {
    if (access(file.c_str(), R_OK) != 0) {
      return std::string(server) + " is not unpacked: no " + file.string() + " (" + setup_hint + ")";
    }
  }
  return {};
}

// SHA-512 crypt of `password`, as pure-ftpd's and ProFTPD's user files hold
// it (their default hashes cost seconds per login).
Expected<std::string, std::string> sha512_crypt(const std::string& password, const fs::path& scratch) {
  const fs::path out = scratch / "password-hash.txt";
  // Each run draws a new salt, so the hash differs from launch to launch while the password stays
  // the same.
  if (auto r = run_to_end({openssl_binary, "passwd", "-6", password}, out); !r) return unexpected(r.error());
  std::string hash = read_file_text(out);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  // "$6$" is the mark of SHA-512 crypt. Other output, an empty file included, becomes an error
  // here rather than a puzzling login failure later.
  if (!hash.starts_with("$6$")) return unexpected("openssl passwd -6 gave: " + hash);
  return hash;
}

// An OpenSSL configuration that bounds the protocol versions of every TLS
// context the process makes, for servers that have no switch of their own.
std::string openssl_protocol_config(TlsVersion version) {
  // One value serves as both minimum and maximum, leaving exactly one version. TlsVersion::any
  // would land on 1.2 here, so protocol_environment() returns before calling this for it.
  const char* bound = version == TlsVersion::tls1_3 ? "TLSv1.3" : "TLSv1.2";
  std::ostringstream config;
  // Each section names the next: openssl_conf leads to ssl_conf, and that to system_default, whose
  // limits OpenSSL applies to new TLS contexts. A name changed in one place only would break the
  // chain.
  config << "openssl_conf = orbisk_test_server\n\n[orbisk_test_server]\nssl_conf = orbisk_test_ssl\n\n"
         << "[orbisk_test_ssl]\nsystem_default = orbisk_test_tls\n\n[orbisk_test_tls]\n"
         << "MinProtocol = " << bound << "\nMaxProtocol = " << bound << "\n";
  return config.str();
}

// OPENSSL_CONF for the server process when its versions are bounded.
Expected<std::vector<std::string>, std::string> protocol_environment(const ServerSite& site) {
  // Nothing to bound is a success with an empty list, so callers can copy the result without a
  // special case.
  if (!secure(site) || site.options.tls_version == TlsVersion::any) return std::vector<std::string>{};
  const fs::path file = site.scratch / "openssl.cnf";
  if (auto w = write_text_file(file, openssl_protocol_config(site.options.tls_version)); !w) {
    return unexpected(w.error());
  }
  return std::vector<std::string>{"OPENSSL_CONF=" + file.string()};
}

// Takes no account, unlike the other builders: logins are checked through PAM against the local
// account, so neither name nor password enters the configuration.
Expected<LaunchPlan, std::string> vsftpd_plan(const ServerSite& site) {
  fs::create_directories(site.scratch / "empty");  // secure_chroot_dir: root-owned, empty
  std::ostringstream config;
  // On ::1 alone: listen_ipv6 in place of listen, and no pasv_address, so the
  // PASV reply names the control connection's own address.
  if (on_ipv6(site)) {
    config << "listen=NO\nlisten_ipv6=YES\nlisten_address6=::1\n";
  } else {
    config << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n";
  }
  // background=NO keeps vsftpd in the foreground, under the process that starts it.
  // allow_writeable_chroot is needed because vsftpd otherwise refuses a login whose chroot folder
  // the user can write to. The zero delays spare login tests vsftpd's built-in pauses.
  config << "listen_port=" << site.port << "\n"
         << "background=NO\nseccomp_sandbox=NO\n"
         << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
         << "pam_service_name=" << vsftpd_pam_service << "\n"
         << "chroot_local_user=YES\nallow_writeable_chroot=YES\n"
         << "local_root=" << site.root.string() << "\n"
         << "secure_chroot_dir=" << (site.scratch / "empty").string() << "\n"
         << "pasv_enable=YES\npasv_min_port=" << site.passive_low << "\npasv_max_port=" << site.passive_high << "\n"
         << "connect_from_port_20=NO\nport_enable=NO\n"
         << "delay_failed_login=0\ndelay_successful_login=0\n"
         << "xferlog_enable=NO\nvsftpd_log_file=" << (site.scratch / "vsftpd.log").string() << "\n"
         << "max_clients=50\nmax_per_ip=50\n";
  if (site.options.refuse_store) config << "cmds_denied=STOR\n";
  if (secure(site)) {
    const auto& pair = key_pair(site);
    // require_ssl_reuse makes a data connection resume the control connection's TLS session, so a
    // client that negotiates a fresh one for data is turned down. The two force_ settings refuse
    // logins and transfers in plain text.
    config << "ssl_enable=YES\nrsa_cert_file=" << pair.certificate.string() << "\n"
           << "rsa_private_key_file=" << pair.key.string() << "\n"
           << "ssl_ciphers=HIGH\nrequire_ssl_reuse=YES\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
           << "ssl_request_cert=NO\nallow_anon_ssl=NO\n";
    // Added to ssl_enable, not in place of it: only the moment of the handshake changes, from
    // after AUTH to the start of the connection.
    if (implicit(site)) config << "implicit_ssl=YES\n";
  }
  const fs::path file = site.scratch / "vsftpd.conf";
  if (auto w = write_text_file(file, config.str()); !w) return unexpected(w.error());
  auto environment = protocol_environment(site);
  if (!environment) return unexpected(environment.error());
  // The log path must stay the same as vsftpd_log_file above, or the plan points at a file the
  // server does not write.
  return LaunchPlan{{vsftpd_binary, file.string()}, *environment, {site.scratch / "vsftpd.log"}};
}

Expected<LaunchPlan, std::string> pyftpdlib_plan(const ServerSite& site, const ServerAccount& account) {
  LaunchPlan plan;
  // Everything travels on the command line, so this builder writes no file. -I isolates Python
  // from PYTHONPATH and the user's own packages, which could otherwise stand in for Debian's
  // modules. The account's uid and gid go unused.
  plan.argv = {python_binary,
               "-I",
               (fs::path(ORBISK_SOURCE_DIR) / "tests/integration/support/ftp_pyftpdlib_server.py").string(),
               "--host",
               std::string(loopback_literal(site.options.loopback)),
               "--port",
               std::to_string(site.port),
               "--root",
               site.root.string(),
               "--user",
               account.user,
               "--password",
               account.password,
               "--passive-low",
               std::to_string(site.passive_low),
               "--passive-high",
               std::to_string(site.passive_high)};
  if (secure(site)) {
    const auto& pair = key_pair(site);
    // The script takes the version bound as an option, which is why no OPENSSL_CONF is set for
    // this server.
    const char* version = site.options.tls_version == TlsVersion::tls1_2   ? "1.2"
                          : site.options.tls_version == TlsVersion::tls1_3 ? "1.3"
                                                                           : "any";
    plan.argv.insert(plan.argv.end(), {"--cert", pair.certificate.string(), "--key", pair.key.string(),
                                       "--tls-version", version});
  }
  if (site.options.refuse_store) plan.argv.push_back("--refuse-store");
  return plan;
}

// pure-ftpd with one virtual user (a puredb file made by pure-pw from a
// passwd line written here), chrooted into the root, in the foreground.
Expected<LaunchPlan, std::string> pure_ftpd_plan(const ServerSite& site, const ServerAccount& account) {
  // Made anew for every launch, before any user file is written, so a failing openssl stops the
  // launch early.
  auto hash = sha512_crypt(account.password, site.scratch);
  if (!hash) return unexpected(hash.error());
  // login:hash:uid:gid:gecos:home, where "/./" marks the chroot point, then
  // bandwidth, ratio, session, quota, address and time limits, all unset.
  std::ostringstream user;
  // For user orbisk, ids 998 and root /tmp/r this writes orbisk:HASH:998:998::/tmp/r/./ and then
  // twelve colons, one for each limit left empty. server_account() fills in both ids for this
  // kind, so the fallback of 0 does not apply to its result.
  user << account.user << ':' << *hash << ':' << account.session_uid.value_or(0) << ':'
       << account.session_gid.value_or(0) << "::" << site.root.string() << "/./" << std::string(12, ':') << "\n";
  const fs::path passwd = site.scratch / "pureftpd.passwd";
  const fs::path database = site.scratch / "pureftpd.pdb";
  if (auto w = write_text_file(passwd, user.str()); !w) return unexpected(w.error());
  // Narrowed to the owner because the file holds the password hash.
  fs::permissions(passwd, fs::perms::owner_read | fs::perms::owner_write);
  // pure-ftpd looks users up in the compiled database, not in the text file, so mkdb has to run
  // after the line is written and before the server starts.
  if (auto r = run_to_end({pure_pw_binary().string(), "mkdb", database.string(), "-f", passwd.string()},
                          site.scratch / "pure-pw.log");
      !r) {
    return unexpected(r.error());
  }

  const fs::path transfer_log = site.scratch / "pure-ftpd-transfers.log";
  LaunchPlan plan;
  // Settings go in as switches, so there is no configuration file. -S wants address and port
  // joined by a comma. The single -l makes the puredb file the only source of logins. The pid file
  // lies in the scratch folder, so servers with separate scratch folders do not share one.
  plan.argv = {pure_ftpd_binary().string(),
               "-S", std::string(loopback_literal(site.options.loopback)) + "," + std::to_string(site.port),
               "-l", "puredb:" + database.string(),
               "-E",  // no anonymous login
               "-A",  // chroot every user
               "-H",  // no reverse DNS lookups
               "-p", std::to_string(site.passive_low) + ":" + std::to_string(site.passive_high),
               "-g", (site.scratch / "pure-ftpd.pid").string(),
               "-O", "clf:" + transfer_log.string()};
  if (secure(site)) {
    // -2 takes the certificate and the key as one argument, split by a comma.
    const auto& pair = key_pair(site);
    // 3: TLS required on the control connection and on every data connection.
    plan.argv.insert(plan.argv.end(), {"-Y", "3", "-2", pair.certificate.string() + "," + pair.key.string()});
  }
  // A quota of no bytes: every non-empty upload is over it.
  if (site.options.refuse_store) plan.argv.insert(plan.argv.end(), {"-n", "1000000:0"});
  // Asked for on plain sites too, where it gives an empty list.
  auto environment = protocol_environment(site);
  if (!environment) return unexpected(environment.error());
  plan.environment = *environment;
  plan.logs = {transfer_log};
  return plan;
}

// ProFTPD standalone in the foreground with a configuration, scoreboard and
// logs of its own, one virtual user from an AuthUserFile, mod_tls loaded
// from the unpacked proftpd-mod-crypto.
Expected<LaunchPlan, std::string> proftpd_plan(const ServerSite& site, const ServerAccount& account) {
  auto hash = sha512_crypt(account.password, site.scratch);
  if (!hash) return unexpected(hash.error());
  const fs::path users = site.scratch / "proftpd.passwd";
  std::ostringstream user;
  // Has the seven fields of a passwd line. The home field is the site's root, which DefaultRoot ~
  // below turns into the chroot; the nologin shell is accepted only because RequireValidShell is
  // off.
  user << account.user << ':' << *hash << ':' << account.session_uid.value_or(0) << ':'
       << account.session_gid.value_or(0) << "::" << site.root.string() << ":/usr/sbin/nologin\n";
  if (auto w = write_text_file(users, user.str()); !w) return unexpected(w.error());
  fs::permissions(users, fs::perms::owner_read | fs::perms::owner_write);

  // The log paths are named once so the configuration and the returned plan agree. The plan lists
  // the TLS log for a plain site as well, although no directive names it then.
  const fs::path system_log = site.scratch / "proftpd-system.log";
  const fs::path tls_log = site.scratch / "proftpd-tls.log";
  const fs::path extended_log = site.scratch / "proftpd-extended.log";
  std::ostringstream config;
  // SocketBindTight binds the given address alone instead of the wildcard. AuthOrder limits logins
  // to the user file, leaving system accounts out. The ControlsEngine line sits in IfModule
  // because ProFTPD rejects a directive whose module is absent. DelayEngine off drops the padding
  // that mod_delay adds to login times.
  config << "ServerType standalone\nServerName \"Orbisk test ProFTPD\"\n"
         << "DefaultAddress " << loopback_literal(site.options.loopback) << "\nSocketBindTight on\nUseIPv6 "
         << (on_ipv6(site) ? "on" : "off") << "\nPort " << site.port << "\n"
         << "PassivePorts " << site.passive_low << " " << site.passive_high << "\n"
         << "User nobody\nGroup nogroup\nMaxInstances 50\n"
         << "PidFile " << (site.scratch / "proftpd.pid").string() << "\n"
         << "ScoreboardFile " << (site.scratch / "proftpd.scoreboard").string() << "\n"
         << "UseReverseDNS off\nWtmpLog off\nDelayEngine off\n"
         << "<IfModule mod_ctrls.c>\nControlsEngine off\n</IfModule>\n"
         << "AuthOrder mod_auth_file.c\nAuthUserFile " << users.string() << "\n"
         << "RequireValidShell off\nDefaultRoot ~\nAllowOverwrite on\nUmask 022\n"
         << "TransferLog none\nSystemLog " << system_log.string() << "\n"
         << "ExtendedLog " << extended_log.string() << " ALL\n";
  if (site.options.refuse_store) config << "<Limit STOR>\nDenyAll\n</Limit>\n";
  // Order counts in this block: LoadModule searches the ModulePath set before it, and the TLS
  // directives are unknown until mod_tls is loaded. The TLSEC directives expect an elliptic-curve
  // key, so another key type from the CA would need other directives.
  if (secure(site)) {
    const auto& pair = key_pair(site);
    // TLSProtocol takes a list, so `any` spells out both versions. With the bound set here, the
    // plan's environment stays empty.
    const char* protocols = site.options.tls_version == TlsVersion::tls1_2   ? "TLSv1.2"
                            : site.options.tls_version == TlsVersion::tls1_3 ? "TLSv1.3"
                                                                             : "TLSv1.2 TLSv1.3";
    // Session reuse on data connections is required by default
    // (TLSOptions NoSessionReuseRequired would lift it): keep it so.
    config << "ModulePath " << proftpd_module_folder().string() << "\nLoadModule mod_tls.c\n"
           << "TLSEngine on\nTLSRequired on\nTLSProtocol " << protocols << "\n"
           << "TLSECCertificateFile " << pair.certificate.string() << "\n"
           << "TLSECCertificateKeyFile " << pair.key.string() << "\n"
           << "TLSVerifyClient off\nTLSLog " << tls_log.string() << "\n";
    if (implicit(site)) config << "TLSOptions UseImplicitSSL\n";
  }
  const fs::path file = site.scratch / "proftpd.conf";
  if (auto w = write_text_file(file, config.str()); !w) return unexpected(w.error());
  // -n keeps ProFTPD in the foreground instead of letting it detach as a daemon.
  return LaunchPlan{{proftpd_binary().string(), "-n", "-c", file.string()}, {}, {system_log, tls_log, extended_log}};
}

}  // namespace

// Reports the first lack found, or an empty string if there is none. Of the four kinds, pyftpdlib
// alone passes without root and the local account.
std::string launch_unavailable_reason(FtpServerKind kind) {
  switch (kind) {
    case FtpServerKind::pyftpdlib:
      if (access(python_binary, X_OK) != 0) return "pyftpdlib tests need /usr/bin/python3 (" + std::string(setup_hint) + ")";
      // Where Debian's python3-pyftpdlib and python3-openssl put the modules
      // (cheaper than starting Python to import them before every test).
      for (const char* module : {"/usr/lib/python3/dist-packages/pyftpdlib", "/usr/lib/python3/dist-packages/OpenSSL"}) {
        if (!fs::is_directory(module)) {
          return "pyftpdlib tests need python3-pyftpdlib and python3-openssl (" + std::string(setup_hint) + ")";
        }
      }
      return {};
    case FtpServerKind::vsftpd:
      if (auto why = needs_root_and_account("vsftpd"); !why.empty()) return why;
      if (access(vsftpd_binary, X_OK) != 0) return "vsftpd is not installed (" + std::string(setup_hint) + ")";
      // The password file is what server_account() reads, and the PAM file is the service
      // vsftpd_plan() names; a launch needs both.
      if (access(vsftpd_password_file, R_OK) != 0 ||
          access((std::string("/etc/pam.d/") + vsftpd_pam_service).c_str(), R_OK) != 0) {
        return "the vsftpd test account is missing (" + std::string(setup_hint) + ")";
      }
      return {};
    case FtpServerKind::pure_ftpd:
      if (auto why = needs_root_and_account("pure-ftpd"); !why.empty()) return why;
      // openssl is on the list even for plain sites, because sha512_crypt() runs it at each
      // launch.
      return missing_file({pure_ftpd_binary(), pure_pw_binary(), openssl_binary}, "pure-ftpd");
    case FtpServerKind::proftpd:
      if (auto why = needs_root_and_account("ProFTPD"); !why.empty()) return why;
      // mod_tls.so is asked for whether or not the site will use TLS, since only the kind is known
      // here.
      return missing_file({proftpd_binary(), proftpd_module_folder() / "mod_tls.so", openssl_binary}, "ProFTPD");
  }
  // The switch has no default label, so compiler warnings can point out a kind added without a
  // case.
  return "unknown server kind";
}

Expected<ServerAccount, std::string> server_account(FtpServerKind kind) {
  // Both ids stay empty because no local account stands behind this login.
  if (kind == FtpServerKind::pyftpdlib) return ServerAccount{"orbisk", "pyftpdlib-test-password", {}, {}};
  // getpwnam() returns storage that a later call may overwrite, so the ids are copied out at once.
  const passwd* local = getpwnam(session_account);
  if (local == nullptr) return unexpected("no local account " + std::string(session_account));
  // Right as it stands for pure-ftpd and ProFTPD, whose virtual user runs under the local
  // account's ids; for vsftpd the name and password are replaced below, as its user is the local
  // account itself.
  ServerAccount account{virtual_user, virtual_password, local->pw_uid, local->pw_gid};
  if (kind == FtpServerKind::vsftpd) {
    account.user = session_account;
    account.password = read_file_text(vsftpd_password_file);
    // Line ends belong to the file, not to the password: "secret\n" becomes "secret".
    while (!account.password.empty() && (account.password.back() == '\n' || account.password.back() == '\r')) {
      account.password.pop_back();
    }
    // An empty password counts as a failed read, so the error names the file instead of surfacing
    // as a refused login.
    if (account.password.empty()) return unexpected("cannot read " + std::string(vsftpd_password_file));
  }
  return account;
}

// `account` should come from server_account() for the same kind, since the user files take its ids
// and password; vsftpd alone ignores it.
Expected<LaunchPlan, std::string> prepare_launch(const ServerSite& site, const ServerAccount& account) {
  // Checked ahead of the switch because the pyftpdlib and pure-ftpd builders ask only secure(),
  // which holds for implicit TLS too; without this they would build an ordinary TLS server and the
  // test would meet the wrong mode.
  const bool offers_implicit = site.options.kind == FtpServerKind::vsftpd || site.options.kind == FtpServerKind::proftpd;
  if (implicit(site) && !offers_implicit) {
    return unexpected(std::string("implicit TLS is set up for vsftpd and ProFTPD only"));
  }
  switch (site.options.kind) {
    case FtpServerKind::vsftpd:
      return vsftpd_plan(site);
    case FtpServerKind::pyftpdlib:
      return pyftpdlib_plan(site, account);
    case FtpServerKind::pure_ftpd:
      return pure_ftpd_plan(site, account);
    case FtpServerKind::proftpd:
      return proftpd_plan(site, account);
  }
  return unexpected(std::string("unknown server kind"));
}

}  // namespace orbisk::test
