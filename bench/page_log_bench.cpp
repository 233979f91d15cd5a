// Page-load log throughput with 30 KB pages: rows per second that the ascension-log writer
// sustains when every row is its own transaction (each INSERT commits with its own fsyncs),
// against the database owner's group commit (everything queued commits together), in the
// same run on the same disk. Prints both rates and their ratio, and the largest backlog
// seen while the producers ran. Then the owner fed at a steady 2,000 rows/s: the largest
// backlog in seconds of that load, and how long after the load the last row lands.
//
// Rows are built by the real row builder (print_log_msg) from eight producer threads, as
// the page-logging threads would. The databases live in a scratch folder under the build
// directory (a real disk, not a RAM file system), removed at the end; SQLite keeps its
// default journal and synchronous settings, and "PRAGMA fullfsync = 1;" is run as open_db
// runs it.
#include "KoL/Concurrency.hpp"
#include "KoL/Json.hpp"
#include "KoL/Util.hpp"
#include "charstate/PageLog.hpp"
#include "server/DatabaseOwners.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kProducers = 8;
constexpr size_t kPageBytes = 30 * 1024;

fs::path scratch_directory() {
  return fs::path(QUILLANE_BINARY).parent_path().parent_path() / "page-log-bench";
}

Database::Database open_log_database(const std::string& name) {
  const fs::path path = scratch_directory() / name;
  fs::remove(path);
  fs::remove(path.string() + "-journal");
  Database::Database db = Database::open(path.string());
  KoL::do_db_exec(db, "PRAGMA fullfsync = 1;");
  KoL::do_db_exec(db, Server::pageloads_table_statement);
  return db;
}

// A page of game-like bytes (30 KB) and a status object of a realistic size.
CharState::LogItem sample_item() {
  std::string page;
  while (page.size() < kPageBytes) page += "<tr><td class=small>You gain 12 Muscleboundness.</td></tr>\n";
  page.resize(kPageBytes);
  std::string status = R"({"name":"Testplayer","turnsplayed":"12345","ascensions":"12","daysthisrun":"3","pwd":"0123456789abcdef0123456789abcdef","effects":{)";
  for (int i = 0; i < 20; ++i) status += (i ? "," : "") + std::string("\"e") + std::to_string(i) + "\":[\"Effect\",\"5\"]";
  status += "}}";
  KoL::JsonParseResult parsed = KoL::parse_json(status);
  KoL::StatusOutcome outcome{nullptr, std::make_shared<const KoL::JsonValue>(std::move(parsed).value())};
  CharState::StateMap character{{"a", "1"}, {"turnsplayed last state change", "12345"}};
  CharState::StateMap day{{"fight.lastmonster", "\"a monster\""}, {"d", "2"}};
  const std::string state = CharState::logged_state_text(character, {}, day);
  return CharState::LogItem{CharState::zoned_local_now(), outcome, outcome, state, state, "0123abcd",
                            KoL::Uri::parse("/fight.php?action=attack"), std::nullopt,
                            KoL::Uri::parse("/fight.php?action=attack"), page};
}

// The page-load log's writer as the proxy runs it: its database owner, with its linger.
std::unique_ptr<Server::DatabaseOwner> page_log_owner(const std::string& name) {
  return std::make_unique<Server::DatabaseOwner>("vrn:dblogchan", open_log_database(name),
                                                 Server::ascension_log_database_kind().linger);
}

// The writer as it was: one owner thread taking one action at a time, each INSERT its own
// transaction.
class RowPerTransactionWriter {
public:
  explicit RowPerTransactionWriter(Database::Database db)
      : db_(std::move(db)), thread_([this] {
          while (std::optional<KoL::DbAction> action = queue_.read()) (*action)(db_);
        }) {}
  ~RowPerTransactionWriter() { drain(); }
  void submit(KoL::DbAction action) { queue_.write(std::move(action)); }
  void drain() {
    queue_.close();
    if (thread_.joinable()) thread_.join();
  }
  size_t backlog() const { return queue_.size(); }

private:
  Database::Database db_;
  KoL::Channel<KoL::DbAction> queue_;
  std::thread thread_;
};

struct Rates {
  double per_transaction = 0;
  double group_commit = 0;
  size_t per_transaction_backlog = 0;
  size_t group_commit_backlog = 0;
  // The owner fed at a steady rate: that rate, the largest backlog in seconds of that load,
  // and how long after the last row was queued it was written (worst of the iterations).
  double paced_rate = 0;
  double paced_backlog_s = 0;
  double paced_last_row_s = 0;
};
Rates g_rates;

