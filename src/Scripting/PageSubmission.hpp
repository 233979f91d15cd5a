// Page submission from scripts: quillanecore_async_submit_page checks a script's page
// request, starts the load through the instance context's page function and returns at
// once a callback; calling the callback waits for that page and hands it to the script.
//
// Invariants:
// - Whether a submission is blocked (the global lua_blocked flag) is decided once, when
//   quillanecore_async_submit_page runs; a blocked submission requests nothing and its
//   callback answers the local "Page loading blocked." page.
// - One submission starts at most one load: the callback reads the pending page's outcome
//   without consuming it, so calling it again answers the same page at once.
// - A page that the page function answers as a failure value (see mark_failed_page) is not
//   a script error: the callback answers nil, the text with the troubleshooting link, and
//   the URI. A failure the page function raises becomes a Lua error through the guard.
#pragma once

#include "KoL/Login.hpp"
#include "KoL/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"

#include <string>
#include <string_view>

namespace Scripting {

// The URL text a blocked submission answers, and the label its callbacks are guarded under.
inline constexpr std::string_view blocked_page_uri = "/quillane-page-loading-blocked";
inline constexpr std::string_view submit_callback_label = "async_submit_page_callback";

// Appended to the text of a failed page.
inline constexpr std::string_view troubleshooting_link =
    "<br><br>{&nbsp;<a href=\"/quillane-troubleshooting\">Click here for quillane "
    "troubleshooting.</a>&nbsp;}";

// The local page of a blocked submission; its Reset link carries the form token `pwd`.
std::string blocked_page_html(const std::string& pwd);

// A page function that answers a failed load or failed processing as a value (a text to
// show and the URI it concerns, e.g. the proxy's page processing) marks the page result
// with mark_failed_page; is_failed_page tells it apart from a page loaded as asked. The
// mark is one header pair whose name contains ":", which no header read from the network
// can have; it is for the page function's callers and never goes to the browser.
inline constexpr std::string_view failed_page_header = "quillane:failed-page";
void mark_failed_page(KoL::PageResult& page);
bool is_failed_page(const KoL::PageResult& page);

// quillanecore_async_submit_page(method, url [, params]) -> callback. Raw host function
// acting on `context` (the instance context).
int quillanecore_async_submit_page(const KoL::RefType& context, lua_State* L);

// Defines the global quillanecore_async_submit_page for a script instance acting on
// `context` (timed into "lua-log.txt" and guarded under its name).
void register_quillanecore_async_submit_page(lua_State* L, const KoL::RefType& context);

} // namespace Scripting
