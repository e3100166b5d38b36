#include "ftp/ftp_command_group.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <deque>
#include <string>
#include <vector>

namespace orbisk::ftp {
namespace {

// A server on the far side of a ControlLine, in memory. It answers commands
// in order (RNFR 350, SIZE 213, PWD 257, others 250) and misbehaves as told.
// Time does not pass here: a reply that is not ready counts as one whose
// limit has expired.
class FakeServer final : public ControlLine {
 public:
  enum class Kind {
    in_step,
    drops_together,   // takes the first command of each write, drops the rest
    answers_late,     // the first reply at once, the others only once the next write arrives
    extra_reply,      // answers its first command twice
    drops_and_mute,   // drops_together, and never answers the marker either
    closes_second,    // answers 421 to its second command
    silent,           // never answers
  };
  explicit FakeServer(Kind kind) : kind_(kind) {}

  std::vector<std::string> received;  // the commands the server took, in order
  std::size_t writes = 0;
  std::size_t most_in_flight = 0;
  bool lost = false;

  asio::awaitable<Result> send(std::string bytes) override {
    ++writes;
    if (kind_ == Kind::answers_late) release_withheld();
    bool first = true;
    for (auto end = bytes.find("\r\n"); end != std::string::npos; end = bytes.find("\r\n")) {
      std::string line = bytes.substr(0, end);
      bytes.erase(0, end + 2);
      ++lines_sent_;
      const bool drops = kind_ == Kind::drops_together || kind_ == Kind::drops_and_mute;
      if (!first && drops) continue;
      const bool late = kind_ == Kind::answers_late && !first && writes == 1;
      first = false;
      take(line, late);
    }
    most_in_flight = std::max(most_in_flight, lines_sent_ - replies_given_);
    co_return Result{};
  }

  asio::awaitable<Expected<std::optional<Reply>, Error>> next_reply(Clock::time_point) override {
    if (lost) co_return unexpected(Error{"lost"});
    if (ready_.empty()) co_return std::optional<Reply>{};
    Reply reply = ready_.front();
    ready_.pop_front();
    ++replies_given_;
    if (reply.code == 421) lost = true;
    co_return std::optional<Reply>(reply);
  }

  bool is_lost() const override { return lost; }
  void lose() override { lost = true; }
  void back_in_step() override {}

 private:
  void take(const std::string& line, bool late) {
    received.push_back(line);
    const std::string verb = line.substr(0, line.find(' '));
    Reply reply{verb == "RNFR" ? 350 : verb == "SIZE" ? 213 : verb == "PWD" ? 257 : 250, "ok"};
    if (verb == "PWD" && kind_ == Kind::drops_and_mute) return;
    if (kind_ == Kind::silent) return;
    if (kind_ == Kind::closes_second && received.size() == 2) reply = Reply{421, "Closing"};
    (late ? withheld_ : ready_).push_back(reply);
    if (kind_ == Kind::extra_reply && received.size() == 1) ready_.push_back(reply);
  }

  void release_withheld() {
    for (auto& reply : withheld_) ready_.push_back(reply);
    withheld_.clear();
  }

  Kind kind_;
  std::deque<Reply> ready_, withheld_;
  std::size_t lines_sent_ = 0;
  std::size_t replies_given_ = 0;
};

struct GroupRun {
  Expected<GroupReplies, Error> replies = GroupReplies{};
  bool one_at_a_time = false;
};

GroupRun run(FakeServer& server, const std::vector<std::string>& lines, bool one_at_a_time = false) {
  std::vector<GroupCommand> commands;
  for (const auto& line : lines) {
    const auto space = line.find(' ');
    commands.push_back(*group_command(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)));
  }
  GroupRun outcome;
  outcome.one_at_a_time = one_at_a_time;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome.replies = co_await run_group(server, commands, GroupLimits{std::chrono::seconds(1), std::chrono::seconds(1)},
                                             outcome.one_at_a_time);
      },
      asio::detached);
  io.run();
  return outcome;
}

// "250 350 -": each reply's code, "-" for a command whose fate is unknown.
std::string codes(const Expected<GroupReplies, Error>& replies) {
  if (!replies) return replies.error().text;
  std::string text;
  for (const auto& reply : *replies) text += (text.empty() ? "" : " ") + (reply ? std::to_string(reply->code) : "-");
  return text;
}

