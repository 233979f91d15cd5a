// The text writer and the token level of the reader of the program's value notation:
// white space, punctuation, words, whole numbers and text literals with their escapes.
//
// Invariants: the writer emits only bytes 32..126 and inserts "\&" exactly after a
// decimal escape followed by a digit and after "\SO" followed by 'H'; every reading
// operation leaves the position unchanged when it fails.
#include "KoL/ValueNotation.hpp"

#include <array>

namespace KoL {

namespace {

// ASCII names of the control characters 0..32 (index = code) as the reader knows them;
// the writer uses them only for the codes without a short escape.
constexpr std::array<std::string_view, 33> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US",  "SP"};

constexpr char kDelCode = 127;
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;

// Short escapes, in both directions.
struct ShortEscape {
  char letter;
  char code;
};
constexpr std::array<ShortEscape, 10> kShortEscapes = {{{'a', 7},
                                                        {'b', 8},
                                                        {'t', 9},
                                                        {'n', 10},
                                                        {'v', 11},
                                                        {'f', 12},
                                                        {'r', 13},
                                                        {'\\', '\\'},
                                                        {'"', '"'},
                                                        {'\'', '\''}}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_word_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '_' || c == '\'';
}

// Characters that, after a minus sign, would make it part of a longer operator token.
bool is_symbol_char(char c) {
  return std::string_view("!#$%&*+./<=>?@\\^|-~:").find(c) != std::string_view::npos;
}

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v >= 0 && v < base ? v : -1;
}

void append_code_point(std::string& out, std::uint32_t code) {
  if (code < 0x100) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Writer.

void write_text_notation(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
    } else if (c == kDelCode) {
      out += "\\DEL";
    } else if (c >= 128) {
      // Three decimal digits: 128..255.
      out += '\\';
      out += static_cast<char>('0' + c / 100);
      out += static_cast<char>('0' + c / 10 % 10);
      out += static_cast<char>('0' + c % 10);
      if (is_digit(next)) out += "\\&";
    } else if (c >= 7 && c <= 13) {
      out += '\\';
      out += kShortEscapes[c - 7].letter;
    } else {
      out += '\\';
      out += kControlNames[c];
      if (c == 14 && next == 'H') out += "\\&";
    }
  }
  out += '"';
}

std::string to_notation(std::string_view text) {
  std::string out;
  write_text_notation(out, text);
  return out;
}

// ---------------------------------------------------------------------------------------
// Reader: tokens.

std::size_t NotationReader::space_length(std::size_t at) const {
  if (at >= text_.size()) return 0;
  const auto byte = [&](std::size_t k) {
    return at + k < text_.size() ? static_cast<unsigned char>(text_[at + k]) : 0u;
  };
  const unsigned b0 = byte(0);
  if (b0 == ' ' || (b0 >= 9 && b0 <= 13) || b0 == 0xA0) return 1;
  // UTF-8 forms of U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000.
  if (b0 == 0xC2 && byte(1) == 0xA0) return 2;
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (b0 == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A && byte(2) >= 0x80)) return 3;
  if (b0 == 0xE2 && byte(1) == 0x80 && byte(2) == 0xAF) return 3;
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

void NotationReader::skip_space() {
  while (std::size_t n = space_length(pos_)) pos_ += n;
}

bool NotationReader::punct(char c) {
  const std::size_t start = pos_;
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return restore(start);
}

bool NotationReader::ident(std::string_view word) {
  const std::size_t start = pos_;
  skip_space();
  if (text_.substr(pos_, word.size()) != word) return restore(start);
  const std::size_t after = pos_ + word.size();
  if (after < text_.size()) {
    const unsigned char c = static_cast<unsigned char>(text_[after]);
    // A byte outside ASCII continues the word unless it begins white space.
    if (is_ascii_word_char(c) || (c >= 0x80 && space_length(after) == 0)) return restore(start);
  }
  pos_ = after;
  return true;
}

bool NotationReader::whole_number(bool negative_ok, bool& negative, std::uint64_t& magnitude) {
  const std::size_t start = pos_;
  skip_space();
  negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    // The minus sign is a token of its own: "--3" or "-+3" is another operator.
    if (!negative_ok) return restore(start);
    ++pos_;
    if (pos_ < text_.size() && is_symbol_char(text_[pos_])) return restore(start);
    negative = true;
    skip_space();
  }
  if (pos_ >= text_.size() || !is_digit(text_[pos_])) return restore(start);

  int base = 10;
  if (text_[pos_] == '0' && pos_ + 2 < text_.size()) {
    // "0x1F" / "0o17"; without a digit after the marker the number is just "0".
    const char marker = text_[pos_ + 1];
    const int candidate = (marker == 'x' || marker == 'X')   ? 16
                          : (marker == 'o' || marker == 'O') ? 8
                                                             : 0;
    if (candidate != 0 && digit_value(text_[pos_ + 2], candidate) >= 0) {
      base = candidate;
      pos_ += 2;
    }
  }
  std::uint64_t value = 0;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  while (pos_ < text_.size()) {
    const int d = digit_value(text_[pos_], base);
    if (d < 0) break;
    if (value > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return restore(start);
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    ++pos_;
  }
  if (base == 10) {
    // A fraction or an exponent makes the token a fractional number, not a whole one.
    const auto at = [&](std::size_t k) { return pos_ + k < text_.size() ? text_[pos_ + k] : '\0'; };
    if (at(0) == '.' && is_digit(at(1))) return restore(start);
    if ((at(0) == 'e' || at(0) == 'E') &&
        (is_digit(at(1)) || ((at(1) == '+' || at(1) == '-') && is_digit(at(2)))))
      return restore(start);
  }
  magnitude = value;
  return true;
}

