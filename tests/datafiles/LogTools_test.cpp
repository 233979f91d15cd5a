// Tests of the log page and the log upload: which directory entries are logs and how the
// list page orders, groups and escapes them; refusal of log names the list would not show;
// the whole road of a chosen log (working copy, parse, console lines, parsed-log file,
// upload form) against the game-server double; the outcome page for the server's answer;
// gzip and Base64.
#include "datafiles/LogTools.hpp"

#include "KoL/Console.hpp"
#include "KoL/HttpMessage.hpp"
#include "KoL/Json.hpp"
#include "KoL/Util.hpp"
#include "sqlite/SQLite3Modded.hpp"
#include "support/FakeGame.hpp"

#include <bzlib.h>
#include "support/Files.hpp"
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using DataFiles::LogEntry;

// Consists of hexadecimal digits, which form encoding leaves as they are, so the expected links
// can contain it unchanged.
const std::string pwd = "0123456789abcdef0123456789abcdef";
// A page is head, then one line for each character that has logs, then tail; with no logs the two
// parts meet directly.
const std::string head =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format "
    "and features are still being developed.<table>\n";
const std::string tail = "</table></body></html>";

// The log argument must already be encoded for a query, as in "Two+Words-5", because it is
// inserted as given. That keeps the expected text independent of the encoder under test.
std::string link(const std::string& log, const std::string& n) {
  return "<a href=\"custom-logs?which=" + log + "&pwd=" + pwd + "\">" + n + "</a>";
}

// ---- listing ----------------------------------------------------------------------------

TEST(LogList, WhichNamesAreLogs) {
  struct Case {
    const char* file;
    std::optional<LogEntry> entry;
  };
  // The last hyphen before the digits splits name and number, so "a-b-12" gives "a-b" and "12".
  // The number stays text without leading zeros: "007" becomes "7", "000" becomes "0", and thirty
  // digits are kept although no 64-bit integer could hold them. The refused names show that the
  // dots are literal, that nothing may follow the ending, and that the character name must not be
  // empty.
  const Case cases[] = {
      {"Bob-1.ascension-log.sqlite3", LogEntry{"Bob", "1", false}},
      {"Bob-3.ascension-log.sqlite3.bz2", LogEntry{"Bob", "3", true}},
      {"a-b-12.ascension-log.sqlite3", LogEntry{"a-b", "12", false}},
      {"Bob-007.ascension-log.sqlite3", LogEntry{"Bob", "7", false}},
      {"Bob-000.ascension-log.sqlite3", LogEntry{"Bob", "0", false}},
      {"Two Words-5.ascension-log.sqlite3", LogEntry{"Two Words", "5", false}},
      {"Bob-123456789012345678901234567890.ascension-log.sqlite3",
       LogEntry{"Bob", "123456789012345678901234567890", false}},
      {"Bob-3.ascension-log.sqlite3.tmp", std::nullopt},
      {"Bob.ascension-log.sqlite3", std::nullopt},
      {"-3.ascension-log.sqlite3", std::nullopt},
      {"Bob-3xascension-logxsqlite3", std::nullopt},
      {"Bob-3.ascension-log.sqlite3-journal", std::nullopt},
      {"chat-log.sqlite3", std::nullopt},
      {"temp-file12.tmp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(DataFiles::log_entry_of(c.file), c.entry);
  }
}

TEST(LogList, PagesOrderGroupAndMarkCompressedLogs) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string rows;
  };
  // Numbers sort by value, so 10 comes before 9 in the newest-first order, where comparing text
  // would put 9 first. Names sort by byte, so "Bo" comes before "al". A name is written in two
  // ways: the table cell gets HTML entities, the link gets query encoding, so "Two Words" appears
  // as itself in the cell and as "Two+Words" in the link.
  const Case cases[] = {
      {"empty directory", {}, ""},
      {"one character, newest first, compressed in small",
       {"Bob-1.ascension-log.sqlite3", "Bob-3.ascension-log.sqlite3.bz2", "Bob-2.ascension-log.sqlite3"},
       "<tr><td>Bob</td><td><small>" + link("Bob-3", "3") + "</small>, " + link("Bob-2", "2") + ", " +
           link("Bob-1", "1") + "</td></tr>\n"},
      {"characters by name, numbers compared as numbers",
       {"Bob-10.ascension-log.sqlite3", "Al-2.ascension-log.sqlite3", "Bob-9.ascension-log.sqlite3",
        "notes.txt"},
       "<tr><td>Al</td><td>" + link("Al-2", "2") + "</td></tr>\n<tr><td>Bob</td><td>" +
           link("Bob-10", "10") + ", " + link("Bob-9", "9") + "</td></tr>\n"},
      {"both files of one ascension: two links in listing order",
       {"Bob-4.ascension-log.sqlite3.bz2", "Bob-4.ascension-log.sqlite3"},
       "<tr><td>Bob</td><td><small>" + link("Bob-4", "4") + "</small>, " + link("Bob-4", "4") +
           "</td></tr>\n"},
      {"names compared by byte: upper case first",
       {"al-1.ascension-log.sqlite3", "Bo-1.ascension-log.sqlite3"},
       "<tr><td>Bo</td><td>" + link("Bo-1", "1") + "</td></tr>\n<tr><td>al</td><td>" + link("al-1", "1") +
           "</td></tr>\n"},
      {"leading zeros dropped in the link", {"Bob-007.ascension-log.sqlite3"},
       "<tr><td>Bob</td><td>" + link("Bob-7", "7") + "</td></tr>\n"},
      {"markup in a file name is escaped, the query value encoded",
       {"<b>\"x&y\"-1.ascension-log.sqlite3", "Two Words-5.ascension-log.sqlite3"},
       "<tr><td>&lt;b&gt;&quot;x&amp;y&quot;</td><td>" + link("%3Cb%3E%22x%26y%22-1", "1") +
           "</td></tr>\n<tr><td>Two Words</td><td>" + link("Two+Words-5", "5") + "</td></tr>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataFiles::log_list_page(DataFiles::list_log_entries(c.files), pwd), head + c.rows + tail);
  }
}

