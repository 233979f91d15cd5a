// Bot mode pieces: the credentials (both required, the digest never shown), the databases
// bot mode does not have, and the fields of the bot context. The whole run against the game
// double is covered end to end (tests/e2e/test_botmode.py).
#include "server/BotMode.hpp"

#include "KoL/QuillaneException.hpp"
#include "KoL/RequestQueue.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using Server::BotCredentials;

// Checks the parts of bot mode that work without a running game: reading the credentials, the two
// database submitters and the context built for the bot. The credential test feeds a table of
// variable maps through env_of, whose reader owns its map and returns nullopt for an absent name,
// so an unset variable stays distinct from an empty one. The other tests call the factories
// directly and compare what comes back.
Server::EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Drops the job without putting a result, so code that waited for one would get no answer. That
// suffices here because the context test compares queue pointers and submits nothing.
class IdleQueue : public KoL::RequestQueue {
public:
  void submit(KoL::ServerJob) override {}
};

const std::string secret = "0123456789abcdef0123456789abcdef";

TEST(BotMode, CredentialsNeedBothVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string missing; // empty: both read
  };
  // With both variables absent the message names the username, which fixes the order of the
  // checks. An empty value counts as set and must come back as an empty string, not as an error.
  const Case cases[] = {
      {"both", {{"QUILLANE_BOTSCRIPT_USERNAME", "bot"}, {"QUILLANE_BOTSCRIPT_PASSWORDMD5HASH", secret}}, ""},
      {"empty values are values", {{"QUILLANE_BOTSCRIPT_USERNAME", ""}, {"QUILLANE_BOTSCRIPT_PASSWORDMD5HASH", ""}}, ""},
      {"no user", {{"QUILLANE_BOTSCRIPT_PASSWORDMD5HASH", secret}}, "QUILLANE_BOTSCRIPT_USERNAME"},
      {"no digest", {{"QUILLANE_BOTSCRIPT_USERNAME", "bot"}}, "QUILLANE_BOTSCRIPT_PASSWORDMD5HASH"},
      {"neither", {}, "QUILLANE_BOTSCRIPT_USERNAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.missing.empty()) {
      const BotCredentials credentials = Server::read_bot_credentials(env_of(c.env));
      EXPECT_EQ(credentials.username, c.env.at("QUILLANE_BOTSCRIPT_USERNAME"));
      EXPECT_EQ(credentials.password_hash, c.env.at("QUILLANE_BOTSCRIPT_PASSWORDMD5HASH"));
      continue;
    }
    try {
      Server::read_bot_credentials(env_of(c.env));
      ADD_FAILURE() << "no failure";
    } catch (const KoL::QuillaneException& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.find("Internal error: " + c.missing + " is not set"), 0u) << text;
      // Matters in the "no user" case, where the digest is set when the error is written: the
      // message may name a variable but must not carry its value.
      EXPECT_EQ(text.find(secret), std::string::npos);
    }
  }
}

TEST(BotMode, DatabaseSubmittersFailWithTheirNames) {
  // The submitter has to throw before it reaches the action.
  const KoL::DbAction action = [](Database::Database&) { ADD_FAILURE() << "action ran"; };
  for (const auto& [submitter, name] : {std::pair{Server::bot_log_submitter(), "dblogstuff"},
                                        std::pair{Server::bot_state_submitter(), "statestuff"}}) {
    try {
      submitter("file.sqlite3", action);
      ADD_FAILURE() << "no failure";
    } catch (const KoL::QuillaneException& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Internal error: ") + name);
    }
  }
}

TEST(BotMode, ContextOfTheBot) {
  Server::LoggingAndGlobals logging;
  logging.logchan = std::make_shared<KoL::LogChannel>();
  logging.droplogchan = std::make_shared<KoL::LogChannel>();
  logging.globals.secret_key = "key";
  KoL::ServerSessionType session;
  session.page_requestchan = std::make_shared<IdleQueue>();
  session.chat_requestchan = std::make_shared<IdleQueue>();
  session.page_lastrequest = KoL::make_time_ref(KoL::Clock::now());
  session.chat_lastrequest = KoL::make_time_ref(KoL::Clock::now());
  session.sessiondata.charinfo = KoL::make_shared_cell<KoL::JsonRef>();

  const KoL::Uri base = KoL::Uri::parse("http://game.test/");
  const KoL::RefType ref = Server::make_bot_context(logging, session, "PHPSESSID=abc", "agent", base);
  // Ordinary log text goes to the drop channel while the HTTP log keeps the real one. Two separate
  // channels are made above so that a swap would show.
  EXPECT_EQ(ref.logstuff.logchan, logging.droplogchan);
  EXPECT_EQ(ref.logstuff.httplogchan, logging.logchan);
  EXPECT_TRUE(ref.processingstuff.processpage && ref.processingstuff.getpage && ref.processingstuff.statusfunc);
  const KoL::ConnectionType& connection = ref.otherstuff.connection;
  EXPECT_EQ(connection.cookie, std::optional<std::string>("PHPSESSID=abc"));
  EXPECT_EQ(connection.useragent, "agent");
  EXPECT_EQ(connection.baseuri, base);
  // The bot takes the page half of the session, for the last-request time here and for the queue
  // below, not the chat half.
  EXPECT_EQ(connection.lastrequest, session.page_lastrequest);
  EXPECT_EQ(connection.logtag, "b");
  EXPECT_EQ(connection.requestchan, session.page_requestchan);
  EXPECT_EQ(ref.otherstuff.sessiondata.charinfo, session.sessiondata.charinfo);
  EXPECT_FALSE(ref.state_valid);
  EXPECT_EQ(ref.globalstuff.secret_key, "key");
  EXPECT_TRUE(ref.skip_printer);
}

} // namespace
