// Page processing (see PageProcessing.hpp for the invariants).
#include "server/PageProcessing.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/RequestQueue.hpp"
#include "KoL/ThreadPool.hpp"
#include "KoL/Util.hpp"
#include "Scripting/HostFunctionSets.hpp"
#include "Scripting/PageSubmission.hpp"
#include "Scripting/ScriptRunners.hpp"
#include "charstate/Logging.hpp"
#include "charstate/PageLog.hpp"
#include "datafiles/RedErrorBox.hpp"
#include "server/PendingWork.hpp"
#include "server/RequestState.hpp"

#include <memory>
#include <utility>
#include <variant>

namespace Server {

namespace {

using StatusAction = std::function<KoL::JsonRef()>;

// The logged form of the state tables, absent when the state was not readable.
std::optional<std::string> logged_state(const std::optional<CharState::StateTables>& tables) {
  if (!tables) return std::nullopt;
  return CharState::logged_state_text(tables->character, tables->ascension, tables->day);
}

// The handle's outcome of a result: a failure is a page marked as failed, so that callers
// (script page submission) tell it apart from a page loaded as asked.
KoL::PageHandle::Outcome outcome_of(const ProcessingResult& result, KoL::StatusMailboxRef status) {
  KoL::PageResult page = result.page;
  if (!result.success) Scripting::mark_failed_page(page);
  return {nullptr, std::make_shared<const KoL::PageResult>(std::move(page)), std::move(status)};
}

// Everything one "proxy:process" thread works with, captured on the calling thread.
struct PendingProcessing {
  Scripting::ScriptHost host;
  KoL::RefType ref;
  KoL::Uri uri;
  std::optional<KoL::FormParams> params;
  StatusAction status_before;
  CharState::ZonedTime time;
  std::optional<std::string> state_before;
  KoL::PageHandle page;
  std::shared_ptr<KoL::PageHandle::OutcomeBox> result;
};

// Answers the caller when the processing thread never ran: the thread's action, and with
// it this guard, is then destroyed unrun.
struct UnansweredResultGuard {
  explicit UnansweredResultGuard(std::shared_ptr<KoL::PageHandle::OutcomeBox> box) : box(std::move(box)) {}
  UnansweredResultGuard(const UnansweredResultGuard&) = delete;
  UnansweredResultGuard& operator=(const UnansweredResultGuard&) = delete;
  ~UnansweredResultGuard() {
    if (!ran) {
      box->try_put(outcome_of(processing_exception_result("No thread could be started for the page"), nullptr));
    }
  }
  std::shared_ptr<KoL::PageHandle::OutcomeBox> box;
  bool ran = false; // set by the processing thread when it starts
};

// What the page-load row needs once the script ran: the page as loaded, the state after.
struct LoggedLoad {
  KoL::PageResult page;
  std::optional<std::string> state_after;
  std::shared_ptr<void> pending; // the hold on page-load logging, given back after the row
};

// The logging step "proxy:logresult": one page-load row, built from the status before and
// after the load and the states before and after the script. It runs on the processing
// thread after the result was handed over, under its own label: the status after is
// loaded behind the page, so it is mostly in by then and a hand-off would only pass it on.
// The program's own failures print "processpage logging error: "; any other failure is
// reported as the labelled step's end.
void log_result(const PendingProcessing& p, const LoggedLoad& load) {
  static const std::string label = "proxy:logresult";
  KoL::name_this_thread(label);
  try {
    const KoL::StatusOutcome before{nullptr, p.status_before()};
    const KoL::StatusOutcome after = p.page.await_status_mailbox()->read();
    CharState::log_page_result(p.ref, before, p.time, p.state_before, p.uri, p.params, load.page.uri,
                               load.page.body, after, load.state_after);
  } catch (const KoL::QuillaneException& e) {
    KoL::console_line("processpage logging error: " + e.display());
  } catch (...) {
    KoL::console_line("WARNING: " + label + " exception: " + KoL::exception_text(std::current_exception()));
  }
}

ProcessingResult script_result(const PendingProcessing& p, const KoL::PageResult& page,
                               const Scripting::ScriptOutcome<std::string>& outcome) {
  if (const auto* text = std::get_if<std::string>(&outcome)) {
    return {true, KoL::PageResult{*text, page.uri, page.headers, page.code}};
  }
  const auto& error = std::get<Scripting::ScriptError>(outcome);
  KoL::console_line("Error processing page[" + p.uri.text() + "]: " + error.message + "\n" + error.traceback);
  return {false, KoL::PageResult{DataFiles::add_error_to_page("process-page.lua error: " + error.message + "\n" +
                                                                  error.traceback,
                                                              page.body),
                                 page.uri, page.headers, page.code}};
}

// Thread "proxy:process": waits for the page, runs the script, and makes the one result;
// when the script ran, `logged` receives what the page-load row needs.
ProcessingResult process_loaded_page(const PendingProcessing& p, std::optional<LoggedLoad>& logged) {
  try {
    const KoL::PageResult page =
        CharState::log_timed_action(p.ref, "fetchpage: " + p.uri.text(), [&] { return p.page.await_page(); });
    const Scripting::ScriptOutcome<std::string> outcome =
        CharState::log_timed_action(p.ref, "processing: " + p.uri.text(), [&] {
          return Scripting::run_process_page_script(p.host, p.ref, p.uri, page.uri, page.body,
                                                    page_script_params(p.uri, page.uri, p.params));
        });
    std::optional<std::string> state_after = logged_state(read_state_if_valid(p.ref));
    // Held from before the result goes out until the row is submitted: shutdown waits for
    // it before draining the databases.
    logged = LoggedLoad{page, std::move(state_after), pending_page_logging().hold()};
    return script_result(p, page, outcome);
  } catch (...) {
    const std::string text = KoL::exception_text(std::current_exception());
    KoL::console_line("Exception while processing page[" + p.uri.text() + "]: " + text);
    return processing_exception_result(text);
  }
}

} // namespace

ProcessingResult processing_exception_result(const std::string& failure_text) {
  return {false, KoL::PageResult{DataFiles::add_error_to_page("process-page.lua exception: " + failure_text,
                                                              "{ Quillane page processing. }"),
                                 KoL::Uri::parse("/error"), {}, 500}};
}

KoL::FormParams page_script_params(const KoL::Uri& requested, const KoL::Uri& retrieved,
                                   const std::optional<KoL::FormParams>& params) {
  KoL::FormParams list;
  for (const auto& part : {KoL::get_uri_params(requested), KoL::get_uri_params(retrieved), params}) {
    if (part) list.insert(list.end(), part->begin(), part->end());
  }
  return list;
}

const Scripting::ScriptHost& program_script_host() {
  static const Scripting::ScriptHost host = Scripting::make_script_host();
  return host;
}

KoL::PageHandle handle_of(const ProcessingResult& result) {
  auto box = std::make_shared<KoL::PageHandle::OutcomeBox>();
  box->put(outcome_of(result, nullptr));
  return KoL::PageHandle(box);
}

KoL::PageHandle process_page_with(const Scripting::ScriptHost& host, const KoL::RefType& ref, const KoL::Uri& uri,
                                  const std::optional<KoL::FormParams>& params) {
  // Steps 1-4 on the calling thread: what the log row needs of the time before the load.
  StatusAction status_before = pending_api_status(ref);
  const CharState::ZonedTime time = CharState::zoned_local_now();
  std::optional<std::string> state_before = logged_state(read_state_if_valid(ref));
  CharState::log_download(ref, uri, params);
  // Step 5: queue the page with a status refresh behind it.
  KoL::PageHandle page = KoL::ref_getpage(ref)(ref, uri, params, true);
  // Step 6: the next store of the account copy must fetch the combat-bar object again.
  if (uri.path() == "/actionbar.php") {
    KoL::console_line("DEBUG: requested actionbar: " + uri.text() + " | " + CharState::form_notation(params));
    if (const auto& json = KoL::ref_sessiondata(ref).stored_server_json) json->set(std::nullopt);
  }
  // Steps 7-9.
  auto result = std::make_shared<KoL::PageHandle::OutcomeBox>();
  auto guard = std::make_shared<UnansweredResultGuard>(result);
  PendingProcessing pending{host, ref, uri, params, std::move(status_before), time, std::move(state_before),
                            std::move(page), result};
  KoL::fork_labelled("proxy:process", [pending = std::move(pending), guard]() mutable {
    guard->ran = true;
    std::optional<LoggedLoad> logged;
    const ProcessingResult processed = process_loaded_page(pending, logged);
    // A success keeps the status mailbox that belongs to the page.
    KoL::StatusMailboxRef status;
    if (processed.success) status = pending.page.await_status_mailbox();
    pending.result->put(outcome_of(processed, std::move(status)));
    // Only after the result is out: the browser never waits for the log row.
    if (logged) log_result(pending, *logged);
  });
  return KoL::PageHandle(result);
}

KoL::PageHandle process_page(const KoL::RefType& ref, const KoL::Uri& uri,
                             const std::optional<KoL::FormParams>& params) {
  return process_page_with(program_script_host(), ref, uri, params);
}

KoL::PageHandle fetch_page_unprocessed(const KoL::RefType& ref, const KoL::Uri& uri,
                                       const std::optional<KoL::FormParams>& params) {
  return KoL::httpreq(ref, uri, params, false);
}

std::function<KoL::JsonRef()> pending_api_status(const KoL::RefType& ref) {
  const auto& cell = KoL::ref_sessiondata(ref).apistatus_mv;
  if (!cell) throw KoL::QuillaneException::internal("The session has no status mailbox");
  KoL::StatusMailboxRef mailbox = cell->get();
  if (!mailbox) throw KoL::QuillaneException::internal("The session has no status mailbox");
  // The status is loaded behind a page on the session's queue, so page and status each get
  // the queue's own result limit; past both, a waiter (bot mode, an early chat poll) fails
  // instead of waiting for a status nobody will load.
  const auto& queue = KoL::ref_connection(ref).requestchan;
  const std::chrono::milliseconds limit =
      2 * (queue ? queue->result_wait_limit() : KoL::default_result_wait_limit);
  return [mailbox = std::move(mailbox), limit]() -> KoL::JsonRef {
    std::optional<KoL::StatusOutcome> arrived = mailbox->read_for(limit);
    KoL::StatusOutcome outcome;
    if (arrived) {
      outcome = std::move(*arrived);
    } else {
      outcome.failure = std::make_exception_ptr(KoL::QuillaneException::internal(
          "No api.php status arrived within " + std::to_string(limit.count()) + " ms"));
    }
    if (outcome.failure) {
      KoL::console_line("statusfunc exception: " + KoL::exception_text(outcome.failure));
      std::rethrow_exception(outcome.failure);
    }
    return outcome.status;
  };
}

KoL::JsonRef await_api_status(const KoL::RefType& ref) { return pending_api_status(ref)(); }

} // namespace Server