TEST(LogList, LinkCarriesReservedBytesOfTheNameWhole) {
  // A raw "#" would end the link's query, "&" start another field, "+" read back as a
  // blank and "%" start an escape: each name must come back whole from the link.
  const std::string names[] = {"A#b", "x&y=z", "a+b", "100%", "Two Words", "q?r/s:t;u", "#&+% ~"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string page =
        DataFiles::log_list_page(DataFiles::list_log_entries({name + "-3.ascension-log.sqlite3"}), pwd);
    const std::string start = "href=\"custom-logs?";
    const std::size_t at = page.find(start);
    ASSERT_NE(at, std::string::npos) << page;
    // Takes the text from after the question mark up to the quote that closes the href, so none of
    // the names in this test may contain a quote.
    const std::string query = page.substr(at + start.size(), page.find('"', at + start.size()) - at - start.size());
    // The 6 is the length of "which=". The value then runs to the "&pwd=" separator, which an
    // encoded name cannot contain, since its own ampersands become %26.
    const std::size_t value_start = query.find("which=") + 6;
    const std::string value = query.substr(value_start, query.find("&pwd=") - value_start);
    // The characters "+" and "%" are missing from this set because the encoding itself produces
    // them, for a blank and for an escape.
    EXPECT_EQ(value.find_first_of("#&?/:;= "), std::string::npos) << value;
    const KoL::FormParams fields = KoL::decode_form(query);
    // Exactly two fields must come back; an unescaped "&" in a name such as "x&y=z" would produce
    // a third.
    ASSERT_EQ(fields.size(), 2u) << query;
    EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"which", name + "-3"}));
    EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"pwd", pwd}));
  }
  EXPECT_EQ(KoL::form_encode_query_value("#&+% ~a-Z_0."), "%23%26%2B%25+~a-Z_0.");
}

