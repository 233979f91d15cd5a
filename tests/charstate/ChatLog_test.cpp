// Chat log: which table each chat message lands in, the stored values (integers, texts as
// bytes, rawjson), the answers kept whole in oldchat, the console warnings, and that one
// failing message does not cost the others. Rows run on an in-memory database made with
// the real chat-log table statements.
#include "charstate/ChatLog.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "server/DatabaseOwners.hpp"
#include "server/GlobalRecord.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Rows = std::vector<std::string>;

// A chat-log database and a context whose submitter collects the queued actions.
class ChatLogDb {
public:
  // The tables are created before any test logs a message, so an action run later finds them. The
  // in-memory database belongs to this object alone, which gives each new ChatLogDb empty tables.
  ChatLogDb() : db_(Database::open(":memory:")) {
    for (const char* statement : Server::chatlog_table_statements) KoL::do_db_exec(db_, statement);
    // The action is kept instead of run, so log_chat_messages returns before any insert happens.
    // The lambda holds this object's address: a copy or a moved object would still push into the
    // old queue, so use the object where it was built.
    ref_.globalstuff.chatlogdb_submit = [this](KoL::DbAction action) { queued_.push_back(std::move(action)); };
  }

  // Logs the answer, runs what it queued, and returns the console lines it printed.
  std::vector<std::string> log(std::string_view answer) {
    // The capture starts before the call and lives through the inserts, so the returned lines hold
    // warnings from logging as well as anything printed while an action runs.
    KoL::ConsoleCapture console;
    CharState::log_chat_messages(ref_, answer);
    // Actions run in the order they were queued, so the idx order read back by rows() follows the
    // order of messages in the answer. An action that throws leaves this loop and the queue
    // uncleared.
    for (KoL::DbAction& action : queued_) action(db_);
    // Without this, a second log() on the same object would run the first answer's inserts again.
    queued_.clear();
    return console.lines();
  }

  // Every row of every table as "table: v1|v2|...", tables in creation order.
  Rows rows() {
    // Fixed sort keys make the expected lists comparable: public rows come back by mid, whatever
    // order they arrived in, the others by insertion.
    static const char* const queries[][2] = {
        {"public", "SELECT mid, time, channel, playerid, msg, rawjson FROM public ORDER BY mid"},
        {"private", "SELECT time, playerid, msg, rawjson FROM private ORDER BY idx"},
        {"other", "SELECT time, msg, rawjson FROM other ORDER BY idx"},
        {"unrecognized", "SELECT rawjson FROM unrecognized ORDER BY idx"},
        {"oldchat", "SELECT text FROM oldchat ORDER BY idx"},
    };
    Rows out;
    for (const auto& [table, sql] : queries) {
      for (const KoL::DbRow& row : KoL::do_db_query(db_, sql)) {
        std::string line = std::string(table) + ":";
        // The blank is added before the first value even if that value is empty, so an empty
        // oldchat text reads "oldchat: ". SQL NULL reads as NULL. Values are not escaped: a text
        // containing | can be compared as part of the whole line, but not split back into columns.
        for (size_t i = 0; i < row.size(); ++i) line += (i == 0 ? " " : "|") + row[i].value().value_or("NULL");
        out.push_back(line);
      }
    }
    return out;
  }

  Database::Database& db() { return db_; }
  // A test may replace the submitter through this reference. Actions then bypass queued_, and the
  // test has to run them itself.
  KoL::RefType& ref() { return ref_; }

private:
  Database::Database db_;
  KoL::RefType ref_;
  std::vector<KoL::DbAction> queued_;
};

// The first warning goes with an object that is stored in unrecognized; the second with an array
// element that is not an object, for which no row is written.
const std::string unrecognized_type = "WARNING: unrecognized chat type";
const std::string unrecognized_message = "WARNING: unrecognized chat message";

// The argument is pasted in as raw JSON, with commas between elements: 1,"x" gives
// {"msgs":[1,"x"]}.
std::string answer_of(const std::string& messages) { return R"({"msgs":[)" + messages + "]}"; }

// The rows are in the format of ChatLogDb::rows() and the console lines in printing order. Both
// empty means the answer leaves no trace.
struct AnswerCase {
  const char* name;
  std::string answer;
  Rows rows;
  std::vector<std::string> console;
};

