// Compression of old ascension logs: after a login, the page-load log database of every
// earlier ascension of the character is compressed with bzip2 into "<log>.bz2" beside it,
// slowly, in the background.
//
// Invariants:
//  - A log is never lost. The uncompressed file is removed only after the compressed file
//    was written in full to a temporary file, flushed to disk, read back, decompressed to
//    exactly the bytes of the uncompressed file, and moved into place without replacing
//    anything; the directory is flushed before and after the removal.
//  - Any failure or mismatch leaves the uncompressed file in place and removes every
//    temporary file of the run; "<log>.bz2" only ever appears complete and verified. A
//    failure on one log never stops the logs after it.
//  - The check streams: the decompressed bytes are compared with the original as they
//    come, so no decompressed copy is written anywhere, whatever the log's size.
//  - Only logs with an ascension number below the current one are touched; the current
//    ascension's log (and any later one) never is.
//  - An existing "<log>.bz2" is never replaced.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace DataFiles {

// The label of the background thread a login starts.
inline constexpr std::string_view compress_logs_label = "proxy:compresslogs";

// Pacing: one pause before each piece of compressed output and before each piece of the
// compressed file read back for the check.
inline constexpr std::chrono::microseconds piece_pause{100000};
// Compressed output comes in pieces of at most this many bytes.
inline constexpr std::size_t compressed_piece_bytes = 16376;
// Files are read in pieces of at most this many bytes.
inline constexpr std::size_t file_piece_bytes = 32760;

// A byte sequence held as its pieces, in order.
using PieceStream = std::vector<std::string>;
// What runs before each piece; the real one sleeps for piece_pause. Tests pass their own.
using PauseFn = std::function<void()>;

// Sleeps for piece_pause.
void pause_between_pieces();

// Returns `pieces` unchanged after one call of `pause` per piece (none for an empty stream).
PieceStream throttle_chunks(PieceStream pieces, const PauseFn& pause = pause_between_pieces);

// Compresses, in ascending order, the ascension-log database of every ascension n with
// 1 <= n < current_ascension of the character that exists uncompressed in the
// "sqlite3 log" directory (character name + "-" + n + ".ascension-log.sqlite3"), then
// removes it once verified. Console lines per log: "INFO: compressing <path>",
// "INFO: compressed <path>", "INFO: compression ok, removing file <path>"; an existing
// compressed file gives "Error: \"<path>.bz2\" already exists." and a mismatch
// "ERROR: compressed file is different from the original." (the log stays, the run goes on).
// A log with an unfinished SQLite journal beside it is left alone with a "WARNING: " line.
// A failure on one log (file errors, a compressed file that does not decompress) prints
// "ERROR: could not compress <path>: " + its text, leaves that log uncompressed, and the
// run goes on with the next one. A bad character name throws InternalError before any
// log is touched.
void compress_old_logs(const std::string& character_name, int64_t current_ascension,
                       const PauseFn& pause = pause_between_pieces);

// What the login calls: runs compress_old_logs on a new thread labelled
// compress_logs_label and returns at once. A failure is reported by the thread as
// "WARNING: proxy:compresslogs exception: " + its text.
void start_compress_old_logs(std::string character_name, int64_t current_ascension,
                             PauseFn pause = pause_between_pieces);

} // namespace DataFiles
