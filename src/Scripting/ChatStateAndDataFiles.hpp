// Small pieces of stored data for scripts: the per-character chat state, and the data
// files that the data-file script leaves in "cache/data/" (recipes, choice spoilers,
// pulverize groups), plus the XML-text-to-table function shared by the script instances
// and the data-file script.
//
// Invariants:
// - Nothing is cached: every call reads its file again, so a data file rewritten by the
//   data-file script takes effect on the next call.
// - A chat-state change is one serialised read-change-write of its file (per file name),
//   so concurrent chat threads never lose each other's updates; it is on disk when the
//   call returns.
// - A data file is read and parsed completely before anything is pushed to Lua.
// The raw host functions here never raise a Lua error themselves: run them under the
// host-function guard with their Lua names as labels.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "KoL/ValueNotation.hpp"
#include "Scripting/LuaModded.hpp"
#include "Scripting/ScriptValues.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Scripting {

// Data files made by the data-file script, relative to the working directory.
inline constexpr const char* recipes_path = "cache/data/recipes";
inline constexpr const char* choice_spoilers_path = "cache/data/choice-spoilers";
inline constexpr const char* pulverize_groups_path = "cache/data/pulverize-groups";

// ---- chat state -----------------------------------------------------------------------

// "chat-" + character + ".state" (the name is checked when the file is touched).
std::string chat_state_file_name(const std::string& character);

// The value under `key` in the chat state of the context's character, "" when none.
// A missing file reads as the empty map (with the state-file console line).
std::string get_chat_state(const KoL::RefType& ref, const std::string& key);
// Stores `value` under `key` and writes the whole map back; a file that does not hold a
// map fails the call and stays as it was.
void set_chat_state(const KoL::RefType& ref, const std::string& key, const std::string& value);

// ---- data files -----------------------------------------------------------------------

// The whole file as bytes; std::system_error naming the path when it cannot be read.
std::string read_file_text(const std::string& path);

// Prints the four "=== ERROR ===" lines with the path and the text, then raises
// InternalError "Failed to read data file: " + path.
[[noreturn]] void fail_unreadable_data_file(const std::string& path, const std::string& text);

// The file at `path` read whole and parsed as exactly one T of the value notation
// (followed by nothing or a single line feed).
template <class T>
T read_data_file(const std::string& path) {
  const std::string text = read_file_text(path);
  std::optional<T> value = KoL::read_maybe<T>(text);
  if (!value) fail_unreadable_data_file(path, text);
  return std::move(*value);
}

// The choice-spoiler file: a list of parameter lists.
using ChoiceSpoilerEntries = std::vector<ParamList>;
// The pulverize-groups file: (label, item numbers) per group.
using PulverizeGroups = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;

// (choice number, spoiler texts) per entry in file order; InternalError
// "Invalid choice spoiler, id: " + the entry in the value notation for the first entry
// without a readable "choice number" (a whole number) and "spoilers" (a list of texts).
// Of a name given twice in an entry the first pair counts.
std::vector<std::pair<std::int64_t, std::vector<std::string>>>
choice_spoilers_of(const ChoiceSpoilerEntries& entries);

// ---- raw host functions ---------------------------------------------------------------

// get_recipes() -> the whole text of "cache/data/recipes".
int get_recipes(lua_State* L);
// get_fallback_choicespoilers() -> {[choice number] = {spoiler, ...}, ...}; a later entry
// with the same number replaces an earlier one.
int get_fallback_choicespoilers(lua_State* L);
// get_pulverize_groups() -> {{label = ..., items = {[item] = true, ...}}, ...}; any
// arguments are ignored.
int get_pulverize_groups(lua_State* L);
// simplexmldata_to_table(text) -> the document's root element as {name, text, children}.
int simplexmldata_to_table(lua_State* L);

} // namespace Scripting