TEST(ChatLog, AnswersAndMessagesLandInTheirTables) {
  // Here time and id are strings, while the public message below has them as numbers; both
  // spellings must give the same kind of value. The name has no column and survives in rawjson.
  const std::string priv = R"({"type":"private","time":"1700000000","msg":"hi","who":{"id":"123","name":"Bob"}})";
  // The inner msgs member is a decoy: it must not be taken for the answer's own array, and it must
  // stay in rawjson.
  const std::string pub =
      R"({"msgs":"x","type":"public","mid":"77","time":1700000001,"channel":"clan","msg":"yo","who":{"id":5}})";
  const std::string html = "<html><body>Error \xff</body></html>";
  // An answer is split into messages if it is exactly one object with a msgs array; a single blank
  // before it or line feed after it sends the whole text to oldchat. A message with a string type,
  // an integer time and a string msg has at least a place in other. It reaches private or public
  // if the fields of that table are usable too, so a public message with mid "abc" falls back to
  // other without a warning. The mid of twenty nines does the same, being above
  // 9223372036854775807, SQLite's largest integer.
  const AnswerCase cases[] = {
      {"empty msgs: nothing", R"({"msgs":[]})", {}, {}},
      {"HTML page kept whole", html, {"oldchat: " + html}, {}},
      {"trailing line feed: kept whole", "{\"msgs\":[]}\n", {"oldchat: {\"msgs\":[]}\n"}, {}},
      {"leading blank: kept whole", R"( {"msgs":[]})", {R"(oldchat:  {"msgs":[]})"}, {}},
      {"top-level array", R"([{"msgs":[]}])", {R"(oldchat: [{"msgs":[]}])"}, {}},
      {"no msgs member", R"({"a":1})", {R"(oldchat: {"a":1})"}, {}},
      {"msgs holding an object", R"({"msgs":{}})", {R"(oldchat: {"msgs":{}})"}, {}},
      {"two objects back to back", R"({"msgs":[]}{"msgs":[]})", {R"(oldchat: {"msgs":[]}{"msgs":[]})"}, {}},
      {"empty answer", "", {"oldchat: "}, {}},
      {"elements that are not objects", answer_of(R"(1,"x")"), {}, {unrecognized_message, unrecognized_message}},
      {"private message", answer_of(priv), {"private: 1700000000|123|hi|" + priv}, {}},
      {"public message, other members kept in rawjson", answer_of(pub),
       {"public: 77|1700000001|clan|5|yo|" + pub}, {}},
      {"white space between tokens, rawjson compact",
       "{ \"msgs\" : [ { \"type\" : \"event\" ,\n \"time\" : 1 , \"msg\" : \"a b\" } ] }",
       {R"(other: 1|a b|{"type":"event","time":1,"msg":"a b"})"}, {}},
      {"private without who", answer_of(R"({"type":"private","time":1,"msg":"m"})"),
       {R"(other: 1|m|{"type":"private","time":1,"msg":"m"})"}, {}},
      {"private whose who is not an object", answer_of(R"({"type":"private","time":1,"msg":"m","who":3})"),
       {R"(other: 1|m|{"type":"private","time":1,"msg":"m","who":3})"}, {}},
      {"event with time and msg", answer_of(R"({"type":"event","time":2,"msg":"e"})"),
       {R"(other: 2|e|{"type":"event","time":2,"msg":"e"})"}, {}},
      {"event without time", answer_of(R"({"type":"event","msg":"e"})"),
       {R"(unrecognized: {"type":"event","msg":"e"})"}, {unrecognized_type}},
      {"time null counts as absent", answer_of(R"({"type":"event","time":null,"msg":"e"})"),
       {R"(unrecognized: {"type":"event","time":null,"msg":"e"})"}, {unrecognized_type}},
      {"msg not a string", answer_of(R"({"type":"event","time":1,"msg":7})"),
       {R"(unrecognized: {"type":"event","time":1,"msg":7})"}, {unrecognized_type}},
      {"no type", answer_of(R"({"time":1,"msg":"m"})"), {R"(unrecognized: {"time":1,"msg":"m"})"},
       {unrecognized_type}},
      {"type not a string", answer_of(R"({"type":1,"time":1,"msg":"m"})"),
       {R"(unrecognized: {"type":1,"time":1,"msg":"m"})"}, {unrecognized_type}},
      {"public with mid abc", answer_of(R"({"type":"public","mid":"abc","time":1,"channel":"c","msg":"m","who":{"id":1}})"),
       {R"(other: 1|m|{"type":"public","mid":"abc","time":1,"channel":"c","msg":"m","who":{"id":1}})"}, {}},
      {"public without channel", answer_of(R"({"type":"public","mid":1,"time":1,"msg":"m","who":{"id":1}})"),
       {R"(other: 1|m|{"type":"public","mid":1,"time":1,"msg":"m","who":{"id":1}})"}, {}},
      {"public with a mid beyond the key's range",
       answer_of(R"({"type":"public","mid":99999999999999999999,"time":1,"channel":"c","msg":"m","who":{"id":1}})"),
       {R"(other: 1|m|{"type":"public","mid":99999999999999999999,"time":1,"channel":"c","msg":"m","who":{"id":1}})"},
       {}},
      {"first of two same-named members counts", answer_of(R"({"type":"event","time":1,"time":2,"msg":"m"})"),
       {R"(other: 1|m|{"type":"event","time":1,"time":2,"msg":"m"})"}, {}},
      {"first type counts", answer_of(R"({"type":"event","type":"private","time":1,"msg":"m","who":{"id":2}})"),
       {R"(other: 1|m|{"type":"event","type":"private","time":1,"msg":"m","who":{"id":2}})"}, {}},
      {"halves round to even", answer_of(R"({"type":"a","time":12.5,"msg":"x"},{"type":"a","time":13.5,"msg":"y"})"),
       {R"(other: 12|x|{"type":"a","time":12.5,"msg":"x"})", R"(other: 14|y|{"type":"a","time":13.5,"msg":"y"})"},
       {}},
      {"bad element between good ones",
       answer_of(R"({"type":"a","time":1,"msg":"x"},[],{"type":"a","time":2,"msg":"y"})"),
       {R"(other: 1|x|{"type":"a","time":1,"msg":"x"})", R"(other: 2|y|{"type":"a","time":2,"msg":"y"})"},
       {unrecognized_message}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case keeps rows of one case out of the next.
    ChatLogDb chat;
    // This has to come before rows(), because log() also runs the queued inserts.
    EXPECT_EQ(chat.log(c.answer), c.console);
    EXPECT_EQ(chat.rows(), c.rows);
  }
}

TEST(ChatLog, TextsAreStoredAsBytes) {
  ChatLogDb chat;
  // Raw UTF-8 and raw invalid bytes stay as they are; an escape up to 255 is one byte, one
  // above 255 its UTF-8; control characters are escaped again in rawjson.
  chat.log(answer_of("{\"type\":\"x\",\"time\":1,\"msg\":\"\xc3\xa9|\\u00e9|\\u20ac|\xff|\\\"\\\\|\\n\\u0001\x7f\"}"));
  const std::string msg = "\xc3\xa9|\xe9|\xe2\x82\xac|\xff|\"\\|\n\x01\x7f";
  const std::string rawjson = "{\"type\":\"x\",\"time\":1,\"msg\":\"\xc3\xa9|\xe9|\xe2\x82\xac|\xff|\\\"\\\\|\\n\\u0001\x7f\"}";
  EXPECT_EQ(chat.rows(), Rows{"other: 1|" + msg + "|" + rawjson});
}

TEST(ChatLog, IntegersAreStoredAsIntegers) {
  ChatLogDb chat;
  chat.log(answer_of(R"({"type":"a","time":1700000000,"msg":"n"},{"type":"a","time":"1700000000","msg":"s"},)"
                     R"({"type":"a","time":-3,"msg":"neg"})"));
  // Read back as text, a stored string and a stored integer look alike, so typeof asks SQLite for
  // the storage class.
  auto rows = KoL::do_db_query(chat.db(), "SELECT time, typeof(time) FROM other ORDER BY idx");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[0][0], "1700000000");
  EXPECT_EQ(*rows[1][0], "1700000000");
  EXPECT_EQ(*rows[2][0], "-3");
  for (const auto& row : rows) EXPECT_EQ(*row[1], "integer");
}

