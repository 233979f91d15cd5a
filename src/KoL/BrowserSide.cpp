// Browser side: request reading (head, repair of the target, chunked and Content-Length
// bodies, the deadlines), the listening socket and the response writer.
//
// Invariants: lengths are checked against max_browser_body_bytes before reading; a body cut
// short is ErrorClosed; stream errors become ReadFailure values (a reset is ErrorReset); a
// read never waits past the stream's current deadline.
#include "KoL/BrowserSide.hpp"

#include "KoL/NetworkGuard.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/ThreadPool.hpp"
#include "KoL/Uri.hpp"
#include "KoL/Util.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace KoL {

namespace {

bool is_blank_line(const std::string& line) { return line == "\r\n" || line == "\n"; }

ReadFailure head_too_large(const std::string& what) {
  return ReadFailure::parse("receiveHTTP " + what + " exceeds the limit of " +
                            std::to_string(max_http_head_bytes) + " bytes");
}

// The body is refused; the browser may still be sending it.
ReadFailure body_too_large(BrowserStream& stream, std::uint64_t announced) {
  stream.expect_unread_body(announced);
  return request_body_too_large_failure();
}

bool is_uri_byte(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
  case '-': case '.': case '_': case '~':                       // unreserved
  case ':': case '/': case '?': case '#': case '@':             // general delimiters
  case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delimiters
  case '*': case '+': case ',': case ';': case '=':
    return true;
  default:
    return false;
  }
}

// Step 1: skip leading empty lines, then collect up to the empty line (or end of stream).
ReadResult<std::vector<std::string>> read_head_lines(BrowserStream& stream) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (;;) {
    ReadResult<std::string> read = stream.read_line();
    if (is_failure(read)) return std::get<ReadFailure>(read);
    std::string& line = std::get<std::string>(read);
    // Empty lines before the request line count too: an endless run of them ends.
    total += line.size();
    if (total > max_http_head_bytes) return head_too_large("Request head");
    if (lines.empty() && is_blank_line(line)) continue;
    const bool end = line.empty() || is_blank_line(line);
    lines.push_back(std::move(line));
    if (end) return lines;
  }
}

ReadResult<std::string> read_exact(BrowserStream& stream, std::uint64_t count) {
  ReadResult<std::string> block = stream.read_block(static_cast<std::size_t>(count));
  if (!is_failure(block) && std::get<std::string>(block).size() != count) {
    return ReadFailure::closed();
  }
  return block;
}

// The chunked transfer coding: the data, and the trailer headers.
ReadResult<std::pair<std::string, HeaderList>> read_chunked(BrowserStream& stream) {
  std::string body;
  for (;;) {
    ReadResult<std::string> read = stream.read_line();
    if (is_failure(read)) return std::get<ReadFailure>(read);
    const std::string& line = std::get<std::string>(read);
    if (line.empty()) return ReadFailure::closed();
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if (!std::isxdigit(u)) break;
      ++digits;
      if (size <= max_browser_body_bytes) {
        size = size * 16 +
               static_cast<std::uint64_t>(std::isdigit(u) ? u - '0' : (u | 0x20) - 'a' + 10);
      }
    }
    if (digits == 0) return ReadFailure::parse("receiveHTTP Chunk size line without hex digits");
    if (size == 0) break;
    // More chunks may follow this one: let the close drop as much as it ever does.
    if (size > max_browser_body_bytes - body.size()) return body_too_large(stream, refused_body_linger_max_bytes);
    ReadResult<std::string> chunk = read_exact(stream, size);
    if (is_failure(chunk)) return std::get<ReadFailure>(chunk);
    body += std::get<std::string>(chunk);
    ReadResult<std::string> line_end = stream.read_line();
    if (is_failure(line_end)) return std::get<ReadFailure>(line_end);
    if (std::get<std::string>(line_end).empty()) return ReadFailure::closed();
  }
  std::vector<std::string> trailer;
  std::size_t total = 0;
  for (;;) {
    ReadResult<std::string> read = stream.read_line();
    if (is_failure(read)) return std::get<ReadFailure>(read);
    std::string& line = std::get<std::string>(read);
    if (line.empty()) return ReadFailure::closed();
    if (is_blank_line(line)) break;
    total += line.size();
    if (total > max_http_head_bytes) return head_too_large("Chunk trailer");
    trailer.push_back(std::move(line));
  }
  return std::pair{std::move(body), parse_header_lines(trailer)};
}

