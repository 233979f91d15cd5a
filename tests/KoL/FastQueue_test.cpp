// The fast queue's connection handling against an in-memory server: pipelining and the
// per-connection limit, every replacement trigger, re-sending rules, failed connects, and
// the rule that a retired connection never changes its successor.
#include "KoL/FastQueue.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include "support/FakeGame.hpp"
#include "support/QueueJobs.hpp"
#include "support/Sockets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace KoL {
namespace {

using namespace std::chrono_literals;

// What the in-memory server does with one request: answer it (and say "close", or answer
// in HTTP/1.0 without keep-alive, or with a body that runs to the close), fail in the
// middle of the answer, close before any byte of it, or send bytes that are no answer.
enum class Act { Answer, AnswerClose, AnswerHttp10, AnswerToClose, Drop, CloseFirst, Garbage };

// An in-memory game server. Each connection answers its requests in order; `script`
// chooses what happens to request `index` (from 1) of connection `conn` (from 1).
class FakeServer : public std::enable_shared_from_this<FakeServer> {
public:
  static std::shared_ptr<FakeServer> make() { return std::make_shared<FakeServer>(); }

  struct Written {
    int conn;
    std::string method;
    std::string uri;
  };

  std::function<Act(int conn, int index)> script = [](int, int) { return Act::Answer; };
  // Answers on connection 1 wait until this many requests were written on it (or it shut).
  int gate = 0;
  // Connect attempts (from 1) that fail.
  std::function<bool(int attempt)> refuse = [](int) { return false; };
  // Writes of request `index` (from 1) on connection `conn` that fail.
  std::function<bool(int conn, int index)> fail_write = [](int, int) { return false; };

  // The game ends connection `conn` while it is idle: the queue's check before the next
  // write sees it closed.
  void close_while_idle(int conn) {
    std::lock_guard lock(mutex_);
    closed_idle_.insert(conn);
  }
  // How often the queue asked a connection whether it was closed while idle.
  int idle_checks() {
    std::lock_guard lock(mutex_);
    return idle_checks_;
  }

  // Holds every answer of connection `conn` until `release`.
  void hold(int conn) {
    std::lock_guard lock(mutex_);
    held_.insert(conn);
  }
  void release(int conn) {
    std::lock_guard lock(mutex_);
    held_.erase(conn);
    changed_.notify_all();
  }

  FastConnector connector() {
    return [self = shared_from_this()]() -> std::unique_ptr<FastLink> {
      std::lock_guard lock(self->mutex_);
      const int attempt = ++self->attempts_;
      if (self->refuse(attempt))
        throw QuillaneException::network("connect refused #" + std::to_string(attempt));
      ++self->live_;
      return std::make_unique<Link>(self, ++self->connections_);
    };
  }
  // Links made and not yet destroyed.
  int live_links() {
    std::lock_guard lock(mutex_);
    return live_;
  }

  std::vector<Written> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  int attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

private:
  class Link final : public FastLink {
  public:
    Link(std::shared_ptr<FakeServer> server, int id) : owner_(std::move(server)), server_(*owner_), id_(id) {}
    ~Link() override {
      std::lock_guard lock(server_.mutex_);
      --server_.live_;
    }

    void send_request(const HttpRequest& request) override {
      std::lock_guard lock(server_.mutex_);
      if (shut_) throw QuillaneException::network("write on shut connection");
      if (server_.fail_write(id_, ++count_tried_)) throw QuillaneException::network("write failed");
      server_.written_.push_back({id_, method_word(request.method), request.uri});
      ++count_written_;
      server_.changed_.notify_all();
    }

    std::variant<HttpResponse, FastReadFailure> read_response(const HttpRequest& request) override {
      std::unique_lock lock(server_.mutex_);
      const int index = ++count_read_;
      server_.changed_.wait(lock, [&] {
        return shut_ || (!server_.held_.count(id_) && count_written_ >= index &&
                         (id_ != 1 || count_written_ >= server_.gate));
      });
      auto failure = [](ReadFault fault, const std::string& text) {
        return FastReadFailure{fault, std::make_exception_ptr(QuillaneException::network(text))};
      };
      if (shut_ || count_written_ < index) return failure(ReadFault::Broken, "connection shut");
      const Act act = server_.script(id_, index);
      if (act == Act::Drop) return failure(ReadFault::Broken, "dropped");
      if (act == Act::CloseFirst) return failure(ReadFault::ClosedBeforeAnswer, "closed");
      if (act == Act::Garbage) return failure(ReadFault::Unreadable, "garbage");
      HttpResponse response;
      response.code = {2, 0, 0};
      response.headers = {{"Content-Length", "1"}};
      if (act == Act::AnswerClose) response.headers.push_back({"Connection", "CLOSE"});
      if (act == Act::AnswerHttp10) response.headers.push_back({"X-HTTP-Version", "HTTP/1.0"});
      if (act == Act::AnswerToClose) response.headers.clear();
      response.body = request.uri + " @" + std::to_string(id_);
      return response;
    }

    void shutdown() override {
      std::lock_guard lock(server_.mutex_);
      shut_ = true;
      server_.changed_.notify_all();
    }

    bool closed_while_idle() override {
      std::lock_guard lock(server_.mutex_);
      ++server_.idle_checks_;
      return server_.closed_idle_.count(id_) > 0;
    }

