// The game-server client against the game-server double: both queues on the wire, the
// page request function with redirects and the status load, single requests and the login,
// and the checked loads of the status record.
#include "KoL/Api.hpp"
#include "KoL/Console.hpp"
#include "KoL/FastQueue.hpp"
#include "KoL/Http.hpp"
#include "KoL/Json.hpp"
#include "KoL/NetworkGuard.hpp"
#include "KoL/OneShot.hpp"
#include "KoL/SlowQueue.hpp"
#include "KoL/Util.hpp"

#include "support/FakeGame.hpp"
#include "support/Sockets.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace KoL {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeGame;

// Runs the request queues, the page request functions and the status loads over real local
// sockets, then compares what the caller gets back with what the double recorded. HttpTest starts
// a new double for each test and builds contexts and jobs that point at it; RedirectGuardHttpTest
// adds overrides that hold for the whole process and takes them back afterwards. A test sets its
// fault first, then sends, then waits for the outcome, and reads the records last, since a request
// is sure to be recorded only once its answer is in. Waits on queue results have a limit, so a
// lost answer shows up as a failed check.
JsonValue json(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed) throw std::runtime_error("bad JSON: " + text);
  return std::move(parsed).value();
}

// The recorded requests of the double, parsed.
std::vector<JsonValue> recorded(FakeGame& game, size_t since = 0) {
  // `since` is a position in the double's record list. Tests note requests().size() before they
  // act and pass it here, so that earlier traffic does not shift the indexes they check.
  std::vector<JsonValue> out;
  for (const auto& text : game.requests(since)) out.push_back(json(text));
  return out;
}

// Gives strings as they are and numbers as their text, so "conn" and "index" can be compared with
// std::to_string results. An absent member and an empty string both give "", so a comparison with
// "" does not tell them apart.
std::string field(const JsonValue& record, const char* name) {
  const JsonValue* value = record.find(name);
  if (!value) return "";
  return value->is_string() ? value->as_string() : value->as_number_text();
}

// Headers are recorded as an array of [name, value] pairs in the order sent. Names are compared
// without regard to case and the first match wins. The record must have a "headers" member,
// because the result of find is dereferenced directly.
std::optional<std::string> header_of(const JsonValue& record, const std::string& name) {
  for (const auto& pair : record.find("headers")->as_array())
    if (iequals(pair.at(0)->as_string(), name)) return pair.at(1)->as_string();
  return std::nullopt;
}

// Base of all tests here. The double belongs to the fixture, so its port, its faults and its
// records start fresh for each test.
class HttpTest : public ::testing::Test {
protected:
  // By default, writing to a socket whose peer has closed raises SIGPIPE and ends the whole test
  // process. With the signal ignored the write fails with an error instead, which the tests on
  // closed connections depend on.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    // A proxy setting inherited from the shell, or left by a test that ended early, would send
    // slow queue jobs to the wrong place.
    unsetenv("QUILLANE_USE_PROXY_SERVER");
    game_ = std::make_unique<FakeGame>();
    base_ = Uri::parse(game_->base_url() + "/");
  }

  // A request context on `queue`, with a logged-in session unless `logged_in` is false.
  RefType context(std::shared_ptr<RequestQueue> queue, bool logged_in = true) {
    // Each call makes its own cells, counters and mailbox, but the HTTP log is the fixture's log_.
    // Contexts made in one test therefore share it, and log_->size() counts the lines of all of
    // them.
    RefType ref;
    ref.logstuff.logchan = std::make_shared<LogChannel>();
    ref.logstuff.httplogchan = log_;
    ref.globalstuff.slow_http_flag = make_flag(false);
    ref.globalstuff.timing_depth = make_counter(0);
    auto& conn = ref.otherstuff.connection;
    // The session is made known to the double before its id goes into the cookie. Without a cookie
    // the double answers /main.php with a redirect to /login.php, which the tests with `logged_in`
    // false use.
    if (logged_in) conn.cookie = "PHPSESSID=" + game_->seed_session();
    conn.useragent = "quillane-test";
    conn.baseuri = base_;
    conn.lastrequest = make_time_ref(Clock::now());
    conn.logtag = "s";
    conn.requestchan = std::move(queue);
    auto& session = ref.otherstuff.sessiondata;
    // The cell holds the session's current mailbox, empty at first. A page request with refresh
    // puts a new mailbox into the cell; one without refresh leaves it in place.
    session.apistatus_mv = make_shared_cell<StatusMailboxRef>(std::make_shared<StatusMailbox>());
    session.cached_apistatus = make_shared_cell<std::optional<StatusOutcome>>();
    session.charinfo = make_shared_cell<JsonRef>();
    ref.processingstuff.getpage = httpreq;
    // Looks up the mailbox at the time of the call, not when the context is made, so it follows a
    // later refresh. It waits until that mailbox is filled: a test that needs the status has to
    // start a load first.
    ref.processingstuff.statusfunc = [](const RefType& r) {
      return ref_sessiondata(r).apistatus_mv->get()->read().get();
    };
    return ref;
  }

  // With `post` the job carries the form a=1, without it no form at all. The job is only built
  // here; the caller submits it.
  ServerJob job(const std::string& path, bool post = false) {
    ServerJob j;
    const Uri uri = Uri::parse(game_->base_url() + path);
    std::optional<FormParams> form;
    if (post) form = FormParams{{"a", "1"}};
    auto [request_uri, request] = makeRequest(false, "quillane-test", std::nullopt, uri, form, true);
    j.uri = request_uri;
    j.request = std::move(request);
    // submit takes the job by value, but the copies share this box. That is how a test can keep
    // its own copy and still see the answer given to the queue's copy.
    j.result = std::make_shared<ServerJobResultBox>();
    return j;
  }

  ServerJob job_for(const std::string& base, const std::string& path) {
    auto [request_uri, request] =
        makeRequest(false, "quillane-test", std::nullopt, Uri::parse(base + path.substr(1)), std::nullopt, true);
    return ServerJob{request_uri, std::move(request), std::make_shared<ServerJobResultBox>()};
  }

  // Puts the three possible ends into one string: "no answer" after 20 seconds, "fail: " with the
  // exception text, or the status code such as "200". Callers that expect a failure test for the
  // prefix with rfind(text, 0) == 0.
  static std::string outcome(const ServerJob& j) {
    auto result = j.result->read_for(20s);
    if (!result) return "no answer";
    if (!result->ok()) return "fail: " + exception_text(result->failure);
    return std::to_string(result->reply->code);
  }

  std::unique_ptr<FakeGame> game_;
  Uri base_;
  LogChannelRef log_ = std::make_shared<LogChannel>();
};

