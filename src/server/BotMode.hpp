// Bot mode: one bot script run without a browser. The log queues and the global record are
// made as for the proxy, one server session is opened on the game's main address, the
// character is logged in with the game's challenge-response login (credentials from the
// environment), and the script runs once on the main thread in a context of its own.
//
// Invariants:
// - The password digest is used only for the login exchange; no console line, log line or
//   failure text ever carries it.
// - The bot context reads no state (`state_valid` false) and skips the printer; its log
//   lines go to the discard queue, its HTTP lines to the text log; its pages are fetched
//   unprocessed on the session's page queue under the connection tag "b".
// - The api.php status is loaded once after the login and again behind every page the bot
//   loads, so the script's status, inventory and blocked-page functions answer with
//   current values instead of waiting for a status nobody loads.
// - Bot mode has no page-load log or state database: their submit functions fail.
// - A failing script does not fail bot mode; a failing set-up or login does (raised).
// - Bot mode creates no folder: without logs/info/ in the resources folder (where the text
//   logs go; a proxy start makes it) it fails at once with one line saying so, and a game
//   main address that is not an http: URL fails it before anything starts.
#pragma once

#include "KoL/PageRequest.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/ScriptCache.hpp"
#include "server/DatabaseOwners.hpp"
#include "server/GlobalRecord.hpp"

#include <functional>
#include <optional>
#include <string>

namespace Server {

inline constexpr const char* bot_username_variable = "QUILLANE_BOTSCRIPT_USERNAME";
inline constexpr const char* bot_password_hash_variable = "QUILLANE_BOTSCRIPT_PASSWORDMD5HASH";

struct BotCredentials {
  std::string username;
  std::string password_hash; // MD5 of the password, hexadecimal, used as given
};

// Reads an environment variable: its value, or absent when it is not set.
using EnvReader = std::function<std::optional<std::string>(const std::string& name)>;

// The user name, then the password digest. InternalError naming the first variable that is
// not set (the message never shows a value).
BotCredentials read_bot_credentials(const EnvReader& env);

// The bot's page function: the page unprocessed, with the api.php status loaded behind it.
KoL::PageHandle fetch_bot_page(const KoL::RefType& ref, const KoL::Uri& uri,
                               const std::optional<KoL::FormParams>& params);

// The submit functions of the two databases bot mode does not have: each fails with
// InternalError "dblogstuff" or "statestuff" when used.
FileDbSubmitFn bot_log_submitter();
FileDbSubmitFn bot_state_submitter();

// The bot connection and context: the login's cookie, the bot User-Agent, the game's
// address, the session's page queue and time, tag "b"; the discard queue for log lines, the
// text log for HTTP lines; unprocessed page fetches; no state; no printer.
KoL::RefType make_bot_context(const LoggingAndGlobals& logging, const KoL::ServerSessionType& session,
                              const std::string& cookie, const std::string& user_agent,
                              const KoL::Uri& baseuri);

// The whole bot mode for the script at `script_path`, with `host` for the script run.
// Raises when the set-up, the credentials or the login fail.
void run_bot_mode(const std::string& script_path, const Scripting::ScriptHost& host);

} // namespace Server