  private:
    const std::shared_ptr<FakeServer> owner_; // the server outlives every link's reader
    FakeServer& server_;
    const int id_;
    int count_written_ = 0; // guarded by server_.mutex_
    int count_read_ = 0;    // only the reader thread
    int count_tried_ = 0;   // guarded by server_.mutex_
    bool shut_ = false;     // guarded by server_.mutex_
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  int attempts_ = 0;
  int connections_ = 0;
  int live_ = 0;
  std::vector<Written> written_;
  std::set<int> held_;
  std::set<int> closed_idle_;
  int idle_checks_ = 0;
};

using testsupport::make_job;

// The reply body, or "fail: " + the failure's text.
std::string outcome(const ServerJob& job) {
  auto result = job.result->read_for(10s);
  if (!result) return "no answer";
  if (!result->ok()) return "fail: " + exception_text(result->failure);
  return result->reply->body;
}

// A steady clock the test moves by hand.
struct ManualClock {
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{}};
  void advance(std::chrono::milliseconds by) { now.store(now.load() + by); }
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now.load(); };
  }
};

std::vector<ServerJob> submit_all(FastQueue& queue, int count, const std::string& prefix = "/p",
                                  std::function<bool(int)> post = [](int) { return false; }) {
  std::vector<ServerJob> jobs;
  for (int i = 1; i <= count; ++i) {
    jobs.push_back(make_job(prefix + std::to_string(i), post(i)));
    queue.submit(jobs.back());
  }
  return jobs;
}

