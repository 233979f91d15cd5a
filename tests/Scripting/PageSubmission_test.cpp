// Page submission from scripts: the load started at once and delivered to every callback
// call from one request, the absent and given parameter tables, the argument count check,
// failed pages as values and raised failures as errors, the lua-log lines in order, and the
// blocked page decided at submission time.
#include "Scripting/PageSubmission.hpp"

#include "Scripting/ScriptTestKit.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/PageRequest.hpp"
#include "KoL/QuillaneException.hpp"
#include "support/LuaChunks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using scripttest::ScriptKit;

// The owner comes before the raw pointer that is read from it; when the struct goes, the state
// closes and L is no longer valid.
struct FreshLua {
  Scripting::OwnedLuaState owned = Scripting::newstate();
  lua_State* L = owned.get();
  FreshLua() { Scripting::openlibs(L); }
};

// A page function whose answers the test gives by hand, one outcome box per load.
struct HeldPages {
  struct Asked {
    std::string uri;
    // No value means that the load was asked for without a form, which is how the tests tell a GET
    // from a POST.
    std::optional<KoL::FormParams> form;
  };
  std::vector<Asked> asked;
  // Filled in step with `asked`, so index i names the same load in both.
  std::vector<std::shared_ptr<KoL::PageHandle::OutcomeBox>> boxes;

  void install(KoL::RefType& ref) {
    // The lambda holds `this`, so this object must stay in place and outlive every function that
    // can still load a page. The box is handed out empty, which lets a request return before the
    // test has given an answer.
    ref.processingstuff.processpage = [this](const KoL::RefType&, const KoL::Uri& uri,
                                             const std::optional<KoL::FormParams>& form) {
      asked.push_back({uri.text(), form});
      boxes.push_back(std::make_shared<KoL::PageHandle::OutcomeBox>());
      return KoL::PageHandle(boxes.back());
    };
  }
  void answer(std::size_t i, KoL::PageResult page) {
    // An outcome carries either a page or an exception, never both here. at() throws if load i was
    // not requested, rather than writing past the end.
    boxes.at(i)->put({nullptr, std::make_shared<const KoL::PageResult>(std::move(page)), nullptr});
  }
  void fail(std::size_t i, KoL::QuillaneException failure) {
    // Stored as an exception pointer, so the failure can be raised later, in the callback that
    // collects the load.
    boxes.at(i)->put({std::make_exception_ptr(failure), nullptr, nullptr});
  }
};

KoL::PageResult page(std::string body, const std::string& uri) {
  return KoL::PageResult{std::move(body), KoL::Uri::parse(uri), {}, 200};
}

void status_with_pwd(KoL::RefType& ref, const std::string& pwd) {
  // The text is joined into the JSON without escaping, so pwd must not contain quotes or
  // backslashes.
  auto parsed = KoL::parse_json(R"({"status": {"pwd": ")" + pwd + R"(", "name": "Me"}})");
  auto answer = std::make_shared<const KoL::JsonValue>(std::move(parsed).value());
  // The status is parsed once and the lambda shares ownership of it, so it outlives this function
  // and later calls get the same value.
  ref.processingstuff.statusfunc = [answer](const KoL::RefType&) { return answer; };
}

// The texts of the lua-log lines, without their "[   0.0ms] " time.
std::vector<std::string> lua_log_texts(ScriptKit& kit) {
  std::vector<std::string> texts;
  // Cuts after the first "] ", so "[   0.0ms] > async_submit_page_func" becomes ">
  // async_submit_page_func".
  for (const std::string& line : kit.log_lines("lua-log.txt")) texts.push_back(line.substr(line.find("] ") + 2));
  return texts;
}