TEST(LogUpload, AnswerPage) {
  // Forty characters long: ten digits, twenty-six letters and four more digits. The page accepts
  // an identifier of this length in digits and lower-case letters.
  const std::string id = "0123456789abcdefghijklmnopqrstuvwxyz0123";
  const std::string failed = "??? Failed to upload parsed log ???";
  struct Case {
    const char* name;
    std::string answer;
    std::string page;
  };
  const std::string link = "http://logs.test/kol/viewlog?logid=" + id;
  // An identifier counts only if the answer has exactly one; even the same one twice is a failure.
  // The short case drops the first character and leaves 39, and the upper-case one has the right
  // length but the wrong letters.
  const Case cases[] = {
      {"one identifier", "ok\nlogid: " + id + "\n",
       "<html><body><p>Log uploaded to server with ID: <tt>" + id +
           "</tt></p><p>Link to view log: <a href=\"" + link + "\">" + link + "</a></p></body></html>"},
      {"none", "error: bad key\n", failed},
      {"twice", "logid: " + id + "\nlogid: " + id + "\n", failed},
      {"too short", "logid: " + id.substr(1) + "\n", failed},
      {"upper case", "logid: " + std::string(40, 'A') + "\n", failed},
      {"empty", "", failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataFiles::upload_answer_page(c.answer, "http://logs.test"), c.page);
  }
}

// ---- gzip and Base64 --------------------------------------------------------------------

std::string base64_decode(const std::string& text) {
  // Four characters decode to at most three bytes; the extra three leave room for a last
  // incomplete group.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad base64");
  out.resize(static_cast<std::size_t>(n));
  // Counts up to two trailing "=" signs. For "Zg==" the decoder reports 3 bytes, two of them from
  // padding, so cutting 2 leaves the single byte "f".
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(out.size() - pad); // EVP_DecodeBlock counts the padding as zero bytes
  return out;
}

std::string gunzip(const std::string& bytes) {
  z_stream zs{};
  // A window of 15 bits plus 16 tells zlib to accept the gzip format and nothing else, so a bare
  // zlib or deflate stream is refused.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[4096];
  int status = Z_OK;
  // Each pass empties up to one buffer into out. The loop stops at the end of the stream or at any
  // other status; a cut-off input ends with Z_BUF_ERROR once no progress is possible, so it cannot
  // loop for ever.
  while (status == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    status = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  }
  // Success also needs all input to be used up, so bytes after the gzip trailer count as an error.
  // The result is worked out before inflateEnd, and the throw comes after it, so the zlib state is
  // freed on both paths.
  const bool complete = status == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  if (!complete) throw std::runtime_error("bad gzip stream");
  return out;
}

TEST(LogUpload, Base64OfRfc4648Vectors) {
  // The last input contains a zero byte, so it is built with an explicit length. Its bytes 00 FF
  // 0A split into the six-bit values 0, 15, 60 and 10, which are the characters A, P, 8 and K.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\n", 3), "AP8K"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DataFiles::base64_encode(in), out) << out;
}

TEST(LogUpload, GzipRoundTrips) {
  std::string large;
  // Gives 778000 bytes, far more than the 4096-byte buffer of gunzip, so compression and reading
  // both have to handle a long text. The largest product, 199999 * 7919, still fits in a 32-bit
  // int.
  for (int i = 0; i < 200000; ++i) large += std::to_string(i * 7919 % 1000) + ",";
  for (const std::string& in : {std::string(), std::string("{\"a\":1}"), std::string("\0\x80\xff", 3), large}) {
    const std::string gz = DataFiles::gzip_compress(in);
    // A gzip file has a 10-byte header and an 8-byte trailer, so even empty input cannot give less
    // than 18 bytes.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 3), "\x1f\x8b\x08"); // gzip magic, deflate
    EXPECT_EQ(gunzip(gz), in);
  }
}

TEST(LogUpload, SharingAddressSetting) {
  const char* saved = std::getenv("QUILLANE_LOG_SHARING_ADDRESS");
  // The text is copied because the pointer from getenv may stop being valid once the environment
  // is changed.
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  unsetenv("QUILLANE_LOG_SHARING_ADDRESS");
  EXPECT_EQ(DataFiles::log_sharing_address(), "https://www.quillane.net");
  setenv("QUILLANE_LOG_SHARING_ADDRESS", "http://127.0.0.1:9/", 1);
  // The trailing slash is dropped, since paths such as "/kol/viewlog" are added with a slash of
  // their own.
  EXPECT_EQ(DataFiles::log_sharing_address(), "http://127.0.0.1:9");
  // An unset variable is unset again instead of being set to empty text, so later tests find the
  // environment as it was.
  if (old) setenv("QUILLANE_LOG_SHARING_ADDRESS", old->c_str(), 1);
  else unsetenv("QUILLANE_LOG_SHARING_ADDRESS");
}

// ---- the log page against the double ----------------------------------------------------

