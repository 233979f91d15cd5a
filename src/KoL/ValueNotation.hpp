// The program's own text notation of values: the writer (`to_notation`) and the reader
// (`read_maybe` / `from_notation`, `read_e`).
//
// Written forms: texts in double quotes with backslash escapes, whole numbers in decimal
// ("-3"), lists "[a,b]", pairs and triples "(a,b)", optional values "Nothing" / "Just x",
// booleans "True" / "False", and maps "fromList [(k,v),...]" in ascending key order. No
// blanks except the one after "Just" and after "fromList". A map or a negative number is
// put in parentheses where it is the argument of "Just"; nowhere else.
//
// Invariants:
//  - Texts are byte strings. The writer only ever produces bytes 32..126; every byte
//    string round-trips through write and read.
//  - The reader is deterministic: a value reads in at most one way, so "exactly one
//    reading" is "the reader succeeds". It accepts white space before every token, any
//    number of extra parentheses around a value, texts as lists of character literals,
//    and whole numbers in hexadecimal ("0x1F") or octal ("0o17"). Numbers out of range of
//    the wanted integer type do not read.
//  - A decimal, octal or hexadecimal escape above 255 reads as the UTF-8 encoding of
//    that code point.
//
// New value types join by specialising `Notation<T>` with `write`, `read` and
// `type_name` (see the specialisations below for the shape).
#pragma once

#include "KoL/QuillaneException.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace KoL {

// Precedence levels of the notation: arguments of "Just" are written and read at
// kArgPrec; maps (prefix "fromList") need parentheses above kAppPrec and negative numbers
// above kNegPrec.
inline constexpr int kTopPrec = 0;
inline constexpr int kNegPrec = 6;
inline constexpr int kAppPrec = 10;
inline constexpr int kArgPrec = 11;

// The customisation point: one specialisation per value type.
//   static void write(std::string& out, const T& value, int prec);
//   static bool read(NotationReader& in, int prec, T& out);   // false: no reading
//   static std::string type_name();                           // e.g. "[Char]"
template <typename T>
struct Notation;

// Appends the quoted, escaped form of a text.
void write_text_notation(std::string& out, std::string_view text);
// The quoted, escaped form of a text ("quoted text notation" of error messages).
std::string to_notation(std::string_view text);

// Cursor over the text being read. Each reading operation either succeeds and moves past
// what it read, or fails and leaves the position where it was.
class NotationReader {
public:
  explicit NotationReader(std::string_view text) : text_(text) {}

  std::string_view rest() const { return text_.substr(pos_); }
  std::size_t position() const { return pos_; }

  // Skips white space: blank, tab, line feed, carriage return, form feed, vertical tab,
  // byte 160, and the UTF-8 forms of the Unicode space characters.
  void skip_space();
  // After white space, the single punctuation character `c` (one of "()[],").
  bool punct(char c);
  // After white space, exactly `word`, not followed by a character that continues a word.
  bool ident(std::string_view word);
  // After white space, a text: a double-quoted literal or a list of character literals.
  bool text(std::string& out);
  // After white space, a whole number (with an optional minus sign when `negative_ok`),
  // as magnitude and sign. Fails on fractions, exponents and magnitudes above 2^64-1.
  bool whole_number(bool negative_ok, bool& negative, std::uint64_t& magnitude);

  // Runs `body(prec)`; when it fails, tries "(" body(kTopPrec) ")" (recursively, so any
  // number of extra parentheses). `body` must not commit output before it succeeds.
  template <typename Body>
  bool parens(int prec, Body&& body) {
    const std::size_t start = pos_;
    if (body(prec)) return true;
    pos_ = start;
    if (paren_depth_ >= kMaxParenDepth || !punct('(')) return restore(start);
    ++paren_depth_;
    const bool ok = parens(kTopPrec, body) && punct(')');
    --paren_depth_;
    return ok || restore(start);
  }

  template <typename T>
  bool value(int prec, T& out) {
    const std::size_t start = pos_;
    return Notation<T>::read(*this, prec, out) || restore(start);
  }

private:
  // Bounds the backtracking over nested parentheses; real data never nests this deep.
  static constexpr int kMaxParenDepth = 64;

  bool restore(std::size_t start) {
    pos_ = start;
    return false;
  }
  bool quoted_text(std::string& out);
  bool char_list_text(std::string& out);
  bool char_literal(std::string& out);
  // One character of a literal after its backslash, appended as bytes.
  bool escape(std::string& out);
  std::size_t space_length(std::size_t at) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  int paren_depth_ = 0;
};