TEST(FastQueue, EightyFiveJobsTravelOnTwoConnectionsEightyThenFiveInOrder) {
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  FastQueue queue(server.connector());
  auto jobs = submit_all(queue, 85);
  for (int i = 1; i <= 85; ++i)
    EXPECT_EQ(outcome(jobs[i - 1]), "http://game.test/p" + std::to_string(i) + (i <= 80 ? " @1" : " @2"));

  auto written = server.written();
  ASSERT_EQ(written.size(), 85u);
  for (int i = 1; i <= 85; ++i) {
    EXPECT_EQ(written[i - 1].conn, i <= 80 ? 1 : 2) << i;
    EXPECT_EQ(written[i - 1].uri, "http://game.test/p" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 2);
}

TEST(FastQueue, ReplyCarriesTheJobUriAndStatus) {
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  FastQueue queue(server.connector());
  auto job = make_job("/main.php");
  job.uri = Uri::parse("http://elsewhere.test/other.php");
  queue.submit(job);
  auto result = job.result->read_for(10s);
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(result->reply->uri.text(), "http://elsewhere.test/other.php");
  EXPECT_EQ(result->reply->code, 200);
  EXPECT_EQ(result->reply->headers.front().first, "Content-Length");
}

// Replacement triggers on the reading side. The server holds its answers until all five
// requests are written, so the jobs behind the trigger are on the old connection. Behind
// an answer that announced the close the game has processed nothing, so every job is sent
// again; behind any other trigger only GET and HEAD are.
struct TriggerCase {
  const char* name;
  Act act_on_third;
  std::vector<std::string> expected; // outcomes of jobs 1..5; job 5 is a POST
  const char* warning;               // the one WARNING line printed
  std::vector<std::string> resent;   // written again on connection 2, in order
};

// The console lines that start with "WARNING:".
std::vector<std::string> warnings(const ConsoleCapture& console) {
  std::vector<std::string> out;
  for (const auto& line : console.lines())
    if (line.rfind("WARNING:", 0) == 0) out.push_back(line);
  return out;
}

class FastQueueTrigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(FastQueueTrigger, JobsBehindTheTriggerAreSentAgainAsTheTriggerAllows) {
  const auto& c = GetParam();
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  server.gate = 5;
  server.script = [&](int conn, int index) { return conn == 1 && index == 3 ? c.act_on_third : Act::Answer; };
  ConsoleCapture console;
  FastQueue queue(server.connector());
  auto jobs = submit_all(queue, 5, "/p", [](int i) { return i == 5; });
  for (int i = 0; i < 5; ++i) {
    const std::string out = outcome(jobs[i]);
    if (c.expected[i].rfind("fail: ", 0) == 0)
      EXPECT_EQ(out.rfind(c.expected[i], 0), 0u) << "job " << i + 1 << ": " << out;
    else
      EXPECT_EQ(out, c.expected[i]) << "job " << i + 1;
  }
  // Jobs 1 to 5 went out on the old connection, the re-sent ones again on the new one.
  std::vector<std::string> first, second;
  for (const auto& w : server.written()) (w.conn == 1 ? first : second).push_back(w.uri);
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(second, c.resent);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(warnings(console), std::vector<std::string>{c.warning});
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, FastQueueTrigger,
    ::testing::Values(
        TriggerCase{"ConnectionCloseAnyCase", Act::AnswerClose,
                    {"http://game.test/p1 @1", "http://game.test/p2 @1", "http://game.test/p3 @1",
                     "http://game.test/p4 @2", "http://game.test/p5 @2"},
                    "WARNING: server closed connection",
                    {"http://game.test/p4", "http://game.test/p5"}},
        TriggerCase{"Http10WithoutKeepAlive", Act::AnswerHttp10,
                    {"http://game.test/p1 @1", "http://game.test/p2 @1", "http://game.test/p3 @1",
                     "http://game.test/p4 @2", "http://game.test/p5 @2"},
                    "WARNING: server closed connection",
                    {"http://game.test/p4", "http://game.test/p5"}},
        // Nothing says the server stopped reading requests: the POST may have reached it.
        TriggerCase{"BodyToTheCloseWithoutCloseToken", Act::AnswerToClose,
                    {"http://game.test/p1 @1", "http://game.test/p2 @1", "http://game.test/p3 @1",
                     "http://game.test/p4 @2", "fail: Network error: connection to the game server lost"},
                    "WARNING: server closed connection",
                    {"http://game.test/p4"}},
        TriggerCase{"DroppedRead", Act::Drop,
                    {"http://game.test/p1 @1", "http://game.test/p2 @1", "fail: Network error: dropped",
                     "http://game.test/p4 @2", "fail: Network error: connection to the game server lost"},
                    "WARNING: no headers from server, closing connection",
                    {"http://game.test/p4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FastQueue, FailedWriteSendsAGetOnceMoreAndFailsAPost) {
  struct Row {
    const char* name;
    bool post;
    const char* second_outcome;
  };
  const Row rows[] = {{"GET", false, "http://game.test/p2 @2"}, {"POST", true, "fail: Network error: write failed"}};
  for (const auto& row : rows) {
    auto server_ref = FakeServer::make();
    FakeServer& server = *server_ref;
    server.fail_write = [](int conn, int index) { return conn == 1 && index == 2; };
    server.hold(1);
    ConsoleCapture console;
    FastQueue queue(server.connector());
    auto jobs = submit_all(queue, 3, "/p", [&](int i) { return row.post && i == 2; });
    server.release(1);
    EXPECT_EQ(outcome(jobs[0]), "http://game.test/p1 @1") << row.name;
    EXPECT_EQ(outcome(jobs[1]), row.second_outcome) << row.name;
    EXPECT_EQ(outcome(jobs[2]), "http://game.test/p3 @2") << row.name;
    EXPECT_EQ(warnings(console), std::vector<std::string>{"WARNING: no headers from server, closing connection"})
        << row.name;
    const auto lines = console.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "log_http:HTTP asking: http://game.test/p2 exception: Network error: write failed"),
              lines.end())
        << row.name;
    // The re-sent GET goes out on the new connection ahead of the job behind it.
    std::vector<std::string> second;
    for (const auto& w : server.written())
      if (w.conn == 2) second.push_back(w.uri);
    const std::vector<std::string> expected =
        row.post ? std::vector<std::string>{"http://game.test/p3"}
                 : std::vector<std::string>{"http://game.test/p2", "http://game.test/p3"};
    EXPECT_EQ(second, expected) << row.name;
  }
}

// A kept connection that the game closed while it was idle: the first job on it finds it
// closed before any byte of its answer. GET and HEAD go out once more on a fresh
// connection, before the jobs behind them; other methods fail; a second closed connection
// is the job's result.
TEST(FastQueue, ClosedBeforeTheAnswerSendsGetAndHeadOnceMore) {
  struct Row {
    const char* name;
    const char* method;
    bool closes_again; // the fresh connection is closed before the answer too
    std::vector<std::string> outcomes; // of the job and of the GET behind it
    int connections;
  };
  const Row rows[] = {
      {"GET", "GET", false, {"http://game.test/first @2", "http://game.test/behind @2"}, 2},
      {"HEAD", "HEAD", false, {"http://game.test/first @2", "http://game.test/behind @2"}, 2},
      {"POST", "POST", false, {"fail: Network error: closed", "http://game.test/behind @2"}, 2},
      {"GET closed twice", "GET", true, {"fail: Network error: closed", "http://game.test/behind @3"}, 3},
  };
  for (const auto& row : rows) {
    auto server_ref = FakeServer::make();
    FakeServer& server = *server_ref;
    server.gate = 2;
    server.script = [&](int conn, int index) {
      if (index == 1 && (conn == 1 || (row.closes_again && conn == 2))) return Act::CloseFirst;
      return Act::Answer;
    };
    ConsoleCapture console;
    FastQueue queue(server.connector());
    auto first = make_job("/first");
    first.request.method = parse_method(row.method);
    auto behind = make_job("/behind");
    queue.submit(first);
    queue.submit(behind);
    EXPECT_EQ(outcome(first), row.outcomes[0]) << row.name;
    EXPECT_EQ(outcome(behind), row.outcomes[1]) << row.name;
    EXPECT_EQ(server.connections(), row.connections) << row.name;
    // Wire order on every connection: the first job (when sent again) before the other.
    std::map<int, std::vector<std::string>> by_conn;
    for (const auto& w : server.written()) by_conn[w.conn].push_back(w.uri);
    const bool resent = std::string(row.method) != "POST";
    EXPECT_EQ(by_conn[2].front(), resent ? "http://game.test/first" : "http://game.test/behind") << row.name;
  }
}

// Bytes that are no HTTP answer end the connection: that job fails, and so does every job
// written behind it, whatever its method, since the answers that follow cannot be matched
// to their requests. Nothing is sent again; the next job gets a fresh connection.
TEST(FastQueue, UnreadableAnswerFailsEveryJobWrittenBehindIt) {
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  server.gate = 4;
  server.script = [](int conn, int index) { return conn == 1 && index == 2 ? Act::Garbage : Act::Answer; };
  ConsoleCapture console;
  FastQueue queue(server.connector());
  auto jobs = submit_all(queue, 4, "/p", [](int i) { return i == 4; });
  EXPECT_EQ(outcome(jobs[0]), "http://game.test/p1 @1");
  EXPECT_EQ(outcome(jobs[1]), "fail: Network error: garbage");
  for (int i : {3, 4}) {
    const std::string method = i == 4 ? "POST" : "GET";
    EXPECT_EQ(outcome(jobs[i - 1]),
              "fail: Network error: connection to the game server ended: the answer to GET http://game.test/p2 "
              "could not be read, so the answer to " + method + " http://game.test/p" + std::to_string(i) +
                  " sent behind it on the same connection cannot be told apart; it is not used");
  }
  EXPECT_EQ(server.written().size(), 4u);
  EXPECT_EQ(warnings(console), std::vector<std::string>{"WARNING: no headers from server, closing connection"});

  auto next = make_job("/next");
  queue.submit(next);
  EXPECT_EQ(outcome(next), "http://game.test/next @2");
}

// The failure lines on the console and the failure texts name the request with its
// secrets masked as in the text logs: the form token "pwd" (any case, also percent-encoded)
// and password fields.
TEST(FastQueue, FailureLinesAndTextsMaskTheFormTokenAndPasswords) {
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  server.gate = 2;
  server.script = [](int conn, int index) { return conn == 1 && index == 1 ? Act::Drop : Act::Answer; };
  ConsoleCapture console;
  FastQueue queue(server.connector());
  auto use = make_job("/inv_use.php?whichitem=1&pwd=0123456789abcdef&%70wd=0123456789abcdef");
  auto cast = make_job("/skills.php?action=Skillz&PWD=0123456789abcdef&password=hunter2", true);
  cast.request.body = "pwd=0123456789abcdef&whichskill=3";
  queue.submit(use);
  queue.submit(cast);
  EXPECT_EQ(outcome(use), "fail: Network error: dropped");
  EXPECT_EQ(outcome(cast),
            "fail: Network error: connection to the game server lost before the answer to POST "
            "http://game.test/skills.php?action=Skillz&PWD=********&password=******** arrived; the request may "
            "have reached the game and is not sent again");
  const auto lines = console.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "log_http:HTTP reading: http://game.test/inv_use.php?whichitem=1&pwd=********&%70wd=******** "
                      "exception: "
                      "Network error: dropped"),
            lines.end());
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  }
}

