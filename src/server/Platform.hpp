// Platform helpers: the process wrapper that prepares signals and the working directory,
// the browser launcher, writing a file whole through a temporary file, and the working
// copy of an ascension-log database for the log parser.
//
// Invariants:
//  - write_file_via_temp leaves at the target either the old file or the complete new one,
//    never a partial file, and removes its temporary file on every failure.
//  - The log working copy is replaced only by a complete copy; a failed copy or
//    decompression leaves no partial file behind.
//  - The browser is started without a shell and its process is always reaped.
#pragma once

#include "KoL/FileIO.hpp"
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Server {

// The platform text between " (" and ")" of every User-Agent the program sends.
inline constexpr std::string_view platform_name = "macosx";

// Temporary files are named "temp-file" + a unique number + ".tmp".
using KoL::temp_file_stem;
using KoL::temp_file_extension;

// Where the log parser's working copy goes, relative to the working directory.
inline constexpr std::string_view log_parse_copy_path = "cache/files/temp-logparse-file.sqlite3";

// Upper bound of a decompressed ascension log (2 GiB).
inline constexpr std::uint64_t max_decompressed_log_bytes = std::uint64_t{2} << 30;

// The resources folder: $QUILLANE_RESOURCES when set, otherwise the directory of the
// running executable followed by "/../Resources". Throws std::system_error when the
// executable cannot be located.
std::string resources_directory();

// Ignores SIGPIPE, changes into the resources folder and runs `action`, returning its exit
// status. A failure to prepare the process, or any failure escaping `action`, is reported
// on standard error and gives exit status 1.
int run_from_resources_dir(const std::function<int()>& action);

// "http://localhost:" + port + "/".
std::string browser_url(int port);

// Opens the player's default browser at the proxy's address through xdg-open; returns at
// once. Throws std::system_error when the launcher cannot be started.
void open_browser(int port);

// Starts `argv[0]` (searched in PATH, no shell) with inherited standard streams and reaps
// it in the background; returns its process id. Throws std::system_error when it cannot
// be started.
pid_t spawn_detached(const std::vector<std::string>& argv);

// Writes `contents` followed by one line feed to a new temporary file in `directory`,
// flushes it to disk, and renames it over `target`, then flushes `directory`. `directory`
// should be the target's own directory. Throws std::system_error on any failure; the
// target then keeps its old content and the temporary file is removed.
void write_file_via_temp(const std::string& target, const std::string& directory,
                         std::string_view contents);

// Prepares the working copy of an ascension-log database at log_parse_copy_path: a byte
// copy, or the bzip2-decompressed content when `compressed`. Returns the copy's path.
// Throws std::system_error for file errors and KoL::QuillaneException (InternalError) for
// a bad bzip2 stream or a log larger than max_decompressed_log_bytes.
std::string copy_log_for_parsing(const std::string& log_path, bool compressed);

// The same into `destination`, with an explicit decompressed-size cap.
void copy_log_to(const std::string& log_path, bool compressed, const std::string& destination,
                 std::uint64_t max_decompressed_bytes);

} // namespace Server
