// Tests of the compression of old ascension logs: which logs are compressed and which are
// never touched, the console lines, the pacing, that a mismatch, a failure or a racing run
// always leaves the original log in place and no partial or temporary file behind, that
// a failing log does not stop the run, and that the check makes no decompressed copy.
#include "datafiles/LogCompression.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"

#include <bzlib.h>
#include <csignal>
#include <sys/resource.h>
#include "support/Files.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary base directory set as QUILLANE_DIRECTORY for the test's lifetime.
class TempBase {
public:
  TempBase() {
    std::string pattern = (fs::temp_directory_path() / "quillane-logcompress-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    if (const char* old = std::getenv("QUILLANE_DIRECTORY")) saved_ = old;
    setenv("QUILLANE_DIRECTORY", path_.c_str(), 1);
    log_dir_ = KoL::get_directory_path("sqlite3 log");
  }
  ~TempBase() {
    if (saved_) setenv("QUILLANE_DIRECTORY", saved_->c_str(), 1);
    else unsetenv("QUILLANE_DIRECTORY");
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempBase(const TempBase&) = delete;
  TempBase& operator=(const TempBase&) = delete;

  // The log directory, ending in "/".
  const std::string& logs() const { return log_dir_; }
  std::string log(const std::string& file) const { return log_dir_ + file; }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(log_dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

private:
  std::string path_;
  std::string log_dir_;
  std::optional<std::string> saved_;
};

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Decompresses with the library's one-shot call, independently of the code under test.
std::string bunzip2(std::string compressed, std::size_t expected_size) {
  std::string out(expected_size + 1, '\0'); // one spare byte shows a longer output
  unsigned length = static_cast<unsigned>(out.size());
  const int rc = BZ2_bzBuffToBuffDecompress(out.data(), &length, compressed.data(),
                                            static_cast<unsigned>(compressed.size()), 0, 0);
  if (rc != BZ_OK) throw std::runtime_error("bunzip2 failed: " + std::to_string(rc));
  out.resize(length);
  return out;
}

std::string log_name(const std::string& character, int n) {
  return character + "-" + std::to_string(n) + ".ascension-log.sqlite3";
}

// Bytes that look like a database page: compressible, and different per seed.
std::string sample_log(std::size_t size, unsigned seed = 1) {
  std::string s = "SQLite format 3";
  s.push_back('\0');
  std::mt19937 rng(seed);
  while (s.size() < size) s += "pageload " + std::to_string(rng() % 1000) + " /main.php?x=" + std::to_string(seed) + "\n";
  s.resize(size);
  return s;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 rng(42);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::size_t pieces_of(std::size_t bytes, std::size_t piece) { return (bytes + piece - 1) / piece; }

std::vector<std::string> replace_dir(const std::vector<std::string>& lines, const std::string& dir) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    for (std::size_t at; (at = line.find("{}")) != std::string::npos;) line.replace(at, 2, dir);
    out.push_back(line);
  }
  return out;
}

// The files a test started with, and the check that afterwards exactly the expected ones
// were compressed: each of those gone and its ".bz2" holding it, every other file
// unchanged, and nothing else in the directory (no temporary file left behind).
void expect_outcome(const TempBase& base, const std::map<std::string, std::string>& before,
                    const std::vector<std::string>& compressed, const std::string& what) {
  std::vector<std::string> expected_entries;
  for (const auto& [file, bytes] : before) {
    if (std::find(compressed.begin(), compressed.end(), file) != compressed.end()) {
      expected_entries.push_back(file + ".bz2");
      EXPECT_EQ(bunzip2(testsupport::read_file(base.log(file + ".bz2")), bytes.size()), bytes) << what << ": " << file;
    } else {
      expected_entries.push_back(file);
      EXPECT_EQ(testsupport::read_file(base.log(file)), bytes) << what << ": " << file << " changed";
    }
  }
  std::sort(expected_entries.begin(), expected_entries.end());
  EXPECT_EQ(base.entries(), expected_entries) << what;
}

// Counts pauses and runs an optional hook at each (1-based count).
struct PauseProbe {
  int count = 0;
  std::function<void(int)> hook;
  DataFiles::PauseFn fn() {
    return [this] {
      ++count;
      if (hook) hook(count);
    };
  }
};

TEST(LogCompression, ThrottleChunksPausesOncePerPieceAndKeepsThePieces) {
  struct Case {
    const char* name;
    DataFiles::PieceStream pieces;
  };
  const Case cases[] = {
      {"empty stream", {}},
      {"one piece", {"abc"}},
      {"three pieces, one empty", {"a", "", "bc"}},
  };
  for (const Case& c : cases) {
    PauseProbe probe;
    EXPECT_EQ(DataFiles::throttle_chunks(c.pieces, probe.fn()), c.pieces) << c.name;
    EXPECT_EQ(probe.count, static_cast<int>(c.pieces.size())) << c.name;
  }
}

TEST(LogCompression, CompressesOnlyEarlierAscensionsOfTheCharacter) {
  struct Case {
    const char* name;
    std::string character;
    int64_t current;
    std::map<std::string, std::string> files;
    std::vector<std::string> compressed; // in the order they are handled
    std::vector<std::string> lines;      // "{}" stands for the log directory
  };
  const std::string bob1 = log_name("Bob", 1), bob2 = log_name("Bob", 2), bob3 = log_name("Bob", 3);
  const auto ok_lines = [](const std::string& file) {
    return std::vector<std::string>{"INFO: compressing {}" + file, "INFO: compressed {}" + file,
                                    "INFO: compression ok, removing file {}" + file};
  };
  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"first ascension: nothing", "Bob", 1, {{bob1, sample_log(100)}}, {}, {}},
      {"no ascension number: nothing", "Bob", 0, {{bob1, sample_log(100)}}, {}, {}},
      {"missing ascension skipped silently", "Bob", 4,
       {{bob1, sample_log(5000, 1)}, {bob3, sample_log(7000, 3)}}, {bob1, bob3},
       join(ok_lines(bob1), ok_lines(bob3))},
      {"current and later ascensions never touched", "Bob", 3,
       {{bob2, sample_log(3000, 2)}, {bob3, sample_log(3000, 3)}, {log_name("Bob", 5), "later"}}, {bob2},
       ok_lines(bob2)},
      {"ascending numeric order", "Bob", 11,
       {{log_name("Bob", 10), "ten"}, {log_name("Bob", 9), "nine"}}, {log_name("Bob", 9), log_name("Bob", 10)},
       join(ok_lines(log_name("Bob", 9)), ok_lines(log_name("Bob", 10)))},
      {"empty log compressed like any other", "Bob", 2, {{bob1, ""}}, {bob1}, ok_lines(bob1)},
      {"existing compressed file reported, run goes on", "Bob", 3,
       {{bob1, "original"}, {bob1 + ".bz2", "someone else's"}, {bob2, "second"}}, {bob2},
       join({"Error: \"{}" + bob1 + ".bz2\" already exists."}, ok_lines(bob2))},
      {"other characters and other names left alone", "Bob", 100,
       {{log_name("Bob-x", 1), "a"}, {log_name("Al", 1), "b"}, {"Bob-01.ascension-log.sqlite3", "c"},
        {"Bob-+1.ascension-log.sqlite3", "c2"}, {bob1 + ".tmp", "d"}, {"Bob.ascension-log.sqlite3", "e"},
        {"Bob-1.ascension-log.sqlite3x", "f"}, {bob2, "g"}},
       {bob2}, ok_lines(bob2)},
      {"a name with a dash matches only its own logs", "Bob-x", 100,
       {{log_name("Bob-x", 1), "a"}, {bob1, "b"}, {log_name("Bob-x-2", 1), "c"}}, {log_name("Bob-x", 1)},
       ok_lines(log_name("Bob-x", 1))},
      {"unfinished journal: left alone", "Bob", 3,
       {{bob1, "mid-transaction"}, {bob1 + "-journal", "rollback"}, {bob2, "clean"}}, {bob2},
       join({"WARNING: {}" + bob1 + " has an unfinished SQLite journal; left uncompressed."}, ok_lines(bob2))},
      {"huge current ascension does not count up to it", "Bob", std::numeric_limits<int64_t>::max(),
       {{bob1, "one"}}, {bob1}, ok_lines(bob1)},
  };
  for (const Case& c : cases) {
    TempBase base;
    for (const auto& [file, bytes] : c.files) spit(base.log(file), bytes);
    KoL::ConsoleCapture console;
    PauseProbe probe;
    DataFiles::compress_old_logs(c.character, c.current, probe.fn());
    EXPECT_EQ(console.lines(), replace_dir(c.lines, base.logs())) << c.name;
    expect_outcome(base, c.files, c.compressed, c.name);
  }
}

