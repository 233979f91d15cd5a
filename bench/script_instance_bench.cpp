// Cost of a fresh script instance next to a bare Lua state, measured in the same run.
//
// Baseline: luaL_newstate + luaL_openlibs + lua_close. Measured: setting up the instance of
// one kind (libraries, the kind's host functions, the traceback handler, the script loaded
// and its chunk run to get its function) and closing it, as every call of a fresh instance
// does; and one whole fresh call (setup, input table, script run, results, close). The
// scripts are those of a minimal relay: the browser-request script that loads the page and
// the page-processing script that keeps it. After the runs it prints each measurement
// beside the baseline and their ratio.
#include "KoL/Concurrency.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/HostFunctionSets.hpp"
#include "Scripting/ScriptCache.hpp"
#include "Scripting/ScriptInstance.hpp"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using KoL::ScriptKind;

const char* const browser_request_script = R"(return function(input)
  local params = parse_request_param_string(input.raw_input_params)
  if params ~= nil and #params == 0 then params = nil end
  local text, url, failed_url = quillanecore_async_submit_page(input.request_type, input.request_path, params)()
  if text == nil then return url, failed_url end
  return text, url
end
)";

const char* const process_page_script = "return function(input) return input.text end\n";

// The last run of each benchmark in nanoseconds per iteration. Written by the benchmark
// functions (one at a time, on the main thread), read by main after all runs.
std::map<std::string, double> measured;

class Timed {
public:
  explicit Timed(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  void per_call(benchmark::State& st) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    measured[name_] = seconds * 1e9 / double(st.iterations());
  }

private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// A temporary working directory holding the two scripts, and a logged-out request context
// whose log lines are queued and dropped (the text-log thread's work is not measured).
class Workspace {
public:
  Workspace() : old_cwd_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "quillane-instance-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    fs::current_path(dir_);
    fs::create_directories("logs/info");
    fs::create_directories("scripts");
    std::ofstream("scripts/browser-request.lua", std::ios::binary) << browser_request_script;
    std::ofstream("scripts/process-page.lua", std::ios::binary) << process_page_script;
    ref.logstuff.logchan = textlog;
    ref.logstuff.httplogchan = textlog;
    ref.globalstuff.timing_depth = KoL::make_counter(0);
    ref.globalstuff.lua_blocked = KoL::make_flag(false);
    ref.globalstuff.timing_log = std::make_shared<KoL::AppendFile>("logs/info/timing-log.txt");
    ref.globalstuff.lua_log = std::make_shared<KoL::AppendFile>("logs/info/lua-log.txt");
    ref.globalstuff.secret_key = "0123456789abcdef0123456789abcdef";
    ref.otherstuff.sessiondata.lua_script_cache = KoL::make_shared_cell<KoL::ScriptCache>();
    ref.state_valid = false;
  }
  ~Workspace() {
    ref.otherstuff.sessiondata.lua_script_cache->set({});
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    fs::remove_all(dir_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  void drop_log_lines() {
    while (textlog->try_read()) {
    }
  }

  KoL::LogChannelRef textlog = std::make_shared<KoL::LogChannel>();
  KoL::RefType ref;

private:
  fs::path old_cwd_;
  fs::path dir_;
};

void BM_BareLuaState(benchmark::State& st) {
  Timed timed("bare state");
  for (auto _ : st) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_close(L);
  }
  timed.per_call(st);
}
BENCHMARK(BM_BareLuaState);

void fresh_instance(benchmark::State& st, const char* name, ScriptKind kind, const char* path) {
  Workspace space;
  const Scripting::ScriptHost host = Scripting::make_script_host();
  Timed timed(name);
  for (auto _ : st) {
    auto made = Scripting::setup_lua_instance(host.register_host_functions, kind, path, space.ref);
    if (made.index() != 0) {
      st.SkipWithError("setup failed");
      break;
    }
    std::get<0>(made).reset();
    space.drop_log_lines();
  }
  timed.per_call(st);
}

void BM_FreshInstanceBrowserRequest(benchmark::State& st) {
  fresh_instance(st, "fresh instance, browser request", ScriptKind::BROWSERREQUEST, "scripts/browser-request.lua");
}
BENCHMARK(BM_FreshInstanceBrowserRequest);

void BM_FreshInstanceProcessPage(benchmark::State& st) {
  fresh_instance(st, "fresh instance, process page", ScriptKind::PROCESS, "scripts/process-page.lua");
}
BENCHMARK(BM_FreshInstanceProcessPage);

// The page-processing call of the logged-out road: a fresh instance for one call.
void BM_FreshCallProcessPage(benchmark::State& st) {
  Workspace space;
  const Scripting::ScriptHost host = Scripting::make_script_host();
  const std::string page(2048, 'x');
  Timed timed("fresh call, process page");
  for (auto _ : st) {
    auto outcome = Scripting::run_lua_code(host, ScriptKind::PROCESS, "scripts/process-page.lua", space.ref,
                                           [&](lua_State* L) { Scripting::set_script_inputs({}, page, {}, L); });
    if (outcome.index() != 0) {
      st.SkipWithError("call failed");
      break;
    }
    space.drop_log_lines();
  }
  timed.per_call(st);
}
BENCHMARK(BM_FreshCallProcessPage);

// "name: 12.3 us, bare state 4.5 us, ratio 2.73" for each measurement.
void print_ratios() {
  auto base = measured.find("bare state");
  if (base == measured.end()) return;
  for (const auto& [name, ns] : measured) {
    if (name == base->first) continue;
    std::printf("%s: %.1f us, bare state %.1f us, ratio %.2f\n", name.c_str(), ns / 1e3, base->second / 1e3,
                ns / base->second);
  }
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
