// Start-and-join latency of one lightweight thread: `fork_labelled` (the program's thread
// pool) against a plain std::thread started and joined per task, in the same run. Each
// iteration starts a task that answers a one-slot mailbox, and waits for that answer; the
// plain side also joins its thread. A second pair runs 8 such tasks at once per iteration,
// as a request does. Prints the mean time per task of each and their ratio.
#include "KoL/Concurrency.hpp"
#include "KoL/Util.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::map<std::string, double> ns_per_task; // "pool/1" -> mean ns per task

void record(benchmark::State& state, const std::string& name, int tasks, double seconds) {
  const double ns = seconds * 1e9 / (static_cast<double>(state.iterations()) * tasks);
  state.counters["ns/task"] = ns;
  ns_per_task[name + "/" + std::to_string(tasks)] = ns;
}

void BM_ForkLabelled(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<KoL::Mailbox<bool>>> answers;
    for (int i = 0; i < tasks; ++i) {
      auto answer = std::make_shared<KoL::Mailbox<bool>>();
      KoL::fork_labelled("bench:pool", [answer] { answer->put(true); });
      answers.push_back(std::move(answer));
    }
    for (const auto& answer : answers) answer->take();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  record(state, "pool", tasks, seconds);
}

void BM_PlainThread(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<KoL::Mailbox<bool>>> answers;
    std::vector<std::thread> threads;
    for (int i = 0; i < tasks; ++i) {
      auto answer = std::make_shared<KoL::Mailbox<bool>>();
      threads.emplace_back([answer] { answer->put(true); });
      answers.push_back(std::move(answer));
    }
    for (const auto& answer : answers) answer->take();
    for (std::thread& thread : threads) thread.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  record(state, "thread", tasks, seconds);
}

BENCHMARK(BM_ForkLabelled)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_PlainThread)->Arg(1)->Arg(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const int tasks : {1, 8}) {
    const auto pool = ns_per_task.find("pool/" + std::to_string(tasks));
    const auto thread = ns_per_task.find("thread/" + std::to_string(tasks));
    if (pool == ns_per_task.end() || thread == ns_per_task.end()) continue;
    std::printf("%d task(s) at once: fork_labelled %8.0f ns/task, std::thread %8.0f ns/task, thread/pool %.2f\n",
                tasks, pool->second, thread->second, thread->second / pool->second);
  }
  return 0;
}
