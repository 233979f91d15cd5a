// Per-connection request handling: the chat-path choice, the POST parameters, the rebuilt
// request URI, the session cache, the request context, the job and the answers.
#include "server/ConnectionHandler.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/RequestQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace Server {
namespace {

TEST(ConnectionHandler, ChatPaths) {
  struct Row {
    const char* path;
    bool chat;
  };
  const Row rows[] = {{"/favicon.ico", true},         {"/newchatmessages.php", true},
                      {"/submitnewchat.php", true},   {"/Favicon.ico", false},
                      {"/favicon.ico/", false},       {"/main.php", false},
                      {"", false}};
  for (const Row& row : rows) EXPECT_EQ(is_chat_path(row.path), row.chat) << row.path;
}

TEST(ConnectionHandler, PostParameters) {
  EXPECT_FALSE(post_params_of_body(""));
  const KoL::FormParams expected = {{"a", "1"}, {"b", "x y"}, {"c", ""}};
  EXPECT_EQ(post_params_of_body("a=1&b=x+y&c"), expected);
  const KoL::FormParams empty_field = {{"a", "1"}, {"", ""}, {"b", "%"}};
  EXPECT_EQ(post_params_of_body("a=1&&b=%25&"), empty_field);
}

TEST(ConnectionHandler, RebuiltRequestUri) {
  struct Row {
    const char* target;
    const char* expected;
  };
  const Row rows[] = {{"///x", "/x"}, {"//x", "/x"}, {"/main.php?a=1", "/main.php?a=1"},
                      {"http://h/p", "http://h/p"}};
  for (const Row& row : rows) EXPECT_EQ(rebuild_request_uri(row.target).text(), row.expected) << row.target;
  EXPECT_THROW(rebuild_request_uri("/a b"), KoL::QuillaneException);
}

TEST(ConnectionHandler, Answers) {
  const auto failed = job_failure_answer(std::make_exception_ptr(KoL::QuillaneException::not_logged_in()));
  EXPECT_EQ(failed.code.number(), 500);
  EXPECT_EQ(failed.body, "Error:\n\nNot logged in");
  EXPECT_EQ(failed.reason, "");
  EXPECT_EQ(failed.headers, (KoL::HeaderList{{"Content-Type", "text/plain; charset=UTF-8"},
                                              {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(job_failure_answer(std::make_exception_ptr(std::runtime_error("boom"))).body, "Error:\n\nboom");
}

// A request queue that only notes whether it was closed.
struct ClosableQueue final : KoL::RequestQueue {
  std::atomic<bool> closed{false};
  void submit(KoL::ServerJob) override {}
  void close() override { closed = true; }
};

// The session a test's session maker made: its two queues and its script cache.
struct MadeSession {
  std::optional<std::string> sessid;
  std::string upstream_key;
  std::shared_ptr<ClosableQueue> page;
  std::shared_ptr<ClosableQueue> chat;
  KoL::SharedCellRef<KoL::ScriptCache> scripts;
  bool ended() const { return page->closed && chat->closed; }
};

// A steady clock the test moves by hand.
struct ManualClock {
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{}};
  void advance(std::chrono::steady_clock::duration by) { now.store(now.load() + by); }
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return now.load(); };
  }
};

// A connection environment with a fake session maker and a worker that answers every job
// with what it saw.
// A browser stream's source that hands out `input` and then the end of the stream.
KoL::BufferedReader::ReadSome reading(std::string& input) {
  return [&input](char* buffer, std::size_t capacity) -> std::size_t {
    const std::size_t n = std::min(capacity, input.size());
    std::copy_n(input.data(), n, buffer);
    input.erase(0, n);
    return n;
  };
}

struct Harness {
  ConnectionShared shared;
  std::atomic<int> sessions_made{0};
  std::mutex made_mutex;
  std::vector<MadeSession> made; // guarded by made_mutex
  ManualClock clock;
  explicit Harness(SessionCacheLimits limits = {}) {
    limits.clock = clock.fn();
    shared.sessions = std::make_shared<SessionCache>(std::move(limits));
    shared.serial_jobs = std::make_shared<JobQueue>();
    shared.concurrent_jobs = std::make_shared<JobQueue>();
    shared.logchan = std::make_shared<KoL::LogChannel>();
    shared.droplogchan = std::make_shared<KoL::LogChannel>();
    shared.globals.secret_key = "k";
    shared.globals.shutdown_flag = KoL::make_flag(false);
    shared.globals.slow_http_flag = KoL::make_flag(false);
    shared.listen_public = false;
    shared.create_session = [this](const KoL::GlobalRefStuff&, const std::string& upstream_key, FileDbSubmitFn,
                                   FileDbSubmitFn) {
      ++sessions_made;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      KoL::ServerSessionType session;
      session.page_requestchan = std::make_shared<ClosableQueue>();
      session.chat_requestchan = std::make_shared<ClosableQueue>();
      session.chat_lastrequest = KoL::make_time_ref(KoL::Clock::now());
      session.page_lastrequest = KoL::make_time_ref(KoL::Clock::now());
      session.sessiondata.charinfo = KoL::make_shared_cell<KoL::JsonRef>();
      session.sessiondata.lua_script_cache = KoL::make_shared_cell<KoL::ScriptCache>();
      // A cached script instance box, as a script run leaves it.
      session.sessiondata.lua_script_cache->update([](KoL::ScriptCache& cache) {
        cache[{"scripts/x.lua", KoL::ScriptKind::PROCESS}] = std::make_shared<KoL::LuaInstanceBox>();
      });
      std::lock_guard lock(made_mutex);
      made.push_back({std::nullopt, upstream_key,
                      std::static_pointer_cast<ClosableQueue>(session.page_requestchan),
                      std::static_pointer_cast<ClosableQueue>(session.chat_requestchan),
                      session.sessiondata.lua_script_cache});
      return session;
    };
  }
  ~Harness() {
    shared.serial_jobs->close();
    shared.concurrent_jobs->close();
  }
  MadeSession made_at(size_t i) {
    std::lock_guard lock(made_mutex);
    return made.at(i);
  }
  // Answers the next job of `queue` with a body describing it; returns the job.
  static RequestJob answer_next(JobQueue& queue, std::function<JobOutcome(const RequestJob&)> make) {
    auto job = queue.read();
    job->reply->put(make(*job));
    return std::move(*job);
  }
  // A worker that answers every serial job with an empty page until the queue closes.
  std::thread answering_worker() {
    return std::thread([this] {
      while (auto job = shared.serial_jobs->read())
        job->reply->put(JobOutcome::answered(KoL::HttpResponse{{2, 0, 0}, "", {}, "page"}));
    });
  }
};

// A browser request; it names the proxy as its host unless the test gives a Host header.
KoL::HttpRequest request(const std::string& target, KoL::HeaderList headers = {}, std::string body = "") {
  bool has_host = false;
  for (const auto& h : headers) has_host = has_host || KoL::iequals(h.name, "Host");
  if (!has_host) headers.insert(headers.begin(), {"Host", "127.0.0.1:18481"});
  return KoL::HttpRequest{target, KoL::HttpMethod{}, std::move(headers), std::move(body)};
}

KoL::HttpRequest with_cookie(const std::string& sessid) {
  return request("/a.php", {{"Cookie", "PHPSESSID=" + sessid}});
}

TEST(ConnectionHandler, QueuesAndContexts) {
  ::setenv("QUILLANE_SERVER", "http://game.test/", 1);
  ::unsetenv("QUILLANE_USE_PROXY_SERVER");
  struct Row {
    const char* target;
    bool chat;
    const char* tag;
  };
  const Row rows[] = {{"/newchatmessages.php?lasttime=1", true, "w"},
                      {"/favicon.ico", true, "w"},
                      {"/favicon.ico/", false, "s"},
                      {"///main.php", false, "s"}};
  for (const Row& row : rows) {
    Harness h;
    RequestJob seen{};
    std::thread worker([&] {
      JobQueue& queue = row.chat ? *h.shared.concurrent_jobs : *h.shared.serial_jobs;
      seen = Harness::answer_next(queue, [](const RequestJob&) {
        return JobOutcome::answered(KoL::HttpResponse{{2, 0, 0}, "", {}, "fine"});
      });
    });
    const auto answer = handle_read_request(h.shared, request(row.target, {{"Cookie", "PHPSESSID=abc"}}));
    worker.join();
    EXPECT_EQ(answer.body, "fine") << row.target;
    EXPECT_EQ(seen.ref.otherstuff.connection.logtag, row.tag) << row.target;
    EXPECT_EQ(seen.ref.logstuff.logchan, row.chat ? h.shared.droplogchan : h.shared.logchan) << row.target;
    EXPECT_EQ(seen.ref.logstuff.httplogchan, h.shared.logchan) << row.target;
    EXPECT_FALSE(seen.ref.state_valid);
    EXPECT_FALSE(seen.ref.skip_printer);
    EXPECT_EQ(seen.ref.otherstuff.connection.cookie, std::optional<std::string>("PHPSESSID=abc"));
    EXPECT_FALSE(seen.params);
  }
  ::unsetenv("QUILLANE_SERVER");
}

// Through an upstream proxy: the session is made for, and keyed by, the upstream key
// ("proxy://" + the proxy + "/"), while the request still addresses the game server base.
TEST(ConnectionHandler, UpstreamProxyKeysAndMakesTheSession) {
  ::setenv("QUILLANE_SERVER", "http://game.test/", 1);
  ::setenv("QUILLANE_USE_PROXY_SERVER", "127.0.0.1:3128", 1);
  Harness h;
  std::vector<RequestJob> seen;
  std::thread worker([&] {
    while (auto job = h.shared.serial_jobs->read()) {
      job->reply->put(JobOutcome::answered(KoL::HttpResponse{{2, 0, 0}, "", {}, "page"}));
      seen.push_back(std::move(*job));
    }
  });
  // Ends the worker and restores the environment on every path out of the test.
  struct Joiner {
    Harness& h;
    std::thread& worker;
    ~Joiner() {
      h.shared.serial_jobs->close();
      if (worker.joinable()) worker.join();
      ::unsetenv("QUILLANE_USE_PROXY_SERVER");
      ::unsetenv("QUILLANE_SERVER");
    }
  } joiner{h, worker};
  handle_read_request(h.shared, with_cookie("abc"));
  ASSERT_EQ(h.sessions_made.load(), 1);
  EXPECT_EQ(h.made_at(0).upstream_key, "proxy://127.0.0.1:3128/");

  // The same cookie straight to the game server is another session key.
  ::unsetenv("QUILLANE_USE_PROXY_SERVER");
  handle_read_request(h.shared, with_cookie("abc"));
  ASSERT_EQ(h.sessions_made.load(), 2);
  EXPECT_EQ(h.made_at(1).upstream_key, "http://game.test/");

  // Back through the proxy: the first session again.
  ::setenv("QUILLANE_USE_PROXY_SERVER", "127.0.0.1:3128", 1);
  handle_read_request(h.shared, with_cookie("abc"));
  EXPECT_EQ(h.sessions_made.load(), 2);
  h.shared.serial_jobs->close();
  worker.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].ref.otherstuff.connection.requestchan, h.made_at(0).page);
  EXPECT_EQ(seen[1].ref.otherstuff.connection.requestchan, h.made_at(1).page);
  EXPECT_EQ(seen[2].ref.otherstuff.connection.requestchan, h.made_at(0).page);
  for (const auto& job : seen) EXPECT_EQ(job.ref.otherstuff.connection.baseuri.text(), "http://game.test/");
}

