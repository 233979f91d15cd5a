// Streaming bzip2 decompression (libbz2): compressed bytes go in piece by piece, the
// decompressed bytes come out piece by piece to a sink, so that no whole copy of either
// side is ever held in memory or on disk.
//
// Invariants: one or more concatenated bzip2 streams are accepted, as the bzip2 tool
// writes and reads them; the input must end exactly where a stream ends (a cut stream,
// trailing bytes that are no stream, and empty input all fail); the output never exceeds
// the cap given at construction. The libbz2 stream is owned by this object alone.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace KoL {

// Thread use: one thread at a time. Every failure is InternalError "cannot decompress " +
// the source name (value notation) + ": " + the reason; the object is not used afterwards.
class Bzip2Decompressor {
public:
  // Receives each piece of output in order; may throw to stop the decompression.
  using Sink = std::function<void(std::string_view)>;

  Bzip2Decompressor(std::string source_name, std::uint64_t max_output_bytes);
  ~Bzip2Decompressor();
  Bzip2Decompressor(const Bzip2Decompressor&) = delete;
  Bzip2Decompressor& operator=(const Bzip2Decompressor&) = delete;

  // Decompresses `input` (the next piece of the compressed bytes) into `sink`.
  void feed(std::string_view input, const Sink& sink);
  // After the last piece: hands out what is left and checks that the input ended at the
  // end of a stream.
  void finish(const Sink& sink);

  std::uint64_t total_out() const { return total_out_; }

private:
  void start_stream();
  // One BZ2_bzDecompress call into output_; hands the output to `sink`. True when the
  // output buffer was filled (more may be pending without more input).
  bool step(const Sink& sink);
  [[noreturn]] void fail(const std::string& why) const;

  std::string source_name_;
  std::uint64_t max_output_bytes_;
  bz_stream stream_{};
  bool stream_open_ = false;  // stream_ initialised and not yet ended by BZ2_bzDecompressEnd
  bool stream_ended_ = false; // the last call met the end of a stream
  std::uint64_t total_out_ = 0;
  std::vector<char> output_;
};

} // namespace KoL
