// HTTP message records: method table, header parsing and lookup, head rendering, the
// version pseudo-header, form encoding, read-failure display texts.
//
// Everything here is pure byte-string work; nothing reads or writes a connection.
#include "KoL/HttpMessage.hpp"

#include "KoL/ValueNotation.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace KoL {

namespace {

// The table is read both ways: parse_method goes from word to kind, method_word from kind to word.
// MethodKind::Custom has no row, so a custom method falls through both loops.
struct MethodName {
  MethodKind kind;
  std::string_view word;
};

// Lookup order as the browser-request reader checks it.
constexpr std::array<MethodName, 8> method_table{{
    {MethodKind::HEAD, "HEAD"},
    {MethodKind::PUT, "PUT"},
    {MethodKind::GET, "GET"},
    {MethodKind::POST, "POST"},
    {MethodKind::DELETE, "DELETE"},
    {MethodKind::OPTIONS, "OPTIONS"},
    {MethodKind::TRACE, "TRACE"},
    {MethodKind::CONNECT, "CONNECT"},
}};

// Header names written in their canonical spelling whatever case they arrive in.
constexpr std::array<std::string_view, 50> known_header_names{
    "Cache-Control",     "Connection",          "Date",
    "Pragma",            "Transfer-Encoding",   "Upgrade",
    "Via",               "Accept",              "Accept-Charset",
    "Accept-Encoding",   "Accept-Language",     "Authorization",
    "Cookie",            "Expect",              "From",
    "Host",              "If-Modified-Since",   "If-Match",
    "If-None-Match",     "If-Range",            "If-Unmodified-Since",
    "Max-Forwards",      "Proxy-Authorization", "Range",
    "Referer",           "User-Agent",          "Age",
    "Location",          "Proxy-Authenticate",  "Public",
    "Retry-After",       "Server",              "Set-Cookie",
    "TE",                "Trailer",             "Vary",
    "Warning",           "WWW-Authenticate",    "Allow",
    "Content-Base",      "Content-Encoding",    "Content-Language",
    "Content-Length",    "Content-Location",    "Content-MD5",
    "Content-Range",     "Content-Type",        "ETag",
    "Expires",           "Last-Modified",
};

// ASCII only, as header names are: what tolower does in the C locale, without its call.
unsigned char lower_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes of 0x80 and above lie outside A to Z and come back unchanged, so non-ASCII names match
  // only byte for byte.
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's storage and must not outlive it. Text made only of blanks
// gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// '&', '=', '+' and '%' are not in the set, so a name or value holding them is escaped and cannot
// be mistaken for the separators form_encode writes. The argument must be an unsigned byte, since
// std::isalnum is undefined for negative values other than EOF.
bool passes_form_encoding(unsigned char c) {
  if (std::isalnum(c)) return true;
  constexpr std::string_view unreserved = "@-_.~:/?#[]!$'()*,;";
  return unreserved.find(static_cast<char>(c)) != std::string_view::npos;
}

void append_header_lines(std::string& out, const HeaderList& headers) {
  for (const Header& h : headers) {
    // The callers have already put the version into the first line. The comparison is exact,
    // unlike find_header's, so the entry must be spelled as the constant is.
    if (h.name == version_pseudo_header) continue;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // The empty line ends the head and is needed even when there are no headers.
  out += "\r\n";
}

} // namespace

HttpMethod parse_method(std::string_view word) {
  for (const MethodName& m : method_table) {
    if (m.word == word) return {m.kind, {}};
  }
  // Matching is case-sensitive: "get" becomes Custom with the word "get", and method_word gives it
  // back unchanged.
  return {MethodKind::Custom, std::string(word)};
}

std::string method_word(const HttpMethod& method) {
  for (const MethodName& m : method_table) {
    if (m.kind == method.kind) return std::string(m.word);
  }
  return method.custom_word;
}

std::string StatusCode::digits() const {
  std::string out;
  // Leading zeros survive: 0, 0, 7 gives "007", while number() gives 7. Each field must be 0 to 9
  // for the result to have three characters.
  for (int d : {a, b, c}) out += std::to_string(d);
  return out;
}

std::string quote_text(std::string_view text) { return to_notation(text); }

std::string display_text(const ReadFailure& failure) {
  switch (failure.kind) {
  case ReadFailure::Kind::ErrorReset: return "ErrorReset";
  case ReadFailure::Kind::ErrorClosed: return "ErrorClosed";
  case ReadFailure::Kind::ErrorParse: return "ErrorParse " + to_notation(failure.message);
  case ReadFailure::Kind::ErrorMisc: return "ErrorMisc " + to_notation(failure.message);
  }
  return "ErrorMisc";
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal walks the length of `a` and would read past the end
  // of a shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return lower_byte(x) == lower_byte(y); });
}

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string canonical_header_name(std::string_view name) {
  // The known names by length: a name is compared only with those of its own length.
  // Never destroyed: detached readers may parse heads while static destructors run.
  using Table = std::array<std::vector<std::string_view>, 32>;
  // Initialisation of a function-local static is thread-safe, and the table is only read
  // afterwards, so concurrent parsers need no lock.
  static const Table* const by_length = [] {
    auto* table = new Table;
    // at() throws if a name of 32 bytes or more is ever added to the list; the array size must
    // then grow with it.
    for (std::string_view known : known_header_names) table->at(known.size()).push_back(known);
    return table;
  }();
  // Guards the index below; longer names cannot be known ones. "content-length" has 14 bytes, so
  // it is compared with "Accept-Charset" and then matches "Content-Length".
  if (name.size() < by_length->size()) {
    for (std::string_view known : (*by_length)[name.size()]) {
      if (iequals(known, name)) return std::string(known);
    }
  }
  return std::string(name);
}

namespace {

bool has_blank_other_than_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c != ' ' && is_blank(c); });
}

} // namespace

