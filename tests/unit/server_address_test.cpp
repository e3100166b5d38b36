/*
 * Runs typed server addresses through parse_server_address, in one table of usable ones and one of
 * refused ones. A usable address yields three parts that must agree: the protocol, the host and
 * port to connect to, and the bare server name. A refused one yields an error text compared word
 * for word, so rewording a message means changing its row here.
 */
#include "transfer/server_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orbisk {
namespace {

// What "Adresse :" says: the protocol, where to connect, the name a
// certificate must carry; or why it cannot be used. A bare address keeps
// its old reading exactly, odd cases included.
TEST(ServerAddress, TheSchemeChoosesTheProtocolAndABareAddressKeepsItsOldReading) {
  // Without a port the protocol supplies one: 21 for ftp, 990 for ftps, 22 for sftp. A bare
  // "host:" already has its colon and gets nothing added, while the empty text becomes ":21".
  const struct {
    const char* typed;
    Protocol protocol;
    const char* connect;
    const char* server;
  } usable[] = {
      {"ftp.example.org", Protocol::ftp, "ftp.example.org:21", "ftp.example.org"},
      {"ftp.example.org:2121", Protocol::ftp, "ftp.example.org:2121", "ftp.example.org"},
      {"127.0.0.1", Protocol::ftp, "127.0.0.1:21", "127.0.0.1"},
      {" host ", Protocol::ftp, " host :21", " host "},  // used exactly as typed: no trimming
      {"host:", Protocol::ftp, "host:", "host"},
      {"", Protocol::ftp, ":21", ""},
      // A bracketed IPv6 literal is named by the address inside the
      // brackets, which a certificate's IP entry must match.
      {"[2001:db8::1]:21", Protocol::ftp, "[2001:db8::1]:21", "2001:db8::1"},
      {"[::1]:2121", Protocol::ftp, "[::1]:2121", "::1"},
      {"[::1]", Protocol::ftp, "[::1]:21", "::1"},
      {"[::ffff:127.0.0.1]:21", Protocol::ftp, "[::ffff:127.0.0.1]:21", "::ffff:127.0.0.1"},
      {"ftp://example.org", Protocol::ftp, "example.org:21", "example.org"},
      {"FTP://example.org:2121", Protocol::ftp, "example.org:2121", "example.org"},
      {"ftps://example.org", Protocol::ftps_implicit, "example.org:990", "example.org"},
      {"ftps://example.org:9990", Protocol::ftps_implicit, "example.org:9990", "example.org"},
      {"sftp://example.org", Protocol::sftp, "example.org:22", "example.org"},
      {"sftp://example.org:2222", Protocol::sftp, "example.org:2222", "example.org"},
      {"sftp://[2001:db8::1]:2222", Protocol::sftp, "[2001:db8::1]:2222", "2001:db8::1"},
      {"ftps://[::1]", Protocol::ftps_implicit, "[::1]:990", "::1"},
      {"ftp://[::1]:2121", Protocol::ftp, "[::1]:2121", "::1"},
  };
  for (const auto& c : usable) {
    SCOPED_TRACE(c.typed);
    const auto address = parse_server_address(c.typed);
    // Stops the whole test at the first row that fails to parse, because the lines below read the
    // value. The trace above names that row.
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(address->protocol, c.protocol);
    EXPECT_EQ(address->connect_address, c.connect);
    EXPECT_EQ(address->server_name, c.server);
  }

  const struct {
    const char* typed;
    const char* why;
  } unusable[] = {
      {"sftp://", "no host in sftp://"},
      {"sftp://:22", "no host in sftp://:22"},
      {"ftp://host:port", "invalid port: port"},
      {"ftps://host:65536", "invalid port: 65536"},
      {"sftp://host:0", "invalid port: 0"},
      {"sftp://host:", "invalid port: "},
      {"http://example.org", "unknown scheme: http://"},
      {"sftp://example.org/pictures", "invalid host: example.org/pictures"},
      {"sftp://user@example.org", "invalid host: user@example.org"},
      {"sftp://[2001:db8::1", "invalid address: no closing bracket"},
      {"sftp://[2001:db8::1]x", "invalid address: sftp://[2001:db8::1]x"},
      {"sftp://[not-an-address]", "invalid host: not-an-address"},
  };
  for (const auto& c : unusable) {
    SCOPED_TRACE(c.typed);
    const auto address = parse_server_address(c.typed);
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error(), c.why);
  }
}

}  // namespace
}  // namespace orbisk
