// The chat log: every chat answer of the game (a poll of "/newchatmessages.php" or the
// answer to a sent "/submitnewchat.php" line) is stored in "chat-log.sqlite3", one row per
// message, by the database's owner thread "vrn:chatlogchan".
//
// Where a message goes (first rule wins):
//   "type" absent or not a string                           -> unrecognized (warning)
//   "private" with time, msg and player id                  -> private
//   "public" with time, msg, player id, mid and channel     -> public (once per mid)
//   time and msg                                            -> other
//   anything else                                           -> unrecognized (warning)
// An answer that is not exactly one JSON object (first byte "{", last byte its closing "}")
// holding an array "msgs" is stored whole in oldchat, silently.
//
// Invariants:
// - Parsing and classification run on the caller's thread; each row is one queued action
//   with its values bound as text, never spliced into the SQL. The caller never waits for
//   the disk and never sees a failure.
// - Texts are bytes: bytes that stand unescaped in the answer are stored unchanged, a
//   "\u" escape of a character up to 255 becomes that one byte, one above 255 its UTF-8.
// - When a member name occurs twice in one object, the first occurrence counts.
#pragma once

#include "KoL/Json.hpp"
#include "KoL/UtilTypes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace CharState {

// Parses `answer` and queues its rows through the context's chat-log submitter. Prints
// "WARNING: unrecognized chat message" for an element of "msgs" that is not an object,
// "WARNING: unrecognized chat type" for a message that is stored as unrecognized, and
// "ERROR: handle_msg exception: " + text when one message cannot be handled (the others
// still are), and "ERROR: chat log exception: " + text when a whole answer cannot be
// queued. Never throws.
void log_chat_messages(const KoL::RefType& ref, std::string_view answer);

// ---------------------------------------------------------------------------------------
// Pieces of the above, exposed for their tests.

// An integer field of a chat message, as decimal text ("-" for negatives, no leading
// zeros): a JSON number rounded to the nearest integer, halves to the even neighbour; a
// JSON string that the value notation reads as one whole number. Absent for anything
// else, and for a number whose integer part would be longer than `max_integer_digits`.
std::optional<std::string> chat_integer_field(const KoL::JsonValue* value);

// The JSON number text rounded as above; absent when it is not a JSON number or is too long.
std::optional<std::string> round_json_number(std::string_view number_text);

inline constexpr std::size_t max_integer_digits = 400;

// The answer with every "\u" escape of a character from 128 to 255 inside a JSON string
// replaced by that one byte; everything else unchanged. Valid JSON stays valid and invalid
// JSON stays invalid.
std::string escapes_to_single_bytes(std::string_view answer);

} // namespace CharState
