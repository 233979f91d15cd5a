// Runtime helpers: labelled threads and runs, environment and directories, version text,
// MD5, regular expressions, session ids, query decoding, the autoload list, and the
// database open, query and exec helpers.
#include "KoL/Util.hpp"

#include "KoL/Console.hpp"
#include "KoL/Concurrency.hpp"
#include "KoL/ValueNotation.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using KoL::QuillaneException;
using Groups = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// A fresh temporary directory, removed afterwards, with the environment variables this
// file changes restored.
class TempDir {
public:
  // Construct it before the test calls `setenv`, since the values found here are the ones put
  // back. `mkdtemp` replaces the six X's in place, so `pattern` holds the real path afterwards.
  // The values are copied because a pointer from `getenv` may not survive a later `setenv`.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quillane-util-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    for (const char* name : {"QUILLANE_DIRECTORY", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // A variable that was unset is unset again instead of being left empty, because
  // `get_env_setting` tells the two apart. The removal takes an `error_code` so that a failure
  // cannot throw out of the destructor.
  ~TempDir() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

private:
  std::string path_;
  // Name and earlier value of each variable; `nullopt` means it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs `f` and returns the display text of the `QuillaneException` it must throw, checking the
// kind on the way. Any other exception passes through to the test. If nothing is thrown, the test
// is marked failed and an empty text comes back; `ADD_FAILURE` is used because `FAIL` returns from
// a void function and would not compile here.
std::string internal_text_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::InternalError);
    return e.display();
  }
  ADD_FAILURE() << "no QuillaneException";
  return {};
}

// ---------------------------------------------------------------------------------------

TEST(ForkLabelled, FailurePrintsOneWarningLineAndStarterContinues) {
  KoL::ConsoleCapture console;
  KoL::fork_labelled("test:fail", [] { throw QuillaneException::internal("boom"); });
  KoL::fork_labelled("test:other", [] { throw std::runtime_error("plain"); });
  // The tasks run on other threads, so their lines have to be awaited, with a bound, before they
  // are read.
  ASSERT_TRUE(console.wait_for_lines(2, 5s));
  std::vector<std::string> lines = console.lines();
  // The two threads may report in either order; sorting makes the comparison independent of it.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"WARNING: test:fail exception: Internal error: boom",
                                             "WARNING: test:other exception: plain"}));
}

// Linux keeps at most 15 bytes of a thread name plus the ending NUL and refuses longer ones, so
// the label has to be cut first: the 20 bytes of `HTTPlow:slowconnchan` become `HTTPlow:slowcon`.
TEST(ForkLabelled, ThreadNameIsFirstFifteenBytesOfLabel) {
  KoL::ConsoleCapture console;
  KoL::Mailbox<std::string> name;
  KoL::fork_labelled("HTTPlow:slowconnchan", [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.put(buffer);
  });
  EXPECT_EQ(name.take_for(5s), std::optional<std::string>("HTTPlow:slowcon"));
  // The mailbox is filled before the task has returned, so a short pause gives a late warning the
  // chance to show up.
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(console.lines().empty());
}

// Unlike `fork_labelled`, this runs the function for the caller and hands its result or failure
// back. The report is therefore a `DEBUG` line and not a `WARNING`, and the exception keeps its
// kind.
TEST(RunLabelled, ReturnsResultOrReportsAndRethrowsSameFailure) {
  KoL::ConsoleCapture console;
  EXPECT_EQ(KoL::run_labelled("test:ok", [] { return 42; }), 42);
  EXPECT_TRUE(console.lines().empty());
  try {
    KoL::run_labelled("test:bad", []() -> int { throw QuillaneException::lua("oops"); });
    ADD_FAILURE() << "not rethrown";
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::LuaError);
  }
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"DEBUG: test:bad exception: Lua error: oops"}));
}

// ---------------------------------------------------------------------------------------

TEST(Environment, SetEmptyAndAbsentVariables) {
  setenv("QUILLANE_TEST_SETTING", "value", 1);
  EXPECT_EQ(KoL::get_env_setting("QUILLANE_TEST_SETTING"), std::optional<std::string>("value"));
  // Set but empty is a value of its own, distinct from the absent variable below.
  setenv("QUILLANE_TEST_SETTING", "", 1);
  EXPECT_EQ(KoL::get_env_setting("QUILLANE_TEST_SETTING"), std::optional<std::string>(""));
  unsetenv("QUILLANE_TEST_SETTING");
  EXPECT_EQ(KoL::get_env_setting("QUILLANE_TEST_SETTING"), std::nullopt);
}

