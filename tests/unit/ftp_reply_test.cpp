/*
 * Checks how FTP control text is turned into replies and how a data port is read out of a reply's
 * text. Bytes go into a ReplyReader through append(), and next() is then called until it has
 * nothing more to give; its result tells apart a syntax error, a reply still incomplete and a
 * finished reply. The reader tests vary where the bytes are cut and what they hold. The port tests
 * need no reader: they pass reply texts straight to passive_port and extended_passive_port, where
 * an empty optional means that no usable port was found.
 */
#include "ftp/ftp_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbisk::ftp {
namespace {

// Replies completed before a syntax error stay in the list, so both members can be set at once.
struct Outcome {
  std::vector<Reply> replies;
  bool syntax_error = false;
};

// Feeds `bytes` in chunks of `chunk` and takes every reply out as it comes.
Outcome read_all(const std::string& bytes, std::size_t chunk) {
  ReplyReader reader;
  Outcome outcome;
  // The chunk size must not be zero, or this loop would never advance. substr() shortens the last
  // piece by itself when fewer bytes are left.
  for (std::size_t at = 0; at < bytes.size() && !outcome.syntax_error; at += chunk) {
    reader.append(std::string_view(bytes).substr(at, chunk));
    // One chunk may complete several replies, so the reader is drained before the next append. An
    // empty outer result is a syntax error; an empty inner one only means that more bytes are
    // needed.
    for (;;) {
      auto next = reader.next();
      if (!next) {
        outcome.syntax_error = true;
        break;
      }
      if (!*next) break;
      outcome.replies.push_back(std::move(**next));
    }
  }
  return outcome;
}

TEST(ReplyReader, ReadsRepliesWhateverTheChunking) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::pair<int, std::string>> replies;
  };
  // In a multi-line reply only the opening code followed by a space or the line's end closes it.
  // So "220-a", "221 b", "220 c" is one reply: the 221 line is kept whole as text, while the 220
  // lines lose their prefix, giving "a 221 b c". A closing line without text adds no trailing
  // space.
  const Case cases[] = {
      {"CRLF", "220 Welcome\r\n", {{220, "Welcome"}}},
      {"bare LF", "220 Welcome\n", {{220, "Welcome"}}},
      {"code alone", "200\r\n", {{200, ""}}},
      {"two in one read", "331 Password?\r\n230 In.\r\n", {{331, "Password?"}, {230, "In."}}},
      {"multi-line", "220-Welcome\r\n220-to the server\r\n220 Ready\r\n", {{220, "Welcome to the server Ready"}}},
      {"multi-line, free text lines", "211-Features:\r\n MDTM\r\n 230 not an end\r\n211 End\n",
       {{211, "Features: MDTM 230 not an end End"}}},
      {"multi-line, another code inside", "220-a\r\n221 b\r\n220 c\r\n", {{220, "a 221 b c"}}},
      {"multi-line, same code alone ends", "220-a\r\n220\r\n", {{220, "a"}}},
      {"120 then 220", "120 Soon\r\n220 Now\r\n", {{120, "Soon"}, {220, "Now"}}},
      {"controls and bad UTF-8 cleaned", "550 No\tsuch \x1b[1mfile\xff\r\n",
       {{550, "No such [1mfile\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) {
    // Single bytes split every code and every CR from its LF; three bytes cut at shifting places;
    // the full size delivers everything in one append.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
      const auto outcome = read_all(c.bytes, chunk);
      EXPECT_FALSE(outcome.syntax_error) << c.name << ", chunk " << chunk;
      // This has to stop the test on a mismatch, since the loop below indexes both lists by the
      // expected count.
      ASSERT_EQ(outcome.replies.size(), c.replies.size()) << c.name << ", chunk " << chunk;
      for (std::size_t i = 0; i < c.replies.size(); ++i) {
        EXPECT_EQ(outcome.replies[i].code, c.replies[i].first) << c.name;
        EXPECT_EQ(outcome.replies[i].text, c.replies[i].second) << c.name;
      }
    }
  }
}

TEST(ReplyReader, RefusesWhatIsNotAReply) {
  const std::string long_text(ReplyReader::max_line_bytes, 'x');
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The strings with a NUL carry an explicit length, because construction from a plain literal
  // would stop at the NUL. The endless reply is made of 1000-byte lines, each within the line
  // limit, so it is the size of the whole reply that must be refused. The unended line must be
  // refused without waiting for a line end.
  const Case cases[] = {
      {"no code", "hello\r\n"},
      {"two digits", "22 short\r\n"},
      {"letters in the code", "2x0 bad\r\n"},
      {"no separator", "2200 four digits\r\n"},
      {"empty line", "\r\n"},
      {"NUL", std::string("220 a\0b\r\n", 9)},
      {"NUL inside a multi-line reply", std::string("220-a\r\nx\0y\r\n220 b\r\n", 19)},
      {"line over 8 KiB", "220 " + long_text + "\r\n"},
      {"unended line over 8 KiB", "220 " + long_text + long_text},
      {"multi-line reply that never ends", "220-start\r\n" + [] {
         std::string lines;
         for (int i = 0; i < 100; ++i) lines += std::string(1000, 'y') + "\r\n";
         return lines;
       }()},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{7}, c.bytes.size()}) {
      EXPECT_TRUE(read_all(c.bytes, chunk).syntax_error) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(ReplyReader, LineLengthLimitIsInclusiveAndSyntaxErrorsStick) {
  // The limit counts the code and its separator but not the line end: 4 bytes of "220 " plus
  // max_line_bytes - 4 of text is exactly the longest line accepted.
  const std::string longest = "220 " + std::string(ReplyReader::max_line_bytes - 4, 'x');
  auto outcome = read_all(longest + "\r\n", 1000);
  ASSERT_FALSE(outcome.syntax_error);
  ASSERT_EQ(outcome.replies.size(), 1u);
  EXPECT_EQ(outcome.replies[0].text.size(), ReplyReader::max_line_bytes - 4);

  ReplyReader reader;
  // The second line is a valid reply already in the buffer, so the second call would succeed if
  // the error were not remembered.
  reader.append("bogus\r\n220 fine\r\n");
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.next()) << "a reader that lost track of the replies must not resume";
}

TEST(ReplyReader, WaitsForTheEndOfAReply) {
  ReplyReader reader;
  // The closing line has the right code but no line end yet, so next() must report success with no
  // reply rather than an error.
  reader.append("220-first\r\n220 last");
  auto next = reader.next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  reader.append("\r\n150 more");
  next = reader.next();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->text, "first last");
  // What remains is "150 more", 8 bytes: taking a reply removes its own bytes and leaves the start
  // of the next one.
  EXPECT_EQ(reader.buffered(), 8u);
}