TEST(ChatLog, SamePublicMessageInTwoPollsIsStoredOnce) {
  ChatLogDb chat;
  const std::string answer = answer_of(R"({"type":"public","mid":9,"time":1,"channel":"c","msg":"m","who":{"id":1}})");
  chat.log(answer);
  chat.log(answer);
  // The rows of all tables are counted, so the repeat must not land in other either. The second
  // insert also has to run without throwing, since log() would pass the exception on.
  EXPECT_EQ(chat.rows().size(), 1u);
}

TEST(ChatLog, AFailingMessageCostsOnlyItself) {
  ChatLogDb chat;
  std::vector<KoL::DbAction> queued;
  int calls = 0;
  // This replaces the fixture's submitter, so accepted actions land in the local vector and
  // chat.log() is not used here. The counter makes the first submission fail and lets the second
  // through.
  chat.ref().globalstuff.chatlogdb_submit = [&](KoL::DbAction action) {
    if (++calls == 1) throw KoL::QuillaneException::internal("queue broken");
    queued.push_back(std::move(action));
  };
  KoL::ConsoleCapture console;
  CharState::log_chat_messages(chat.ref(), answer_of(R"({"type":"a","time":1,"msg":"x"},{"type":"a","time":2,"msg":"y"})"));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"ERROR: handle_msg exception: Internal error: queue broken"});
  ASSERT_EQ(queued.size(), 1u);
  // Running the surviving action shows that it belongs to the second message, with time 2.
  queued[0](chat.db());
  EXPECT_EQ(chat.rows(), Rows{R"(other: 2|y|{"type":"a","time":2,"msg":"y"})"});
}