TEST(LogCompression, CurrentAscensionLogIsNotEvenRewritten) {
  TempBase base;
  const std::string current = base.log(log_name("Bob", 2));
  spit(base.log(log_name("Bob", 1)), "old");
  spit(current, "being played");
  const auto stamp = fs::last_write_time(current);
  KoL::ConsoleCapture console;
  DataFiles::compress_old_logs("Bob", 2, [] {});
  EXPECT_EQ(fs::last_write_time(current), stamp);
  EXPECT_EQ(testsupport::read_file(current), "being played");
  EXPECT_FALSE(fs::exists(current + ".bz2"));
}

TEST(LogCompression, PausesBeforeEachCompressedPieceAndEachPieceReadBack) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"incompressible, several output pieces", random_bytes(40000)},
      {"empty", ""},
      {"compressible, over several input reads", sample_log(300000)},
  };
  for (const Case& c : cases) {
    TempBase base;
    const std::string log = base.log(log_name("Bob", 1));
    spit(log, c.bytes);
    PauseProbe probe;
    std::vector<std::vector<std::string>> seen; // directory entries at each pause
    probe.hook = [&](int) { seen.push_back(base.entries()); };
    KoL::ConsoleCapture console;
    DataFiles::compress_old_logs("Bob", 2, probe.fn());

    const std::size_t size = fs::file_size(log + ".bz2");
    const std::size_t writing = pieces_of(size, DataFiles::compressed_piece_bytes);
    const std::size_t checking = pieces_of(size, DataFiles::file_piece_bytes);
    EXPECT_EQ(probe.count, static_cast<int>(writing + checking)) << c.name;
    // Nothing is written before the whole compressed result has been paced out.
    for (std::size_t i = 0; i < writing && i < seen.size(); ++i)
      EXPECT_EQ(seen[i], (std::vector<std::string>{log_name("Bob", 1)})) << c.name << " pause " << i;
    expect_outcome(base, {{log_name("Bob", 1), c.bytes}}, {log_name("Bob", 1)}, c.name);
  }
  // The incompressible case really has several pieces of each kind.
  TempBase base;
  spit(base.log(log_name("Bob", 1)), random_bytes(40000));
  PauseProbe probe;
  KoL::ConsoleCapture console;
  DataFiles::compress_old_logs("Bob", 2, probe.fn());
  EXPECT_EQ(probe.count, 3 + 2);
}