// ---------------------------------------------------------------------------------------
// Texts.

template <>
struct Notation<std::string> {
  static void write(std::string& out, const std::string& value, int) {
    write_text_notation(out, value);
  }
  static bool read(NotationReader& in, int prec, std::string& out) {
    return in.parens(prec, [&](int) {
      std::string value;
      if (!in.text(value)) return false;
      out = std::move(value);
      return true;
    });
  }
  static std::string type_name() { return "[Char]"; }
};

// Whole numbers of any integer type except bool and char.
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
struct Notation<T> {
  static void write(std::string& out, T value, int prec) {
    const bool paren = value < 0 && prec > kNegPrec;
    if (paren) out += '(';
    out += std::to_string(value);
    if (paren) out += ')';
  }
  static bool read(NotationReader& in, int prec, T& out) {
    return in.parens(prec, [&](int p) {
      bool negative = false;
      std::uint64_t magnitude = 0;
      if (!in.whole_number(p <= kNegPrec, negative, magnitude)) return false;
      return fits(negative, magnitude, out);
    });
  }
  static std::string type_name() { return "Int"; }

private:
  static bool fits(bool negative, std::uint64_t magnitude, T& out) {
    if (!negative) {
      if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(magnitude);
      return true;
    }
    if (magnitude == 0) {
      out = 0;
      return true;
    }
    if constexpr (std::is_unsigned_v<T>) {
      return false;
    } else {
      // |min| = max + 1 for two's complement types.
      const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (magnitude > limit) return false;
      out = static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
      return true;
    }
  }
};

template <>
struct Notation<bool> {
  static void write(std::string& out, bool value, int) { out += value ? "True" : "False"; }
  static bool read(NotationReader& in, int prec, bool& out) {
    return in.parens(prec, [&](int) {
      if (in.ident("True")) {
        out = true;
        return true;
      }
      if (in.ident("False")) {
        out = false;
        return true;
      }
      return false;
    });
  }
  static std::string type_name() { return "Bool"; }
};

// ---------------------------------------------------------------------------------------
// Containers.

template <typename T>
struct Notation<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& value, int) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      Notation<T>::write(out, value[i], kTopPrec);
    }
    out += ']';
  }
  static bool read(NotationReader& in, int prec, std::vector<T>& out) {
    return in.parens(prec, [&](int) {
      if (!in.punct('[')) return false;
      std::vector<T> items;
      if (in.punct(']')) {
        out = std::move(items);
        return true;
      }
      for (;;) {
        T item{};
        if (!in.value(kTopPrec, item)) return false;
        items.push_back(std::move(item));
        if (in.punct(']')) break;
        if (!in.punct(',')) return false;
      }
      out = std::move(items);
      return true;
    });
  }
  static std::string type_name() { return "[" + Notation<T>::type_name() + "]"; }
};

template <typename... Ts>
  requires(sizeof...(Ts) >= 2)
struct Notation<std::tuple<Ts...>> {
  static void write(std::string& out, const std::tuple<Ts...>& value, int) {
    out += '(';
    std::apply(
        [&](const Ts&... items) {
          bool first = true;
          ((out += first ? "" : ",", first = false, Notation<Ts>::write(out, items, kTopPrec)), ...);
        },
        value);
    out += ')';
  }
  static bool read(NotationReader& in, int prec, std::tuple<Ts...>& out) {
    return in.parens(prec, [&](int) {
      std::tuple<Ts...> items;
      if (!in.punct('(')) return false;
      bool ok = std::apply(
          [&](Ts&... item) {
            bool first = true;
            return (((first ? (first = false, true) : in.punct(',')) &&
                     in.value(kTopPrec, item)) &&
                    ...);
          },
          items);
      if (!ok || !in.punct(')')) return false;
      out = std::move(items);
      return true;
    });
  }
  static std::string type_name() {
    std::string name = "(";
    bool first = true;
    ((name += first ? "" : ",", first = false, name += Notation<Ts>::type_name()), ...);
    return name + ")";
  }
};