TEST(ChatLog, ARefusedQueueNeverReachesTheChatHandler) {
  // Whatever the submitter does, logging returns normally: a refused row costs only itself.
  struct Row {
    const char* name;
    std::string answer;
    std::vector<std::string> console;
  };
  // The two rows take the two paths that submit: an answer kept whole and a single message. Each
  // path catches the exception itself and prints its own prefix.
  const Row rows[] = {
      {"answer kept whole", "<html>busy</html>", {"ERROR: chat log exception: Internal error: queue closed"}},
      {"one message", answer_of(R"({"type":"a","time":1,"msg":"x"})"),
       {"ERROR: handle_msg exception: Internal error: queue closed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KoL::RefType ref;
    ref.globalstuff.chatlogdb_submit = [](KoL::DbAction) { throw KoL::QuillaneException::internal("queue closed"); };
    KoL::ConsoleCapture console;
    EXPECT_NO_THROW(CharState::log_chat_messages(ref, row.answer));
    EXPECT_EQ(console.lines(), row.console);
  }
}

TEST(ChatLog, FailedInsertFailsOnTheDatabaseThreadOnly) {
  // Without its tables the insert fails when run; queueing did not.
  KoL::RefType ref;
  std::vector<KoL::DbAction> queued;
  ref.globalstuff.chatlogdb_submit = [&](KoL::DbAction action) { queued.push_back(std::move(action)); };
  KoL::ConsoleCapture console;
  CharState::log_chat_messages(ref, "not json");
  ASSERT_EQ(queued.size(), 1u);
  Database::Database db = Database::open(":memory:");
  EXPECT_THROW(queued[0](db), std::exception);
  // The count is taken after the action ran, so it includes what the failing statement printed.
  // Only the second line, which names the query, is compared.
  ASSERT_EQ(console.lines().size(), 2u);
  EXPECT_EQ(console.lines()[1], "  for query: INSERT INTO oldchat(text) VALUES(?);");
}

TEST(ChatLog, ChatThreadsLogThroughTheOwnerThread) {
  Database::Database db = Database::open(":memory:");
  for (const char* statement : Server::chatlog_table_statements) KoL::do_db_exec(db, statement);
  // The handle is moved into the owner, so db must not be used from here on; later access goes
  // through submit().
  auto owner = std::make_shared<Server::DatabaseOwner>("vrn:chatlogchan", std::move(db),
                                                      Server::DatabaseOwner::group_linger);
  KoL::RefType ref;
  // The lambda holds its own shared pointer, so the owner lives at least as long as this
  // submitter.
  ref.globalstuff.chatlogdb_submit = [owner](KoL::DbAction action) { owner->submit(std::move(action)); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&ref, t] {
      // Four threads with 25 messages each give the 100 rows expected below. They share one
      // context, so logging must work when called on it from several threads at once.
      for (int i = 0; i < 25; ++i)
        CharState::log_chat_messages(ref, answer_of(R"({"type":"private","time":1,"msg":"m","who":{"id":)" +
                                                    std::to_string(t) + "}}"));
    });
  // Joining first puts all 100 inserts in the queue ahead of the counting action; otherwise the
  // count could run too early.
  for (std::thread& thread : threads) thread.join();
  std::string count;
  owner->submit([&count](Database::Database& handle) {
    count = *KoL::do_db_query(handle, "SELECT count(*) FROM private")[0][0];
  });
  // The counting action writes to a local variable from the queue, so count may be read only once
  // the queue has drained.
  ASSERT_TRUE(owner->drain_for(std::chrono::seconds(10)));
  EXPECT_EQ(count, "100");
}

// ---------------------------------------------------------------------------------------
// Integer fields

struct RoundCase {
  // Either bare number text or a whole JSON value, depending on the test. An expected nullopt
  // means the text is refused.
  const char* text;
  std::optional<std::string> expected;
};

TEST(ChatLogIntegers, JsonNumbersRoundHalfToEven) {
  // Only an exact half goes to the even neighbour: 1.25e1 is 12.5 and gives 12, while 2.5000001
  // gives 3. The result is decimal text, so thirty digits come back unchanged, which a double
  // could not do. A negative value that rounds to zero loses its sign. Very large exponents are
  // refused, very small ones give 0, and incomplete numbers such as "1." are refused.
  const RoundCase cases[] = {
      {"12.5", "12"},    {"13.5", "14"},    {"-12.5", "-12"},  {"-13.5", "-14"},   {"0.5", "0"},
      {"1.5", "2"},      {"2.5000001", "3"}, {"2.4999", "2"},   {"99.5", "100"},    {"-0.4", "0"},
      {"-0", "0"},       {"0", "0"},         {"1e3", "1000"},   {"1.25e1", "12"},   {"1234E-2", "12"},
      {"5e-1", "0"},     {"6e-1", "1"},      {"1e-99999999999999999999", "0"},     {"0.000e5", "0"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.5e20", "150000000000000000000"},   {"1e400", std::nullopt},              {"1e99999999999", std::nullopt},
      {"", std::nullopt}, {"-", std::nullopt}, {"1.", std::nullopt}, {"1e", std::nullopt}, {"1x", std::nullopt},
  };
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CharState::round_json_number(c.text), c.expected);
  }
}

