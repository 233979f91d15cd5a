// The log page and the log upload: listing, the choice of a log, parse, parsed-log file,
// gzip and Base64 of the JSON text, the form POST and the outcome page.
#include "datafiles/LogTools.hpp"

#include "KoL/Console.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/HttpMessage.hpp"
#include "KoL/LogWorkingCopy.hpp"
#include "KoL/Login.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "datafiles/LogParser.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <tuple>
#include <utility>

namespace DataFiles {

namespace {

// Turns stored log databases into a browsable page and, for a chosen log, into a parsed JSON file
// and an upload. A request lists the directory first, and the name it carries is looked up in that
// fresh listing before it selects a file. The chosen log then passes through a working copy, the
// parser, the file on disk, gzip, Base64 and a form POST, and the server's answer becomes the
// page. No state is kept between requests, and failures travel as exceptions except for a log
// without owner information and an unrecognised server answer, which produce a message instead.
constexpr std::string_view plain_suffix = ".ascension-log.sqlite3";
constexpr std::string_view compressed_suffix = ".ascension-log.sqlite3.bz2";
// The first group is greedy, so the number is what follows the last hyphen: "a-b-12" before the
// suffix gives the name "a-b" and the digits "12". The unescaped dots match any character, so
// log_entry_of compares the third group with the exact suffixes.
constexpr const char* log_file_pattern = "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$";

constexpr std::string_view list_page_head =
    "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format "
    "and features are still being developed.<table>\n";
constexpr std::string_view list_page_tail = "</table></body></html>";

// ---- listing --------------------------------------------------------------------------

std::string strip_leading_zeros(const std::string& digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // "007" becomes "7", while "000" has no other digit and becomes "0" rather than an empty text.
  return first == std::string::npos ? "0" : digits.substr(first);
}

// Ascension numbers as digit texts without leading zeros: longer is larger.
bool ascension_greater(const std::string& a, const std::string& b) {
  // Comparing digit texts avoids a conversion that could overflow. "10" ranks above "9" by length,
  // and only equal lengths fall through to the byte comparison.
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

// The query values are form-encoded first and HTML-escaped second, because the browser undoes the
// escaping before it follows the link. The ascension goes in as it is, since log_entry_of admits
// only digits there.
std::string entry_link(const LogEntry& entry, const std::string& pwd) {
  // Every reserved byte of the name is encoded: a raw "#" would cut the link short, a raw
  // "&" or "+" would change the value the page reads back.
  std::string link = "<a href=\"custom-logs?which=" + KoL::html_escape(KoL::form_encode_query_value(entry.log_name())) +
                     "&pwd=" + KoL::html_escape(KoL::form_encode_query_value(pwd)) + "\">" + entry.ascension + "</a>";
  return entry.compressed ? "<small>" + link + "</small>" : link;
}

// One row per run of neighbouring entries with the same character name.
std::string list_rows(const std::vector<LogEntry>& entries, const std::string& pwd) {
  std::string rows;
  // The inner loop advances the shared index and takes at least one entry each time, so the outer
  // loop ends. Entries must arrive sorted by name, or one character would get several rows.
  for (std::size_t i = 0; i < entries.size();) {
    const std::string& name = entries[i].charactername;
    std::string links;
    for (; i < entries.size() && entries[i].charactername == name; ++i) {
      if (!links.empty()) links += ", ";
      links += entry_link(entries[i], pwd);
    }
    rows += "<tr><td>" + KoL::html_escape(name) + "</td><td>" + links + "</td></tr>\n";
  }
  return rows;
}

// The entry of the current listing whose log name is `which`; a refusal otherwise.
const LogEntry& chosen_entry(const std::vector<LogEntry>& entries, const std::string& which) {
  // A plain and a compressed file of one ascension share a log name, so the first match is enough:
  // the caller uses only the name.
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&which](const LogEntry& e) { return e.log_name() == which; });
  if (found == entries.end())
    throw KoL::QuillaneException::internal("No such ascension log: " + KoL::to_notation(which));
  // The reference points into the caller's vector and is valid only as long as that vector is
  // alive and unchanged.
  return *found;
}

// The working copy of a listed log: the compressed file when it exists, else the plain one.
std::string make_working_copy(const std::string& log_name) {
  const std::string bz = KoL::get_file_path("sqlite3 log", log_name + std::string(compressed_suffix));
  if (std::filesystem::exists(bz)) {
    KoL::console_line("processing compressed " + bz);
    return KoL::copy_log_for_parsing(bz, true);
  }
  const std::string plain = KoL::get_file_path("sqlite3 log", log_name + std::string(plain_suffix));
  KoL::console_line("processing " + plain);
  return KoL::copy_log_for_parsing(plain, false);
}

// ---- parse and upload -----------------------------------------------------------------

std::string parsed_log_file_name(const std::string& log_name) {
  std::string name = "parsed-log-" + log_name + ".json";
  // The check's result is not used, so a refusal can stop the caller only by an exception.
  KoL::check_file_name(name);
  return name;
}

ParseResult parse_database(const std::string& path) {
  Database::Database db = Database::open(path);
  ParseResult result = parse_ascension_log(db);
  Database::close(db);
  return result;
}

// The log info as the console shows it: without the key.
std::string shown_log_info(const std::optional<AscensionLogInfo>& info) {
  std::optional<std::tuple<std::int64_t, std::string, std::int64_t>> shown;
  // Only these three fields are copied, which keeps the key digest out of the notation. An absent
  // info stays an empty optional and is still printed.
  if (info) shown.emplace(info->playerid, info->charactername, info->ascensionnumber);
  return KoL::to_notation(shown);
}

void write_parsed_log(const std::string& file_name, const std::string& json) {
  const std::string directory(parsed_log_directory);
  // The temporary file is created in the target directory, so the rename does not have to cross
  // file systems.
  KoL::TempFile file(directory);
  file.write(json);
  file.rename_to(directory + file_name, true);
}

std::string upload_log(const AscensionLogInfo& info, const std::string& json, const std::string& address) {
  // The secretkey field already holds the MD5 digest made when the script declared the log. The
  // JSON is compressed before it is encoded, since Base64 is what makes the binary gzip bytes fit
  // a text field.
  const KoL::FormParams fields = {
      {"action", "store"},
      {"playerid", std::to_string(info.playerid)},
      {"secretkey", info.secretkey},
      {"charactername", info.charactername},
      {"ascensionnumber", std::to_string(info.ascensionnumber)},
      {"base64gzippedjsonlog", base64_encode(gzip_compress(json))},
  };
  return KoL::simple_http_post(KoL::quillane_version_string(),
                               KoL::mkuri(address + std::string(log_upload_path)), fields);
}

// ---- zlib -------------------------------------------------------------------------------

struct DeflateStream {
  // The value initialisation matters: zlib reads the allocator fields during initialisation, and
  // null there selects its default allocator.
  z_stream stream{};
  DeflateStream() {
    // Adding 16 to the 15 window bits asks zlib for a gzip header and trailer instead of its own
    // wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw KoL::QuillaneException::internal("gzip: cannot start the compressor");
  }
  ~DeflateStream() { deflateEnd(&stream); }
  // zlib's internal state is owned through this struct and points back to it, so a copy would be
  // unusable and would release the same state twice.
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
};

} // namespace

