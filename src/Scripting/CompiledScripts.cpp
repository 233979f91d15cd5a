// Compiled script chunks: reading a script file with its stamp, the stamp check, and the
// text compile, dump and dump load of a chunk.
#include "Scripting/CompiledScripts.hpp"

#include "KoL/QuillaneException.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

namespace Scripting {

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

std::int64_t nanoseconds(const timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
                   nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::int64_t wall_clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// lua_dump's writer: appends to the std::string given as `data`; a failure to grow it stops
// the dump (nonzero) instead of leaving through Lua's frames.
int append_bytes(lua_State*, const void* bytes, std::size_t size, void* data) noexcept {
  try {
    static_cast<std::string*>(data)->append(static_cast<const char*>(bytes), size);
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

} // namespace

ScriptFile read_script_file(const std::string& path) {
  auto fail = [&path](const std::string& why) {
    return KoL::QuillaneException::internal("cannot read script " + path + ": " + why);
  };
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw fail(std::strerror(errno));
  // The stamp of the file as opened, taken before its bytes: a write meanwhile changes the
  // stamp, so the text read is never kept under a stamp newer than itself.
  struct stat st {};
  if (::fstat(fileno(file.get()), &st) != 0) throw fail(std::strerror(errno));
  ScriptFile read{std::string(), stamp_of(st)};
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    read.text.append(buffer, n);
    if (read.text.size() > max_script_size)
      throw fail("larger than " + std::to_string(max_script_size) + " bytes");
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get()) != 0) throw fail(std::strerror(errno));
  return read;
}

int compile_text(lua_State* L, const std::string& text) { return loadstring(L, text); }

int load_dump(lua_State* L, const std::string& chunk, const std::string& name) {
  // luaL_loadbuffer is protected inside, like luaL_loadstring.
  return luaL_loadbuffer(L, chunk.data(), chunk.size(), name.c_str());
}

std::optional<std::string> dump_chunk(lua_State* L) {
  // lua_dump allocates nothing in Lua: it only walks the function and calls the writer.
  std::string bytes;
  if (lua_dump(L, append_bytes, &bytes) != 0) return std::nullopt;
  return bytes;
}

CompiledScripts::CompiledScripts(std::chrono::nanoseconds settle_time, std::chrono::nanoseconds stamp_tick)
    : settle_ns_(settle_time.count()), tick_ns_(stamp_tick.count()) {}

FileStamp CompiledScripts::coarse(FileStamp stamp) const noexcept {
  if (tick_ns_ > 0) {
    stamp.modified_ns -= stamp.modified_ns % tick_ns_;
    stamp.changed_ns -= stamp.changed_ns % tick_ns_;
  }
  return stamp;
}

ScriptSource CompiledScripts::source(const std::string& path) {
  const std::int64_t now = wall_clock_ns();
  if (std::shared_ptr<const Entry> entry = find(path)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && coarse(stamp_of(st)) == entry->stamp) {
      if (settled(*entry)) return ScriptSource{entry->chunk, std::nullopt, now};
      ScriptFile file = read(path);
      if (file.stamp != entry->stamp || file.text != entry->text)
        return ScriptSource{nullptr, std::move(file), now};
      // The text is still the one compiled: from now on the stamp may be enough.
      keep(path, std::make_shared<const Entry>(Entry{entry->stamp, std::move(file.text), entry->chunk, now}));
      return ScriptSource{entry->chunk, std::nullopt, now};
    }
    forget(path, entry);
  }
  return ScriptSource{nullptr, read(path), now};
}

int CompiledScripts::load(lua_State* L, const std::string& path, const ScriptSource& source) {
  if (source.chunk) return load_dump(L, *source.chunk, path);
  ++compiles_;
  const ScriptFile& file = *source.file;
  const int status = compile_text(L, file.text); // [..] -> [.., chunk or message]
  if (status != 0) return status;
  if (std::optional<std::string> dumped = dump_chunk(L))
    keep(path, std::make_shared<const Entry>(Entry{file.stamp, file.text,
                                                   std::make_shared<const std::string>(std::move(*dumped)),
                                                   source.read_at_ns}));
  return status;
}

std::shared_ptr<const CompiledScripts::Entry> CompiledScripts::find(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(path);
  return found == entries_.end() ? nullptr : found->second;
}

void CompiledScripts::keep(const std::string& path, std::shared_ptr<const Entry> entry) {
  std::shared_ptr<const Entry> replaced; // released outside the lock
  std::lock_guard lock(mutex_);
  std::shared_ptr<const Entry>& slot = entries_[path];
  replaced = std::exchange(slot, std::move(entry));
}

void CompiledScripts::forget(const std::string& path, const std::shared_ptr<const Entry>& entry) {
  std::shared_ptr<const Entry> dropped; // released outside the lock
  std::lock_guard lock(mutex_);
  auto found = entries_.find(path);
  // Another thread may have kept a newer entry meanwhile; that one stays.
  if (found == entries_.end() || found->second != entry) return;
  dropped = std::move(found->second);
  entries_.erase(found);
}

ScriptFile CompiledScripts::read(const std::string& path) {
  ++reads_;
  ScriptFile file = read_script_file(path);
  file.stamp = coarse(file.stamp);
  return file;
}

bool CompiledScripts::settled(const Entry& entry) const noexcept {
  const std::int64_t last_change = std::max(entry.stamp.modified_ns, entry.stamp.changed_ns);
  return last_change <= entry.confirmed_ns - settle_ns_;
}

std::shared_ptr<CompiledScripts> compiled_scripts_of(const KoL::RefType& context) {
  const KoL::SharedCellRef<KoL::ScriptCache>& cell = context.otherstuff.sessiondata.lua_script_cache;
  if (!cell) return nullptr;
  return cell->update([](KoL::ScriptCache& cache) {
    if (!cache.compiled) cache.compiled = std::make_shared<CompiledScripts>();
    return cache.compiled;
  });
}

} // namespace Scripting
