// Storing the account copy of the state in the game's combat-bar object.
#include "charstate/AccountCopyStore.hpp"

#include "KoL/Api.hpp"
#include "KoL/Console.hpp"
#include "KoL/Json.hpp"
#include "KoL/QuillaneException.hpp"
#include "charstate/AccountCopy.hpp"
#include "charstate/AccountCopyFetch.hpp"
#include "charstate/StateTables.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace CharState {

namespace {

using KoL::JsonValue;

constexpr std::string_view state_member = "quillane state";
constexpr std::string_view json_state_member = "quillane json state";

// ---------------------------------------------------------------------------------------
// One store at a time per server session

// The store lock of each live server session, found by the session's `stored_server_state`
// cell. An entry whose cell is gone is dropped (and never confused with a new cell that
// got the same address), so the map holds only live sessions.
class StoreLocks {
public:
  std::shared_ptr<std::mutex> of(const KoL::SessionDataType& session) {
    const std::shared_ptr<void> cell = session.stored_server_state;
    std::lock_guard guard(mutex_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.cell.expired(); });
    Entry& entry = locks_[cell.get()];
    if (!entry.lock) entry = Entry{cell, std::make_shared<std::mutex>()};
    return entry.lock;
  }

private:
  struct Entry {
    std::weak_ptr<void> cell;
    std::shared_ptr<std::mutex> lock;
  };
  std::mutex mutex_;
  std::map<const void*, Entry> locks_; // guarded by mutex_
};

StoreLocks& store_locks() {
  static StoreLocks locks;
  return locks;
}

// ---------------------------------------------------------------------------------------
// The combat-bar object

// (turns played, copies sent at that count) after one more copy at `turns`.
std::pair<int64_t, int64_t> next_count(std::pair<int64_t, int64_t> last, int64_t turns) {
  if (last.first == turns) return {turns, last.second + 1};
  return {turns, 1};
}

// True when `bar_text` is an object whose copy names `character`: the text that the last
// store sent, which may go back into this character's account without a fetch.
bool bar_text_is_for(const std::string& bar_text, const std::string& character) {
  KoL::JsonParseResult parsed = KoL::parse_json(bar_text);
  if (!parsed) return false;
  const JsonValue* copy = parsed.value().find(state_member);
  const JsonValue* level = copy ? copy->find("character") : nullptr;
  const JsonValue* name = level ? level->find("name") : nullptr;
  return name && name->is_string() && name->as_string() == character;
}

std::string current_bar_text(const KoL::RefType& ref, const KoL::SessionDataType& session, const std::string& character) {
  std::optional<std::string> held = session.stored_server_json->get();
  if (held && bar_text_is_for(*held, character)) return std::move(*held);
  return KoL::raw_get_api_text(actionbar_fetch_address(), ref);
}

JsonValue::Object bar_members(const std::string& bar_text) {
  KoL::JsonParseResult parsed = KoL::parse_json(bar_text);
  if (!parsed) throw KoL::QuillaneException::internal("Invalid actionbar data: " + parsed.error());
  if (!parsed.value().is_object())
    throw KoL::QuillaneException::internal("Invalid actionbar data: the answer is not a JSON object");
  return parsed.value().as_object();
}

// The members of the current object without the program's two (every one of that name),
// then the two new ones.
std::string new_bar_text(JsonValue::Object members, JsonValue state, JsonValue json_state) {
  std::erase_if(members, [](const JsonValue::Member& m) { return m.first == state_member || m.first == json_state_member; });
  members.emplace_back(std::string(state_member), std::move(state));
  members.emplace_back(std::string(json_state_member), std::move(json_state));
  return KoL::write_json(JsonValue::object(std::move(members)));
}

void send_bar_text(const KoL::RefType& ref, const std::string& bar_text, const std::string& pwd) {
  const KoL::FormParams fields = {
      {"action", "set"}, {"for", actionbar_client_id()}, {"format", "json"}, {"bar", bar_text}, {"pwd", pwd},
  };
  KoL::raw_get_page("/actionbar.php", fields, ref); // the answer's text is not used
}

} // namespace

void store_server_state(const KoL::RefType& ref, const std::string& reason) {
  const KoL::SessionDataType& session = KoL::ref_sessiondata(ref);
  KoL::get_state_holder(ref); // an unreadable state fails before anything else
  const std::shared_ptr<std::mutex> lock = store_locks().of(session);
  std::lock_guard guard(*lock);

  // Steps 1-3: nothing to do when the tables equal those of the last copy sent.
  const std::shared_ptr<LoadedState> held = held_state(ref);
  auto settings = std::make_shared<const StoredSettings>(stored_settings_of(held->tables()));
  if (const auto last = session.stored_server_state->get(); last && *last == *settings) return;

  // Steps 4-6.
  const KoL::ApiInfo info = KoL::get_api_info(ref);
  const std::pair<int64_t, int64_t> count = next_count(session.server_store_count->get(), info.turnsplayed());
  const std::string current = current_bar_text(ref, session, info.name());

  // Steps 7-9.
  JsonValue state = make_server_state(ref);
  JsonValue json_state = make_server_json_state(ref, count);
  const std::string bar_text = new_bar_text(bar_members(current), std::move(state), std::move(json_state));

  // Steps 10-12.
  send_bar_text(ref, bar_text, info.pwd());
  KoL::console_line("INFO: stored settings on server (" + std::to_string(bar_text.size()) +
                    " bytes.) because: " + reason);
  session.stored_server_json->set(bar_text);
  session.stored_server_state->set(std::move(settings));
  session.server_store_count->set(count);
}

} // namespace CharState
