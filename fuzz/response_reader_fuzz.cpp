// libFuzzer target: arbitrary bytes from a game server through the response reader. The
// first byte picks the request method (GET, HEAD or POST); the rest is the server's stream.
#include "KoL/ResponseReader.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

class FuzzConnection final : public KoL::ConnFunctionsBundle {
public:
  explicit FuzzConnection(std::string input)
      : input_(std::move(input)), reader_([this](char* buffer, std::size_t capacity) {
          const std::size_t n = std::min({capacity, input_.size() - pos_, std::size_t{5}});
          std::memcpy(buffer, input_.data() + pos_, n);
          pos_ += n;
          return n;
        }) {}
  std::string connGetBlock(std::int64_t count) override {
    if (count < 0) __builtin_trap(); // the reader never asks for a negative count
    return reader_.read_block(static_cast<std::size_t>(count));
  }
  std::optional<std::string> connGetLine() override {
    auto line = reader_.read_line();
    if (line && !line->ends_with('\n')) *line += '\n';
    return line;
  }
  void connPut(std::string_view text) override { written_ += text.size(); }
  void connFlush() override {}
  std::string connGetContents() override { return reader_.read_to_end(KoL::max_http_body_bytes); }

  std::size_t written_ = 0;

private:
  std::string input_;
  std::size_t pos_ = 0;
  KoL::BufferedReader reader_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static KoL::ConsoleCapture* quiet = new KoL::ConsoleCapture(); // keeps warnings off stdout
  (void)quiet;
  if (size == 0) return 0;
  const KoL::MethodKind methods[] = {KoL::MethodKind::GET, KoL::MethodKind::HEAD,
                                     KoL::MethodKind::POST};
  const KoL::HttpRequest request{"http://game.test/p", {methods[data[0] % 3], {}}, {}, "a=1"};
  FuzzConnection conn(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  try {
    const auto result = KoL::read_response(conn, request);
    if (const auto* response = std::get_if<KoL::HttpResponse>(&result)) {
      if (response->body.size() > size) __builtin_trap();
      if (response->code.number() < 100 || response->code.number() > 599) __builtin_trap();
    }
  } catch (const KoL::QuillaneException&) {
    // A line longer than the limit: a failure of the connection, raised.
  }
  // The request is sent again at most once (417).
  if (conn.written_ > 2 * (KoL::render_request_head(request).size() + 3)) __builtin_trap();
  return 0;
}
