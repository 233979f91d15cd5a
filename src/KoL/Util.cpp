// Runtime helpers: labelled threads, environment and directories, version text, MD5,
// regular expressions over glibc <regex.h>, session ids, URI helpers, the autoload list,
// and the database helpers over the SQLite binding.
#include "KoL/Util.hpp"

#include "KoL/FileIO.hpp"
#include "KoL/ThreadPool.hpp"
#include "KoL/ValueNotation.hpp"

#include <openssl/evp.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace KoL {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Labelled threads and runs

void fork_labelled(std::string label, std::function<void()> action) {
  // Both arguments are moved on, so the label and whatever the action captured belong to the pool
  // from here; nothing in the caller's frame is referred to unless the action itself captured a
  // reference.
  ThreadPool::shared().run(std::move(label), std::move(action));
}

// The work sits in the initialiser of a function-local static, which C++ runs once even when
// several threads arrive together: latecomers block until it has finished. A plain flag would let
// a second thread go on to its conversion while the first was still loading.
void load_time_zone_once() {
  static const bool loaded = [] {
    ::tzset();
    return true;
  }();
  (void)loaded;
}

void report_debug_failure(const std::string& label, const std::exception_ptr& failure) {
  console_line("DEBUG: " + label + " exception: " + exception_text(failure));
}

// ---------------------------------------------------------------------------------------
// Environment, directories, version

std::optional<std::string> get_env_setting(const std::string& name) {
  // getenv points into the process environment, which a later change may overwrite, so the text is
  // copied out at once. A null pointer means unset and stays distinct from a variable set to "".
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

struct DirectoryKind {
  std::string_view kind;
  std::string_view directory;
};

// Kinds are compared for equality, so the order of the rows has no effect. Each directory is
// relative to the base and ends in "/": get_file_path appends a file name directly, and
// tighten_database_folders counts on the slash when it climbs.
constexpr std::array<DirectoryKind, 5> directory_kinds = {{
    {"detailed log", "logs/detailed/"},
    {"log", "logs/"},
    {"sqlite3 chatlog", "logs/chat/"},
    {"sqlite3 log", "logs/raw/"},
    {"state", "state/"},
}};

// Creates `dir` when missing: its missing parents with the default mode, `dir` itself with
// `mode`. An existing directory is no error; anything else in the way is.
void create_directory(const fs::path& dir, fs::perms mode) {
  // The error_code overload turns a missing path or a failed lookup into false instead of an
  // exception; if something really is wrong, the creating calls below throw.
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // A single relative component has no parent to create, and the root is its own parent; neither
  // may reach create_directories.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    fs::create_directories(dir.parent_path());
  }
  // create_directory answers false when the directory has appeared since the check above. The mode
  // is then left alone, so only a directory made by this call has its permissions set.
  if (fs::create_directory(dir)) fs::permissions(dir, mode);
}

} // namespace

