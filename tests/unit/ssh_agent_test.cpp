/*
 * Checks the messages exchanged with an SSH agent, built here byte by byte so that the code under
 * test is not compared with itself. One test goes from a login request to its algorithm, then to
 * the flags and the finished signing request. The other parses the agent's answers, both whole and
 * damaged.
 */
#include "sftp/ssh_agent.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orbisk::sftp {
namespace {

// Big-endian, as SSH writes its integers: 258 becomes the bytes 0, 0, 1, 2.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>(v & 0xff)};
}
// An SSH string is its length and then its bytes, so str("key") takes 7 bytes.
std::string str(const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; }

// What libssh2 hands the sign callback: the session id, then the
// "publickey" request with its algorithm and key.
std::string login_request(const std::string& algorithm) {
  return str("session-id") + '\x32' + str("station") + str("ssh-connection") + str("publickey") + '\x01' +
         str(algorithm) + str("key-blob");
}

TEST(SshAgentMessages, TheSignatureAsksForTheAlgorithmTheLoginNames) {
  struct Case {
    const char* algorithm;
    std::uint32_t flags;
  };
  for (const Case& test : {Case{"ssh-ed25519", 0}, Case{"ssh-rsa", 0}, Case{"rsa-sha2-256", 2},
                           Case{"rsa-sha2-512", 4}}) {
    const auto algorithm = signed_algorithm(login_request(test.algorithm));
    ASSERT_TRUE(algorithm) << test.algorithm;
    EXPECT_EQ(*algorithm, test.algorithm);
    EXPECT_EQ(sign_flags_for(*algorithm), test.flags) << test.algorithm;
    const std::string request = sign_request("key", "data", test.flags);
    // The leading length leaves itself out: 1 type byte, 7 for "key", 8 for "data" and 4 for the
    // flags make 20.
    EXPECT_EQ(request, u32(1 + 7 + 8 + 4) + '\x0d' + str("key") + str("data") + u32(test.flags));
  }
  // Byte 40 falls inside "ssh-connection", which spans bytes 30 to 43, so its length promises more
  // than is left.
  EXPECT_FALSE(signed_algorithm(login_request("ssh-ed25519").substr(0, 40))) << "cut short";
  EXPECT_FALSE(signed_algorithm(str("session-id") + '\x05' + str("x"))) << "not a login request";
}

TEST(SshAgentMessages, AnswersAreCheckedBeforeUse) {
  // Two strings nested in a third: the outer length covers both the algorithm and the blob.
  const std::string signature = str(str("rsa-sha2-256") + str("the-blob"));
  EXPECT_EQ(*parse_signature('\x0e' + signature, "rsa-sha2-256"), "the-blob");
  EXPECT_FALSE(parse_signature('\x0e' + signature, "rsa-sha2-512")) << "signed with another hash than asked";
  EXPECT_FALSE(parse_signature(std::string(1, '\x05'), "ssh-ed25519")) << "the agent refused";
  EXPECT_FALSE(parse_signature('\x0e' + signature.substr(0, 10), "rsa-sha2-256")) << "cut short";

  const std::string two_keys = '\x0c' + u32(2) + str("blob-a") + str("key a") + str("blob-b") + str("key b");
  const auto identities = parse_identities(two_keys);
  ASSERT_TRUE(identities);
  ASSERT_EQ(identities->size(), 2u);
  EXPECT_EQ((*identities)[1].key_blob, "blob-b");
  EXPECT_EQ((*identities)[1].comment, "key b");
  // The last comment announces 5 bytes and holds 3.
  EXPECT_FALSE(parse_identities(two_keys.substr(0, two_keys.size() - 2))) << "cut short";
  // The count must be borne out by the bytes that follow it, here a single blob.
  EXPECT_FALSE(parse_identities('\x0c' + u32(1000000) + str("blob-a"))) << "more keys than it holds";
  EXPECT_FALSE(parse_identities(std::string(1, '\x05'))) << "the agent refused";
}

}  // namespace
}  // namespace orbisk::sftp