HeaderList parse_header_lines(const std::vector<std::string>& lines) {
  // A header is a line and the continuation lines after it (those starting with a blank),
  // joined, with every blank made a space. Most headers are one line whose name and
  // trimmed value hold no blank but spaces: those are taken as they stand, uncopied.
  HeaderList headers;
  // Each line yields at most one header, so this is an upper bound and the list never reallocates.
  headers.reserve(lines.size());
  std::string joined;
  for (size_t i = 0; i < lines.size();) {
    // The line at `i` always starts a header, even if it begins with a blank itself. An empty
    // string ends the run, but a bare "\r\n" begins with a blank and counts as a continuation.
    size_t end = i + 1;
    while (end < lines.size() && !lines[end].empty() && is_blank(lines[end].front())) ++end;
    // `line`, `name` and `value` are views into lines[i] or `joined`; they are copied into the
    // list before `joined` is reused.
    std::string_view line = lines[i];
    std::string_view name;
    std::string_view value;
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      name = line.substr(0, colon);
      value = trim(line.substr(colon + 1));
    }
    // The value is tested after trimming, so the usual CR LF at a line's end does not force the
    // joined path.
    if (end > i + 1 || has_blank_other_than_space(name) || has_blank_other_than_space(value)) {
      joined.clear();
      for (size_t k = i; k < end; ++k) joined += lines[k];
      std::replace_if(joined.begin(), joined.end(), [](char c) { return is_blank(c); }, ' ');
      line = joined;
      // The search is repeated because the first colon may stand in a continuation line. Blanks
      // are replaced one for one, not collapsed: "X-A: one\r\n" and "\ttwo\r\n" give the value
      // "one   two", with three spaces.
      colon = line.find(':');
      if (colon != std::string_view::npos) {
        name = line.substr(0, colon);
        value = trim(line.substr(colon + 1));
      }
    }
    i = end;
    // `i` has already moved on, so the continuation lines of a dropped line are dropped with it.
    if (colon == std::string_view::npos) continue;
    headers.push_back({canonical_header_name(name), std::string(value)});
  }
  return headers;
}

std::string message_version(const HeaderList& headers) {
  for (const Header& h : headers) {
    if (h.name == version_pseudo_header) return h.value;
  }
  return std::string(default_http_version);
}

void set_message_version(HeaderList& headers, std::string_view version) {
  // Erasing comes first, so `version` must not be a view into this list's own strings. The string
  // message_version returns is a copy and may be passed.
  std::erase_if(headers, [](const Header& h) { return h.name == version_pseudo_header; });
  if (version != default_http_version) {
    headers.insert(headers.begin(), {std::string(version_pseudo_header), std::string(version)});
  }
}

std::string render_request_head(const HttpRequest& request) {
  // Only the head is produced: the body is not appended and no length header is added for it.
  std::string out = method_word(request.method) + " " + request.uri + " " +
                    message_version(request.headers) + "\r\n";
  append_header_lines(out, request.headers);
  return out;
}

std::string render_response_head(const HttpResponse& response) {
  // The space after the digits stays even when the reason is empty: "HTTP/1.1 200 \r\n".
  std::string out = message_version(response.headers) + " " + response.code.digits() + " " +
                    response.reason + "\r\n";
  append_header_lines(out, response.headers);
  return out;
}

namespace {

// Blank -> "+", bytes for which `passes` holds unchanged, every other byte -> %XX.
template <typename Passes>
std::string form_encode_with(std::string_view text, Passes passes) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // The unsigned value keeps both table indexes within 0 to 15; a negative char would index
    // before the table.
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (passes(c)) {
      out += ch;
    } else {
      out += '%';
      // High half first: byte 0xE9 gives hex[14] and hex[9], so "%E9". A literal '+' passes
      // neither predicate and becomes "%2B", which keeps it distinct from an encoded space.
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// RFC 3986's unreserved characters.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

} // namespace

std::string form_encode_component(std::string_view text) {
  return form_encode_with(text, [](unsigned char c) { return passes_form_encoding(c); });
}

std::string form_encode_query_value(std::string_view text) { return form_encode_with(text, is_unreserved); }

std::string form_encode(const FormParams& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    // Order and duplicates are kept, and an empty list gives an empty string. The pairs ("q", "a
    // b") and ("n", "1&2") give "q=a+b&n=1%262".
    if (i > 0) out += '&';
    out += form_encode_component(params[i].first);
    out += '=';
    out += form_encode_component(params[i].second);
  }
  return out;
}


std::vector<std::string> split_head_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // The test makes runs of blanks and leading blanks yield no empty words.
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  // Stores the last word when the line does not end in a blank.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

} // namespace KoL
