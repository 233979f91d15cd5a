// Loading the api.php status: queue the query, wait for the page, map its final path and
// body to the status outcome, record it in the session, fill the status mailbox.
#include "KoL/Settings.hpp"
#include "KoL/ApiStatus.hpp"

#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"

#include <fstream>
#include <optional>
#include <string>

namespace KoL {

namespace {

void write_debug_file(const std::string& body) {
  std::ofstream out{std::string(invalid_api_result_file), std::ios::binary | std::ios::trunc};
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out) throw QuillaneException::internal("Cannot write " + std::string(invalid_api_result_file));
}

JsonRef decode_status(const std::string& body) {
  JsonParseResult parsed = parse_json(body);
  if (parsed && parsed.value().is_object()) return std::make_shared<const JsonValue>(std::move(parsed).value());
  write_debug_file(body);
  throw QuillaneException::api_page(parsed ? "the answer is not a JSON object" : parsed.error());
}

} // namespace

Uri api_status_query() {
  // Asked behind every page: the parsed query is kept per thread while the tag stays.
  thread_local std::string tag;
  thread_local std::optional<Uri> query;
  std::string current = client_maker_tag();
  if (!query || current != tag) {
    query = mkuri("/api.php?what=status,inventory&for=quillane+" + quillane_version_number() + "+by+" + current +
                  "&format=json");
    tag = std::move(current);
  }
  return *query;
}

StatusLoadStart try_load_api_status(const RefType& ref) {
  try {
    // Every caller passes the start on to load_api_status, which waits for the page.
    return {nullptr, httpreq_awaited(ref, api_status_query(), std::nullopt, false)};
  } catch (...) {
    return {std::current_exception(), std::nullopt};
  }
}

StatusOutcome status_outcome_of_page(const PageResult& page) {
  try {
    const std::string& path = page.uri.path();
    if (path == "/afterlife.php") throw QuillaneException::in_valhalla();
    if (path == "/api.php") return {nullptr, decode_status(page.body)};
    if (path == "/login.php" || path == "/maint.php") throw QuillaneException::not_logged_in();
    console_line("WARNING: got uri: " + page.uri.text() + " when raw-getting API");
    throw QuillaneException::url_mismatch("/api.php", page.uri.text());
  } catch (...) {
    return {std::current_exception(), nullptr};
  }
}

void load_api_status(const RefType& ref, const StatusMailboxRef& mailbox, const StatusLoadStart& start) {
  StatusOutcome outcome;
  try {
    if (start.failure) std::rethrow_exception(start.failure);
    if (!start.handle) throw QuillaneException::internal("No status load was started");
    outcome = status_outcome_of_page(start.handle->await_page());
  } catch (...) {
    outcome = {std::current_exception(), nullptr};
  }
  const SessionDataType& session = ref_sessiondata(ref);
  if (session.cached_apistatus) session.cached_apistatus->set(outcome);
  if (!outcome.failure && session.charinfo) session.charinfo->set(outcome.status);
  if (mailbox) mailbox->try_put(std::move(outcome));
}

} // namespace KoL