TEST(ConnectionHandler, HandlerFailureBecomes500AndPostParamsTravel) {
  Harness h;
  RequestJob seen{};
  std::thread worker([&] {
    seen = Harness::answer_next(*h.shared.serial_jobs, [](const RequestJob&) {
      return JobOutcome::failed(std::make_exception_ptr(KoL::QuillaneException::not_logged_in()));
    });
  });
  const auto answer = handle_read_request(h.shared, request("/x.php", {}, "a=1&b=x+y"));
  worker.join();
  EXPECT_EQ(answer.code.number(), 500);
  EXPECT_EQ(answer.body, "Error:\n\nNot logged in");
  const KoL::FormParams expected = {{"a", "1"}, {"b", "x y"}};
  EXPECT_EQ(seen.params, expected);
}

// A form over the field bound (shortened here to 3) is refused with 413 before it is
// decoded: no session, no job; one at the bound travels whole.
TEST(ConnectionHandler, FormsOverTheFieldBoundAreRefusedBeforeAnything) {
  struct Row {
    const char* name;
    std::string target;
    std::string body;
    bool refused;
  };
  const Row rows[] = {
      {"three fields", "/x.php", "a=1&b=2&c=3", false},
      {"a final & ends the last field", "/x.php", "a&b&c&", false},
      {"three empty fields", "/x.php", "&&&", false},
      {"four fields", "/x.php", "a=1&b=2&c=3&d=4", true},
      {"four empty fields", "/x.php", "&&&&", true},
      {"query at the bound", "/x.php?a&b&c", "", false},
      {"query over the bound", "/x.php?a&b&c&d", "", true},
      {"the fragment is no part of the query", "/x.php?a&b&c#&d&e", "", false},
      {"control pages too", "/quillane-test?a&b&c&d", "", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.shared.max_form_fields = 3;
    std::thread worker = h.answering_worker();
    KoL::ConsoleCapture console;
    const auto answer = handle_read_request(h.shared, request(row.target, {}, row.body));
    h.shared.serial_jobs->close();
    worker.join();
    if (row.refused) {
      EXPECT_EQ(answer.code.number(), 413);
      EXPECT_EQ(answer.body, "Error getting request from browser: the form has more than 3 fields");
      EXPECT_EQ(answer.headers, (KoL::HeaderList{{"Content-Type", "text/plain; charset=UTF-8"},
                                                  {"Cache-Control", "no-cache"}}));
      EXPECT_EQ(console.lines(),
                std::vector<std::string>{"WARNING: Refused a request whose form has more than 3 fields: " +
                                         std::to_string(row.body.size()) + " bytes of body, " +
                                         std::to_string(row.target.size()) + " bytes of target"});
      EXPECT_EQ(h.sessions_made.load(), 0);
    } else {
      EXPECT_EQ(answer.code.number(), 200);
      EXPECT_TRUE(console.lines().empty());
    }
  }
  // The default bound keeps a large real form.
  Harness h;
  std::string form = "f0=v";
  for (int i = 1; i < 10000; ++i) form += "&f" + std::to_string(i) + "=v";
  RequestJob seen{};
  std::thread worker([&] {
    seen = Harness::answer_next(*h.shared.serial_jobs, [](const RequestJob&) {
      return JobOutcome::answered(KoL::HttpResponse{{2, 0, 0}, "", {}, "page"});
    });
  });
  EXPECT_EQ(handle_read_request(h.shared, request("/x.php", {}, form)).code.number(), 200);
  worker.join();
  ASSERT_TRUE(seen.params);
  EXPECT_EQ(seen.params->size(), 10000u);
  EXPECT_EQ(handle_read_request(h.shared, request("/x.php", {}, form + "&f10000=v")).code.number(), 413);
}

TEST(ConnectionHandler, ControlPagesNeverReachTheQueues) {
  Harness h;
  const auto answer = handle_read_request(h.shared, request("/quillane-test"));
  EXPECT_EQ(answer.body, "Quillane is alive.");
  EXPECT_EQ(h.shared.serial_jobs->size(), 0u);
  EXPECT_EQ(h.sessions_made.load(), 0);
}

TEST(ConnectionHandler, OneSessionPerKeyUnderConcurrency) {
  Harness h;
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    while (auto job = h.shared.serial_jobs->read()) {
      job->reply->put(JobOutcome::answered(KoL::HttpResponse{{2, 0, 0}, "", {}, ""}));
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&] { handle_read_request(h.shared, request("/a.php", {{"Cookie", "PHPSESSID=same"}})); });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(h.sessions_made.load(), 1);
  handle_read_request(h.shared, request("/a.php", {{"Cookie", "PHPSESSID=other"}}));
  handle_read_request(h.shared, request("/a.php"));
  handle_read_request(h.shared, request("/a.php", {{"Cookie", "foo=bar"}}));
  EXPECT_EQ(h.sessions_made.load(), 3);
  EXPECT_EQ(h.shared.sessions->size(), 3u);
  h.shared.serial_jobs->close();
  worker.join();
}