std::string log_sharing_address() {
  std::string address = KoL::setting_value(log_sharing_address_setting);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string LogEntry::log_name() const { return charactername + "-" + ascension; }

std::optional<LogEntry> log_entry_of(const std::string& file_name) {
  const auto matches = KoL::get_regex_matches(log_file_pattern, file_name);
  if (matches.size() != 1 || matches[0].size() != 3) return std::nullopt;
  const auto& groups = matches[0];
  bool compressed = false;
  if (groups[2] == compressed_suffix) {
    compressed = true;
  } else if (groups[2] != plain_suffix) {
    return std::nullopt;
  }
  return LogEntry{groups[0], strip_leading_zeros(groups[1]), compressed};
}

std::vector<LogEntry> list_log_entries(const std::vector<std::string>& file_names) {
  std::vector<LogEntry> entries;
  for (const std::string& name : file_names)
    if (auto entry = log_entry_of(name)) entries.push_back(std::move(*entry));
  // Both files of one ascension compare equal and both stay listed. For one character, 9, 10 and 2
  // come out as 10, 9, 2.
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.charactername != b.charactername) return a.charactername < b.charactername;
    return ascension_greater(a.ascension, b.ascension);
  });
  return entries;
}

std::vector<LogEntry> list_log_directory() {
  std::vector<std::string> names;
  // The iteration order of a directory is unspecified, so the page order depends on the sort that
  // follows.
  for (const auto& entry : std::filesystem::directory_iterator(KoL::get_directory_path("sqlite3 log")))
    names.push_back(entry.path().filename().string());
  return list_log_entries(names);
}

