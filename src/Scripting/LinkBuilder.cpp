// The link builder behind the script function raw_make_href.
#include "Scripting/LinkBuilder.hpp"

#include "KoL/Uri.hpp"
#include "KoL/ValueNotation.hpp"
#include "Scripting/ArgChecks.hpp"
#include "Scripting/ScriptInstance.hpp"
#include "Scripting/ScriptPageRequests.hpp"

namespace Scripting {

std::string make_href(const std::string& url, const std::optional<ParamList>& params) {
  // 1. The address must be a URI reference with an absolute path and no query.
  const std::optional<KoL::Uri> reference = KoL::Uri::try_parse(url);
  if (!reference) throw_lua_error("make_href error: unknown url " + KoL::to_notation(url));
  if (!reference->path().starts_with('/') || reference->query())
    throw_lua_error("make_href error: unknown url " + reference->text());
  // 2. Without parameters the reference is the link, fragment and all.
  if (!params) return reference->text();
  // 3. With parameters: its path, "?" and the encoded parameters, brackets escaped.
  const std::string link = query_request_text(reference->path(), *params);
  const std::optional<KoL::Uri> built = KoL::Uri::try_parse(link);
  if (!built) throw_lua_error("make_href error: uri " + KoL::to_notation(link) + " not recognized.");
  return built->text();
}

int raw_make_href(lua_State* L) {
  const std::string url = check_param<std::string>(L, 1);
  const std::optional<ParamList> params = read_request_params(L, 2);
  const std::string link = make_href(url, params);
  pushstring(L, link); // [..] -> [.., link]
  return 1;
}

void register_raw_make_href(lua_State* L, const KoL::RefType& context) {
  register_raw_function(L, context, "raw_make_href",
                        [](const KoL::RefType&, lua_State* S) { return raw_make_href(S); });
}

} // namespace Scripting