// A connection carries at most 80 requests, so job 81 opens the second one.
TEST_F(HttpTest, FastQueueSendsEightyFiveJobsOnTwoConnectionsEightyThenFiveInOrder) {
  auto queue = connchan(game_->base_url() + "/");
  std::vector<ServerJob> jobs;
  for (int i = 1; i <= 85; ++i) {
    jobs.push_back(job("/p" + std::to_string(i) + ".php"));
    queue->submit(jobs.back());
  }
  // Waiting for every outcome first makes sure all 85 requests are recorded before the list is
  // read.
  for (auto& j : jobs) EXPECT_EQ(outcome(j), "200");
  auto records = recorded(*game_);
  ASSERT_EQ(records.size(), 85u);
  const std::string first_conn = field(records[0], "conn");
  for (int i = 0; i < 85; ++i) {
    EXPECT_EQ(field(records[i], "target"), game_->base_url() + "/p" + std::to_string(i + 1) + ".php");
    // Both sides are booleans: the record is on the first connection exactly when i is below 80.
    // This catches a change of connection that comes too early as well as one that comes too late.
    EXPECT_EQ(field(records[i], "conn") == first_conn, i < 80) << i;
    // The index counts from 1 on each connection. i = 79 gives 80, the last on the first
    // connection; i = 80 gives 1 and i = 84 gives 5 on the second.
    EXPECT_EQ(field(records[i], "index"), std::to_string(i < 80 ? i + 1 : i - 79));
  }
}

// The server processes nothing written behind an answer that announces the close, so every
// job behind it, the POST too, goes out again on a new connection.
TEST_F(HttpTest, FastQueueReplacesTheConnectionAfterConnectionCloseAndResendsEveryJobBehindIt) {
  game_->set_fault("delay", R"({"value": 0.3, "n": 1})"); // hold the pipeline until all are written
  // n = 2 picks the second answer, the one for /b.php. By then /c.php and /d.php are already
  // written on the same connection, which is the case the test needs.
  game_->set_fault("connection_close", R"({"value": {"n": 2, "value": "Close"}})");
  auto queue = connchan(game_->base_url() + "/");
  std::vector<ServerJob> jobs = {job("/a.php"), job("/b.php"), job("/c.php"), job("/d.php", true)};
  for (auto& j : jobs) queue->submit(j);
  for (const auto& j : jobs) EXPECT_EQ(outcome(j), "200");

  auto records = recorded(*game_);
  // Four records and not six: what was written behind the closing answer was never processed, so
  // /c.php and /d.php are recorded only where they were sent again.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(field(records[2], "target"), game_->base_url() + "/c.php");
  EXPECT_EQ(field(records[3], "target"), game_->base_url() + "/d.php");
  EXPECT_NE(field(records[2], "conn"), field(records[0], "conn"));
  EXPECT_EQ(field(records[3], "conn"), field(records[2], "conn"));
}

// Unlike a job behind an announced close, the job whose own answer breaks off is not sent again:
// it gets the failure. The queue itself has to stay usable.
TEST_F(HttpTest, FastQueueJobOfADroppedReadFailsAndTheNextReconnects) {
  game_->set_fault("drop_head", "1");
  auto queue = connchan(game_->base_url() + "/");
  auto first = job("/a.php");
  queue->submit(first);
  EXPECT_EQ(outcome(first).rfind("fail: ", 0), 0u);
  game_->clear_fault("drop_head");
  // Goes through the same queue object, so a 200 here shows that it opened a new connection by
  // itself after the failure.
  auto second = job("/b.php");
  queue->submit(second);
  EXPECT_EQ(outcome(second), "200");
}

