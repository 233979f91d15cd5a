// Checked page loads, the JSON step and the game status record.
#include "KoL/Settings.hpp"
#include "KoL/Api.hpp"

#include "KoL/ApiStatus.hpp"
#include "KoL/Console.hpp"
#include "KoL/PageRequest.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <cmath>
#include <limits>

namespace KoL {

namespace {

// Turns page loads into checked text, then into JSON, then into typed fields. A load is started
// first and handed on as a function that waits for the page, accepts it only if it came from the
// requested path, and can then be wrapped in a JSON parse. The status functions instead take an
// already parsed answer and read members from it. A wrong page, a failed parse or a missing member
// is raised as a QuillaneException.
std::string checked_body(const std::string& url, const Uri& requested, const PageResult& page) {
  if (page.uri.path() == requested.path()) return page.body;
  // Reached only when the paths differ, so a deliberate request for /login.php still returns its
  // body.
  if (page.uri.path() == "/maint.php" || page.uri.path() == "/login.php")
    throw QuillaneException::not_logged_in();
  console_line("got uri: " + page.uri.text() + " when raw-getting " + url);
  throw QuillaneException::url_mismatch(url, page.uri.text());
}

DeferredBytes checked_load(const std::string& url, const std::optional<FormParams>& params, bool refresh,
                           const RefType& ref) {
  const Uri requested = mkuri(url);
  // The load is requested here, before the caller runs the returned function; waiting and path
  // checking happen in that function, so their failures surface there.
  const PageHandle handle = ref_getpage(ref)(ref, requested, params, refresh);
  return [url, requested, handle] { return checked_body(url, requested, handle.await_page()); };
}

// A value that is not an object fails the same way as a missing name. The result refers into the
// given object and must not outlive it.
const JsonValue& member(const JsonValue& object, std::string_view name) {
  const JsonValue* value = object.is_object() ? object.find(name) : nullptr;
  if (!value) throw QuillaneException::internal("API answer has no member " + std::string(name));
  return *value;
}

int64_t rounded(const JsonValue& number) {
  // Exact integers skip the double, which cannot hold every integer above 2^53.
  if (auto exact = number.as_integer()) return *exact;
  const double value = std::nearbyint(number.as_double()); // ties to even
  // Casting a double outside the int64_t range is undefined; 9.2e18 lies just below the maximum of
  // about 9.223e18.
  if (!std::isfinite(value) || std::fabs(value) > 9.2e18)
    throw QuillaneException::internal("API number out of range: " + number.as_number_text());
  return static_cast<int64_t>(value);
}

// Accepts both JSON forms of a number: 12 and "12" each give 12.
int64_t number_field(const JsonValue& status, const char* name) {
  const JsonValue* value = status.find(name);
  if (value && value->is_number()) return rounded(*value);
  if (value && value->is_string()) return read_e<int64_t>(value->as_string());
  throw QuillaneException::internal(std::string("Error parsing API number ") + name);
}

std::string text_field(const JsonValue& status, const char* name) {
  const JsonValue* value = status.find(name);
  if (value && value->is_string()) return value->as_string();
  throw QuillaneException::internal(std::string("Error parsing API text ") + name);
}

} // namespace

// Calls the deferred check at once, so it blocks until the page is in.
std::string raw_get_page(const std::string& url, const FormParams& params, const RefType& ref) {
  return checked_load(url, params, true, ref)();
}

DeferredBytes raw_get_api(const std::string& url, const RefType& ref) {
  return checked_load(url, std::nullopt, false, ref);
}

std::string raw_get_api_text(const std::string& url, const RefType& ref) { return raw_get_api(url, ref)(); }

DeferredJson decode_api_json(DeferredBytes load) {
  return [load = std::move(load)] {
    // Failures of the load itself pass through unchanged; only a parse error becomes an api_page
    // exception.
    JsonParseResult parsed = parse_json(load());
    if (!parsed) throw QuillaneException::api_page(parsed.error());
    return std::move(parsed).value();
  };
}

// The reference points into the answer held by answer_, so it must not be kept beyond it.
const JsonValue& ApiInfo::status() const {
  if (!answer_) throw QuillaneException::internal("No API status");
  const JsonValue& status = member(*answer_, "status");
  if (!status.is_object()) throw QuillaneException::internal("API status is not an object");
  return status;
}

std::string ApiInfo::name() const { return text_field(status(), "name"); }
int64_t ApiInfo::turnsplayed() const { return number_field(status(), "turnsplayed"); }
int64_t ApiInfo::ascension() const {
  // The game's count of finished runs, plus the one under way; a hostile count at the top of
  // the range has no next number.
  const int64_t ascensions = number_field(status(), "ascensions");
  // Must precede the addition, because signed overflow is undefined. A count of 7 gives ascension
  // 8.
  if (ascensions == std::numeric_limits<int64_t>::max())
    throw QuillaneException::internal("API number out of range: ascensions " + std::to_string(ascensions) +
                                      " has no next ascension");
  return ascensions + 1;
}
int64_t ApiInfo::daysthisrun() const { return number_field(status(), "daysthisrun"); }
std::string ApiInfo::pwd() const { return text_field(status(), "pwd"); }

ApiInfo api_info_from_status(JsonRef answer) { return ApiInfo(std::move(answer)); }

JsonRef get_api_status(const RefType& ref) {
  JsonRef answer = ref_statusfunc(ref);
  // Stops a null answer here, so callers can dereference the result unchecked.
  if (!answer) throw QuillaneException::internal("No API status");
  return answer;
}

// Returns a copy, taken while the temporary answer is still held.
JsonValue api_status(const RefType& ref) { return member(*get_api_status(ref), "status"); }

JsonValue api_inventory(const RefType& ref) {
  const JsonValue& inventory = member(*get_api_status(ref), "inventory");
  if (!inventory.is_object()) throw QuillaneException::internal("API inventory is not an object");
  return inventory;
}

// Expects an object, as api_inventory ensures. An entry "12": "3" gives the pair (12, 3); one
// count of another type abandons the whole list.
std::vector<std::pair<int64_t, int64_t>> inventory_counts_of(const JsonValue& inventory) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (const auto& [name, value] : inventory.as_object()) {
    const int64_t id = read_e<int64_t>(name);
    if (value.is_number())
      pairs.emplace_back(id, rounded(value));
    else if (value.is_string())
      pairs.emplace_back(id, read_e<int64_t>(value.as_string()));
    else
      throw QuillaneException::internal("API inventory count of item " + name + " is neither a number nor a text");
  }
  return pairs;
}