// A lost connection's text: the system's message for the socket timeout.
const std::string timed_out_text = "Connection error: " + std::error_code(asio::error::timed_out).message();

const std::vector<std::string> shift = {"DELE image30.jpg", "RNFR image2.jpg", "RNTO image3.jpg", "RNFR image1.jpg",
                                        "RNTO image2.jpg"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct GroupCase {
  const char* name;
  FakeServer::Kind kind;
  std::string replies;                 // codes(), or the error's text
  std::vector<std::string> received;  // what the server took
  bool falls_back;
  bool lost;
};

class CommandGroup : public testing::TestWithParam<GroupCase> {};

TEST_P(CommandGroup, RepliesAreMatchedToTheirCommandsOrTheGroupFallsBack) {
  const auto& c = GetParam();
  FakeServer server(c.kind);
  const GroupRun outcome = run(server, shift);
  EXPECT_EQ(codes(outcome.replies), c.replies);
  EXPECT_EQ(server.received, c.received);
  EXPECT_EQ(outcome.one_at_a_time, c.falls_back);
  EXPECT_EQ(server.lost, c.lost);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CommandGroup,
    testing::Values(
        // One write, replies in order, nothing more.
        GroupCase{"in_step", FakeServer::Kind::in_step, "250 350 250 350 250", shift, false, false},
        // The dropped commands are sent again, one at a time, after the
        // marker showed the dialogue in step.
        GroupCase{"dropped", FakeServer::Kind::drops_together, "250 350 250 350 250",
                  joined({"DELE image30.jpg", "PWD"}, {shift.begin() + 1, shift.end()}), true, false},
        // Every reply came before the marker's: kept, nothing sent twice.
        GroupCase{"late", FakeServer::Kind::answers_late, "250 350 250 350 250", joined(shift, {"PWD"}), true, false},
        // A 250 where RNFR's 350 was due: what the server did from there on is
        // unknown, so the rest keeps no reply, and is not sent again.
        GroupCase{"out_of_step", FakeServer::Kind::extra_reply, "250 - - - -", joined(shift, {"PWD"}), true, false},
        GroupCase{"marker_unanswered", FakeServer::Kind::drops_and_mute, timed_out_text,
                  {"DELE image30.jpg", "PWD"}, true, true},
        GroupCase{"closed_mid_group", FakeServer::Kind::closes_second, "Invalid response: [421] Closing", shift, false,
                  true},
        // Not even a first reply: gone, as a command sent alone would be.
        GroupCase{"silent", FakeServer::Kind::silent, timed_out_text, shift, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandGroupWindow, NoMoreThanTheWindowIsEverInFlight) {
  std::vector<std::string> probe;
  for (int k = 1; k <= 150; ++k) probe.push_back("SIZE image" + std::to_string(k) + ".jpg");
  FakeServer server(FakeServer::Kind::in_step);
  const GroupRun outcome = run(server, probe);
  ASSERT_TRUE(outcome.replies);
  EXPECT_EQ(outcome.replies->size(), probe.size());
  EXPECT_EQ(server.received, probe);
  EXPECT_LE(server.most_in_flight, group_window);
  EXPECT_EQ(server.most_in_flight, group_window) << "the window is used whole";
  EXPECT_FALSE(outcome.one_at_a_time);
}

TEST(CommandGroupWindow, OneAtATimeWritesEachCommandAlone) {
  FakeServer server(FakeServer::Kind::in_step);
  const GroupRun outcome = run(server, shift, true);
  EXPECT_EQ(codes(outcome.replies), "250 350 250 350 250");
  EXPECT_EQ(server.writes, shift.size());
  EXPECT_EQ(server.most_in_flight, 1u);
}

TEST(CommandGroupMatching, WhichRepliesBelongToWhichCommand) {
  const struct {
    const char* verb;
    int code;
    bool belongs;
  } cases[] = {
      {"RNFR", 350, true},  {"RNFR", 250, false}, {"RNFR", 550, true}, {"RNTO", 250, true},
      {"RNTO", 350, false}, {"RNTO", 503, true},  {"SIZE", 213, true}, {"DELE", 450, true},
      {"CWD", 150, false},  {"PASV", 227, true},  {"TYPE", 200, true}, {"NOOP", 331, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_belongs_to(c.verb, c.code), c.belongs) << c.verb << " " << c.code;
  }
}

}  // namespace
}  // namespace orbisk::ftp
