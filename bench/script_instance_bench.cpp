// Cost of a fresh script instance next to a bare Lua state, measured in the same run.
//
// Baseline: luaL_newstate + luaL_openlibs + lua_close. Measured: setting up the instance of
// one kind (libraries, the kind's host functions, the traceback handler, the script loaded
// and its chunk run to get its function) and closing it, as every call of a fresh instance
// does; the close alone; and one whole fresh call (setup, input table, script run, results,
// close). The
// scripts are those of a minimal relay: the browser-request script that loads the page and
// the page-processing script that keeps it. Each iteration runs the measured work and then a
// bare state, both timed in thread CPU time, so that load elsewhere on the machine shifts
// both alike. After the runs it prints each measurement beside its bare states and their
// ratio.
#include "KoL/Concurrency.hpp"
#include "KoL/Json.hpp"
#include "KoL/PageRequest.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/HostFunctionSets.hpp"
#include "Scripting/ScriptCache.hpp"
#include "Scripting/ScriptInstance.hpp"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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

// Per measurement: thread CPU nanoseconds per iteration of the measured work and of the bare
// state beside it. CPU time, and the two measured in turn within each iteration, so that
// other load on the machine does not skew the ratio. Written by the benchmark functions
// (one at a time, on the main thread), read by main after all runs.
struct Paired {
  double measured_ns = 0;
  double bare_ns = 0;
};
std::map<std::string, Paired> results;

double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

void bare_state() {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  lua_close(L);
}

// A working directory holding the two scripts, and a logged-out request context (filled as
// the request road fills it) whose log lines are queued and dropped (the text-log thread's work is not measured). Made once for
// all benchmarks, before them.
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
    // The rest filled as on the request road: texts, and functions that capture what they
    // serve (never called here).
    ref.otherstuff.connection.cookie = "PHPSESSID=0123456789abcdef0123456789; appserver=www5";
    ref.otherstuff.connection.useragent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0";
    ref.otherstuff.connection.baseuri = KoL::Uri::parse("https://www.kingdomofloathing.com/");
    ref.otherstuff.connection.logtag = "s";
    auto served = std::make_shared<std::string>("served");
    ref.processingstuff.processpage = [served](const KoL::RefType&, const KoL::Uri&,
                                                     const std::optional<KoL::FormParams>&) -> KoL::PageHandle {
      throw std::runtime_error(*served);
    };
    ref.processingstuff.getpage = [served](const KoL::RefType&, const KoL::Uri&,
                                                 const std::optional<KoL::FormParams>&, bool) -> KoL::PageHandle {
      throw std::runtime_error(*served);
    };
    ref.processingstuff.statusfunc = [served](const KoL::RefType&) -> KoL::JsonRef {
      throw std::runtime_error(*served);
    };
    ref.otherstuff.sessiondata.logdb_submit = [served](const KoL::RefType&, KoL::DbAction) {};
    ref.otherstuff.sessiondata.statedb_submit = [served](const KoL::RefType&, KoL::DbAction) {};
    ref.globalstuff.chatlogdb_submit = [served](KoL::DbAction) {};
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

std::unique_ptr<Workspace> space;

// Runs `work` and a bare state in turn per iteration; records both per iteration.
template <class Work>
void paired(benchmark::State& st, const char* name, Work&& work) {
  double work_ns = 0, bare_ns = 0;
  for (auto _ : st) {
    const double t0 = thread_cpu_ns();
    if (!work()) {
      st.SkipWithError("script failed");
      return;
    }
    space->drop_log_lines();
    const double t1 = thread_cpu_ns();
    bare_state();
    const double t2 = thread_cpu_ns();
    work_ns += t1 - t0;
    bare_ns += t2 - t1;
  }
  const double n = double(st.iterations());
  results[name] = Paired{work_ns / n, bare_ns / n};
  st.counters["ratio"] = work_ns / bare_ns;
}

void BM_BareLuaState(benchmark::State& st) {
  for (auto _ : st) bare_state();
}
BENCHMARK(BM_BareLuaState);

// Setting up the instance of one kind and closing it, as every fresh instance does.
void fresh_instance(benchmark::State& st, const char* name, ScriptKind kind, const char* path) {
  const Scripting::ScriptHost host = Scripting::make_script_host();
  paired(st, name, [&] {
    auto made = Scripting::setup_lua_instance(host.register_host_functions, kind, path, space->ref);
    return made.index() == 0;
  });
}

void BM_FreshInstanceBrowserRequest(benchmark::State& st) {
  fresh_instance(st, "fresh instance, browser request", ScriptKind::BROWSERREQUEST, "scripts/browser-request.lua");
}
BENCHMARK(BM_FreshInstanceBrowserRequest);

void BM_FreshInstanceProcessPage(benchmark::State& st) {
  fresh_instance(st, "fresh instance, process page", ScriptKind::PROCESS, "scripts/process-page.lua");
}
BENCHMARK(BM_FreshInstanceProcessPage);

// Closing a fresh instance alone (the setup before it is not timed): what each fresh call
// spends on its close, on the thread of the request that used it.
void BM_FreshInstanceCloseProcessPage(benchmark::State& st) {
  const Scripting::ScriptHost host = Scripting::make_script_host();
  double close_ns = 0, bare_ns = 0;
  for (auto _ : st) {
    auto made = Scripting::setup_lua_instance(host.register_host_functions, ScriptKind::PROCESS,
                                              "scripts/process-page.lua", space->ref);
    if (made.index() != 0) {
      st.SkipWithError("script failed");
      return;
    }
    space->drop_log_lines();
    const double t0 = thread_cpu_ns();
    std::get<0>(made).reset();
    const double t1 = thread_cpu_ns();
    bare_state();
    const double t2 = thread_cpu_ns();
    close_ns += t1 - t0;
    bare_ns += t2 - t1;
  }
  const double n = double(st.iterations());
  results["close of a fresh instance, process page"] = Paired{close_ns / n, bare_ns / n};
  st.counters["ratio"] = close_ns / bare_ns;
}
BENCHMARK(BM_FreshInstanceCloseProcessPage);

// The page-processing call of the logged-out road: a fresh instance for one call of a 2 KB
// page.
void BM_FreshCallProcessPage(benchmark::State& st) {
  const Scripting::ScriptHost host = Scripting::make_script_host();
  const std::string page(2048, 'x');
  paired(st, "fresh call, process page", [&] {
    auto outcome = Scripting::run_lua_code(host, ScriptKind::PROCESS, "scripts/process-page.lua", space->ref,
                                           [&](lua_State* L) { Scripting::set_script_inputs({}, page, {}, L); });
    return outcome.index() == 0;
  });
}
BENCHMARK(BM_FreshCallProcessPage);

// "name: 12.3 us, bare state 4.5 us, ratio 2.73" for each measurement.
void print_ratios() {
  for (const auto& [name, r] : results)
    std::printf("%s: %.1f us, bare state %.1f us, ratio %.2f\n", name.c_str(), r.measured_ns / 1e3,
                r.bare_ns / 1e3, r.measured_ns / r.bare_ns);
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  space = std::make_unique<Workspace>();
  // File times advance in coarse ticks, so a just-written script is confirmed by reading it
  // again at each setup until its change time is a little in the past. Measure the steady
  // state of scripts that were not just edited.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  space.reset();
  return 0;
}