TEST_F(HttpTest, FastQueueAnswersEveryJobWhenTheServerIsGone) {
  // Copied now, because the double cannot be asked for its address once it is destroyed.
  const std::string base = game_->base_url() + "/";
  game_.reset(); // nothing listens any more
  auto queue = connchan(base);
  auto a = job_for(base, "/a.php");
  auto b = job_for(base, "/b.php");
  queue->submit(a);
  // The second job shows that the queue goes on answering after the first failed connect and does
  // not leave later jobs waiting.
  queue->submit(b);
  EXPECT_EQ(outcome(a).rfind("fail: ", 0), 0u);
  EXPECT_EQ(outcome(b).rfind("fail: ", 0), 0u);
}

TEST_F(HttpTest, SlowQueueOpensOneConnectionPerJobAndReadsTheProxySettingPerJob) {
  auto queue = slowconnchan("unused");
  // With the setting, a URI of a host that does not exist reaches the double as a proxy.
  setenv("QUILLANE_USE_PROXY_SERVER", (game_->address() + ":" + std::to_string(game_->http_port())).c_str(), 1);
  ServerJob via_proxy;
  {
    // Names under .invalid never resolve, so a 200 for this job can only have come by way of the
    // proxy address.
    auto [uri, request] = makeRequest(true, "ua", std::nullopt, Uri::parse("http://game.invalid/x.php"),
                                      std::nullopt, true);
    via_proxy = ServerJob{uri, request, std::make_shared<ServerJobResultBox>()};
  }
  queue->submit(via_proxy);
  // This wait has to come before unsetenv. The queue reads the setting when it handles the job, so
  // removing it earlier could make the job go out directly and fail.
  EXPECT_EQ(outcome(via_proxy), "200");
  unsetenv("QUILLANE_USE_PROXY_SERVER");
  // Same queue, setting now gone: had the queue read it once at creation, this job would still go
  // out as a proxy request.
  auto direct = job("/y.php");
  queue->submit(direct);
  EXPECT_EQ(outcome(direct), "200");

  auto records = recorded(*game_);
  ASSERT_EQ(records.size(), 2u);
  // To a proxy the request line carries the full URI and not just the path, and the slow queue
  // speaks HTTP/1.0.
  EXPECT_EQ(field(records[0], "request_line"), "GET http://game.invalid/x.php HTTP/1.0");
  // Checks the position too: Connection has to be the very first header sent.
  EXPECT_EQ(records[0].find("headers")->at(0)->at(0)->as_string(), "Connection");
  EXPECT_NE(field(records[0], "conn"), field(records[1], "conn"));
}

TEST_F(HttpTest, SlowQueueTurnsAReadFailureIntoNetworkError) {
  game_->set_fault("bad_status", "true");
  auto queue = slowconnchan("unused");
  auto j = job("/a.php");
  queue->submit(j);
  // "fail: " comes from outcome(); the text after it is the queue's own wrapping of the parse
  // error. Only the start is compared, so the details that follow may vary.
  EXPECT_EQ(outcome(j).rfind("fail: Network error: slowHTTP error: [ErrorParse", 0), 0u);
}

TEST_F(HttpTest, LogInWithRightAndWrongPassword) {
  // The password goes in as its MD5 digest, not as plain text. The result is a ready Cookie value
  // with both cookies joined by "; ", which can be sent as it is.
  const std::string cookie = log_in("ua", base_, "testplayer", get_md5("hunter2"));
  EXPECT_EQ(cookie.rfind("PHPSESSID=", 0), 0u);
  EXPECT_NE(cookie.find("; AWSALB="), std::string::npos);
  EXPECT_THROW(log_in("ua", base_, "testplayer", get_md5("wrong")), QuillaneException);
}

TEST_F(HttpTest, SingleRequestFollowsRedirects) {
  const SingleRequestType ctx{"PHPSESSID=" + game_->seed_session(), "ua", base_};
  struct Row {
    const char* name;
    const char* uri;
    const char* final_path;
  };
  const Row rows[] = {
      {"relative", "/redirect.php?kind=relative", "/main.php"},
      {"chain of three", "/redirect.php?kind=chain&n=3", "/main.php"},
      {"absolute to the other host", "/redirect.php?kind=absolute", "/landed.php"},
  };
  for (const auto& row : rows) {
    // The page's uri is that of the last hop, not the one asked for, so its path shows where the
    // redirects ended.
    PageResult page = singlereq(mkuri(row.uri), std::nullopt, ctx, false);
    EXPECT_EQ(page.uri.path(), row.final_path) << row.name;
  }
  try {
    // A loop has no check of its own in this test's terms: it ends at the redirect limit, as an
    // InternalError and not as a network error.
    singlereq(mkuri("/redirect.php?kind=loop"), std::nullopt, ctx, false);
    ADD_FAILURE() << "a redirect loop must fail";
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::InternalError);
    EXPECT_NE(std::string(e.what()).find("Too many redirects"), std::string::npos);
  }
}