std::vector<std::pair<int64_t, int64_t>> get_inventory_counts(const RefType& ref) {
  return inventory_counts_of(api_inventory(ref));
}

ApiInfo get_api_info(const RefType& ref) { return api_info_from_status(get_api_status(ref)); }

std::string api_item_query(int64_t item_id) {
  return "/api.php?what=item&for=quillane+" + quillane_version_number() + "+by+" + client_maker_tag() +
         "&format=json&id=" + std::to_string(item_id);
}

DeferredJson load_api_item_info(int64_t item_id, const RefType& ref) {
  return decode_api_json(raw_get_api(api_item_query(item_id), ref));
}

// Encoding keeps spaces or an ampersand in the player name inside the graf field.
std::string whois_query(const std::string& pwd, const std::string& player_name) {
  return "/submitnewchat.php?" + form_encode({{"pwd", pwd}, {"graf", "/whois " + player_name}});
}

std::optional<int64_t> whois_player_id(const std::string& player_name, const RefType& ref) {
  // Two loads in sequence: the status answer supplies the pwd that the chat query needs.
  const std::string answer = raw_get_api_text(whois_query(get_api_info(ref).pwd(), player_name), ref);
  const auto matches =
      get_regex_matches(R"re(<a target=mainpane href="showplayer.php\?who=([0-9]+)">)re", answer);
  // No link means no player found, and several are ambiguous, so both give no id. The inner size
  // is the single capture group, the digits.
  if (matches.size() != 1 || matches.front().size() != 1) return std::nullopt;
  return read_maybe<int64_t>(matches.front().front());
}

} // namespace KoL
