// Streaming bzip2 decompression; see Bzip2Stream.hpp.
#include "KoL/Bzip2Stream.hpp"

#include "KoL/QuillaneException.hpp"
#include "KoL/ValueNotation.hpp"

namespace KoL {

namespace {

// Output pieces of at most this many bytes.
constexpr std::size_t output_piece_bytes = 32760;

std::string bz_error_text(int rc) {
  switch (rc) {
  case BZ_DATA_ERROR: return "corrupt bzip2 data";
  case BZ_DATA_ERROR_MAGIC: return "not a bzip2 stream";
  case BZ_MEM_ERROR: return "out of memory in bzip2 decompression";
  case BZ_PARAM_ERROR: return "bzip2 parameter error";
  case BZ_CONFIG_ERROR: return "bzip2 library misconfigured";
  default: return "bzip2 error " + std::to_string(rc);
  }
}

} // namespace

Bzip2Decompressor::Bzip2Decompressor(std::string source_name, std::uint64_t max_output_bytes)
    : source_name_(std::move(source_name)), max_output_bytes_(max_output_bytes), output_(output_piece_bytes) {
  start_stream();
}

Bzip2Decompressor::~Bzip2Decompressor() {
  if (stream_open_) BZ2_bzDecompressEnd(&stream_);
}

void Bzip2Decompressor::start_stream() {
  if (stream_open_) {
    BZ2_bzDecompressEnd(&stream_);
    stream_open_ = false;
  }
  stream_ = bz_stream{};
  const int rc = BZ2_bzDecompressInit(&stream_, 0, 0); // normal memory mode
  if (rc != BZ_OK) fail("decompressor init failed (" + std::to_string(rc) + ")");
  stream_open_ = true;
  stream_ended_ = false;
}

void Bzip2Decompressor::fail(const std::string& why) const {
  throw QuillaneException::internal("cannot decompress " + to_notation(source_name_) + ": " + why);
}

bool Bzip2Decompressor::step(const Sink& sink) {
  stream_.next_out = output_.data();
  stream_.avail_out = static_cast<unsigned>(output_.size());
  const int rc = BZ2_bzDecompress(&stream_);
  if (rc != BZ_OK && rc != BZ_STREAM_END) fail(bz_error_text(rc));
  const std::size_t produced = output_.size() - stream_.avail_out;
  if (produced > max_output_bytes_ - total_out_) {
    fail("decompressed size exceeds the limit of " + std::to_string(max_output_bytes_) + " bytes");
  }
  total_out_ += produced;
  if (produced > 0) sink({output_.data(), produced});
  if (rc == BZ_STREAM_END) stream_ended_ = true;
  return stream_.avail_out == 0;
}

void Bzip2Decompressor::feed(std::string_view input, const Sink& sink) {
  // libbz2 takes a non-const pointer but never writes through it.
  char* next = const_cast<char*>(input.data());
  unsigned left = static_cast<unsigned>(input.size());
  while (left > 0) {
    // Bytes after the end of a stream must start another one; anything else fails as
    // "not a bzip2 stream".
    if (stream_ended_) start_stream();
    stream_.next_in = next;
    stream_.avail_in = left;
    step(sink);
    next = stream_.next_in;
    left = stream_.avail_in;
  }
}

void Bzip2Decompressor::finish(const Sink& sink) {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  // Output may still be pending from a full buffer.
  while (!stream_ended_) {
    if (!step(sink) && !stream_ended_) fail("unexpected end of the bzip2 stream");
  }
}

} // namespace KoL
