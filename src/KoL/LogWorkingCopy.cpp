// The log parser's working copy: a byte copy, or streaming bzip2 decompression, into a
// temporary file that is renamed into place only when complete.
#include "KoL/LogWorkingCopy.hpp"

#include "KoL/Bzip2Stream.hpp"
#include "KoL/FileIO.hpp"

#include <fcntl.h>

#include <vector>

namespace KoL {

namespace {

constexpr std::size_t read_piece_bytes = 1 << 16;

// Hands the file's bytes to `use` in pieces, in order.
template <typename Use>
void for_each_piece(int in, const std::string& source, Use use) {
  std::vector<char> buffer(read_piece_bytes);
  while (const std::size_t n = read_some(in, buffer.data(), buffer.size(), source)) use(std::string_view(buffer.data(), n));
}

} // namespace

void copy_log_to(const std::string& log_path, bool compressed, const std::string& destination,
                 std::uint64_t max_decompressed_bytes) {
  const UniqueFd in = open_or_throw(log_path, O_RDONLY, "open log");
  TempFile out(directory_of(destination));
  const auto write = [&](std::string_view bytes) { out.write(bytes); };
  if (compressed) {
    Bzip2Decompressor bz(log_path, max_decompressed_bytes);
    for_each_piece(in.fd(), log_path, [&](std::string_view piece) { bz.feed(piece, write); });
    bz.finish(write);
  } else {
    for_each_piece(in.fd(), log_path, write);
  }
  // A working copy only: no need to force it to disk.
  out.rename_to(destination, false);
}

std::string copy_log_for_parsing(const std::string& log_path, bool compressed) {
  const std::string destination(log_parse_copy_path);
  copy_log_to(log_path, compressed, destination, max_decompressed_log_bytes);
  return destination;
}

} // namespace KoL