TEST(FastQueue, LastAllowedResponseReplacesSilentlyEvenWhenItFails) {
  struct Row {
    const char* name;
    Act act_on_last;
    const char* last_outcome;
  };
  const Row rows[] = {
      {"answered", Act::Answer, "http://game.test/p2 @1"},
      {"failed", Act::Drop, "fail: Network error: dropped"},
      {"answered with close", Act::AnswerClose, "http://game.test/p2 @1"},
  };
  for (const auto& row : rows) {
    auto server_ref = FakeServer::make();
    FakeServer& server = *server_ref;
    server.script = [&](int conn, int index) { return conn == 1 && index == 2 ? row.act_on_last : Act::Answer; };
    server.gate = 2;
    FastQueueOptions options;
    options.max_requests_per_connection = 2;
    ConsoleCapture console;
    FastQueue queue(server.connector(), options);
    auto jobs = submit_all(queue, 3);
    EXPECT_EQ(outcome(jobs[0]), "http://game.test/p1 @1") << row.name;
    EXPECT_EQ(outcome(jobs[1]), row.last_outcome) << row.name;
    EXPECT_EQ(outcome(jobs[2]), "http://game.test/p3 @2") << row.name;
    EXPECT_TRUE(warnings(console).empty()) << row.name;
  }
}

TEST(FastQueue, UnwrittenJobsBeyondTheLimitAreSentEvenWhenPost) {
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  FastQueueOptions options;
  options.max_requests_per_connection = 2;
  server.gate = 2;
  FastQueue queue(server.connector(), options);
  auto jobs = submit_all(queue, 4, "/p", [](int) { return true; });
  EXPECT_EQ(outcome(jobs[0]), "http://game.test/p1 @1");
  EXPECT_EQ(outcome(jobs[1]), "http://game.test/p2 @1");
  EXPECT_EQ(outcome(jobs[2]), "http://game.test/p3 @2");
  EXPECT_EQ(outcome(jobs[3]), "http://game.test/p4 @2");
  EXPECT_EQ(server.written().size(), 4u);
}

TEST(FastQueue, IdleLongerThanTheLimitReplacesTheConnectionExactlyTheLimitKeepsIt) {
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  ManualClock clock;
  FastQueueOptions options;
  options.clock = clock.fn();
  FastQueue queue(server.connector(), options);

  auto a = make_job("/a");
  queue.submit(a);
  EXPECT_EQ(outcome(a), "http://game.test/a @1");

  clock.advance(60s); // exactly the limit: kept
  auto b = make_job("/b");
  queue.submit(b);
  EXPECT_EQ(outcome(b), "http://game.test/b @1");

  clock.advance(60s + 1ms); // longer than the limit: replaced before the request
  auto c = make_job("/c");
  queue.submit(c);
  EXPECT_EQ(outcome(c), "http://game.test/c @2");
  EXPECT_EQ(server.connections(), 2);
}

// Before a write on a kept connection that has been idle (no answer due for at least
// `closed_check_idle`), the queue asks whether the game closed it meanwhile, and uses a
// fresh connection if so, whatever the method. A connection in use is never asked: with
// the next job right behind an answer, or with an answer still due.
TEST(FastQueue, IdleConnectionIsCheckedForTheGamesCloseBeforeAWriteAndABusyOneIsNot) {
  struct Row {
    const char* name;
    std::chrono::milliseconds gap; // from the last answer to the POST
    bool answer_due;               // another job is still waiting for its answer
    bool closed_by_game;
    int checks;
    const char* post_outcome;
  };
  const Row rows[] = {
      {"right behind the answer", 9ms, false, true, 0, "http://game.test/form @1"},
      {"idle, still open", 10ms, false, false, 1, "http://game.test/form @1"},
      {"idle, closed by the game", 5s, false, true, 1, "http://game.test/form @2"},
      {"an answer still due", 5s, true, true, 0, "http://game.test/form @1"},
  };
  for (const auto& row : rows) {
    auto server_ref = FakeServer::make();
    FakeServer& server = *server_ref;
    ManualClock clock;
    FastQueueOptions options;
    options.clock = clock.fn();
    ConsoleCapture console;
    FastQueue queue(server.connector(), options);
    auto first = make_job("/first");
    queue.submit(first);
    EXPECT_EQ(outcome(first), "http://game.test/first @1") << row.name;
    std::optional<ServerJob> due;
    if (row.answer_due) {
      server.hold(1);
      due = make_job("/due");
      queue.submit(*due);
    }
    if (row.closed_by_game) server.close_while_idle(1);
    clock.advance(row.gap);
    auto form = make_job("/form", true);
    queue.submit(form);
    server.release(1);
    EXPECT_EQ(outcome(form), row.post_outcome) << row.name;
    if (due) {
      EXPECT_EQ(outcome(*due), "http://game.test/due @1") << row.name;
    }
    EXPECT_EQ(server.idle_checks(), row.checks) << row.name;
    const auto written = server.written();
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](const auto& w) { return w.uri == "http://game.test/form"; }), 1)
        << row.name;
    EXPECT_TRUE(warnings(console).empty()) << row.name;
  }
}