void spit(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the bytes as given, which the compressed logs need, and trunc replaces any
  // earlier content. The directory must already exist.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string bzip2(const std::string& bytes) {
  // The bzip2 library guarantees that its output fits in the input size plus one percent plus 600
  // bytes. On return size holds the real length, to which the string is then cut.
  std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
  unsigned int size = static_cast<unsigned int>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()),
                               static_cast<unsigned int>(bytes.size()), 9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(size);
  return out;
}

// The parsing script of the road tests: it records the owner and returns the pages it read.
constexpr const char* recording_script = R"(
  local pages = {}
  for _, idx in ipairs(get_log_lines()) do pages[#pages + 1] = get_line_text(idx, 'pagetext') end
  set_log_info(1234567, 'Bob', 3, 'the upload key')
  return {pages = pages}
)";

// One double for the whole suite (it takes a moment to start); a working directory with
// scripts/, cache/files/ and logs/parsed/, and a base directory of its own, per test.
class LogPage : public ::testing::Test {
protected:
  // Held by pointer so that the double starts with the suite and not during static initialization,
  // and is shut down when the suite ends.
  static void SetUpTestSuite() { game_ = std::make_unique<testsupport::FakeGame>(); }
  static void TearDownTestSuite() { game_.reset(); }

  void SetUp() override {
    // The double is shared, so the uploads, requests and faults of an earlier test must be cleared
    // before this one counts its own.
    game_->reset();
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "quillane-logtools-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    fs::current_path(dir_);
    for (const char* d : {"scripts", "cache/files", "logs/parsed", "base"}) fs::create_directories(d);
    // The three variables are changed before get_directory_path is asked for the log directory, so
    // that the path lies under this test's own base. The sharing address points at the double, and
    // the proxy setting is removed so that it cannot redirect the request.
    save_env("QUILLANE_DIRECTORY", (dir_ / "base").string());
    save_env("QUILLANE_LOG_SHARING_ADDRESS", game_->base_url());
    save_env("QUILLANE_USE_PROXY_SERVER", std::nullopt);
    // File names are appended to this text directly, so it has to end with a separator.
    raw_ = KoL::get_directory_path("sqlite3 log");
    spit("scripts/parselog.lua", recording_script);
  }
  void TearDown() override {
    // Runs after a failed assertion too, so the variables changed by SetUp, or later by the test
    // itself, get their old values back.
    for (const auto& [name, value] : saved_env_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(dir_, ec);
  }

  // Call it once for each variable. A second call would record the test's own value as the old
  // one, and because TearDown restores in the order of saving, that value would be the one left
  // behind.
  void save_env(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }

  // An ascension log with one page per text, as file `name` in logs/raw/; its bytes.
  std::string make_log(const std::string& name, const std::vector<std::string>& pages) {
    const std::string path = raw_ + name;
    {
      Database::Database db = Database::open(path);
      KoL::do_db_exec(db,
                      "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
                      "time TEXT NOT NULL, statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter "
                      "TEXT, sessionid TEXT NOT NULL, requestedurl TEXT NOT NULL, parameters TEXT, "
                      "retrievedurl TEXT, pagetext TEXT);");
      // The idx is not given, so SQLite numbers the rows from 1 in the order of the texts, and the
      // script reads them back in that order.
      for (const std::string& page : pages)
        KoL::do_db_exec(db,
                        "INSERT INTO pageloads(time, sessionid, requestedurl, retrievedurl, pagetext) "
                        "VALUES('t', 's', '/main.php', '/main.php', ?);",
                        {page});
      // The database is closed before the file is read, so the returned bytes are a complete
      // database file. The test of compressed logs packs these bytes.
      Database::close(db);
    }
    return testsupport::read_file(path);
  }

  // Reads what the double has received from its state, given as JSON. Each entry has the
  // identifier it handed out ("logid") and the form as a list of name and value pairs.
  std::vector<KoL::JsonValue> uploads() {
    const KoL::JsonParseResult state = KoL::parse_json(game_->state());
    if (!state.ok()) throw std::runtime_error("state is not JSON");
    return state.value().find("log_uploads")->as_array();
  }

  static std::unique_ptr<testsupport::FakeGame> game_;
  fs::path old_cwd_;
  fs::path dir_;
  std::string raw_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

std::unique_ptr<testsupport::FakeGame> LogPage::game_;

TEST_F(LogPage, ListsTheLogDirectory) {
  KoL::ConsoleCapture console;
  EXPECT_EQ(DataFiles::show_custom_logs(std::nullopt, pwd), head + tail);
  make_log("Bob-2.ascension-log.sqlite3", {});
  // Neither this content nor the empty file below is a valid log, and both are still listed: the
  // list goes by file names and does not open the files.
  spit(raw_ + "Bob-3.ascension-log.sqlite3.bz2", "x");
  spit(raw_ + "Al-1.ascension-log.sqlite3", "");
  EXPECT_EQ(DataFiles::show_custom_logs(std::nullopt, pwd),
            head + "<tr><td>Al</td><td>" + link("Al-1", "1") + "</td></tr>\n<tr><td>Bob</td><td><small>" +
                link("Bob-3", "3") + "</small>, " + link("Bob-2", "2") + "</td></tr>\n" + tail);
  // Listing prints nothing; the console lines belong to the processing of a chosen log.
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(LogPage, ParsesSavesAndUploadsAChosenLog) {
  make_log("Bob-3.ascension-log.sqlite3", {"first page", "second page"});
  KoL::ConsoleCapture console;
  const std::string page = DataFiles::show_custom_logs("Bob-3", pwd);

  const std::string json = "{\"pages\":[\"first page\",\"second page\"]}";
  EXPECT_EQ(testsupport::read_file("logs/parsed/parsed-log-Bob-3.json"), json);
  const std::vector<KoL::JsonValue> sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const std::string id = sent[0].find("logid")->as_string();
  // The double makes up the identifier, so the expected link is built from what it recorded and
  // not from a constant.
  const std::string view = game_->base_url() + "/kol/viewlog?logid=" + id;
  EXPECT_EQ(page, "<html><body><p>Log uploaded to server with ID: <tt>" + id +
                      "</tt></p><p>Link to view log: <a href=\"" + view + "\">" + view + "</a></p></body></html>");

  // The form: six fields in order; the key only as its digest; the log as gzip in Base64.
  const auto& form = sent[0].find("form")->as_array();
  // Holds five of the six fields. The sixth is the compressed log, whose exact bytes depend on the
  // compressor, so it is unpacked and compared with the JSON instead.
  const std::vector<std::pair<std::string, std::string>> expected_fields = {
      {"action", "store"},        {"playerid", "1234567"},    {"secretkey", KoL::get_md5("the upload key")},
      {"charactername", "Bob"},   {"ascensionnumber", "3"},
  };
  ASSERT_EQ(form.size(), 6u);
  for (std::size_t i = 0; i < expected_fields.size(); ++i) {
    EXPECT_EQ(form[i].as_array()[0].as_string(), expected_fields[i].first);
    EXPECT_EQ(form[i].as_array()[1].as_string(), expected_fields[i].second);
  }
  EXPECT_EQ(form[5].as_array()[0].as_string(), "base64gzippedjsonlog");
  // Undoes the two steps in reverse order, and the text must equal the one saved in logs/parsed.
  EXPECT_EQ(gunzip(base64_decode(form[5].as_array()[1].as_string())), json);

  const std::vector<std::string> requests = game_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const KoL::JsonParseResult request = KoL::parse_json(requests[0]);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(request.value().find("method")->as_string(), "POST");
  EXPECT_EQ(request.value().find("version")->as_string(), "HTTP/1.0");
  // The request target is the full address, not just the path.
  EXPECT_EQ(request.value().find("target")->as_string(), game_->base_url() + "/quillane/ascension-log");
  // Searches the request as JSON text for the header's name and value pair, so the match depends
  // on the double writing a blank after the comma.
  EXPECT_NE(requests[0].find("[\"User-Agent\", \"" + KoL::quillane_version_string() + "\"]"), std::string::npos)
      << requests[0];
  // The log goes to a different server than the game, so no cookies may go with it.
  EXPECT_EQ(requests[0].find("Cookie"), std::string::npos);

  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "processing " + raw_ + "Bob-3.ascension-log.sqlite3");
  EXPECT_EQ(lines[1], "  parsing log");
  EXPECT_EQ(lines[2], "json length: " + std::to_string(json.size()));
  EXPECT_EQ(lines[3], "Just (1234567,\"Bob\",3)");
  // The server's answer is printed as it came, so the entry contains line breaks and is still one
  // line of the capture.
  EXPECT_EQ(lines[4], "ret: ok\nlogid: " + id + "\n");
  EXPECT_EQ(lines[5], "log parsing done!");
  // The key is sent as a digest, and its plain text must not appear in the console output either.
  for (const std::string& line : lines) EXPECT_EQ(line.find("the upload key"), std::string::npos);
}

TEST_F(LogPage, CompressedFileWinsWhenBothExist) {
  const std::string compressed = make_log("Bob-3.ascension-log.sqlite3", {"from the bz2"});
  // The first file is moved away so that make_log starts a new database. Otherwise its CREATE
  // TABLE IF NOT EXISTS would keep the old table and the second page would be added to the first.
  // The name "saved" does not look like a log.
  fs::rename(raw_ + "Bob-3.ascension-log.sqlite3", raw_ + "saved");
  spit(raw_ + "Bob-3.ascension-log.sqlite3.bz2", bzip2(compressed));
  make_log("Bob-3.ascension-log.sqlite3", {"from the plain file"});
  KoL::ConsoleCapture console;
  DataFiles::show_custom_logs("Bob-3", pwd);
  EXPECT_EQ(console.lines().at(0), "processing compressed " + raw_ + "Bob-3.ascension-log.sqlite3.bz2");
  // The two files hold different page texts, so the parsed result shows which one was really read,
  // beyond what the console line claims.
  EXPECT_EQ(testsupport::read_file("logs/parsed/parsed-log-Bob-3.json"), "{\"pages\":[\"from the bz2\"]}");
}

TEST_F(LogPage, RefusesNamesTheListWouldNotShow) {
  make_log("Bob-3.ascension-log.sqlite3", {"page"});
  make_log("Bob-007.ascension-log.sqlite3", {"page"});
  // A marker in the place of the working copy: if it is unchanged at the end, no refused or failed
  // call wrote over it.
  spit("cache/files/temp-logparse-file.sqlite3", "old copy");
  // Besides empty text and paths, the list has names that are close to valid: "Bob-03" has a
  // leading zero that a link would not carry, "Bob-4" is well formed but has no file, "Bob-3\n"
  // ends in a line break, and "Bob-007" names an existing file that is listed under another
  // number.
  const char* cases[] = {"",          ".",        "..",          "Bob-3/../Bob-3", "../base/logs/raw/Bob-3",
                         "Bob-03",    "Bob-4",    "Bob-3\n",     "Bob",            "Bob-3.ascension-log.sqlite3",
                         "Bob-007"};
  for (const char* which : cases) {
    SCOPED_TRACE(which);
    KoL::ConsoleCapture console;
    EXPECT_ANY_THROW(DataFiles::show_custom_logs(std::string(which), pwd));
    // The refusal must come before the "processing" line, which is the first thing printed for an
    // accepted name.
    EXPECT_TRUE(console.lines().empty());
  }
  // Bob-007 is listed as Bob-7, whose files do not exist: the copy fails before the parse.
  KoL::ConsoleCapture console;
  EXPECT_ANY_THROW(DataFiles::show_custom_logs(std::string("Bob-7"), pwd));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"processing " + raw_ + "Bob-7.ascension-log.sqlite3"});
  EXPECT_EQ(testsupport::read_file("cache/files/temp-logparse-file.sqlite3"), "old copy");
  EXPECT_TRUE(fs::is_empty("logs/parsed"));
  EXPECT_TRUE(uploads().empty());
}