TEST(PassivePort, TakesThePortOfTheSixNumbers) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // The port is the fifth number times 256 plus the sixth: 4,1 gives 4 * 256 + 1 = 1025, and
  // 200,10 gives 51210. Seven numbers are refused outright, not read as six with one left over.
  const Case cases[] = {
      {"Entering Passive Mode (127,0,0,1,4,1)", 1025},
      {"Entering Passive Mode (192,168,1,20,255,255).", 65535},
      {"Entering Passive Mode 10,0,0,1,0,21", 21},      // no parentheses
      {"=127,0,0,1,200,10", 51210},                     // pure-ftpd style
      {"v2 (1,2,3,4,5,6,7)", std::nullopt},             // seven numbers
      {"(1,2,3)", std::nullopt},                        // too few
      {"(127,0,0,1,256,1)", std::nullopt},              // not a byte
      {"(127,0,0,1,0,0)", std::nullopt},                // port 0
      {"(127,0,0,1,1000,1)", std::nullopt},             // four digits
      {"(a,b,c,d,e,f)", std::nullopt},
      {"", std::nullopt},
      {"(1, 2, 3, 4, 5, 6)", std::nullopt},             // spaces are not part of the tuple
      {"seq 9,9 then (127,0,0,1,0,80)", 80},            // first full tuple wins
  };
  for (const auto& c : cases) EXPECT_EQ(passive_port(c.text), c.port) << c.text;
}

TEST(ExtendedPassivePort, TakesThePortBetweenFourLikeDelimiters) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // The number must fit 16 bits and not be zero, so 65535 passes and 65536 does not. An opening
  // parenthesis that starts no valid group, as in "(see RFC)", does not end the search.
  const Case cases[] = {
      {"Entering Extended Passive Mode (|||6446|)", 6446},
      {"Entering Extended Passive Mode (|||65535|).", 65535},
      {"Extended Passive mode OK (!!!1025!)", 1025},           // any printable delimiter
      {"(see RFC) Entering Extended Passive Mode (|||21|)", 21},  // a "(" before the group
      {"Entering Extended Passive Mode (|||0|)", std::nullopt},
      {"Entering Extended Passive Mode (|||65536|)", std::nullopt},
      {"Entering Extended Passive Mode (|||100000|)", std::nullopt},
      {"Entering Extended Passive Mode (|||6446)", std::nullopt},    // no closing delimiter
      {"Entering Extended Passive Mode (|||6446|", std::nullopt},    // no parenthesis
      {"Entering Extended Passive Mode (||6446|)", std::nullopt},    // two delimiters
      {"Entering Extended Passive Mode (|!|6446|)", std::nullopt},   // mixed delimiters
      {"Entering Extended Passive Mode (1116446)", std::nullopt},    // a digit is no delimiter
      {"Entering Extended Passive Mode (   6446 )", std::nullopt},   // nor is a space
      {"Entering Extended Passive Mode (|||-1|)", std::nullopt},
      {"Entering Extended Passive Mode (|||port|)", std::nullopt},
      {"Entering Passive Mode (127,0,0,1,4,1)", std::nullopt},     // a 227's tuple
      {"Entering Extended Passive Mode |||6446|", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extended_passive_port(c.text), c.port) << c.text;
}

}  // namespace
}  // namespace orbisk::ftp