// The function registered for a context made by `prepare`: like every host function, it
// acts on the context as it was when the instance was set up.
struct Submission {
  // The order of these members matters: they are destroyed from last to first, so the Lua state
  // and its functions go before the pages and the context they use.
  ScriptKit kit;
  HeldPages pages;
  FreshLua lua;
  explicit Submission(const std::function<void(KoL::RefType&)>& prepare = [](KoL::RefType&) {}) {
    // The page function is put in first, so `prepare` can still change anything in the context,
    // and the registration comes last because later changes to the context's own fields may not be
    // seen.
    pages.install(kit.ref);
    prepare(kit.ref);
    Scripting::register_quillanecore_async_submit_page(lua.L, kit.ref);
  }
  std::string run(const std::string& code) { return testsupport::run_chunk(lua.L, code); }
};

TEST(AsyncSubmitPage, StartsTheLoadAtOnceAndAnswersEveryCallbackFromIt) {
  Submission s;
  ASSERT_EQ(s.run("cb = quillanecore_async_submit_page('GET', '/main.php')"), "");
  ASSERT_EQ(s.pages.asked.size(), 1u) << "requested before any callback call";
  EXPECT_EQ(s.pages.asked[0].uri, "/main.php");
  EXPECT_FALSE(s.pages.asked[0].form.has_value());
  // The length 16 is given because of the zero byte: 6 for the opening tag, 3 for the text and 7
  // for the closing tag. The page's address differs from the requested one, so the test can tell
  // which of the two the callback returns.
  s.pages.answer(0, page(std::string("<html>a\0b</html>", 16), "http://game.test/main.php?x=1"));
  // The callback runs three times here, the last time inside select, which counts exactly two
  // results. That gives the three result lines expected in the log below.
  EXPECT_EQ(s.run(R"(
    local t1, u1 = cb()
    local t2, u2, extra = cb("ignored", 1)
    assert(t1 == "<html>a\0b</html>" and #t1 == 16, t1)
    assert(u1 == "http://game.test/main.php?x=1", u1)
    assert(t2 == t1 and u2 == u1 and extra == nil)
    assert(select('#', cb()) == 2)
  )"),
            "");
  EXPECT_EQ(s.pages.asked.size(), 1u) << "callbacks make no further request";
  // The line with the bare function name is the timing line, written when the call ends and
  // therefore after "requested". The callback calls add no timing line to this log.
  const std::vector<std::string> expected = {
      "> async_submit_page_func",
      "< async_submit_page_func requested",
      "quillanecore_async_submit_page",
      "< async_submit_page_func result http://game.test/main.php?x=1",
      "< async_submit_page_func result http://game.test/main.php?x=1",
      "< async_submit_page_func result http://game.test/main.php?x=1",
  };
  EXPECT_EQ(lua_log_texts(s.kit), expected);
}

TEST(AsyncSubmitPage, SeveralLoadsRunTogetherAndAreCollectedInAnyOrder) {
  Submission s;
  // GET moves its pairs into the query of the address and sends no form. POST leaves the address
  // alone and hands the pairs on unencoded, so 'a b' keeps its blank.
  ASSERT_EQ(s.run(R"(
    a = quillanecore_async_submit_page('GET', '/a.php', {{key = 'x', value = '1'}})
    b = quillanecore_async_submit_page('POST', '/b.php', {{key = 'pwd', value = 'tok'}, {key = 'n', value = 'a b'}})
  )"),
            "");
  ASSERT_EQ(s.pages.asked.size(), 2u);
  EXPECT_EQ(s.pages.asked[0].uri, "/a.php?x=1");
  EXPECT_FALSE(s.pages.asked[0].form.has_value());
  EXPECT_EQ(s.pages.asked[1].uri, "/b.php");
  EXPECT_EQ(s.pages.asked[1].form, (KoL::FormParams{{"pwd", "tok"}, {"n", "a b"}}));
  // The second load is answered first, and the script then collects b before a. A callback that
  // took the next finished page, and not that of its own load, would swap the bodies.
  s.pages.answer(1, page("B", "/b.php"));
  s.pages.answer(0, page("A", "/a.php?x=1"));
  EXPECT_EQ(s.run("assert(b() == 'B')\nassert(a() == 'A')"), "");
}

TEST(AsyncSubmitPage, RefusedCallsRequestNothing) {
  struct Row {
    const char* name;
    const char* call;
    const char* message; // the Lua error text
  };
  // The rows also fix the order of the checks. The argument count comes first, and an explicit nil
  // counts, so ('GET', nil) gets as far as the type check of argument 2. 'PUT' without a table is
  // refused for its method, not for the lacking parameters.
  const Row rows[] = {
      {"no argument", "quillanecore_async_submit_page()",
       "Vestral exception in quillanecore_async_submit_page: Lua error: Not enough parameters to async_submit_page"},
      {"one argument", "quillanecore_async_submit_page('GET')",
       "Vestral exception in quillanecore_async_submit_page: Lua error: Not enough parameters to async_submit_page"},
      {"method not a string", "quillanecore_async_submit_page({}, '/main.php')",
       "Vestral exception in quillanecore_async_submit_page: Lua error: Wrong paramater 1"},
      {"url not a string", "quillanecore_async_submit_page('GET', nil)",
       "Vestral exception in quillanecore_async_submit_page: Lua error: Wrong paramater 2"},
      {"unknown method", "quillanecore_async_submit_page('PUT', '/main.php')",
       "Vestral exception in quillanecore_async_submit_page: Lua error: submit page error: unknown method "
       "\"PUT\", should be GET or POST"},
      {"POST without parameters", "quillanecore_async_submit_page('POST', '/main.php')",
       "Vestral exception in quillanecore_async_submit_page: Lua error: submit page error: parameters "
       "Nothing not recognized."},
  };
  for (const Row& row : rows) {
    // A new context for each row, so the counts of log lines, console lines and requests start
    // from zero.
    Submission s;
    KoL::ConsoleCapture console;
    // The pcall catches the refusal and the assert makes sure there was one. Raising the message
    // again with level 0 adds no position, so run() returns exactly the text that the script saw.
    EXPECT_EQ(s.run(std::string("local ok, m = pcall(function() return ") + row.call +
                    " end)\nassert(not ok)\nerror(m, 0)"),
              row.message)
        << row.name;
    EXPECT_TRUE(s.pages.asked.empty()) << row.name;
    ASSERT_EQ(console.lines().size(), 1u) << row.name;
    EXPECT_TRUE(console.lines()[0].starts_with("ERROR: Lua error in quillanecore_async_submit_page: ")) << row.name;
    // Only the opening line: no "requested" line and no timing line of the failed call.
    EXPECT_EQ(lua_log_texts(s.kit), std::vector<std::string>{"> async_submit_page_func"}) << row.name;
  }
}

TEST(AsyncSubmitPage, FailedPageIsAValueAndARaisedFailureAnError) {
  Submission s;
  ASSERT_EQ(s.run(R"(
    failed = quillanecore_async_submit_page('GET', '/fight.php')
    raised = quillanecore_async_submit_page('GET', '/inventory.php')
  )"),
            "");
  KoL::PageResult broken = page("page with an error box", "/error");
  // Marked before the answer is given, since the outcome box receives its own copy of the page.
  Scripting::mark_failed_page(broken);
  s.pages.answer(0, broken);
  s.pages.fail(1, KoL::QuillaneException::network("connection refused"));
  // Capturing starts after both submissions, so the console lines checked below come from the
  // callbacks alone.
  KoL::ConsoleCapture console;
  // A page marked as failed gives three values: nil, the page text with the troubleshooting link
  // added, and the address. A load that raised has no page to give, so its callback raises a
  // script error under the callback's own name.
  EXPECT_EQ(s.run(R"(
    local n = select('#', failed())
    local t, text, uri = failed()
    assert(n == 3 and t == nil)
    assert(text == 'page with an error box<br><br>{&nbsp;<a href="/quillane-troubleshooting">' ..
                   'Click here for quillane troubleshooting.</a>&nbsp;}', text)
    assert(uri == '/error', uri)
    local ok, message = pcall(raised)
    assert(not ok)
    assert(message == 'Vestral exception in async_submit_page_callback: Network error: connection refused', message)
  )"),
            "");
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"ERROR: Lua error in async_submit_page_callback: Network error: connection refused"});
  // Result lines belong to delivered pages alone, so neither the failed page nor the raised
  // failure may have written one.
  for (const std::string& text : lua_log_texts(s.kit))
    EXPECT_FALSE(text.starts_with("< async_submit_page_func result")) << text;
}

