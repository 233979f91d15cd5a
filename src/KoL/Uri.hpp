// Uri: an RFC 3986 URI reference (absolute or relative), parsed with uriparser.
//
// A Uri is an immutable value. It keeps the text it was made from (its text form) and the
// components as written (still percent-encoded). Copies share one set of parts, so that a
// Uri is as cheap to pass on as a pointer: a page's address travels through many hands.
// Absent and empty components are told apart: "http://h/p" has no query, "http://h/p?" has
// an empty one. Parsing a text that is not a valid URI reference throws UriParseError (not a
// QuillaneException: it is a program-level failure of the caller's input).
#pragma once

#include <memory>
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
  const std::optional<std::string>& scheme() const { return parts().scheme; }
  // True when the reference has an authority ("//host...").
  bool has_authority() const { return parts().has_authority; }
  // User information before "@", absent when none.
  const std::optional<std::string>& userinfo() const { return parts().userinfo; }
  // Host as written, without the brackets of an IPv6 literal; empty when no authority.
  const std::string& host() const { return parts().host; }
  // Port text as written after ":" (may be empty); absent when no ":" follows the host.
  const std::optional<std::string>& port_text() const { return parts().port; }
  // The port as a number, when the port text is a valid port number.
  std::optional<int> port() const;
  // Path as written ("/main.php", "a/b", "" ...).
  const std::string& path() const { return parts().path; }
  // Query without the "?", absent when the reference has no "?".
  const std::optional<std::string>& query() const { return parts().query; }
  // Fragment without the "#", absent when the reference has no "#".
  const std::optional<std::string>& fragment() const { return parts().fragment; }

  // "?" + query, or "" when absent.
  std::string query_text() const;
  // Path and query as sent in a request line: "/" when the path is empty.
  std::string path_and_query() const;
  bool is_absolute() const { return parts().scheme.has_value(); }

  // The text form.
  const std::string& text() const { return parts().text; }
  std::string to_string() const { return parts().text; }

  // RFC 3986 reference resolution of this reference against an absolute `base`.
  // Throws UriParseError when `base` has no scheme.
  Uri resolve_against(const Uri& base) const;

  friend bool operator==(const Uri& a, const Uri& b) { return a.text() == b.text(); }

private:
  struct Parts {
    std::string text;
    std::optional<std::string> scheme;
    bool has_authority = false;
    std::optional<std::string> userinfo;
    std::string host;
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  // The parts of the empty reference, for a Uri made empty or moved from.
  static const Parts& no_parts();
  const Parts& parts() const { return parts_ ? *parts_ : no_parts(); }

  Uri resolve_uncached(const Uri& base) const;

  std::shared_ptr<const Parts> parts_; // never changed once shared; null: no_parts()
};

} // namespace KoL