// Eight producers queue `rows` rows between them through print_log_msg, as fast as they
// can or, given `rate`, row n at n / rate seconds after the start; returns the largest
// backlog seen while they ran.
template <typename Writer>
size_t produce(Writer& writer, int rows, const CharState::LogItem& item, int rate = 0) {
  KoL::RefType ref;
  ref.otherstuff.sessiondata.logdb_submit = [&writer](const KoL::RefType&, KoL::DbAction action) {
    writer.submit(std::move(action));
  };
  std::atomic<size_t> largest{0};
  std::vector<std::thread> producers;
  const auto start = std::chrono::steady_clock::now();
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int n = p; n < rows; n += kProducers) {
        if (rate > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(static_cast<double>(n) / rate));
        CharState::print_log_msg(ref, item);
        const size_t now = writer.backlog();
        size_t seen = largest.load();
        while (now > seen && !largest.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  return largest.load();
}

void BM_PageLog_RowPerTransaction(benchmark::State& state) {
  const CharState::LogItem item = sample_item();
  const int rows = static_cast<int>(state.range(0));
  size_t backlog = 0;
  double total = 0;
  for (auto _ : state) {
    RowPerTransactionWriter writer(open_log_database("per-transaction.sqlite3"));
    const auto start = std::chrono::steady_clock::now();
    backlog = std::max(backlog, produce(writer, rows, item));
    writer.drain();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  g_rates.per_transaction = static_cast<double>(rows) * static_cast<double>(state.iterations()) / total;
  state.counters["largest_backlog"] = static_cast<double>(backlog);
  g_rates.per_transaction_backlog = backlog;
}

void BM_PageLog_GroupCommit(benchmark::State& state) {
  const CharState::LogItem item = sample_item();
  const int rows = static_cast<int>(state.range(0));
  size_t backlog = 0;
  double total = 0;
  for (auto _ : state) {
    const auto writer = page_log_owner("group-commit.sqlite3");
    const auto start = std::chrono::steady_clock::now();
    backlog = std::max(backlog, produce(*writer, rows, item));
    if (!writer->drain_for(120s)) state.SkipWithError("the owner did not drain");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["largest_backlog"] = static_cast<double>(backlog);
  g_rates.group_commit = static_cast<double>(rows) * static_cast<double>(state.iterations()) / total;
  g_rates.group_commit_backlog = backlog;
}

// The owner fed at a steady `rate` rows per second, as a stream of page loads would feed
// it, for three seconds: eight producers, each on a schedule of its own.
void BM_PageLog_Paced(benchmark::State& state) {
  const CharState::LogItem item = sample_item();
  const int rate = static_cast<int>(state.range(0));
  constexpr int seconds = 3;
  const int rows = rate * seconds;
  double backlog_s = 0;
  double last_row_s = 0;
  for (auto _ : state) {
    const auto writer = page_log_owner("paced.sqlite3");
    const auto start = std::chrono::steady_clock::now();
    const size_t largest = produce(*writer, rows, item, rate);
    const auto load_end = std::chrono::steady_clock::now();
    if (!writer->drain_for(120s)) state.SkipWithError("the owner did not drain");
    const auto written = std::chrono::steady_clock::now();
    last_row_s = std::max(last_row_s, std::chrono::duration<double>(written - load_end).count());
    backlog_s = std::max(backlog_s, static_cast<double>(largest) / rate);
    state.SetIterationTime(std::chrono::duration<double>(written - start).count());
  }
  state.counters["largest_backlog_s"] = backlog_s;
  state.counters["last_row_s"] = last_row_s;
  g_rates.paced_rate = rate;
  g_rates.paced_backlog_s = backlog_s;
  g_rates.paced_last_row_s = last_row_s;
}

BENCHMARK(BM_PageLog_RowPerTransaction)->Arg(300)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLog_GroupCommit)->Arg(6000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageLog_Paced)->Arg(2000)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fs::create_directories(scratch_directory());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch_directory());
  std::printf("\npage-load log, %zu KB pages, %d producers:\n", kPageBytes / 1024, kProducers);
  if (g_rates.per_transaction > 0)
    std::printf("  one transaction per row: %8.0f rows/s (largest backlog %zu)\n", g_rates.per_transaction,
                g_rates.per_transaction_backlog);
  if (g_rates.group_commit > 0)
    std::printf("  group commit:            %8.0f rows/s (largest backlog %zu)\n", g_rates.group_commit,
                g_rates.group_commit_backlog);
  if (g_rates.per_transaction > 0 && g_rates.group_commit > 0)
    std::printf("  ratio group / per row:   %8.1fx\n", g_rates.group_commit / g_rates.per_transaction);
  if (g_rates.paced_rate > 0)
    std::printf("  fed at %.0f rows/s for 3 s: largest backlog %.2f s of load, last row written %.2f s after "
                "the load\n",
                g_rates.paced_rate, g_rates.paced_backlog_s, g_rates.paced_last_row_s);
  return 0;
}
