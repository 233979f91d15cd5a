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

#include <chrono>
#include <functional>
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
KoL::PageHandle::Outcome outcome_of(ProcessingResult result, KoL::StatusMailboxRef status) {
  KoL::PageResult page = std::move(result.page);
  if (!result.success) Scripting::mark_failed_page(page);
  return {nullptr, std::make_shared<const KoL::PageResult>(std::move(page)), std::move(status)};
}

// Everything the processing step works with, captured on the calling thread.
struct PendingProcessing {
  Scripting::ScriptHost host;
  KoL::RefType ref;
  KoL::Uri uri;
  std::optional<KoL::FormParams> params;
  StatusAction status_before;
  CharState::ZonedTime time;
  std::optional<std::string> state_before;
  KoL::PageHandle page;
};

// What the page-load row needs once the script ran: the page as loaded, the state after.
struct LoggedLoad {
  std::shared_ptr<const KoL::PageResult> page; // shared with the page's outcome
  std::optional<std::string> state_after;
  std::shared_ptr<void> pending; // the hold on page-load logging, given back after the row
};

constexpr const char* log_result_label = "proxy:logresult";

// The logging step "proxy:logresult": one page-load row, built from the status before and
// after the load and the states before and after the script. It starts once the result was
// handed over and the status after (loaded behind the page) is in, so it never waits.
// The program's own failures print "processpage logging error: "; any other failure is
// reported as the labelled step's end.
void log_result(const PendingProcessing& p, const LoggedLoad& load) {
  const std::string label = log_result_label;
  try {
    const KoL::StatusOutcome before{nullptr, p.status_before()};
    const KoL::StatusOutcome after = p.page.await_status_mailbox()->read();
    CharState::log_page_result(p.ref, before, p.time, p.state_before, p.uri, p.params, load.page->uri,
                               load.page->body, after, load.state_after);
  } catch (const KoL::QuillaneException& e) {
    KoL::console_line("processpage logging error: " + e.display());
  } catch (...) {
    KoL::console_line("WARNING: " + label + " exception: " + KoL::exception_text(std::current_exception()));
  }
}

ProcessingResult script_result(const PendingProcessing& p, const KoL::PageResult& page,
                               Scripting::ScriptOutcome<std::string> outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) {
    return {true, KoL::PageResult{std::move(*text), page.uri, page.headers, page.code}};
  }
  const auto& error = std::get<Scripting::ScriptError>(outcome);
  KoL::console_line("Error processing page[" + p.uri.text() + "]: " + error.message + "\n" + error.traceback);
  return {false, KoL::PageResult{DataFiles::add_error_to_page("process-page.lua error: " + error.message + "\n" +
                                                                  error.traceback,
                                                              page.body),
                                 page.uri, page.headers, page.code}};
}

// The processing step: waits for the page inside its "fetchpage: " section, which opened
// when the page was queued, runs the script, and makes the one result; when the script ran,
// `logged` receives what the page-load row needs.
ProcessingResult process_loaded_page(const PendingProcessing& p, CharState::SplitTimedSection& fetching,
                                     std::optional<LoggedLoad>& logged) {
  try {
    const std::shared_ptr<const KoL::PageResult> loaded =
        fetching.finish([&] { return p.page.await_shared_page(); });
    const KoL::PageResult& page = *loaded;
    Scripting::ScriptOutcome<std::string> outcome =
        CharState::log_timed_action(p.ref, "processing: " + p.uri.text(), [&] {
          return Scripting::run_process_page_script(p.host, p.ref, p.uri, page.uri, page.body,
                                                    page_script_params(p.uri, page.uri, p.params));
        });
    std::optional<std::string> state_after = logged_state(read_state_if_valid(p.ref));
    // Held from before the result goes out until the row is submitted: shutdown waits for
    // it before draining the databases.
    logged = LoggedLoad{loaded, std::move(state_after), pending_page_logging().hold()};
    return script_result(p, page, std::move(outcome));
  } catch (...) {
    const std::string text = KoL::exception_text(std::current_exception());
    KoL::console_line("Exception while processing page[" + p.uri.text() + "]: " + text);
    return processing_exception_result(text);
  }
}

// A page's processing and what its logging step needs, shared by the steps.
struct ProcessingState {
  ProcessingState(PendingProcessing p, const KoL::RefType& ref, std::string fetch_label)
      : pending(std::move(p)), fetching(ref, std::move(fetch_label)) {}

  PendingProcessing pending;
  // Opened on the calling thread when the page is queued, so that its figure is the page's
  // load even when the page is processed later; ended by the processing step (or, unended,
  // with this state).
  CharState::SplitTimedSection fetching;
  std::optional<LoggedLoad> logged; // written by the processing step before the result is out
};

// The logging steps run one after another on one "proxy:logresult" thread, which stays
// while pages keep coming: a thread started per page cost the serial worker a wake-up of a
// pool thread for every page. Steps are never waited for (shutdown waits on the holds they
// carry), and log_result reports its own failures.
KoL::LingeringRunner& log_steps() {
  // Never destroyed: a step may still run while static destructors do at process end.
  static KoL::LingeringRunner* const runner =
      new KoL::LingeringRunner(log_result_label, std::chrono::milliseconds(5));
  return *runner;
}

// Starts the logging step once the status after the page is in (when the script ran).
void start_logging(const std::shared_ptr<ProcessingState>& state) {
  if (!state->logged) return;
  const KoL::StatusMailboxRef status = state->pending.page.await_status_mailbox();
  auto run = [state] {
    log_steps().run([state] { log_result(state->pending, *state->logged); });
  };
  if (status) {
    status->when_filled(std::move(run));
  } else {
    run();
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
  // Steps 7-9. Processing always waits on the page, so no outcome thread need take it up.
  page.promise_waiter();
  // The page's "fetchpage: " section starts now, as the processing thread's wait would.
  auto state = std::make_shared<ProcessingState>(
      PendingProcessing{host, ref, uri, params, std::move(status_before), time, std::move(state_before), page},
      ref, "fetchpage: " + uri.text());
  auto processing = std::make_shared<KoL::PageHandle::Deferred>(
      [state] {
        ProcessingResult processed = process_loaded_page(state->pending, state->fetching, state->logged);
        // A success keeps the status mailbox that belongs to the page.
        KoL::StatusMailboxRef status;
        if (processed.success) status = state->pending.page.await_status_mailbox();
        return outcome_of(std::move(processed), std::move(status));
      },
      [page](std::function<void()> hook) { page.when_ready(std::move(hook)); },
      // Only after the result is out: the browser never waits for the log row.
      [state] { start_logging(state); });
  // A waiter (the browser request's script, as a rule) runs the processing on its own
  // thread; a page nobody waits for yet gets a "proxy:process" thread when it arrives.
  page.when_ready([processing] {
    if (processing->claimed()) return;
    KoL::fork_labelled("proxy:process", [processing] { processing->settle(); });
  });
  return KoL::PageHandle(processing);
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
