// Page submission from scripts (see PageSubmission.hpp).
#include "Scripting/PageSubmission.hpp"

#include "KoL/Api.hpp"
#include "KoL/PageRequest.hpp"
#include "Scripting/ArgChecks.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/ScriptInstance.hpp"
#include "Scripting/ScriptPageRequests.hpp"
#include "charstate/Logging.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

namespace Scripting {

namespace {

// One "lua-log.txt" line with (near) zero time.
void lua_log_mark(const KoL::RefType& context, std::string text) {
  CharState::log_time_line(context, std::move(text), [] {});
}

// Callback body of a blocked submission: [..] -> [.., html, uri].
int push_blocked_page(const KoL::RefType& context, lua_State* L) {
  const std::string pwd = KoL::get_api_info(context).pwd();
  ensure_stack(L, 2);
  pushstring(L, blocked_page_html(pwd));
  pushstring(L, blocked_page_uri);
  return 2;
}

// Callback body of a started load: waits for the page.
// Loaded as asked: [..] -> [.., text, uri]; failed: [..] -> [.., nil, text .. link, uri].
int push_submitted_page(const KoL::RefType& context, const KoL::PageHandle& pending, lua_State* L) {
  const std::shared_ptr<const KoL::PageResult> loaded = pending.await_shared_page();
  const KoL::PageResult& page = *loaded;
  ensure_stack(L, 3);
  if (is_failed_page(page)) {
    pushnil(L);
    std::string text = page.body;
    text += troubleshooting_link;
    pushbytestring(L, text);
    pushstring(L, page.uri.text());
    return 3;
  }
  lua_log_mark(context, "< async_submit_page_func result " + page.uri.text());
  pushbytestring(L, page.body);
  pushstring(L, page.uri.text());
  return 2;
}

} // namespace

std::string blocked_page_html(const std::string& pwd) {
  return "<html><body><tt style=\"color: darkorange\">Page loading blocked.</tt><br><br>"
         "<a href=\"/custom-clear-lua-script-cache?pwd=" +
         pwd + "\" style=\"color: green\">Reset</a></body></html>";
}

void mark_failed_page(KoL::PageResult& page) {
  if (!is_failed_page(page)) page.headers.emplace_back(std::string(failed_page_header), "1");
}

bool is_failed_page(const KoL::PageResult& page) {
  return std::any_of(page.headers.begin(), page.headers.end(),
                     [](const auto& header) { return header.first == failed_page_header; });
}

int quillanecore_async_submit_page(const KoL::RefType& context, lua_State* L) {
  lua_log_mark(context, "> async_submit_page_func");
  const KoL::FlagRef& blocked = KoL::ref_lua_blocked(context);
  if (blocked && blocked->load()) {
    // Nothing is read, checked or requested.
    guard_host_function(
        L, [context](lua_State* S) { return push_blocked_page(context, S); },
        std::string(submit_callback_label)); // [..] -> [.., callback]
    return 1;
  }
  if (gettop(L) < 2) throw_lua_error("Not enough parameters to async_submit_page");
  const std::string method = check_param<std::string>(L, 1);
  const std::string url = check_param<std::string>(L, 2);
  const std::optional<ParamList> params = read_request_params(L, 3);
  KoL::PageHandle pending = submit_page_request(context, method, url, params);
  lua_log_mark(context, "< async_submit_page_func requested");
  // The callback is wrapped and copied on its way into Lua: it holds the context shared.
  guard_host_function(
      L,
      [context = std::make_shared<const KoL::RefType>(context), pending = std::move(pending)](lua_State* S) {
        return push_submitted_page(*context, pending, S);
      },
      std::string(submit_callback_label)); // [..] -> [.., callback]
  return 1;
}

void register_quillanecore_async_submit_page(lua_State* L, const KoL::RefType& context) {
  register_raw_function(L, context, "quillanecore_async_submit_page", quillanecore_async_submit_page);
}

} // namespace Scripting