// The base is given without its final slash and neither `nested` nor `base` exists yet. The result
// still has a slash on both sides of `state`, and all the missing levels are created.
TEST(Directories, QuillaneDirectoryWithoutSlashCreatesBothLevels) {
  TempDir tmp;
  const std::string base = tmp.path() + "/nested/base";
  setenv("QUILLANE_DIRECTORY", base.c_str(), 1);
  EXPECT_EQ(KoL::get_directory_path("state"), base + "/state/");
  EXPECT_TRUE(fs::is_directory(base + "/state"));
  struct stat info {};
  ASSERT_EQ(stat(base.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must admit the owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // An existing directory is no error.
  EXPECT_EQ(KoL::get_directory_path("state"), base + "/state/");
}

TEST(Directories, KindsAndHomeDefault) {
  TempDir tmp;
  setenv("QUILLANE_DIRECTORY", "", 1); // empty counts as unset, never as "/"
  setenv("HOME", tmp.path().c_str(), 1);
  const std::string base = tmp.path() + "/.quillane/";
  // Each kind with its folder below the base. With `QUILLANE_DIRECTORY` empty the base is
  // `.quillane` in the home directory.
  const struct {
    const char* kind;
    const char* dir;
  } cases[] = {{"detailed log", "logs/detailed/"}, {"log", "logs/"},
               {"sqlite3 chatlog", "logs/chat/"},  {"sqlite3 log", "logs/raw/"},
               {"state", "state/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(KoL::get_directory_path(c.kind), base + c.dir) << c.kind;
    EXPECT_TRUE(fs::is_directory(base + c.dir)) << c.kind;
  }
  // Asking for a file path creates the folder but not the file, as the check after it confirms.
  EXPECT_EQ(KoL::get_file_path("sqlite3 log", "Name-3.ascension-log.sqlite3"),
            base + "logs/raw/Name-3.ascension-log.sqlite3");
  EXPECT_FALSE(fs::exists(base + "logs/raw/Name-3.ascension-log.sqlite3"));

  // Kinds are matched exactly, so a capital letter is enough to make one unknown.
  EXPECT_EQ(internal_text_of([] { KoL::get_directory_path("State"); }),
            "Internal error: Invalid directory path type: State");
  // `QUILLANE_DIRECTORY` is still empty here, so without `HOME` there is nothing left to derive a
  // base from, and the call fails instead of picking some other place.
  unsetenv("HOME");
  EXPECT_THROW(KoL::get_directory_path("state"), fs::filesystem_error);
}

// A regular file already has the name `state`, so the folder cannot be made; the file is not
// replaced.
TEST(Directories, FileInTheWayIsAnInputOutputFailure) {
  TempDir tmp;
  setenv("QUILLANE_DIRECTORY", tmp.path().c_str(), 1);
  std::ofstream(tmp.path() + "/state") << "x";
  EXPECT_THROW(KoL::get_directory_path("state"), fs::filesystem_error);
}

TEST(Directories, UnsafeFileNamesAreRefused) {
  TempDir tmp;
  setenv("QUILLANE_DIRECTORY", tmp.path().c_str(), 1);
  // `shown` is the name as the message quotes it, in value notation, where control characters
  // appear by name: byte 0x1f as `\US`, 0x7f as `\DEL`. The name with a NUL is built with an
  // explicit length, since the literal alone would end at that byte.
  const struct {
    std::string name;
    const char* shown;
  } cases[] = {{"", R"("")"},          {".", R"(".")"},     {"..", R"("..")"},
               {"../x", R"("../x")"},  {"a/b", R"("a/b")"}, {std::string("a\0b", 3), R"("a\NULb")"},
               {"x/\ny", R"("x/\ny")"},     {"a\r\nb", R"("a\r\nb")"},   {"a\x1f", R"("a\US")"},
               {"a\x7f", R"("a\DEL")"}};
  for (const auto& c : cases) {
    EXPECT_EQ(internal_text_of([&] { KoL::get_file_path("state", c.name); }),
              std::string("Internal error: Invalid file name: ") + c.shown);
  }
  // The dots are refused as whole names, not as a beginning. In the next check `~` (0x7e) lies
  // just below the refused 0x7f, and bytes from 0x80 up are accepted unchanged.
  EXPECT_EQ(KoL::get_file_path("state", "..x"), tmp.path() + "/state/..x");
  EXPECT_EQ(KoL::get_file_path("state", "a~\x80\xff"), tmp.path() + "/state/a~\x80\xff");
}

// Two numbers joined by a dot, then one or more lower-case words, each after a hyphen:
// `1.2-beta-x` would fit, `1.2` alone would not.
TEST(Version, TextFormAndProductToken) {
  const std::string version = KoL::quillane_version_number();
  regex_t re;
  // An assertion and not an expectation, because `re` must not be used after a failed compile.
  // `REG_NOSUB` asks for a plain yes or no, which is why `regexec` gets no room for match
  // positions.
  ASSERT_EQ(regcomp(&re, "^[0-9]+\\.[0-9]+-[a-z]+(-[a-z]+)*$", REG_EXTENDED | REG_NOSUB), 0);
  EXPECT_EQ(regexec(&re, version.c_str(), 0, nullptr, 0), 0) << version;
  regfree(&re);
  EXPECT_EQ(KoL::quillane_version_string(), "quillane/" + version);
}

// ---------------------------------------------------------------------------------------

TEST(Md5, KnownDigestsOverBytes) {
  EXPECT_EQ(KoL::get_md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(KoL::get_md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length makes this one NUL byte and not an empty string. Its digest differs from
  // the empty one above, so the length is honoured and the text is not cut at a NUL.
  EXPECT_EQ(KoL::get_md5(std::string("\0", 1)), "93b885adfe0da089cdf634904fd59f71");
  EXPECT_EQ(KoL::get_md5("\xff"), "00594fd4f42ba43fc1ca0427a0576295");
}

// Two empty tokens count as the same, so a caller for whom an empty token means "none" has to
// check that itself. A text that is only a beginning of the other differs, in both directions, and
// so does one in another letter case.
TEST(SameToken, WholeTextsCompared) {
  struct Row {
    const char* given;
    const char* expected;
    bool same;
  };
  const Row rows[] = {
      {"0123abcd", "0123abcd", true}, {"", "", true},
      {"x123abcd", "0123abcd", false}, // first byte differs
      {"0123abcx", "0123abcd", false}, // last byte differs
      {"0123abc", "0123abcd", false},  {"0123abcd0", "0123abcd", false},
      {"", "0123abcd", false},         {"0123ABCD", "0123abcd", false},
  };
  for (const Row& row : rows) EXPECT_EQ(KoL::same_token(row.given, row.expected), row.same) << row.given;
}

TEST(RegexMatches, Cases) {
  // The result has one entry per match, holding that match's groups without the whole match: `b`
  // found twice in `abcb` gives two empty lists. In `a ab` the first match is `a`, whose absent
  // group becomes an empty text, and the second is `ab` with group `b`. `x*` on `ab` matches
  // emptily at positions 0, 1 and 2, hence three entries.
  const struct {
    const char* name;
    const char* pattern;
    std::string text;
    Groups expected;
  } cases[] = {
      {"optional group absent then present", "a(b)?", "a ab", {{""}, {"b"}}},
      {"no match", "z", "abc", {}},
      {"no groups", "b", "abcb", {{}, {}}},
      {"dot matches line feed", "a.b", "a\nb", {{}}},
      {"negated bracket matches line feed", "a([^x])b", "a\nb", {{"\n"}}},
      {"caret only at start of text", "^b", "a\nb", {}},
      {"dollar only at end of text", "a$", "a\nb", {}},
      {"caret not at later search start", "^a", "aaa", {{}}},
      {"leftmost longest", "(a|ab)(c|bcd)", "abcd", {{"a", "bcd"}}},
      {"longest alternative", "(x|xy|xyz)", "xyz xy", {{"xyz"}, {"xy"}}},
      {"non-overlapping", "(aa)", "aaaaa", {{"aa"}, {"aa"}}},
      {"empty matches end", "x*", "ab", {{}, {}, {}}},
      {"empty and non-empty", "(a*)", "baa", {{""}, {"aa"}, {""}}},
      {"case-sensitive", "A", "a", {}},
      {"text goes on past a NUL byte", "(c+)", std::string("a\0cc", 4), {{"cc"}}},
      {"session cookie", "PHPSESSID=([0-9a-z]+)", "x=1; PHPSESSID=abc123; y=2", {{"abc123"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KoL::get_regex_matches(c.pattern, c.text), c.expected) << c.name;
  }
  // `rfind` with start 0 returns 0 just when the text begins with the prefix. The rest is the
  // regex library's own wording and is not compared.
  EXPECT_EQ(internal_text_of([] { KoL::get_regex_matches("(", "x"); }).rfind(
                "Internal error: invalid regular expression (: ", 0),
            0u);
}

TEST(SessionId, Cases) {
  // An id is the MD5 of the cookie's value, not the value itself. Two session cookies give no id
  // at all, since neither can be preferred.
  const struct {
    const char* name;
    std::optional<std::string> cookie;
    std::optional<std::string> expected;
  } cases[] = {
      {"one cookie among others", "PHPSESSID=abc123; appserver=www1", KoL::get_md5("abc123")},
      {"upper-case value", "PHPSESSID=ABCDEF", std::nullopt},
      {"twice", "PHPSESSID=abc; PHPSESSID=def", std::nullopt},
      {"no such cookie", "other=1", std::nullopt},
      {"no cookie text", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KoL::get_sessid(c.cookie), c.expected) << c.name;

  // The id is what the pattern "PHPSESSID=([0-9a-z]+)" finds, when it finds exactly once.
  const std::string pattern = "PHPSESSID=([0-9a-z]+)";
  // Cookies at the edges of the pattern, with the expected id computed from `get_regex_matches`.
  // `PHPSESSID=ab-cd` matches as far as the hyphen and yields the digest of `ab`. In
  // `PHPSESSID=PHPSESSID=abc` the first name is followed by a capital and cannot match, so the
  // second counts alone, whereas `PHPSESSID=abcPHPSESSID=def` matches twice and yields nothing.
  for (const std::string& cookie : std::vector<std::string>
       {"PHPSESSID=ab-cd", "PHPSESSID=; PHPSESSID=abc", "PHPSESSID=PHPSESSID=abc", "xPHPSESSID=abc",
        "PHPSESSID=abcPHPSESSID=def", "PHPSESSID=", "phpsessid=abc", "PHPSESSID=a b",
        std::string("PHPSESSID=a\0bc", 14), std::string("a\0PHPSESSID=q9", 14), "PHPSESSID=Xy; PHPSESSID=z"}) {
    const auto matches = KoL::get_regex_matches(pattern, cookie);
    const std::optional<std::string> expected =
        matches.size() == 1 ? std::optional(KoL::get_md5(matches[0][0])) : std::nullopt;
    EXPECT_EQ(KoL::get_sessid(cookie), expected) << KoL::to_notation(cookie);
  }

  // Through a `RefType` the cookie is taken from its connection data; the result is that of
  // `get_sessid` on the same text.
  KoL::RefType ref;
  ref.otherstuff.connection.cookie = "PHPSESSID=0a9z";
  EXPECT_EQ(KoL::get_ref_sessid(ref), KoL::get_md5("0a9z"));
}

// The cookie pattern is compiled once and shared: threads matching at once each get their
// own session id.
TEST(SessionId, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        // The value differs for each thread and round (`v3x17` for thread 3, round 17), so a match
        // that picked up another thread's text would give a different digest and be counted.
        const std::string value = "v" + std::to_string(t) + "x" + std::to_string(i);
        if (KoL::get_sessid("a=1; PHPSESSID=" + value + "; b=2") != KoL::get_md5(value)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(UriParams, Cases) {
  using KoL::FormParams;
  // No question mark gives `nullopt`, while a bare one gives an empty list. Order and repeated
  // names are kept, and a field is split at its first `=`, so `k=v=w` has the value `v=w`.
  // Splitting comes before decoding: the `%26` in the last row becomes an `&` inside the value and
  // does not start a new field.
  const struct {
    const char* uri;
    std::optional<FormParams> expected;
  } cases[] = {
      {"/main.php", std::nullopt},
      {"/main.php?", FormParams{}},
      {"/x.php?a=1&b=x+y&a=%41", FormParams{{"a", "1"}, {"b", "x y"}, {"a", "A"}}},
      {"?flag&k=v=w", FormParams{{"flag", ""}, {"k", "v=w"}}},
      {"?n=%c3%A9%00", FormParams{{"n", std::string("\xc3\xa9\0", 3)}}},
      {"?a=1&&b", FormParams{{"a", "1"}, {"", ""}, {"b", ""}}},
      {"http://h/p?x=%2B+%26#frag", FormParams{{"x", "+ &"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KoL::get_uri_params(KoL::mkuri(c.uri)), c.expected) << c.uri;
  }
  EXPECT_THROW(KoL::mkuri("not a uri"), KoL::UriParseError);
  // Malformed escapes (refused by the URI parser) are kept as written by the form decoder.
  EXPECT_EQ(KoL::decode_form("a=%4&b=%zz1&c=%"),
            (FormParams{{"a", "%4"}, {"b", "%zz1"}, {"c", "%"}}));
  // An empty text has no fields, unlike the gap in `a=1&&b` above, which counts as one field with
  // an empty name and value.
  EXPECT_EQ(KoL::decode_form(""), FormParams{});
}

TEST(Autoload, ListsLuaFilesOnly) {
  TempDir tmp;
  // The working directory belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  const fs::path saved = fs::current_path();
  // Creates the folder that is searched and, inside it, a directory whose name merely contains
  // `.lua`.
  fs::create_directories(tmp.path() + "/scripts/custom-autoload/dir.lua.d");
  for (const char* name : {"a.lua", "b.LUA", "c.lua.txt", "d.lua", ".lua"}) {
    std::ofstream(tmp.path() + "/scripts/custom-autoload/" + name) << "";
  }
  // The script folder is looked up relative to the working directory.
  fs::current_path(tmp.path());
  std::vector<std::string> names = KoL::custom_autoload_script_files();
  // A directory is listed in no particular order. The suffix is matched in lower case and at the
  // end of the name, and a file called just `.lua` counts.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".lua", "a.lua", "d.lua"}));
  // A missing folder is an error, not an empty list.
  fs::remove_all(tmp.path() + "/scripts");
  EXPECT_THROW(KoL::custom_autoload_script_files(), fs::filesystem_error);
  // Leaves the temporary directory before `tmp` removes it at the end of the scope.
  fs::current_path(saved);
}

// ---------------------------------------------------------------------------------------
// Database helpers

using Opt = std::optional<std::string>;

// Takes the values out of the rows so that they can be compared. `value()` throws for floats and
// blobs, so this suits results made of integers, text and NULL.
std::vector<std::vector<Opt>> plain(const std::vector<KoL::DbRow>& rows) {
  std::vector<std::vector<Opt>> out;
  for (const auto& row : rows) {
    std::vector<Opt> values;
    for (const auto& value : row) values.push_back(value.value());
    out.push_back(values);
  }
  return out;
}

TEST(DbHelpers, RowsAsOptionalText) {
  Database::Database db = Database::open(":memory:");
  // The rows share one database and run in order: the INSERT needs the table created just before
  // it. Statements that return no rows give an empty list, and the largest 64-bit integer comes
  // back with all its digits.
  const struct {
    const char* sql;
    std::vector<std::vector<Opt>> expected;
  } cases[] = {
      {"SELECT 1", {{"1"}}},
      {"SELECT NULL", {{std::nullopt}}},
      {"SELECT -42, 'x', 0", {{"-42", "x", "0"}}},
      {"SELECT 9223372036854775807", {{"9223372036854775807"}}},
      {"SELECT 1 WHERE 0", {}},
      {"CREATE TABLE t (i INTEGER, s TEXT)", {}},
      {"INSERT INTO t VALUES (1, 'a')", {}},
      {"SELECT 1 UNION ALL SELECT 2", {{"1"}, {"2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(KoL::do_db_query(db, c.sql)), c.expected) << c.sql;
}

TEST(DbHelpers, ParametersAreBoundAsTextOrNull) {
  Database::Database db = Database::open(":memory:");
  KoL::do_db_exec(db, "CREATE TABLE t (i INTEGER, s TEXT, b)");
  // Holds a quote, a complete SQL statement and bytes that are not valid UTF-8. Since it is bound
  // and not pasted into the statement, it must come back unchanged with the table still there.
  const std::string bytes("\x01'; DROP TABLE t; --\xff");
  // Both `12`s are bound as text. SQLite's column affinity turns the first into an integer because
  // `i` is declared INTEGER; in the next row `x` cannot be converted and stays text.
  KoL::do_db_exec(db, "INSERT INTO t VALUES (?, ?, ?)", {"12", "12", std::nullopt});
  KoL::do_db_exec(db, "INSERT INTO t VALUES (?, ?, ?)", {"x", bytes, "y"});
  EXPECT_EQ(plain(KoL::do_db_query(db, "SELECT typeof(i), typeof(s), typeof(b), s FROM t")),
            (std::vector<std::vector<Opt>>{{"integer", "text", "null", "12"},
                                           {"text", "text", "text", bytes}}));
  EXPECT_EQ(plain(KoL::do_db_query(db, "SELECT count(*) FROM t WHERE s = ?", {bytes})),
            (std::vector<std::vector<Opt>>{{"1"}}));
}

// Fetching a row with a float or a blob succeeds, and so does reading its other columns. The
// failure comes when the unsupported value itself is asked for, which `do_db_exec` does not do.
TEST(DbHelpers, FloatAndBlobFailOnlyWhenUsed) {
  Database::Database db = Database::open(":memory:");
  for (const char* sql : {"SELECT 1.5, 'ok'", "SELECT x'00ff', 'ok'"}) {
    const std::vector<KoL::DbRow> rows = KoL::do_db_query(db, sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], Opt("ok"));
    EXPECT_EQ(internal_text_of([&] { (void)rows[0][0].value(); }),
              "Internal error: Unexpected database contents");
    EXPECT_NO_THROW(KoL::do_db_exec(db, sql));
  }
}

TEST(DbHelpers, FailurePrintsTwoLinesAndRethrows) {
  Database::Database db = Database::open(":memory:");
  KoL::ConsoleCapture console;
  const std::string sql = "SELECT * FROM missing";
  EXPECT_THROW(KoL::do_db_query(db, sql), Database::SQLiteError);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "db exception: user error (SQLite3 returned ErrorError while attempting to "
                "perform prepare \"SELECT * FROM missing\": no such table: missing)",
                "  for query: SELECT * FROM missing"}));

  KoL::do_db_exec(db, "CREATE TABLE u (x UNIQUE)");
  // This first insert succeeds and prints nothing, so the six lines counted below are two for each
  // of the three failures.
  KoL::do_db_exec(db, "INSERT INTO u VALUES (?)", {"1"});
  // The duplicate is noticed when the statement is executed, so the message names the step. The
  // statement after it has one placeholder for two values and already fails while the second is
  // bound.
  EXPECT_THROW(KoL::do_db_exec(db, "INSERT INTO u VALUES (?)", {"1"}), Database::SQLiteError);
  EXPECT_THROW(KoL::do_db_exec(db, "SELECT ?", {"1", "2"}), Database::SQLiteError);
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "db exception: user error (SQLite3 returned ErrorConstraint while "
                      "attempting to perform step.)");
  EXPECT_EQ(lines[4], "db exception: user error (SQLite3 returned ErrorRange while attempting "
                      "to perform bind text.)");
  EXPECT_EQ(lines[5], "  for query: SELECT ?");
}

TEST(DbHelpers, OpenDbCreatesDirectoryAndSetsFullfsync) {
  TempDir tmp;
  setenv("QUILLANE_DIRECTORY", (tmp.path() + "/base/").c_str(), 1);
  Database::Database db = KoL::open_db("sqlite3 chatlog", "chat-log.sqlite3");
  EXPECT_TRUE(fs::exists(tmp.path() + "/base/logs/chat/chat-log.sqlite3"));
  // The setting belongs to the connection and not to the file, so it has to be read through the
  // handle that `open_db` returned.
  EXPECT_EQ(plain(KoL::do_db_query(db, "PRAGMA fullfsync")),
            (std::vector<std::vector<Opt>>{{"1"}}));
  // The file name goes through the same check as in `get_file_path`, so a database cannot be
  // opened outside its folder.
  EXPECT_EQ(internal_text_of([] { KoL::open_db("state", "../escape.sqlite3"); }),
            "Internal error: Invalid file name: \"../escape.sqlite3\"");
}

// Permission bits including set-id and sticky, or 0 when the file cannot be examined, so a missing
// file fails a comparison with 0600 or 0700.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Under umask 022, with a base directory and folders an earlier run left 0755 and a state
// database (and its journal) left 0644: opening tightens them all, and a new database and
// the journal SQLite makes beside it are owner-only.
TEST(DbHelpers, OpenDbMakesTheDatabasesAndTheirFoldersPrivate) {
  TempDir tmp;
  const std::string base = tmp.path() + "/base";
  setenv("QUILLANE_DIRECTORY", (base + "/").c_str(), 1);
  // The empty entry is the base itself. The modes are set explicitly afterwards because those
  // given at creation depend on the umask in force.
  for (const char* dir : {"", "/state", "/logs", "/logs/raw", "/logs/chat"}) {
    fs::create_directories(base + dir);
    ::chmod((base + dir).c_str(), 0755);
  }
  const std::string state = base + "/state/character-X.state.sqlite3";
  for (const std::string& file : {state, state + "-journal"}) {
    std::ofstream(file).close();
    ::chmod(file.c_str(), 0644);
  }
  // With this umask a newly created file would normally be readable by others, so a mode of 0600
  // below has to come from `open_db`. The umask applies to the whole process and is put back
  // before the expectations.
  const mode_t saved = ::umask(022);
  {
    Database::Database db = KoL::open_db("state", "character-X.state.sqlite3");
  }
  // Every database folder is tightened, not only the one opened.
  EXPECT_EQ(mode_of(base + "/logs/chat"), 0700u);
  Database::Database log = KoL::open_db("sqlite3 log", "X-1.ascension-log.sqlite3");
  // The open transaction keeps the rollback journal on disk. `COMMIT` removes it, so its mode is
  // taken in between and compared later.
  KoL::do_db_exec(log, "BEGIN");
  KoL::do_db_exec(log, "CREATE TABLE t(x)");
  const std::string log_path = base + "/logs/raw/X-1.ascension-log.sqlite3";
  const mode_t journal_mode = mode_of(log_path + "-journal"); // exists while the write is open
  KoL::do_db_exec(log, "COMMIT");
  ::umask(saved);

  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(base + "/state"), 0700u);
  EXPECT_EQ(mode_of(base + "/logs"), 0700u);
  EXPECT_EQ(mode_of(base + "/logs/raw"), 0700u);
  EXPECT_EQ(mode_of(state), 0600u);
  EXPECT_EQ(mode_of(state + "-journal"), 0600u);
  EXPECT_EQ(mode_of(log_path), 0600u);
  EXPECT_EQ(journal_mode, 0600u);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// bytes are in the file when the function returns.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A state database of some 100 KiB with a table of rows.
std::string make_filled_database(const std::string& path) {
  {
    // The inner scope closes the database before the file is read back, so the returned bytes are
    // a complete database.
    Database::Database db = Database::open(path);
    KoL::do_db_exec(db, "CREATE TABLE kv(name TEXT PRIMARY KEY, value TEXT)");
    // One transaction around the 1000 inserts saves a separate commit for each. The values alone
    // come to 100,000 bytes, which leaves plenty of file beyond the first 8 KiB for the damage
    // cases.
    KoL::do_db_exec(db, "BEGIN");
    for (int n = 0; n < 1000; ++n)
      KoL::do_db_exec(db, "INSERT INTO kv VALUES(?, ?)", {std::to_string(n), std::string(100, 'a' + n % 26)});
    KoL::do_db_exec(db, "COMMIT");
  }
  return read_file(path);
}

// Overwrites the bytes from `from` up to but not including `to`, or the end of the text if that
// comes first. The sequence starts from a fixed state, so the damage is the same in each run; the
// unsigned arithmetic wraps by definition.
std::string scrambled(std::string bytes, size_t from, size_t to) {
  unsigned state = 12345;
  for (size_t i = from; i < std::min(to, bytes.size()); ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 16);
  }
  return bytes;
}

// One kind of damage with the probe used to look for it. `damage` is a plain function pointer, so
// the lambdas in the table cannot capture anything.
struct DamageCase {
  const char* name;
  std::string (*damage)(const std::string& good);
  KoL::DamageProbe probe;
  // Whether the open must notice the damage. If false, the file has to stay where it is, with
  // nothing printed.
  bool found_at_open;
};

// A damaged database is moved aside (same folder, a time suffix, bytes untouched), one line
// names both paths, and a fresh database takes its place, prepared like a new one.
TEST(DbHelpers, ADamagedDatabaseIsSetAsideAndAFreshOneOpened) {
  // SQLite's header is the first 100 bytes of the file, so scrambling them is noticed even by the
  // schema probe. Damage from 8192 on leaves the header and the start of the schema table intact,
  // which is why the last two rows differ in their result although their bytes are the same.
  const DamageCase cases[] = {
      {"half its length", [](const std::string& good) { return good.substr(0, good.size() / 2); },
       KoL::DamageProbe::Thorough, true},
      {"a random header", [](const std::string& good) { return scrambled(good, 0, 100); },
       KoL::DamageProbe::Schema, true},
      {"random bytes from 8 KiB", [](const std::string& good) { return scrambled(good, 8192, good.size()); },
       KoL::DamageProbe::Thorough, true},
      // The logs' cheap probe reads the schema only; such damage is found when written.
      {"random bytes from 8 KiB, schema probe",
       [](const std::string& good) { return scrambled(good, 8192, good.size()); }, KoL::DamageProbe::Schema, false},
  };
  for (const DamageCase& c : cases) {
    TempDir tmp;
    setenv("QUILLANE_DIRECTORY", (tmp.path() + "/").c_str(), 1);
    fs::create_directories(tmp.path() + "/state");
    const std::string path = tmp.path() + "/state/character-X.state.sqlite3";
    // The good database is built at the real path first and then overwritten with its damaged
    // copy, which is kept to compare with the file set aside.
    const std::string damaged = c.damage(make_filled_database(path));
    write_file(path, damaged);
    write_file(path + "-journal", ""); // goes along with it
    int prepared = 0;
    KoL::ConsoleCapture console;
    // The callback stands for a caller's own table setup. It runs on the database that is handed
    // back, so `mine` can be queried below.
    Database::Database db = KoL::open_db_replacing_damaged(
        "state", "character-X.state.sqlite3",
        [&](Database::Database& fresh) {
          ++prepared;
          KoL::do_db_exec(fresh, "CREATE TABLE IF NOT EXISTS mine(x)");
        },
        c.probe);
    std::vector<std::string> asides;
    for (const auto& entry : fs::directory_iterator(tmp.path() + "/state")) {
      const std::string file = entry.path().filename().string();
      if (file.find(".damaged-") != std::string::npos) asides.push_back(file);
    }
    // A name sorts before the same name with something appended, so after sorting the database
    // comes first and its journal second.
    std::sort(asides.begin(), asides.end());
    const std::vector<std::string> lines = console.lines();
    if (!c.found_at_open) {
      EXPECT_TRUE(asides.empty()) << c.name;
      EXPECT_TRUE(lines.empty()) << c.name << ::testing::PrintToString(lines);
      continue;
    }
    ASSERT_EQ(asides.size(), 2u) << c.name << ::testing::PrintToString(asides);
    const std::string aside = tmp.path() + "/state/" + asides[0];
    EXPECT_EQ(asides[1], asides[0] + "-journal") << c.name;
    EXPECT_EQ(read_file(aside), damaged) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name << ::testing::PrintToString(lines);
    // The comparison stops after `returned Error` because the error SQLite reports depends on the
    // kind of damage.
    EXPECT_EQ(lines[0].rfind("WARNING: The database \"" + path + "\" is damaged (SQLite3 returned Error", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("; it was moved to \"" + aside + "\" and a fresh one is used in its place."),
              std::string::npos)
        << lines[0];
    // The table exists and is empty, so the fresh database was prepared as a new one would be.
    EXPECT_EQ(plain(KoL::do_db_query(db, "SELECT count(*) FROM mine")), (std::vector<std::vector<Opt>>{{"0"}}));
    // The old journal must not stay behind: SQLite finds a journal by the database's name and
    // could take it for the fresh file's own.
    EXPECT_FALSE(fs::exists(path + "-journal")) << c.name;
  }
}

// The suffix never overwrites: a name already taken (by an earlier damaged file or its
// journal) gets "-2", "-3", ...
TEST(DbHelpers, SettingAsideNeverOverwritesAnEarlierDamagedFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "/x.sqlite3";
  std::vector<std::string> asides;
  // Each pass puts a new file at the same path and sets it aside again. The first gets the plain
  // suffix, the second `-2` and the third `-3`; there is no `-1`.
  for (int n = 0; n < 3; ++n) {
    write_file(path, "damaged " + std::to_string(n));
    KoL::ConsoleCapture console;
    asides.push_back(KoL::set_aside_damaged_database(path, "test"));
  }
  EXPECT_EQ(asides[1], asides[0] + "-2");
  EXPECT_EQ(asides[2], asides[0] + "-3");
  // Reading all three back shows that each name still holds the content of its own pass.
  for (int n = 0; n < 3; ++n) EXPECT_EQ(read_file(asides[n]), "damaged " + std::to_string(n));
  EXPECT_FALSE(fs::exists(path));
}

} // namespace
