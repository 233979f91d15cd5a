// Compiled script chunks kept between instance setups, so that setting up an instance of a
// script that has not changed neither reads nor compiles it again.
//
// An entry per script path holds the file's stamp (device, inode, size, modification and
// change times), the text as read, and Lua's dump of the chunk compiled from that text. A
// setup loads the dump when the file's stamp is unchanged. File times advance in coarse
// ticks, so a rewrite within the tick of the previous one can leave the stamp as it was:
// while the file's change time is too close to the last read that confirmed the entry
// (`settle_time`), the file is read again and its text compared, and only the compile is
// saved. Anything else (a new stamp, an unreadable file, a failed compile) goes the plain
// way: read the file, compile the text.
//
// Bytecode is only ever loaded from a dump made here of a chunk that compiled from a
// file's text; a script file's own bytes are always compiled as text, the way Lua's
// loadstring reads them (up to the first zero byte), so a precompiled chunk in a script file
// is refused as before. Chunk names are those of the text compile, so error messages and
// tracebacks read the same whichever way the chunk was loaded.
//
// One store per session script cache (KoL::ScriptCache::compiled): replacing the cache (the
// reset page, a reload of the character state) drops its store too. Every thread that sets
// up instances of the session uses it: the map is guarded by a mutex and holds immutable
// entries handed out as shared_ptr snapshots; no file is read and nothing is compiled under
// the lock. Two threads that miss the same entry both compile; the last one keeps its entry.
#pragma once

#include "KoL/UtilTypes.hpp"
#include "Scripting/LuaModded.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Scripting {

// Largest script file read (bytes); a larger file is refused with InternalError.
inline constexpr std::size_t max_script_size = 64u * 1024u * 1024u;

// What identifies one version of a file without reading it.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A script file as read: its bytes and the stamp of the file they were read from.
struct ScriptFile {
  std::string text;
  FileStamp stamp;
};

// Reads the whole script; InternalError "cannot read script " + path + ": " + reason when it
// is missing, unreadable or larger than max_script_size.
ScriptFile read_script_file(const std::string& path);

// A script ready to load into a state: the kept dump of its chunk, or the text to compile.
struct ScriptSource {
  std::shared_ptr<const std::string> chunk; // set when the kept chunk applies
  std::optional<ScriptFile> file;           // set otherwise: the file as just read
  std::int64_t read_at_ns = 0;              // wall clock just before the file was read
};

class CompiledScripts {
public:
  // `stamp_tick` coarsens the file times of every stamp to that tick, as a file system with
  // coarse times (one second on some) gives them; zero keeps them as the file system gives.
  explicit CompiledScripts(std::chrono::nanoseconds settle_time = std::chrono::seconds(2),
                           std::chrono::nanoseconds stamp_tick = std::chrono::nanoseconds(0));
  CompiledScripts(const CompiledScripts&) = delete;
  CompiledScripts& operator=(const CompiledScripts&) = delete;

  // The script at `path` (see above); raises read_script_file's InternalError.
  ScriptSource source(const std::string& path);

  // [..] -> [.., chunk] (status 0) or [.., message] (Lua's status): loads `source` (from
  // source()) and, when its text compiled, keeps the chunk for later setups.
  int load(lua_State* L, const std::string& path, const ScriptSource& source);

  // How often a script was read from its file and compiled from text (for tests).
  std::size_t reads() const noexcept { return reads_.load(); }
  std::size_t compiles() const noexcept { return compiles_.load(); }

private:
  struct Entry {
    FileStamp stamp;
    std::string text;
    std::shared_ptr<const std::string> chunk;
    std::int64_t confirmed_ns; // wall clock before the read that last showed the file's text
  };

  std::shared_ptr<const Entry> find(const std::string& path);
  void keep(const std::string& path, std::shared_ptr<const Entry> entry);
  void forget(const std::string& path, const std::shared_ptr<const Entry>& entry);
  ScriptFile read(const std::string& path);
  bool settled(const Entry& entry) const noexcept;
  FileStamp coarse(FileStamp stamp) const noexcept;

  // Constant after construction.
  const std::int64_t settle_ns_;
  const std::int64_t tick_ns_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;

  // Atomic counters.
  std::atomic<std::size_t> reads_{0};
  std::atomic<std::size_t> compiles_{0};
};

// The compiled-chunk store of the context's session script cache, made on first use; null
// when the context has no session cache.
std::shared_ptr<CompiledScripts> compiled_scripts_of(const KoL::RefType& context);

// [..] -> [.., chunk] or [.., message]: compiles `text` as the script loader always has (up
// to the first zero byte; the text is also the chunk's name).
int compile_text(lua_State* L, const std::string& text);

// [..] -> [.., chunk] or [.., message]: loads a chunk dumped by this program.
int load_dump(lua_State* L, const std::string& chunk, const std::string& name);

// The dump of the chunk on the stack top (left there), or absent when it cannot be made.
std::optional<std::string> dump_chunk(lua_State* L);

} // namespace Scripting
