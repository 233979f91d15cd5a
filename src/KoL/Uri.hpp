// Uri: an RFC 3986 URI reference (absolute or relative), parsed with uriparser.
//
// A Uri is an immutable value. It keeps the text it was made from (its text form) and the
// components as written (still percent-encoded). Absent and empty components are told apart:
// "http://h/p" has no query, "http://h/p?" has an empty one. Parsing a text that is not a
// valid URI reference throws UriParseError (not a QuillaneException: it is a program-level
// failure of the caller's input).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace KoL {

class UriParseError : public std::invalid_argument {
public:
  explicit UriParseError(const std::string& text);
};

class Uri {
public:
  // An empty relative reference (text "").
  Uri();

  // Parses `text` as a URI reference; throws UriParseError when it is not one.
  static Uri parse(const std::string& text);
  // The same, answering empty instead of throwing.
  static std::optional<Uri> try_parse(const std::string& text);

  // Scheme without the ":" ("http"), absent for a relative reference.
  const std::optional<std::string>& scheme() const { return scheme_; }
  // True when the reference has an authority ("//host...").
  bool has_authority() const { return has_authority_; }
  // User information before "@", absent when none.
  const std::optional<std::string>& userinfo() const { return userinfo_; }
  // Host as written, without the brackets of an IPv6 literal; empty when no authority.
  const std::string& host() const { return host_; }
  // Port text as written after ":" (may be empty); absent when no ":" follows the host.
  const std::optional<std::string>& port_text() const { return port_; }
  // The port as a number, when the port text is a valid port number.
  std::optional<int> port() const;
  // Path as written ("/main.php", "a/b", "" ...).
  const std::string& path() const { return path_; }
  // Query without the "?", absent when the reference has no "?".
  const std::optional<std::string>& query() const { return query_; }
  // Fragment without the "#", absent when the reference has no "#".
  const std::optional<std::string>& fragment() const { return fragment_; }

  // "?" + query, or "" when absent.
  std::string query_text() const;
  // Path and query as sent in a request line: "/" when the path is empty.
  std::string path_and_query() const;
  bool is_absolute() const { return scheme_.has_value(); }

  // The text form.
  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }

  // RFC 3986 reference resolution of this reference against an absolute `base`.
  // Throws UriParseError when `base` has no scheme.
  Uri resolve_against(const Uri& base) const;

  friend bool operator==(const Uri& a, const Uri& b) { return a.text_ == b.text_; }

private:
  Uri resolve_uncached(const Uri& base) const;

  std::string text_;
  std::optional<std::string> scheme_;
  bool has_authority_ = false;
  std::optional<std::string> userinfo_;
  std::string host_;
  std::optional<std::string> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

} // namespace KoL
