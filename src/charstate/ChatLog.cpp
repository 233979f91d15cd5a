// The chat log: classification of the game's chat answers into rows of the five chat-log
// tables, and the queueing of those rows for the chat-log database's owner thread.
//
// Invariant: every row is one DbAction that binds all its values as text; nothing here
// touches the database on the caller's thread.
#include "charstate/ChatLog.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace CharState {

namespace {

using KoL::JsonValue;

constexpr const char* insert_public =
    "INSERT OR IGNORE INTO public(mid, time, channel, playerid, msg, rawjson) VALUES(?, ?, ?, ?, ?, ?);";
constexpr const char* insert_private =
    "INSERT INTO private(time, playerid, msg, rawjson) VALUES(?, ?, ?, ?);";
constexpr const char* insert_other = "INSERT INTO other(time, msg, rawjson) VALUES(?, ?, ?);";
constexpr const char* insert_unrecognized = "INSERT INTO unrecognized(rawjson) VALUES(?);";
constexpr const char* insert_oldchat = "INSERT INTO oldchat(text) VALUES(?);";

// One row to insert: the statement and its values, all present texts.
struct ChatRow {
  const char* statement;
  KoL::DbParams values;
};

void queue_row(const KoL::RefType& ref, ChatRow row) {
  KoL::ref_chatlogdb_submit(ref, [row = std::move(row)](Database::Database& db) {
    KoL::do_db_exec(db, row.statement, row.values);
  });
}

// ---- reading the answer -------------------------------------------------------------------

// The first member of that name, or null (also when `value` is not an object).
const JsonValue* first_member(const JsonValue* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  for (const JsonValue::Member& member : value->as_object())
    if (member.first == name) return &member.second;
  return nullptr;
}

std::optional<std::string> string_member(const JsonValue& message, std::string_view name) {
  const JsonValue* value = first_member(&message, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The answer as a JSON object, when it is exactly one object from its first byte to its
// last; absent otherwise.
std::optional<JsonValue> answer_object(std::string_view answer) {
  // The reader allows white space around the value; the log does not.
  if (answer.empty() || answer.front() != '{' || answer.back() != '}') return std::nullopt;
  KoL::JsonParseResult parsed = KoL::parse_json(escapes_to_single_bytes(answer));
  if (!parsed || !parsed.value().is_object()) return std::nullopt;
  return std::move(parsed).value();
}

bool fits_int64(const std::string& decimal) {
  std::int64_t value = 0;
  const char* end = decimal.data() + decimal.size();
  auto [ptr, ec] = std::from_chars(decimal.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// ---- classification ---------------------------------------------------------------------

// The fields of one message, each absent when missing or of the wrong form.
struct MessageFields {
  std::optional<std::string> type, time, msg, playerid, mid, channel;
};

MessageFields message_fields(const JsonValue& message) {
  MessageFields f;
  f.type = string_member(message, "type");
  f.time = chat_integer_field(first_member(&message, "time"));
  f.msg = string_member(message, "msg");
  f.playerid = chat_integer_field(first_member(first_member(&message, "who"), "id"));
  // The public table keys on mid, an SQLite integer: a mid outside its range could never be
  // stored there, so such a message is kept as an "other" row instead of being lost.
  f.mid = chat_integer_field(first_member(&message, "mid"));
  if (f.mid && !fits_int64(*f.mid)) f.mid.reset();
  f.channel = string_member(message, "channel");
  return f;
}

ChatRow unrecognized_row(std::string rawjson) {
  KoL::console_line("WARNING: unrecognized chat type");
  return {insert_unrecognized, {std::move(rawjson)}};
}

// The row of one message object, by the rules in the header.
ChatRow classify(const JsonValue& message) {
  std::string rawjson = KoL::write_json(message);
  MessageFields f = message_fields(message);
  if (!f.type) return unrecognized_row(std::move(rawjson));
  if (*f.type == "private" && f.time && f.msg && f.playerid)
    return {insert_private, {*f.time, *f.playerid, *f.msg, std::move(rawjson)}};
  if (*f.type == "public" && f.time && f.msg && f.playerid && f.mid && f.channel)
    return {insert_public, {*f.mid, *f.time, *f.channel, *f.playerid, *f.msg, std::move(rawjson)}};
  if (f.time && f.msg) return {insert_other, {*f.time, *f.msg, std::move(rawjson)}};
  return unrecognized_row(std::move(rawjson));
}

void handle_msg(const KoL::RefType& ref, const JsonValue& message) {
  queue_row(ref, classify(message));
}

// ---- rounding -----------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Adds one to a decimal digit string ("" counts as 0).
std::string increment(std::string digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

// The exponent's value, kept within +-limit so that no arithmetic below can overflow.
std::int64_t saturated_exponent(std::string_view digits, bool negative) {
  constexpr std::int64_t limit = 1'000'000'000'000;
  std::int64_t value = 0;
  for (char c : digits) value = std::min(limit, value * 10 + (c - '0'));
  return negative ? -value : value;
}

} // namespace

std::optional<std::string> round_json_number(std::string_view text) {
  // Split by the JSON number grammar: -?int(.frac)?([eE][+-]?exp)?
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  std::string digits(text.substr(int_start, i - int_start));
  if (digits.empty()) return std::nullopt;
  const std::size_t int_digits = digits.size();
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == frac_start) return std::nullopt;
    digits.append(text.substr(frac_start, i - frac_start));
  }
  // Position of the decimal point within `digits`.
  std::int64_t point = static_cast<std::int64_t>(int_digits);
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    const std::size_t exp_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == exp_start) return std::nullopt;
    point += saturated_exponent(text.substr(exp_start, i - exp_start), exp_negative);
  }
  if (i != text.size()) return std::nullopt;

  // Leading zeros carry no value: drop them, moving the point along.
  const std::size_t zeros = std::min(digits.find_first_not_of('0'), digits.size());
  digits.erase(0, zeros);
  point -= static_cast<std::int64_t>(zeros);
  if (digits.empty()) return "0";
  if (point > static_cast<std::int64_t>(max_integer_digits)) return std::nullopt;

  // Integer part and the first dropped digit; the dropped rest only matters when that digit
  // is a 5.
  const std::int64_t size = static_cast<std::int64_t>(digits.size());
  std::string whole;
  char first_dropped = '0';
  bool rest_nonzero = false;
  if (point >= 0) {
    whole = digits.substr(0, static_cast<std::size_t>(std::min(point, size)));
    if (point > size) whole.append(static_cast<std::size_t>(point - size), '0');
    if (point < size) {
      first_dropped = digits[static_cast<std::size_t>(point)];
      rest_nonzero = digits.find_first_not_of('0', static_cast<std::size_t>(point) + 1) != std::string::npos;
    }
  }
  const bool odd = !whole.empty() && (whole.back() - '0') % 2 == 1;
  if (first_dropped > '5' || (first_dropped == '5' && (rest_nonzero || odd))) whole = increment(whole);
  if (whole.empty() || whole.find_first_not_of('0') == std::string::npos) return "0";
  return negative ? "-" + whole : whole;
}

std::optional<std::string> chat_integer_field(const KoL::JsonValue* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return round_json_number(value->as_number_text());
  if (value->is_string()) {
    std::optional<std::int64_t> number = KoL::read_maybe<std::int64_t>(value->as_string());
    if (number) return std::to_string(*number);
  }
  return std::nullopt;
}

std::string escapes_to_single_bytes(std::string_view answer) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(answer.size());
  bool in_string = false;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    const char c = answer[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\' || i + 1 >= answer.size()) {
      out += c;
      continue;
    }
    // A backslash inside a string: its escape is copied whole, so an escaped quote or
    // backslash never ends the string or starts another escape.
    if (answer[i + 1] == 'u' && i + 5 < answer.size()) {
      int code = 0;
      bool all_hex = true;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = hex(answer[k]);
        all_hex = all_hex && h >= 0;
        code = code * 16 + (h < 0 ? 0 : h);
      }
      if (all_hex && code >= 0x80 && code <= 0xFF) {
        out += static_cast<char>(code);
        i += 5;
        continue;
      }
    }
    out += c;
    out += answer[++i];
  }
  return out;
}

void log_chat_messages(const KoL::RefType& ref, std::string_view answer) {
  std::optional<JsonValue> object = answer_object(answer);
  const JsonValue* msgs = object ? first_member(&*object, "msgs") : nullptr;
  if (msgs == nullptr || !msgs->is_array()) {
    // The chat handler's answer must not depend on the log, so even a refused queue only
    // costs this row.
    try {
      queue_row(ref, {insert_oldchat, {std::string(answer)}});
    } catch (...) {
      KoL::console_line("ERROR: chat log exception: " + KoL::exception_text(std::current_exception()));
    }
    return;
  }
  for (const JsonValue& element : msgs->as_array()) {
    if (!element.is_object()) {
      KoL::console_line("WARNING: unrecognized chat message");
      continue;
    }
    try {
      handle_msg(ref, element);
    } catch (...) {
      KoL::console_line("ERROR: handle_msg exception: " + KoL::exception_text(std::current_exception()));
    }
  }
}

} // namespace CharState