// Looks the variables up afresh on every call and touches no directory. With neither variable set
// it throws, so callers never get a path relative to the working directory by default.
std::string get_base_directory() {
  std::string base;
  // An empty QUILLANE_DIRECTORY would put everything under "/": treat it as unset.
  if (auto dir = get_env_setting("QUILLANE_DIRECTORY"); dir && !dir->empty()) {
    base = *dir;
  } else if (auto home = get_env_setting("HOME")) {
    base = *home + "/.quillane";
  } else {
    throw fs::filesystem_error("no home directory: neither QUILLANE_DIRECTORY nor HOME is set",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Callers append directly to the result, so it must end in a slash: "/data" becomes "/data/",
  // while "/data/" stays as it is.
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

// The base is created before the kind's own folder because create_directories would otherwise make
// it along the way with the default mode. As the base ends in "/", parent_path() only strips that
// slash: "/b/" gives "/b", not "/". An unknown kind throws before anything is created.
std::string get_directory_path(const std::string& kind) {
  const std::string base = get_base_directory();
  for (const DirectoryKind& entry : directory_kinds) {
    if (entry.kind != kind) continue;
    // The base holds the player's logs and state: private when we create it.
    create_directory(fs::path(base).parent_path(), fs::perms::owner_all);
    const std::string path = base + std::string(entry.directory);
    fs::create_directories(path);
    return path;
  }
  throw QuillaneException::internal("Invalid directory path type: " + kind);
}

bool has_control_byte(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes; the
    // cast keeps UTF-8 names acceptable.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

void check_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      has_control_byte(name)) {
    // Quoted in the value notation: a refused name never puts raw control bytes on the console.
    throw QuillaneException::internal("Invalid file name: " + to_notation(std::string_view(name)));
  }
}

// The name is checked first, so a refused name leaves no directory behind.
std::string get_file_path(const std::string& kind, const std::string& name) {
  check_file_name(name);
  return get_directory_path(kind) + name;
}

std::string quillane_version_number() { return QUILLANE_VERSION_TEXT; }

std::string quillane_version_string() { return "quillane/" + quillane_version_number(); }

// ---------------------------------------------------------------------------------------
// Text helpers

std::string get_md5(std::string_view bytes) {
  // The buffer has room for the largest digest OpenSSL offers; `length` receives the size actually
  // written, and only that many bytes are turned into hex.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    throw QuillaneException::internal("MD5 digest failed");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The high half of the byte comes first: 0xAF gives "a" from 0xAF >> 4 = 10, then "f" from 0xAF
  // & 0x0F = 15.
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

namespace {

// A compiled POSIX pattern, freed on every path.
class CompiledRegex {
public:
  explicit CompiledRegex(const std::string& pattern) {
    // When compilation fails the constructor throws, so the destructor does not run and regfree is
    // never called on a pattern that was not compiled. The error text must therefore be fetched
    // here, before the throw.
    const int rc = regcomp(&regex_, pattern.c_str(), REG_EXTENDED);
    if (rc != 0) {
      std::array<char, 256> message{};
      regerror(rc, &regex_, message.data(), message.size());
      throw QuillaneException::internal("invalid regular expression " + pattern + ": " +
                                        message.data());
    }
  }
  ~CompiledRegex() { regfree(&regex_); }
  // regex_t owns memory behind pointers; a copied object would free it a second time.
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  const regex_t* get() const { return &regex_; }
  size_t groups() const { return regex_.re_nsub; }

private:
  regex_t regex_{};
};

std::vector<std::vector<std::string>> all_matches(const CompiledRegex& regex, const std::string& text) {
  // Slot 0 holds the whole match and slots 1 to re_nsub the capture groups. Slot 0 also carries
  // the search range into regexec, so it has to be set again before each call.
  std::vector<regmatch_t> match(regex.groups() + 1);
  std::vector<std::vector<std::string>> out;
  size_t start = 0;
  // The bound includes text.size() so that a pattern can match empty at the very end. For "(a*)"
  // on "ba": empty at 0, "a" at 1 to 2, empty at 2, then start becomes 3 and the loop ends, giving
  // "", "a", "".
  while (start <= text.size()) {
    // REG_STARTEND: search text[start, size) while "^" still means the start of the whole
    // text, and NUL bytes are ordinary characters.
    match[0].rm_so = static_cast<regoff_t>(start);
    match[0].rm_eo = static_cast<regoff_t>(text.size());
    if (regexec(regex.get(), text.c_str(), match.size(), match.data(), REG_STARTEND) != 0) break;
    std::vector<std::string> groups;
    groups.reserve(regex.groups());
    for (size_t g = 1; g < match.size(); ++g) {
      // An offset of -1 marks a group that took no part. It still gets an entry, so group g is at
      // index g - 1 in every result.
      if (match[g].rm_so < 0) {
        groups.emplace_back();
      } else {
        groups.push_back(text.substr(static_cast<size_t>(match[g].rm_so),
                                     static_cast<size_t>(match[g].rm_eo - match[g].rm_so)));
      }
    }
    out.push_back(std::move(groups));
    const size_t begin = static_cast<size_t>(match[0].rm_so);
    const size_t end = static_cast<size_t>(match[0].rm_eo);
    // An empty match moves on by one byte, so the search always ends.
    start = end > begin ? end : end + 1;
  }
  return out;
}

} // namespace

// Differences are gathered with OR across the full length instead of returning at the first one,
// so an early return or a break in the loop would make the time depend on the contents. Two empty
// texts compare equal.
bool same_token(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

std::vector<std::vector<std::string>> get_regex_matches(const std::string& pattern,
                                                        const std::string& text) {
  return all_matches(CompiledRegex(pattern), text);
}

namespace {

bool session_id_byte(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

} // namespace

// Matched by hand, as "PHPSESSID=([0-9a-z]+)" would match it (leftmost, longest, no
// overlap): it runs several times per request, and the regex cost tens of microseconds.
std::optional<std::string> get_sessid(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  constexpr std::string_view name = "PHPSESSID=";
  const std::string_view text = *cookie;
  std::optional<std::string_view> found;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(name, from);
    if (at == std::string_view::npos) break;
    std::size_t end = at + name.size();
    while (end < text.size() && session_id_byte(text[end])) ++end;
    // A name with no id byte after it does not count as a session id: in "PHPSESSID=;
    // PHPSESSID=ab1" the first is passed over and "ab1" is found.
    if (end == at + name.size()) {
      from = at + 1;
      continue;
    }
    // Two ids are ambiguous even when their texts are the same, so neither is used.
    if (found) return std::nullopt; // more than one session id
    found = text.substr(at + name.size(), end - at - name.size());
    from = end;
  }
  if (!found) return std::nullopt;
  // A request asks for its session's digest several times; the last one is kept per thread.
  thread_local std::string last_id;
  thread_local std::string last_digest;
  // An empty digest means that this thread has computed none yet. The digest is replaced before
  // the id, so if get_md5 throws, the old id and digest still belong together.
  if (last_digest.empty() || *found != last_id) {
    last_digest = get_md5(*found);
    last_id.assign(*found);
  }
  return last_digest;
}

std::optional<std::string> get_ref_sessid(const RefType& ref) {
  return get_sessid(ref_connection(ref).cookie);
}

Uri mkuri(const std::string& text) { return Uri::parse(text); }

namespace {

// Returns -1 for a byte that is not a hex digit, which url_decode_component tests before it uses
// the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// One pass, and decoded bytes are not looked at again: "%2B" gives a plus sign, not a blank, and
// "%2541" gives "%41". "%41" is 4 * 16 + 1 = 65, "A"; a cut-off "%4" at the end fails the length
// test and is copied as it stands.
std::string url_decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

FormParams decode_form(std::string_view text) {
  FormParams out;
  // Without this return, empty text would give one field with an empty name and value instead of
  // no fields.
  if (text.empty()) return out;
  // Sized once: growing by doubling would hold the old and the new array at once.
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1);
  size_t pos = 0;
  // Fields are split before they are decoded, so an escaped "&" or "=" stays data. "a=1&&b=2=3"
  // gives ("a", "1"), ("", "") and ("b", "2=3"): empty fields are kept, and only the first "="
  // separates.
  while (true) {
    size_t amp = text.find('&', pos);
    const std::string_view field =
        text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(url_decode_component(field), std::string());
    } else {
      out.emplace_back(url_decode_component(field.substr(0, eq)),
                       url_decode_component(field.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::optional<FormParams> get_uri_params(const Uri& uri) {
  // A URI ending in a bare "?" has a query, though an empty one, and gives an empty list rather
  // than no value.
  if (!uri.query()) return std::nullopt;
  return decode_form(*uri.query());
}

bool state_is_valid(const RefType& ref) { return ref.state_valid; }

std::vector<std::string> custom_autoload_script_files() {
  std::vector<std::string> out;
  // The path is relative, so the result depends on the process's working directory. Only the name
  // is tested: the match is case-sensitive and a directory called "x.lua" would be listed too.
  for (const fs::directory_entry& entry : fs::directory_iterator("scripts/custom-autoload")) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".lua") == 0) out.push_back(name);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Database helpers

DbValue DbValue::unexpected() {
  DbValue out;
  out.unexpected_ = true;
  return out;
}

const std::optional<std::string>& DbValue::value() const {
  if (unexpected_) throw QuillaneException::internal("Unexpected database contents");
  return value_;
}

namespace {

// Takes the data by value so that the text can be moved into the result. Integers become decimal
// text, which makes 42 and "42" look alike to callers.
DbValue to_db_value(Database::SQLData data) {
  if (auto* text = std::get_if<Database::SQLText>(&data)) return DbValue(std::move(text->value));
  if (auto* integer = std::get_if<Database::SQLInteger>(&data)) {
    return DbValue(std::to_string(integer->value));
  }
  if (std::holds_alternative<Database::SQLNull>(data)) return DbValue(std::nullopt);
  return DbValue::unexpected();
}

} // namespace

namespace {

// Set by QuietDbExceptionLines and read by run_db_query. Being per thread, it leaves the reports
// of other threads alone.
thread_local bool quiet_db_exception_lines = false;

std::vector<DbRow> run_db_query(Database::Database& db, const std::string& sql, const DbParams& params,
                                bool keep) {
  try {
    // Shared by both branches below. It collects every row before it returns, so no result depends
    // on the statement once that is finalized or given back.
    const auto run = [&params](Database::Statement& stmt) {
      // Bound straight from the parameters: a logged page is tens of kilobytes, and a
      // copy per binding showed.
      int index = 1;
      // SQLite numbers parameters from 1. An absent value is bound as NULL explicitly and still
      // uses up its position, so the values after it stay aligned.
      for (const auto& param : params) {
        if (param) Database::bindText(stmt, index, *param);
        else Database::bindNull(stmt, index);
        ++index;
      }
      std::vector<DbRow> rows;
      while (Database::step(stmt) == Database::StepOutcome::Row) {
        DbRow row;
        for (Database::SQLData& data : Database::columns(stmt)) row.push_back(to_db_value(std::move(data)));
        rows.push_back(std::move(row));
      }
      return rows;
    };
    if (keep) {
      Database::KeptStatement kept = Database::prepare_kept(db, sql);
      return run(kept.get());
    }
    Database::Statement stmt = Database::prepare(db, sql);
    std::vector<DbRow> rows = run(stmt);
    // Finalizing inside the try means that a failure it raises is reported with the query like any
    // other.
    Database::finalize(stmt);
    return rows;
  } catch (...) {
    // Quiet mode drops only the two console lines; the exception reaches the caller either way.
    // The query line shows the SQL text, not the bound values.
    if (!quiet_db_exception_lines) {
      console_line("db exception: " + exception_text(std::current_exception()));
      console_line("  for query: " + sql);
    }
    throw;
  }
}

} // namespace

std::vector<DbRow> do_db_query(Database::Database& db, const std::string& sql, const DbParams& params) {
  return run_db_query(db, sql, params, false);
}

void do_db_exec(Database::Database& db, const std::string& sql, const DbParams& params) {
  run_db_query(db, sql, params, false);
}

void do_db_exec_kept(Database::Database& db, const std::string& sql, const DbParams& params) {
  run_db_query(db, sql, params, true);
}

// The earlier setting is saved rather than assumed to be off, so guards can nest. Each must be
// destroyed on the thread that made it, in reverse order of creation, or a stale setting is
// restored.
QuietDbExceptionLines::QuietDbExceptionLines(bool quiet) : saved_(quiet_db_exception_lines) {
  quiet_db_exception_lines = quiet;
}

QuietDbExceptionLines::~QuietDbExceptionLines() { quiet_db_exception_lines = saved_; }

namespace {

// SQLite names these files by adding the suffix to the database's path. They must share the
// database's fate: permissions are narrowed and a damaged database is moved with the same list.
constexpr std::array<std::string_view, 3> database_side_files = {"-wal", "-journal", "-shm"};

// These must equal kinds in directory_kinds letter for letter; one that matches no row is silently
// skipped.
constexpr std::array<std::string_view, 3> database_kinds = {"sqlite3 chatlog", "sqlite3 log", "state"};

// The base directory and every folder from it down to each database folder that exists,
// owner-only. The chat log opens at every start, so this runs at every start.
void tighten_database_folders() {
  const std::string base = get_base_directory();
  for (const DirectoryKind& entry : directory_kinds) {
    if (std::find(database_kinds.begin(), database_kinds.end(), entry.kind) == database_kinds.end()) continue;
    std::string folder = base + std::string(entry.directory);
    // Climbs one level per turn and stops after the base itself, never above it. With base "/b/"
    // and "logs/chat/" it visits "/b/logs/chat/", "/b/logs/" and "/b/". A folder shared by two
    // kinds is simply set twice.
    while (folder.size() >= base.size()) {
      ::chmod(folder.c_str(), 0700); // missing, or not ours to change: the open reports what matters
      if (folder.size() == base.size()) break;
      folder.pop_back();                          // the trailing "/"
      folder.erase(folder.find_last_of('/') + 1); // up one level
    }
  }
}

// Creates the file 0600 when missing, and narrows an existing one (and its side files).
void make_database_file_private(const std::string& path) {
  // The mode given to open applies only to a file created here, which is why fchmod follows for
  // one that already existed.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return; // SQLite's open reports the failure with its own text
  ::fchmod(fd.fd(), 0600);
  for (std::string_view side : database_side_files) ::chmod((path + std::string(side)).c_str(), 0600);
}

void probe_database(Database::Database& db, DamageProbe probe) {
  // SQLite reads the file lazily, so opening a damaged file or one that is no database can
  // succeed. Counting the schema rows forces the first read and brings the failure out here.
  Database::run_statement(db, "SELECT count(*) FROM sqlite_master;");
  if (probe != DamageProbe::Thorough) return;
  Database::Statement check = Database::prepare(db, "PRAGMA quick_check;");
  while (Database::step(check) == Database::StepOutcome::Row) {
    const Database::SQLData verdict = Database::column(check, 0);
    const auto* text = std::get_if<Database::SQLText>(&verdict);
    // quick_check answers a single "ok" row for a sound database and findings otherwise. These are
    // ordinary rows, not an error, so they are turned into ErrorCorrupt here for
    // open_db_replacing_damaged to recognise.
    if (text == nullptr || text->value != "ok") {
      // The verdict lists every damaged page; its first finding says enough.
      std::string finding = text != nullptr ? text->value : "no verdict";
      // Drops a leading banner line if more text follows: "*** in database main ***" and a line
      // feed before "Page 3: ..." leaves "Page 3: ...". The substr below then keeps the first
      // remaining line, or everything when there is no line feed.
      if (finding.rfind("***", 0) == 0 && finding.find('\n') != std::string::npos)
        finding.erase(0, finding.find('\n') + 1);
      finding = finding.substr(0, finding.find('\n'));
      throw Database::SQLiteError(Database::Error::ErrorCorrupt,
                                  "SQLite3 returned ErrorCorrupt while attempting to perform quick_check: " +
                                      to_notation(std::string_view(finding)));
    }
  }
}

std::string utc_stamp() {
  load_time_zone_once();
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &utc);
  return buf;
}

// lstat does not follow links, so a dangling symbolic link counts as existing and its name is not
// taken for free.
bool path_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

// The order matters: get_file_path makes the folder, the folders are narrowed, and the file is
// created owner-only before SQLite opens it. Were SQLite to create the file, it would start with
// whatever mode the umask allowed.
Database::Database open_db(const std::string& kind, const std::string& name) {
  const std::string path = get_file_path(kind, name);
  tighten_database_folders();
  make_database_file_private(path);
  Database::Database db = Database::open(path);
  do_db_query(db, "PRAGMA fullfsync = 1;");
  return db;
}

std::string set_aside_damaged_database(const std::string& path, const std::string& why) {
  const std::string stem = path + ".damaged-" + utc_stamp();
  constexpr int attempts = 1000;
  for (int n = 1; n <= attempts; ++n) {
    const std::string aside = n == 1 ? stem : stem + "-" + std::to_string(n);
    // A name is usable only if its side-file names are free as well, otherwise the journals could
    // not follow. The main name needs no check of its own: rename_no_replace refuses a taken one,
    // and the loop tries the next suffix.
    bool taken = false;
    for (std::string_view side : database_side_files) taken |= path_exists(aside + std::string(side));
    if (taken || !rename_no_replace(path, aside)) continue;
    for (std::string_view side : database_side_files) {
      const std::string from = path + std::string(side);
      // A journal left beside the fresh file would be rolled into it: it goes along.
      if (path_exists(from) && !rename_no_replace(from, aside + std::string(side)))
        throw_errno(EEXIST, "move " + shown_path(from) + " aside");
    }
    console_line("WARNING: The database " + shown_path(path) + " is damaged (" + why + "); it was moved to " +
                 shown_path(aside) + " and a fresh one is used in its place.");
    return aside;
  }
  throw_errno(EEXIST, "no free name to move the damaged database " + shown_path(path) + " aside");
}

// The damaged file has to be moved first, since open_db would otherwise open it again. The fresh
// database is not probed, and a failure while opening or preparing it goes to the caller without
// another attempt.
Database::Database replace_damaged_db(const std::string& kind, const std::string& name, const std::string& why,
                                      const DbPrepare& prepare) {
  set_aside_damaged_database(get_file_path(kind, name), why);
  Database::Database db = open_db(kind, name);
  if (prepare) prepare(db);
  return db;
}

Database::Database open_db_replacing_damaged(const std::string& kind, const std::string& name,
                                             const DbPrepare& prepare, DamageProbe probe) {
  // Declared outside the try so that the reason outlives both the exception and the failed handle.
  std::string why;
  try {
    Database::Database db = open_db(kind, name);
    probe_database(db, probe);
    // `prepare` may run twice, first on the damaged database and again on its replacement, so it
    // must not rely on being called once. An empty function is skipped.
    if (prepare) prepare(db);
    return db;
  } catch (const Database::SQLiteError& failure) {
    if (!Database::is_damage(failure.error())) throw;
    why = failure.message();
  }
  // The damaged handle is closed by now (it went with the try block).
  Database::take_damage_seen();
  return replace_damaged_db(kind, name, why, prepare);
}

// Each input byte is replaced once, so the "&" of an entity written here is not escaped again.
// Text that is already escaped is: "&lt;" becomes "&amp;lt;", so apply this exactly once.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
  return out;
}

// Only the brackets change; "%" is left alone, so existing escapes survive and a second pass
// changes nothing: "a[1]%20" gives "a%5B1%5D%20".
std::string escape_brackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[') {
      out += "%5B";
    } else if (c == ']') {
      out += "%5D";
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace KoL
