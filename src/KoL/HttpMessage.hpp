// HTTP message records and their text forms: requests, responses, header lists, the
// version pseudo-header, rendering of message heads, header-line parsing, form encoding,
// and the read failure shared by every HTTP reader.
//
// Invariants: every text here is a byte string (one char per byte, never transcoded). A
// header list keeps the order in which headers were received or added; lookups take the
// first header of a name, names compared case-insensitively. An HTTP version other than
// "HTTP/1.1" travels as the first header "X-HTTP-Version" and is written into the request or
// status line, never as a header line.
#pragma once

#include "KoL/Util.hpp"
#include "KoL/UtilTypes.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace KoL {

// Largest body (request or response) any reader accepts: a bigger announced length, a
// bigger chunked total or a longer unframed body is a read failure.
inline constexpr std::size_t max_http_body_bytes = 64 * 1024 * 1024;
// Largest message head (all lines together) any reader accepts.
inline constexpr std::size_t max_http_head_bytes = 1024 * 1024;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using HeaderList = std::vector<Header>;

inline constexpr std::string_view version_pseudo_header = "X-HTTP-Version";
inline constexpr std::string_view default_http_version = "HTTP/1.1";

enum class MethodKind { HEAD, PUT, GET, POST, DELETE, OPTIONS, TRACE, CONNECT, Custom };

struct HttpMethod {
  MethodKind kind = MethodKind::GET;
  std::string custom_word; // only for MethodKind::Custom: the word exactly as written
  bool operator==(const HttpMethod&) const = default;
};

// The method table lookup: exact, case-sensitive; anything else is a custom method.
HttpMethod parse_method(std::string_view word);
std::string method_word(const HttpMethod& method);

struct HttpRequest {
  std::string uri; // the request target / URI as text
  HttpMethod method;
  HeaderList headers;
  std::string body;
};

// The three digits of a status word; the status number is 100a + 10b + c.
struct StatusCode {
  int a = 0;
  int b = 0;
  int c = 0;
  int number() const { return 100 * a + 10 * b + c; }
  std::string digits() const;
  bool operator==(const StatusCode&) const = default;
};

struct HttpResponse {
  StatusCode code;
  std::string reason;
  HeaderList headers;
  std::string body;
};

// The failure value of the HTTP readers.
struct ReadFailure {
  enum class Kind { ErrorReset, ErrorClosed, ErrorParse, ErrorMisc };
  Kind kind = Kind::ErrorClosed;
  std::string message; // ErrorParse and ErrorMisc only

  static ReadFailure reset() { return {Kind::ErrorReset, {}}; }
  static ReadFailure closed() { return {Kind::ErrorClosed, {}}; }
  static ReadFailure parse(std::string message) { return {Kind::ErrorParse, std::move(message)}; }
  static ReadFailure misc(std::string message) { return {Kind::ErrorMisc, std::move(message)}; }
  bool operator==(const ReadFailure&) const = default;
};

// "ErrorReset", "ErrorClosed", or "ErrorParse "/"ErrorMisc " + the message quoted.
std::string display_text(const ReadFailure& failure);

// Either a read failure or the value read.
template <typename T>
using ReadResult = std::variant<ReadFailure, T>;

template <typename T>
bool is_failure(const ReadResult<T>& result) {
  return std::holds_alternative<ReadFailure>(result);
}

// The program's quoted text notation; the same as to_notation of KoL/ValueNotation.hpp,
// kept for callers that already use this name.
std::string quote_text(std::string_view text);

// Header lookup: the value of the first header named `name` (case-insensitive).
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);
bool iequals(std::string_view a, std::string_view b);

// The canonical spelling of a well-known header name, or the name as given.
std::string canonical_header_name(std::string_view name);

// The header-line parser: tabs, CR and LF become blanks, a line beginning with a blank
// continues the one before, each line splits at its first ":" (value trimmed), a line
// without ":" is dropped, known names get their canonical spelling. Never fails.
HeaderList parse_header_lines(const std::vector<std::string>& lines);

// The version a header list announces: the first "X-HTTP-Version" value, else "HTTP/1.1".
std::string message_version(const HeaderList& headers);
// Puts the pseudo-header first, replacing any other; "HTTP/1.1" removes it.
void set_message_version(HeaderList& headers, std::string_view version);

// "METHOD uri VERSION\r\n" + header lines (without the pseudo-header) + "\r\n".
std::string render_request_head(const HttpRequest& request);
// "VERSION ddd reason\r\n" + header lines (without the pseudo-header) + "\r\n".
std::string render_response_head(const HttpResponse& response);

// application/x-www-form-urlencoded, byte by byte: blank -> "+", letters, digits and
// @-_.~:/?#[]!$'()*,; unchanged, every other byte -> %XX (upper-case hex).
std::string form_encode(const FormParams& params);
// One name or value of such a form.
std::string form_encode_component(std::string_view text);
// One value for a query that a browser will read from a link: blank -> "+", letters,
// digits and -_.~ unchanged, every other byte (each reserved one among them: # & + % = ? /
// and so on) -> %XX. Form decoding gives the text back whole.
std::string form_encode_query_value(std::string_view text);

// The blank-separated words of a request or status line (blanks, tabs, CR and LF split).
std::vector<std::string> split_head_words(const std::string& line);

} // namespace KoL
