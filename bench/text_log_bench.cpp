// Cost of making one timing-log line on the text-log thread: the closing line of a timed
// section ("  [%-35s %s<] %s (%7.1fms)": the UTC clock text, the marks, the label, the
// milliseconds), built in place as the text-log thread builds it, against the same line
// written by snprintf with the clock's calendar fields from gmtime_r, in the same run. The
// clock advances a few microseconds per line, so a second holds thousands of lines, as on a
// busy proxy; the milliseconds take the values timings take. Prints the mean time per line
// of each and their ratio.
#include "KoL/TextLog.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>

namespace {

std::map<std::string, double> ns_per_line;

constexpr std::string_view label = "fetchpage: /inventory.php?which=2&pwd=0123456789abcdef";

// The clock and milliseconds of line `i`.
KoL::TimePoint clock_of(KoL::TimePoint start, long i) { return start + std::chrono::microseconds(7 * i); }
double ms_of(long i) { return static_cast<double>(i % 4000) * 0.137; }

void record(benchmark::State& state, const std::string& name, double seconds) {
  const double ns = seconds * 1e9 / static_cast<double>(state.iterations());
  state.counters["ns/line"] = ns;
  ns_per_line[name] = ns;
}

void BM_TimedCloseLine(benchmark::State& state) {
  const KoL::TimePoint start = KoL::Clock::now();
  std::string out;
  long i = 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    out.clear();
    KoL::append_timed_close_line(out, clock_of(start, i), 2, label, ms_of(i));
    benchmark::DoNotOptimize(out.data());
    ++i;
  }
  record(state, "line", std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}
BENCHMARK(BM_TimedCloseLine);

// Baseline: the same line by snprintf (without the masking of the label, which has nothing
// to mask here but the form token).
void BM_BaselineSnprintfLine(benchmark::State& state) {
  const KoL::TimePoint start = KoL::Clock::now();
  char line[256];
  long i = 0;
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    using namespace std::chrono;
    const auto micros = time_point_cast<microseconds>(clock_of(start, i));
    const auto secs = floor<seconds>(micros);
    const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char clock[48];
    std::snprintf(clock, sizeof clock, "%04d-%02d-%02d %02d:%02d:%02d.%06lld UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>((micros - secs).count()));
    std::snprintf(line, sizeof line, "  [%-35s %s<] %.*s (%7.1fms)", clock, "::", static_cast<int>(label.size()),
                  label.data(), ms_of(i));
    benchmark::DoNotOptimize(line);
    ++i;
  }
  record(state, "snprintf", std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}
BENCHMARK(BM_BaselineSnprintfLine);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ns_per_line.count("line") && ns_per_line.count("snprintf")) {
    std::printf("timing line: %.1f ns, snprintf line %.1f ns, ratio %.2f\n", ns_per_line["line"],
                ns_per_line["snprintf"], ns_per_line["line"] / ns_per_line["snprintf"]);
  }
  return 0;
}
