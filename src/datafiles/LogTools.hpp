// The log page "/custom-logs" and the upload of a parsed log: the list of the ascension
// logs kept in the "sqlite3 log" directory, and for a chosen log the working copy, the
// parse through scripts/parselog.lua, the parsed-log file and the upload to the
// log-sharing server.
//
// Invariants:
// - A log name from the request becomes part of a path only when it is the name of an
//   entry that the list page would show for the current directory contents (so it holds no
//   "/" or NUL and is never "." or ".."); anything else is refused before any file is
//   read, copied or written.
// - Names and the form token reach the page HTML-escaped, and the link's query values
//   form-encoded with every reserved byte escaped, so no file name can add markup to the
//   page or change the link.
// - The upload key is never printed; only its digest is sent.
// - The parsed-log file is replaced whole (temporary file and rename), never left partial.
// The functions run on the proxy's serial request worker, so at most one parse runs at a
// time and the single working copy is never shared.
#pragma once

#include "KoL/Settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DataFiles {

// The log-sharing server: scheme and host (a trailing "/" is ignored).
inline constexpr KoL::Setting log_sharing_address_setting{"QUILLANE_LOG_SHARING_ADDRESS",
                                                          "https://www.quillane.net"};
// The setting's value without trailing "/".
std::string log_sharing_address();

// Paths on the log-sharing server.
inline constexpr std::string_view log_upload_path = "/quillane/ascension-log";
inline constexpr std::string_view log_view_path = "/kol/viewlog";

// Where parsed logs are written, relative to the working directory.
inline constexpr std::string_view parsed_log_directory = "logs/parsed/";

// One log file of the list.
struct LogEntry {
  std::string charactername;
  std::string ascension; // decimal digits without leading zeros ("0" for zero): any width
  bool compressed = false;
  // charactername + "-" + ascension: names both files of that ascension.
  std::string log_name() const;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// The entry a directory entry name stands for, or absent when it is no log file.
std::optional<LogEntry> log_entry_of(const std::string& file_name);

// The log entries among `file_names` (in listing order), sorted by character name
// ascending (bytes), then ascension number descending; equal entries keep their order.
std::vector<LogEntry> list_log_entries(const std::vector<std::string>& file_names);

// list_log_entries of the "sqlite3 log" directory (created when missing).
std::vector<LogEntry> list_log_directory();

// The list page for sorted entries, with the form token in every link.
std::string log_list_page(const std::vector<LogEntry>& entries, const std::string& pwd);

// The "/custom-logs" page: the list without `which`, else the outcome of parsing and
// uploading that log. Failures (a refused or vanished log, a parse or upload failure) are
// raised to the caller.
std::string show_custom_logs(const std::optional<std::string>& which, const std::string& pwd);

// Parses the database at `path` with scripts/parselog.lua, writes
// "logs/parsed/parsed-log-" + log_name + ".json", uploads it, and answers the outcome page.
std::string parse_and_upload_log(const std::string& path, const std::string& log_name);

// The page for the log-sharing server's answer to an upload.
std::string upload_answer_page(const std::string& answer, const std::string& address);

// gzip (RFC 1952) with zlib's default level, a 15-bit window, memory level 8.
std::string gzip_compress(std::string_view bytes);
// Base64 (RFC 4648, standard alphabet, padded, no line breaks).
std::string base64_encode(std::string_view bytes);

} // namespace DataFiles
