// Page processing: the page function of browser requests. Each game page a script asks for
// while a browser request is handled is queued towards the game, passed through
// "scripts/process-page.lua" on a thread "proxy:process" of its own, and logged in the
// character's page-load log by the step "proxy:logresult", which the same thread runs after
// handing the result over and which nobody waits for. The caller gets a handle at once and
// waits for the processed page when it needs it.
// Bot mode and the chat handler fetch without processing or logging.
//
// Invariants:
// - The result of a processed page is made exactly once and put into the handle's one-slot
//   mailbox, on every path: a failure of the load or of the script, and even a processing
//   thread that could not be started, become a result page (with a red error box), never a
//   wait without end. Waiting on the handle again yields the same result.
// - A page-load row is written only when the script ran, after the result was made
//   available: the browser is never delayed by logging, and logging failures never reach it.
// - The timing log reads as if each page had its own waiting thread: the section
//   "fetchpage: " + URI opens when the page is queued and closes when the page is in, so its
//   figure is the page's load even when the page is processed later (a script that submits
//   two pages and waits for the first); "processing: " + URI follows it.
// - The status-before action chooses the session's status mailbox when it is made, so it
//   keeps referring to the status before the load even after the load installs a new one.
#pragma once

#include "KoL/Http.hpp"
#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/ScriptCache.hpp"

#include <functional>
#include <optional>
#include <string>

namespace Server {

// What processing one page gives: a success (the script's page) or a failure (the page
// with a red error box, or the error page "/error" with status 500); both carry the four
// fields of a page result.
struct ProcessingResult {
  bool success = false;
  KoL::PageResult page;
};

// The page of a failure that happened before or around the script (load failure, state
// failure): the error box with "process-page.lua exception: " + text on the page
// "{ Quillane page processing. }", URI "/error", no headers, status 500.
ProcessingResult processing_exception_result(const std::string& failure_text);

// The parameter list a page script gets: the query parameters of the requested URI, then
// those of the retrieved URI, then the POST form parameters (each only when present).
KoL::FormParams page_script_params(const KoL::Uri& requested, const KoL::Uri& retrieved,
                                   const std::optional<KoL::FormParams>& params);

// The script host of the request road: the host functions of every script kind.
const Scripting::ScriptHost& program_script_host();

// The handle a caller of the page function waits on for a processing result; a failure's
// page carries the failed-page mark of script page submission.
KoL::PageHandle handle_of(const ProcessingResult& result);

// The page function of browser requests, running "scripts/process-page.lua" through `host`.
// Returns as soon as the page is queued and its processing thread started; a failure
// before that (reading the state before the load) is raised to the caller.
KoL::PageHandle process_page_with(const Scripting::ScriptHost& host, const KoL::RefType& ref,
                                  const KoL::Uri& uri, const std::optional<KoL::FormParams>& params);
// process_page_with the program's script host (the `processpage` of browser requests).
KoL::PageHandle process_page(const KoL::RefType& ref, const KoL::Uri& uri,
                             const std::optional<KoL::FormParams>& params);

// The page function of bot mode and the chat handler: the page as loaded, with no status
// refresh, no script and no log row. A load failure is raised by the handle.
KoL::PageHandle fetch_page_unprocessed(const KoL::RefType& ref, const KoL::Uri& uri,
                                       const std::optional<KoL::FormParams>& params);

// Reads the session's current status mailbox now and returns the action that waits until
// it is filled: the status, or the stored failure raised again after the console line
// "statusfunc exception: " + its text.
std::function<KoL::JsonRef()> pending_api_status(const KoL::RefType& ref);
// The status function of every context: pending_api_status run at once.
KoL::JsonRef await_api_status(const KoL::RefType& ref);

} // namespace Server