TEST(FastQueue, FirstJobNeverSeesNotConnectedAndEveryJobRetriesAFailingConnect) {
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  server.refuse = [](int attempt) { return attempt <= 2; };
  FastQueue queue(server.connector());
  auto jobs = submit_all(queue, 3);
  EXPECT_EQ(outcome(jobs[0]), "fail: Network error: connect refused #1");
  EXPECT_EQ(outcome(jobs[1]), "fail: Network error: connect refused #2");
  EXPECT_EQ(outcome(jobs[2]), "http://game.test/p3 @1");
}

TEST(FastQueue, FailedReplacementAnswersEveryOutstandingJobAndTheNextJobReconnects) {
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  server.gate = 5;
  server.script = [](int conn, int index) { return conn == 1 && index == 2 ? Act::Drop : Act::Answer; };
  server.refuse = [](int attempt) { return attempt == 2; };
  FastQueue queue(server.connector());
  auto jobs = submit_all(queue, 5);
  EXPECT_EQ(outcome(jobs[0]), "http://game.test/p1 @1");
  EXPECT_EQ(outcome(jobs[1]), "fail: Network error: dropped");
  for (int i = 2; i < 5; ++i) EXPECT_EQ(outcome(jobs[i]), "fail: Network error: connect refused #2");

  auto next = make_job("/next");
  queue.submit(next);
  EXPECT_EQ(outcome(next), "http://game.test/next @2");
  EXPECT_EQ(server.attempts(), 3);
}

TEST(FastQueue, RetiredConnectionNeverReplacesItsSuccessor) {
  // Connection 1 is retired for idleness while two of its jobs are unanswered; its first
  // answer then fails. That must not replace connection 2: the job behind the failure moves
  // to connection 2, and later jobs keep using it.
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  ManualClock clock;
  FastQueueOptions options;
  options.clock = clock.fn();
  server.script = [](int conn, int index) { return conn == 1 && index == 1 ? Act::Drop : Act::Answer; };
  server.hold(1);
  FastQueue queue(server.connector(), options);

  auto old_jobs = submit_all(queue, 2, "/old");
  while (server.written().size() < 2) std::this_thread::sleep_for(1ms);
  clock.advance(61s);
  auto b = make_job("/b");
  queue.submit(b); // retires connection 1, opens connection 2
  EXPECT_EQ(outcome(b), "http://game.test/b @2");

  server.release(1);
  EXPECT_EQ(outcome(old_jobs[0]), "fail: Network error: dropped");
  EXPECT_EQ(outcome(old_jobs[1]), "http://game.test/old2 @2");

  auto c = make_job("/c");
  queue.submit(c);
  EXPECT_EQ(outcome(c), "http://game.test/c @2");
  EXPECT_EQ(server.connections(), 2);
}

// The queue has no thread of its own: a job is written by the submitting thread before
// submit returns, and queues that carry no job start no thread at all.
TEST(FastQueue, SubmitWritesOnTheCallersThreadAndIdleQueuesHoldNoThread) {
  const auto threads_now = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  const auto before = threads_now();
  {
    std::vector<std::unique_ptr<FastQueue>> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<FastQueue>(server.connector()));
    EXPECT_EQ(threads_now(), before);
  }
  FastQueue queue(server.connector());
  server.hold(1);
  auto jobs = submit_all(queue, 3);
  ASSERT_EQ(server.written().size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server.written()[i].uri, "http://game.test/p" + std::to_string(i + 1));
  server.release(1);
  EXPECT_EQ(outcome(jobs[2]), "http://game.test/p3 @1");
}

// Closing: jobs already written are still answered on their connection, later ones fail at
// once, the reader ends and the connection is released.
TEST(FastQueue, CloseAnswersWhatIsWrittenThenEndsTheConnection) {
  auto server_ref = FakeServer::make();
  FakeServer& server = *server_ref;
  server.hold(1);
  auto queue = std::make_unique<FastQueue>(server.connector());
  auto jobs = submit_all(*queue, 2);
  queue->close();
  auto late = make_job("/late");
  queue->submit(late);
  EXPECT_EQ(outcome(late), "fail: Internal error: request queue closed");
  server.release(1);
  EXPECT_EQ(outcome(jobs[0]), "http://game.test/p1 @1");
  EXPECT_EQ(outcome(jobs[1]), "http://game.test/p2 @1");
  queue->close(); // twice is harmless
  queue.reset();
  for (int i = 0; i < 1000 && server.live_links() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server.live_links(), 0);
  EXPECT_EQ(server.connections(), 1);
}

// The same rules on the real wire, against the game-server double.
class FastQueueOnTheWire : public ::testing::Test {
protected:
  static void SetUpTestSuite() { game_ = std::make_unique<testsupport::FakeGame>(); }
  static void TearDownTestSuite() { game_.reset(); }
  void SetUp() override { game_->reset(); }

