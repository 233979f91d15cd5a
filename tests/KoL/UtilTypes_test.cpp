// The request-context records: script kinds, composed accessors, the state-holder guard,
// the shared cells, the secret key and the text log file.
#include "KoL/UtilTypes.hpp"

#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace KoL;

// The kinds are listed in their expected ascending order, and each is compared with the one before
// it. Reordering the enumerators therefore fails here as well as changing the order of the script
// cache.
TEST(ScriptKind, TextAndOrder) {
  const std::vector<std::pair<ScriptKind, const char*>> kinds = {
      {ScriptKind::WHENEVER, "WHENEVER"},   {ScriptKind::PROCESS, "PROCESS"},
      {ScriptKind::PRINTER, "PRINTER"},     {ScriptKind::AUTOMATE, "AUTOMATE"},
      {ScriptKind::INTERCEPT, "INTERCEPT"}, {ScriptKind::BOTSCRIPT, "BOTSCRIPT"},
      {ScriptKind::BROWSERREQUEST, "BROWSERREQUEST"}};
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(script_kind_text(kinds[i].first), kinds[i].second);
    if (i > 0) {
      EXPECT_LT(kinds[i - 1].first, kinds[i].first);
    }
  }
  // The script cache orders by (path, kind).
  const std::set<ScriptCacheKey> keys = {{"b.lua", ScriptKind::PROCESS},
                                         {"a.lua", ScriptKind::BROWSERREQUEST},
                                         {"a.lua", ScriptKind::WHENEVER}};
  // The path decides first, so both "a.lua" keys precede "b.lua". Between those two the kind
  // decides, and WHENEVER is lower than BROWSERREQUEST.
  EXPECT_EQ(keys.begin()->second, ScriptKind::WHENEVER);
}

// A context whose every function and submit records what it was given.
struct Recorder {
  std::vector<std::string> calls;
  RefType ref;

  // The callbacks capture this, so a Recorder has to stay alive and in place while its ref, or a
  // copy of that ref, can still be called.
  Recorder() {
    ref.logstuff = {std::make_shared<LogChannel>(), std::make_shared<LogChannel>()};
    ref.otherstuff.connection.cookie = "PHPSESSID=x";
    ref.otherstuff.connection.logtag = "s";
    ref.otherstuff.connection.lastrequest = make_time_ref(Clock::now());
    SessionDataType& data = ref.otherstuff.sessiondata;
    data.state_holder = make_shared_cell<std::shared_ptr<CharState::LoadedState>>();
    // The database action is dropped unrun. Only the call and the cookie of the context are
    // recorded, so no test here opens a database.
    data.logdb_submit = [this](const RefType& r, DbAction) { calls.push_back("log:" + tag(r)); };
    data.statedb_submit = [this](const RefType& r, DbAction) { calls.push_back("state:" + tag(r)); };
    ref.globalstuff.timing_depth = make_counter();
    ref.globalstuff.lua_blocked = make_flag();
    // The chat log submit receives no context, hence an entry without a cookie.
    ref.globalstuff.chatlogdb_submit = [this](DbAction) { calls.push_back("chat"); };
    ref.processingstuff.statusfunc = [this](const RefType& r) {
      calls.push_back("status:" + tag(r));
      return status;
    };
  }
  // statusfunc hands out this same pointer on each call, which lets a test compare by identity.
  JsonRef status = std::make_shared<const JsonValue>();
  // The cookie is optional and is dereferenced unchecked, so it must be set before any tagged
  // callback runs.
  static std::string tag(const RefType& r) { return *r.otherstuff.connection.cookie; }
};

TEST(RefType, ComposedAccessorsReachThroughTheRecords) {
  Recorder rec;
  const RefType& ref = rec.ref;
  // These comparisons are between handles: the accessor must return the very counter or flag
  // stored in the record, not another with an equal value.
  EXPECT_EQ(ref_timing_depth(ref), ref.globalstuff.timing_depth);
  EXPECT_EQ(ref_lua_blocked(ref), ref.globalstuff.lua_blocked);
  EXPECT_EQ(ref_logchan(ref), ref.logstuff.logchan);
  EXPECT_EQ(ref_connection(ref).logtag, "s");
  EXPECT_EQ(ref_sessiondata(ref).state_holder, ref.otherstuff.sessiondata.state_holder);
  // The Recorder sets neither page function, so the accessors return empty ones.
  EXPECT_FALSE(ref_getpage(ref));
  EXPECT_FALSE(ref_processpage(ref));

  ref_chatlogdb_submit(ref, [](Database::Database&) {});
  ref_logdb_submit(ref, [](Database::Database&) {});
  ref_statedb_submit(ref, [](Database::Database&) {});
  EXPECT_EQ(ref_statusfunc(ref), rec.status);
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"chat", "log:PHPSESSID=x", "state:PHPSESSID=x",
                                      "status:PHPSESSID=x"}));
}