TEST_F(HttpTest, PageRequestRedirectsRelativeAbsoluteChainAndLoop) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  // Taken after context(), so that only the requests of this test's page loads are looked at
  // below.
  const size_t before = game_->requests().size();

  PageResult relative = httpreq(ref, mkuri("/redirect.php?kind=relative"), std::nullopt, false).await_page();
  EXPECT_EQ(relative.uri.path(), "/main.php");
  // The headers of the redirect stay in the result, in front of those of the landing page.
  EXPECT_EQ(relative.headers.front().first, "Location");

  // n = 9 makes ten redirects, the largest number that is still followed.
  PageResult chain = httpreq(ref, mkuri("/redirect.php?kind=chain&n=9"), std::nullopt, false).await_page();
  EXPECT_EQ(chain.uri.path(), "/main.php");

  PageResult absolute = httpreq(ref, mkuri("/redirect.php?kind=absolute"), std::nullopt, false).await_page();
  EXPECT_EQ(absolute.uri.path(), "/landed.php");
  // Only requests that reached /landed.php on the other server are of interest; the game's own
  // pages do get the session cookie.
  for (const auto& record : recorded(*game_, before)) {
    if (field(record, "target").find("/landed.php") == std::string::npos) continue;
    EXPECT_FALSE(header_of(record, "Cookie")) << "the cookie went to another host";
  }

  // The handle is kept, so that the page and the mailbox can both be asked for after the failure.
  auto loop = httpreq(ref, mkuri("/redirect.php?kind=loop"), std::nullopt, false);
  try {
    loop.await_page();
    ADD_FAILURE() << "a redirect loop must fail";
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::InternalError);
  }
  EXPECT_THROW(loop.await_status_mailbox(), QuillaneException); // same failure, again
}

