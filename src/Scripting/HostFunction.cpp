// Host-function userdata: the handle store, the metatable and its two C entries.
//
// The handle store is shared by every state in the process and guarded by one mutex: "__gc"
// may run on whichever thread is using a state, and different states run on different
// threads at once. Ids are never reused, so a stale id can only miss.
#include "Scripting/HostFunction.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Scripting {

namespace {

using HandleId = std::uint64_t;
constexpr const char* metatable_name = "VestralImportedFunction";
// Registry key (light userdata) under which the metatable is also kept for raw lookup.
const char metatable_key = 0;

class HandleStore {
public:
  HandleId add(std::shared_ptr<const RawHostFunction> function) {
    HandleId id = next_.fetch_add(1) + 1;
    std::lock_guard lock(mutex_);
    functions_.emplace(id, std::move(function));
    return id;
  }
  std::shared_ptr<const RawHostFunction> find(HandleId id) {
    std::lock_guard lock(mutex_);
    auto it = functions_.find(id);
    return it == functions_.end() ? nullptr : it->second;
  }
  void release(HandleId id) {
    std::shared_ptr<const RawHostFunction> dropped; // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = functions_.find(id);
    if (it == functions_.end()) return;
    dropped = std::move(it->second);
    functions_.erase(it);
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return functions_.size();
  }

private:
  std::atomic<HandleId> next_{0};
  std::mutex mutex_;                                                          // guards functions_
  std::unordered_map<HandleId, std::shared_ptr<const RawHostFunction>> functions_;
};

HandleStore& store() {
  static HandleStore instance;
  return instance;
}

// The handle block of the host-function userdata at `index`, or null when the value there
// is anything else (a table, a foreign userdata, one whose metatable was swapped).
HandleId* handle_block(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA) return nullptr;
  if (lua_objlen(L, index) != sizeof(HandleId)) return nullptr;
  if (lua_getmetatable(L, index) == 0) return nullptr;          // [..] -> [.., mt]
  lua_pushlightuserdata(L, const_cast<char*>(&metatable_key)); // [.., mt, key]
  lua_rawget(L, LUA_REGISTRYINDEX);                             // [.., mt, ours]
  bool ours = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return ours ? static_cast<HandleId*>(lua_touserdata(L, index)) : nullptr;
}

// [..] -> [.., mt]: the state's host-function metatable, made by the first push.
void push_metatable(lua_State* L) {
  if (luaL_newmetatable(L, metatable_name) != 0) { // [.., mt]
    lua_pushcclosure(L, hsmethod__gc, 0);
    lua_setfield(L, -2, "__gc");
    lua_pushcclosure(L, hsmethod__call_checked, 0);
    lua_setfield(L, -2, "__call");
    lua_pushlightuserdata(L, const_cast<char*>(&metatable_key));
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
}

// [..] -> [.., userdata] for `function`, with the metatable at the absolute index `mt`; runs
// under protection. The handle is made last: until then the block holds 0, which "__gc"
// skips, so a Lua error on the way (out of memory) leaves no handle behind, and a failure to
// make the handle leaves a userdata that releases nothing.
void push_userdata(lua_State* L, int mt, std::shared_ptr<const RawHostFunction> function) {
  void* block = lua_newuserdata(L, sizeof(HandleId)); // [.., ud]
  const HandleId none = 0;
  std::memcpy(block, &none, sizeof none);
  lua_pushvalue(L, mt);    // [.., ud, mt]
  lua_setmetatable(L, -2); // [.., ud]
  const HandleId id = store().add(std::move(function));
  std::memcpy(block, &id, sizeof id);
}

} // namespace

void push_host_function(lua_State* L, RawHostFunction function) {
  auto shared = std::make_shared<const RawHostFunction>(std::move(function));
  protected_push(L, [&shared](lua_State* S) {
    push_metatable(S);                            // [mt]
    push_userdata(S, lua_gettop(S), std::move(shared)); // [mt, ud]
    lua_remove(S, -2);                            // [ud]
  });
}

void define_host_globals(lua_State* L, const std::shared_ptr<const void>& owner,
                         std::span<const HostGlobal> globals) {
  protected_run(L, [&](lua_State* S) {
    push_metatable(S); // [.., mt]
    const int mt = lua_gettop(S);
    for (const HostGlobal& global : globals) {
      push_userdata(S, mt, std::shared_ptr<const RawHostFunction>(owner, &global.function)); // [.., mt, ud]
      lua_setfield(S, LUA_GLOBALSINDEX, global.name);                                       // [.., mt]
    }
  });
}

int hsmethod__call(lua_State* L) {
  HandleId* block = handle_block(L, 1);
  if (block == nullptr) {
    pushstring(L, "host function called on a value that is not a host function");
    return -1;
  }
  // The copy keeps the object alive for the whole call, whatever happens to the handle.
  std::shared_ptr<const RawHostFunction> function = store().find(*block);
  if (!function) {
    pushstring(L, "host function called after it was released");
    return -1;
  }
  lua_remove(L, 1);
  int count = 0;
  try {
    count = (*function)(L);
  } catch (const std::exception& failure) {
    // Raw functions are guarded; this only keeps a stray failure out of Lua's C frames.
    pushstring(L, KoL::exception_text(failure));
    return -1;
  }
  if (count > lua_gettop(L)) {
    pushstring(L, "host function answered more results than it pushed");
    return -1;
  }
  return count;
}

int hsmethod__call_checked(lua_State* L) {
  int count = hsmethod__call(L); // no C++ object of ours is alive past this line
  if (count < 0) return lua_error(L);
  return count;
}

int hsmethod__gc(lua_State* L) {
  HandleId* block = handle_block(L, 1);
  if (block == nullptr || *block == 0) return 0;
  HandleId id = *block;
  *block = 0; // a second "__gc" (by hand, then by the collector) finds nothing to release
  store().release(id);
  return 0;
}

std::size_t live_host_function_handles() { return store().size(); }

int import_arg_error(lua_State* L, int index, const std::string& message) {
  // The text luaL_argerror makes from inside a protected call, where the function's name
  // is unknown.
  pushstring(L, "bad argument #" + std::to_string(index) + " to '?' (" + message + ")");
  return -1;
}

} // namespace Scripting
