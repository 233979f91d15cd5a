// Host functions that let a script look outside itself: the names of every state entry of
// the character (quillanecore_enumerate_state), an item's description from the game's
// api.php delivered through a callback (get_api_itemid_info), and the version texts of this
// build and of the latest release (get_current_quillane_version,
// get_latest_quillane_version).
//
// Invariants:
// - The enumeration lists names only, never values, in the fixed kind order "request",
//   "session", "character", "ascension", "day", each in ascending byte order.
// - get_api_itemid_info starts its request before it returns; the callback only waits for
//   that one answer, so calling it again makes no second request.
// - The latest-version text is fetched anew on every call, and a script only ever receives
//   a short version text or "?": never an arbitrary page from the network.
#pragma once

#include "KoL/Uri.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"

#include <functional>
#include <string>

namespace Scripting {

// ---- state enumeration -------------------------------------------------------------------

// quillanecore_enumerate_state() -> {request = {names…}, session = {…}, character = {…},
// ascension = {…}, day = {…}}.
int quillanecore_enumerate_state(const KoL::RefType& context, lua_State* L);

// ---- item information --------------------------------------------------------------------

// get_api_itemid_info(id) -> callback; the callback answers the item's JSON answer as Lua
// values, raising the request's failure when it failed.
int get_api_itemid_info(const KoL::RefType& context, lua_State* L);

// ---- version texts -----------------------------------------------------------------------

// Longest latest-version text accepted, and the text given in place of a refused one.
inline constexpr std::size_t max_version_text_length = 100;
inline constexpr const char* unknown_version_text = "?";

// This build's version text.
std::string current_version_text();

// The text when it is one non-empty line of ASCII letters, digits, "." and "-" (optionally
// followed by one line feed, kept) of at most 100 characters; "?" otherwise.
std::string validate_version_text(const std::string& text);

// One plain GET: (User-Agent, address) -> the response body whatever the status.
using VersionFetch = std::function<std::string(const std::string& user_agent, const KoL::Uri& address)>;

// Fetches the latest-version address with the program's product token as User-Agent and
// checks the body. The first form fetches with a one-shot request of its own.
std::string latest_version_text();
std::string latest_version_text(const VersionFetch& fetch);

// get_current_quillane_version() -> text; get_latest_quillane_version() -> text.
int get_current_quillane_version(lua_State* L);
int get_latest_quillane_version(lua_State* L);

// ---- registration for a script instance acting on `context` --------------------------------

void register_quillanecore_enumerate_state(lua_State* L, const KoL::RefType& context);
void register_get_api_itemid_info(lua_State* L, const KoL::RefType& context);
void register_get_current_quillane_version(lua_State* L, const KoL::RefType& context);
void register_get_latest_quillane_version(lua_State* L, const KoL::RefType& context);

} // namespace Scripting