// The console line of a redirect to another server shows both addresses with the form
// token and passwords masked, as the text logs show them.
TEST_F(HttpTest, RemoteRedirectLineMasksTheFormToken) {
  std::string other = game_->base_url();
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  RefType ref = context(connchan(game_->base_url() + "/"));
  ConsoleCapture console;
  // %3F and %3D keep "?pwd=second" inside the url parameter. Unencoded, it would be read as part
  // of the first address. So "first" belongs to the redirecting page and "second" to the landing
  // page, and both have to be masked.
  PageResult page = httpreq(ref, mkuri("/redirect.php?kind=to&pwd=first&url=" + other + "/landed.php%3Fpwd%3Dsecond"),
                            std::nullopt, false)
                        .await_page();
  EXPECT_EQ(page.uri.path(), "/landed.php");
  // Without this flag the test would pass if the redirect line were never printed, as the checks
  // inside the loop would not run.
  bool seen = false;
  for (const std::string& line : console.lines()) {
    EXPECT_EQ(line.find("first"), std::string::npos) << line;
    if (line.rfind("DEBUG ==> remote redirected ", 0) == 0) {
      seen = true;
      EXPECT_NE(line.find("pwd=********&url="), std::string::npos) << line;
      EXPECT_NE(line.find(" => " + other + "/landed.php?pwd=********"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(seen);
}

// At most 10 redirects for one page load, however they travel: through the queue
// (relative), through singlereq (absolute and after), or both in one chain.
TEST_F(HttpTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  const SingleRequestType ctx{ref.otherstuff.connection.cookie, "ua", base_}; // logged in: /main.php answers
  // The encoded tail becomes "?kind=chain&n=" at the second hop, and the row adds the number. With
  // "8" that is 1 absolute redirect plus 9 from the chain, 10 in all; with "9" it is 11, one too
  // many.
  const std::string absolute_chain =
      "/redirect.php?kind=to&url=" + game_->base_url() + "/redirect.php%3Fkind%3Dchain%26n%3D";
  struct Row {
    const char* name;
    std::string uri; // "chain&n=K" makes K+1 redirects
    // Chooses between singlereq and httpreq for the first request. An absolute redirect in httpreq
    // goes on through singlereq, and the count has to carry over.
    bool by_singlereq;
    bool followed;
  };
  const Row rows[] = {
      {"10 through the queue", "/redirect.php?kind=chain&n=9", false, true},
      {"11 through the queue", "/redirect.php?kind=chain&n=10", false, false},
      {"10 by singlereq", "/redirect.php?kind=chain&n=9", true, true},
      {"11 by singlereq", "/redirect.php?kind=chain&n=10", true, false},
      {"1 absolute, then 9 by singlereq", absolute_chain + "8", false, true},
      {"1 absolute, then 10 by singlereq", absolute_chain + "9", false, false},
  };
  for (const Row& row : rows) {
    try {
      const PageResult page = row.by_singlereq ? singlereq(mkuri(row.uri), std::nullopt, ctx, false)
                                               : httpreq(ref, mkuri(row.uri), std::nullopt, false).await_page();
      EXPECT_TRUE(row.followed) << row.name;
      EXPECT_EQ(page.uri.path(), "/main.php") << row.name;
    } catch (const QuillaneException& e) {
      EXPECT_FALSE(row.followed) << row.name << ": " << e.what();
      // find() == 0 ties the text to the start of the message, so another failure that only
      // mentions redirects does not count.
      EXPECT_EQ(std::string(e.what()).find("Internal error: Too many redirects (more than 10)"), 0u) << row.name;
    }
  }
}

// The game is on loopback here; the guard is told it is on the Internet, so that loopback
// targets are of another kind. The proxy's own requests to the game are not checked.
class RedirectGuardHttpTest : public HttpTest {
protected:
  // The base SetUp goes first, since it starts the double. The source ignores its argument and
  // calls every game address global, which turns the loopback targets of the rows into a different
  // kind.
  void SetUp() override {
    HttpTest::SetUp();
    set_game_address_kind_source([](const Uri&) { return AddressKind::global; });
  }
  // These settings hold for the whole process, not for the fixture. Left in place, they would make
  // later tests refuse their loopback redirects or run with the short timeout.
  void TearDown() override {
    set_game_address_kind_source({});
    forget_own_listener();
    set_network_read_timeout(read_timeout_);
  }
  // Makes the path of a double's page that redirects to `target`. The four characters that would
  // end or split the query value are encoded. As % is one of them, calls can be nested: "?"
  // becomes "%3F" inside and "%253F" one level further out.
  std::string redirect_to(const std::string& target) {
    std::string encoded;
    for (const char c : target) {
      if (c == '?' || c == '&' || c == '=' || c == '%') {
        static constexpr char hex[] = "0123456789ABCDEF";
        encoded += '%';
        // High four bits first, then the low four: '?' is 0x3F, which gives '3' and then 'F'.
        encoded += hex[static_cast<unsigned char>(c) >> 4];
        encoded += hex[c & 0x0f];
      } else {
        encoded += c;
      }
    }
    return "/redirect.php?kind=to&url=" + encoded;
  }
  // Read while the fixture is constructed, before the test body can change the timeout, so
  // TearDown puts back the value that was in force before.
  const std::chrono::milliseconds read_timeout_ = network_read_timeout();
  // Returns "" when the page arrives, so a redirect that was wrongly followed fails the caller's
  // search for the message. A QuillaneException of another kind than NetworkError is reported here
  // but still returns its text.
  static std::string failure_of(const PageHandle& handle) {
    try {
      handle.await_page();
      return "";
    } catch (const QuillaneException& e) {
      EXPECT_EQ(e.kind(), QuillaneException::Kind::NetworkError);
      return e.what();
    }
  }
};

TEST_F(RedirectGuardHttpTest, RedirectsToLoopbackAreRefusedWhereTheyConnect) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  RefType slow = context(slowconnchan("unused"));
  const std::string other = std::to_string(game_->other_port());
  const size_t before = game_->requests().size();
  struct Row {
    const char* name;
    std::string target;
    std::string leads_to;
    // Chooses the context, and with it the queue. It points to the locals above, which outlive the
    // rows.
    const RefType* on;
  };
  const Row rows[] = {
      {"address", "http://127.0.0.1:" + other + "/landed.php", "127.0.0.1:" + other, &ref},
      {"name resolving to loopback", "http://localhost:" + other + "/landed.php", "127.0.0.1:" + other, &ref},
      {"the game's own address, of another kind than the one it is given here",
       game_->base_url() + "/redirect.php?kind=absolute", "127.0.0.1:" + std::to_string(game_->http_port()), &ref},
      // No scheme, another server: the slow queue would connect wherever it names.
      {"network-path reference", "//127.0.0.1:" + other + "/landed.php", "127.0.0.1:" + other, &ref},
      {"network-path reference on a slow queue", "//127.0.0.1:" + other + "/landed.php", "127.0.0.1:" + other, &slow},
  };
  for (const Row& row : rows) {
    const std::string text = failure_of(httpreq(*row.on, mkuri(redirect_to(row.target)), std::nullopt, false));
    EXPECT_NE(text.find("Network error: Refused to follow a redirect of the game server to http://"), std::string::npos)
        << row.name << ": " << text;
    EXPECT_NE(text.find("it leads to " + row.leads_to + ", a loopback address"), std::string::npos) << row.name;
  }
  // singlereq checks every hop after its first request: the first goes to the game's base
  // on the proxy's own word, the redirect after it is the game's.
  const SingleRequestType ctx{ref.otherstuff.connection.cookie, "ua", base_};
  try {
    singlereq(mkuri("/redirect.php?kind=absolute"), std::nullopt, ctx, false);
    ADD_FAILURE() << "the second hop of singlereq must be refused";
  } catch (const QuillaneException& e) {
    EXPECT_NE(std::string(e.what()).find("it leads to 127.0.0.1:" + other + ", a loopback address"), std::string::npos)
        << e.what();
  }
  for (const auto& record : recorded(*game_, before)) {
    const std::string target = field(record, "target");
    // The query is cut off first: the redirect requests carry the target in their url parameter,
    // where "/landed.php" stands unencoded, and they would otherwise look like a hit. With no "?"
    // the whole target is kept.
    EXPECT_EQ(target.substr(0, target.find('?')).find("/landed.php"), std::string::npos)
        << "a refused target was reached: " << target;
  }
  // The game's own pages still load: its base is the proxy's word, not the game's.
  EXPECT_EQ(httpreq(ref, mkuri("/main.php"), std::nullopt, false).await_page().code, 200);
  EXPECT_EQ(singlereq(mkuri("/main.php"), std::nullopt, ctx, false).code, 200);
}

TEST_F(RedirectGuardHttpTest, RedirectsToTheProxyItselfAreRefusedWhateverTheGamesKind) {
  set_game_address_kind_source({}); // the game's own kind, loopback: other loopback ports are fine
  // Were the listener reached, nobody would answer there: end that wait soon.
  set_network_read_timeout(2s);
  auto [listener, port] = testsupport::loopback_listener();
  // Tells the guard which listener is the proxy's own. Without it the port would be just another
  // loopback port, and the redirect would be followed.
  note_own_listener(listener.fd());
  RefType ref = context(connchan(game_->base_url() + "/"));
  const std::string own = "http://127.0.0.1:" + std::to_string(port) + "/main.php";
  // Straight there, and at the second hop after an absolute redirect to the game itself.
  for (const std::string& uri : {redirect_to(own), redirect_to(game_->base_url() + redirect_to(own))}) {
    const std::string text = failure_of(httpreq(ref, mkuri(uri), std::nullopt, false));
    EXPECT_NE(text.find("it leads to 127.0.0.1:" + std::to_string(port) + ", which is Quillane itself."),
              std::string::npos)
        << uri << ": " << text;
  }
  // A listening socket becomes readable when a connection waits to be accepted, and nobody accepts
  // here. A poll result of 0 after 100 ms therefore means that no connection was made.
  pollfd waiting{listener.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 100), 0) << "the proxy's own listener was connected to";
  // The same kind as the game's own, on another port: followed.
  const PageResult landed = httpreq(ref, mkuri("/redirect.php?kind=absolute"), std::nullopt, false).await_page();
  EXPECT_EQ(landed.uri.path(), "/landed.php");
}

// Nobody waits for this page: its outcome thread still takes the answer, writes the HTTP
// line and follows the redirect through the queue.
TEST_F(HttpTest, PageNobodyWaitsForIsStillLoggedAndItsRedirectFollowed) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  const size_t before = game_->requests().size();
  // The returned handle is dropped at once, so nothing but the request itself can drive the page
  // to its end.
  httpreq(ref, mkuri("/redirect.php?kind=relative"), std::nullopt, false);
  // Polls up to a deadline: the lines are written by another thread, and a missing one should fail
  // the check below instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log_->size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log_->size(), 2u); // the redirect's line and the landing page's
  const auto records = recorded(*game_, before);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(field(records[1], "target"), game_->base_url() + "/main.php?redirected=relative");
}

// Without an outcome thread the first waiter works the outcome out: nothing is logged for a
// page that arrived until somebody waits for it, and many waiters share one outcome.
TEST_F(HttpTest, AwaitedPageIsWorkedOutOnceByItsFirstWaiter) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  const size_t before = game_->requests().size();
  const PageHandle handle = httpreq_awaited(ref, mkuri("/main.php?w=1"), std::nullopt, false);
  // Waits until the double has the request, then 50 ms more for the answer to come back. Only then
  // does an empty log show that the outcome is left alone, not that it is merely late.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (game_->requests(before).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log_->size(), 0u);

  std::vector<std::thread> waiters;
  // Sized before any thread starts and never resized. Each waiter writes only its own element, so
  // no lock is needed; `i` is captured by value because the loop goes on changing it.
  std::vector<std::string> bodies(8);
  for (size_t i = 0; i < bodies.size(); ++i) {
    waiters.emplace_back([&, i] { bodies[i] = handle.await_page().body; });
  }
  for (std::thread& waiter : waiters) waiter.join();
  for (const std::string& body : bodies) EXPECT_EQ(body, bodies[0]);
  EXPECT_NE(bodies[0].find("<p id=path>/main.php</p>"), std::string::npos);
  // Eight waiters, one log line: the outcome was worked out once and shared.
  EXPECT_EQ(log_->size(), 1u);
}

