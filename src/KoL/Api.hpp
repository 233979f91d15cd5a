// The program's own page loads through the request context's page function, checked for
// where they really ended (login and maintenance detection), the JSON step, and the game
// status record: `ApiInfo`, the raw status and inventory members, inventory counts, item
// information and player ids found through the chat command "/whois ".
//
// Invariants: nothing is cached here; every read of the status goes through the context's
// status function. Each ApiInfo field is converted when it is read, independently of the
// others, so one bad member never hides the rest.
#pragma once

#include "KoL/Json.hpp"
#include "KoL/UtilTypes.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KoL {

// A load that has been queued; running it waits for the answer (and raises its failure).
using DeferredBytes = std::function<std::string()>;
using DeferredJson = std::function<JsonValue()>;

// POST of `params` (also when empty) with a status refresh; the checked page's body.
std::string raw_get_page(const std::string& url, const FormParams& params, const RefType& ref);
// GET without a status refresh; returns at once.
DeferredBytes raw_get_api(const std::string& url, const RefType& ref);
// raw_get_api, run at once.
std::string raw_get_api_text(const std::string& url, const RefType& ref);
// Runs the load and parses its body as one JSON value (ApiPageException when it is none).
DeferredJson decode_api_json(DeferredBytes load);

// The character summary of an api.php answer.
class ApiInfo {
public:
  // `answer`: the api.php answer object (with the member "status").
  explicit ApiInfo(JsonRef answer) : answer_(std::move(answer)) {}

  std::string name() const;
  int64_t turnsplayed() const;
  int64_t ascension() const; // "ascensions" plus one
  int64_t daysthisrun() const;
  std::string pwd() const; // the game's form token

private:
  const JsonValue& status() const;
  JsonRef answer_;
};

ApiInfo api_info_from_status(JsonRef answer);

JsonRef get_api_status(const RefType& ref);
// The members "status" and "inventory" of the current answer (InternalError when missing,
// or when "inventory" is not an object).
JsonValue api_status(const RefType& ref);
JsonValue api_inventory(const RefType& ref);
// (item id, count) in the order of the answer.
std::vector<std::pair<int64_t, int64_t>> get_inventory_counts(const RefType& ref);
ApiInfo get_api_info(const RefType& ref);

// The api.php item query; returns at once.
DeferredJson load_api_item_info(int64_t item_id, const RefType& ref);
// The player id the game's "/whois " answer links to; absent unless exactly one link.
std::optional<int64_t> whois_player_id(const std::string& player_name, const RefType& ref);

// Exposed for tests: the query texts.
std::string api_item_query(int64_t item_id);
std::string whois_query(const std::string& pwd, const std::string& player_name);
std::vector<std::pair<int64_t, int64_t>> inventory_counts_of(const JsonValue& inventory);

} // namespace KoL