// Content-Length as the browser side reads it: blanks, then a decimal number; the rest of
// the value is ignored. A negative value is refused.
std::optional<std::uint64_t> leading_length(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  if (i == value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
  std::uint64_t n = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    // Exact far beyond the bound (the close uses the announced size), saturating above.
    if (n < (std::uint64_t{1} << 59)) n = n * 10 + static_cast<std::uint64_t>(value[i] - '0');
  }
  return n;
}

// Step 3: the body chosen by the parsed headers; trailers are appended to `headers`.
ReadResult<std::string> read_body(BrowserStream& stream, HeaderList& headers) {
  if (const std::optional<std::string> te = find_header(headers, "Transfer-Encoding")) {
    std::string coding;
    for (char c : *te) coding += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto first = coding.find_first_not_of(" \t");
    const auto last = coding.find_last_not_of(" \t");
    coding = first == std::string::npos ? "" : coding.substr(first, last - first + 1);
    if (coding != "chunked") return ReadFailure::parse("receiveHTTP Unknown Transfer-Encoding");
    auto chunked = read_chunked(stream);
    if (is_failure(chunked)) return std::get<ReadFailure>(chunked);
    auto& [body, trailer] = std::get<std::pair<std::string, HeaderList>>(chunked);
    headers.push_back({"Content-Length", std::to_string(body.size())});
    headers.insert(headers.end(), trailer.begin(), trailer.end());
    return std::move(body);
  }
  if (const std::optional<std::string> cl = find_header(headers, "Content-Length")) {
    const std::optional<std::uint64_t> length = leading_length(*cl);
    if (!length) return ReadFailure::parse("unrecognized Content-Length value " + *cl);
    if (*length > max_browser_body_bytes) return body_too_large(stream, *length);
    return read_exact(stream, *length);
  }
  return std::string();
}

template <typename F>
void run_step(const std::string& label, F&& action) {
  run_labelled(label, std::forward<F>(action));
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

// ---------------------------------------------------------------------------------------
// BrowserStream

BrowserStream::BrowserStream(Socket socket, RequestTimeLimits limits)
    : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.head),
      socket_(std::move(socket)),
      reader_([this](char* buffer, std::size_t capacity) { return receive(buffer, capacity); }) {
  apply_network_timeouts(socket_.fd());
}

BrowserStream::BrowserStream(BufferedReader::ReadSome source)
    : deadline_(std::chrono::steady_clock::time_point::max()), reader_(std::move(source)) {}

// The socket is polled against what is left of the deadline, so a browser that sends a
// byte now and then cannot stretch the wait: the deadline is for the whole head (or body),
// not for each read.
std::size_t BrowserStream::receive(char* buffer, std::size_t capacity) {
  const int fd = socket_.fd();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      deadline_passed_ = true;
      throw QuillaneException::network("browser request deadline passed");
    }
    // What has arrived is taken at once (a request is usually in before it is read); the
    // poll is only for waiting.
    const ssize_t n = ::recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("recv");
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) throw_errno("poll");
    // Interrupted, timed out or ready: the deadline is checked above, then the read tried.
  }
}

void BrowserStream::begin_body() { deadline_ = std::chrono::steady_clock::now() + limits_.body; }

void BrowserStream::expect_unread_body(std::uint64_t bytes) { linger_ = LingerLimits::refused_body(bytes); }

template <typename F>
auto BrowserStream::guarded(F&& read) -> ReadResult<decltype(read())> {
  try {
    return read();
  } catch (const std::system_error& e) {
    if (e.code().value() == ECONNRESET || e.code().value() == EPIPE) return ReadFailure::reset();
    return ReadFailure::misc(e.what());
  } catch (const QuillaneException& e) {
    if (deadline_passed_) return request_deadline_failure();
    return ReadFailure::misc(e.display());
  }
}

ReadResult<std::string> BrowserStream::read_line() {
  return guarded([&] { return reader_.read_line().value_or(std::string()); });
}

ReadResult<std::string> BrowserStream::read_block(std::size_t count) {
  return guarded([&] { return reader_.read_block(count); });
}

void BrowserStream::write(std::string_view bytes) {
  if (!socket_) return;
  try {
    send_all(socket_.fd(), bytes);
  } catch (const std::system_error&) {
    // The browser closed its side: nothing to tell it any more.
  } catch (const QuillaneException&) {
    // A browser that stopped reading for longer than the timeout: same.
  }
}

void BrowserStream::close() {
  if (!socket_) return;
  // Our side first, so the browser sees the end of the answer; what it still sends is
  // dropped while the socket lingers.
  ::shutdown(socket_.fd(), SHUT_WR);
  LingeringSockets::shared().keep(std::move(socket_), linger_);
}