TEST_F(HttpTest, PageRequestWithRefreshLoadsTheStatusBehindThePage) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  auto handle = httpreq(ref, mkuri("/main.php"), FormParams{{"password", "secret"}}, true);
  EXPECT_EQ(handle.await_page().code, 200);
  // Waits for the status load that the refresh flag started. The outcome stays in the mailbox
  // after the read, so others can read it too.
  const StatusOutcome status = handle.await_status_mailbox()->read();
  ASSERT_FALSE(status.failure) << exception_text(status.failure);
  // Compares pointers: the session holds the very record that was delivered, not an equal copy. It
  // also relies on charinfo being set by the time the mailbox is filled.
  EXPECT_EQ(ref_sessiondata(ref).charinfo->get(), status.status);

  const ApiInfo info = get_api_info(ref);
  EXPECT_EQ(info.name(), "Testplayer");
  EXPECT_EQ(info.ascension(), 13);
  EXPECT_EQ(info.turnsplayed(), 4567);
  EXPECT_EQ(info.daysthisrun(), 3);
  EXPECT_EQ(info.pwd(), "0123456789abcdef0123456789abcdef");
  // The comparison is ordered, and the items ascend as numbers: 1, 25, 2271. Text order would put
  // 2271 before 25.
  EXPECT_EQ(get_inventory_counts(ref), (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {25, 7}, {2271, 1}}));
  EXPECT_GE(log_->size(), 1u); // the HTTP log line of the page was queued
}

