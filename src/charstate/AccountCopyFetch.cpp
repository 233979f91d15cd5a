// Fetching and merging the account copy of the state, and enumerating the held names.
#include "charstate/AccountCopyFetch.hpp"

#include "KoL/Api.hpp"
#include "KoL/Console.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Settings.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "charstate/StateDatabase.hpp"
#include "charstate/StateTables.hpp"

#include <cstdint>
#include <memory>

#include <sys/stat.h>

namespace CharState {

namespace {

using KoL::JsonValue;

constexpr std::string_view turn_stamp_name = "turnsplayed last state change";

[[noreturn]] void invalid_copy(const std::string& what) {
  throw KoL::QuillaneException::internal("Invalid server state: " + what);
}

// ---------------------------------------------------------------------------------------
// The invalid answer

// The answer holds the character's stored values: owner-only, written whole through a
// temporary file that is renamed into place, so a symlink standing at the name is replaced,
// never followed.
void write_invalid_answer(const std::string& body) {
  const std::string file(invalid_actionbar_file);
  try {
    KoL::TempFile temp(KoL::directory_of(file));
    if (::fchmod(temp.fd(), 0600) != 0) KoL::throw_errno("chmod " + KoL::shown_path(temp.path()));
    temp.write(body);
    temp.rename_to(file, true);
    KoL::sync_directory(KoL::directory_of(file));
  } catch (const std::exception&) {
    // The dump only helps to find the fault; failing to write it must not hide the fault.
    KoL::console_line("ERROR: could not write " + file);
  }
}

[[noreturn]] void invalid_answer(const std::string& body, const std::string& reader_error) {
  KoL::console_line("ERROR: Invalid actionbar data: " + reader_error);
  KoL::console_line("  Your server data was most likely corrupted by a buggy GreaseMonkey script.");
  KoL::console_line("  To reset it, first turn on the combat bar by going to KoL options -> Combat -> Enable Combat Bar.");
  KoL::console_line(
      "  Then, fight a monster, drag some skills onto the combat bar, win the fight, and log out. That should fix it.");
  write_invalid_answer(body);
  throw KoL::QuillaneException::state();
}

// ---------------------------------------------------------------------------------------
// Reading the stored copy

// The copy must be an object whose members are objects whose members are all texts.
void check_copy_shape(const JsonValue& stored) {
  const auto fail = [] { invalid_copy("the stored copy is not an object of objects of texts"); };
  if (!stored.is_object()) fail();
  for (const auto& [level, members] : stored.as_object()) {
    if (!members.is_object()) fail();
    for (const auto& [name, value] : members.as_object())
      if (!value.is_string()) fail();
  }
}

const JsonValue& level_of(const JsonValue& stored, const char* level) {
  const JsonValue* found = stored.find(level);
  if (!found) invalid_copy(std::string("missing ") + level);
  return *found;
}

const std::string& text_of(const JsonValue& level_object, const char* level, const char* member) {
  const JsonValue* found = level_object.find(member);
  if (!found) invalid_copy(std::string("missing ") + level + "." + member);
  return found->as_string(); // the shape check made every member a text
}

StateTable stored_table(const JsonValue& stored, const char* level) {
  const std::string& text = text_of(level_of(stored, level), level, "state");
  std::optional<StateTable> table = KoL::from_notation<StateTable>(text);
  if (!table) invalid_copy(std::string("the ") + level + " state is not one table");
  return std::move(*table);
}

// ---------------------------------------------------------------------------------------
// Recency

// True when the stored copy is at least as new as the local state. The stored text is
// read as a number only when the local stamp reads as one.
bool copy_is_recent(const std::string& server_text, const std::optional<std::string>& local_text) {
  const std::optional<int64_t> local = local_text ? KoL::from_notation<int64_t>(*local_text) : std::nullopt;
  if (!local) return true;
  const std::optional<int64_t> server = KoL::from_notation<int64_t>(server_text);
  if (!server) invalid_copy("turnsplayed is not a whole number: " + KoL::to_notation(server_text));
  return *server >= *local;
}

// ---------------------------------------------------------------------------------------
// The nested loads

struct Loaded {
  MergeResult result{"Nothing"};
  std::optional<StateTable> character;
  std::optional<StateTable> ascension;
  std::optional<StateTable> day;
};

Loaded load_levels(const JsonValue& stored, const KoL::ApiInfo& info) {
  Loaded loaded;
  KoL::console_line("  loading character state");
  if (text_of(level_of(stored, "character"), "character", "name") != info.name()) return loaded;
  loaded.character = stored_table(stored, "character");
  loaded.result = {"character"};

  KoL::console_line("  loading ascension state");
  const std::string& ascension_text = text_of(level_of(stored, "ascension"), "ascension", "ascension");
  const std::optional<int64_t> ascension = KoL::from_notation<int64_t>(ascension_text);
  if (!ascension || *ascension != info.ascension()) return loaded;
  loaded.ascension = stored_table(stored, "ascension");
  loaded.result = {"character", "ascension"};

  KoL::console_line("  loading day state");
  const std::string& day_text = text_of(level_of(stored, "day"), "day", "ascension-day");
  if (day_text != std::to_string(info.ascension()) + "-" + std::to_string(info.daysthisrun())) return loaded;
  loaded.day = stored_table(stored, "day");
  loaded.result = {"character", "ascension", "day"};
  return loaded;
}

// Puts the loaded tables into the pair the cell holds now, keeping its key and every
// table the merge did not load.
void write_loaded_tables(const KoL::RefType& ref, const StateKey& merged_key, Loaded& loaded) {
  KoL::get_state_holder(ref)->update([&](std::shared_ptr<LoadedState>& current) {
    if (!current) throw KoL::QuillaneException::internal("No character state is loaded");
    // The copy was matched against the state of `merged_key`; it must not land in the
    // tables of another character or day that a load stored meanwhile.
    if (!(current->key() == merged_key))
      throw KoL::QuillaneException::internal("The character state changed while the server state was merged");
    StateTables tables = current->tables();
    if (loaded.character) tables.character = std::move(*loaded.character);
    if (loaded.ascension) tables.ascension = std::move(*loaded.ascension);
    if (loaded.day) tables.day = std::move(*loaded.day);
    current = std::make_shared<LoadedState>(current->key(), std::move(tables));
  });
}

} // namespace

std::string actionbar_client_id() {
  return "quillane " + KoL::quillane_version_number() + " by " + KoL::setting_value(KoL::client_maker_tag_setting);
}

std::string actionbar_fetch_address() {
  return "/actionbar.php?action=fetch&for=quillane+" + KoL::quillane_version_number() + "+by+" +
         KoL::client_maker_tag() + "&format=json";
}

std::optional<std::string> fetch_server_state(const KoL::RefType& ref) {
  const std::string body = KoL::raw_get_api_text(actionbar_fetch_address(), ref);
  KoL::JsonParseResult parsed = KoL::parse_json(body);
  if (!parsed) invalid_answer(body, parsed.error());
  if (!parsed.value().is_object()) invalid_answer(body, "the answer is not a JSON object");

  const JsonValue* stored = parsed.value().find("quillane state");
  if (!stored) return std::nullopt;
  const MergeResult result = merge_server_state(ref, *stored);
  store_loaded_state(ref);
  return KoL::to_notation(result);
}

MergeResult merge_server_state(const KoL::RefType& ref, const JsonValue& stored) {
  // Steps 1-4: the local stamp, the status, the held state, the shape of the copy.
  const std::optional<std::string> local_text = get_state_value(ref, "character", turn_stamp_name);
  const KoL::ApiInfo info = KoL::get_api_info(ref);
  const std::shared_ptr<LoadedState> held = held_state(ref);
  check_copy_shape(stored);

  // Step 5.
  const JsonValue* timestamp = stored.find("timestamp");
  if (!timestamp) {
    KoL::console_line("INFO: no turnsplayed timestamp for server settings");
    return {"Nothing"};
  }

  // Steps 6-8.
  const std::string& server_text = text_of(*timestamp, "timestamp", "turnsplayed");
  const std::string stamps = KoL::to_notation(std::pair(server_text, local_text));
  if (!copy_is_recent(server_text, local_text)) {
    KoL::console_line("WARNING: server settings are old " + stamps);
    return {"Nothing"};
  }

  // Steps 9-10.
  KoL::console_line("INFO: server settings are recent " + stamps);
  Loaded loaded = load_levels(stored, info);
  write_loaded_tables(ref, held->key(), loaded);
  return loaded.result;
}

std::vector<std::pair<std::string, std::vector<std::string>>> enumerate_state(const KoL::RefType& ref) {
  const std::shared_ptr<LoadedState> held = held_state(ref);
  const StateTables& tables = held->tables();
  const auto names = [](const StateTable& table) {
    std::vector<std::string> out;
    out.reserve(table.size());
    for (const auto& entry : table) out.push_back(entry.first);
    return out;
  };
  return {
      {"request", names(tables.request)},     {"session", names(tables.session)},
      {"character", names(tables.character)}, {"ascension", names(tables.ascension)},
      {"day", names(tables.day)},
  };
}

} // namespace CharState