TEST(ConnectionHandler, FailedSessionCreationLeavesCacheAsItWas) {
  Harness h;
  h.shared.create_session = [](const KoL::GlobalRefStuff&, const std::string&, FileDbSubmitFn,
                               FileDbSubmitFn) -> KoL::ServerSessionType {
    throw std::runtime_error("cannot start queue");
  };
  EXPECT_THROW(handle_read_request(h.shared, request("/a.php")), std::runtime_error);
  EXPECT_EQ(h.shared.sessions->size(), 0u);
  EXPECT_EQ(h.shared.serial_jobs->size(), 0u);
}

TEST(ConnectionHandler, FailureBeforeAJobIsAnswered500AndReported) {
  Harness h;
  h.shared.create_session = [](const KoL::GlobalRefStuff&, const std::string&, FileDbSubmitFn,
                               FileDbSubmitFn) -> KoL::ServerSessionType {
    throw std::runtime_error("cannot start queue");
  };
  std::string input = "GET /main.php HTTP/1.1\r\nHost: localhost:18481\r\n\r\n";
  KoL::BrowserStream stream(reading(input));
  KoL::ConsoleCapture console;
  const auto answer = answer_browser_request(h.shared, stream);
  EXPECT_EQ(answer.code.number(), 500);
  EXPECT_EQ(answer.body, "Error:\n\ncannot start queue");
  EXPECT_EQ(answer.headers, (KoL::HeaderList{{"Content-Type", "text/plain; charset=UTF-8"},
                                              {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: vrn:handleconn exception: cannot start queue"});
  EXPECT_EQ(h.shared.serial_jobs->size(), 0u);
}

TEST(ConnectionHandler, ReadFailuresAreAnsweredAndReported) {
  Harness h;
  KoL::ConsoleCapture console;
  KoL::BrowserStream closed([](char*, std::size_t) -> std::size_t { return 0; });
  const auto answer = handle_browser_request(h.shared, closed);
  // An unreadable request is a client error: 400, with the reader's failure in the body.
  EXPECT_EQ(answer.code.number(), 400);
  EXPECT_EQ(answer.body, "Error getting request from browser: ErrorClosed");
  EXPECT_EQ(answer.reason, "");
  EXPECT_EQ(answer.headers, (KoL::HeaderList{{"Content-Type", "text/plain; charset=UTF-8"},
                                              {"Cache-Control", "no-cache"}}));
  std::string input = "ONLYONEWORD\r\n\r\n";
  KoL::BrowserStream bad(reading(input));
  const auto parse = handle_browser_request(h.shared, bad);
  EXPECT_EQ(parse.code.number(), 400);
  const auto lines = console.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO: Web browser closed connection before completing page request.");
  EXPECT_EQ(lines[1].rfind("WARNING: Error receiving browser request: ErrorParse ", 0), 0u);
  EXPECT_EQ(h.sessions_made.load(), 0);
}

// Shutdown cuts the reading side of connections still waiting for their request: such a
// request, cut off by us, is answered "shutting down", not blamed on the browser.
TEST(ConnectionHandler, RequestCutOffByShutdownIsAnsweredShuttingDown) {
  Harness h;
  h.shared.globals.shutdown_flag = KoL::make_flag(true);
  KoL::ConsoleCapture console;
  KoL::BrowserStream cut([](char*, std::size_t) -> std::size_t { return 0; });
  const auto answer = handle_browser_request(h.shared, cut);
  EXPECT_EQ(answer.code.number(), 503);
  EXPECT_EQ(answer.body, "Error: Quillane is shutting down.");
  EXPECT_TRUE(console.lines().empty());
  // Any other failure is still the request's own.
  std::string input = "ONLYONEWORD\r\n\r\n";
  KoL::BrowserStream bad(reading(input));
  EXPECT_EQ(handle_browser_request(h.shared, bad).code.number(), 400);
}

TEST(ConnectionHandler, HostHeaderMustNameThisComputer) {
  struct Row {
    std::vector<std::string> hosts; // the Host header values, in order
    bool loopback_only;             // allowed when listening on loopback
    bool listening_public;          // allowed with QUILLANE_LISTEN_PUBLIC=1
  };
  const Row rows[] = {
      {{"127.0.0.1:18481"}, true, true},
      {{"127.0.0.1"}, true, true},
      {{"127.45.6.7:80"}, true, true},
      {{"localhost:18481"}, true, true},
      {{"LocalHost"}, true, true},
      {{"[::1]:18481"}, true, true},
      {{"[::1]"}, true, true},
      {{"[0:0:0:0:0:0:0:1]"}, true, true},
      {{"attacker.example:18481"}, false, false},
      {{"attacker.example"}, false, false},
      {{"localhost.attacker.example"}, false, false},
      {{"127.0.0.1.attacker.example"}, false, false},
      {{"localhost.:18481"}, false, false},
      {{"192.168.1.20:18481"}, false, true},
      {{"10.0.0.1"}, false, true},
      {{"0.0.0.0:18481"}, false, true},
      {{"[fe80::1]:18481"}, false, true},
      {{"[::ffff:127.0.0.1]"}, false, true},
      {{"127.1"}, false, false},
      {{"2130706433"}, false, false},
      {{"0x7f.0.0.1"}, false, false},
      {{"127.0.0.1:"}, false, false},
      {{"127.0.0.1:80x"}, false, false},
      {{"127.0.0.1:123456"}, false, false},
      {{"[::1"}, false, false},
      {{"[::1]x"}, false, false},
      {{"[localhost]"}, false, false},
      {{"::1"}, false, false},
      {{""}, false, false},
      {{}, false, false},
      {{"127.0.0.1", "127.0.0.1"}, false, false},
      {{"127.0.0.1", "attacker.example"}, false, false},
  };
  for (const Row& row : rows) {
    const std::string name = row.hosts.empty() ? "(none)" : row.hosts.front() + (row.hosts.size() > 1 ? " ..." : "");
    EXPECT_EQ(host_is_allowed(row.hosts, false), row.loopback_only) << name;
    EXPECT_EQ(host_is_allowed(row.hosts, true), row.listening_public) << name << " (public)";
  }
}

// A request for another host gets 403 before anything is served: no control page, no
// session, no job.
TEST(ConnectionHandler, RequestForAnotherHostIsRefusedBeforeAnything) {
  struct Row {
    const char* target;
    KoL::HeaderList headers;
    const char* warning;
  };
  const Row rows[] = {
      {"/quillane-secretkey", {{"Host", "attacker.example:18481"}},
       "WARNING: Refused a request for another host: attacker.example:18481"},
      {"/quillane-shutdown?secretkey=k", {{"host", "attacker.example"}},
       "WARNING: Refused a request for another host: attacker.example"},
      {"/main.php", {{"Host", "evil.test"}, {"Cookie", "PHPSESSID=abc"}},
       "WARNING: Refused a request for another host: evil.test"},
  };
  for (const Row& row : rows) {
    Harness h;
    KoL::ConsoleCapture console;
    const auto answer = handle_read_request(h.shared, request(row.target, row.headers));
    EXPECT_EQ(answer.code.number(), 403) << row.target;
    EXPECT_EQ(answer.body.rfind("Error:\n\nRequest refused: its Host header does not name this computer.", 0), 0u)
        << answer.body;
    EXPECT_EQ(answer.body.find(h.shared.globals.secret_key + "\""), std::string::npos);
    EXPECT_EQ(answer.headers, (KoL::HeaderList{{"Content-Type", "text/plain; charset=UTF-8"},
                                                {"Cache-Control", "no-cache"}}));
    EXPECT_EQ(console.lines(), std::vector<std::string>{row.warning});
    EXPECT_FALSE(h.shared.globals.shutdown_flag->load());
    EXPECT_EQ(h.sessions_made.load(), 0);
    EXPECT_EQ(h.shared.serial_jobs->size(), 0u);
  }
  // Without a Host header at all (an HTTP/1.0 client): refused as well.
  Harness h;
  KoL::ConsoleCapture console;
  const auto bare = handle_read_request(h.shared, KoL::HttpRequest{"/quillane-test", KoL::HttpMethod{}, {}, ""});
  EXPECT_EQ(bare.code.number(), 403);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING: Refused a request for another host: (no Host header)"});
  // The same page by a loopback name is served.
  EXPECT_EQ(handle_read_request(h.shared, request("/quillane-test", {{"Host", "localhost:18481"}})).body,
            "Quillane is alive.");
  // Listening publicly, an IP address of the machine is this computer; a name still is not.
  h.shared.listen_public = true;
  EXPECT_EQ(handle_read_request(h.shared, request("/quillane-test", {{"Host", "192.168.1.20:18481"}})).body,
            "Quillane is alive.");
  EXPECT_EQ(handle_read_request(h.shared, request("/quillane-test", {{"Host", "quillane.example"}})).code.number(),
            403);
}

// The peer the connection thread read reaches the control pages; a caller that names
// none gets the answer for a foreign peer.
TEST(ConnectionHandler, ThePeerDecidesOverTheKeyPages) {
  Harness h;
  h.shared.listen_public = true;
  const auto key_page = request("/quillane-secretkey", {{"Host", "192.168.1.20:18481"}});
  KoL::ConsoleCapture console;
  EXPECT_EQ(handle_read_request(h.shared, key_page, BrowserPeer::loopback).code.number(), 200);
  EXPECT_EQ(handle_read_request(h.shared, key_page, BrowserPeer::other).code.number(), 403);
  EXPECT_EQ(handle_read_request(h.shared, key_page).code.number(), 403);
  EXPECT_EQ(h.sessions_made.load(), 0);
}

// A session unused for longer than the idle limit ends at the next lookup, and its key
// gets a new session; one used within the limit is kept.
TEST(ConnectionHandler, IdleSessionsEndAndAreBuiltAgain) {
  Harness h;
  std::thread worker = h.answering_worker();
  handle_read_request(h.shared, with_cookie("a1"));
  handle_read_request(h.shared, with_cookie("b2"));
  h.clock.advance(KoL::max_session_idle - std::chrono::seconds(1));
  handle_read_request(h.shared, with_cookie("b2")); // b2 used again: kept
  EXPECT_EQ(h.sessions_made.load(), 2);

  h.clock.advance(std::chrono::seconds(2)); // a1 idle just over the limit, b2 not
  handle_read_request(h.shared, request("/x.php")); // any request looks: a1 ends
  EXPECT_TRUE(h.made_at(0).ended());
  EXPECT_TRUE(h.made_at(0).scripts->get().empty());
  EXPECT_FALSE(h.made_at(1).ended());
  EXPECT_EQ(h.made_at(1).scripts->get().size(), 1u);
  EXPECT_EQ(h.shared.sessions->size(), 2u); // b2 and the cookieless one

  handle_read_request(h.shared, with_cookie("a1")); // as for a new key
  EXPECT_EQ(h.sessions_made.load(), 4);
  EXPECT_FALSE(h.made_at(3).ended());
  h.shared.serial_jobs->close();
  worker.join();
}

// Beyond the bound the least recently used session ends; the cache never holds more than
// the bound, however many keys arrive.
TEST(ConnectionHandler, LiveSessionsAreBoundedLeastRecentlyUsedFirst) {
  SessionCacheLimits limits;
  limits.max_sessions = 3;
  Harness h(limits);
  std::thread worker = h.answering_worker();
  for (const char* id : {"s0", "s1", "s2"}) {
    handle_read_request(h.shared, with_cookie(id));
    h.clock.advance(std::chrono::seconds(1));
  }
  handle_read_request(h.shared, with_cookie("s0")); // s0 is now the most recent
  h.clock.advance(std::chrono::seconds(1));
  handle_read_request(h.shared, with_cookie("s3")); // s1 is the least recently used
  EXPECT_EQ(h.shared.sessions->size(), 3u);
  EXPECT_TRUE(h.made_at(1).ended());
  EXPECT_FALSE(h.made_at(0).ended());
  EXPECT_FALSE(h.made_at(2).ended());

  for (int i = 0; i < 40; ++i) handle_read_request(h.shared, with_cookie("many" + std::to_string(i)));
  EXPECT_EQ(h.shared.sessions->size(), 3u);
  EXPECT_EQ(h.sessions_made.load(), 44);
  size_t live = 0;
  for (int i = 0; i < 44; ++i) live += h.made_at(i).ended() ? 0 : 1;
  EXPECT_EQ(live, 3u);
  h.shared.serial_jobs->close();
  worker.join();
}

// A request still holding a session that is dropped meanwhile finishes normally; the
// session ends only after it. A later request with its key gets a new session.
TEST(ConnectionHandler, DroppedSessionEndsOnlyAfterTheRequestHoldingIt) {
  SessionCacheLimits limits;
  limits.max_sessions = 1;
  Harness h(limits);
  auto first_taken = std::make_shared<KoL::Mailbox<RequestJob>>();
  std::thread worker([&] {
    // Holds the first job until the other sessions have pushed its session out.
    first_taken->put(std::move(*h.shared.serial_jobs->read()));
    while (auto job = h.shared.serial_jobs->read())
      job->reply->put(JobOutcome::answered(KoL::HttpResponse{{2, 0, 0}, "", {}, "page"}));
  });
  KoL::HttpResponse held_answer;
  std::thread held([&] { held_answer = handle_read_request(h.shared, with_cookie("held")); });
  RequestJob first = first_taken->take();
  handle_read_request(h.shared, with_cookie("other")); // pushes "held" out of the cache
  EXPECT_EQ(h.shared.sessions->size(), 1u);
  EXPECT_FALSE(h.made_at(0).ended()); // its request is still running

  // The running request still reaches its queue, and finishes normally.
  EXPECT_EQ(first.ref.otherstuff.connection.requestchan, h.made_at(0).page);
  first.reply->put(JobOutcome::answered(KoL::HttpResponse{{2, 0, 0}, "", {}, "held page"}));
  held.join();
  EXPECT_EQ(held_answer.body, "held page");
  EXPECT_TRUE(h.made_at(0).ended());

  handle_read_request(h.shared, with_cookie("held"));
  EXPECT_EQ(h.sessions_made.load(), 3);
  EXPECT_TRUE(h.made_at(1).ended()); // "other" gave way in turn
  h.shared.serial_jobs->close();
  worker.join();
}

// A session that a request still holds is in use however long ago it was looked up: the
// idle rule passes it over, so a second request with its key shares it instead of getting
// a second live session for the same key.
TEST(ConnectionHandler, HeldSessionIsNotDroppedAsIdle) {
  SessionCacheLimits limits;
  limits.max_idle = std::chrono::milliseconds(10);
  Harness h(limits);
  auto first_taken = std::make_shared<KoL::Mailbox<RequestJob>>();
  std::thread worker([&] {
    first_taken->put(std::move(*h.shared.serial_jobs->read())); // held until the end
    while (auto job = h.shared.serial_jobs->read())
      job->reply->put(JobOutcome::answered(KoL::HttpResponse{{2, 0, 0}, "", {}, "page"}));
  });
  KoL::HttpResponse held_answer;
  std::thread held([&] { held_answer = handle_read_request(h.shared, with_cookie("held")); });
  RequestJob first = first_taken->take();
  h.clock.advance(std::chrono::milliseconds(20)); // past the idle limit while held
  handle_read_request(h.shared, with_cookie("other")); // a lookup: the idle rule runs
  EXPECT_EQ(h.shared.sessions->size(), 2u);
  EXPECT_FALSE(h.made_at(0).ended());
  handle_read_request(h.shared, with_cookie("held"));
  EXPECT_EQ(h.sessions_made.load(), 2) << "a second session for the held key";

  first.reply->put(JobOutcome::answered(KoL::HttpResponse{{2, 0, 0}, "", {}, "held page"}));
  held.join();
  EXPECT_EQ(held_answer.body, "held page");
  EXPECT_FALSE(h.made_at(0).ended());
  h.shared.serial_jobs->close();
  worker.join();
}

// Emptying the cache (the slow-HTTP switch) ends the sessions too.
TEST(ConnectionHandler, ClearEndsTheSessions) {
  Harness h;
  std::thread worker = h.answering_worker();
  handle_read_request(h.shared, with_cookie("a1"));
  handle_read_request(h.shared, with_cookie("b2"));
  h.shared.sessions->clear();
  EXPECT_EQ(h.shared.sessions->size(), 0u);
  EXPECT_TRUE(h.made_at(0).ended());
  EXPECT_TRUE(h.made_at(1).ended());
  h.shared.serial_jobs->close();
  worker.join();
}

} // namespace
} // namespace Server

namespace Server {
namespace {

// The window between the end of one job and the worker's start of the next queued one: a
// job submitted then must queue behind the waiting ones, never run at once ahead of them.
TEST(SerialLane, AJobNeverOvertakesTheQueuedOnes) {
  auto queue = std::make_shared<JobQueue>();
  auto logchan = std::make_shared<KoL::LogChannel>();
  KoL::RefType base;
  base.logstuff = KoL::LogRefStuff{logchan, logchan};
  base.globalstuff.timing_depth = KoL::make_counter(0);
  std::mutex mutex;
  std::vector<std::string> ran;
  std::promise<void> first_started, release_first;
  std::shared_future<void> released = release_first.get_future().share();
  RequestHandler handler = [&](const KoL::Uri& uri, const std::optional<KoL::FormParams>&,
                               const KoL::RefType&) -> KoL::HttpResponse {
    if (uri.path() == "/first.php") {
      first_started.set_value();
      released.wait();
    }
    std::lock_guard lock(mutex);
    ran.push_back(uri.path());
    return KoL::HttpResponse{{2, 0, 0}, "", {}, uri.path()};
  };
  // No worker thread yet: the queued job waits until the test starts one.
  SerialLane lane(queue, base, handler);
  auto job = [](const std::string& target) {
    return RequestJob{KoL::Uri::parse(target), std::nullopt, KoL::RefType{}, std::make_shared<ReplyMailbox>()};
  };
  RequestJob first = job("/first.php");
  std::thread bringer([&] { EXPECT_TRUE(lane.submit(first, "test:bringer")); });
  first_started.get_future().wait();
  RequestJob queued = job("/queued.php");
  EXPECT_TRUE(lane.submit(queued, "test:main"));
  release_first.set_value();
  bringer.join(); // the first is done, the queued one not yet started
  RequestJob late = job("/late.php");
  EXPECT_TRUE(lane.submit(late, "test:main"));
  auto early = late.reply->try_take();
  EXPECT_FALSE(early) << "the late job ran ahead of the queued one";
  std::thread worker([&] { lane.serve_queue(); });
  EXPECT_EQ(queued.reply->take().response->body, "/queued.php");
  if (!early) {
    EXPECT_EQ(late.reply->take().response->body, "/late.php");
  }
  queue->close();
  worker.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"/first.php", "/queued.php", "/late.php"}));
}

} // namespace
} // namespace Server
