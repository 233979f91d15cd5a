// Text logs: the line formats, the UTC clock text, timed sections and their nesting marks,
// timed steps, the HTTP line on the HTTP queue, the discard queue of chat paths, and the
// masking of password fields in files-downloaded.txt.
#include "charstate/Logging.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using CharState::log_timed_action;

// ---------------------------------------------------------------------------------------
// Pure texts

struct LineCase {
  // Passed to SCOPED_TRACE, so a failing row is named in the test output; without it, failures
  // from the shared loop would be hard to tell apart.
  const char* name;
  std::string got;
  std::string expected;
};

// The clock is padded on the right to 35 characters, here 25 + 10. The number fields differ in
// width: a closing line uses 7 characters, so 12.34 becomes "   12.3" and 123456.78 overflows to
// the 8 characters of "123456.8", while lua and http lines use 8, so 5.0 becomes "     5.0".
TEST(LoggingFormats, LineTexts) {
  const std::string clock = "2024-01-02 03:04:05.5 UTC"; // 25 characters
  const std::string pad(10, ' ');
  // Five characters more than the clock field holds, so this row shows that padding is a minimum
  // width and never cuts the text.
  const std::string long_clock(40, 'c');
  const LineCase cases[] = {
      {"opening line, no section open", CharState::timed_open_line(clock, "", "run handler for: /x"),
       "  [" + clock + pad + " >] run handler for: /x"},
      {"opening line inside two sections", CharState::timed_open_line(clock, "::", "L"),
       "  [" + clock + pad + " ::>] L"},
      {"closing line", CharState::timed_close_line(clock, ":", "L", 12.34),
       "  [" + clock + pad + " :<] L (   12.3ms)"},
      {"closing line wider than its field", CharState::timed_close_line(clock, "", "L", 123456.78),
       "  [" + clock + pad + " <] L (123456.8ms)"},
      {"clock longer than 35 is written whole", CharState::timed_open_line(long_clock, "", "L"),
       "  [" + long_clock + " >] L"},
      {"lua line", CharState::lua_log_line(5.0, "loading"), "[     5.0ms] loading"},
      {"lua line, negative", CharState::lua_log_line(-1.25, "t"), "[    -1.2ms] t"},
      {"http line", CharState::http_log_line(clock, "s", 1234.56, "http://game/main.php"),
       "[" + clock + pad + "] s [  1234.6ms] http://game/main.php"},
      {"label line", CharState::label_line("request", "/main.php?x=1"), "request: /main.php?x=1"},
      {"download line", CharState::download_line("\"proxy:/a\"", "Nothing"), "\"proxy:/a\"  Nothing"},
      {"marks", CharState::timing_marks(3), ":::"},
      {"no marks", CharState::timing_marks(0), ""},
  };
  // The texts in got were computed while the table was built; this loop only compares them, and
  // EXPECT_EQ lets the later rows run after a mismatch.
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

// The lines the text-log thread builds in place are the same texts, with the label, text
// or URL masked and the clock given as a time.
TEST(LoggingFormats, LinesBuiltInPlaceMatchTheirTexts) {
  using namespace std::chrono;
  // The extra 500 ms makes the clock text carry a fraction (".5"), so the in-place builders must
  // format the fraction and still pad to the same width as the text functions.
  const KoL::TimePoint when = KoL::TimePoint(seconds(1704164645) + milliseconds(500));
  const std::string clock = CharState::utc_clock_text(when);
  const std::string secret = "/inv_use.php?pwd=0123abcd&which=3";
  // The expected text comes from the masking function itself, so this test proves that the
  // builders agree with it, not which fields it hides. The literal masked texts are checked in
  // EveryTextLogMasksSecretsInUrlsLabelsAndForms.
  const std::string masked = KoL::mask_logged_text(secret);
  // Takes any callable that appends to a string. The seeded prefix makes a builder that assigns or
  // clears its buffer fail every row.
  auto built = [](auto append) {
    std::string out = "kept|"; // appended to, never replaced
    append(out);
    return out;
  };
  // The two sides get different inputs for one line. The builder receives a time, a depth and the
  // raw text, while the text function receives the finished clock, the marks and the masked text.
  // Depth 2 must therefore come out as "::" and depth 0 as no marks.
  const LineCase cases[] = {
      {"opening line", built([&](std::string& o) { KoL::append_timed_open_line(o, when, 2, secret); }),
       "kept|" + CharState::timed_open_line(clock, "::", masked)},
      {"opening line at depth 0", built([&](std::string& o) { KoL::append_timed_open_line(o, when, 0, "L"); }),
       "kept|" + CharState::timed_open_line(clock, "", "L")},
      {"closing line", built([&](std::string& o) { KoL::append_timed_close_line(o, when, 1, secret, 12.34); }),
       "kept|" + CharState::timed_close_line(clock, ":", masked, 12.34)},
      {"lua line", built([&](std::string& o) { KoL::append_lua_log_line(o, -1.25, secret); }),
       "kept|" + CharState::lua_log_line(-1.25, masked)},
      {"http line", built([&](std::string& o) { KoL::append_http_log_line(o, when, "s", 1234.56, secret); }),
       "kept|" + CharState::http_log_line(clock, "s", 1234.56, masked)},
      {"whole-second clock", built([&](std::string& o) { KoL::append_utc_clock_text(o, KoL::TimePoint(seconds(1))); }),
       "kept|1970-01-01 00:00:01 UTC"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
}

// The milliseconds field is printf's "%8.1f", digit for digit, rounding ties included.
TEST(LoggingFormats, MillisecondsAsPrintfWritesThem) {
  const double values[] = {0.0, -0.0, 0.05, 0.15, 0.25, 0.35, 1.25, 2.5e-7, -0.04, -0.05, 9.95, 99999.95,
                           123456789.25, 1e20, 1.7976931348623157e308, -1.5, 0.949999, 0.95,
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
  for (const double v : values) {
    char expected[512];
    std::snprintf(expected, sizeof expected, "[%8.1fms] x", v);
    EXPECT_EQ(CharState::lua_log_line(v, "x"), expected) << v;
  }
  // A sweep of the values timings take, ties and near-ties among them.
  int differing = 0;
  for (long i = -200000; i <= 2000000; i += 61) {
    for (const double v : {i / 1000.0, i / 100.0 + 0.05, i * 0.0123456789, i * 97.53}) {
      char expected[512];
      std::snprintf(expected, sizeof expected, "[%8.1fms] x", v);
      if (CharState::lua_log_line(v, "x") != expected && ++differing <= 5) ADD_FAILURE() << v << ": " << expected;
    }
  }
  EXPECT_EQ(differing, 0);
}

TEST(LoggingFormats, UtcClockText) {
  using namespace std::chrono;
  const KoL::TimePoint whole = KoL::TimePoint(seconds(1704164645)); // 2024-01-02 03:04:05
  EXPECT_EQ(CharState::utc_clock_text(whole), "2024-01-02 03:04:05 UTC");
  // Trailing zeros of the fraction are dropped, so 500000 microseconds show as ".5", and a whole
  // second shows no point at all.
  EXPECT_EQ(CharState::utc_clock_text(whole + milliseconds(500)), "2024-01-02 03:04:05.5 UTC");
  EXPECT_EQ(CharState::utc_clock_text(whole + microseconds(123456)), "2024-01-02 03:04:05.123456 UTC");
  // Zeros in front must stay: 120 microseconds are 000120, which loses only its last zero and
  // becomes ".00012". Dropping the leading ones would read as 0.12 s.
  EXPECT_EQ(CharState::utc_clock_text(whole + microseconds(120)), "2024-01-02 03:04:05.00012 UTC");
  // Below the microsecond nothing is shown; the text never exceeds 30 characters.
  const std::string fine = CharState::utc_clock_text(whole + nanoseconds(999999999));
  // The fraction is cut, not rounded. Rounding 999999999 ns up would carry into the next second
  // and show 03:04:06.
  EXPECT_EQ(fine, "2024-01-02 03:04:05.999999 UTC");
  // 19 characters of date and time, 7 for the point and six digits, and 4 for " UTC". This is why
  // a clock text fits the 35-character field of the log lines.
  EXPECT_EQ(fine.size(), 30u);
  EXPECT_EQ(CharState::utc_clock_text(KoL::TimePoint(microseconds(1))), "1970-01-01 00:00:00.000001 UTC");
  // The date and time of a second are kept between calls: moving to another second, and
  // back, changes them.
  EXPECT_EQ(CharState::utc_clock_text(whole + seconds(1) + milliseconds(250)), "2024-01-02 03:04:06.25 UTC");
  EXPECT_EQ(CharState::utc_clock_text(whole - seconds(1)), "2024-01-02 03:04:04 UTC");
  // 2024 is a leap year, so 365 days after January 2 is January 1 of the next year. The date part
  // must be worked out again, not just the time of day.
  EXPECT_EQ(CharState::utc_clock_text(whole + hours(24 * 365)), "2025-01-01 03:04:05 UTC");
  EXPECT_EQ(CharState::utc_clock_text(whole), "2024-01-02 03:04:05 UTC");
}

TEST(LoggingFormats, ElapsedMilliseconds) {
  const KoL::TimePoint t0 = KoL::Clock::now();
  EXPECT_DOUBLE_EQ(CharState::elapsed_ms(t0, t0 + std::chrono::microseconds(1500)), 1.5);
  // The result is signed: with the later time first it is negative and is not clamped to zero.
  EXPECT_DOUBLE_EQ(CharState::elapsed_ms(t0 + 2ms, t0), -2.0);
}

struct FormCase {
  const char* name;
  // An absent form and a form without fields are different values and must stay apart in the log,
  // as "Nothing" and "Just []".
  std::optional<KoL::FormParams> form;
  std::string expected;
};

// The mask is eight asterisks whatever the length of the value, "s" and "hunter2" alike, so the
// log does not give the length away. An empty value is left empty, which shows that nothing was
// entered.
TEST(LoggingFormats, FormNotationMasksPasswordFields) {
  const FormCase cases[] = {
      {"absent", std::nullopt, "Nothing"},
      {"empty", KoL::FormParams{}, "Just []"},
      {"two fields", KoL::FormParams{{"a", "1"}, {"b", "x y"}}, "Just [(\"a\",\"1\"),(\"b\",\"x y\")]"},
      {"password masked", KoL::FormParams{{"loginname", "me"}, {"password", "hunter2"}},
       "Just [(\"loginname\",\"me\"),(\"password\",\"********\")]"},
      {"any case, anywhere in the name", KoL::FormParams{{"oldPASSword", "s"}, {"secretpass", "t"}},
       "Just [(\"oldPASSword\",\"********\"),(\"secretpass\",\"********\")]"},
      {"empty password stays empty", KoL::FormParams{{"password", ""}}, "Just [(\"password\",\"\")]"},
      {"escapes", KoL::FormParams{{"q", "a\"b\\c\n"}}, "Just [(\"q\",\"a\\\"b\\\\c\\n\")]"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CharState::form_notation(c.form), c.expected);
  }
  // The names masked in the table above all contain the letters "pass" in some case. "pas" is one
  // letter short, and in "bypas s" a space breaks the run, so neither counts.
  EXPECT_FALSE(CharState::is_password_field("pas"));
  EXPECT_FALSE(CharState::is_password_field("bypas s"));
}

// ---------------------------------------------------------------------------------------
// Writers, with the queues read by the test itself

using testsupport::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  // getline consumes the newline, so a final newline adds no empty entry, a last line without one
  // is still returned, and empty text gives an empty list.
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// A request context whose queues the test runs by hand.
struct Fixture {
  // Declared first and so destroyed last: the queues and the log files held by ref are released
  // before the directory they live in.
  TempDir dir{"quillane-logging"};
  KoL::LogChannelRef textlog = std::make_shared<KoL::LogChannel>();
  KoL::LogChannelRef discard = std::make_shared<KoL::LogChannel>();
  KoL::RefType ref;

  // Only the general log channel depends on chat_path. The HTTP channel is always the text-log
  // queue, which is how a chat request can lose its timing lines and still leave an HTTP line.
  explicit Fixture(bool chat_path = false) {
    ref.logstuff.logchan = chat_path ? discard : textlog;
    ref.logstuff.httplogchan = textlog;
    ref.globalstuff.timing_depth = KoL::make_counter(0);
    ref.globalstuff.files_downloaded_log = std::make_shared<KoL::AppendFile>(dir.file("files-downloaded.txt"));
    ref.globalstuff.timing_log = std::make_shared<KoL::AppendFile>(dir.file("timing-log.txt"));
    ref.globalstuff.lua_log = std::make_shared<KoL::AppendFile>(dir.file("lua-log.txt"));
    ref.globalstuff.http_log = std::make_shared<KoL::AppendFile>(dir.file("http-log.txt"));
    ref.otherstuff.connection.logtag = chat_path ? "w" : "s";
  }

  // Runs what the text-log thread would run; drops the discard queue.
  void run_queues() {
    while (auto action = textlog->try_read()) (*action)();
    // Reads each action and lets it go without calling it, so a dropped line never reaches a file.
    while (discard->try_read()) {
    }
  }
  // Drains both queues before reading, because a writer has only queued its line until then. Queue
  // sizes must therefore be checked before the first call. It returns the whole file each time,
  // including lines seen by an earlier call.
  std::vector<std::string> lines(const std::string& name) {
    run_queues();
    return lines_of(testsupport::read_file_or_empty(dir.file(name)));
  }
};

// The part of a timing line after the 35-character clock field.
std::string after_clock(const std::string& line) { return line.size() > 38 ? line.substr(38) : line; }

TEST(LoggingWriters, DownloadAndLabelLines) {
  Fixture f;
  // The two argument types are written differently: a string appears quoted and escaped, a parsed
  // URI appears bare. log_line below keeps the same distinction, and an integer is bare as well.
  CharState::log_download(f.ref, std::string("proxy:/login.php"),
                          KoL::FormParams{{"loginname", "me"}, {"password", "secret"}});
  CharState::log_download(f.ref, KoL::Uri::parse("/main.php?x=1"), std::nullopt);
  CharState::log_line(f.ref, "request", KoL::Uri::parse("/main.php"));
  CharState::log_line(f.ref, "label", std::string("a\"b"));
  CharState::log_line(f.ref, "count", int64_t{-3});
  EXPECT_EQ(f.lines("files-downloaded.txt"),
            (std::vector<std::string>{
                "\"proxy:/login.php\"  Just [(\"loginname\",\"me\"),(\"password\",\"********\")]",
                "/main.php?x=1  Nothing"}));
  EXPECT_EQ(f.lines("timing-log.txt"),
            (std::vector<std::string>{"request: /main.php", "label: \"a\\\"b\"", "count: -3"}));
  EXPECT_EQ(testsupport::read_file_or_empty(f.dir.file("files-downloaded.txt")).find("secret"), std::string::npos);
}

// Every text log masks secret query fields and the form token, whatever writer the line
// comes from; nothing of the secrets reaches any of the four files.
TEST(LoggingWriters, EveryTextLogMasksSecretsInUrlsLabelsAndForms) {
  Fixture f;
  // Two secret fields with a harmless one between them, so masking must go on past the first hit
  // and must leave which=3 readable.
  const std::string url = "/inv_use.php?pwd=0123abcd&which=3&newpassword=hunter2";
  const std::string masked = "/inv_use.php?pwd=********&which=3&newpassword=********";
  CharState::log_download(f.ref, "proxy:" + url, KoL::FormParams{{"pwd", "0123abcd"}, {"a", "1"}});
  CharState::log_download(f.ref, KoL::Uri::parse(url), std::nullopt);
  CharState::log_line(f.ref, "request", KoL::Uri::parse(url));
  log_timed_action(f.ref, "fetchpage: " + url, [] {});
  CharState::log_time_line(f.ref, "submit page: " + url, [] {});
  CharState::log_http_request(f.ref, url, KoL::Clock::now(), KoL::Clock::now());

  EXPECT_EQ(f.lines("files-downloaded.txt"),
            (std::vector<std::string>{"\"proxy:" + masked + "\"  Just [(\"pwd\",\"********\"),(\"a\",\"1\")]",
                                      masked + "  Nothing"}));
  const auto timing = f.lines("timing-log.txt");
  // One request line plus the opening and closing lines of the timed section. The downloads, the
  // timed step and the HTTP request go to their own files.
  ASSERT_EQ(timing.size(), 3u);
  EXPECT_EQ(timing[0], "request: " + masked);
  EXPECT_EQ(after_clock(timing[1]), " >] fetchpage: " + masked);
  // The duration varies from run to run, so the line is compared only up to its bracket: 4
  // characters for " <] ", 11 for "fetchpage: " and 2 for " (" make 17 besides the URL.
  EXPECT_EQ(after_clock(timing[2]).substr(0, 17 + masked.size()), " <] fetchpage: " + masked + " (");
  const auto lua = f.lines("lua-log.txt");
  ASSERT_EQ(lua.size(), 1u);
  EXPECT_EQ(lua[0].substr(lua[0].find("] ") + 2), "submit page: " + masked);
  const auto http = f.lines("http-log.txt");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].substr(http[0].size() - masked.size() - 1), " " + masked);
  // Searches the full files, which also covers the parts skipped by the substr checks above. The
  // queues were drained by then, so no line is still waiting.
  for (const char* name : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"}) {
    const std::string text = testsupport::read_file_or_empty(f.dir.file(name));
    EXPECT_EQ(text.find("0123abcd"), std::string::npos) << name;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << name;
  }
}

TEST(LoggingWriters, TimedSectionsNestAndCloseWithTheirMarks) {
  Fixture f;
  const int result = log_timed_action(f.ref, "outer", [&] {
    EXPECT_EQ(f.ref.globalstuff.timing_depth->load(), 1);
    // This body returns nothing while the outer one returns an int, so log_timed_action has to
    // handle both. The depth is already raised when the body runs.
    log_timed_action(f.ref, "inner", [&] { EXPECT_EQ(f.ref.globalstuff.timing_depth->load(), 2); });
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(f.ref.globalstuff.timing_depth->load(), 0);
  const auto lines = f.lines("timing-log.txt");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 3), "  [");
  EXPECT_EQ(after_clock(lines[0]), " >] outer");
  // The marks count the sections that were open before this one, so the inner section shows one
  // mark although the depth inside its body is 2. Its closing line repeats the same single mark.
  EXPECT_EQ(after_clock(lines[1]), " :>] inner");
  EXPECT_EQ(after_clock(lines[2]).substr(0, 11), " :<] inner ");
  EXPECT_EQ(after_clock(lines[3]).substr(0, 11), " <] outer (");
  EXPECT_EQ(lines[3].substr(lines[3].size() - 3), "ms)");
}

TEST(LoggingWriters, FailingTimedSectionReportsRestoresDepthAndWritesNoClosingLine) {
  Fixture f;
  KoL::ConsoleCapture console;
  f.ref.globalstuff.timing_depth->store(1); // another thread's section is open
  EXPECT_THROW(log_timed_action(f.ref, "fetchpage: /x",
                                [&]() -> int { throw KoL::QuillaneException::not_logged_in(); }),
               KoL::QuillaneException);
  // Back to 1, not 0: the section undoes its own step on the shared counter and must not reset it,
  // or sections open on other threads would lose their marks.
  EXPECT_EQ(f.ref.globalstuff.timing_depth->load(), 1);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"log:fetchpage: /x exception: Not logged in"});
  const auto lines = f.lines("timing-log.txt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_clock(lines[0]), " :>] fetchpage: /x");

  // A later section shows the same marks as before the failure.
  log_timed_action(f.ref, "next", [] {});
  const auto more = f.lines("timing-log.txt");
  // The file still holds the opening line of the failed section, so the new section's opening and
  // closing lines are numbers two and three.
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(after_clock(more[1]), " :>] next");
}