TEST(LogCompression, MismatchOrRaceKeepsTheOriginalAndPublishesNothing) {
  // Each hook runs at the first pause of the check (the compressed file is written, not
  // yet verified or moved into place).
  struct Case {
    const char* name;
    std::function<void(const TempBase&, const std::string& log)> during_check;
    std::string expected_line;
    std::map<std::string, std::string> after; // besides the second log's .bz2
  };
  const std::string log1 = log_name("Bob", 1);
  const std::vector<Case> cases = {
      {"original written to meanwhile",
       [](const TempBase&, const std::string& log) { std::ofstream(log, std::ios::app) << "late row"; },
       "ERROR: compressed file is different from the original.", {{log1, "first loglate row"}}},
      {"another run published its compressed file first",
       [](const TempBase&, const std::string& log) { spit(log + ".bz2", "the other run's"); },
       "Error: \"{}" + log1 + ".bz2\" already exists.", {{log1, "first log"}, {log1 + ".bz2", "the other run's"}}},
  };
  for (const Case& c : cases) {
    TempBase base;
    const std::string log = base.log(log1);
    spit(log, "first log");
    spit(base.log(log_name("Bob", 2)), "second log");
    PauseProbe probe;
    probe.hook = [&](int n) {
      if (n == 2) c.during_check(base, log); // pause 1: compressing; pause 2: checking
    };
    KoL::ConsoleCapture console;
    DataFiles::compress_old_logs("Bob", 3, probe.fn());

    const std::vector<std::string> lines = console.lines();
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[2], replace_dir({c.expected_line}, base.logs())[0]) << c.name;
    for (const auto& [file, bytes] : c.after) EXPECT_EQ(testsupport::read_file(base.log(file)), bytes) << c.name << ": " << file;
    // The run went on with the next log.
    EXPECT_EQ(lines.back(), "INFO: compression ok, removing file " + base.log(log_name("Bob", 2))) << c.name;
    std::vector<std::string> expected_entries{log_name("Bob", 2) + ".bz2"};
    for (const auto& entry : c.after) expected_entries.push_back(entry.first);
    std::sort(expected_entries.begin(), expected_entries.end());
    EXPECT_EQ(base.entries(), expected_entries) << c.name;
  }
}

