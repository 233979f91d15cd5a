// Building the global record: the log queues and their threads, the text logs, the secret
// key, the chat-log database and its owner, the flags and the last data-file update time.
#include "server/GlobalRecord.hpp"

#include "KoL/UniqueFd.hpp"
#include "KoL/Util.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Server {

const char* const chatlog_table_statements[5] = {
    "CREATE TABLE IF NOT EXISTS public(mid INTEGER PRIMARY KEY NOT NULL, time INTEGER NOT "
    "NULL, channel TEXT NOT NULL, playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT "
    "NOT NULL);",
    "CREATE TABLE IF NOT EXISTS private(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time "
    "INTEGER NOT NULL, playerid INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS other(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time "
    "INTEGER NOT NULL, msg TEXT NOT NULL, rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS unrecognized(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "rawjson TEXT NOT NULL);",
    "CREATE TABLE IF NOT EXISTS oldchat(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, text "
    "TEXT NOT NULL);",
};

namespace {
constexpr const char* chatlog_file_name = "chat-log.sqlite3";
constexpr auto datafile_update_head_start = std::chrono::seconds(60000);
} // namespace

KoL::AppendFileRef open_info_log(const std::string& name, const std::string& log_dir) {
  // The logs carry URLs and forms of the player's session: readable by the owner only,
  // also when an earlier run left them readable by others.
  const std::string path = log_dir + name;
  const KoL::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path);
  if (::fchmod(fd.fd(), 0600) != 0) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), "chmod " + path);
  }
  return std::make_shared<KoL::AppendFile>(path);
}

KoL::GlobalRefStuff create_global_refstuff(KoL::CounterRef timing_depth,
                                           std::shared_ptr<DatabaseOwner>& chatlog_owner,
                                           const std::string& log_dir) {
  KoL::FlagRef lua_blocked = KoL::make_flag(false);
  // The folder of the text logs is owner-only as well (a missing one fails at the open below).
  ::chmod(log_dir.c_str(), 0700);
  KoL::AppendFileRef files_downloaded_log = open_info_log("files-downloaded.txt", log_dir);
  KoL::AppendFileRef timing_log = open_info_log("timing-log.txt", log_dir);
  KoL::AppendFileRef lua_log = open_info_log("lua-log.txt", log_dir);
  KoL::AppendFileRef http_log = open_info_log("http-log.txt", log_dir);
  std::string secret_key = KoL::make_secret_key();
  KoL::FlagRef shutdown_flag = KoL::make_flag(false);

  const KoL::DbPrepare chatlog_tables = [](Database::Database& db) {
    // One transaction for the five tables: one commit at start-up instead of five.
    Database::Savepoint tables(db, "chatlog_tables");
    for (const char* statement : chatlog_table_statements) KoL::do_db_exec(db, statement);
    tables.release();
  };
  Database::Database chatlog_db =
      KoL::open_db_replacing_damaged("sqlite3 chatlog", chatlog_file_name, chatlog_tables, KoL::DamageProbe::Schema);
  DatabaseOwner::Options chatlog_options;
  chatlog_options.file_path = KoL::get_file_path("sqlite3 chatlog", chatlog_file_name);
  chatlog_options.counts_lost_rows = true;
  chatlog_options.replace_damaged = [chatlog_tables](const std::string& why) {
    return KoL::replace_damaged_db("sqlite3 chatlog", chatlog_file_name, why, chatlog_tables);
  };
  // Nobody waits for a chat-log row: the owner lingers for the rest of a burst.
  auto owner = std::make_shared<DatabaseOwner>("vrn:chatlogchan", std::move(chatlog_db),
                                               DatabaseOwner::group_linger, std::move(chatlog_options));
  chatlog_owner = owner;

  KoL::FlagRef slow_http_flag = KoL::make_flag(false);
  KoL::TimeRef last_datafile_update =
      KoL::make_time_ref(KoL::Clock::now() - datafile_update_head_start);

  return KoL::GlobalRefStuff{
      std::move(timing_depth),
      std::move(lua_blocked),
      std::move(files_downloaded_log),
      std::move(timing_log),
      std::move(lua_log),
      std::move(http_log),
      std::move(secret_key),
      std::move(shutdown_flag),
      std::move(slow_http_flag),
      std::move(last_datafile_update),
      // The submitter keeps the owner alive; an action after shutdown is dropped.
      [owner](KoL::DbAction action) { owner->submit(std::move(action)); },
  };
}

LoggingAndGlobals init_logging_and_globals(const std::string& log_dir) {
  LoggingAndGlobals out;
  out.discard_owner =
      std::make_shared<QueueOwner>("vrn:droplogchan", "", QueueOwner::Mode::Discard);
  out.droplogchan = out.discard_owner->channel();
  out.log_owner = std::make_shared<QueueOwner>("vrn:logchan", writelog_failure_prefix);
  out.logchan = out.log_owner->channel();
  KoL::CounterRef timing_depth = KoL::make_counter(0);
  out.globals = create_global_refstuff(std::move(timing_depth), out.chatlog_owner, log_dir);
  return out;
}

bool LoggingAndGlobals::drain_until(std::chrono::steady_clock::time_point deadline) {
  // Database actions may still queue log lines, so the chat log goes first.
  bool finished = true;
  if (chatlog_owner && !chatlog_owner->drain_until(deadline)) finished = false;
  if (discard_owner) discard_owner->close();
  if (log_owner && !log_owner->drain_until(deadline)) finished = false;
  return finished;
}

bool LoggingAndGlobals::drain_for(std::chrono::steady_clock::duration bound) {
  return drain_until(std::chrono::steady_clock::now() + bound);
}

} // namespace Server
