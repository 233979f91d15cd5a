// Response reading: head lines, status line, the next-step table of interim and bodiless
// statuses, and the three body framings.
//
// Invariants: lengths and chunk sizes are checked against max_http_body_bytes before any
// read; a body is read through connGetBlock, which grows with what arrives; a short read
// means the peer closed early and yields ErrorClosed.
#include "KoL/ResponseReader.hpp"

#include "KoL/Console.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sstream>

namespace KoL {

namespace {

// What read_response_body does after a head: Continue and Retry fetch another head and go round
// again, Done returns without a body, Body reads one, and Reject becomes a parse failure.
enum class NextStep { Continue, Done, Body, Retry, Reject };

// Lines keep their line end, so the blank line is compared together with it.
bool is_head_end(const std::string& line) { return line == "\r\n" || line == "\n"; }

// The first row of the next-step table that matches.
NextStep next_step(const StatusCode& code, const HttpMethod& method) {
  // An answer to HEAD has no body even when its headers announce a length; trying to read one
  // would wait for bytes that do not come.
  const bool head = method.kind == MethodKind::HEAD;
  const NextStep body = head ? NextStep::Done : NextStep::Body;
  const int n = code.number();
  switch (code.a) {
  // 101 is final because the connection leaves HTTP after it; the other 1xx heads are interim and
  // a further head follows.
  case 1: return n == 101 ? NextStep::Done : NextStep::Continue;
  case 2: return (n == 204 || n == 205) ? NextStep::Done : body;
  case 3: return (n == 304 || n == 305) ? NextStep::Done : body;
  case 4: return n == 417 ? NextStep::Retry : body;
  case 5: return body;
  // A first digit of 0 or 6 to 9 belongs to no status class.
  default: return NextStep::Reject;
  }
}

// Lines up to and including the first CR LF or LF line; `what` names the reader in errors.
ReadResult<std::vector<std::string>> read_head_lines(ConnFunctionsBundle& conn) {
  std::vector<std::string> lines;
  std::size_t total = 0;
  for (;;) {
    std::optional<std::string> line = conn.connGetLine();
    if (!line) return ReadFailure::closed();
    // The limit applies to the sum of all lines with their line ends, so many short lines reach it
    // as surely as one long line. Chunk trailers are read here too and fall under the same limit.
    total += line->size();
    if (total > max_http_head_bytes) {
      return ReadFailure::parse("read_response_head Response head larger than " +
                                std::to_string(max_http_head_bytes) + " bytes");
    }
    // Tested before the line is moved into the list, since its content is unspecified afterwards.
    const bool end = is_head_end(*line);
    lines.push_back(std::move(*line));
    if (end) return lines;
  }
}

// A decimal Content-Length: optional blanks, digits, nothing else. Empty when malformed.
std::optional<std::uint64_t> parse_length(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  if (i == value.size()) return std::nullopt;
  std::uint64_t n = 0;
  for (; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (!std::isdigit(c)) return std::nullopt;
    // Once past the limit, n stops growing, so a long run of digits can't wrap round to a small,
    // acceptable length. The remaining characters are still checked, so an oversized value with a
    // stray letter counts as malformed, not as too large.
    if (n > max_http_body_bytes) continue; // already too large; keep checking the form
    n = n * 10 + (c - '0');
  }
  return n;
}

ReadFailure too_large(const std::string& what) {
  return ReadFailure::parse(what + " exceeds the limit of " + std::to_string(max_http_body_bytes) +
                            " bytes");
}

// The caller must have checked `count` against the body limit before this call.
ReadResult<std::string> read_exact(ConnFunctionsBundle& conn, std::uint64_t count) {
  std::string block = conn.connGetBlock(static_cast<std::int64_t>(count));
  if (block.size() != count) return ReadFailure::closed();
  return block;
}

ReadResult<std::string> read_chunked(ConnFunctionsBundle& conn) {
  std::string body;
  for (;;) {
    std::optional<std::string> line = conn.connGetLine();
    if (!line) return ReadFailure::closed();
    std::uint64_t size = 0;
    std::size_t digits = 0;
    // Hex digits are read up to the first other character, so the line end or a chunk extension is
    // ignored: "1a;x" gives 1 * 16 + 10 = 26.
    for (char c : *line) {
      const auto u = static_cast<unsigned char>(c);
      if (!std::isxdigit(u)) break;
      ++digits;
      // Stops accumulating beyond the limit so that the size can't overflow; the oversized value
      // is refused below.
      if (size <= max_http_body_bytes) {
        // The bit 0x20 turns an upper-case letter into lower case, so 'A' and 'a' both give 10.
        size = size * 16 + static_cast<std::uint64_t>(std::isdigit(u) ? u - '0' : (u | 0x20) - 'a' + 10);
      }
    }
    // Counting digits tells a line without any number from a valid "0", as both leave size at
    // zero.
    if (digits == 0) {
      return ReadFailure::parse("readChunks Chunk size line without hex digits: " + *line);
    }
    if (size == 0) break;
    // Written as a subtraction so that no sum can overflow. It can't go below zero, because every
    // chunk added so far passed this same check.
    if (size > max_http_body_bytes - body.size()) return too_large("Chunked body");
    ReadResult<std::string> chunk = read_exact(conn, size);
    if (is_failure(chunk)) return std::get<ReadFailure>(chunk);
    body += std::get<std::string>(chunk);
    // Unless this line end is consumed, the next turn would take it for a chunk size line and
    // fail.
    if (!conn.connGetLine()) return ReadFailure::closed(); // the line end after the data
  }
  // Trailer lines are read and dropped.
  ReadResult<std::vector<std::string>> trailer = read_head_lines(conn);
  // Reading through the trailer's blank line leaves a kept connection at the next status line. A
  // stream that ends before it fails the body, even though all chunks arrived.
  if (is_failure(trailer)) return std::get<ReadFailure>(trailer);
  return body;
}

ReadResult<std::string> read_framed_body(ConnFunctionsBundle& conn, const HeaderList& headers) {
  // Transfer-Encoding is looked at before Content-Length; when both are present, the length must
  // not frame the body, or chunk size lines would end up in it.
  if (const std::optional<std::string> te = find_header(headers, "Transfer-Encoding")) {
    std::string coding;
    for (char c : *te) {
      // Keeps letters and digits only, in lower case: " Chunked" matches, while "gzip, chunked"
      // becomes "gzipchunked" and is refused.
      if (std::isalnum(static_cast<unsigned char>(c))) {
        coding += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (coding != "chunked") return ReadFailure::parse("switchResponse Unknown Transfer-Encoding");
    return read_chunked(conn);
  }
  if (const std::optional<std::string> cl = find_header(headers, "Content-Length")) {
    const std::optional<std::uint64_t> length = parse_length(*cl);
    if (!length) return ReadFailure::parse("unrecognized content-length value " + *cl);
    if (*length > max_http_body_bytes) return too_large("Content-Length " + *cl);
    return read_exact(conn, *length);
  }
  console_line("WARNING! No content-length header!");
  // Without a length the body ends where the stream ends, so the connection can serve no further
  // response.
  return conn.connGetContents();
}

void send_request_again(ConnFunctionsBundle& conn, const HttpRequest& request) {
  conn.connPut(render_request_head(request));
  conn.connPut(request.body);
  // Without the flush the request could stay buffered while the caller waits for its answer.
  conn.connFlush();
}

ReadResult<ParsedHead> read_and_parse_head(ConnFunctionsBundle& conn) {
  return parse_response_head(read_response_head(conn));
}

} // namespace

ReadResult<std::vector<std::string>> read_response_head(ConnFunctionsBundle& conn) {
  return read_head_lines(conn);
}

bool is_status_line(std::string_view line) {
  const auto all_digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // LF is removed before CR, because CR stands in front of it.
  if (line.size() >= 1 && line.back() == '\n') line.remove_suffix(1);
  if (line.size() >= 1 && line.back() == '\r') line.remove_suffix(1);
  if (line.substr(0, 5) != "HTTP/") return false;
  line.remove_prefix(5);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view version = line.substr(0, blank);
  const auto dot = version.find('.');
  // Splits at the first dot, so "1.1" passes, while "1.1.1" fails on the second dot left in the
  // minor part.
  if (dot == std::string_view::npos || !all_digits(version.substr(0, dot)) || !all_digits(version.substr(dot + 1)))
    return false;
  line.remove_prefix(blank + 1);
  if (line.size() < 3 || !all_digits(line.substr(0, 3))) return false;
  // Refuses a longer number such as "2000", whose first three digits alone would pass.
  return line.size() == 3 || line[3] == ' ';
}

ReadResult<ParsedHead> parse_response_head(const std::vector<std::string>& lines) {
  const std::string status_line = lines.empty() ? std::string() : lines.front();
  const std::vector<std::string> words = split_head_words(status_line);
  auto failure = [&] {
    return ReadFailure::parse("parseResponseHead Response status line parse failure: " +
                              status_line);
  };
  // Bytes in front of the version word are no answer: on a kept connection they mean the
  // stream is out of step with the requests.
  if (!is_status_line(status_line) || words.size() < 2) return failure();
  const std::string& status = words[1];
  if (status.size() != 3) return failure();
  for (char c : status) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return failure();
  }
  ParsedHead head;
  head.code = {status[0] - '0', status[1] - '0', status[2] - '0'};
  for (std::size_t i = 2; i < words.size(); ++i) head.reason += words[i] + " ";
  head.headers = parse_header_lines(std::vector<std::string>(lines.begin() + 1, lines.end()));
  // Any version other than the default is kept as a pseudo header in front of the real ones, since
  // ParsedHead has no field for it.
  if (words[0] != default_http_version) {
    head.headers.insert(head.headers.begin(), {std::string(version_pseudo_header), words[0]});
  }
  return head;
}

ReadResult<ParsedHead> parse_response_head(const ReadResult<std::vector<std::string>>& lines) {
  if (is_failure(lines)) return std::get<ReadFailure>(lines);
  return parse_response_head(std::get<std::vector<std::string>>(lines));
}

ReadResult<HttpResponse> read_response_body(ConnFunctionsBundle& conn, bool retry_allowed,
                                            bool body_sent, ReadResult<ParsedHead> head,
                                            const HttpRequest& request) {
  for (;;) {
    // Checked on every turn, so a failure while reading the head after an interim answer or a
    // second sending also ends here.
    if (is_failure(head)) return std::get<ReadFailure>(head);
    // Refers into `head`, so it must not be used once `head` is assigned again; both branches that
    // do so continue at once.
    ParsedHead& parsed = std::get<ParsedHead>(head);
    NextStep step = next_step(parsed.code, request.method);
    if (step == NextStep::Retry && !retry_allowed) {
      // A second 417: no third sending; read it as the final answer.
      step = request.method.kind == MethodKind::HEAD ? NextStep::Done : NextStep::Body;
    }
    switch (step) {
    case NextStep::Continue:
      // A caller that held the body back gets it sent at the first interim answer. The flag then
      // keeps a further 1xx from sending it twice.
      if (!body_sent) {
        conn.connPut(request.body);
        conn.connFlush();
        body_sent = true;
      }
      head = read_and_parse_head(conn);
      continue;
    case NextStep::Retry:
      send_request_again(conn, request);
      // Allows one repeat only, so a server that keeps answering 417 can't hold this loop.
      retry_allowed = false;
      head = read_and_parse_head(conn);
      continue;
    case NextStep::Done:
      return HttpResponse{parsed.code, std::move(parsed.reason), std::move(parsed.headers), {}};
    case NextStep::Reject:
      return ReadFailure::parse("Invalid response: Response code " + parsed.code.digits() +
                                " not recognised");
    case NextStep::Body: {
      ReadResult<std::string> body = read_framed_body(conn, parsed.headers);
      if (is_failure(body)) return std::get<ReadFailure>(body);
      return HttpResponse{parsed.code, std::move(parsed.reason), std::move(parsed.headers),
                          std::move(std::get<std::string>(body))};
    }
    }
  }
}

ReadResult<HttpResponse> read_response(ConnFunctionsBundle& conn, const HttpRequest& request) {
  // The flags mean that one repeat after 417 is allowed and that the body is already on its way,
  // so "100 Continue" sends nothing.
  return read_response_body(conn, true, true, read_and_parse_head(conn), request);
}

bool response_closes_connection(const HeaderList& headers) {
  for (const Header& h : headers) {
    // Goes on past other headers and past a Connection header without "close", as the name may
    // occur more than once.
    if (!iequals(h.name, "Connection")) continue;
    std::stringstream options(h.value);
    std::string option;
    while (std::getline(options, option, ',')) {
      const auto first = option.find_first_not_of(" \t");
      const auto last = option.find_last_not_of(" \t");
      // Blanks around an option are trimmed, so "keep-alive, Close" matches through its second
      // option; an option of blanks only is skipped.
      if (first != std::string::npos && iequals(option.substr(first, last - first + 1), "close")) {
        return true;
      }
    }
  }
  return false;
}

} // namespace KoL
