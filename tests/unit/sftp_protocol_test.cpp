/*
 * Checks the SFTP packet builders and the reader against byte strings assembled by hand. The small
 * helpers below spell out the wire format on their own, so the expected side shares no code with
 * the builders. They also play the server: a test appends such packets to a PacketReader and polls
 * it. An empty answer from the reader can mean a broken stream, which is why the tests look at
 * broken() as well.
 */
#include "sftp/sftp_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orbisk::sftp {
namespace {

// Takes ints so that values above 127 can stand in the braces without a cast; each is cut down to
// one char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Big-endian, whatever the machine's own order: 0x1a becomes 00 00 00 1a.
std::string u32(std::uint32_t v) { return bytes({int(v >> 24), int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)}); }
std::string str(const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; }
// The length counts the type byte and the body but not its own four bytes. For lstat_packet(5,
// "ab") the body is 4 + 6 = 10 bytes, so the length says 11 and the whole packet is 15 bytes.
std::string packet(PacketType type, const std::string& body) {
  return u32(static_cast<std::uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}

TEST(SftpRequests, AreFramedAsVersionThreeSaysFieldForField) {
  EXPECT_EQ(init_packet(), packet(PacketType::init, u32(3)));
  EXPECT_EQ(lstat_packet(5, "ab"), packet(PacketType::lstat, u32(5) + str("ab")));
  EXPECT_EQ(stat_packet(6, "."), packet(PacketType::stat, u32(6) + str(".")));
  EXPECT_EQ(remove_packet(7, "x/y"), packet(PacketType::remove, u32(7) + str("x/y")));
  EXPECT_EQ(rename_packet(8, "a", "b"), packet(PacketType::rename, u32(8) + str("a") + str("b")));
  EXPECT_EQ(posix_rename_packet(9, "a", "b"),
            packet(PacketType::extended, u32(9) + str("posix-rename@openssh.com") + str("a") + str("b")));
  // 0x1a is write 0x02, create 0x08 and truncate 0x10 together. The closing zero is the attribute
  // flags: none are sent.
  EXPECT_EQ(open_packet(10, "t.tmp", open_flag::write | open_flag::create | open_flag::truncate),
            packet(PacketType::open, u32(10) + str("t.tmp") + u32(0x1a) + u32(0)));
  EXPECT_EQ(close_packet(11, "h1"), packet(PacketType::close, u32(11) + str("h1")));
}

TEST(SftpRequests, WriteCarriesSixtyFourBitOffsetsAndAnyBytes) {
  const std::vector<std::uint8_t> data{0, '\n', 0xff};
  // The offset needs more than 32 bits, so its high word is 1 and its low word 2. An offset cut to
  // 32 bits, or with its halves swapped, would not match.
  const std::string written = write_packet(12, "h", 0x100000002ULL, data);
  // The explicit length 3 is needed: the literal begins with a NUL and would otherwise give an
  // empty string.
  EXPECT_EQ(written, packet(PacketType::write, u32(12) + str("h") + u32(1) + u32(2) + str(std::string("\0\n\xff", 3))));
  // For a one-byte handle the overhead is 4 length + 1 type + 4 id + 5 handle + 8 offset + 4 data
  // length = 26, so this packet has 29 bytes.
  EXPECT_EQ(written.size(), write_overhead(1) + data.size());
}

TEST(SftpRequests, NamesAreLengthPrefixedSoNoByteEndsThemEarly) {
  const std::string name("a\0b\r\nc", 6);
  EXPECT_EQ(remove_packet(1, name), packet(PacketType::remove, u32(1) + str(name)));
}

TEST(SftpPacketReader, ReadsTheServersVersionAndItsExtensions) {
  PacketReader reader;
  // A version packet has no request id: the version number comes first, then name and value pairs
  // up to the packet's end.
  reader.append(packet(PacketType::version, u32(3) + str("posix-rename@openssh.com") + str("1") + str("limits@openssh.com") + str("1")));
  const auto version = reader.next_version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->version, 3u);
  EXPECT_EQ(version->extensions.count("posix-rename@openssh.com"), 1u);
  EXPECT_EQ(version->extensions.size(), 2u);
  EXPECT_FALSE(reader.broken());
}

