// Page requests made by scripts, and parameter lists in their Lua form.
//
// Scripts hand request parameters over as an array of small tables, each with a string
// field `key` and a string field `value`; this module reads such arrays into parameter
// lists, checks a page request a script makes and reduces it to the request text and the
// form fields that the context's page function receives, and defines the two host functions
// that work on the same data (`parse_request_param_string`, `get_player_id`).
//
// Invariants:
// - Tables are read with raw access only (rawget, next): no script metamethod runs.
// - A checked request keeps only the path of the script's URL, and that path is one that
//   cannot be read back as a host name, so every request goes to the context's own game
//   server whatever host the URL names.
// - Parameters reach a query only form-encoded, with "[", "]" and "#" percent-encoded, so a
//   value never spills into the fragment or the path.
// - Failures are LuaErrors raised as exceptions of the calling thread; the host-function
//   guard turns them into script errors. No page is requested when a check fails.
#pragma once

#include "KoL/Util.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"
#include "Scripting/ScriptValues.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace KoL {
class PageHandle;
}

namespace Scripting {

// The optional parameter-table argument `n` (a positive index) of a raw host function:
// absent for nil or a missing argument, else the (key, value) pairs of its elements 1, 2, …
// up to the first nil element. LuaError for anything else (see the .cpp for the texts).
std::optional<ParamList> read_request_params(lua_State* L, int n);

// Every (key, value) entry of the table at the positive index `index`, in Lua's traversal
// order; both must be Lua strings. Keys are read up to a zero byte, values whole.
ParamList param_table_to_list(lua_State* L, int index);

// Percent-encodes "[" as %5B and "]" as %5D, everything else copied.
using KoL::escape_brackets;

// path + "?" + the form encoding of `params` ("#" written %23), brackets escaped.
std::string query_request_text(const std::string& path, const ParamList& params);

// What a checked page request asks the page function for.
struct CheckedPageRequest {
  std::string request_text;                  // path, or path + "?" + encoded parameters
  std::optional<ParamList> form_fields;      // present: POST of these fields; absent: GET
  friend bool operator==(const CheckedPageRequest&, const CheckedPageRequest&) = default;
};

// Checks a script's page request (method "GET" or "POST", exactly). LuaError
// "submit page error: …" when the URL, the method or the parameters are refused.
CheckedPageRequest check_submit_page_request(const KoL::RefType& context, const std::string& method,
                                             const std::string& url,
                                             const std::optional<ParamList>& params);

// Checks the request and hands it to the context's page function; answers its handle.
KoL::PageHandle submit_page_request(const KoL::RefType& context, const std::string& method,
                                    const std::string& url, const std::optional<ParamList>& params);

// ---- host functions ----------------------------------------------------------------------

// parse_request_param_string(text) -> array of {key=, value=} tables, or no result when the
// text is not one parameter list in the program's text notation.
int parse_request_param_string(lua_State* L);
// get_player_id(name) -> the player's id in decimal, or "-1" when the game names no one
// player of that name.
int get_player_id(const KoL::RefType& context, lua_State* L);

// Each defines the global of that name for a script instance acting on `context` (timed
// into "lua-log.txt" and guarded under its name).
void register_parse_request_param_string(lua_State* L, const KoL::RefType& context);
void register_get_player_id(lua_State* L, const KoL::RefType& context);

} // namespace Scripting
