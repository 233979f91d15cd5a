// The per-session cache of script instances and the one path of every script call.
//
// run_lua_code obtains the instance of a (script path, ScriptKind) pair through
// get_lua_instance, passes the script one input table, calls the function the script's
// chunk returned, and answers the script's results or a script error.
//
// Cache: the session's `lua_script_cache` maps the key to a one-slot mailbox holding the
// instance. Producer and consumer of a mailbox are the script calls themselves: a call takes
// the instance (the mailbox is empty while it runs) and puts it back when it ends, on every
// path, so one instance serves one thread at a time while calls into other instances run in
// parallel. The wait for a busy instance is bounded (ScriptHost::instance_wait).
// The map is replaced as a whole by the resets (an empty map); an instance dropped that way
// is closed by whichever call puts it back last, once no call holds it. New entries are
// added by one update of the current map, so entries other threads added meanwhile stay.
//
// The cache is used when the context's state may be read or the kind is WHENEVER; otherwise
// each call sets up a fresh instance and closes it afterwards.
//
// Stack invariant: between calls an instance holds only the traceback handler at index 1;
// a call that finds more reports "ERROR: Lua top is " and removes the extra values.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "Scripting/ScriptInstance.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Scripting {

// What every script call needs besides its own arguments. Made once by the caller (the
// request road, bot mode) and passed to the runners.
struct ScriptHost {
  // Defines the host functions of a kind in each new instance.
  HostRegistration register_host_functions;
  // Longest wait for a cached instance that another call holds; then the call fails.
  std::chrono::milliseconds instance_wait = std::chrono::minutes(10);
};

// One entry per value the script function returned, in order: the bytes of a string (a
// number counts as its text), or absent for any other value.
using ScriptResults = std::vector<std::optional<std::string>>;

// Named inputs of a call: (name, value) texts set in the input table in this order.
using NamedInputs = std::vector<std::pair<std::string, std::string>>;

// Pushes the single argument of a call: [..] -> [.., input table].
using InputPusher = std::function<void(lua_State*)>;

// The action run on the instance of a call.
using InstanceAction = std::function<ScriptOutcome<ScriptResults>(LuaInstance&)>;

// Runs `action` on the cached or a fresh instance of (path, kind); answers the action's
// result, or the setup's script error (nothing cached then). Timed section
// "setup lua instance: " + path + "|" + kind name around a setup, "close lua" around closing
// a fresh instance. Failures of the action pass on, after the instance was put back (cached)
// or closed (fresh). A cached instance still busy after host.instance_wait raises
// InternalError.
ScriptOutcome<ScriptResults> get_lua_instance(const ScriptHost& host, KoL::ScriptKind kind,
                                              const std::string& path, const KoL::RefType& context,
                                              const InstanceAction& action);

// One script call (see above). Timed sections "prepare for lua code", "run lua code: " +
// path, "retrieving results". A script failure answers ("error running code (" + path +
// "):" + LF + message, traceback) after the console lines "lua-call error!",
// "lua-call error, top = N", "lua-call error: " + message, "call-traceback: " + traceback.
// An error value that is not a string or number raises UserError (the instance stays
// usable).
ScriptOutcome<ScriptResults> run_lua_code(const ScriptHost& host, KoL::ScriptKind kind,
                                          const std::string& path, const KoL::RefType& context,
                                          const InputPusher& push_inputs);

// [..] -> [.., t]: the input table, built under protection. Fields in order: the named
// pairs, "text" (the bytes as given), "raw_input_params" (the parameter list in the text
// notation, "[]" when empty).
void set_script_inputs(const NamedInputs& named, const std::string& text,
                       const std::vector<std::pair<std::string, std::string>>& params, lua_State* L);

} // namespace Scripting
