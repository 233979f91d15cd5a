// Page-load log: the date-time text, the logged state text, the ten stored values of a row
// (run on an in-memory database made with the real pageloads statement), and the failures
// that queue nothing.
#include "charstate/PageLog.hpp"
#include "charstate/Logging.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "server/DatabaseOwners.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono;
using CharState::ZonedTime;

// 2024-01-02 03:04:05 UTC.
const KoL::TimePoint base = KoL::TimePoint(sys_days(year(2024) / January / 2) + 3h + 4min + 5s);

struct TimeCase {
  const char* name;
  ZonedTime time;
  std::string expected;
};

// The clock shown is the instant plus the offset, so the date can move: 03:04:05 UTC at -8 h 45
// min is 18:19:05 on the day before. A fraction loses its trailing zeros (500 ms is .5, 10 ms is
// .01) and a whole second gets no point. An empty zone name is replaced by the signed offset, so
// 19800 seconds reads +0530.
TEST(PageLogTime, Texts) {
  const TimeCase cases[] = {
      {"whole second", {base, 0, "UTC"}, "2024-01-02 03:04:05 UTC"},
      {"half second", {base + 500ms, 0, "UTC"}, "2024-01-02 03:04:05.5 UTC"},
      {"nanoseconds", {base + 123456789ns, 0, "UTC"}, "2024-01-02 03:04:05.123456789 UTC"},
      {"named zone east", {base, 3600, "CET"}, "2024-01-02 04:04:05 CET"},
      {"named zone west, day before", {base, -8 * 3600, "PST"}, "2024-01-01 19:04:05 PST"},
      {"nameless zone, half hour", {base + 10ms, 19800, ""}, "2024-01-02 08:34:05.01 +0530"},
      {"nameless zone west", {base, -8 * 3600 - 45 * 60, ""}, "2024-01-01 18:19:05 -0845"},
      {"nameless UTC", {base, 0, ""}, "2024-01-02 03:04:05 +0000"},
      {"year rollover", {KoL::TimePoint(sys_days(year(2023) / December / 31) + 23h + 30min), 3600, "CET"},
       "2024-01-01 00:30:00 CET"},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CharState::zoned_time_text(c.time), c.expected);
  }
}

TEST(PageLogTime, LocalZoneIsReadWithTheTime) {
  const char* saved = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer getenv returned; after
  // that, saved only tells whether TZ was set at all.
  const std::string saved_tz = saved ? saved : "";
  // POSIX TZ offsets count westwards, so ABC-5:30 lies 5 h 30 min east of UTC, the 19800 seconds
  // expected below.
  setenv("TZ", "ABC-5:30", 1);
  tzset();
  const ZonedTime zoned = CharState::zoned_local_time(base);
  // TZ belongs to the whole process, so it is restored before the checks, and an unset variable is
  // unset again rather than left empty. The text in the last check therefore has to come from the
  // name and offset held in zoned.
  if (saved) setenv("TZ", saved_tz.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_EQ(zoned.utc_offset_seconds, 19800);
  EXPECT_EQ(zoned.zone_name, "ABC");
  EXPECT_EQ(CharState::zoned_time_text(zoned), "2024-01-02 08:34:05 ABC");
}

TEST(PageLogState, TextIsTheNotationOfThreeNamedTables) {
  // The entries are given as b, a and come out sorted by name. In the day table below, the value
  // is q, a quote, a backslash and byte 0xE9, which the notation writes in decimal as \233.
  const CharState::StateMap character{{"b", "2"}, {"a", "1"}};
  const CharState::StateMap ascension{};
  const CharState::StateMap day{{"x", "q\"\\\xe9"}, {"fight.round", "3"}};
  const std::string text = CharState::logged_state_text(character, ascension, day);
  EXPECT_EQ(text, R"([("character",fromList [("a","1"),("b","2")]),("ascension",fromList []),)"
                  R"(("day",fromList [("fight.round","3"),("x","q\"\\\233")])])");
  // The parser of the logs reads it back with the general reader.
  using Logged = std::vector<std::pair<std::string, CharState::StateMap>>;
  EXPECT_EQ(KoL::read_maybe<Logged>(text), (Logged{{"character", character}, {"ascension", ascension}, {"day", day}}));
}

// A context with a readable state and a log database that collects the queued rows.
class PageLogDb {
public:
  // The submitter captures this, so the object has to stay where it was built: a copy would still
  // queue into the original. Actions are collected instead of run, which lets a test count them
  // before the table changes.
  PageLogDb() : db_(Database::open(":memory:")) {
    KoL::do_db_exec(db_, Server::pageloads_table_statement);
    ref_.state_valid = true;
    // Another cookie stands first, so the session id has to be picked out of the PHPSESSID pair;
    // the rows hold the MD5 of abc123.
    ref_.otherstuff.connection.cookie = "other=1; PHPSESSID=abc123";
    ref_.otherstuff.sessiondata.logdb_submit = [this](const KoL::RefType&, KoL::DbAction action) {
      queued_.push_back(std::move(action));
    };
  }

