// JsonValue: the program's own JSON value, with its reader and writer.
//
// A value is null, a boolean, a number, a string, an array or an object. Invariants:
// - a number keeps its exact text: the reader stores the digits as written, so no precision
//   is lost until a caller asks for a double; numbers made from a double are stored in their
//   canonical text (integral values as plain integers, others in the shortest form that
//   reads back to the same double);
// - strings are byte strings: the reader passes bytes through unchanged and turns \u
//   escapes into UTF-8; the writer writes bytes as given (only '"', '\\' and bytes below 32
//   are escaped, "/" is not);
// - an object keeps its members in text order, repeated names included.
// Values are immutable once built and safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace KoL {

class JsonValue {
public:
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default; // null

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool value);
  // `text` must be a JSON number (checked; throws InternalError otherwise).
  static JsonValue number_text(std::string text);
  // `value` must be finite (throws InternalError otherwise): JSON has no NaN or infinity.
  static JsonValue number(double value);
  static JsonValue integer(std::int64_t value);
  static JsonValue string(std::string bytes);
  static JsonValue array(Array elements);
  static JsonValue object(Object members);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_boolean() const noexcept { return kind() == Kind::Boolean; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Typed access. Asking for the wrong kind throws InternalError naming both kinds.
  bool as_boolean() const;
  const std::string& as_number_text() const;
  // The double nearest to the exact value; out of range gives +-infinity or +-0.
  double as_double() const;
  // The value as a 64-bit integer when it is integral and fits; absent otherwise.
  std::optional<std::int64_t> as_integer() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  const Object& as_object() const;

  // Member lookup on an object: the LAST member of that name (the one a reader that
  // overwrites would keep). Absent when the value is not an object or has no such member.
  const JsonValue* find(std::string_view name) const noexcept;
  // The value at `index` of an array; absent when not an array or out of range.
  const JsonValue* at(std::size_t index) const noexcept;

  // Structural equality (numbers compare by their text).
  friend bool operator==(const JsonValue& a, const JsonValue& b);

private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  using Data = std::variant<std::monostate, bool, NumberText, std::string, Array, Object>;
  explicit JsonValue(Data data) : data_(std::move(data)) {}

  Data data_;
};

const char* kind_name(JsonValue::Kind kind);

// Outcome of `parse_json`: a value, or the reader's message on failure.
class JsonParseResult {
public:
  static JsonParseResult success(JsonValue value);
  static JsonParseResult failure(std::string message, std::size_t offset);

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  // Only when ok().
  const JsonValue& value() const& { return value_; }
  JsonValue&& value() && { return std::move(value_); }
  // Only when !ok(): RapidJSON's description of the fault and its byte offset.
  const std::string& error() const { return *error_; }
  std::size_t error_offset() const noexcept { return offset_; }

private:
  JsonValue value_;
  std::optional<std::string> error_;
  std::size_t offset_ = 0;
};

// Nesting deeper than this is refused by the reader (and by the Lua conversions), so that no
// input can exhaust the native stack of the recursive writer or destructor.
constexpr int json_max_depth = 512;

// Reads exactly one JSON value of any kind, with optional white space around it.
JsonParseResult parse_json(std::string_view text);

// Compact JSON text: no white space, members in the value's order, strings as bytes.
std::string write_json(const JsonValue& value);
// The strict form: a top value that is not an object or array is wrapped in a one-element
// array.
std::string write_json_strict(const JsonValue& value);

} // namespace KoL