TEST(LogCompression, FailureOnOneLogIsReportedAndTheRunGoesOn) {
  // The original disappears while its compressed file is being checked: that log fails,
  // its compressed and temporary files are gone, and the next log is still compressed.
  TempBase base;
  const std::string log1 = base.log(log_name("Bob", 1)), log2 = base.log(log_name("Bob", 2));
  spit(log1, "first log");
  spit(log2, "second log");
  PauseProbe probe;
  probe.hook = [&](int n) {
    if (n == 2) fs::remove(log1); // pause 1: compressing; pause 2: checking
  };
  KoL::ConsoleCapture console;
  DataFiles::compress_old_logs("Bob", 3, probe.fn());
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "INFO: compressing " + log1);
  EXPECT_EQ(lines[1], "INFO: compressed " + log1);
  EXPECT_TRUE(lines[2].starts_with("ERROR: could not compress " + log1 + ": ")) << lines[2];
  EXPECT_NE(lines[2].find("No such file"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[5], "INFO: compression ok, removing file " + log2);
  EXPECT_EQ(base.entries(), std::vector<std::string>{log_name("Bob", 2) + ".bz2"});
  EXPECT_EQ(bunzip2(testsupport::read_file(log2 + ".bz2"), 10), "second log");
}

// Sets a per-file size limit (like a nearly full disk) for its lifetime; writes past it
// fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved_action_);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &saved_action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  struct rlimit saved_ {};
  struct sigaction saved_action_ {};
};

TEST(LogCompression, CheckWritesNoDecompressedCopy) {
  // Files may hold the compressed log but not a decompressed copy of it: the check must
  // compare as it decompresses, with nothing but the compressed file on disk.
  TempBase base;
  const std::string log = base.log(log_name("Bob", 1));
  const std::string bytes = sample_log(400000);
  spit(log, bytes);
  KoL::ConsoleCapture console;
  {
    const FileSizeLimit limit(bytes.size() / 4);
    DataFiles::compress_old_logs("Bob", 2, [] {});
  }
  EXPECT_EQ(console.lines().back(), "INFO: compression ok, removing file " + log);
  expect_outcome(base, {{log_name("Bob", 1), bytes}}, {log_name("Bob", 1)}, "size-limited");
}

TEST(LogCompression, RefusesNamesThatAreNotPlainFileNames) {
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    TempBase base;
    spit(base.log("x-1.ascension-log.sqlite3"), "x");
    EXPECT_THROW(DataFiles::compress_old_logs(name, 5, [] {}), KoL::QuillaneException) << name;
    EXPECT_EQ(base.entries(), (std::vector<std::string>{"x-1.ascension-log.sqlite3"}));
  }
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(LogCompression, LoginStartsItInTheBackground) {
  TempBase base;
  const std::string log = base.log(log_name("Bob", 1));
  spit(log, "old");
  KoL::ConsoleCapture console;
  DataFiles::start_compress_old_logs("Bob", 2, [] {});
  ASSERT_TRUE(console.wait_for_lines(3, 5s));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(log); }));
  EXPECT_EQ(bunzip2(testsupport::read_file(log + ".bz2"), 3), "old");

  // A failure is reported by the thread under its label.
  DataFiles::start_compress_old_logs("a/b", 2);
  ASSERT_TRUE(console.wait_for_lines(4, 5s));
  EXPECT_EQ(console.lines()[3], "WARNING: proxy:compresslogs exception: Internal error: "
                                "Invalid character name for a file name: \"a/b\"");
}

} // namespace
