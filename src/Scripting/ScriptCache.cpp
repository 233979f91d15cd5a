// The script instance cache and script calls: choosing the instance, lending it for one
// call, and the call itself (prepare, run, retrieve).
//
// Nothing here holds a lock while Lua runs: the map's cell is locked only to look a key up
// or to add an entry, and the instance's mailbox only while the instance is taken or put.
// Every Lua operation outside the script's own pcall is either protected (globals, the input
// table) or cannot allocate (type tests, reading strings and numbers, settop).
#include "Scripting/ScriptCache.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "Scripting/Guard.hpp"
#include "charstate/Logging.hpp"

#include <exception>
#include <memory>

namespace Scripting {

namespace {

using Made = ScriptOutcome<std::unique_ptr<LuaInstance>>;

std::string key_text(const std::string& path, KoL::ScriptKind kind) {
  return path + "|" + std::string(KoL::script_kind_text(kind));
}

Made timed_setup(const ScriptHost& host, KoL::ScriptKind kind, const std::string& path,
                 const KoL::RefType& context) {
  return CharState::log_timed_action(context, "setup lua instance: " + key_text(path, kind), [&] {
    return setup_lua_instance(host.register_host_functions, kind, path, context);
  });
}

// Gives the lent instance back to its mailbox when the call ends, on every path. The
// mailbox was emptied by our take, so the put never waits. If the mailbox has meanwhile left
// the map, the instance is closed when the last holder of the mailbox lets it go.
class LentInstance {
public:
  LentInstance(std::shared_ptr<KoL::LuaInstanceBox> box, KoL::LuaInstanceRef instance)
      : box_(std::move(box)), instance_(std::move(instance)) {}
  ~LentInstance() { box_->try_put(std::move(instance_)); }
  LentInstance(const LentInstance&) = delete;
  LentInstance& operator=(const LentInstance&) = delete;
  LuaInstance& instance() const { return *instance_; }

private:
  std::shared_ptr<KoL::LuaInstanceBox> box_;
  KoL::LuaInstanceRef instance_;
};

ScriptOutcome<ScriptResults> run_lent(const ScriptHost& host, std::shared_ptr<KoL::LuaInstanceBox> box,
                                      const std::string& path, KoL::ScriptKind kind,
                                      const InstanceAction& action) {
  std::optional<KoL::LuaInstanceRef> taken = box->take_for(host.instance_wait);
  if (!taken || !*taken)
    throw KoL::QuillaneException::internal("Lua instance " + key_text(path, kind) + " still busy after " +
                                           std::to_string(host.instance_wait.count()) + " ms");
  LentInstance lent(std::move(box), std::move(*taken));
  return action(lent.instance());
}

ScriptOutcome<ScriptResults> run_cached(const ScriptHost& host, KoL::ScriptKind kind, const std::string& path,
                                        const KoL::RefType& context, const InstanceAction& action) {
  const KoL::SharedCellRef<KoL::ScriptCache>& cache = context.otherstuff.sessiondata.lua_script_cache;
  const KoL::ScriptCacheKey key{path, kind};
  std::shared_ptr<KoL::LuaInstanceBox> box = cache->update([&](KoL::ScriptCache& map) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : found->second;
  });
  if (!box) {
    Made made = timed_setup(host, kind, path, context);
    if (auto* failure = std::get_if<ScriptError>(&made)) return std::move(*failure);
    auto mine = std::make_shared<KoL::LuaInstanceBox>(KoL::LuaInstanceRef(std::move(std::get<0>(made))));
    box = cache->update([&](KoL::ScriptCache& map) { return map.try_emplace(key, mine).first->second; });
    // When another thread added the key meanwhile, `mine` is the last holder of the instance
    // just made: it is closed here, outside the map's lock, and the entry found is used.
  }
  return run_lent(host, std::move(box), path, kind, action);
}

// Closes a fresh instance inside its timed section. A failure of the log itself is
// reported; the instance is closed either way.
void close_fresh(std::unique_ptr<LuaInstance>& instance, const KoL::RefType& context) noexcept {
  try {
    CharState::log_timed_action(context, "close lua", [&] { instance.reset(); });
  } catch (...) {
    KoL::console_line("WARNING: close lua: " + KoL::exception_text(std::current_exception()));
  }
  instance.reset();
}

ScriptOutcome<ScriptResults> run_fresh(const ScriptHost& host, KoL::ScriptKind kind, const std::string& path,
                                       const KoL::RefType& context, const InstanceAction& action) {
  Made made = timed_setup(host, kind, path, context);
  if (auto* failure = std::get_if<ScriptError>(&made)) return std::move(*failure);
  std::unique_ptr<LuaInstance> instance = std::move(std::get<0>(made));
  // Closed right after its call, on this thread, so that its "close lua" section sits
  // inside the request that used it.
  std::optional<ScriptOutcome<ScriptResults>> result;
  try {
    result.emplace(action(*instance));
  } catch (...) {
    close_fresh(instance, context); // the failure itself is raised again unchanged
    throw;
  }
  close_fresh(instance, context);
  return std::move(*result);
}

// Removes everything above the handler (after a failure part-way through a call).
void trim_to_handler(lua_State* L) {
  if (gettop(L) > 1) lua_settop(L, 1);
}

ScriptOutcome<ScriptResults> collect_results(lua_State* L) {
  const int n = gettop(L);
  ScriptResults results;
  for (int i = 2; i <= n; ++i) results.push_back(peek_bytes(L, i));
  trim_to_handler(L);
  return results;
}

ScriptOutcome<ScriptResults> call_failure(lua_State* L, int status, const std::string& path) {
  KoL::console_line("lua-call error!");
  KoL::console_line("lua-call error, top = " + std::to_string(gettop(L)));
  const std::string message = read_text(L, -1);
  KoL::console_line("lua-call error: " + message);
  const std::string traceback = stored_traceback(L, status);
  KoL::console_line("call-traceback: " + traceback);
  trim_to_handler(L);
  return ScriptError{"error running code (" + path + "):\n" + message, traceback};
}

ScriptOutcome<ScriptResults> call_instance(lua_State* L, const std::string& path, const KoL::RefType& context,
                                           const InputPusher& push_inputs) {
  try {
    CharState::log_timed_action(context, "prepare for lua code", [&] {
      const int top = gettop(L);
      if (top > 1) {
        KoL::console_line("ERROR: Lua top is " + std::to_string(top));
        pop(L, top - 1);
      }
      getfield(L, stored_function_global); // [h] -> [h, f]
      push_inputs(L);                      // [h, f] -> [h, f, input]
    });
    // [h, f, input] -> [h, results...] or [h, message]
    const int status = CharState::log_timed_action(context, "run lua code: " + path,
                                                   [&] { return pcall(L, 1, multret, 1); });
    return CharState::log_timed_action(context, "retrieving results", [&] {
      return status == 0 ? collect_results(L) : call_failure(L, status, path);
    });
  } catch (const std::exception&) {
    // Only the program's failures arrive here (every Lua error is caught by a pcall or a
    // protected step); the instance goes back with a clean stack.
    trim_to_handler(L);
    throw;
  }
}

} // namespace

