// Shared pieces of the character-state test fixtures (see StateSession.hpp).
#include "support/StateSession.hpp"

#include "KoL/ApiStatus.hpp"
#include "KoL/Console.hpp"
#include "KoL/FastQueue.hpp"
#include "KoL/Http.hpp"
#include "KoL/Util.hpp"
#include "charstate/StateTables.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace testsupport {

// The returned function shares ownership of the database owner and so keeps it alive. A refused
// action becomes an exception, so it cannot vanish unnoticed.
KoL::SessionDbSubmitFn submit_to(std::shared_ptr<Server::DatabaseOwner> owner) {
  return [owner = std::move(owner)](const KoL::RefType&, KoL::DbAction action) {
    if (!owner->submit(std::move(action))) throw std::runtime_error("state database closed");
  };
}

// Logs the text as SQLite hands it over, with parameters still shown as placeholders;
// trace_expanded logs the bound values instead.
int StatementLog::trace_sql(unsigned, void* self, void*, void* sql) {
  static_cast<StatementLog*>(self)->add(static_cast<const char*>(sql));
  return 0;
}

int StatementLog::trace_expanded(unsigned, void* self, void* stmt, void*) {
  // The text is allocated by SQLite and may be null, for instance when memory runs out; "?" then
  // stands in the log. add() receives a copy, so the original can be freed right after, and
  // freeing null does nothing.
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  static_cast<StatementLog*>(self)->add(sql ? sql : "?");
  sqlite3_free(sql);
  return 0;
}

void StatementLog::add(std::string sql) {
  // The owner's group transaction around every action is its business, not the action's.
  if (Server::is_group_commit_statement(sql)) return;
  std::lock_guard lock(mutex_);
  statements_.push_back(std::move(sql));
}

std::vector<std::string> StatementLog::take() {
  std::lock_guard lock(mutex_);
  // Hands over the list and leaves an empty one, so each call returns just the statements logged
  // since the last.
  return std::exchange(statements_, {});
}

void wire_game_session(KoL::RefType& ref, const std::string& base_url, const std::string& sessid) {
  ref.state_valid = true;
  ref.logstuff.logchan = std::make_shared<KoL::LogChannel>();
  ref.logstuff.httplogchan = std::make_shared<KoL::LogChannel>();
  ref.globalstuff.slow_http_flag = KoL::make_flag(false);
  ref.globalstuff.timing_depth = KoL::make_counter(0);
  auto& conn = ref.otherstuff.connection;
  conn.cookie = "PHPSESSID=" + sessid;
  conn.useragent = "quillane-test";
  conn.baseuri = KoL::Uri::parse(base_url + "/");
  conn.lastrequest = KoL::make_time_ref(KoL::Clock::now());
  conn.logtag = "s";
  conn.requestchan = KoL::connchan(base_url + "/");
  auto& session = ref.otherstuff.sessiondata;
  session.apistatus_mv = KoL::make_shared_cell<KoL::StatusMailboxRef>(std::make_shared<KoL::StatusMailbox>());
  session.cached_apistatus = KoL::make_shared_cell<std::optional<KoL::StatusOutcome>>();
  session.charinfo = KoL::make_shared_cell<KoL::JsonRef>();
  session.state_holder = KoL::make_shared_cell<std::shared_ptr<CharState::LoadedState>>();
  ref.processingstuff.getpage = KoL::httpreq;
  // The mailbox is looked up at the time of the call, so the one that refresh_status puts into the
  // cell is seen without wiring the session again.
  ref.processingstuff.statusfunc = [](const KoL::RefType& r) {
    return KoL::ref_sessiondata(r).apistatus_mv->get()->read().get();
  };
}

void add_store_cells(KoL::SessionDataType& session) {
  session.stored_server_state = KoL::make_shared_cell<std::shared_ptr<const CharState::StoredSettings>>();
  session.server_store_count = KoL::make_shared_cell(std::pair<int64_t, int64_t>{-1, -1});
  session.stored_server_json = KoL::make_shared_cell<std::optional<std::string>>();
}

void refresh_status(KoL::RefType& ref) {
  auto mailbox = std::make_shared<KoL::StatusMailbox>();
  // The new mailbox is installed before loading, so a status read through ref meets this one and
  // not the previous result.
  ref.otherstuff.sessiondata.apistatus_mv->set(mailbox);
  KoL::load_api_status(ref, mailbox, KoL::try_load_api_status(ref));
  // A fatal assertion leaves only this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_FALSE(mailbox->read().failure) << KoL::exception_text(mailbox->read().failure);
}

std::unique_ptr<FakeGame> GameSessionTest::game_;

void GameSessionTest::SetUpTestSuite() {
  // Without this, a write to a connection the peer has closed could end the whole test process.
  std::signal(SIGPIPE, SIG_IGN);
  // One double serves the whole suite, so its state carries over between tests until reset_game
  // clears it.
  game_ = std::make_unique<FakeGame>();
}

void GameSessionTest::TearDownTestSuite() { game_.reset(); }

void GameSessionTest::reset_game() {
  // These variables may come from the environment the tests were started in, so they are removed
  // before each use.
  unsetenv("QUILLANE_USE_PROXY_SERVER");
  unsetenv("QUILLANE_CLIENT_MAKER_TAG");
  game_->reset();
}

void GameSessionTest::start_session() {
  // The double must know the session first, because the wiring puts its id into the cookie.
  sessid_ = game_->seed_session();
  wire_game_session(ref_, game_->base_url(), sessid_);
}

void GameSessionTest::hold(CharState::StateTables tables) {
  // The key contains the MD5 of the current session id, so start_session has to come first; a
  // later new session would leave this state under the old key.
  ref_.otherstuff.sessiondata.state_holder->set(std::make_shared<CharState::LoadedState>(
      CharState::StateKey{"Testplayer", 13, 3, KoL::get_md5(sessid_)}, std::move(tables)));
}

std::shared_ptr<CharState::LoadedState> GameSessionTest::held() {
  return ref_.otherstuff.sessiondata.state_holder->get();
}

} // namespace testsupport
