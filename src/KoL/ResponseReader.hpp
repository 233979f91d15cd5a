// Reading one HTTP response from a game-server connection through ConnFunctionsBundle, so
// that plain and TLS connections share the code: the head lines, the status line and
// headers, and the body framed by chunks, by Content-Length or by the end of the stream.
//
// Invariants: a malformed response is a ReadFailure value, never a short or wrong success:
// a body cut short is ErrorClosed; a bad or oversized length or chunk size is ErrorParse,
// decided before anything is allocated. Failures of the connection itself (reset, timeout,
// TLS errors) are raised. Nothing is read past the end of the response.
#pragma once

#include "KoL/HttpLowlevel.hpp"
#include "KoL/HttpMessage.hpp"

#include <string>
#include <vector>

namespace KoL {

struct ParsedHead {
  StatusCode code;
  std::string reason; // the words after the status word, each followed by one blank
  HeaderList headers; // "X-HTTP-Version" first when the version is not HTTP/1.1
};

// The head lines, each ending in LF, up to and including the first line that is exactly
// CR LF or LF. ErrorClosed when the stream ends first; ErrorParse beyond max_http_head_bytes.
ReadResult<std::vector<std::string>> read_response_head(ConnFunctionsBundle& conn);

// Whether `line` is an HTTP status line: "HTTP/" + digits + "." + digits, a blank, three
// digits, then nothing or a blank and the reason phrase (line end allowed).
bool is_status_line(std::string_view line);

// The status line and header lines. The status line must pass is_status_line.
ReadResult<ParsedHead> parse_response_head(const std::vector<std::string>& lines);
// The same over the result of read_response_head: a failure passes through.
ReadResult<ParsedHead> parse_response_head(const ReadResult<std::vector<std::string>>& lines);

// Reads what follows a parsed head: interim responses (100/1xx skipped, 417 answered by
// sending the request once more while `retry_allowed`), then the body as the status, the
// request method and the headers frame it. `body_sent`: the request body has already been
// written (callers write it with the head, so they pass true; it is then never repeated
// after "100 Continue").
ReadResult<HttpResponse> read_response_body(ConnFunctionsBundle& conn, bool retry_allowed,
                                            bool body_sent, ReadResult<ParsedHead> head,
                                            const HttpRequest& request);

// The three steps in order, for a request whose head and body were written and flushed.
ReadResult<HttpResponse> read_response(ConnFunctionsBundle& conn, const HttpRequest& request);

// True when a "Connection" header of the response (name and value in any letter case)
// lists the option "close": the server ends the connection after this response.
bool response_closes_connection(const HeaderList& headers);

} // namespace KoL
