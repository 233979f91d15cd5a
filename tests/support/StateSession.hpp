// Shared pieces of the character-state test fixtures: a server session wired to the
// game-server double, the cells of the account-copy store, a state-database submitter
// that queues on a real owner thread, SQLite's statement trace, a failure's display text,
// and a fixture base holding one double per suite and one session per test. Each helper
// only fills what its callers all need; fixtures add the rest.
#pragma once

#include "KoL/QuillaneException.hpp"
#include "KoL/UtilTypes.hpp"
#include "charstate/StateTables.hpp"
#include "server/DatabaseOwners.hpp"

#include "support/FakeGame.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// The failure's display text, or "no failure".
template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
    return "no failure";
  } catch (...) {
    return KoL::exception_text(std::current_exception());
  }
}

// A `statedb_submit` that queues on the owner's thread; a closed owner throws.
KoL::SessionDbSubmitFn submit_to(std::shared_ptr<Server::DatabaseOwner> owner);

// The statements a database runs, collected by a SQLite statement trace callback; the
// database owner's group-commit statements are left out.
class StatementLog {
public:
  // As written (the text of the statement).
  static int trace_sql(unsigned, void* self, void*, void* sql);
  // With their bound values expanded.
  static int trace_expanded(unsigned, void* self, void* stmt, void*);
  void add(std::string sql);
  // The statements so far, leaving the log empty.
  std::vector<std::string> take();

private:
  std::mutex mutex_;
  std::vector<std::string> statements_; // guarded by mutex_
};

// Wires a server session (cookie PHPSESSID=<sessid>) to the game-server double at
// base_url: log channels, the connection, the status, charinfo and state-holder cells,
// httpreq as the page getter and the session's status mailbox as the status.
void wire_game_session(KoL::RefType& ref, const std::string& base_url, const std::string& sessid);

// The bookkeeping cells of the account-copy store, empty (count -1/-1).
void add_store_cells(KoL::SessionDataType& session);

// Loads the api.php status into a fresh status mailbox of the session; a failed load is
// a fatal test failure.
void refresh_status(KoL::RefType& ref);

// A fixture whose suite shares one game-server double and whose tests each run as a new
// session of the double's character (Testplayer, ascension 13, day 3).
class GameSessionTest : public ::testing::Test {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Clears the proxy and client-tag overrides and resets the double.
  void reset_game();
  // Seeds a new session into sessid_ and wires ref_ to it (wire_game_session).
  void start_session();

  // Holds the given tables as the session's loaded state.
  void hold(CharState::StateTables tables);
  std::shared_ptr<CharState::LoadedState> held();

  static std::unique_ptr<FakeGame> game_;
  std::string sessid_;
  KoL::RefType ref_;
};

} // namespace testsupport
