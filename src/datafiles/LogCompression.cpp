// Compression of old ascension logs with libbz2, verified before the original goes.
//
// Per log: compress into memory (pieces of compressed_piece_bytes, paced), write to a new
// temporary file in the log directory, fsync and close it, read it back (paced), check it
// against what was compressed, decompress it piece by piece straight into a byte-for-byte
// comparison with the original (no decompressed copy anywhere), then move it to
// "<log>.bz2" without replacing anything, flush the directory, and only then remove the
// original and flush the directory again. A failure on one log is reported and the run
// goes on with the next.
//
// Invariants: every descriptor and bzip2 stream is owned by an RAII holder; a temporary
// file that was not moved into place is removed on every path out of the function that
// made it; the original log is read, never written.
#include "datafiles/LogCompression.hpp"

#include "KoL/Bzip2Stream.hpp"
#include "KoL/Console.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "server/DatabaseOwners.hpp"

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace DataFiles {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogSuffix = ".ascension-log.sqlite3";
constexpr std::string_view kCompressedSuffix = ".bz2";
// SQLite leaves these beside a database while a transaction is open, and after a crash
// until the next open rolls it back; the database file alone is not the log then.
constexpr std::string_view kJournalSuffixes[] = {"-journal", "-wal"};
constexpr int kBlockSize100k = 9;
constexpr int kDefaultWorkFactor = 0; // the library's default, 30

using KoL::open_for_reading;
using KoL::read_full;
using KoL::sync_directory;
using KoL::TempFile;
using KoL::throw_errno;
using KoL::UniqueFd;

// One libbz2 compression stream.
class BzCompressStream {
public:
  BzCompressStream() {
    const int rc = BZ2_bzCompressInit(&stream_, kBlockSize100k, 0, kDefaultWorkFactor);
    if (rc != BZ_OK) fail("init", rc);
  }
  BzCompressStream(const BzCompressStream&) = delete;
  BzCompressStream& operator=(const BzCompressStream&) = delete;
  ~BzCompressStream() { BZ2_bzCompressEnd(&stream_); }

  bz_stream& get() { return stream_; }

  // One BZ2_bzCompress call; the library's result when it is a normal one.
  int compress(int action) {
    const int rc = BZ2_bzCompress(&stream_, action);
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) fail("compress", rc);
    return rc;
  }

private:
  [[noreturn]] static void fail(const char* step, int rc) {
    throw KoL::QuillaneException::internal(std::string("bzip2 ") + step + " failed (" + std::to_string(rc) + ")");
  }
  bz_stream stream_{};
};

// The file's bytes in pieces of at most file_piece_bytes.
PieceStream read_pieces(const std::string& path) {
  UniqueFd in = open_for_reading(path);
  PieceStream pieces;
  for (;;) {
    std::string piece(file_piece_bytes, '\0');
    piece.resize(read_full(in.fd(), piece, path));
    if (piece.empty()) return pieces;
    pieces.push_back(std::move(piece));
  }
}

// The file compressed as one bzip2 stream, in pieces of compressed_piece_bytes (all full
// but the last).
PieceStream compress_file(const std::string& path) {
  UniqueFd in = open_for_reading(path);
  BzCompressStream bz;
  bz_stream& s = bz.get();
  PieceStream pieces;
  std::string input(file_piece_bytes, '\0');
  std::string piece(compressed_piece_bytes, '\0');
  std::size_t filled = 0;
  // Runs the stream until it needs more input (or, finishing, until its end).
  const auto run = [&](int action) {
    int rc = BZ_RUN_OK;
    do {
      s.next_out = piece.data() + filled;
      s.avail_out = static_cast<unsigned>(piece.size() - filled);
      rc = bz.compress(action);
      filled = piece.size() - s.avail_out;
      if (filled == piece.size()) {
        pieces.push_back(piece);
        filled = 0;
      }
    } while (action == BZ_RUN ? s.avail_in > 0 : rc != BZ_STREAM_END);
  };
  for (;;) {
    const std::size_t n = read_full(in.fd(), input, path);
    s.next_in = input.data();
    s.avail_in = static_cast<unsigned>(n);
    if (n == 0) break;
    run(BZ_RUN);
  }
  run(BZ_FINISH);
  if (filled > 0) pieces.push_back(piece.substr(0, filled));
  return pieces;
}

// True when both piece streams hold the same bytes, whatever their cuts.
bool same_bytes(const PieceStream& a, const PieceStream& b) {
  std::size_t ai = 0, bi = 0, ao = 0, bo = 0;
  for (;;) {
    while (ai < a.size() && ao == a[ai].size()) ++ai, ao = 0;
    while (bi < b.size() && bo == b[bi].size()) ++bi, bo = 0;
    if (ai == a.size() || bi == b.size()) return ai == a.size() && bi == b.size();
    const std::size_t n = std::min(a[ai].size() - ao, b[bi].size() - bo);
    if (a[ai].compare(ao, n, b[bi], bo, n) != 0) return false;
    ao += n;
    bo += n;
  }
}

// Compares bytes handed in pieces with a file, reading the file alongside: neither side is
// ever held whole.
class FileComparison {
public:
  explicit FileComparison(const std::string& path) : path_(path), in_(open_for_reading(path)) {}

  // The next bytes of the stream; once they differ, the rest is ignored.
  void compare(std::string_view bytes) {
    while (same_ && !bytes.empty()) {
      buffer_.resize(std::min(bytes.size(), file_piece_bytes));
      const std::size_t n = read_full(in_.fd(), buffer_, path_);
      if (n == 0 || bytes.compare(0, n, buffer_, 0, n) != 0) same_ = false;
      bytes.remove_prefix(n);
    }
  }
  bool same() const { return same_; }
  // After the stream's last byte: the file must end there too.
  bool same_at_end() {
    if (!same_) return false;
    std::string probe(1, '\0');
    return read_full(in_.fd(), probe, path_) == 0;
  }

private:
  std::string path_;
  UniqueFd in_;
  std::string buffer_;
  bool same_ = true;
};