// A section split over two threads: opened on one, finished on another, with the marks of
// its start; a failing finish and a section dropped unfinished lower the depth once and
// write no closing line.
TEST(LoggingWriters, SplitTimedSectionOpensNowAndEndsWhereItIsFinished) {
  enum class End { finished, failed, dropped };
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> lines;
    std::vector<std::string> console;
  };
  const Case cases[] = {
      {"finished", End::finished, {" >] fetchpage: /x", " :>] meanwhile", " :<] meanwhile (", " <] fetchpage: /x ("}, {}},
      {"failed", End::failed, {" >] fetchpage: /x", " :>] meanwhile", " :<] meanwhile ("},
       {"log:fetchpage: /x exception: Not logged in"}},
      {"dropped", End::dropped, {" >] fetchpage: /x", " :>] meanwhile", " :<] meanwhile ("}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    KoL::ConsoleCapture console;
    auto section = std::make_unique<CharState::SplitTimedSection>(f.ref, "fetchpage: /x");
    log_timed_action(f.ref, "meanwhile", [] {});
    std::thread other([&] {
      if (c.end == End::finished) EXPECT_EQ(section->finish([] { return 7; }), 7);
      if (c.end == End::failed)
        EXPECT_THROW(section->finish([]() -> int { throw KoL::QuillaneException::not_logged_in(); }),
                     KoL::QuillaneException);
      section.reset();
    });
    other.join();
    EXPECT_EQ(f.ref.globalstuff.timing_depth->load(), 0);
    EXPECT_EQ(console.lines(), c.console);
    std::vector<std::string> lines;
    for (const std::string& line : f.lines("timing-log.txt")) {
      const std::string rest = after_clock(line);
      lines.push_back(rest.find(" (") == std::string::npos ? rest : rest.substr(0, rest.find(" (") + 2));
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(LoggingWriters, TimedStepWritesTheLuaLineOnlyOnSuccess) {
  Fixture f;
  KoL::ConsoleCapture console;
  EXPECT_EQ(CharState::log_time_line(f.ref, "run script", [] { return std::string("ok"); }), "ok");
  EXPECT_THROW(CharState::log_time_line(f.ref, "failing", []() { throw std::runtime_error("x"); }),
               std::runtime_error);
  const auto lines = f.lines("lua-log.txt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  // Skips the bracket and the 8-character number, whose digits depend on the run.
  EXPECT_EQ(lines[0].substr(9), "ms] run script");
  // Unlike a timed section, a failing timed step reports nothing on the console; the caller learns
  // of it only through the exception.
  EXPECT_TRUE(console.lines().empty());
}

TEST(LoggingWriters, HttpActionReportsAndRethrowsWithoutLogging) {
  Fixture f;
  KoL::ConsoleCapture console;
  EXPECT_EQ(CharState::log_http_action(f.ref, "HTTP head", [] { return 3; }), 3);
  EXPECT_THROW(CharState::log_http_action(f.ref, "HTTP reading: /a", []() -> int {
                 throw KoL::QuillaneException::network("reset");
               }),
               KoL::QuillaneException);
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"log_http:HTTP reading: /a exception: Network error: reset"});
  // Looks at the queue itself without draining it: neither the success nor the failure may leave
  // an action behind.
  EXPECT_EQ(f.textlog->size(), 0u);
  EXPECT_EQ(f.ref.globalstuff.timing_depth->load(), 0);
}

TEST(LoggingWriters, ChatPathsDropTheirLinesButKeepHttpLines) {
  Fixture f(/*chat_path=*/true);
  const KoL::TimePoint start = KoL::Clock::now();
  CharState::log_download(f.ref, std::string("proxy:/newchatmessages.php"), std::nullopt);
  CharState::log_line(f.ref, "request", KoL::Uri::parse("/newchatmessages.php"));
  // The depth is counted on chat paths too, even though the section's lines are thrown away.
  log_timed_action(f.ref, "chat", [&] { EXPECT_EQ(f.ref.globalstuff.timing_depth->load(), 1); });
  CharState::log_http_request(f.ref, "http://game/newchatmessages.php", start, start + 1500us);
  // The download line, the request line, and the opening and closing lines of the section. Both
  // sizes must be read before lines(), which empties the queues.
  EXPECT_EQ(f.discard->size(), 4u);
  EXPECT_EQ(f.textlog->size(), 1u);
  EXPECT_TRUE(f.lines("timing-log.txt").empty());
  EXPECT_TRUE(f.lines("files-downloaded.txt").empty());
  const auto http = f.lines("http-log.txt");
  ASSERT_EQ(http.size(), 1u);
  // 36 characters are the bracket and the clock field. After them come the tag set by the fixture
  // for chat paths and the duration, where 1500 microseconds show as 1.5 ms.
  EXPECT_EQ(http[0].substr(36), "] w [     1.5ms] http://game/newchatmessages.php");
  const std::string clock_field = http[0].substr(1, 35);
  EXPECT_NE(clock_field.find(" UTC"), std::string::npos);
}

TEST(LoggingWriters, WriteInfoLogAndQueueLogAction) {
  Fixture f;
  CharState::write_info_log(f.ref, f.ref.globalstuff.lua_log, "one");
  int ran = 0;
  // ran is captured by reference, so the action has to run while this test is still active. It
  // does so in the lines() call below, not here.
  CharState::queue_log_action(f.ref, [&ran] { ++ran; });
  EXPECT_EQ(f.lines("lua-log.txt"), std::vector<std::string>{"one"});
  EXPECT_EQ(ran, 1);
}

} // namespace