  static ServerJob wire_job(const std::string& target, bool post = false) {
    ServerJob job;
    job.uri = Uri::parse(game_->base_url() + target);
    job.request.uri = target;
    job.request.method.kind = post ? MethodKind::POST : MethodKind::GET;
    job.request.headers = {{"Host", "127.0.0.1"}};
    if (post) {
      job.request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
      job.request.headers.push_back({"Content-Length", "3"});
      job.request.body = "a=1";
    }
    job.result = std::make_shared<ServerJobResultBox>();
    return job;
  }
  // The connection numbers (the double's) of the requests of `path`, in arrival order.
  static std::vector<int> connections_of(const std::string& path) {
    std::vector<int> out;
    for (const auto& record : game_->requests()) {
      if (record.find("\"target\": \"" + path) == std::string::npos) continue;
      const auto at = record.find("\"conn\": ");
      out.push_back(std::stoi(record.substr(at + 8)));
    }
    return out;
  }

  static std::unique_ptr<testsupport::FakeGame> game_;
};
std::unique_ptr<testsupport::FakeGame> FastQueueOnTheWire::game_;

// Bytes without a status line, the connection kept open, and the next pipelined answer
// right behind them: that answer must never become the answer of the first request.
TEST_F(FastQueueOnTheWire, AnswerWithoutStatusLineNeverGetsTheNextAnswer) {
  struct Row {
    const char* name;
    const char* raw_json; // the bytes sent in place of the answer, as a JSON string
  };
  const Row rows[] = {{"no line end", R"("garbage")"},
                      {"a line", R"("garbage\r\n")"},
                      {"a whole head", R"("garbage\r\nX: y\r\n\r\n")"}};
  for (const auto& row : rows) {
    game_->reset();
    game_->set_fault("raw_answer", std::string(R"({"path": "/evil.php", "value": )") + row.raw_json + "}");
    ConsoleCapture console;
    auto queue = connchan(game_->base_url() + "/");
    auto evil = wire_job("/evil.php");
    auto status = wire_job("/api.php?what=status");
    auto form = wire_job("/form.php", true);
    queue->submit(evil);
    queue->submit(status);
    queue->submit(form);
    const std::string evil_out = outcome(evil);
    EXPECT_EQ(evil_out.rfind("fail: Internal error: ErrorParse \"parseResponseHead Response status line parse failure: garbage", 0), 0u)
        << row.name << ": " << evil_out;
    for (auto* job : {&status, &form})
      EXPECT_NE(outcome(*job).find("cannot be told apart; it is not used"), std::string::npos)
          << row.name << ": " << outcome(*job);
    // The next job gets a fresh connection and its own answer.
    auto after = wire_job("/after.php");
    queue->submit(after);
    EXPECT_NE(outcome(after).find("/after.php"), std::string::npos) << row.name;
    EXPECT_EQ(connections_of("/after.php").size(), 1u);
    EXPECT_NE(connections_of("/after.php")[0], connections_of("/evil.php")[0]) << row.name;
  }
}

// The double closes a kept connection that stays idle (as a game's keep-alive timeout
// does); the next job, GET or POST, finds it closed before it is written and goes out once,
// on a fresh connection, with no failure on the way.
TEST_F(FastQueueOnTheWire, IdleClosedConnectionIsFoundClosedBeforeTheWriteWhateverTheMethod) {
  game_->set_fault("idle_close", "0.2");
  ConsoleCapture console;
  auto queue = connchan(game_->base_url() + "/");
  auto first = wire_job("/first.php");
  queue->submit(first);
  EXPECT_NE(outcome(first).find("/first.php"), std::string::npos);

  for (const auto& [path, post] : {std::pair{"/again.php", false}, std::pair{"/post.php", true}}) {
    std::this_thread::sleep_for(500ms); // longer than the double's idle limit
    auto job = wire_job(path, post);
    queue->submit(job);
    EXPECT_NE(outcome(job).find(path), std::string::npos) << path << ": " << outcome(job);
    const auto conns = connections_of(path);
    ASSERT_EQ(conns.size(), 1u) << path; // the double saw it once: on the fresh connection
    EXPECT_NE(conns[0], connections_of("/first.php")[0]) << path;
  }
  EXPECT_NE(connections_of("/post.php")[0], connections_of("/again.php")[0]);
  // Found before the write: nothing failed, nothing was sent twice.
  EXPECT_TRUE(console.lines().empty()) << console.lines().front();
}

// The double ends every connection after three answers, the third saying "close", and
// processes nothing pipelined behind it (as a web server at its per-connection request
// limit does). Six jobs with a POST fourth: every one is answered, the POST reaches the
// game once.
TEST_F(FastQueueOnTheWire, JobsWrittenBehindAClosingAnswerAreSentAgainWhateverTheMethod) {
  game_->set_fault("close_after", "3");
  ConsoleCapture console;
  auto queue = connchan(game_->base_url() + "/");
  std::vector<ServerJob> jobs;
  for (int i = 1; i <= 6; ++i) {
    jobs.push_back(wire_job("/p" + std::to_string(i) + ".php", i == 4));
    queue->submit(jobs.back());
  }
  for (int i = 1; i <= 6; ++i) {
    const std::string out = outcome(jobs[i - 1]);
    EXPECT_NE(out.find("<p id=path>/p" + std::to_string(i) + ".php</p>"), std::string::npos) << i << ": " << out;
  }
  EXPECT_NE(outcome(jobs[3]).find("<p id=method>POST</p>"), std::string::npos);
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(connections_of("/p" + std::to_string(i) + ".php").size(), 1u) << i;
  EXPECT_EQ(connections_of("/p4.php")[0], connections_of("/p5.php")[0]);
  EXPECT_NE(connections_of("/p4.php")[0], connections_of("/p3.php")[0]);
}

