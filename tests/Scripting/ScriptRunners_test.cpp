// Script runners: each runner's script file, kind and inputs, the shape checks with their
// error texts and result notation, error pairs passed on, the URI of the intercept answer,
// and the runners whose results and errors are ignored.
#include "Scripting/ScriptRunners.hpp"

#include "Scripting/ScriptTestKit.hpp"

#include "KoL/Console.hpp"
#include "KoL/Uri.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace {

using KoL::Uri;
using Scripting::ScriptError;
using scripttest::ScriptKit;

// The requested address has no query while the page address below has one, so path and query
// inputs that were swapped between the two would change the expected text.
const Uri requested = Uri::parse("/charpane.php");
const Uri page = Uri::parse("http://game.test/main.php?which=1&x=%20");
// The second value holds a double quote, so the raw parameter list has to escape it: p"w must
// reach the script inside the list as p\"w.
const KoL::FormParams params{{"a", "1"}, {"pwd", "p\"w"}};

// Flattens the outcome of any runner to (text or nothing, error message or nothing).
struct Flat {
  std::string value;
  std::string error;
};

// The show function turns a successful result into text and is not called for an error. An empty
// error text therefore marks success, even where the value itself is empty.
template <class T>
Flat flatten(const Scripting::ScriptOutcome<T>& outcome, const std::function<std::string(const T&)>& show) {
  if (const auto* failure = std::get_if<ScriptError>(&outcome)) {
    // An error raised while the script ran must carry a traceback, and any other error must have
    // none. The comparison with 0 tests for a prefix: a match further on in the message, or no
    // match at all, counts as another kind of error. Every runner outcome that is flattened passes
    // through this check.
    EXPECT_EQ(failure->traceback.empty(), failure->message.find("error running code") != 0) << failure->message;
    return {"", failure->message};
  }
  return {show(std::get<0>(outcome)), ""};
}

using Runner = std::function<Flat(const Scripting::ScriptHost&, const KoL::RefType&)>;

// The parameter type is taken from one runner, so the other page runners can be passed here only
// while they keep exactly the same signature. All of them get the same page, text and parameters,
// which lets one expected text serve them all.
Flat page_runner(decltype(&Scripting::run_process_page_script) runner, const Scripting::ScriptHost& host,
                 const KoL::RefType& ref) {
  return flatten<std::string>(runner(host, ref, requested, page, "<html>page</html>", params),
                              [](const std::string& s) { return s; });
}

const Runner process = [](auto& h, auto& r) { return page_runner(Scripting::run_process_page_script, h, r); };
const Runner printer = [](auto& h, auto& r) { return page_runner(Scripting::run_printer_script, h, r); };
const Runner chat = [](auto& h, auto& r) { return page_runner(Scripting::run_chat_script, h, r); };
const Runner automate = [](auto& h, auto& r) { return page_runner(Scripting::run_automate_script, h, r); };
// This runner takes no page and no page text. The script still finds a text field, which must be
// empty: the inputs case below expects [] around it.
const Runner sendchat = [](auto& h, auto& r) {
  return flatten<std::string>(Scripting::run_sendchat_script(h, r, Uri::parse("/submitnewchat.php?graf=hi"), params),
                              [](const std::string& s) { return s; });
};
// The second result comes back as a parsed URI. Printing its path beside its whole text shows that
// it was split: /adventure.php?snarfblat=1 gives the path /adventure.php.
const Runner intercept = [](auto& h, auto& r) {
  using Answer = std::pair<std::string, Uri>;
  return flatten<Answer>(Scripting::run_intercept_script(h, r, Uri::parse("/fight.php?action=attack"), params, "POST"),
                         [](const Answer& a) { return a.first + " @ " + a.second.text() + " path " + a.second.path(); });
};
// Here the second result stays a plain string, so text that is no URI passes through unchanged,
// where the intercept runner would throw.
const Runner browser = [](auto& h, auto& r) {
  using Answer = std::pair<std::string, std::string>;
  return flatten<Answer>(Scripting::run_browser_request_script(h, r, Uri::parse("/main.php"), params, "GET"),
                         [](const Answer& a) { return a.first + " @ " + a.second; });
};

// A case writes its script to the named file, runs the runner and compares both halves of the
// outcome. One half of the expected pair is left empty.
struct RunnerCase {
  const char* name;
  Runner runner;
  const char* file;
  std::string script;
  Flat expected;
};

// table.concat accepts only strings and numbers, so an input of another type, such as a table,
// would turn the case into a script error instead of a slightly different text.
const char* const inputs_of_page_runners =
    "return function(t) return table.concat({t.path, t.query, t.requestpath, t.requestquery, t.text, "
    "t.raw_input_params}, '|') end";
