// The link builder: the text of a link to a game page from a page address and a table of
// form parameters, the parameters written as an application/x-www-form-urlencoded query.
//
// Pure text work: nothing is read from the session and nothing is sent. Without parameters
// the address is given back as written (an absolute address included); with parameters only
// its path is kept. Failures are LuaErrors ("make_href error: …"), which the host-function
// guard turns into script errors.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"
#include "Scripting/ScriptValues.hpp"

#include <optional>
#include <string>

namespace Scripting {

// The link text for `url` (a URI reference whose path begins with "/" and that has no
// query) and the optional parameters.
std::string make_href(const std::string& url, const std::optional<ParamList>& params);

// raw_make_href(url, params) -> link text. Argument 1 a string or number, argument 2 nil,
// missing or a parameter table.
int raw_make_href(lua_State* L);

// Defines the global raw_make_href for a script instance acting on `context`.
void register_raw_make_href(lua_State* L, const KoL::RefType& context);

} // namespace Scripting