  // Runs the actions in the order they were queued, which is the idx order that rows() returns. If
  // one throws, the queue is not cleared.
  void run_queued() {
    for (KoL::DbAction& action : queued_) action(db_);
    queued_.clear();
  }
  size_t queued() const { return queued_.size(); }

  // Each row's columns after idx, NULL shown as "NULL".
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    for (const KoL::DbRow& row : KoL::do_db_query(
             db_, "SELECT time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
                  "parameters, retrievedurl, pagetext FROM pageloads ORDER BY idx")) {
      std::vector<std::string> cols;
      // A column that holds the text NULL would look the same as an SQL NULL here.
      for (const KoL::DbValue& value : row) cols.push_back(value.value().value_or("NULL"));
      out.push_back(cols);
    }
    return out;
  }

  KoL::RefType& ref() { return ref_; }
  Database::Database& db() { return db_; }

private:
  Database::Database db_;
  KoL::RefType ref_;
  std::vector<KoL::DbAction> queued_;
};

// An outcome carries an exception or a value: this helper fills the value and leaves the exception
// null, and failed_status() does the reverse.
KoL::StatusOutcome status_of(const std::string& json) {
  KoL::JsonParseResult parsed = KoL::parse_json(json);
  return KoL::StatusOutcome{nullptr, std::make_shared<const KoL::JsonValue>(std::move(parsed).value())};
}

KoL::StatusOutcome failed_status() {
  return KoL::StatusOutcome{std::make_exception_ptr(KoL::QuillaneException::not_logged_in()), nullptr};
}

const std::string state_text = CharState::logged_state_text({{"c", "1"}}, {}, {{"fight.x", "y"}});
const std::string state_after = CharState::logged_state_text({{"c", "2"}}, {}, {});

void log_page(PageLogDb& log, const std::optional<KoL::FormParams>& form, const KoL::StatusOutcome& after,
              const std::string& page, const std::optional<std::string>& before_state = state_text) {
  // The status has spaces here while the rows expect {"turns":5,"name":"Bob"}, so the logged text
  // is written from the parsed value, with the fields in their order, and not copied from the
  // source.
  CharState::log_page_result(log.ref(), status_of(R"({ "turns" : 5, "name" : "Bob" })"), ZonedTime{base, 0, "UTC"},
                             before_state, KoL::Uri::parse("/adventure.php?snarfblat=1"), form,
                             KoL::Uri::parse("http://game.test/fight.php"), page, after, state_after);
}

TEST(PageLogRows, GetAndPostRowsHoldTheTenValues) {
  PageLogDb log;
  // The length is given because the page holds a NUL byte, at which a plain C string would end: 6
  // bytes of opening tag, 3 raw bytes, the x and 7 bytes of closing tag make 17.
  const std::string page("<html>\xff\xfe\0x</html>", 17);
  log_page(log, std::nullopt, status_of(R"({"turns":6})"), page);
  log_page(log, KoL::FormParams{{"a", "1"}, {"b", "x"}}, failed_status(), "post page");
  ASSERT_EQ(log.queued(), 2u);
  log.run_queued();
  const std::string sessid = KoL::get_md5("abc123");
  // The first row is a GET, so its parameters are NULL. The second has a form but a failed status
  // afterwards, so its statusafter is NULL and the row is still written.
  const std::vector<std::vector<std::string>> expected = {
      {"2024-01-02 03:04:05 UTC", R"({"turns":5,"name":"Bob"})", R"({"turns":6})", state_text, state_after, sessid,
       "/adventure.php?snarfblat=1", "NULL", "http://game.test/fight.php", page}, // stored and read whole
      {"2024-01-02 03:04:05 UTC", R"({"turns":5,"name":"Bob"})", "NULL", state_text, state_after, sessid,
       "/adventure.php?snarfblat=1", R"([("a","1"),("b","x")])", "http://game.test/fight.php", "post page"},
  };
  EXPECT_EQ(log.rows(), expected);
  // The row reader stops at a NUL byte; the stored page does not.
  EXPECT_EQ(*KoL::do_db_query(log.db(), "SELECT hex(pagetext) FROM pageloads WHERE idx = 1")[0][0],
            "3C68746D6C3EFFFE00783C2F68746D6C3E");
}

