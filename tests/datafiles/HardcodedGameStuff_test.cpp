// Data-file updater: UTC stamp texts and their reading, ages, the due/attempt decisions by
// stamp content, the attempt's failure paths, and the downloads and a whole update against
// the game-server double serving a small fixture tree.
#include "datafiles/HardcodedGameStuff.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "support/FakeGame.hpp"

#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono;
using DataFiles::DataFileStamp;
using DataFiles::UtcTime;
using Lines = std::vector<std::string>;

namespace {

// Converts the day to nanoseconds before adding the time of day, so fractions survive. A signed
// 64-bit nanosecond count ends in the year 2262, so later dates cannot be built this way.
UtcTime at(sys_days day, nanoseconds since_midnight = {}) {
  return UtcTime{sys_time<nanoseconds>(day) + since_midnight};
}

// The fixed "now" of the tests. Ages are offsets from it, so no result depends on the real clock.
const UtcTime t0 = at(2013y / April / 5, hours{6} + minutes{7} + seconds{8});

// ---------------------------------------------------------------------------------------
// Times, stamps, ages

TEST(UtcTimeText, WrittenForms) {
  struct Row {
    UtcTime time;
    const char* text;
  };
  // The fraction is written without trailing zeros and left out when it is zero: 250 ms gives
  // ".25", one nanosecond gives nine digits. The last row is half a second before 1970, a negative
  // count. It must be rounded down to the earlier second, giving 23:59:59 plus .5, and not towards
  // zero.
  const Row rows[] = {
      {t0, "2013-04-05 06:07:08 UTC"},
      {UtcTime{t0.instant + milliseconds{250}}, "2013-04-05 06:07:08.25 UTC"},
      {UtcTime{t0.instant + nanoseconds{1}}, "2013-04-05 06:07:08.000000001 UTC"},
      {at(1970y / January / 1), "1970-01-01 00:00:00 UTC"},
      {at(1969y / December / 31, hours{23} + minutes{59} + seconds{59} + milliseconds{500}),
       "1969-12-31 23:59:59.5 UTC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(DataFiles::format_utc_time(row.time), row.text);
    // The reader takes the time from the front of a text and also returns how many characters it
    // used. That lets the stamp reader go on behind it. Here the count must equal the whole text,
    // including " UTC".
    const auto back = DataFiles::read_utc_time_prefix(row.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, row.time);
    EXPECT_EQ(back->second, std::string_view(row.text).size());
  }
}

TEST(UtcTimeText, RefusedForms) {
  // Covers a missing or different zone, fields out of range, a day that February does not have, a
  // dot without digits, wrong digit counts and a doubled space. The year 9999 is well formed but
  // does not fit into 64-bit nanoseconds, so it must be refused and not wrap around to another
  // date.
  for (const char* text : {"", "2013-04-05 06:07:08", "2013-04-05 06:07:08 GMT", "2013-13-05 06:07:08 UTC",
                           "2013-02-30 06:07:08 UTC", "2013-04-05 24:00:00 UTC", "2013-04-05 06:60:08 UTC",
                           "2013-04-05 06:07:08. UTC", "13-04-05 06:07:08 UTC", "2013-4-05 06:07:08 UTC",
                           "2013-04-05  06:07:08 UTC", "9999-01-01 00:00:00 UTC"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DataFiles::read_utc_time_prefix(text));
  }
}

TEST(DataFileStampText, WrittenAndRead) {
  // The half second makes sure that the fraction survives writing and reading inside a stamp, not
  // just for a bare time.
  const DataFileStamp stamp{"quillane/1.2", UtcTime{t0.instant + milliseconds{500}}};
  const std::string text = "(\"quillane/1.2\",2013-04-05 06:07:08.5 UTC)";
  EXPECT_EQ(KoL::to_notation(stamp), text);
  struct Row {
    std::string text;
    bool reads;
  };
  // The reading is lenient in some places and strict in others. Spaces before and between the
  // parts and extra parentheses are accepted, and so is one line feed at the end. A trailing
  // space, a second line feed or more text is refused. "failed" and the empty text are no stamps,
  // which the updater relies on.
  const Row rows[] = {
      {text, true},
      {text + "\n", true},
      {" ( \"quillane/1.2\" , 2013-04-05 06:07:08.5 UTC ) ", false},
      {" ( \"quillane/1.2\" , 2013-04-05 06:07:08.5 UTC )", true},
      {"((\"quillane/1.2\",(2013-04-05 06:07:08.5 UTC)))", true},
      {text + "\nmore", false},
      {text + "\n\n", false},
      {"failed", false},
      {"", false},
      {"(\"quillane/1.2\",2013-04-05 06:07:08.5 UTCx)", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto read = KoL::read_maybe<DataFileStamp>(row.text);
    EXPECT_EQ(read.has_value(), row.reads);
    // Looks at the value just when there is one and it was expected. A wrong result was already
    // reported above, and reading an empty optional would be undefined.
    if (read && row.reads) {
      EXPECT_EQ(*read, stamp);
    }
  }
}

TEST(DataFileAge, Forms) {
  EXPECT_EQ(DataFiles::format_age(seconds{86400}), "86400s");
  EXPECT_EQ(DataFiles::format_age(milliseconds{500}), "0.5s");
  EXPECT_EQ(DataFiles::format_age(nanoseconds{0}), "0s");
  // The sign stands in front of the whole number, and the fraction counts away from zero: minus 12
  // s and 1 µs is "-12.000001s", not "-13" with a positive rest.
  EXPECT_EQ(DataFiles::format_age(-seconds{12} - microseconds{1}), "-12.000001s");
  // The smallest nanosecond count has no positive counterpart in 64 bits, so simply flipping the
  // sign before formatting would overflow. This row keeps that case working.
  EXPECT_EQ(DataFiles::format_age(nanoseconds::min()), "-9223372036.854775808s");
}

// ---------------------------------------------------------------------------------------
// The update, with its steps replaced

// A temporary working directory with "cache/data", "cache/files" and "scripts".
class UpdaterTest : public ::testing::Test {
protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer and
    // the result is read from the same string.
    std::string pattern = (fs::temp_directory_path() / "datafiles-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The updater uses paths relative to the working directory, such as "cache/data/last_update".
    // Moving into the temporary directory keeps it away from real data files. The working
    // directory belongs to the whole process, so these tests cannot share a process in parallel.
    fs::current_path(dir_);
    for (const char* d : {"cache/data", "cache/files", "scripts"}) fs::create_directories(d);
  }
  void TearDown() override {
    // Goes back first, so that the process is not left standing in a directory that is about to be
    // deleted.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  static void put(const fs::path& path, const std::string& text) { testsupport::write_file(path, text); }
  static std::string get(const fs::path& path) { return testsupport::read_file_or_empty(path); }
  // The exact text the updater writes for a stamp. Tests use it both to prepare files and to check
  // them.
  static std::string stamp(const std::string& token, UtcTime time) {
    return KoL::to_notation(DataFileStamp{token, time});
  }
  // Steps that record their calls; a step throws when its failure text is set.
  DataFiles::UpdateSteps steps(std::string download_failure = "", std::string script_failure = "") {
    // The first function is the download step and the second the script step. Both write into this
    // fixture's calls_, so the steps must not be used after the fixture is gone. The failure texts
    // are captured by value.
    return DataFiles::UpdateSteps{
        [this, download_failure] {
          calls_.push_back("download");
          if (!download_failure.empty()) throw KoL::QuillaneException::internal(download_failure);
        },
        [this, script_failure] {
          calls_.push_back("script");
          if (!script_failure.empty()) throw KoL::QuillaneException::internal(script_failure);
        }};
  }

  fs::path dir_;
  fs::path old_cwd_;
  // The steps that were called, in order. Tests that run several updates clear it in between.
  std::vector<std::string> calls_;
};

TEST_F(UpdaterTest, DecisionsByStampContent) {
  // A stamp counts as fresh just for the version that wrote it, so the tests need the running
  // program's own token.
  const std::string me = KoL::quillane_version_string();
  const std::string now_stamp = stamp(me, t0);
  struct Row {
    const char* name;
    std::optional<std::string> last_update;
    std::optional<std::string> last_attempt;
    const char* start_line; // nullptr: nothing happens
  };
  // Two questions decide a run. An update is due when last_update is unreadable, comes from
  // another version or is at least 86400 s old. It is then held back if last_attempt is readable,
  // from this version and less than 7200 s old. For example, a 48 hour old update with an attempt
  // at t0 does nothing, while the same update with "junk" as its attempt runs and reports 172800s.
  const Row rows[] = {
      {"no stamps", std::nullopt, std::nullopt, "INFO: Updating data files..."},
      {"update fresh", stamp(me, UtcTime{t0.instant - seconds{86399}}), std::nullopt, nullptr},
      {"update 86399.9s old", stamp(me, UtcTime{t0.instant - milliseconds{86399900}}), std::nullopt, nullptr},
      {"update exactly 86400s old", stamp(me, UtcTime{t0.instant - seconds{86400}}), std::nullopt,
       "INFO: Updating data files... [86400s old]"},
      {"update in the future counts as fresh", stamp(me, UtcTime{t0.instant + hours{1}}), std::nullopt, nullptr},
      {"other version's stamp in the future", stamp("quillane/0", UtcTime{t0.instant + milliseconds{1500}}),
       std::nullopt, "INFO: Updating data files... [-1.5s old]"},
      {"update followed by a single line feed", stamp(me, t0) + "\n", std::nullopt, nullptr},
      {"update followed by more text", stamp(me, t0) + "\nx", std::nullopt, "INFO: Updating data files..."},
      {"failed, attempt 7199s old", "failed", stamp(me, UtcTime{t0.instant - seconds{7199}}), nullptr},
      {"failed, attempt 7200s old", "failed", stamp(me, UtcTime{t0.instant - seconds{7200}}),
       "INFO: Updating data files..."},
      {"empty, attempt of another version", "", stamp("quillane/0", t0), "INFO: Updating data files..."},
      {"stale update, fresh attempt", stamp(me, UtcTime{t0.instant - hours{48}}), stamp(me, t0), nullptr},
      {"stale update, unreadable attempt", stamp(me, UtcTime{t0.instant - hours{48}}), "junk",
       "INFO: Updating data files... [172800s old]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A run writes both stamps, so they are removed before each row. Otherwise a row without
    // stamps would find those of the row before.
    fs::remove("cache/data/last_update");
    fs::remove("cache/data/last_attempt");
    if (row.last_update) put("cache/data/last_update", *row.last_update);
    if (row.last_attempt) put("cache/data/last_attempt", *row.last_attempt);
    calls_.clear();
    KoL::ConsoleCapture console;
    DataFiles::update_data_files(t0, steps());
    if (row.start_line == nullptr) {
      EXPECT_TRUE(console.lines().empty());
      EXPECT_TRUE(calls_.empty());
      // When nothing is due the files must stay exactly as they were: none created, none
      // rewritten. Rewriting last_attempt here would push the next try further away on each start.
      EXPECT_EQ(fs::exists("cache/data/last_update"), row.last_update.has_value());
      if (row.last_update) {
        EXPECT_EQ(get("cache/data/last_update"), *row.last_update);
      }
      EXPECT_EQ(fs::exists("cache/data/last_attempt"), row.last_attempt.has_value());
      if (row.last_attempt) {
        EXPECT_EQ(get("cache/data/last_attempt"), *row.last_attempt);
      }
      continue;
    }
    // The start line shows the age whenever last_update was readable, even if another version
    // wrote it. Unreadable or missing stamps give the line without brackets.
    EXPECT_EQ(console.lines(), (Lines{row.start_line, "  Parsing data files.", "  Data files updated."}));
    EXPECT_EQ(calls_, (Lines{"download", "script"}));
    // Both stamps carry the time passed in, not the time at which the steps ended.
    EXPECT_EQ(get("cache/data/last_attempt"), now_stamp);
    EXPECT_EQ(get("cache/data/last_update"), now_stamp);
  }
}

TEST_F(UpdaterTest, FailedStepsLeaveFailed) {
  struct Row {
    const char* name;
    std::string download_failure;
    std::string script_failure;
    Lines lines;
    Lines calls;
  };
  // The console lines tell how far the run got: "Parsing data files." comes after the download
  // step and before the script step. A failed download therefore lacks that line, and the script
  // is not called.
  const Row rows[] = {
      {"download fails", "no route", "",
       {"INFO: Updating data files...", "WARNING: Failed to update data files: Internal error: no route"},
       {"download"}},
      {"script fails", "", "bad script",
       {"INFO: Updating data files...", "  Parsing data files.",
        "WARNING: Failed to update data files: Internal error: bad script"},
       {"download", "script"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove("cache/data/last_update");
    fs::remove("cache/data/last_attempt");
    calls_.clear();
    KoL::ConsoleCapture console;
    // A failing step does not reach the caller. It is reported as a warning and update_data_files
    // returns normally.
    DataFiles::update_data_files(t0, steps(row.download_failure, row.script_failure));
    EXPECT_EQ(console.lines(), row.lines);
    EXPECT_EQ(calls_, row.calls);
    // "failed" is not a readable stamp, so the update stays due. The attempt stamp was written as
    // well, and it alone sets the time of the next try.
    EXPECT_EQ(get("cache/data/last_update"), "failed");
    EXPECT_EQ(get("cache/data/last_attempt"), stamp(KoL::quillane_version_string(), t0));
  }
  // The attempt stamp now holds the next run back; after 7200 seconds it runs again.
  KoL::ConsoleCapture console;
  calls_.clear();
  // Continues with the files the last row left behind: "failed" and an attempt at t0. At 7199 s
  // the attempt is still fresh, at 7200 s it no longer is, so the limit itself already allows a
  // run.
  DataFiles::update_data_files(UtcTime{t0.instant + seconds{7199}}, steps());
  EXPECT_TRUE(calls_.empty());
  DataFiles::update_data_files(UtcTime{t0.instant + seconds{7200}}, steps());
  EXPECT_EQ(calls_, (Lines{"download", "script"}));
}

TEST_F(UpdaterTest, MissingDataDirectoryFailsBeforeAnyDownload) {
  fs::remove_all("cache/data");
  KoL::ConsoleCapture console;
  // With no directory to write into, the file error goes to the caller instead of becoming a
  // warning. That differs from a failing step. It happens after the start line and before the
  // first step.
  EXPECT_THROW(DataFiles::update_data_files(t0, steps()), std::system_error);
  EXPECT_EQ(console.lines(), Lines{"INFO: Updating data files..."});
  EXPECT_TRUE(calls_.empty());
}

TEST_F(UpdaterTest, AddressWithoutFileNameFails) {
  // The name of the stored file is taken from the end of the address, so an address must have one.
  // An empty last part, no slash at all and ".." are refused; ".." would otherwise name a
  // directory.
  for (const char* address : {"http://127.0.0.1:1/dir/", "no-slash", "http://127.0.0.1:1/dir/.."}) {
    SCOPED_TRACE(address);
    EXPECT_THROW(DataFiles::download_data_file(address), KoL::QuillaneException);
  }
}

// The 24 downloads in their fixed order: which source, and the path on it. Written out
// here from the design's table, not taken from the code under test.
struct ExpectedDownload {
  // The setting itself is referenced, not its value, because the host can change through the
  // environment. The tests compare these pointers to find the host of an entry.
  const KoL::Setting* source;
  const char* path;
};
const std::vector<ExpectedDownload>& expected_downloads() {
  // Eighteen game data files come first, then one fax list, two user scripts and three files of
  // the program's website. The positions matter: the twentieth entry is the first user script,
  // which a later test makes fail.
  static const std::vector<ExpectedDownload> table = {
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/adventures.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/classskills.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/concoctions.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/combats.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/encounters.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/equipment.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/familiars.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/foldgroups.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/fullness.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/inebriety.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/items.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/modifiers.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/monsters.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/npcstores.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/outfits.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/spleenhit.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/statuseffects.txt"},
      {&DataFiles::kolmafia_repository_setting, "/p/kolmafia/code/src/data/zapgroups.txt"},
      {&DataFiles::faxbot_list_setting, "/faxbot/faxbot.xml"},
      {&DataFiles::userscript_site_setting, "/scripts/source/67792.user.js"},
      {&DataFiles::userscript_site_setting, "/scripts/source/68727.user.js"},
      {&DataFiles::program_website_setting, "/kol/mallprices.json"},
      {&DataFiles::program_website_setting, "/kol/consumable-advgain.json"},
      {&DataFiles::program_website_setting, "/kol/zones.json"},
  };
  return table;
}

TEST(DownloadTable, AddressesInOrder) {
  // Each source on a host of its own (one with a trailing "/", which is dropped), so that
  // an entry taken from the wrong source shows.
  const std::vector<std::pair<const KoL::Setting*, std::string>> hosts = {
      {&DataFiles::kolmafia_repository_setting, "http://repo.test/"},
      {&DataFiles::faxbot_list_setting, "http://fax.test"},
      {&DataFiles::userscript_site_setting, "http://scripts.test:8080"},
      {&DataFiles::program_website_setting, "http://site.test"},
  };
  // setenv reads up to a zero byte, so the variable names of the settings must be zero-terminated.
  // The hosts must be set before the address functions are called, since these look them up on
  // each call.
  for (const auto& [setting, host] : hosts) ::setenv(setting->variable.data(), host.c_str(), 1);
  std::vector<std::string> all = DataFiles::game_data_file_addresses();
  const std::vector<std::string> outside = DataFiles::outside_file_addresses();
  all.insert(all.end(), outside.begin(), outside.end());
  // Removes the hosts again, so that the second half of the test sees the built-in ones and later
  // tests do not inherit these values.
  for (const auto& [setting, host] : hosts) ::unsetenv(setting->variable.data());

  std::vector<std::string> expected;
  for (const ExpectedDownload& d : expected_downloads()) {
    for (const auto& [setting, host] : hosts) {
      // Repeats the rule for a trailing slash: the host loses it and the path brings its own, so
      // the joined address has one slash and not two. An entry is matched to its host by the
      // address of the setting.
      if (setting == d.source) expected.push_back((host.ends_with('/') ? host.substr(0, host.size() - 1) : host) + d.path);
    }
  }
  // Each entry must have found its host. An unknown source would add nothing to the list, and the
  // comparison below would then point at the wrong place.
  ASSERT_EQ(expected.size(), 24u);
  EXPECT_EQ(all, expected);
  EXPECT_EQ(DataFiles::game_data_file_addresses().size(), 18u);

  // The compiled-in hosts of the outside sources.
  const std::vector<std::string> defaults = DataFiles::outside_file_addresses();
  EXPECT_EQ(defaults, (std::vector<std::string>{"http://www.hogsofdestiny.com/faxbot/faxbot.xml",
                                                "http://userscripts.org/scripts/source/67792.user.js",
                                                "http://userscripts.org/scripts/source/68727.user.js",
                                                "http://www.quillane.net/kol/mallprices.json",
                                                "http://www.quillane.net/kol/consumable-advgain.json",
                                                "http://www.quillane.net/kol/zones.json"}));
  EXPECT_EQ(DataFiles::game_data_file_addresses()[0], "http://svn.code.sf.net/p/kolmafia/code/src/data/adventures.txt");
}

// ---------------------------------------------------------------------------------------
// Against the game-server double

// A loopback port on which nothing listens.
int closed_port() {
  // The port field is left at zero, so the system picks a free port when the socket is bound. The
  // number is read back, and the socket is closed without ever listening, so a connection to that
  // port has nobody to accept it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An in and out value: getsockname reads the size of the buffer from it and writes back the size
  // of the address.
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The port is stored in network byte order and must be converted before it can be put into an
  // address text.
  return ntohs(address.sin_port);
}

// Built once at program start, before any fixture has set the hosts. The steps still reach the
// game double, because they look up the addresses when they run and not when they are made.
const DataFiles::UpdateSteps real_steps = DataFiles::default_update_steps();

// The double serves a fixture tree with every file but "zones.json"; all four sources
// point at it.
class DownloadTest : public UpdaterTest {
protected:
  void SetUp() override {
    // Must come first: it creates the temporary directory and moves into it, and the fixture tree
    // is placed inside.
    UpdaterTest::SetUp();
    fixtures_ = dir_ / "fixtures";
    // The placeholder base is used just to learn the paths, since the double's own address is not
    // known until it has started. The call leaves the placeholder in the environment, and the loop
    // further down replaces it.
    for (const std::string& address : all_addresses("http://x")) {
      const std::string path = address.substr(std::string("http://x").size());
      // The leading slash is cut off because joining a file system path with an absolute one drops
      // the left side. The file would then be written at the root instead of inside the fixture
      // tree.
      if (path != "/kol/zones.json") put(fixtures_ / path.substr(1), "content of " + path);
    }
    testsupport::FakeGameOptions options;
    options.fixture_dir = fixtures_.string();
    game_ = std::make_unique<testsupport::FakeGame>(options);
    // All four sources go to the same server, so a file is recognised by its path alone. That each
    // source uses its own host is checked in the table test.
    for (const KoL::Setting* s : settings()) ::setenv(s->variable.data(), game_->base_url().c_str(), 1);
    ::unsetenv("QUILLANE_USE_PROXY_SERVER");
  }
  void TearDown() override {
    for (const KoL::Setting* s : settings()) ::unsetenv(s->variable.data());
    // Stops the double before the base class deletes the directory it serves its files from.
    game_.reset();
    UpdaterTest::TearDown();
  }
  static std::vector<const KoL::Setting*> settings() {
    return {&DataFiles::kolmafia_repository_setting, &DataFiles::faxbot_list_setting,
            &DataFiles::userscript_site_setting, &DataFiles::program_website_setting};
  }
  // Returns the addresses in download order for one common base. It also changes the environment:
  // the four sources keep pointing at the given base afterwards, so a test that redirects a source
  // must do so after this call.
  static std::vector<std::string> all_addresses(const std::string& base) {
    for (const KoL::Setting* s : settings()) ::setenv(s->variable.data(), base.c_str(), 1);
    std::vector<std::string> all = DataFiles::game_data_file_addresses();
    for (const std::string& a : DataFiles::outside_file_addresses()) all.push_back(a);
    return all;
  }
  // The part behind the last slash, which is also the name under cache/files.
  static std::string name_of(const std::string& address) { return address.substr(address.rfind('/') + 1); }

  fs::path fixtures_;
  std::unique_ptr<testsupport::FakeGame> game_;
};

TEST_F(DownloadTest, WholeUpdateStoresEveryFileAndRunsTheScript) {
  // The script copies one downloaded file to cache/data. The result proves that the downloads were
  // complete before the script ran and that both steps share the working directory.
  put("scripts/update-datafiles.lua", R"(
    local f = assert(io.open('cache/files/items.txt'))
    local text = f:read('*a') f:close()
    local out = assert(io.open('cache/data/recipes', 'w'))
    out:write(text) out:close())");
  KoL::ConsoleCapture console;
  DataFiles::update_data_files(t0, real_steps);
  EXPECT_EQ(console.lines(), (Lines{"INFO: Updating data files...", "  Parsing data files.", "  Data files updated."}));
  const std::vector<std::string> addresses = all_addresses(game_->base_url());
  ASSERT_EQ(addresses.size(), 24u);
  for (const std::string& address : addresses) {
    const std::string name = name_of(address);
    SCOPED_TRACE(name);
    // For zones.json, which the tree lacks, the stored text is "not found: /kol/zones.json" and a
    // line feed. The updater does not look at what kind of answer it got, so a missing file does
    // not end the run.
    const std::string path = address.substr(game_->base_url().size());
    // A not-found page is stored like any other body.
    EXPECT_EQ(get("cache/files/" + name),
              (name == "zones.json" ? "not found: " + path : "content of " + path) + "\n");
  }
  EXPECT_EQ(get("cache/data/recipes"), "content of /p/kolmafia/code/src/data/items.txt\n");
  // Equal stamps also show success: a failed run would have left "failed" in last_update.
  EXPECT_EQ(get("cache/data/last_update"), get("cache/data/last_attempt"));
  // One GET per file in table order, the product token as the whole User-Agent, no cookie.
  const std::vector<std::string> requests = game_->requests();
  ASSERT_EQ(requests.size(), 24u);
  for (std::size_t i = 0; i < 24; ++i) {
    // The request line names the full address and not just the path, and uses HTTP/1.0. The index
    // ties each request to its table entry, so a changed order fails even if the same 24 files are
    // fetched.
    const std::string line = "\"request_line\": \"GET " + game_->base_url() + expected_downloads()[i].path + " HTTP/1.0\"";
    EXPECT_NE(requests[i].find(line), std::string::npos) << "download " << i + 1 << ": " << requests[i];
    // The quotes belong to the search text. They make sure the version token is a complete value
    // and not a part of a longer one.
    EXPECT_NE(requests[i].find("\"" + KoL::quillane_version_string() + "\""), std::string::npos) << requests[i];
    EXPECT_EQ(requests[i].find("Cookie"), std::string::npos) << requests[i];
  }
  // No leftover temporary files.
  for (const auto& entry : fs::directory_iterator("cache/files"))
    EXPECT_EQ(entry.path().filename().string().rfind("temp-file", 0), std::string::npos);
}

TEST_F(DownloadTest, TwentiethDownloadFailsAndEndsTheRun) {
  // Taken before the user script host is redirected below, because this call points all four
  // sources at the double.
  const std::vector<std::string> addresses = all_addresses(game_->base_url());
  // Gives every file a known old content, so it can be seen afterwards which ones were replaced.
  for (const std::string& address : addresses) put("cache/files/" + name_of(address), "old");
  put("scripts/update-datafiles.lua", "io.open('script-ran', 'w'):close()");
  ::setenv(DataFiles::userscript_site_setting.variable.data(),
           ("http://127.0.0.1:" + std::to_string(closed_port())).c_str(), 1);
  KoL::ConsoleCapture console;
  DataFiles::update_data_files(t0, real_steps);
  // Lines between the first and the last are allowed, as a failing connection may print some of
  // its own. What counts is how the output begins and ends, and that parsing is never announced.
  const Lines lines = console.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "INFO: Updating data files...");
  EXPECT_EQ(lines.back().rfind("WARNING: Failed to update data files: ", 0), 0u) << lines.back();
  for (const std::string& line : lines) EXPECT_NE(line, "  Parsing data files.");
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    // Indexes 0 to 18 are the nineteen downloads before the failing one, and they stay replaced.
    // From index 19 on the old files remain: the run stops at the first failure, does not try the
    // rest and undoes nothing.
    if (i < 19) EXPECT_NE(get("cache/files/" + name_of(addresses[i])), "old");
    else EXPECT_EQ(get("cache/files/" + name_of(addresses[i])), "old");
  }
  // The script must not run on a mix of new and old files, so its marker file may not exist.
  EXPECT_FALSE(fs::exists("script-ran"));
  EXPECT_EQ(get("cache/data/last_update"), "failed");
}

TEST_F(DownloadTest, MissingScriptFailsAfterTheDownloads) {
  KoL::ConsoleCapture console;
  DataFiles::update_data_files(t0, real_steps);
  const Lines lines = console.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "  Parsing data files.");
  // The text of the failed open follows directly, without "Internal error: ", because this is a
  // system error and not one of the program's own. The updater must turn both kinds into a
  // warning.
  EXPECT_EQ(lines[2].rfind("WARNING: Failed to update data files: open ", 0), 0u) << lines[2];
  // The last of the eighteen game data files is there, so the downloads were kept although the
  // script could not be read. The run still counts as failed and is tried again once the attempt
  // stamp is old enough.
  EXPECT_TRUE(fs::exists("cache/files/zapgroups.txt"));
  EXPECT_EQ(get("cache/data/last_update"), "failed");
}

} // namespace