template <typename A, typename B>
struct Notation<std::pair<A, B>> {
  using Tuple = std::tuple<A, B>;
  static void write(std::string& out, const std::pair<A, B>& value, int prec) {
    out += '(';
    Notation<A>::write(out, value.first, kTopPrec);
    out += ',';
    Notation<B>::write(out, value.second, kTopPrec);
    out += ')';
  }
  static bool read(NotationReader& in, int prec, std::pair<A, B>& out) {
    Tuple items;
    if (!Notation<Tuple>::read(in, prec, items)) return false;
    out = {std::move(std::get<0>(items)), std::move(std::get<1>(items))};
    return true;
  }
  static std::string type_name() { return Notation<Tuple>::type_name(); }
};

// Parentheses around a type name that is an application ("Map [Char] Int"), for use as
// the argument of another type name.
inline std::string type_name_argument(const std::string& name) {
  if (name.find(' ') == std::string::npos || name.front() == '[' || name.front() == '(')
    return name;
  return "(" + name + ")";
}

template <typename T>
struct Notation<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& value, int prec) {
    if (!value) {
      out += "Nothing";
      return;
    }
    const bool paren = prec > kAppPrec;
    if (paren) out += '(';
    out += "Just ";
    Notation<T>::write(out, *value, kArgPrec);
    if (paren) out += ')';
  }
  static bool read(NotationReader& in, int prec, std::optional<T>& out) {
    return in.parens(prec, [&](int p) {
      if (in.ident("Nothing")) {
        out.reset();
        return true;
      }
      if (p > kAppPrec || !in.ident("Just")) return false;
      T item{};
      if (!in.value(kArgPrec, item)) return false;
      out = std::move(item);
      return true;
    });
  }
  static std::string type_name() {
    return "Maybe " + type_name_argument(Notation<T>::type_name());
  }
};

// Maps are written in ascending key order, which std::map gives: std::string compares as
// unsigned bytes, a text before every longer text it begins.
template <typename K, typename V>
struct Notation<std::map<K, V>> {
  using Entries = std::vector<std::pair<K, V>>;
  static void write(std::string& out, const std::map<K, V>& value, int prec) {
    const bool paren = prec > kAppPrec;
    if (paren) out += '(';
    out += "fromList [";
    bool first = true;
    for (const auto& [key, item] : value) {
      if (!first) out += ',';
      first = false;
      out += '(';
      Notation<K>::write(out, key, kTopPrec);
      out += ',';
      Notation<V>::write(out, item, kTopPrec);
      out += ')';
    }
    out += ']';
    if (paren) out += ')';
  }
  // Entries in any order; a key given twice keeps its last value.
  static bool read(NotationReader& in, int prec, std::map<K, V>& out) {
    return in.parens(prec, [&](int p) {
      if (p > kAppPrec || !in.ident("fromList")) return false;
      Entries entries;
      if (!in.value(kArgPrec, entries)) return false;
      std::map<K, V> result;
      for (auto& [key, item] : entries) result.insert_or_assign(std::move(key), std::move(item));
      out = std::move(result);
      return true;
    });
  }
  static std::string type_name() {
    return "Map " + type_name_argument(Notation<K>::type_name()) + " " +
           type_name_argument(Notation<V>::type_name());
  }
};

// ---------------------------------------------------------------------------------------
// Entry points.

template <typename T>
  requires(!std::convertible_to<const T&, std::string_view>)
std::string to_notation(const T& value) {
  std::string out;
  Notation<T>::write(out, value, kTopPrec);
  return out;
}

// The value, when the text holds exactly one value of type T followed by nothing or by a
// single line feed; absent otherwise. White space before the value is skipped. Never
// fails.
template <typename T>
std::optional<T> read_maybe(std::string_view text) {
  NotationReader in(text);
  T value{};
  if (!in.value(kTopPrec, value)) return std::nullopt;
  const std::string_view rest = in.rest();
  if (!rest.empty() && rest != "\n") return std::nullopt;
  return value;
}

// The same reader under another name: reads back what `to_notation` wrote.
template <typename T>
std::optional<T> from_notation(std::string_view text) {
  return read_maybe<T>(text);
}

// Text of the failure `read_e` raises for `text` read as T.
template <typename T>
std::string read_e_error_text(std::string_view text) {
  return "read_e error: for type " + Notation<std::optional<T>>::type_name() + ": (" +
         to_notation(text) + ",Nothing)";
}

// `read_maybe`, raising InternalError "read_e error: for type Maybe <T>: (<text>,Nothing)"
// when the text does not read.
template <typename T>
T read_e(std::string_view text) {
  std::optional<T> value = read_maybe<T>(text);
  if (!value) throw QuillaneException::internal(read_e_error_text<T>(text));
  return std::move(*value);
}

} // namespace KoL