ScriptOutcome<ScriptResults> get_lua_instance(const ScriptHost& host, KoL::ScriptKind kind,
                                              const std::string& path, const KoL::RefType& context,
                                              const InstanceAction& action) {
  const bool cacheable = KoL::state_is_valid(context) || kind == KoL::ScriptKind::WHENEVER;
  // A context without a session (no cache cell) can only use fresh instances.
  if (cacheable && context.otherstuff.sessiondata.lua_script_cache)
    return run_cached(host, kind, path, context, action);
  return run_fresh(host, kind, path, context, action);
}

ScriptOutcome<ScriptResults> run_lua_code(const ScriptHost& host, KoL::ScriptKind kind,
                                          const std::string& path, const KoL::RefType& context,
                                          const InputPusher& push_inputs) {
  return get_lua_instance(host, kind, path, context, [&](LuaInstance& instance) {
    return call_instance(instance.state(), path, context, push_inputs);
  });
}

void set_script_inputs(const NamedInputs& named, const std::string& text,
                       const std::vector<std::pair<std::string, std::string>>& params, lua_State* L) {
  const std::string notation = KoL::to_notation(params);
  protected_push(L, [&](lua_State* S) {
    newtable(S, static_cast<int>(named.size()) + 2);        // [..] -> [.., t]
    set_table_pairs<std::string, std::string>(S, named);    // t[name] = value, in order
    pushstring(S, "text");                                  // [.., t, "text"]
    pushbytestring(S, text);                                // [.., t, "text", bytes]
    settable(S, -3);                                        // [.., t]
    pushstring(S, "raw_input_params");                      // [.., t, "raw_input_params"]
    pushstring(S, notation);                                // [.., t, "raw_input_params", n]
    settable(S, -3);                                        // [.., t]
  });
}

} // namespace Scripting
