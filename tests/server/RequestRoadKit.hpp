// Test kit of the request road (state loading, page processing, printer, main handler):
// a temporary working directory holding the scripts and the text logs, a base directory
// for the databases, the real log queues and global record, and a server session on the
// game-server double, with the browser's cookie of a session the double knows.
//
// The kit changes the working directory and QUILLANE_DIRECTORY for its lifetime (every test
// program runs one test at a time) and restores them. Its destructor empties the script
// cache first (host functions capture the context, which holds the cache) and drains the
// queues.
#pragma once

#include "KoL/Concurrency.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/ScriptCache.hpp"
#include "server/DatabaseOwners.hpp"
#include "server/GlobalRecord.hpp"
#include "server/PendingWork.hpp"
#include "server/ServerSession.hpp"
#include "sqlite/SQLite3Modded.hpp"
#include "support/FakeGame.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace roadtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RoadKit {
public:
  explicit RoadKit(testsupport::FakeGame& game) : game_(game), old_cwd_(fs::current_path()) {
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "quillane-road-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    fs::current_path(dir_);
    fs::create_directories("logs/info");
    fs::create_directories("scripts");
    setenv("QUILLANE_DIRECTORY", (dir_ / "base").c_str(), 1);
    unsetenv("QUILLANE_USE_PROXY_SERVER");
    game_.reset();
    sessid = game_.seed_session();

    logging = Server::init_logging_and_globals();
    log_dbs = Server::make_log_db_map();
    state_dbs = Server::make_state_db_map();
    session = Server::create_server_session(logging.globals, game_.base_url() + "/", Server::bind_submitter(log_dbs),
                                            Server::bind_submitter(state_dbs));
    ref.logstuff = KoL::LogRefStuff{logging.logchan, logging.logchan};
    ref.globalstuff = logging.globals;
    auto& conn = ref.otherstuff.connection;
    conn.cookie = "PHPSESSID=" + sessid;
    conn.useragent = "quillane-road-test";
    conn.baseuri = KoL::Uri::parse(game_.base_url() + "/");
    conn.lastrequest = session.page_lastrequest;
    conn.logtag = "s";
    conn.requestchan = session.page_requestchan;
    ref.otherstuff.sessiondata = session.sessiondata;
  }
  ~RoadKit() {
    // Page-load rows are written after their page was answered: let them reach the
    // databases before those are drained, and before the test process ends under them.
    Server::pending_page_logging().wait_until_idle(std::chrono::steady_clock::now() + 5s);
    session.sessiondata.lua_script_cache->set({});
    log_dbs->drain_for(5s);
    state_dbs->drain_for(5s);
    logging.drain_for(5s);
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(dir_, ec);
    unsetenv("QUILLANE_DIRECTORY");
  }
  RoadKit(const RoadKit&) = delete;
  RoadKit& operator=(const RoadKit&) = delete;

  void write(const std::string& path, const std::string& text) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // The text of a log in "logs/info/" once the text-log queue has written what it holds.
  std::string log_text(const std::string& name) {
    auto done = std::make_shared<KoL::Mailbox<bool>>();
    logging.logchan->write([done] { done->put(true); });
    if (!done->take_for(5s)) throw std::runtime_error("text-log queue did not answer");
    std::ifstream in("logs/info/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Rows of a query on the character's current ascension log (Testplayer, ascension 13), each
  // row's columns joined with "|" (NULL as "NULL"), once the rows queued before are written.
  std::vector<std::string> log_rows(const std::string& sql) {
    auto box = std::make_shared<KoL::Mailbox<std::vector<std::string>>>();
    log_dbs->submit(Server::ascension_log_file_name("Testplayer", 13), [box, sql](Database::Database& db) {
      std::vector<std::string> out;
      try {
        for (const KoL::DbRow& row : KoL::do_db_query(db, sql)) {
          std::string line;
          for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + row[i].value().value_or("NULL");
          out.push_back(line);
        }
      } catch (...) {
        out.push_back("query failed");
      }
      box->put(out);
    });
    auto rows = box->take_for(5s);
    if (!rows) throw std::runtime_error("log database did not answer");
    return *rows;
  }

  testsupport::FakeGame& game_;
  std::string sessid;
  Server::LoggingAndGlobals logging;
  Server::DatabaseOwnerMapRef log_dbs;
  Server::DatabaseOwnerMapRef state_dbs;
  KoL::ServerSessionType session;
  KoL::RefType ref;

private:
  fs::path old_cwd_;
  fs::path dir_;
};

// The results of a wait, polled: true once `done` holds within the bound.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds bound = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

} // namespace roadtest
