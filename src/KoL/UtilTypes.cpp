// Script-kind texts, the cell constructors, the append-only text log file, the secret key,
// and the composed accessors of the request-context records.
#include "KoL/UtilTypes.hpp"

#include "KoL/QuillaneException.hpp"

#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <unistd.h>

namespace KoL {

std::string_view script_kind_text(ScriptKind kind) {
  // Indexed by the enumerator's position, so the entries must stay in the declaration order of
  // ScriptKind: PRINTER is 2 and picks the third text. A value outside the enum makes `at` throw
  // std::out_of_range.
  static constexpr std::array<std::string_view, 7> names = {
      "WHENEVER", "PROCESS", "PRINTER", "AUTOMATE", "INTERCEPT", "BOTSCRIPT", "BROWSERREQUEST"};
  return names.at(static_cast<size_t>(kind));
}

FlagRef make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }
CounterRef make_counter(int64_t value) { return std::make_shared<std::atomic<int64_t>>(value); }
TimeRef make_time_ref(TimePoint value) { return std::make_shared<std::atomic<TimePoint>>(value); }

AppendFile::AppendFile(const std::string& path) : path_(path), file_(std::fopen(path.c_str(), "a")) {
  if (file_ == nullptr) {
    throw std::system_error(errno, std::generic_category(), "open " + path);
  }
  // Must precede any other operation on the stream. The null buffer leaves the allocation to the C
  // library.
  std::setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
}

AppendFile::~AppendFile() { std::fclose(file_); }

void AppendFile::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  put_locked(line);
  // Written under the same lock as the text, so another thread's output cannot land between a line
  // and its line feed.
  put_locked("\n");
  // A line-buffered stream may already have tried (and failed) to write at the line feed,
  // so the error flag, not only fflush's answer, tells.
  if (std::fflush(file_) != 0 || std::ferror(file_)) fail_locked();
}

void AppendFile::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  put_locked(text);
}

void AppendFile::write_block(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The loop below writes to the descriptor and bypasses the stream's buffer, so text left there
  // by `write` has to go out first or it would land after this block.
  if (std::fflush(file_) != 0 || std::ferror(file_)) fail_locked();
  const int fd = fileno(file_);
  // One call may take only part of the text: if 6 of 10 bytes are written, the next round sends
  // the remaining 4. A failure midway leaves the earlier part in the file.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands in for it.
      const int error = n < 0 ? errno : EIO;
      throw std::system_error(error, std::generic_category(), "write " + path_);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// A lost log line must surface as a failure on the writing thread (a full disk, say),
// where the log queue reports it, instead of vanishing.
void AppendFile::put_locked(std::string_view text) {
  // The caller holds `mutex_`. Empty text passes, since 0 bytes written equals the size.
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail_locked();
}

void AppendFile::fail_locked() {
  const int error = errno;
  // The error flag is sticky: left set, it would make each later `write_line` and `write_block`
  // throw for this old failure.
  std::clearerr(file_);
  throw std::system_error(error, std::generic_category(), "write " + path_);
}

std::string make_secret_key() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw QuillaneException::internal("no strong random bytes for the secret key");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    // High half first, so 0x3f gives "3f" and 16 bytes fill the reserved 32 characters.
    out += hex[b >> 4];
    out += hex[b & 0x0f];
  }
  return out;
}

// The accessors returning references point into `ref` itself, so the result must not outlive that
// record.
const CounterRef& ref_timing_depth(const RefType& ref) { return ref.globalstuff.timing_depth; }
const FlagRef& ref_lua_blocked(const RefType& ref) { return ref.globalstuff.lua_blocked; }
void ref_chatlogdb_submit(const RefType& ref, DbAction action) {
  ref.globalstuff.chatlogdb_submit(std::move(action));
}
const ConnectionType& ref_connection(const RefType& ref) { return ref.otherstuff.connection; }
const SessionDataType& ref_sessiondata(const RefType& ref) { return ref.otherstuff.sessiondata; }
void ref_logdb_submit(const RefType& ref, DbAction action) {
  ref_sessiondata(ref).logdb_submit(ref, std::move(action));
}
void ref_statedb_submit(const RefType& ref, DbAction action) {
  ref_sessiondata(ref).statedb_submit(ref, std::move(action));
}
const ProcessPageFn& ref_processpage(const RefType& ref) { return ref.processingstuff.processpage; }
const GetPageFn& ref_getpage(const RefType& ref) { return ref.processingstuff.getpage; }
JsonRef ref_statusfunc(const RefType& ref) { return ref.processingstuff.statusfunc(ref); }
const LogChannelRef& ref_logchan(const RefType& ref) { return ref.logstuff.logchan; }

const SharedCellRef<std::shared_ptr<CharState::LoadedState>>& get_state_holder(const RefType& ref) {
  // The flag belongs to this context, not to the cell: passing the check does not promise that the
  // cell holds a non-null state.
  if (!ref.state_valid) throw QuillaneException::internal("Invalid state while trying to read");
  return ref_sessiondata(ref).state_holder;
}

} // namespace KoL