TEST_F(HttpTest, StatusLoadMapsTheFinalPageToItsException) {
  struct Row {
    const char* name;
    const char* fault;
    bool logged_in;
    QuillaneException::Kind kind;
  };
  const Row rows[] = {
      {"maintenance", "maintenance", true, QuillaneException::Kind::NotLoggedInException},
      {"afterlife", "afterlife", true, QuillaneException::Kind::InValhallaException},
      {"not logged in", nullptr, false, QuillaneException::Kind::NotLoggedInException},
      {"invalid JSON", "api_invalid_json", true, QuillaneException::Kind::ApiPageException},
  };
  const auto cwd = std::filesystem::current_path();
  // The invalid JSON row writes a debug file into the working directory, so the test moves to a
  // directory of its own. The process id keeps test runs at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("quillane-http-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  for (const auto& row : rows) {
    // Removes the fault of the row before. Otherwise maintenance, for one, would still be on when
    // the afterlife row runs.
    game_->reset();
    if (row.fault) game_->set_fault(row.fault, "true");
    RefType ref = context(connchan(game_->base_url() + "/"), row.logged_in);
    // An empty object whose pointer serves as a marker: the check below finds out whether a failed
    // load replaced the record.
    const JsonRef previous = std::make_shared<const JsonValue>(JsonValue::object({}));
    ref_sessiondata(ref).charinfo->set(previous);
    auto mailbox = std::make_shared<StatusMailbox>();
    load_api_status(ref, mailbox, try_load_api_status(ref));
    const StatusOutcome outcome = mailbox->read();
    ASSERT_TRUE(outcome.failure) << row.name;
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const QuillaneException& e) {
      EXPECT_EQ(e.kind(), row.kind) << row.name;
    }
    EXPECT_EQ(ref_sessiondata(ref).charinfo->get(), previous) << row.name;
    // The failure is remembered as the last outcome even though charinfo keeps the older record,
    // so the two cells differ on purpose after a failed load.
    EXPECT_TRUE(ref_sessiondata(ref).cached_apistatus->get()->failure) << row.name;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "DEBUG-invalid-api-result.json"));
  // Goes back before the directory is removed; otherwise the process would be left in a working
  // directory that no longer exists.
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

TEST_F(HttpTest, StatusMailboxAlreadyFilledNeverBlocksASecondLoader) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  // Nobody takes the first outcome out between the two loads, so a loader that waited for an empty
  // mailbox would hang in the second call.
  auto mailbox = std::make_shared<StatusMailbox>();
  load_api_status(ref, mailbox, try_load_api_status(ref));
  load_api_status(ref, mailbox, try_load_api_status(ref)); // returns although the mailbox is full
  EXPECT_FALSE(mailbox->read().failure);
}

TEST_F(HttpTest, CheckedLoadsAndWhois) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  auto mailbox = ref_sessiondata(ref).apistatus_mv->get();
  // Filled by hand: no page request with refresh runs in this test, and statusfunc would wait on
  // the empty mailbox of the new context.
  load_api_status(ref, mailbox, try_load_api_status(ref));

  EXPECT_EQ(whois_player_id("Testplayer", ref), std::optional<int64_t>(1234567));
  EXPECT_EQ(whois_player_id("nobody here", ref), std::nullopt);
  // Works in two steps: the first call returns a function, and calling that gives the item.
  JsonValue item = load_api_item_info(25, ref)();
  EXPECT_EQ(item.find("name")->as_string(), "meat paste");

  game_->set_fault("afterlife", "true");
  try {
    raw_get_api_text("/actionbar.php?action=fetch", ref);
    ADD_FAILURE();
  } catch (const QuillaneException& e) {
    // The same fault gives InValhallaException in a status load. Here the failure is that the
    // final address is not the one asked for.
    EXPECT_EQ(e.kind(), QuillaneException::Kind::UrlMismatchException);
  }
  // Switched off before the next fault goes on, so that the exception below comes from maintenance
  // alone.
  game_->set_fault("afterlife", "false");
  game_->set_fault("maintenance", "true");
  try {
    raw_get_page("/actionbar.php", {}, ref);
    ADD_FAILURE();
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::NotLoggedInException);
  }
}

TEST_F(HttpTest, PageRequestWaitIsBoundedByTheQueue) {
  // A queue that never answers: the wait ends after its limit with HttpRequestException.
  class SilentQueue final : public RequestQueue {
  public:
    // Keeps only the result boxes, so that nothing is ever answered.
    void submit(ServerJob job) override { kept_.push_back(job.result); }
    // The page request takes its limit from the queue, so a small value here keeps the test short.
    std::chrono::milliseconds result_wait_limit() const override { return 50ms; }
    std::vector<std::shared_ptr<ServerJobResultBox>> kept_;
  };
  RefType ref = context(std::make_shared<SilentQueue>());
  try {
    httpreq(ref, mkuri("/main.php"), std::nullopt, false).await_page();
    ADD_FAILURE();
  } catch (const QuillaneException& e) {
    EXPECT_EQ(e.kind(), QuillaneException::Kind::HttpRequestException);
  }
}

TEST_F(HttpTest, PageRequestTimeoutPrintsTheReadWarning) {
  class SilentQueue final : public RequestQueue {
  public:
    // Holds on to the box without ever writing to it, so the wait can end only by running out.
    void submit(ServerJob job) override { kept_.push_back(job.result); }
    std::chrono::milliseconds result_wait_limit() const override { return 20ms; }
    std::vector<std::shared_ptr<ServerJobResultBox>> kept_;
  };
  RefType ref = context(std::make_shared<SilentQueue>());
  ConsoleCapture console;
  EXPECT_THROW(httpreq(ref, mkuri("/main.php?x=1"), std::nullopt, false).await_page(), QuillaneException);
  // The warning may come from another thread than the one that threw, so the line is waited for
  // and not read at once.
  ASSERT_TRUE(console.wait_for_lines(1, 5s));
  // The request was for "/main.php?x=1", but the warning names only the path: the query is left
  // out of the console line.
  EXPECT_EQ(console.lines()[0].rfind("WARNING: httpreq read exception for /main.php: Network connection error", 0),
            0u)
      << console.lines()[0];
}

