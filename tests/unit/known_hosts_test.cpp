#include "sftp/known_hosts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/base64.hpp"

namespace orbisk::sftp {
namespace {

// Keys made with ssh-keygen for this test; the fingerprints are what
// `ssh-keygen -lf` printed for them.
constexpr const char* key_a = "AAAAC3NzaC1lZDI1NTE5AAAAICS5r+HK2zqZAPw44kxX9VOWP4nslNnzToSKHx2RR3mM";
// The fingerprint is the SHA-256 of the decoded key blob, in base64 without the closing "=".
constexpr const char* key_a_fingerprint = "SHA256:NdLjWSVwEDHaet6PUiZDc7CgZb5BRl7vUsTAZR0zEtk";
constexpr const char* key_b = "AAAAC3NzaC1lZDI1NTE5AAAAIO014HSqx8UQr+7y0wW5/ZfXb2qF7BIuMJeL+p+d1cC7";
constexpr const char* key_c =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBNrOUV72iHK2fLniMbgknVLC4hOAlc03P+x4bDfFy9QxUi3NUXsvwfrl"
    "WjyFRmwIoqiRQKGl6GaO3XClHJPjN5U=";
constexpr const char* key_c_fingerprint = "SHA256:+0/sR8aqwF3L4Tx1Xhwdjv26PeoOCoxs7iROKclyQAQ";

// The decoded value is used without a check, so the text passed in must be valid base64.
HostKey host_key(const char* base64, int type) { return HostKey{*base64_decode(base64), type}; }
const HostKey a = host_key(key_a, LIBSSH2_HOSTKEY_TYPE_ED25519);
const HostKey b = host_key(key_b, LIBSSH2_HOSTKEY_TYPE_ED25519);
const HostKey c = host_key(key_c, LIBSSH2_HOSTKEY_TYPE_ECDSA_256);

// The same two entries as `ssh-keygen -H` wrote them: "[sftp.example.org]:2222"
// with key a, "sftp.example.org" (port 22) with key b.
const std::string plain_file = std::string("# a comment\n\n[sftp.example.org]:2222 ssh-ed25519 ") + key_a +
                               " comment\r\nsftp.example.org,192.0.2.7 ssh-ed25519 " + key_b + "\n";
const std::string hashed_file = std::string("|1|26e+C3tdIlO+olzuGdMtRrVOCZ8=|aJ/jimTF+CtALHGwFF/YjkRMNsI= ssh-ed25519 ") +
                                key_a + "\n|1|icjgKYlsQMht0pzCt8J8rq+6ObM=|bCB3qY7b3cuNQj4Ua8iLlnv022U= ssh-ed25519 " +
                                key_b + "\n";

// Owns the libssh2 handle. The tests declare it before the KnownHosts that uses it, so it is freed
// last.
struct Session {
  Session() : session(libssh2_session_init()) {}
  ~Session() { libssh2_session_free(session); }
  LIBSSH2_SESSION* session;
};

TEST(HostKeyText, FingerprintIsSshKeygensOwn) {
  EXPECT_EQ(key_fingerprint(a.blob), key_a_fingerprint);
  EXPECT_EQ(key_fingerprint(c.blob), key_c_fingerprint);
  EXPECT_EQ(key_type_label(LIBSSH2_HOSTKEY_TYPE_ED25519), "ED25519");
  EXPECT_EQ(key_type_label(LIBSSH2_HOSTKEY_TYPE_ECDSA_384), "ECDSA");
  EXPECT_EQ(key_type_label(LIBSSH2_HOSTKEY_TYPE_RSA), "RSA");
}

TEST(HostKeyText, KnownHostsNamesAPortOtherThanTwentyTwoInBrackets) {
  // Brackets mark a port, not an IPv6 address: on port 22 even 2001:db8::1 stays bare.
  EXPECT_EQ(known_hosts_name("example.org", 22), "example.org");
  EXPECT_EQ(known_hosts_name("example.org", 2222), "[example.org]:2222");
  EXPECT_EQ(known_hosts_name("2001:db8::1", 22), "2001:db8::1");
  EXPECT_EQ(known_hosts_name("2001:db8::1", 2222), "[2001:db8::1]:2222");
}

// A server is looked up under the name OpenSSH records for it however it
// was typed: names lowered, addresses canonical, for plain entries (hand
// written ones in any case) and hashed ones (the hash of the recorded name).
TEST(KnownHostsCheck, TypedNamesAreLookedUpAsOpenSshRecordsThem) {
  struct Case {
    const char* typed;
    std::uint16_t port;
    const char* recorded;
    const HostKey* key;
  };
  const Case cases[] = {
      {"station.example.org", 22, "station.example.org", &b},
      {"Station.Example.ORG", 22, "station.example.org", &b},
      {"2001:DB8::1", 2222, "[2001:db8::1]:2222", &a},
      {"2001:0db8:0:0:0:0:0:1", 2222, "[2001:db8::1]:2222", &a},
      {"MIXED.example.org", 2200, "[mixed.example.org]:2200", &c},
      {"192.0.2.7", 22, "192.0.2.7", &b},
  };
  // The first two entries as ssh-keygen -H wrote them (checked with
  // ssh-keygen -F); the last two plain, one of them written by hand in
  // capitals.
  const std::string hashed_lines =
      std::string("|1|MDEyMzQ1Njc4OWFiY2RlZmdoaWo=|6fXJaBoBUiyaErVvu/nM30N/iL8= ssh-ed25519 ") + key_b +
      "\n|1|amloZ2ZlZGNiYTk4NzY1NDMyMTA=|xouz+GgiIsIJmyVlRlxozbYoYDo= ssh-ed25519 " + key_a + "\n";
  const std::string plain_lines = std::string("station.example.org ssh-ed25519 ") + key_b +
                                  "\n[2001:db8::1]:2222 ssh-ed25519 " + key_a + "\n";
  const std::string other_lines = std::string("[Mixed.Example.ORG]:2200 ecdsa-sha2-nistp256 ") + key_c +
                                  "\n192.0.2.7 ssh-ed25519 " + key_b + "\n";
  for (const auto* entries : {&hashed_lines, &plain_lines}) {
    Session session;
    const KnownHosts known(session.session, *entries + other_lines);
    for (const auto& test : cases) {
      const std::string name = known_hosts_name(test.typed, test.port);
      EXPECT_EQ(name, test.recorded) << test.typed;
      EXPECT_EQ(known.check(name, *test.key), HostKeyVerdict::known)
          << test.typed << (entries == &hashed_lines ? " (hashed)" : " (plain)");
    }
  }
}

// Plain and hashed entries give the same verdicts.
TEST(KnownHostsCheck, VerdictsForPlainAndHashedEntries) {
  struct Case {
    const char* name;
    const HostKey* key;
    HostKeyVerdict expected;
    const char* why;
  };
  // A different key counts as changed just when the name has an entry of the same key type; with
  // no such entry it is unknown. Port 2200 shows that there is no fallback to the bare name: key b
  // recorded there would have made key a "changed".
  const Case cases[] = {
      {"[sftp.example.org]:2222", &a, HostKeyVerdict::known, "the recorded key"},
      {"[sftp.example.org]:2222", &b, HostKeyVerdict::changed, "another key of the same type"},
      {"[sftp.example.org]:2222", &c, HostKeyVerdict::unknown, "a key type with no entry"},
      {"sftp.example.org", &b, HostKeyVerdict::known, "port 22 by the bare name"},
      {"sftp.example.org", &a, HostKeyVerdict::changed, "port 22 with port 2222's key"},
      {"[sftp.example.org]:2200", &a, HostKeyVerdict::unknown, "another port is another server, not port 22's"},
      {"other.example.org", &a, HostKeyVerdict::unknown, "a host never recorded"},
  };
  for (const auto* file : {&plain_file, &hashed_file}) {
    Session session;
    const KnownHosts known(session.session, *file);
    for (const auto& test : cases) {
      EXPECT_EQ(known.check(test.name, *test.key), test.expected)
          << test.name << ": " << test.why << (file == &hashed_file ? " (hashed)" : " (plain)");
    }
  }
}

TEST(KnownHostsCheck, ASecondNameOnAPlainLineIsRecordedToo) {
  Session session;
  const KnownHosts known(session.session, plain_file);
  // A plain line may list several names separated by commas, and each one leads to the same key.
  EXPECT_EQ(known.check("192.0.2.7", b), HostKeyVerdict::known);
}

TEST(KnownHostsCheck, ARevokedKeyIsRefusedEvenWhereAnEntryNamesIt) {
  Session session;
  // The revoked line matches every host but names just key a, so key b stays known. It comes after
  // the normal entry for key a, so a lookup that stopped at the first match would wrongly answer
  // known.
  const KnownHosts known(session.session, plain_file + "@revoked * ssh-ed25519 " + key_a + "\n");
  EXPECT_EQ(known.check("[sftp.example.org]:2222", a), HostKeyVerdict::revoked);
  EXPECT_EQ(known.check("sftp.example.org", b), HostKeyVerdict::known);
}

TEST(KnownHostsCheck, LinesItCannotUseAreSkippedNotFatal) {
  Session session;
  // The unusable lines come first: if reading stopped at one of them, key a's entry would be lost
  // and the verdict would be unknown.
  const KnownHosts known(session.session, std::string("@cert-authority *.example.org ssh-ed25519 ") + key_b +
                                              "\ngarbage\nx y\n" + plain_file);
  EXPECT_EQ(known.check("[sftp.example.org]:2222", a), HostKeyVerdict::known);
}

// OpenSSH skips a hashed name whose salt or hash is not 20 bytes. libssh2
// would keep it and leak at each lookup that passes it: under the leak
// checker (the sanitizer suite) this test fails if such a line reaches it.
TEST(KnownHostsCheck, AHashedNameOfAnotherLengthIsSkipped) {
  Session session;
  const std::string broken_lines = std::string("|1|26e+C3tdIlO+olzuGdMtRrVOCZ8=|aJ/jimTF+CtALHGw ssh-ed25519 ") + key_a +
                                   "\n|1|26e+C3tdIlO+|aJ/jimTF+CtALHGwFF/YjkRMNsI= ssh-ed25519 " + key_a +
                                   "\n|2|26e+C3tdIlO+olzuGdMtRrVOCZ8=|aJ/jimTF+CtALHGwFF/YjkRMNsI= ssh-ed25519 " + key_a +
                                   "\n";
  const KnownHosts known(session.session, broken_lines + hashed_file);
  EXPECT_EQ(known.check("[sftp.example.org]:2222", a), HostKeyVerdict::known);
  EXPECT_EQ(known.check("sftp.example.org", a), HostKeyVerdict::changed);
  EXPECT_EQ(known.check("other.example.org", a), HostKeyVerdict::unknown);
  EXPECT_EQ(known.preferred_algorithms("other.example.org"),
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-rsa");
}

// Short host names, as a station's own computer may have ("pi").
TEST(KnownHostsCheck, ANameOfOneOrTwoCharactersIsRecorded) {
  Session session;
  const KnownHosts known(session.session, std::string("pi ssh-ed25519 ") + key_a + "\ns\tssh-ed25519 " + key_b + "\n");
  EXPECT_EQ(known.check("pi", a), HostKeyVerdict::known);
  EXPECT_EQ(known.check("pi", b), HostKeyVerdict::changed);
  EXPECT_EQ(known.check("s", b), HostKeyVerdict::known);
  EXPECT_EQ(known.check("p", a), HostKeyVerdict::unknown);
}

TEST(KnownHostsCheck, AnEmptyFileKnowsNothing) {
  Session session;
  const KnownHosts known(session.session, "");
  EXPECT_EQ(known.check("sftp.example.org", b), HostKeyVerdict::unknown);
}

// The key types recorded for the host are asked for first, so a server
// holding several keys shows the recorded one.
TEST(KnownHostsCheck, OfferPutsTheRecordedKeyTypesFirst) {
  Session session;
  // The added host has an ECDSA key because Ed25519 already leads the default order; a host with
  // just an Ed25519 entry could not show that anything moved.
  const KnownHosts known(session.session, std::string("[ecdsa.example.org]:2222 ecdsa-sha2-nistp256 ") + key_c +
                                              "\n" + hashed_file);
  // The recorded type moves to the front and the others keep their order. None is dropped, so a
  // server that has since switched to another key type can still agree on one.
  EXPECT_EQ(known.preferred_algorithms("[ecdsa.example.org]:2222"),
            "ecdsa-sha2-nistp256,ssh-ed25519,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-rsa");
  EXPECT_EQ(known.preferred_algorithms("[sftp.example.org]:2222"),
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-rsa");
  EXPECT_EQ(known.preferred_algorithms("never.example.org"),
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,ssh-rsa");
}

}  // namespace
}  // namespace orbisk::sftp
