// Uri: validation and reference resolution through uriparser; the components are split
// from the validated text by the generic RFC 3986 syntax (scheme ":" "//" authority path
// "?" query "#" fragment), so they are kept exactly as written.
#include "KoL/Uri.hpp"

#include <uriparser/Uri.h>

#include <memory>
#include <vector>

namespace KoL {

namespace {

// Owns a parsed uriparser structure.
struct ParsedUri {
  UriUriA uri{};
  bool filled = false;
  ParsedUri() = default;
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
  ~ParsedUri() {
    if (filled) uriFreeUriMembersA(&uri);
  }
};

bool parse_into(const std::string& text, ParsedUri& out) {
  const char* error_pos = nullptr;
  // uriparser reads up to afterLast, so a NUL inside the text is simply an invalid byte.
  if (uriParseSingleUriExA(&out.uri, text.data(), text.data() + text.size(), &error_pos) !=
      URI_SUCCESS) {
    return false;
  }
  out.filled = true;
  return true;
}

std::string to_text(const UriUriA& uri) {
  int chars = 0;
  if (uriToStringCharsRequiredA(&uri, &chars) != URI_SUCCESS) throw UriParseError("");
  std::vector<char> buffer(static_cast<size_t>(chars) + 1);
  if (uriToStringA(buffer.data(), &uri, chars + 1, nullptr) != URI_SUCCESS) {
    throw UriParseError("");
  }
  return std::string(buffer.data());
}

} // namespace

UriParseError::UriParseError(const std::string& text)
    : std::invalid_argument("invalid URI: " + text) {}

Uri::Uri() = default;

const Uri::Parts& Uri::no_parts() {
  // Never destroyed: a Uri may be read while static destructors run at process end.
  static const Parts* const empty = new Parts;
  return *empty;
}

std::optional<Uri> Uri::try_parse(const std::string& text) {
  ParsedUri parsed;
  if (!parse_into(text, parsed)) return std::nullopt;

  Parts out;
  out.text = text;
  size_t pos = 0;
  // Scheme: a ":" before any "/", "?" or "#" (the text is known to be valid).
  const size_t colon = text.find_first_of(":/?#");
  if (colon != std::string::npos && text[colon] == ':' && colon > 0) {
    out.scheme = text.substr(0, colon);
    pos = colon + 1;
  }
  if (text.compare(pos, 2, "//") == 0) {
    out.has_authority = true;
    pos += 2;
    size_t end = text.find_first_of("/?#", pos);
    if (end == std::string::npos) end = text.size();
    std::string authority = text.substr(pos, end - pos);
    pos = end;
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      out.userinfo = authority.substr(0, at);
      authority.erase(0, at + 1);
    }
    size_t host_end = 0;
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      out.host = authority.substr(1, close - 1);
      host_end = close + 1;
    } else {
      host_end = authority.find(':');
      if (host_end == std::string::npos) host_end = authority.size();
      out.host = authority.substr(0, host_end);
    }
    if (host_end < authority.size() && authority[host_end] == ':') {
      out.port = authority.substr(host_end + 1);
    }
  }
  size_t path_end = text.find_first_of("?#", pos);
  if (path_end == std::string::npos) path_end = text.size();
  out.path = text.substr(pos, path_end - pos);
  pos = path_end;
  if (pos < text.size() && text[pos] == '?') {
    size_t query_end = text.find('#', pos);
    if (query_end == std::string::npos) query_end = text.size();
    out.query = text.substr(pos + 1, query_end - pos - 1);
    pos = query_end;
  }
  if (pos < text.size() && text[pos] == '#') out.fragment = text.substr(pos + 1);
  Uri uri;
  uri.parts_ = std::make_shared<const Parts>(std::move(out));
  return uri;
}

Uri Uri::parse(const std::string& text) {
  std::optional<Uri> out = try_parse(text);
  if (!out) throw UriParseError(text);
  return std::move(*out);
}

std::optional<int> Uri::port() const {
  const std::optional<std::string>& port = parts().port;
  if (!port || port->empty() || port->size() > 5) return std::nullopt;
  int value = 0;
  for (char c : *port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

std::string Uri::query_text() const {
  const std::optional<std::string>& query = parts().query;
  return query ? "?" + *query : std::string();
}

std::string Uri::path_and_query() const {
  const std::string& path = parts().path;
  return (path.empty() ? std::string("/") : path) + query_text();
}

Uri Uri::resolve_against(const Uri& base) const {
  if (!base.is_absolute()) throw UriParseError(base.text() + " (base is not absolute)");
  // Every page a session loads is resolved against the same base, and the status query
  // behind each page is the same text: the last few results are kept per thread. The
  // result depends on the two texts alone.
  struct Resolved {
    std::string base;
    std::string ref;
    Uri result;
  };
  constexpr std::size_t kept = 4;
  thread_local std::vector<Resolved> recent;
  for (const Resolved& r : recent) {
    if (r.ref == text() && r.base == base.text()) return r.result;
  }
  Uri result = resolve_uncached(base);
  if (recent.size() == kept) recent.erase(recent.begin());
  recent.push_back(Resolved{base.text(), text(), result});
  return result;
}

Uri Uri::resolve_uncached(const Uri& base) const {
  ParsedUri parsed_base;
  ParsedUri parsed_ref;
  if (!parse_into(base.text(), parsed_base) || !parse_into(text(), parsed_ref)) {
    throw UriParseError(text());
  }
  ParsedUri resolved;
  if (uriAddBaseUriExA(&resolved.uri, &parsed_ref.uri, &parsed_base.uri,
                       URI_RESOLVE_STRICTLY) != URI_SUCCESS) {
    throw UriParseError(text());
  }
  resolved.filled = true;
  return parse(to_text(resolved.uri));
}

} // namespace KoL
