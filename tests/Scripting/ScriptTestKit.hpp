// Test kit of the script instance, cache and runner tests: a temporary working directory
// (scripts are outside files, so the tests write them there), a request context whose text
// log queue the test runs by hand, and the readers of the two logs the script host writes.
//
// The kit changes the process's working directory for its lifetime (every test program
// runs one test at a time) and restores it. Its destructor empties the script cache first:
// host functions capture the context, which holds the cache, so a filled cache would keep
// its instances alive in a cycle.
#pragma once

#include "KoL/Concurrency.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/ScriptCache.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace scripttest {

namespace fs = std::filesystem;

class ScriptKit {
public:
  explicit ScriptKit(bool state_valid = true) : old_cwd_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "quillane-scripts-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    fs::current_path(dir_);
    fs::create_directories("logs/info");
    fs::create_directories("scripts");
    ref.logstuff.logchan = textlog;
    ref.logstuff.httplogchan = textlog;
    ref.globalstuff.timing_depth = KoL::make_counter(0);
    ref.globalstuff.lua_blocked = KoL::make_flag(false);
    ref.globalstuff.timing_log = std::make_shared<KoL::AppendFile>("logs/info/timing-log.txt");
    ref.globalstuff.lua_log = std::make_shared<KoL::AppendFile>("logs/info/lua-log.txt");
    ref.globalstuff.secret_key = "0123456789abcdef0123456789abcdef";
    ref.otherstuff.sessiondata.lua_script_cache = cache;
    ref.state_valid = state_valid;
  }
  ~ScriptKit() {
    cache->set({});
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(dir_, ec);
  }
  ScriptKit(const ScriptKit&) = delete;
  ScriptKit& operator=(const ScriptKit&) = delete;

  // Writes a script (path relative to the working directory).
  void write(const std::string& path, const std::string& text) const {
    const fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Runs what the text-log thread would run, then gives the lines of a log.
  std::vector<std::string> log_lines(const std::string& name) {
    while (auto action = textlog->try_read()) (*action)();
    std::ifstream in("logs/info/" + name, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The labels of the timed sections opened so far, in order ("  [clock >] label").
  std::vector<std::string> opened_sections() {
    std::vector<std::string> labels;
    for (const std::string& line : log_lines("timing-log.txt")) {
      const auto mark = line.find(">] ");
      if (line.size() > 38 && mark != std::string::npos) labels.push_back(line.substr(mark + 3));
    }
    return labels;
  }

  std::size_t count_sections(const std::string& label) {
    std::size_t n = 0;
    for (const std::string& opened : opened_sections()) n += opened == label ? 1 : 0;
    return n;
  }

  std::size_t cache_size() const { return cache->get().size(); }

  KoL::LogChannelRef textlog = std::make_shared<KoL::LogChannel>();
  KoL::SharedCellRef<KoL::ScriptCache> cache = KoL::make_shared_cell<KoL::ScriptCache>();
  KoL::RefType ref;

private:
  fs::path old_cwd_;
  fs::path dir_;
};

// The script's results when the outcome is not an error; fails the test otherwise.
inline Scripting::ScriptResults results_of(const Scripting::ScriptOutcome<Scripting::ScriptResults>& outcome) {
  if (const auto* failure = std::get_if<Scripting::ScriptError>(&outcome)) {
    ADD_FAILURE() << "script error: " << failure->message << "\n" << failure->traceback;
    return {};
  }
  return std::get<Scripting::ScriptResults>(outcome);
}

// The script error of an outcome; fails the test when there is none.
template <class T>
Scripting::ScriptError error_of(const Scripting::ScriptOutcome<T>& outcome) {
  if (const auto* failure = std::get_if<Scripting::ScriptError>(&outcome)) return *failure;
  ADD_FAILURE() << "expected a script error";
  return {};
}

} // namespace scripttest
