// Loading the api.php status behind a page: `try_load_api_status` queues the status query
// through `httpreq`, `load_api_status` waits for it, maps the final page to the status
// object or the matching failure, records the outcome in the session and hands it to every
// reader through the status mailbox.
//
// Invariants: a load raises nothing; every failure becomes its outcome. The mailbox is
// filled last, after `cached_apistatus` and `charinfo` were written, and only when it is
// still empty (put-if-empty), so two loaders can never block each other on it.
#pragma once

#include "KoL/PageRequest.hpp"

#include <exception>
#include <optional>
#include <string>

namespace KoL {

// The file that receives an api.php answer that is not a JSON object.
inline constexpr std::string_view invalid_api_result_file = "DEBUG-invalid-api-result.json";

// "/api.php?what=status,inventory&for=quillane+<version>+by+<tag>&format=json"
Uri api_status_query();

// Either the failure of queuing the status query or its handle.
struct StatusLoadStart {
  std::exception_ptr failure;
  std::optional<PageHandle> handle;
};

// Queues the status query. The caller must pass the start on to load_api_status: the page's
// outcome is worked out by its waiter, so a start nobody loads leaves the page unlogged.
StatusLoadStart try_load_api_status(const RefType& ref);

// Waits for the status page of `start`, records the outcome in the session and puts it
// into `mailbox` when that is still empty.
void load_api_status(const RefType& ref, const StatusMailboxRef& mailbox, const StatusLoadStart& start);

// The status outcome of a finished api.php page load (exposed for tests): the JSON object,
// or the failure its final path or body means.
StatusOutcome status_outcome_of_page(const PageResult& page);

} // namespace KoL
