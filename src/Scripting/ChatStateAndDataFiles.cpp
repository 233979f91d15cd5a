// Chat state and data-file readers: the chat-state map through the state files, the whole
// reads and notation parses of the data files, and the host functions that push what they
// read. Each push function checks its stack room first and fills only tables it made.
#include "Scripting/ChatStateAndDataFiles.hpp"

#include "KoL/Api.hpp"
#include "KoL/Console.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/QuillaneException.hpp"
#include "Scripting/ArgChecks.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/XmlElements.hpp"
#include "charstate/StateFiles.hpp"

#include <fcntl.h>

namespace Scripting {

// ---------------------------------------------------------------------------------------
// Chat state

std::string chat_state_file_name(const std::string& character) {
  return "chat-" + character + ".state";
}

namespace {

// The name is looked up from the context on each call and never kept here, so reads and writes
// derive the same file name from the same character name.
std::string chat_state_file_of(const KoL::RefType& ref) {
  return chat_state_file_name(KoL::get_api_info(ref).name());
}

} // namespace

std::string get_chat_state(const KoL::RefType& ref, const std::string& key) {
  // The lookup works on a local map and adds nothing to it. A key stored with an empty value and a
  // key that was never stored look the same to the caller.
  const CharState::StateFileMap map = CharState::read_state_file(chat_state_file_of(ref));
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

void set_chat_state(const KoL::RefType& ref, const std::string& key, const std::string& value) {
  // The change is made inside the callback because that is the serialised part. Calling
  // get_chat_state and then writing the result back would let another thread's update fall between
  // the two steps and be lost.
  CharState::modify_state_file(chat_state_file_of(ref), [&](CharState::StateFileMap& map) {
    map.insert_or_assign(key, value);
  });
}

// ---------------------------------------------------------------------------------------
// Data files

std::string read_file_text(const std::string& path) {
  // The owner object closes the descriptor on the normal return and also when a read throws.
  const KoL::UniqueFd fd = KoL::open_for_reading(path);
  std::string text;
  // A read may return fewer bytes than the buffer holds; only a count of zero ends the loop. With
  // full reads, a 150000-byte file arrives as 65536, 65536 and 18928 bytes, then 0.
  char buffer[65536];
  while (const std::size_t n = KoL::read_some(fd.fd(), buffer, sizeof buffer, path)) text.append(buffer, n);
  return text;
}

void fail_unreadable_data_file(const std::string& path, const std::string& text) {
  KoL::console_line("=== ERROR ===");
  KoL::console_line("Error reading data file: " + path);
  // The file's text goes to the console only; the exception below carries just the path.
  KoL::console_line(text);
  KoL::console_line("=== ERROR ===");
  throw KoL::QuillaneException::internal("Failed to read data file: " + path);
}

namespace {

// The value of the first pair named `name`; absent when there is none.
const std::string* first_value(const ParamList& entry, std::string_view name) {
  // The result points into `entry`, so it is valid only while that list lives unchanged.
  for (const auto& [key, value] : entry)
    if (key == name) return &value;
  return nullptr;
}

} // namespace

std::vector<std::pair<std::int64_t, std::vector<std::string>>>
choice_spoilers_of(const ChoiceSpoilerEntries& entries) {
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> result;
  result.reserve(entries.size());
  for (const ParamList& entry : entries) {
    // Only builds the exception, so the entry is rendered as notation just for a failure; the
    // callers below do the throwing.
    auto invalid = [&entry] {
      return KoL::QuillaneException::internal("Invalid choice spoiler, id: " + KoL::to_notation(entry));
    };
    const std::string* number = first_value(entry, "choice number");
    const std::string* spoilers = first_value(entry, "spoilers");
    // Must come before the parses below, which dereference both pointers.
    if (number == nullptr || spoilers == nullptr) throw invalid();
    std::optional<std::int64_t> id = KoL::read_maybe<std::int64_t>(*number);
    std::optional<std::vector<std::string>> texts = KoL::read_maybe<std::vector<std::string>>(*spoilers);
    // One bad entry discards the whole result, including entries already converted.
    if (!id || !texts) throw invalid();
    result.emplace_back(*id, std::move(*texts));
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Host functions

int get_recipes(lua_State* L) {
  // Reading comes before any stack work, so a failed read leaves the Lua stack as it was.
  const std::string text = read_file_text(recipes_path);
  ensure_stack(L, 1);
  pushstring(L, text); // [..] -> [.., text]
  return 1;
}

int get_fallback_choicespoilers(lua_State* L) {
  const auto spoilers = choice_spoilers_of(read_data_file<ChoiceSpoilerEntries>(choice_spoilers_path));
  ensure_stack(L, 3);
  newtable(L); // [..] -> [.., result]
  // An absolute index keeps naming the result table while the loop pushes above it; a relative one
  // would shift with each push.
  const int top = gettop(L);
  for (const auto& [id, texts] : spoilers) {
    ensure_stack(L, 2);
    pushinteger(L, static_cast<lua_Integer>(id)); // [.., result, id]
    push_text_array(L, texts);                    // [.., result, id, {texts}]
    settable(L, top);                             // [.., result]
  }
  return 1;
}

int get_pulverize_groups(lua_State* L) {
  const PulverizeGroups groups = read_data_file<PulverizeGroups>(pulverize_groups_path);
  ensure_stack(L, 1);
  newtable(L); // [..] -> [.., result]
  const int top = gettop(L);
  // Incremented before use, so the first group lands at index 1, where Lua arrays start.
  std::int64_t i = 0;
  for (const auto& [label, items] : groups) {
    // Four slots cover the deepest point here: i, group, a field name and its value.
    ensure_stack(L, 4);
    pushinteger(L, static_cast<lua_Integer>(++i)); // [.., result, i]
    newtable(L);                                    // [.., result, i, group]
    const int g = gettop(L);
    pushstring(L, "label");
    pushstring(L, label);
    settable(L, g); // group.label = label
    pushstring(L, "items");
    newtable(L); // [.., result, i, group, "items", set]
    // The item list becomes a set keyed by item number: {12, 7, 12} gives {[12] = true, [7] =
    // true}, so scripts can test membership by index.
    std::vector<std::pair<std::int64_t, bool>> members;
    members.reserve(items.size());
    for (const std::int64_t item : items) members.emplace_back(item, true);
    set_table_pairs<std::int64_t, bool>(L, members);
    settable(L, g);   // [.., result, i, group]
    settable(L, top); // [.., result]
  }
  return 1;
}

int simplexmldata_to_table(lua_State* L) {
  const std::string text = check_param<std::string>(L, 1);
  // The whole tree is built before any table is, so text that fails to parse leaves no half-filled
  // table behind.
  const XmlElement root = parse_xml_document(text);
  xml_to_lua_table(L, root); // [..] -> [.., element table]
  return 1;
}

} // namespace Scripting