// The addresses are compared, so a context passed on as a copy would fail even with equal
// contents.
TEST(RefType, StatusFunctionGetsTheSameContext) {
  Recorder rec;
  const RefType* seen = nullptr;
  rec.ref.processingstuff.statusfunc = [&](const RefType& r) {
    seen = &r;
    return JsonRef();
  };
  ref_statusfunc(rec.ref);
  EXPECT_EQ(seen, &rec.ref);
}

// The timing counter sits behind a shared handle, so an increment through the copy shows in the
// original. The state_valid flag is a plain value and belongs to each copy alone.
TEST(RefType, CopiesShareTheMutableParts) {
  Recorder rec;
  RefType copy = rec.ref;
  copy.state_valid = true;
  ref_timing_depth(copy)->fetch_add(1);
  EXPECT_EQ(ref_timing_depth(rec.ref)->load(), 1);
  EXPECT_FALSE(rec.ref.state_valid);
}

// The holder exists from the start, yet reading it is refused until state_valid is set on that
// particular context.
TEST(RefType, StateHolderNeedsValidState) {
  Recorder rec;
  try {
    get_state_holder(rec.ref);
    ADD_FAILURE() << "no failure";
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::InternalError);
    EXPECT_EQ(e.display(), "Internal error: Invalid state while trying to read");
  }
  rec.ref.state_valid = true;
  EXPECT_EQ(get_state_holder(rec.ref), rec.ref.otherstuff.sessiondata.state_holder);
}

// Eight threads add 1000 each to a first value of -1, which gives 7999. The total is reached only
// if update() reads and writes as one step; a separate read and write would lose increments.
TEST(SharedCell, UpdatesFromManyThreadsAreNotLost) {
  auto cell = make_shared_cell<std::pair<int64_t, int64_t>>({-1, -1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) cell->update([](auto& p) { ++p.first; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cell->get(), (std::pair<int64_t, int64_t>{7999, -1}));
  // exchange() returns the previous pair and stores the new one.
  EXPECT_EQ(cell->exchange({0, 0}).first, 7999);
  EXPECT_EQ(cell->get().second, 0);
}

// A stored exception is thrown again by get(); with a null exception pointer, get() returns the
// JSON handle.
TEST(StatusOutcome, FailureIsRaisedAgain) {
  StatusOutcome failed{std::make_exception_ptr(QuillaneException::api_page("bad")), nullptr};
  EXPECT_THROW(failed.get(), QuillaneException);
  auto json = std::make_shared<const JsonValue>();
  EXPECT_EQ((StatusOutcome{nullptr, json}).get(), json);
}

TEST(SecretKey, ThirtyTwoLowerCaseHexDigitsAndFresh) {
  const std::string a = make_secret_key();
  const std::string b = make_secret_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << a;
  EXPECT_NE(a, b);
}

// Existing content must survive opening, and write() adds no line feed, so "tw" and "o" join into
// one line. The random key in the file name keeps parallel runs apart.
TEST(AppendFile, AppendsLinesAndRefusesBadPath) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("quillane-append-" + make_secret_key())).string();
  {
    // The temporary stream is closed at the end of this statement, so "old" is on disk before the
    // AppendFile opens the path.
    std::ofstream(path) << "old\n";
    AppendFile file(path);
    file.write_line("one");
    file.write("tw");
    file.write_line("o");
    std::ifstream in(path); // line-buffered: visible before the file is closed
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "old\none\ntwo\n");
  }
  std::filesystem::remove(path);
  EXPECT_THROW(AppendFile("/nonexistent-quillane-dir/x.txt"), std::system_error);
}

// Opening /dev/full succeeds and only writing to it fails. The error therefore has to surface from
// write_line() itself, which means the line may not just sit in a buffer.
TEST(AppendFile, AWriteThatFailsIsReportedNotLost) {
  AppendFile full("/dev/full"); // every write fails with ENOSPC
  EXPECT_THROW(full.write_line("lost?"), std::system_error);
  EXPECT_THROW(full.write_line("again"), std::system_error); // the error state is not sticky-silent
}

} // namespace