TEST_F(HttpTest, PageThatCannotBeQueuedStillFillsTheNewStatusMailbox) {
  RefType ref = context(nullptr); // no request queue at all
  auto handle = httpreq(ref, mkuri("/main.php"), std::nullopt, true);
  // The missing queue has to come out as an exception at the handle, not as a crash in httpreq.
  EXPECT_THROW(handle.await_page(), QuillaneException);
  // The session already points at the new mailbox; its readers must not wait forever.
  auto outcome = ref_sessiondata(ref).apistatus_mv->get()->read_for(5s);
  // A timed-out read gives an empty optional, so this has to stop the test before the next line
  // dereferences it.
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->failure);
}

TEST_F(HttpTest, PageRequestFollowsOnlyThreeHundredToThreeNinetyNine) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  struct Row {
    const char* name;
    int code;
    const char* expected; // final path, or "internal" for an InternalError
  };
  const Row rows[] = {
      {"299 returned", 299, "/redirect.php"}, {"300 followed", 300, "/main.php"},
      {"399 followed", 399, "/main.php"},     {"400 returned", 400, "/redirect.php"},
  };
  for (const auto& row : rows) {
    // Each answer names /main.php as its target, whatever its code, so the code alone decides
    // whether it is followed.
    const std::string uri = "/redirect.php?kind=to&url=/main.php&code=" + std::to_string(row.code);
    const PageResult page = httpreq(ref, mkuri(uri), std::nullopt, false).await_page();
    // /redirect.php means the answer was handed back as the page; /main.php means its target was
    // loaded. The four codes sit on both sides of each limit.
    EXPECT_EQ(page.uri.path(), row.expected) << row.name;
  }
  // A 304 counts as a redirect, and without a Location it fails.
  game_->set_fault("raw_answer", R"({"value": "HTTP/1.1 304 Not Modified\r\nContent-Length: 0\r\n\r\n"})");
  try {
    httpreq(ref, mkuri("/x.php"), std::nullopt, false).await_page();
    ADD_FAILURE();
  } catch (const QuillaneException& e) {
    EXPECT_EQ(std::string(e.what()), "Internal error: Error parsing redirect: No location header");
  }
}

TEST_F(HttpTest, PostRedirectedToLoginIsAGetWithTheRedirectPairsInFront) {
  // No session: the redirect to the login page comes from the double's own check, not from a
  // fault.
  RefType ref = context(connchan(game_->base_url() + "/"), false);
  const size_t before = game_->requests().size();
  const PageResult page =
      httpreq(ref, mkuri("/main.php"), FormParams{{"a", "1"}}, false).await_page(); // 302 to /login.php
  EXPECT_EQ(page.uri.path(), "/login.php");
  ASSERT_FALSE(page.headers.empty());
  EXPECT_EQ(page.headers.front().first, "Location");
  const auto records = recorded(*game_, before);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(field(records[0], "method"), "POST");
  // The form must not travel on to the login page, so the second request is a GET with an empty
  // body.
  EXPECT_EQ(field(records[1], "method"), "GET");
  EXPECT_EQ(field(records[1], "body"), "");
}

TEST_F(HttpTest, StatusMailboxOfAPageFollowsTheLastHopAndTheRefreshFlag) {
  RefType ref = context(connchan(game_->base_url() + "/"));
  const auto& current = ref_sessiondata(ref).apistatus_mv;

  // Without refresh: the mailbox the session held at the call, even after a later refresh.
  const StatusMailboxRef before = current->get();
  auto plain = httpreq(ref, mkuri("/main.php"), std::nullopt, false);
  auto refreshed = httpreq(ref, mkuri("/redirect.php?kind=relative"), std::nullopt, true);
  EXPECT_EQ(plain.await_status_mailbox(), before);

  // With refresh and one relative redirect: two status loads, the second is the page's.
  const StatusMailboxRef mine = refreshed.await_status_mailbox();
  EXPECT_NE(mine, before);
  EXPECT_EQ(current->get(), mine);
  // Also waits for the landing page's status load to finish, which the count of recorded loads
  // below needs.
  EXPECT_FALSE(mine->read().failure);
  size_t status_loads = 0;
  // Counts over all records: one load goes with the redirecting page and one with /main.php, while
  // the request without refresh adds none.
  for (const auto& record : recorded(*game_))
    if (field(record, "target").find("/api.php?what=status,inventory&for=quillane+") != std::string::npos) ++status_loads;
  EXPECT_EQ(status_loads, 2u);

  // The handle answers again without a new request.
  const size_t count = game_->requests().size();
  // Both calls return the stored page. The unchanged request count below shows that neither went
  // back to the server.
  EXPECT_EQ(refreshed.await_page().body, refreshed.await_page().body);
  EXPECT_EQ(game_->requests().size(), count);
}

} // namespace
} // namespace KoL
