// State files: missing file, exact written form, the whole-text rule on files, refused
// names, a failed write that keeps the old file, and serialised read-modify-write cycles.
#include "charstate/StateFiles.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using CharState::StateFileMap;

namespace {

// A fresh base directory (QUILLANE_DIRECTORY) per test.
class StateFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer; afterwards pattern
    // holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "statefiles-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    // Copied before setenv, which may invalidate the pointer from getenv. An absent value means
    // the variable was not set, and TearDown then removes it instead of setting it empty.
    if (const char* old = std::getenv("QUILLANE_DIRECTORY")) old_env_ = old;
    ::setenv("QUILLANE_DIRECTORY", base_.c_str(), 1);
  }
  void TearDown() override {
    if (old_env_) ::setenv("QUILLANE_DIRECTORY", old_env_->c_str(), 1);
    else ::unsetenv("QUILLANE_DIRECTORY");
    fs::remove_all(base_);
  }
  fs::path state_dir() const { return fs::path(base_) / "state"; }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories(state_dir());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next read. Binary mode keeps line feeds and carriage returns as given.
    std::ofstream(state_dir() / name, std::ios::binary) << text;
  }
  std::string get(const std::string& name) {
    std::ifstream in(state_dir() / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() {
    std::vector<std::string> names;
    if (fs::exists(state_dir()))
      for (const auto& e : fs::directory_iterator(state_dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string base_;
  std::optional<std::string> old_env_;
};

TEST_F(StateFiles, MissingFileGivesEmptyMapAndConsoleLine) {
  KoL::ConsoleCapture capture;
  EXPECT_EQ(CharState::read_state_file("chat-Bob.state"), StateFileMap{});
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"State file chat-Bob.state does not already exist."});
  EXPECT_EQ(entries(), std::vector<std::string>{}); // no file created

  // An empty map is still written as a file, with the line feed that ends the written form, and
  // reads back without the missing-file case.
  CharState::write_state_file("chat-Bob.state", {});
  EXPECT_EQ(get("chat-Bob.state"), "fromList []\n");
  EXPECT_EQ(CharState::read_state_file("chat-Bob.state"), StateFileMap{});
}

TEST_F(StateFiles, WrittenFormAndRoundTrip) {
  // The literal "\xe9" "1" is split because a hex escape would take the 1 as another digit. The
  // written form has the same problem: \& keeps \SO and H from reading as \SOH, and 233 and 1 from
  // reading as 2331.
  const StateFileMap map = {{"b", "line\nfeed\ttab\"quote\\back"}, {"a", "\xe9" "1"}, {"", "\x0eH"}};
  CharState::write_state_file("chat-X.state", map);
  EXPECT_EQ(get("chat-X.state"),
            R"(fromList [("","\SO\&H"),("a","\233\&1"),("b","line\nfeed\ttab\"quote\\back")])" "\n");
  EXPECT_EQ(CharState::read_state_file("chat-X.state"), map);
  EXPECT_EQ(entries(), std::vector<std::string>{"chat-X.state"}); // no temporary file left
}

struct FileTextCase {
  const char* name;
  const char* text;
  std::optional<StateFileMap> expected; // absent: the read fails
};

TEST_F(StateFiles, WholeTextRule) {
  // Blanks are accepted before and inside the map, but after it only a single line feed or
  // nothing. A repeated name keeps its last value: a is 1 and then 3, so 3 stays.
  const FileTextCase cases[] = {
      {"one line feed", "fromList [(\"a\",\"1\")]\n", StateFileMap{{"a", "1"}}},
      {"no line feed", "fromList [(\"a\",\"1\")]", StateFileMap{{"a", "1"}}},
      {"leading blank lines and blanks", "\n\n  fromList [ ( \"a\" ,\"1\" ) ]\n", StateFileMap{{"a", "1"}}},
      {"unsorted and duplicate", R"(fromList [("b","2"),("a","1"),("a","3")])", StateFileMap{{"a", "3"}, {"b", "2"}}},
      {"trailing blank", "fromList [] ", std::nullopt},
      {"carriage return", "fromList []\r\n", std::nullopt},
      {"two line feeds", "fromList []\n\n", std::nullopt},
      {"other trailing text", "fromList []x", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not a map", "[(\"a\",\"1\")]", std::nullopt},
  };
  for (const auto& c : cases) {
    put("s.state", c.text);
    if (c.expected) {
      EXPECT_EQ(CharState::read_state_file("s.state"), *c.expected) << c.name;
    } else {
      EXPECT_THROW(CharState::read_state_file("s.state"), KoL::QuillaneException) << c.name;
      EXPECT_EQ(get("s.state"), c.text) << c.name; // unchanged
    }
  }
}

TEST_F(StateFiles, RefusedNames) {
  // The explicit length 3 keeps the zero byte in the name; without it the string would end at a.
  // The name ../x would lead to x in the base directory, which is checked below.
  const std::string names[] = {"", ".", "..", "a/b", "../x", "/etc/passwd", std::string("a\0b", 3)};
  for (const auto& name : names) {
    EXPECT_THROW(CharState::read_state_file(name), KoL::QuillaneException) << name;
    EXPECT_THROW(CharState::write_state_file(name, {{"a", "1"}}), KoL::QuillaneException) << name;
  }
  EXPECT_FALSE(fs::exists(fs::path(base_) / "x"));
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(StateFiles, UnreadableFileRaisesPlatformFailure) {
  // A directory under the file's name is not the missing-file case: the read fails with a system
  // error instead of giving an empty map.
  fs::create_directories(state_dir() / "dir.state");
  EXPECT_THROW(CharState::read_state_file("dir.state"), std::system_error);
}

TEST_F(StateFiles, FailedWriteKeepsOldContent) {
  // A directory in the way of the rename: the write fails, nothing is replaced, no
  // temporary file remains.
  fs::create_directories(state_dir() / "blocked.state" / "inner");
  EXPECT_THROW(CharState::write_state_file("blocked.state", {{"a", "1"}}), std::system_error);
  EXPECT_TRUE(fs::is_directory(state_dir() / "blocked.state" / "inner"));
  EXPECT_EQ(entries(), std::vector<std::string>{"blocked.state"});
}

TEST_F(StateFiles, ModifyCyclesDoNotLoseUpdates) {
  KoL::ConsoleCapture capture; // the first read reports the missing file
  constexpr int kThreads = 4;
  constexpr int kRounds = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        CharState::modify_state_file("chat-C.state", [](StateFileMap& m) {
          // C++17 evaluates the right side of the assignment first, so count looks before m["n"]
          // on the left inserts the name. The first cycle writes 1; with 4 threads of 8 rounds the
          // end is 32, and a lost update would leave less.
          m["n"] = std::to_string(m.count("n") ? std::stoi(m["n"]) + 1 : 1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(CharState::read_state_file("chat-C.state").at("n"), std::to_string(kThreads * kRounds));

  // A failing change writes nothing.
  EXPECT_THROW(CharState::modify_state_file("chat-C.state",
                                            [](StateFileMap& m) {
                                              // Changes the map before throwing, so the unchanged
                                              // 32 in the file shows that the map is written only
                                              // after the change function returns.
                                              m["n"] = "changed";
                                              throw std::runtime_error("no");
                                            }),
               std::runtime_error);
  EXPECT_EQ(CharState::read_state_file("chat-C.state").at("n"), std::to_string(kThreads * kRounds));
}

} // namespace
