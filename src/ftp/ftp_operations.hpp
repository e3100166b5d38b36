#pragma once
// The operations of an FTP session that are made of commands and replies
// alone (no data connection), and what their replies say.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "ftp/control_connection.hpp"
#include "ftp/ftp_command_group.hpp"
#include "ftp/ftp_error.hpp"
#include "ftp/ftp_reply.hpp"
#include "transfer/transfer.hpp"

namespace orbisk::ftp {

// How a rename went: the server refused RNFR (the name does not exist, or
// may not be moved), or accepted RNFR and refused RNTO, or the connection
// failed before an answer.
enum class RenameOutcome { renamed, source_refused, target_refused, failed };

// What a SIZE reply says of a remote name (nothing: not known): 213
// present, 550 absent, anything else (SIZE unknown to the server, a
// refusal) unknown.
Presence presence_of(const std::optional<Reply>& size_reply);
// What RNFR's and RNTO's replies say of a rename (nothing: not known).
RenameOutcome rename_outcome(const std::optional<Reply>& from_reply, const std::optional<Reply>& to_reply);

// SIZE of each name, as group commands; nothing when a name would smuggle a
// second command.
std::optional<std::vector<GroupCommand>> size_commands(const std::vector<std::string>& names);

// RNFR and RNTO together; the error names the refused reply.
asio::awaitable<Result> rename(ControlConnection& control, std::string from, std::string to);
// SIZE of every name, together; one presence per name, in order.
asio::awaitable<Result> probe(ControlConnection& control, std::vector<std::string> names,
                              std::vector<Presence>& presence);
// DELE, or RNFR and RNTO, for each change, in order; nothing when a name
// would smuggle a second command.
std::optional<std::vector<GroupCommand>> change_commands(const std::vector<FolderChange>& changes);
// What the replies to change_commands(changes) say of each change.
std::vector<ChangeOutcome> change_outcomes(const std::vector<FolderChange>& changes, const GroupReplies& replies);

// `commands` as one group behind what was held back; one reply per command.
asio::awaitable<Result> group(ControlConnection& control, std::vector<GroupCommand> commands,
                              GroupReplies& replies);
// QUIT (221); the connection is closed afterwards, whatever the reply.
asio::awaitable<Result> quit(ControlConnection& control);
// After a cancelled operation: the replies it still owed, each by `deadline`.
asio::awaitable<Result> read_owed_replies(ControlConnection& control, ControlLine::Clock::time_point deadline);

}  // namespace orbisk::ftp