TEST(SftpPacketReader, ResponsesSplitAnywhereComeOutWholeAndInOrder) {
  const std::string stream = packet(PacketType::status, u32(4) + u32(2) + str("No such file") + str("en")) +
                             packet(PacketType::handle, u32(5) + str("\x01\x02")) +
                             packet(PacketType::attrs, u32(6) + u32(0x5) + u32(0) + u32(10) + u32(0100644)) +
                             packet(PacketType::status, u32(7) + u32(0));  // no message: early servers
  PacketReader reader;
  std::vector<Response> read;
  // Feeding single bytes puts a split at every position, inside length fields too. Draining after
  // each byte shows that a packet comes out as soon as it is complete.
  for (char c : stream) {
    reader.append(std::string(1, c));
    while (auto response = reader.next_response()) read.push_back(*response);
  }
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].id, 4u);
  EXPECT_EQ(read[0].code, status::no_such_file);
  EXPECT_EQ(read[0].message, "No such file");
  EXPECT_EQ(read[1].type, PacketType::handle);
  EXPECT_EQ(read[1].handle, "\x01\x02");
  EXPECT_EQ(read[2].type, PacketType::attrs);
  // Flags 0x5 announce a size (the words 0 and 10) and permissions, with no owner between them.
  EXPECT_EQ(read[2].permissions, 0100644u);
  EXPECT_FALSE(is_directory(read[2]));
  EXPECT_EQ(read[3].code, status::ok);
  EXPECT_FALSE(reader.broken());
  EXPECT_EQ(reader.pending(), 0u);
}

TEST(SftpPacketReader, AttributesWithEveryFieldAndExtensionsAreSkippedToThePermissions) {
  // The flags announce every field, in this order: size (0, 99), user and group, permissions, two
  // times (1, 2), then a count of one extension pair. Both the skipped owner and the trailing
  // fields must be measured correctly for the packet to end where its length says.
  const std::string attrs = u32(0x8000000f) + u32(0) + u32(99) + u32(1000) + u32(1000) + u32(040755) + u32(1) +
                            u32(2) + u32(1) + str("x@example.org") + str("data");
  PacketReader reader;
  reader.append(packet(PacketType::attrs, u32(1) + attrs));
  const auto response = reader.next_response();
  ASSERT_TRUE(response);
  EXPECT_TRUE(is_directory(*response));
  EXPECT_FALSE(reader.broken());
}

// Each of these leaves the stream impossible to follow.
TEST(SftpPacketReader, BrokenPacketsBreakTheStreamForGood) {
  // The lengths are at odds with the content in several cases: the message claims 50 bytes where 3
  // follow, and attribute flag 1 promises an eight-byte size where 4 follow.
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"zero length", u32(0)},
      {"longer than any answer", u32(max_response_length + 1)},
      {"status without a code", packet(PacketType::status, u32(1))},
      {"status message running past the end", packet(PacketType::status, u32(1) + u32(4) + u32(50) + "abc")},
      {"empty handle", packet(PacketType::handle, u32(1) + str(""))},
      {"handle over 256 bytes", packet(PacketType::handle, u32(1) + str(std::string(257, 'h')))},
      {"attributes claiming a size they lack", packet(PacketType::attrs, u32(1) + u32(1) + u32(0))},
      {"a request type from the server", packet(PacketType::write, u32(1) + str("h"))},
      {"no id", packet(PacketType::status, bytes({0, 0}))},
  };
  for (const auto& [what, stream] : broken) {
    PacketReader reader;
    // The status added behind is well formed, so a reader that skipped the bad packet and carried
    // on would return id 9 and fail the test.
    reader.append(stream + packet(PacketType::status, u32(9) + u32(0) + str("") + str("")));
    EXPECT_FALSE(reader.next_response()) << what;
    EXPECT_TRUE(reader.broken()) << what;
    EXPECT_FALSE(reader.next_response()) << what << ": nothing after it is read";
  }
}

TEST(SftpPacketReader, AVersionThatIsNotOneBreaksTheStream) {
  PacketReader reader;
  // The framing is right here; only the packet type is wrong for the start of a session.
  reader.append(packet(PacketType::status, u32(1) + u32(0)));
  EXPECT_FALSE(reader.next_version());
  EXPECT_TRUE(reader.broken());
}

}  // namespace
}  // namespace orbisk::sftp