// Decompresses the compressed pieces as they come and compares the result with `original`
// as it goes: no decompressed copy is made, in memory or on disk. Stops at the first
// difference; a stream that does not decompress fails with InternalError.
bool decompresses_to(const PieceStream& compressed, const std::string& source, const std::string& original) {
  FileComparison comparison(original);
  // No cap of its own: output past the original's end is a difference, and the
  // decompression stops there.
  KoL::Bzip2Decompressor bz(source, std::numeric_limits<std::uint64_t>::max());
  const auto compare = [&](std::string_view bytes) { comparison.compare(bytes); };
  for (const std::string& piece : compressed) {
    if (!comparison.same()) return false;
    bz.feed(piece, compare);
  }
  bz.finish(compare);
  return comparison.same_at_end();
}

bool exists_without_following(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool has_unfinished_journal(const std::string& log_path) {
  return std::any_of(std::begin(kJournalSuffixes), std::end(kJournalSuffixes),
                     [&](std::string_view suffix) { return exists_without_following(log_path + std::string(suffix)); });
}

// The ascension number of a file name name + "-" + n + ".ascension-log.sqlite3" with n
// written in plain decimal (no sign, no leading zero); absent for any other name.
std::optional<int64_t> ascension_of_file(std::string_view file, const std::string& character_name) {
  const std::string prefix = character_name + "-";
  if (file.size() <= prefix.size() + kLogSuffix.size() || !file.starts_with(prefix) || !file.ends_with(kLogSuffix))
    return std::nullopt;
  const std::string_view digits = file.substr(prefix.size(), file.size() - prefix.size() - kLogSuffix.size());
  if (digits.front() == '0' || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The ascensions below `current` with an uncompressed log of the character, ascending.
// Taken from the directory rather than by counting up to `current`, which comes from the
// game and may be any size.
std::vector<int64_t> earlier_ascensions_on_disk(const std::string& character_name, int64_t current) {
  std::vector<int64_t> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(KoL::get_directory_path("sqlite3 log"))) {
    const std::optional<int64_t> n = ascension_of_file(entry.path().filename().native(), character_name);
    if (n && *n < current) found.push_back(*n);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Steps of one log; every outcome but a failure is reported on the console.
void compress_one_log(const std::string& log_path, const std::string& directory, const PauseFn& pause) {
  const std::string compressed_path = log_path + std::string(kCompressedSuffix);
  const auto report_exists = [&] { KoL::console_line("Error: " + KoL::shown_path(compressed_path) + " already exists."); };
  if (exists_without_following(compressed_path)) {
    report_exists();
    return;
  }
  if (has_unfinished_journal(log_path)) {
    KoL::console_line("WARNING: " + log_path + " has an unfinished SQLite journal; left uncompressed.");
    return;
  }

  KoL::console_line("INFO: compressing " + log_path);
  const PieceStream compressed = throttle_chunks(compress_file(log_path), pause);
  TempFile out(directory);
  for (const std::string& piece : compressed) out.write(piece);
  out.close(true);
  KoL::console_line("INFO: compressed " + log_path);

  // What is on disk must be what was compressed, and must decompress to the original.
  const PieceStream read_back = throttle_chunks(read_pieces(out.path()), pause);
  if (!same_bytes(read_back, compressed) || !decompresses_to(read_back, out.path(), log_path)) {
    KoL::console_line("ERROR: compressed file is different from the original.");
    return;
  }
  if (!out.move_to_new(compressed_path)) { // another run got there first
    report_exists();
    return;
  }
  sync_directory(directory);
  KoL::console_line("INFO: compression ok, removing file " + log_path);
  if (::unlink(log_path.c_str()) != 0) throw_errno("remove " + KoL::shown_path(log_path));
  sync_directory(directory);
}

} // namespace

void pause_between_pieces() { std::this_thread::sleep_for(piece_pause); }

PieceStream throttle_chunks(PieceStream pieces, const PauseFn& pause) {
  for (std::size_t i = 0; i < pieces.size(); ++i) pause();
  return pieces;
}

void compress_old_logs(const std::string& character_name, int64_t current_ascension, const PauseFn& pause) {
  Server::check_character_name(character_name);
  if (current_ascension <= 1) return;
  const std::string directory = KoL::get_directory_path("sqlite3 log");
  for (const int64_t n : earlier_ascensions_on_disk(character_name, current_ascension)) {
    const std::string log_path = KoL::get_file_path("sqlite3 log", Server::ascension_log_file_name(character_name, n));
    std::error_code ec;
    if (!fs::is_regular_file(log_path, ec)) continue; // gone since the listing
    // One log that cannot be compressed must not keep the later ones uncompressed for
    // good: its failure is reported and the run goes on.
    try {
      compress_one_log(log_path, directory, pause);
    } catch (...) {
      KoL::console_line("ERROR: could not compress " + log_path + ": " +
                        KoL::exception_text(std::current_exception()));
    }
  }
}

void start_compress_old_logs(std::string character_name, int64_t current_ascension, PauseFn pause) {
  KoL::fork_labelled(std::string(compress_logs_label),
                     [name = std::move(character_name), current_ascension, pause = std::move(pause)] {
                       compress_old_logs(name, current_ascension, pause);
                     });
}

} // namespace DataFiles
