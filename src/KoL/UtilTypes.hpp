// The vocabulary passed around by every subsystem: the script kinds, the request-context
// record RefType with its four sub-records, the process-wide GlobalRefStuff, and the
// per-server-session records ServerSessionType and SessionDataType, with the composed
// accessors that reach through them.
//
// Invariants:
// - Records are immutable values; copying one copies a few shared_ptr and std::function
//   members. Their mutable parts are shared by reference: flags, counters and times are
//   std::atomic, every other mutable reference is a mutex-guarded SharedCell. Nothing here
//   can race.
// - Types defined by later subsystems are only forward-declared here and held by
//   std::shared_ptr (or appear in std::function signatures), so those subsystems complete
//   them without reshaping these records. Each must be defined as a class (or struct) of
//   exactly the name declared below:
//     KoL::JsonValue            (KoL/Json.hpp)         a JSON value
//     KoL::RequestQueue         (HTTP client)          a fast or slow request queue
//     KoL::PageHandle           (HTTP client)          the answer of the page function
//     CharState::LoadedState    (character state)      the loaded character state
//     CharState::StoredSettings (character state)      the settings stored in the account
//     Scripting::LuaInstance    (Lua scripting)        one prepared Lua instance
//     Scripting::CompiledScripts (Lua scripting)       the compiled script chunks kept
#pragma once

#include "KoL/Concurrency.hpp"
#include "KoL/SharedCell.hpp"
#include "KoL/Uri.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Database {
class Database;
}
namespace CharState {
class LoadedState;
class StoredSettings;
} // namespace CharState
namespace Scripting {
class LuaInstance;
class CompiledScripts;
} // namespace Scripting

namespace KoL {

class JsonValue;
class RequestQueue;
class PageHandle;
struct RefType;

// ---------------------------------------------------------------------------------------
// Script kinds

// Part of the key of the Lua script cache: compares and orders by declaration order.
enum class ScriptKind { WHENEVER, PROCESS, PRINTER, AUTOMATE, INTERCEPT, BOTSCRIPT, BROWSERREQUEST };

// The value's name, e.g. "BROWSERREQUEST".
std::string_view script_kind_text(ScriptKind kind);

// ---------------------------------------------------------------------------------------
// Shared building blocks

// Wall-clock time as the records keep it.
using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Mutable references shared between threads.
using FlagRef = std::shared_ptr<std::atomic<bool>>;
using CounterRef = std::shared_ptr<std::atomic<int64_t>>;
using TimeRef = std::shared_ptr<std::atomic<TimePoint>>;

FlagRef make_flag(bool value = false);
CounterRef make_counter(int64_t value = 0);
TimeRef make_time_ref(TimePoint value);

// Form parameters: (name, value) byte-string pairs in order, duplicates kept.
using FormParams = std::vector<std::pair<std::string, std::string>>;

// A JSON value; null means absent.
using JsonRef = std::shared_ptr<const JsonValue>;

// A log action: writes one line (or drops it), run later by the thread that reads the queue.
using LogAction = std::function<void()>;
using LogChannel = Channel<LogAction>;
using LogChannelRef = std::shared_ptr<LogChannel>;

// A database action: run by the database's owner thread with the open handle.
using DbAction = std::function<void(Database::Database&)>;

// Outcome of one api.php status load: a failure or the status object.
struct StatusOutcome {
  std::exception_ptr failure; // set when the load failed
  JsonRef status;             // set when it succeeded