// ---------------------------------------------------------------------------------------
// Lingering sockets

LingerLimits LingerLimits::refused_body(std::uint64_t announced) {
  return {linger_idle, refused_body_linger_total,
          std::clamp<std::uint64_t>(announced, linger_max_bytes, refused_body_linger_max_bytes)};
}

std::chrono::steady_clock::time_point LingeringSockets::Kept::due() const {
  return std::min(ends, last_input + limits.idle);
}

LingeringSockets& LingeringSockets::shared() {
  // Never destroyed: a connection thread may still close while static destructors run.
  static LingeringSockets* const sockets = new LingeringSockets;
  return *sockets;
}

LingeringSockets::LingeringSockets(std::size_t max_kept, std::chrono::milliseconds sweep_period)
    : max_kept_(max_kept), sweep_period_(std::max(sweep_period, std::chrono::milliseconds(1))) {}

LingeringSockets::~LingeringSockets() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void LingeringSockets::keep(Socket socket, LingerLimits limits) {
  std::lock_guard lock(mutex_);
  // Without room or a watcher the socket closes here, on return: a reset risked rather
  // than descriptors run out or a socket never closed.
  if (stopping_ || kept_.size() >= max_kept_) return;
  if (!watcher_.joinable()) {
    try {
      watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      return;
    }
  }
  const auto now = std::chrono::steady_clock::now();
  kept_.push_back(Kept{std::move(socket), limits, now, now + limits.total, 0});
  // A sleeping watcher is woken for the first socket; an awake one sweeps at its time,
  // or at once when the set fills up faster than its browsers close.
  if (watcher_idle_) {
    watcher_idle_ = false;
    wake_.notify_one();
  } else if (!sweep_now_ && kept_.size() * 2 >= max_kept_) {
    sweep_now_ = true;
    wake_.notify_one();
  }
}

void LingeringSockets::watch() {
  name_this_thread("vrn:linger");
  std::vector<Socket> finished;
  std::unique_lock lock(mutex_);
  bool more = false;
  while (!stopping_) {
    if (!more) wait_for_sweep(lock);
    if (stopping_) break;
    more = sweep(finished);
    if (kept_.empty()) emptied_.notify_all();
    // Closing takes the kernel's time: not under the lock that `keep` needs.
    lock.unlock();
    finished.clear();
    lock.lock();
  }
}

void LingeringSockets::wait_for_sweep(std::unique_lock<std::mutex>& lock) {
  // Once emptied, the watcher stays awake one more period: sockets keep coming while
  // browsers load pages, and each would otherwise wake it.
  if (kept_.empty()) {
    (void)wake_.wait_for(lock, sweep_period_, [&] { return stopping_ || !kept_.empty(); });
    if (kept_.empty() && !stopping_) {
      watcher_idle_ = true;
      wake_.wait(lock, [&] { return stopping_ || !kept_.empty(); });
      watcher_idle_ = false;
    }
  }
  auto at = std::chrono::steady_clock::now() + sweep_period_;
  for (const Kept& k : kept_) at = std::min(at, k.due());
  (void)wake_.wait_until(lock, at, [&] { return stopping_ || sweep_now_; });
  sweep_now_ = false;
}

bool LingeringSockets::sweep(std::vector<Socket>& finished) {
  const auto now = std::chrono::steady_clock::now();
  char buffer[16 * 1024];
  bool more = false;
  for (Kept& kept : kept_) {
    // A few reads per socket, so that a browser still sending in bulk holds the lock only
    // briefly; what is left is read by the next sweep, which then follows at once.
    for (int reads = 0;; ++reads) {
      if (reads == 16) {
        more = true;
        break;
      }
      const ssize_t n = ::recv(kept.socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        kept.dropped += static_cast<std::uint64_t>(n);
        kept.last_input = now;
        if (kept.dropped >= kept.limits.max_bytes) break;
        continue;
      }
      // The browser closed too, or the connection failed: nothing more to wait for.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) kept.ends = now;
      break;
    }
  }
  const auto done = [&](const Kept& k) { return now >= k.due() || k.dropped >= k.limits.max_bytes; };
  for (Kept& k : kept_) {
    if (done(k)) finished.push_back(std::move(k.socket));
  }
  std::erase_if(kept_, done);
  return more;
}

std::size_t LingeringSockets::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

bool LingeringSockets::wait_until_empty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return emptied_.wait_until(lock, deadline, [&] { return kept_.empty(); });
}

// ---------------------------------------------------------------------------------------
// Reading the request

ReadResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.front().empty()) return ReadFailure::closed();
  const std::string& request_line = lines.front();
  const auto failure = ReadFailure::parse(
      "parseRequestHead Request command line parse failure: " + request_line);
  const std::vector<std::string> words = split_head_words(request_line);
  if (words.size() < 2) return failure;
  std::string target = repair_request_target(words[1]);
  if (!Uri::try_parse(target)) return failure;

  RequestHead head;
  head.method = parse_method(words[0]);
  head.target = std::move(target);
  head.headers = parse_header_lines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  if (words.size() >= 3 && words[2] != default_http_version) {
    head.headers.insert(head.headers.begin(), {std::string(version_pseudo_header), words[2]});
  }
  return head;
}

ReadResult<HttpRequest> receiveHTTP(BrowserStream& stream) {
  ReadResult<std::vector<std::string>> lines = read_head_lines(stream);
  if (is_failure(lines)) return std::get<ReadFailure>(lines);
  ReadResult<RequestHead> parsed = parseRequestHead(std::get<std::vector<std::string>>(lines));
  if (is_failure(parsed)) return std::get<ReadFailure>(parsed);
  RequestHead& head = std::get<RequestHead>(parsed);
  stream.begin_body();
  ReadResult<std::string> body = read_body(stream, head.headers);
  if (is_failure(body)) return std::get<ReadFailure>(body);
  return HttpRequest{std::move(head.target), std::move(head.method), std::move(head.headers),
                     std::move(std::get<std::string>(body))};
}

// ---------------------------------------------------------------------------------------
// Listening and answering

Socket mklistensocket(int port) {
  return run_labelled("mklistensocket", [&] {
    // The lookup would quietly wrap a number above 65535 into another port.
    if (port < 0 || port > 65535) {
      throw QuillaneException::internal("invalid listening port " + std::to_string(port));
    }
    const bool is_public = get_env_setting("QUILLANE_LISTEN_PUBLIC") == std::optional<std::string>("1");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (is_public ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(nullptr, service.c_str(), &hints, &found); rc != 0) {
      throw QuillaneException::network(std::string("getaddrinfo: ") + ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

    Socket socket = run_labelled("socket create", [&] {
      Socket s(::socket(found->ai_family, found->ai_socktype, found->ai_protocol));
      if (!s) throw_errno("socket");
      return s;
    });
    const int one = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
      throw_errno("SO_KEEPALIVE");
    }
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      throw_errno("SO_REUSEADDR");
    }
    run_step("socket bind", [&] {
      if (::bind(socket.fd(), found->ai_addr, found->ai_addrlen) != 0) throw_errno("bind");
    });
    run_step("socket listen", [&] {
      if (::listen(socket.fd(), listen_backlog) != 0) throw_errno("listen");
    });
    // No redirect the game sends may lead back here (NetworkGuard.hpp).
    note_own_listener(socket.fd());
    return socket;
  });
}

void respondHTTP(BrowserStream& stream, const HttpResponse& response) {
  std::string head = render_response_head(response);
  // With Nagle off every write is a packet of its own: a page of ordinary size leaves
  // with its head in one write, and the browser is woken once for it.
  constexpr std::size_t joined_body_limit = 64 * 1024;
  if (response.body.size() <= joined_body_limit) {
    head.append(response.body);
    stream.write(head);
    return;
  }
  stream.write(head);
  stream.write(response.body);
}

void closeHTTP(BrowserStream& stream) { stream.close(); }

ReadFailure request_deadline_failure() {
  return ReadFailure::misc("receiveHTTP Request not received within the time limit");
}

ReadFailure request_body_too_large_failure() {
  return ReadFailure::parse("receiveHTTP Request body exceeds the limit of " +
                            std::to_string(max_browser_body_bytes) + " bytes");
}

std::string repair_request_target(std::string_view target) {
  constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  bool fragment = false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    const bool valid_escape = c == '%' && i + 2 < target.size() &&
                              std::isxdigit(static_cast<unsigned char>(target[i + 1])) &&
                              std::isxdigit(static_cast<unsigned char>(target[i + 2]));
    const bool keep = valid_escape || (is_uri_byte(c) && !(c == '#' && fragment));
    if (c == '#') fragment = true;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

HttpResponse unreadable_request_response(const ReadFailure& failure) {
  const int status = failure == request_body_too_large_failure() ? 413
                     : failure == request_deadline_failure()     ? 408
                                                                 : 400;
  return HttpResponse{StatusCode{status / 100, status / 10 % 10, status % 10},
                      "",
                      {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                      "Error getting request from browser: " + display_text(failure)};
}

} // namespace KoL