// ---------------------------------------------------------------------------------------
// Reader: texts.

bool NotationReader::text(std::string& out) {
  const std::size_t start = pos_;
  skip_space();
  if (pos_ < text_.size() && text_[pos_] == '"') {
    if (quoted_text(out)) return true;
  } else if (pos_ < text_.size() && text_[pos_] == '[') {
    if (char_list_text(out)) return true;
  }
  return restore(start);
}

bool NotationReader::quoted_text(std::string& out) {
  ++pos_; // opening quote
  std::string value;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      out = std::move(value);
      return true;
    }
    if (c != '\\') {
      value += c;
      ++pos_;
      continue;
    }
    ++pos_; // backslash
    if (pos_ < text_.size() && text_[pos_] == '&') {
      ++pos_; // "\&" stands for nothing
      continue;
    }
    if (space_length(pos_) > 0) {
      // A gap: backslash, white space, backslash.
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != '\\') return false;
      ++pos_;
      continue;
    }
    if (!escape(value)) return false;
  }
  return false; // no closing quote
}

bool NotationReader::char_list_text(std::string& out) {
  ++pos_; // '['
  std::string value;
  if (punct(']')) {
    out = std::move(value);
    return true;
  }
  for (;;) {
    std::string piece;
    if (!parens(kTopPrec, [&](int) { return char_literal(piece); })) return false;
    value += piece;
    if (punct(']')) break;
    if (!punct(',')) return false;
  }
  out = std::move(value);
  return true;
}

bool NotationReader::char_literal(std::string& out) {
  const std::size_t start = pos_;
  skip_space();
  if (pos_ >= text_.size() || text_[pos_] != '\'') return restore(start);
  ++pos_;
  std::string value;
  if (pos_ >= text_.size()) return restore(start);
  if (text_[pos_] == '\\') {
    ++pos_;
    if (!escape(value)) return restore(start);
  } else if (text_[pos_] == '\'') {
    return restore(start); // a bare quote must be escaped
  } else {
    value += text_[pos_++];
  }
  if (pos_ >= text_.size() || text_[pos_] != '\'') return restore(start);
  ++pos_;
  out = std::move(value);
  return true;
}

bool NotationReader::escape(std::string& out) {
  if (pos_ >= text_.size()) return false;
  const char c = text_[pos_];
  for (const ShortEscape& e : kShortEscapes) {
    if (c == e.letter) {
      out += e.code;
      ++pos_;
      return true;
    }
  }

  // Numeric escapes: decimal, "o"/"O" octal, "x"/"X" hexadecimal; digits as far as they go.
  int base = 0;
  std::size_t digits_at = pos_;
  if (is_digit(c)) {
    base = 10;
  } else if ((c == 'o' || c == 'O') && pos_ + 1 < text_.size() && digit_value(text_[pos_ + 1], 8) >= 0) {
    base = 8;
    digits_at = pos_ + 1;
  } else if ((c == 'x' || c == 'X') && pos_ + 1 < text_.size() && digit_value(text_[pos_ + 1], 16) >= 0) {
    base = 16;
    digits_at = pos_ + 1;
  }
  if (base != 0) {
    std::uint32_t code = 0;
    std::size_t at = digits_at;
    for (; at < text_.size(); ++at) {
      const int d = digit_value(text_[at], base);
      if (d < 0) break;
      code = code * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
      if (code > kMaxCodePoint) return false;
    }
    append_code_point(out, code);
    pos_ = at;
    return true;
  }

  // "\^@" .. "\^_": codes 0..31.
  if (c == '^') {
    if (pos_ + 1 >= text_.size()) return false;
    const char k = text_[pos_ + 1];
    if (k < '@' || k > '_') return false;
    out += static_cast<char>(k - '@');
    pos_ += 2;
    return true;
  }

  // ASCII names; the longest that fits wins (SOH over SO followed by H).
  std::size_t best_length = 0;
  int best_code = -1;
  const std::string_view here = text_.substr(pos_);
  for (std::size_t code = 0; code < kControlNames.size(); ++code) {
    const std::string_view name = kControlNames[code];
    if (here.substr(0, name.size()) == name && name.size() > best_length) {
      best_length = name.size();
      best_code = static_cast<int>(code);
    }
  }
  if (here.substr(0, 3) == "DEL") {
    best_length = 3;
    best_code = kDelCode;
  }
  if (best_code < 0) return false;
  out += static_cast<char>(best_code);
  pos_ += best_length;
  return true;
}

} // namespace KoL