TEST(AsyncSubmitPage, FailedPageMark) {
  KoL::PageResult loaded = page("x", "/x.php");
  loaded.headers = {{"Content-Type", "text/html"}, {"quillane-failed-page", "1"}};
  EXPECT_FALSE(Scripting::is_failed_page(loaded)) << "a header from the network never marks a page";
  // The copy keeps the unmarked page for the size comparison: two headers before, three after,
  // although the mark is set twice.
  KoL::PageResult failed = loaded;
  Scripting::mark_failed_page(failed);
  Scripting::mark_failed_page(failed);
  EXPECT_TRUE(Scripting::is_failed_page(failed));
  EXPECT_EQ(failed.headers.size(), loaded.headers.size() + 1) << "marked once";
}

TEST(AsyncSubmitPage, BlockedSubmissionAnswersTheLocalPage) {
  // The status is needed because the blocked page puts this pwd into its reset link, as the HTML
  // compared below shows.
  Submission s([](KoL::RefType& ref) { status_with_pwd(ref, "f00d"); });
  ASSERT_EQ(s.run("before = quillanecore_async_submit_page('GET', '/main.php')"), "");
  // The flag is reached through a pointer, so the registered function sees the change even though
  // it was set up earlier.
  s.kit.ref.globalstuff.lua_blocked->store(true);
  ASSERT_EQ(s.run("blocked = quillanecore_async_submit_page()"), "") << "arguments are not checked";
  ASSERT_EQ(s.run("blocked2 = quillanecore_async_submit_page('PUT', {})"), "");
  // Cleared before any of the callbacks runs. The blocked ones must still give the local page, and
  // the earlier one its real page, so the flag's value at collection time plays no part.
  s.kit.ref.globalstuff.lua_blocked->store(false);
  EXPECT_EQ(s.pages.asked.size(), 1u) << "a blocked submission requests nothing";
  s.pages.answer(0, page("main", "/main.php"));
  EXPECT_EQ(s.run(R"(
    assert(before() == "main", "a callback made before the block still delivers")
    local html, uri = blocked()
    assert(html == '<html><body><tt style="color: darkorange">Page loading blocked.</tt><br><br>' ..
                   '<a href="/custom-clear-lua-script-cache?pwd=f00d" style="color: green">Reset</a></body></html>', html)
    assert(uri == "/quillane-page-loading-blocked", uri)
    assert(select('#', blocked2()) == 2)
  )"),
            "");
  const std::vector<std::string> texts = lua_log_texts(s.kit);
  // Each blocked call writes only its opening line and the registration's line.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "> async_submit_page_func"), 3);
  // Of the three submissions only the first, made before the block, got as far as a request.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "< async_submit_page_func requested"), 1);
}

TEST(AsyncSubmitPage, BlockedPageWithoutStatusIsACallbackError) {
  Submission s([](KoL::RefType& ref) {
    // The return type is written out because a lambda that only throws would otherwise be deduced
    // to return void.
    ref.processingstuff.statusfunc = [](const KoL::RefType&) -> KoL::JsonRef {
      throw KoL::QuillaneException::not_logged_in();
    };
  });
  s.kit.ref.globalstuff.lua_blocked->store(true);
  KoL::ConsoleCapture console;
  // The submission runs outside the pcall, so the chunk would fail if it raised. The status is
  // needed only when the callback builds the page, and that is where the missing login shows up,
  // under the callback's name.
  EXPECT_EQ(s.run(R"(
    local cb = quillanecore_async_submit_page('GET', '/main.php')
    local ok, message = pcall(cb)
    assert(not ok and message == "Vestral exception in async_submit_page_callback: Not logged in", message)
  )"),
            "");
  EXPECT_EQ(console.lines().size(), 1u);
}

} // namespace