TEST_F(LogPage, OutcomesOfTheParse) {
  struct Case {
    const char* name;
    const char* script;
    const char* page;        // expected page, or nullptr for the upload page
    const char* parsed_file; // expected parsed-log content, or nullptr for none
  };
  // What decides is whether the script recorded an owner, not whether it succeeded. The first
  // script returns a result but no record, so nothing is saved or sent; the second fails after
  // recording, so its empty JSON is saved and uploaded.
  const Case cases[] = {
      {"no set_log_info: nothing written or sent", "return {1}", "Log parsing error: No ascension turns found",
       nullptr},
      {"failure after set_log_info: the empty text is saved and sent",
       "set_log_info(1, 'Bob', 3, 'k') error('late')", nullptr, ""},
  };
  make_log("Bob-3.ascension-log.sqlite3", {"page"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    game_->reset();
    // Removes what an earlier case may have left, so that the file check speaks for this case
    // alone. A missing file is no error here.
    fs::remove("logs/parsed/parsed-log-Bob-3.json");
    spit("scripts/parselog.lua", c.script);
    KoL::ConsoleCapture console;
    const std::string page = DataFiles::show_custom_logs("Bob-3", pwd);
    if (c.page != nullptr) {
      EXPECT_EQ(page, c.page);
      EXPECT_TRUE(uploads().empty());
    } else {
      EXPECT_EQ(page.rfind("<html><body><p>Log uploaded to server with ID: <tt>", 0), 0u) << page;
      const std::vector<KoL::JsonValue> sent = uploads();
      ASSERT_EQ(sent.size(), 1u);
      const auto& form = sent[0].find("form")->as_array();
      // Empty text still travels as a complete gzip stream, so it unpacks to nothing without an
      // error.
      EXPECT_EQ(gunzip(base64_decode(form.at(5).as_array().at(1).as_string())), "");
    }
    if (c.parsed_file != nullptr) {
      EXPECT_EQ(testsupport::read_file("logs/parsed/parsed-log-Bob-3.json"), c.parsed_file);
    } else {
      EXPECT_FALSE(fs::exists("logs/parsed/parsed-log-Bob-3.json"));
    }
    EXPECT_EQ(console.lines().back(), "log parsing done!");
  }
}

TEST_F(LogPage, AnswerWithoutOneIdentifierIsAFailedUpload) {
  make_log("Bob-3.ascension-log.sqlite3", {"page"});
  const std::string id(40, 'a');
  for (const std::string& body : {std::string("no id here\n"), "logid: " + id + "\nlogid: " + id + "\n"}) {
    SCOPED_TRACE(body);
    // The raw answer needs its own status line, length and blank line, because it replaces the
    // whole reply of the double. Content-Length is computed from the body, since the two bodies
    // differ in size.
    const std::string raw = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The reply contains line breaks, so it is written as a JSON string inside the fault
    // description. The path limits the fault to the upload request.
    game_->set_fault("raw_answer", "{\"value\": " + KoL::write_json(KoL::JsonValue::string(raw)) +
                                       ", \"path\": \"/quillane/ascension-log\"}");
    KoL::ConsoleCapture console;
    EXPECT_EQ(DataFiles::show_custom_logs("Bob-3", pwd), "??? Failed to upload parsed log ???");
    const std::vector<std::string> lines = console.lines();
    // Must hold before the next line, where size() - 2 would wrap round for a shorter list. The
    // answer is the last entry but one because the closing "log parsing done!" follows it even for
    // a failed upload.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ret: " + body);
  }
}

TEST_F(LogPage, NetworkFailureKeepsTheParsedFile) {
  make_log("Bob-3.ascension-log.sqlite3", {"page"});
  // Port 1 of loopback: nothing listens there, so the connection is refused.
  setenv("QUILLANE_LOG_SHARING_ADDRESS", "http://127.0.0.1:1", 1);
  KoL::ConsoleCapture console;
  EXPECT_ANY_THROW(DataFiles::show_custom_logs("Bob-3", pwd));
  // The parsed file is written before the upload starts, so the result of a long parse outlives a
  // lost connection. Unlike an answer without an identifier, which gives a failure page, this
  // failure reaches the caller as an exception.
  EXPECT_EQ(testsupport::read_file("logs/parsed/parsed-log-Bob-3.json"), "{\"pages\":[\"page\"]}");
  EXPECT_NE(console.lines().back(), "log parsing done!");
}

TEST_F(LogPage, ParseAndUploadRefusesAPathInTheLogName) {
  make_log("Bob-3.ascension-log.sqlite3", {"page"});
  KoL::ConsoleCapture console;
  // The file path is valid, so the refusal can only come from the second argument. That name
  // becomes part of the parsed-log file name, where "../" would lead out of the directory, and it
  // is refused before any console line or upload.
  EXPECT_ANY_THROW(DataFiles::parse_and_upload_log(raw_ + "Bob-3.ascension-log.sqlite3", "../Bob-3"));
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(uploads().empty());
}

} // namespace