TEST(PageLogRows, AnEmptyPostFormIsNotAGet) {
  PageLogDb log;
  log_page(log, KoL::FormParams{}, failed_status(), "p");
  log.run_queued();
  ASSERT_EQ(log.rows().size(), 1u);
  // Column 7, counting from zero, is parameters. A present but empty form gives [], while an
  // absent one gives NULL.
  EXPECT_EQ(log.rows()[0][7], "[]");
}

// The form column masks what the text logs mask, with the same mask text, in the same
// notation: one row per kind of field name.
TEST(PageLogRows, SecretFormValuesAreMaskedAsInTheTextLogs) {
  struct Case {
    const char* name;
    KoL::FormParams form;
    std::string stored;
  };
  // Only the name decides: the value pass under action is kept. Names are compared without regard
  // to case and after percent-decoding, so pass%77ord is password and %70wd is pwd, while pw%64x
  // is pwdx and stays readable. pwd has to be the whole name, whereas pass also counts inside a
  // longer one such as OLDPASS. The mask is eight asterisks whatever the length of the value, and
  // the name is stored as sent.
  const Case cases[] = {
      {"plain fields kept", {{"which", "3"}, {"action", "pass"}}, R"([("which","3"),("action","pass")])"},
      {"password", {{"loginname", "bob"}, {"password", "hunter2"}}, R"([("loginname","bob"),("password","********")])"},
      {"new password, any case", {{"newPassWord", "a"}, {"OLDPASS", "b"}},
       R"([("newPassWord","********"),("OLDPASS","********")])"},
      {"form token", {{"pwd", "0123abcd"}, {"PWD", "x"}}, R"([("pwd","********"),("PWD","********")])"},
      {"names like pwd are not the token", {{"pwdx", "1"}, {"apwd", "2"}}, R"([("pwdx","1"),("apwd","2")])"},
      {"percent-encoded names", {{"pass%77ord", "s"}, {"%70wd", "t"}, {"p%61ss", "u"}},
       R"([("pass%77ord","********"),("%70wd","********"),("p%61ss","********")])"},
      {"an encoded name that decodes to no secret", {{"pw%64x", "1"}, {"pa%2bss", "2"}},
       R"([("pw%64x","1"),("pa%2bss","2")])"},
      {"empty value stays empty", {{"password", ""}}, R"([("password","")])"},
      {"repeated fields keep their order", {{"pwd", "a"}, {"x", "1"}, {"pwd", "b"}},
       R"([("pwd","********"),("x","1"),("pwd","********")])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageLogDb log;
    log_page(log, c.form, failed_status(), "p");
    log.run_queued();
    ASSERT_EQ(log.rows().size(), 1u);
    EXPECT_EQ(log.rows()[0][7], c.stored);
    // files-downloaded.txt shows the same form text.
    EXPECT_EQ(CharState::form_notation(c.form), "Just " + c.stored);
  }
}

struct FailureCase {
  const char* name;
  bool state_valid;
  std::optional<std::string> cookie;
  std::optional<std::string> state_before;
  std::string failure;
  std::vector<std::string> console;
};

TEST(PageLogRows, FailuresQueueNothing) {
  // Each row breaks one condition and keeps the other two: the readable flag, the state text from
  // before the page, the session id. Only the first also prints a console line.
  const FailureCase cases[] = {
      {"state not readable", false, "PHPSESSID=abc", state_text, "Internal error: Invalid state while trying to read",
       {"State invalid while logging and trying to get session state"}},
      {"no state tables", true, "PHPSESSID=abc", std::nullopt, "Internal error: Invalid state while logging", {}},
      {"no session id", true, std::nullopt, state_text, "Internal error: No session id while logging", {}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    PageLogDb log;
    log.ref().state_valid = c.state_valid;
    log.ref().otherstuff.connection.cookie = c.cookie;
    KoL::ConsoleCapture console;
    try {
      log_page(log, std::nullopt, failed_status(), "p", c.state_before);
      // Without this, a call that returns normally would skip the message check unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const KoL::QuillaneException& e) {
      EXPECT_EQ(e.display(), c.failure);
    }
    EXPECT_EQ(console.lines(), c.console);
    EXPECT_EQ(log.queued(), 0u);
  }
}

TEST(PageLogRows, SubmitterFailureReachesTheCaller) {
  PageLogDb log;
  // Replaces the collecting submitter. An exception thrown while queueing has to leave
  // log_page_result instead of being swallowed there.
  log.ref().otherstuff.sessiondata.logdb_submit = [](const KoL::RefType&, KoL::DbAction) {
    throw KoL::QuillaneException::internal("no character");
  };
  EXPECT_THROW(log_page(log, std::nullopt, failed_status(), "p"), KoL::QuillaneException);
}

} // namespace