std::string log_list_page(const std::vector<LogEntry>& entries, const std::string& pwd) {
  return std::string(list_page_head) + list_rows(entries, pwd) + std::string(list_page_tail);
}

std::string show_custom_logs(const std::optional<std::string>& which, const std::string& pwd) {
  const std::vector<LogEntry> entries = list_log_directory();
  if (!which) return log_list_page(entries, pwd);

  // Only a listed log name reaches a path.
  const std::string log_name = chosen_entry(entries, *which).log_name();
  const std::string copy = make_working_copy(log_name);
  KoL::console_line("  parsing log");
  std::string page = parse_and_upload_log(copy, log_name);
  KoL::console_line("log parsing done!");
  return page;
}

std::string parse_and_upload_log(const std::string& path, const std::string& log_name) {
  // The name is built and checked before the parse, so a refused name costs no parsing time.
  const std::string file_name = parsed_log_file_name(log_name);
  const ParseResult parsed = parse_database(path);
  KoL::console_line(shown_log_info(parsed.info));
  // Without a declared owner there is nothing to address the upload with, so this returns before
  // any file is written or sent.
  if (!parsed.info) return "Log parsing error: No ascension turns found";

  // Writing comes before the upload, so the parsed log remains on disk when the upload fails.
  write_parsed_log(file_name, parsed.json);
  const std::string address = log_sharing_address();
  const std::string answer = upload_log(*parsed.info, parsed.json, address);
  KoL::console_line("ret: " + answer);
  return upload_answer_page(answer, address);
}

std::string upload_answer_page(const std::string& answer, const std::string& address) {
  // Exactly one ID must be found; none or several count as a failed upload. The ID can hold only
  // digits and lower-case letters, so it needs no escaping in the page.
  const auto matches = KoL::get_regex_matches("logid: ([0-9a-z]{40})", answer);
  if (matches.size() != 1) return "??? Failed to upload parsed log ???";
  const std::string& id = matches[0][0];
  const std::string link = address + std::string(log_view_path) + "?logid=" + id;
  return "<html><body><p>Log uploaded to server with ID: <tt>" + id +
         "</tt></p><p>Link to view log: <a href=\"" + link + "\">" + link + "</a></p></body></html>";
}

std::string gzip_compress(std::string_view bytes) {
  DeflateStream deflater;
  z_stream& zs = deflater.stream;
  std::string out;
  char buffer[65536];
  std::size_t offset = 0;
  int status = Z_OK;
  do {
    // Input in pieces that fit zlib's 32-bit counters; finish after the last one.
    if (zs.avail_in == 0 && offset < bytes.size()) {
      // An input of 2.5 GiB is handed over as 1, 1 and 0.5 GiB. A new piece is set only after zlib
      // has used up the previous one.
      const std::size_t piece = std::min<std::size_t>(bytes.size() - offset, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
      zs.avail_in = static_cast<uInt>(piece);
      offset += piece;
    }
    // Once the last piece is handed over, this stays Z_FINISH in every later round, as zlib
    // requires. Empty input finishes in the first round and still yields a valid gzip stream.
    const int flush = offset == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    status = deflate(&zs, flush);
    // Z_BUF_ERROR only means that this call could make no progress, so it is not fatal: the next
    // round offers an empty output buffer again.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
      throw KoL::QuillaneException::internal("gzip: compression failed");
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (status != Z_STREAM_END);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Whole groups of three bytes per call, so the pieces join without padding between them.
  constexpr std::size_t piece = 3 * (1u << 20);
  std::string out;
  // This is the exact final size, with a partial group rounded up: 4 input bytes give (4 + 2) / 3
  // * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // The extra byte holds the terminating NUL that EVP_EncodeBlock writes after each piece.
  std::string encoded(piece / 3 * 4 + 1, '\0');
  for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
    const std::size_t n = std::min(piece, bytes.size() - offset);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + offset),
                                        static_cast<int>(n));
    // The returned length leaves out the NUL, so appending by length keeps it from landing between
    // pieces.
    out.append(encoded.data(), static_cast<std::size_t>(written));
  }
  return out;
}

} // namespace DataFiles
