// The log parser's working copy of an ascension-log database: a byte copy of the log, or
// its bzip2-decompressed content, put in place whole.
//
// Invariants: the working copy is replaced only by a complete copy (temporary file in the
// same directory, then rename); a failed copy or decompression leaves no partial file and
// no temporary file behind; a decompressed log never grows past its cap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace KoL {

// Where the log parser's working copy goes, relative to the working directory.
inline constexpr std::string_view log_parse_copy_path = "cache/files/temp-logparse-file.sqlite3";

// Upper bound of a decompressed ascension log (2 GiB).
inline constexpr std::uint64_t max_decompressed_log_bytes = std::uint64_t{2} << 30;

// Prepares the working copy at log_parse_copy_path: a byte copy, or the bzip2-decompressed
// content when `compressed`. Returns the copy's path. Throws std::system_error for file
// errors and QuillaneException (InternalError) for a bad bzip2 stream or a log larger than
// max_decompressed_log_bytes.
std::string copy_log_for_parsing(const std::string& log_path, bool compressed);

// The same into `destination`, with an explicit decompressed-size cap.
void copy_log_to(const std::string& log_path, bool compressed, const std::string& destination,
                 std::uint64_t max_decompressed_bytes);

} // namespace KoL