// Jobs submitted together (a page and the status query behind it) leave in one write: the
// game sees both requests in its first read. Each still gets its own answer, in order.
TEST(FastQueue, JobsSubmittedTogetherLeaveInOneWrite) {
  auto [listener, port] = testsupport::loopback_listener();
  auto queue = connchan("http://127.0.0.1:" + std::to_string(port) + "/");
  std::vector<ServerJob> jobs;
  for (const char* target : {"/page.php", "/api.php?what=status"}) {
    ServerJob job;
    job.uri = Uri::parse("http://127.0.0.1:" + std::to_string(port) + target);
    job.request.uri = target;
    job.request.method.kind = MethodKind::GET;
    job.request.headers = {{"Host", "127.0.0.1"}};
    job.result = std::make_shared<ServerJobResultBox>();
    jobs.push_back(job);
  }
  queue->submit_all(jobs);

  pollfd ready{listener.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  Socket peer(::accept(listener.fd(), nullptr, nullptr));
  ASSERT_TRUE(peer);
  pollfd readable{peer.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10'000), 1);
  char buffer[4096];
  const ssize_t got = ::recv(peer.fd(), buffer, sizeof buffer, 0);
  ASSERT_GT(got, 0);
  const std::string first_read(buffer, static_cast<size_t>(got));
  EXPECT_EQ(first_read.find("GET /page.php HTTP/1.1\r\n"), 0u) << first_read;
  EXPECT_NE(first_read.find("\r\n\r\nGET /api.php?what=status HTTP/1.1\r\n"), std::string::npos) << first_read;

  const std::string answers = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npageHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstatus";
  ASSERT_EQ(::send(peer.fd(), answers.data(), answers.size(), MSG_NOSIGNAL), static_cast<ssize_t>(answers.size()));
  EXPECT_EQ(outcome(jobs[0]), "page");
  EXPECT_EQ(outcome(jobs[1]), "status");
}

// A raw game on loopback for the plain link: accepts a connection, reads one request
// (head, and the body when it says "a=1"), answers it with a body naming its path.
struct RawGame {
  RawGame() {
    auto [socket, port_] = testsupport::loopback_listener();
    listener = std::move(socket);
    port = port_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The next connection, or an empty socket when none comes within `limit`.
  Socket accept_within(int limit_ms) {
    pollfd ready{listener.fd(), POLLIN, 0};
    if (::poll(&ready, 1, limit_ms) != 1) return Socket();
    return Socket(::accept(listener.fd(), nullptr, nullptr));
  }
  // Reads one request and answers it; the request line, or "" when the stream ended first.
  static std::string serve_one(Socket& peer) {
    std::string seen;
    while (seen.find("\r\n\r\n") == std::string::npos ||
           (seen.rfind("POST", 0) == 0 && seen.find("\r\n\r\na=1") == std::string::npos)) {
      pollfd readable{peer.fd(), POLLIN, 0};
      if (::poll(&readable, 1, 10'000) != 1) return "";
      char buffer[4096];
      const ssize_t got = ::recv(peer.fd(), buffer, sizeof buffer, 0);
      if (got <= 0) return "";
      seen.append(buffer, static_cast<size_t>(got));
    }
    const std::string line = seen.substr(0, seen.find("\r\n"));
    const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
    (void)::send(peer.fd(), answer.data(), answer.size(), MSG_NOSIGNAL);
    return line;
  }

  Socket listener;
  int port = 0;
};

// The plain link's check before a write on an idle kept connection, against a raw game:
// a connection the game ended (closed or reset), or on which bytes arrived that no request
// asked for (as a TLS close_notify would), is replaced, and the POST goes out once on a
// fresh one; a quiet connection is kept.
TEST(FastQueue, PlainLinkReplacesAnIdleConnectionThatEndedOrSentUnaskedBytesAndKeepsAQuietOne) {
  struct Row {
    const char* name;
    std::function<void(Socket&)> after_first_answer;
    bool fresh;
  };
  const Row rows[] = {
      {"closed", [](Socket& peer) { peer = Socket(); }, true},
      {"reset",
       [](Socket& peer) {
         const linger abort{1, 0};
         ::setsockopt(peer.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         peer = Socket();
       },
       true},
      {"unasked bytes", [](Socket& peer) { (void)::send(peer.fd(), "\x15\x03\x03", 3, MSG_NOSIGNAL); }, true},
      {"quiet", [](Socket&) {}, false},
  };
  for (const auto& row : rows) {
    RawGame game;
    ConsoleCapture console;
    auto queue = connchan(game.base() + "/");
    auto job_for = [&](const char* target, bool post) {
      ServerJob job;
      job.uri = Uri::parse(game.base() + target);
      job.request.uri = target;
      job.request.method.kind = post ? MethodKind::POST : MethodKind::GET;
      job.request.headers = {{"Host", "127.0.0.1"}};
      if (post) {
        job.request.headers.push_back({"Content-Length", "3"});
        job.request.body = "a=1";
      }
      job.result = std::make_shared<ServerJobResultBox>();
      return job;
    };
    auto first = job_for("/first.php", false);
    queue->submit(first);
    Socket peer = game.accept_within(10'000);
    ASSERT_TRUE(peer) << row.name;
    EXPECT_EQ(RawGame::serve_one(peer), "GET /first.php HTTP/1.1") << row.name;
    EXPECT_EQ(outcome(first), "/first.php") << row.name;
    row.after_first_answer(peer);
    std::this_thread::sleep_for(50ms); // idle past the check's threshold

    auto form = job_for("/form.php", true);
    queue->submit(form);
    Socket fresh = game.accept_within(row.fresh ? 10'000 : 0);
    EXPECT_EQ(static_cast<bool>(fresh), row.fresh) << row.name;
    Socket& carrier = row.fresh ? fresh : peer;
    if (carrier) {
      EXPECT_EQ(RawGame::serve_one(carrier), "POST /form.php HTTP/1.1") << row.name;
    }
    EXPECT_EQ(outcome(form), "/form.php") << row.name;
    if (row.fresh && peer) {
      // The old connection carries nothing more: the queue ends it.
      EXPECT_EQ(RawGame::serve_one(peer), "") << row.name;
    }
    EXPECT_TRUE(console.lines().empty()) << row.name << ": " << console.lines().front();
    queue->close();
  }
}

// Which answers end the connection, and which of them say that the server has processed
// nothing written behind them.
TEST(FastQueue, ResponseEndsConnection) {
  struct Row {
    const char* name;
    const char* method;
    int code;
    HeaderList headers;
    bool ends;
    bool announces = false;
  };
  const Row rows[] = {
      {"length framed", "GET", 200, {{"Content-Length", "3"}}, false},
      {"chunked", "GET", 200, {{"Transfer-Encoding", "chunked"}}, false},
      {"close", "GET", 200, {{"Content-Length", "3"}, {"Connection", "close"}}, true, true},
      {"Close mixed case", "GET", 200, {{"Content-Length", "3"}, {"connection", "Close"}}, true, true},
      {"close in a token list", "GET", 200, {{"Content-Length", "3"}, {"Connection", "Upgrade, CLOSE"}}, true, true},
      {"keep-alive", "GET", 200, {{"Content-Length", "3"}, {"Connection", "keep-alive"}}, false},
      {"HTTP/1.0 plain", "GET", 200, {{"X-HTTP-Version", "HTTP/1.0"}, {"Content-Length", "3"}}, true, true},
      {"HTTP/1.0 keep-alive", "GET", 200,
       {{"X-HTTP-Version", "HTTP/1.0"}, {"Content-Length", "3"}, {"Connection", "Keep-Alive"}}, false},
      {"body to the close", "GET", 200, {}, true},
      {"no body: 204", "GET", 204, {}, false},
      {"no body: 304", "GET", 304, {}, false},
      {"no body: HEAD", "HEAD", 200, {}, false},
      {"redirect without framing", "GET", 302, {{"Location", "/x"}}, true},
  };
  for (const auto& row : rows) {
    HttpRequest request;
    request.method = parse_method(row.method);
    HttpResponse response;
    response.code = {row.code / 100, row.code / 10 % 10, row.code % 10};
    response.headers = row.headers;
    EXPECT_EQ(response_ends_connection(request, response), row.ends) << row.name;
    EXPECT_EQ(response_announces_close(response), row.announces) << row.name;
  }
}

// A reader with nothing to answer waits on the stream for a while, then for its next job.
// The next job must be answered either way: sent at once (the answer wakes the reader on
// the stream) or after the stream wait gave up (the job wakes it), on the same connection.
TEST(FastQueue, NextJobIsAnsweredWhetherItComesAtOnceOrAfterTheReaderStoppedWatchingTheStream) {
  struct Row {
    const char* name;
    std::chrono::milliseconds gap;
  };
  const Row rows[] = {{"at once", 0ms}, {"after the stream wait", 300ms}};
  for (const auto& row : rows) {
    auto [listener, port] = testsupport::loopback_listener();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto queue = connchan(base + "/");
    auto job_for = [&](const char* target) {
      ServerJob job;
      job.uri = Uri::parse(base + target);
      job.request.uri = target;
      job.request.method.kind = MethodKind::GET;
      job.request.headers = {{"Host", "127.0.0.1"}};
      job.result = std::make_shared<ServerJobResultBox>();
      return job;
    };
    std::atomic<int> accepted{0};
    std::thread game([&] {
      pollfd ready{listener.fd(), POLLIN, 0};
      if (::poll(&ready, 1, 10'000) != 1) return;
      Socket peer(::accept(listener.fd(), nullptr, nullptr));
      ++accepted;
      // One answer per request head seen, named after the request.
      std::string seen;
      int answered = 0;
      while (answered < 2) {
        pollfd readable{peer.fd(), POLLIN, 0};
        if (::poll(&readable, 1, 10'000) != 1) return;
        char buffer[4096];
        const ssize_t got = ::recv(peer.fd(), buffer, sizeof buffer, 0);
        if (got <= 0) return;
        seen.append(buffer, static_cast<size_t>(got));
        for (auto end = seen.find("\r\n\r\n"); end != std::string::npos; end = seen.find("\r\n\r\n")) {
          const std::string body = seen.substr(4, seen.find(' ', 4) - 4);
          seen.erase(0, end + 4);
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          (void)::send(peer.fd(), answer.data(), answer.size(), MSG_NOSIGNAL);
          ++answered;
        }
      }
      pollfd closed{peer.fd(), POLLIN, 0};
      (void)::poll(&closed, 1, 10'000); // until the queue lets the connection go
    });

    auto first = job_for("/first.php");
    queue->submit(first);
    EXPECT_EQ(outcome(first), "/first.php") << row.name;
    std::this_thread::sleep_for(row.gap);
    auto second = job_for("/second.php");
    queue->submit(second);
    EXPECT_EQ(outcome(second), "/second.php") << row.name;
    queue->close();
    game.join();
    EXPECT_EQ(accepted.load(), 1) << row.name;
  }
}

} // namespace
} // namespace KoL