// The query keeps its leading question mark and its %20 stays undecoded. The empty field between
// the two bars after /charpane.php is the query of the request, which has none.
const std::string page_inputs =
    "/main.php|?which=1&x=%20|/charpane.php||<html>page</html>|[(\"a\",\"1\"),(\"pwd\",\"p\\\"w\")]";

TEST(ScriptRunners, EachRunnerRunsItsFileWithItsInputsAndChecksTheShape) {
  // In the error texts a string result shows as Just with the quoted text, and nil or a table
  // shows as Nothing. Returning nil still counts as one result and gives [Nothing], while
  // returning without a value gives []. A number passes where one string is wanted, so 5 becomes
  // "5". Lua reads \200 as a decimal escape, and the notation prints that byte as \200 again.
  const RunnerCase cases[] = {
      {"process-page inputs", process, "scripts/process-page.lua", inputs_of_page_runners, {page_inputs, ""}},
      {"printer inputs", printer, "scripts/printer.lua", inputs_of_page_runners, {page_inputs, ""}},
      {"chat inputs", chat, "scripts/chat.lua", inputs_of_page_runners, {page_inputs, ""}},
      {"automate inputs", automate, "scripts/automate.lua", inputs_of_page_runners, {page_inputs, ""}},
      {"sendchat inputs", sendchat, "scripts/sendchat.lua",
       "return function(t) return t.requestpath .. t.requestquery .. '[' .. t.text .. ']' .. t.raw_input_params end",
       {"/submitnewchat.php?graf=hi[][(\"a\",\"1\"),(\"pwd\",\"p\\\"w\")]", ""}},
      {"intercept inputs and URI", intercept, "scripts/intercept.lua",
       "return function(t) return t.requestpath .. t.requestquery .. ' ' .. t.request_type .. ' ' .. "
       "t.raw_input_params, '/adventure.php?snarfblat=1' end",
       {"/fight.php?action=attack POST [(\"a\",\"1\"),(\"pwd\",\"p\\\"w\")] @ /adventure.php?snarfblat=1 path "
        "/adventure.php",
        ""}},
      {"browser-request inputs, second string kept as text", browser, "scripts/browser-request.lua",
       "return function(t) return t.request_path .. '|' .. t.request_query .. '|' .. t.request_type .. '|' .. t.text, "
       "'not a uri at all: %%' end",
       {"/main.php||GET| @ not a uri at all: %%", ""}},

      {"process-page returns nothing", process, "scripts/process-page.lua", "return function() end",
       {"", "Lua process call error, return values = []"}},
      {"process-page returns two strings", process, "scripts/process-page.lua", "return function() return 'a', 'b' end",
       {"", "Lua process call error, return values = [Just \"a\",Just \"b\"]"}},
      {"printer returns a number", printer, "scripts/printer.lua", "return function() return 5 end", {"5", ""}},
      {"printer returns a table", printer, "scripts/printer.lua", "return function() return {} end",
       {"", "Lua printer call error, return values = [Nothing]"}},
      {"chat returns a string with escapes", chat, "scripts/chat.lua",
       "return function() return 'x', 'q\"\\n\\200' end",
       {"", "Lua chat call error, return values = [Just \"x\",Just \"q\\\"\\n\\200\"]"}},
      {"sendchat shares the chat text", sendchat, "scripts/sendchat.lua", "return function() return nil end",
       {"", "Lua chat call error, return values = [Nothing]"}},
      {"automate returns nothing", automate, "scripts/automate.lua", "return function() end",
       {"", "Lua automate call error, return values = []"}},
      {"intercept returns one string", intercept, "scripts/intercept.lua", "return function() return 'a' end",
       {"", "Lua intercept call error, return values = [Just \"a\"]"}},
      {"browser-request returns a table and a string", browser, "scripts/browser-request.lua",
       "return function() return {}, 'x' end",
       {"", "Lua browser request call error, return values = [Nothing,Just \"x\"]"}},
      {"browser-request returns three strings", browser, "scripts/browser-request.lua",
       "return function() return 'a', 'b', 'c' end",
       {"", "Lua browser request call error, return values = [Just \"a\",Just \"b\",Just \"c\"]"}},

      {"sendchat script error", sendchat, "scripts/sendchat.lua", "return function() error('no', 0) end",
       {"", "error running code (scripts/sendchat.lua):\nno"}},
      {"printer setup error", printer, "scripts/printer.lua", "return function(",
       {"", "error 3 loading code (scripts/printer.lua):\n[string \"return function(\"]:1: <name> or '...' expected near "
            "'<eof>'"}},
  };
  for (const RunnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new kit for each case brings its own directory and an empty script cache. With a shared
    // kit, a later case for the same file could be answered by the instance of an earlier script.
    ScriptKit kit;
    // The file has to exist before the run, and its relative path resolves against the directory
    // the kit has just entered.
    kit.write(c.file, c.script);
    KoL::ConsoleCapture console;
    const Flat got = c.runner(Scripting::ScriptHost{}, kit.ref);
    // Both halves are compared, so a script that succeeds where an error was expected fails the
    // case with its value as well as with the missing message.
    EXPECT_EQ(got.value, c.expected.value);
    EXPECT_EQ(got.error, c.expected.error);
  }
}

