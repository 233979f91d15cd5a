// Cost of the Lua binding: calling a cached Lua function (empty, and one host-function
// call) next to a plain lua_pcall of the same function, and tojson/fromjson throughput on a
// ~1 MB status-like document next to RapidJSON's own parse and write of the same text.
// After the runs it prints each measurement beside its baseline and their ratio.
#include "KoL/Json.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/LuaModded.hpp"
#include "Scripting/ScriptValues.hpp"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

namespace {

using namespace Scripting;

// The last run of each benchmark: nanoseconds per call, or MB/s. Written by the benchmark
// functions (one at a time, on the main thread), read by main after all runs.
std::map<std::string, double> measured;

// Times the loop of `body` over the benchmark's iterations and records the result.
class Timed {
public:
  explicit Timed(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
  void per_call(benchmark::State& st) { measured[name_] = seconds() * 1e9 / double(st.iterations()); }
  void throughput(std::size_t bytes) { measured[name_] = double(bytes) / 1e6 / seconds(); }

private:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// A status-like object: many small members with numbers, strings and nested effects.
std::string status_document() {
  std::string s = "{";
  for (int i = 0; s.size() < 1000000; ++i) {
    if (i) s += ",";
    s += "\"field" + std::to_string(i) + "\":{\"name\":\"Item number " + std::to_string(i) +
         " \\u00e9\",\"count\":" + std::to_string(i * 7) + ",\"ratio\":" + std::to_string(i) +
         ".25,\"flags\":[true,false,null],\"effects\":{\"a\":[\"x\",1],\"b\":\"y/z\"}}";
  }
  return s + "}";
}

struct Fixture {
  OwnedLuaState state = newstate();
  lua_State* L = state.get();
  Fixture() {
    openlibs(L);
    register_guarded_function(L, "tojson", tojson);
    register_guarded_function(L, "fromjson", fromjson);
    register_guarded_function(L, "host", [](lua_State*) { return 0; });
    loadstring(L, "empty = function() end; calls_host = function() host() end; "
                  "roundtrip_to = function(t) return tojson(t) end; "
                  "roundtrip_from = function(s) return fromjson(s) end");
    pcall(L, 0, 0, 0);
  }
};

// Through the binding: protected global lookup of the stored function, then pcall.
void call_through_binding(Fixture& f, const char* name) {
  getfield(f.L, name);
  if (pcall(f.L, 0, 0, 0) != 0) pop(f.L, 1);
}

void BM_BindingEmptyCall(benchmark::State& st) {
  Fixture f;
  Timed timed("empty call");
  for (auto _ : st) call_through_binding(f, "empty");
  timed.per_call(st);
}
BENCHMARK(BM_BindingEmptyCall);

void BM_BaselinePlainPcall(benchmark::State& st) {
  Fixture f;
  Timed timed("plain pcall");
  for (auto _ : st) {
    lua_getfield(f.L, LUA_GLOBALSINDEX, "empty");
    lua_pcall(f.L, 0, 0, 0);
  }
  timed.per_call(st);
}
BENCHMARK(BM_BaselinePlainPcall);

void BM_BindingHostFunctionCall(benchmark::State& st) {
  Fixture f;
  Timed timed("host function call");
  for (auto _ : st) call_through_binding(f, "calls_host");
  timed.per_call(st);
}
BENCHMARK(BM_BindingHostFunctionCall);

void BM_ToJson(benchmark::State& st) {
  Fixture f;
  std::string doc = status_document();
  auto parsed = KoL::parse_json(doc);
  json_to_lua(f.L, parsed.value());
  RegistryRef table(f.L);
  std::size_t bytes = 0;
  Timed timed("tojson");
  for (auto _ : st) {
    getfield(f.L, "roundtrip_to");
    table.push();
    pcall(f.L, 1, 1, 0);
    bytes += lua_objlen(f.L, -1);
    pop(f.L, 1);
  }
  timed.throughput(bytes);
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ToJson)->Unit(benchmark::kMillisecond);

void BM_FromJson(benchmark::State& st) {
  Fixture f;
  std::string doc = status_document();
  Timed timed("fromjson");
  for (auto _ : st) {
    getfield(f.L, "roundtrip_from");
    pushstring(f.L, doc);
    pcall(f.L, 1, 1, 0);
    pop(f.L, 1);
  }
  timed.throughput(st.iterations() * doc.size());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc.size()));
}
BENCHMARK(BM_FromJson)->Unit(benchmark::kMillisecond);

void BM_BaselineRapidJsonParse(benchmark::State& st) {
  std::string doc = status_document();
  Timed timed("RapidJSON parse");
  for (auto _ : st) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  timed.throughput(st.iterations() * doc.size());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc.size()));
}
BENCHMARK(BM_BaselineRapidJsonParse)->Unit(benchmark::kMillisecond);

void BM_BaselineRapidJsonWrite(benchmark::State& st) {
  std::string doc = status_document();
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  std::size_t bytes = 0;
  Timed timed("RapidJSON write");
  for (auto _ : st) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    bytes += buffer.GetSize();
  }
  timed.throughput(bytes);
  st.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BaselineRapidJsonWrite)->Unit(benchmark::kMillisecond);

// "name: 12.3 ns per call, baseline 4.5 ns per call, ratio 2.73" for each pair measured.
void print_ratios() {
  struct Pair {
    const char* name;
    const char* baseline;
    const char* unit;
  } pairs[] = {{"empty call", "plain pcall", "ns per call"},
               {"host function call", "plain pcall", "ns per call"},
               {"tojson", "RapidJSON write", "MB/s"},
               {"fromjson", "RapidJSON parse", "MB/s"}};
  for (const Pair& p : pairs) {
    auto value = measured.find(p.name);
    auto base = measured.find(p.baseline);
    if (value == measured.end() || base == measured.end()) continue;
    std::printf("%s: %.1f %s, baseline %s %.1f %s, ratio %.2f\n", p.name, value->second, p.unit, p.baseline,
                base->second, p.unit, value->second / base->second);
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
