// The process-wide record and the log queues, made once at start-up (proxy and bot mode).
//
// `init_logging_and_globals` starts, in this order, the discard queue's thread
// "vrn:droplogchan" (drops every action), the text-log queue's thread "vrn:logchan" (runs
// every action; a failing one prints "DEBUG: writelog exception: " + text and the thread
// goes on), and builds the GlobalRefStuff: the four text logs opened for appending with line
// buffering, the secret key of the control pages, the chat-log database with its five
// tables and its owner "vrn:chatlogchan", the flags false, and the last data-file update
// 60000 s before the start so that the first request starts an update.
//
// The returned LoggingAndGlobals owns the three threads; it lives for the whole run.
// `drain_until` closes the queues and waits, never past the deadline, for what is queued.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "server/DatabaseOwners.hpp"
#include "server/QueueOwner.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace Server {

// Directory of the four text logs, relative to the working directory.
inline constexpr const char* info_log_directory = "logs/info/";

// The five chat-log table statements, in creation order: public, private, other,
// unrecognized, oldchat.
extern const char* const chatlog_table_statements[5];

struct LoggingAndGlobals {
  KoL::LogChannelRef logchan;     // the text-log queue
  KoL::LogChannelRef droplogchan; // the discard queue
  KoL::GlobalRefStuff globals;

  // The threads behind the queues and the chat-log database.
  std::shared_ptr<QueueOwner> log_owner;
  std::shared_ptr<QueueOwner> discard_owner;
  std::shared_ptr<DatabaseOwner> chatlog_owner;

  // Closes the chat-log and text-log queues and waits for them within the deadline.
  bool drain_until(std::chrono::steady_clock::time_point deadline);
  bool drain_for(std::chrono::steady_clock::duration bound);
};

// Builds everything above. `log_dir` is the directory of the text logs (must exist; it is
// not created). Throws when a text log, the chat-log database or a table cannot be made.
LoggingAndGlobals init_logging_and_globals(const std::string& log_dir = info_log_directory);

// The global record, with the chat-log database's owner returned through `chatlog_owner`.
KoL::GlobalRefStuff create_global_refstuff(KoL::CounterRef timing_depth,
                                           std::shared_ptr<DatabaseOwner>& chatlog_owner,
                                           const std::string& log_dir = info_log_directory);

// Opens log_dir + name for appending (created when missing; the directory is not) with
// line buffering. Throws std::system_error on failure.
KoL::AppendFileRef open_info_log(const std::string& name,
                                 const std::string& log_dir = info_log_directory);

// The text-log queue's failure prefix.
inline constexpr const char* writelog_failure_prefix = "DEBUG: writelog exception: ";

} // namespace Server