TEST(ScriptRunners, InterceptSecondStringThatIsNoUriRaises) {
  ScriptKit kit;
  kit.write("scripts/intercept.lua", "return function() return 'a', 'http://[bad' end");
  // The address opens a bracket it never closes. The failure leaves the runner as a C++ exception
  // and not as a ScriptError in the outcome, so a caller that looks only at the outcome does not
  // see it.
  EXPECT_THROW(intercept(Scripting::ScriptHost{}, kit.ref), KoL::UriParseError);
}

TEST(ScriptRunners, WheneverRunnersShareTheSessionCacheEvenWithoutReadableState) {
  ScriptKit kit(false);
  // The global n counts how often the body of the file has run in one Lua instance. Running the
  // body again in a kept instance would give "chat 2".
  kit.write("scripts/chat.lua", "n = (n or 0) + 1 return function(t) return 'chat ' .. n end");
  kit.write("scripts/sendchat.lua", "return function() return '' end");
  EXPECT_EQ(chat(Scripting::ScriptHost{}, kit.ref).value, "chat 1");
  // A fresh instance would answer "chat 1" as well, so this line alone does not prove reuse. The
  // cache size below completes the proof.
  EXPECT_EQ(chat(Scripting::ScriptHost{}, kit.ref).value, "chat 1");
  EXPECT_EQ(sendchat(Scripting::ScriptHost{}, kit.ref).value, "");
  // Three runs leave two entries, one for chat and one for sendchat, so the second chat run added
  // none.
  EXPECT_EQ(kit.cache_size(), 2u);
  // Page runners of other kinds get a fresh instance each time while the state is unreadable.
  kit.write("scripts/process-page.lua", "n = (n or 0) + 1 return function(t) return 'page ' .. n end");
  EXPECT_EQ(process(Scripting::ScriptHost{}, kit.ref).value, "page 1");
  EXPECT_EQ(process(Scripting::ScriptHost{}, kit.ref).value, "page 1");
  // The count has not moved after two more runs, which shows that the page instances were not
  // kept.
  EXPECT_EQ(kit.cache_size(), 2u);
}

TEST(ScriptRunners, SentchatAndBotRunnersIgnoreResultsAndScriptErrors) {
  ScriptKit kit(false);
  // The scripts leave a mark in a file so the test sees that they ran with their inputs.
  kit.write("scripts/sentchat.lua",
            "return function(t) local f = io.open('sent.txt', 'w') f:write(t.text .. t.raw_input_params) f:close() "
            "error('ignored') end");
  kit.write("bots/bot.lua",
            "return function(t) local f = io.open('bot.txt', 'w') f:write(tostring(t.text) .. t.raw_input_params) "
            "f:close() return {} end");
  // Taken before the first script runs, so that the last check can tell whether all handles
  // created in between were released.
  const std::size_t handles_before = Scripting::live_host_function_handles();
  KoL::ConsoleCapture console;
  // The script closes its file before it raises the error, so the mark is complete on disk
  // although the call fails.
  Scripting::run_sentchat_script(Scripting::ScriptHost{}, kit.ref, "answer text");
  // The script puts its text through tostring, so a missing text would show up as "nil" in the
  // file instead of breaking the concatenation.
  Scripting::run_bot_script(Scripting::ScriptHost{}, kit.ref, "bots/bot.lua");
  std::ifstream sent("sent.txt"), bot("bot.txt");
  std::string sent_text, bot_text;
  std::getline(sent, sent_text);
  std::getline(bot, bot_text);
  EXPECT_EQ(sent_text, "answer text[]");
  // Nothing stands before the brackets: the bot script got an empty string as its text, and an
  // empty parameter list.
  EXPECT_EQ(bot_text, "[]");
  // The script error shows only in the call's console lines.
  ASSERT_EQ(console.lines().size(), 4u);
  EXPECT_EQ(console.lines()[0], "lua-call error!");
  // sentchat is cached (WHENEVER); the bot script ran in a fresh instance, closed after.
  EXPECT_EQ(kit.cache_size(), 1u);
  EXPECT_EQ(kit.count_sections("setup lua instance: bots/bot.lua|BOTSCRIPT"), 1u);
  // The cached sentchat instance is still open here, so the single close belongs to the bot
  // script. Counting must come before the cache is emptied.
  EXPECT_EQ(kit.count_sections("close lua"), 1u);
  // Emptying the cache lets go of the sentchat instance and its host functions. The kit's
  // destructor would do this too, but only after the handle count has been compared.
  kit.cache->set({});
  EXPECT_EQ(Scripting::live_host_function_handles(), handles_before);
}

} // namespace