TEST(ChatLogIntegers, FieldsFromStringsAndOtherValues) {
  // A string may have leading blanks and a final line feed, but a trailing blank is refused.
  // Hexadecimal is read, so 0x1F is 16 + 15 = 31. A decimal point inside a string is refused,
  // although a bare number with a fraction is rounded.
  const RoundCase cases[] = {
      {R"("42")", "42"},   {R"("-7")", "-7"},        {R"("  42")", "42"},  {R"("42\n")", "42"},
      {R"("0x1F")", "31"}, {R"("42 ")", std::nullopt}, {R"("4.0")", std::nullopt}, {R"("")", std::nullopt},
      {R"("12abc")", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt}, {"7", "7"},
  };
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(c.text);
    KoL::JsonParseResult parsed = KoL::parse_json(c.text);
    // The field pointer below points into parsed, so parsing must have succeeded, and parsed must
    // outlive the call.
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(CharState::chat_integer_field(&parsed.value()), c.expected);
  }
  // A null pointer is accepted and gives no value, just like a JSON null.
  EXPECT_EQ(CharState::chat_integer_field(nullptr), std::nullopt);
}

TEST(ChatLogIntegers, EscapesUpTo255BecomeOneByte) {
  const RoundCase cases[] = {
      {R"("\u00e9")", "\"\xe9\""},
      {R"("\u00FF\u0080")", "\"\xff\x80\""},
      {R"("\\u00e9")", R"("\\u00e9")"},           // an escaped backslash, then plain letters
      {R"("\"\u00e9")", "\"\\\"\xe9\""},           // an escaped quote does not end the string
      {R"(\u00e9)", R"(\u00e9)"},                 // outside a string
      {R"("\u007f\u0100\u0041")", R"("\u007f\u0100\u0041")"},
      {R"("\u00e")", R"("\u00e")"},               // not four hex digits
      {"\"\\", "\"\\"},                           // backslash at the end
  };
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected value is dereferenced unchecked, so each row of this table must have one.
    EXPECT_EQ(CharState::escapes_to_single_bytes(c.text), *c.expected);
  }
}

} // namespace