  // The status, or the stored failure raised again.
  JsonRef get() const {
    if (failure) std::rethrow_exception(failure);
    return status;
  }
};
using StatusMailbox = Mailbox<StatusOutcome>;
using StatusMailboxRef = std::shared_ptr<StatusMailbox>;

// One Lua instance, lent to one thread at a time through its mailbox.
using LuaInstanceRef = std::shared_ptr<Scripting::LuaInstance>;
using LuaInstanceBox = Mailbox<LuaInstanceRef>;
using ScriptCacheKey = std::pair<std::string, ScriptKind>; // (script path, kind)
using ScriptInstanceMap = std::map<ScriptCacheKey, std::shared_ptr<LuaInstanceBox>>;
// A session's script cache: the instances by key, and the compiled script chunks that
// instance setups load (made by the first setup that needs them). The resets replace the
// whole value, so both go together.
struct ScriptCache : ScriptInstanceMap {
  using ScriptInstanceMap::ScriptInstanceMap;
  std::shared_ptr<Scripting::CompiledScripts> compiled;
};

// An open text log: appended to, line-buffered. Owned by the text-log writer thread in
// practice; writes are also serialised by an internal mutex so that any thread may use it.
class AppendFile {
public:
  // Opens `path` for appending (created when missing). Throws std::system_error on failure.
  explicit AppendFile(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends `line` and a line feed, and flushes. Throws std::system_error when the bytes
  // cannot be written.
  void write_line(std::string_view line);
  // Appends `text` as given (flushed at the next line feed).
  void write(std::string_view text);
  // Appends `text` (whole lines) with one write to the file, after anything buffered.
  // Throws std::system_error when the bytes cannot be written.
  void write_block(std::string_view text);
  const std::string& path() const { return path_; }

private:
  void put_locked(std::string_view text);
  [[noreturn]] void fail_locked();

  std::string path_;
  std::mutex mutex_;
  std::FILE* file_; // guarded by mutex_
};
using AppendFileRef = std::shared_ptr<AppendFile>;

// 16 bytes from OpenSSL's strong random generator as 32 lower-case hex digits.
std::string make_secret_key();

// ---------------------------------------------------------------------------------------
// Function-valued fields of ProcessingRefStuff

// (context, page URI, optional POST form) -> handle of the page being loaded and processed.
using ProcessPageFn =
    std::function<PageHandle(const RefType&, const Uri&, const std::optional<FormParams>&)>;
// (context, page URI, optional POST form, refresh status) -> handle of the page being loaded.
using GetPageFn =
    std::function<PageHandle(const RefType&, const Uri&, const std::optional<FormParams>&, bool)>;
// (context) -> the session's current api.php status object.
using StatusFn = std::function<JsonRef(const RefType&)>;

// Submit functions: queue an action for a database owner thread and return at once.
using GlobalDbSubmitFn = std::function<void(DbAction)>;
using SessionDbSubmitFn = std::function<void(const RefType&, DbAction)>;

// ---------------------------------------------------------------------------------------
// Records

// Where this request's log lines go.
struct LogRefStuff {
  LogChannelRef logchan;     // discard queue for the chat paths, text-log queue otherwise
  LogChannelRef httplogchan; // always the text-log queue (HTTP timing lines)
};

// Functions that load pages and the status for this request.
struct ProcessingRefStuff {
  ProcessPageFn processpage;
  GetPageFn getpage;
  StatusFn statusfunc;
};

// The game-server connection chosen for a request.
struct ConnectionType {
  std::optional<std::string> cookie;          // Cookie header sent to the game
  std::string useragent;                      // User-Agent sent to the game
  Uri baseuri;                                // the game server's base URI
  TimeRef lastrequest;                        // same reference as chat_/page_lastrequest
  std::string logtag;                         // "w" chat, "s" page, "b" bot mode
  std::shared_ptr<RequestQueue> requestchan;  // same queue as chat_/page_requestchan
};

// Process-wide record, made once at start-up and shared by every context.
struct GlobalRefStuff {
  CounterRef timing_depth;            // nesting of timed sections; atomic inc/dec only
  FlagRef lua_blocked;                // scripting blocked
  AppendFileRef files_downloaded_log; // logs/info/files-downloaded.txt
  AppendFileRef timing_log;           // logs/info/timing-log.txt
  AppendFileRef lua_log;              // logs/info/lua-log.txt
  AppendFileRef http_log;             // logs/info/http-log.txt
  std::string secret_key;             // 32 lower-case hex digits
  FlagRef shutdown_flag;              // the accept loop stops when true
  FlagRef slow_http_flag;             // slow connection mode
  TimeRef last_datafile_update;       // when a request last started a data-file update
  GlobalDbSubmitFn chatlogdb_submit;  // queue an action for the chat-log owner thread
};

// The data of one server session.
struct SessionDataType {
  // The mailbox that receives the latest api.php status load; replaced as a whole.
  SharedCellRef<StatusMailboxRef> apistatus_mv;
  // Outcome of the latest finished status load (failures included); empty at login.
  SharedCellRef<std::optional<StatusOutcome>> cached_apistatus;
  // Status object of the last successful load; null when absent (emptied at login).
  SharedCellRef<JsonRef> charinfo;
  SessionDbSubmitFn logdb_submit;   // ascension-log database owner; needs charinfo
  SessionDbSubmitFn statedb_submit; // state database owner; needs charinfo
  // The loaded character state; null when none is loaded.
  SharedCellRef<std::shared_ptr<CharState::LoadedState>> state_holder;
  // The script cache; replaced by an empty map when cleared.
  SharedCellRef<ScriptCache> lua_script_cache;
  // Settings last stored in the game account; null when none.
  SharedCellRef<std::shared_ptr<const CharState::StoredSettings>> stored_server_state;
  // (turns played of the last copy sent, copies sent at that turn count) of the account-copy
  // store check; starts at (-1, -1).
  SharedCellRef<std::pair<int64_t, int64_t>> server_store_count;
  // JSON text last stored in the account's action-bar data.
  SharedCellRef<std::optional<std::string>> stored_server_json;
};

// Data of the connection pair to one game server for one session key.
struct ServerSessionType {
  std::shared_ptr<RequestQueue> chat_requestchan; // chat paths and /favicon.ico
  std::shared_ptr<RequestQueue> page_requestchan; // every other request
  TimeRef chat_lastrequest;
  TimeRef page_lastrequest;
  SessionDataType sessiondata;
};

// What a request's context knows beyond logging and processing.
struct OtherRefStuff {
  ConnectionType connection;
  SessionDataType sessiondata;
};

// The context of one browser request or one script run.
struct RefType {
  LogRefStuff logstuff;
  ProcessingRefStuff processingstuff;
  OtherRefStuff otherstuff;
  bool state_valid = false; // the session's character state may be read
  GlobalRefStuff globalstuff;
  bool skip_printer = false; // bot mode: pages returned without the printer script
};

// ---------------------------------------------------------------------------------------
// Composed accessors

const CounterRef& ref_timing_depth(const RefType& ref);
const FlagRef& ref_lua_blocked(const RefType& ref);
void ref_chatlogdb_submit(const RefType& ref, DbAction action);
const ConnectionType& ref_connection(const RefType& ref);
const SessionDataType& ref_sessiondata(const RefType& ref);
void ref_logdb_submit(const RefType& ref, DbAction action);
void ref_statedb_submit(const RefType& ref, DbAction action);
const ProcessPageFn& ref_processpage(const RefType& ref);
const GetPageFn& ref_getpage(const RefType& ref);
// Calls the context's status function with the context itself.
JsonRef ref_statusfunc(const RefType& ref);
const LogChannelRef& ref_logchan(const RefType& ref);

// The session's state holder when `state_valid`; otherwise throws InternalError
// "Invalid state while trying to read".
const SharedCellRef<std::shared_ptr<CharState::LoadedState>>& get_state_holder(const RefType& ref);

} // namespace KoL
