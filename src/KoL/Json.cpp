// JsonValue, its reader (RapidJSON's SAX Reader feeding an explicit stack of open
// containers) and its writer (RapidJSON's Writer, numbers written from their kept text).
//
// The reader runs RapidJSON in iterative mode and refuses nesting deeper than
// json_max_depth, so neither reading nor the recursive writer/destructor can overflow the
// native stack. No encoding validation is asked of RapidJSON in either direction: bytes of
// strings pass through exactly as given.
#include "KoL/Json.hpp"

#include "KoL/QuillaneException.hpp"

#include <rapidjson/encodings.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace KoL {

namespace {

// The length of the JSON number -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? at the start
// of `t`, taken as far as it goes; 0 when `t` does not start with one. `int_digits` is set
// to the number of digits before the fraction, `has_exponent` to whether there is one.
std::size_t json_number_length(std::string_view t, std::size_t& int_digits, bool& has_exponent) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
    int_digits = 1;
  } else if ((int_digits = digits()) == 0) {
    return 0;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  has_exponent = i < t.size() && (t[i] == 'e' || t[i] == 'E');
  if (has_exponent) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

bool is_json_number(std::string_view t) {
  std::size_t int_digits = 0;
  bool has_exponent = false;
  return !t.empty() && json_number_length(t, int_digits, has_exponent) == t.size();
}

// RapidJSON refuses a number beyond the range of a double ("1e400", 400 digits) although it
// is valid JSON, which is read exactly here. For such texts the numbers that may be refused
// (those with an exponent or a long integer part) are masked in a copy of the text: each is
// replaced by "0" and blanks of the same length, and its own text is handed to the tree
// builder when RapidJSON reports the "0" at that place.
struct MaskedNumber {
  std::size_t start;
  std::string text;
};

std::vector<MaskedNumber> mask_large_numbers(std::string& text) {
  constexpr std::size_t safe_int_digits = 300;
  std::vector<MaskedNumber> masked;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      i += c == '\\' ? 2 : 1;
      if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t int_digits = 0;
    bool has_exponent = false;
    const std::size_t n = json_number_length(std::string_view(text).substr(i), int_digits, has_exponent);
    if (n == 0) {
      ++i;
      continue;
    }
    if (has_exponent || int_digits > safe_int_digits) {
      masked.push_back(MaskedNumber{i, text.substr(i, n)});
      text.replace(i, n, "0" + std::string(n - 1, ' '));
    }
    i += n;
  }
  return masked;
}

// The power of ten of the first significant digit of a JSON number text: 2 for "123",
// -3 for "0.00123", 397 for "1.5e397". Only asked for texts that do not fit a double (whose
// significant digits are not all zero), so its sign tells overflow from underflow. The
// exponent saturates, so no text can overflow the count.
long long decimal_order(std::string_view t) {
  constexpr long long limit = 1'000'000'000'000LL;
  std::size_t i = t[0] == '-' ? 1 : 0;
  const std::size_t e = std::min(t.find_first_of("eE"), t.size());
  const std::size_t dot = std::min(t.find('.', i), e);
  long long order = 0;
  if (t[i] != '0') {
    order = static_cast<long long>(dot - i) - 1; // no leading zeros in JSON
  } else {
    std::size_t j = dot + 1;
    while (j < e && t[j] == '0') ++j;
    order = -static_cast<long long>(j - dot);
  }
  long long exponent = 0;
  if (e < t.size()) {
    std::size_t j = e + 1;
    const bool negative = j < t.size() && t[j] == '-';
    if (j < t.size() && (t[j] == '-' || t[j] == '+')) ++j;
    for (; j < t.size() && exponent < limit; ++j) exponent = exponent * 10 + (t[j] - '0');
    if (negative) exponent = -exponent;
  }
  return order + exponent;
}

[[noreturn]] void wrong_kind(JsonValue::Kind wanted, JsonValue::Kind got) {
  throw QuillaneException::internal(std::string("JSON value is ") + kind_name(got) + ", not " +
                                    kind_name(wanted));
}

// Canonical text of a finite double: integral values as plain decimal integers (-0 as 0),
// others in the shortest form that reads back to the same double.
std::string double_text(double value) {
  if (value == std::floor(value)) {
    if (value == 0) return "0";
    char buf[400];
    int n = std::snprintf(buf, sizeof buf, "%.0f", value);
    return std::string(buf, static_cast<std::size_t>(n));
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, res.ptr);
}

// ---- reader ----------------------------------------------------------------------------

// SAX handler building a JsonValue with an explicit stack of open containers.
class TreeBuilder {
public:
  bool Null() { return add(JsonValue::null()); }
  bool Bool(bool b) { return add(JsonValue::boolean(b)); }
  // With kParseNumbersAsStringsFlag every number arrives through RawNumber.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (next_masked_ < masked_.size() && stream_->Tell() == masked_[next_masked_].start + n)
      return add(JsonValue::number_text(std::move(masked_[next_masked_++].text)));
    return add(JsonValue::number_text(std::string(s, n)));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return add(JsonValue::string(std::string(s, n)));
  }
  bool StartObject() { return open(true); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    open_.back().key.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool too_deep() const { return too_deep_; }
  JsonValue take_root() { return std::move(root_); }

  // The numbers masked in the text that `stream` reads (see mask_large_numbers).
  void restore_masked(const rapidjson::MemoryStream* stream, std::vector<MaskedNumber> masked) {
    stream_ = stream;
    masked_ = std::move(masked);
  }

private:
  struct Frame {
    bool is_object;
    JsonValue::Array elements;
    JsonValue::Object members;
    std::string key;
  };

  bool add(JsonValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (Frame& f = open_.back(); f.is_object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
      f.key.clear();
    } else {
      f.elements.push_back(std::move(v));
    }
    return true;
  }
  bool open(bool is_object) {
    if (open_.size() >= static_cast<std::size_t>(json_max_depth)) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Frame{is_object, {}, {}, {}});
    return true;
  }
  bool close() {
    Frame f = std::move(open_.back());
    open_.pop_back();
    return add(f.is_object ? JsonValue::object(std::move(f.members))
                           : JsonValue::array(std::move(f.elements)));
  }

  std::vector<Frame> open_;
  JsonValue root_;
  bool too_deep_ = false;
  const rapidjson::MemoryStream* stream_ = nullptr;
  std::vector<MaskedNumber> masked_;
  std::size_t next_masked_ = 0;
};

// ---- writer ----------------------------------------------------------------------------

using Writer = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>>;

void write_value(Writer& w, const JsonValue& v) {
  switch (v.kind()) {
  case JsonValue::Kind::Null: w.Null(); break;
  case JsonValue::Kind::Boolean: w.Bool(v.as_boolean()); break;
  case JsonValue::Kind::Number: {
    const std::string& t = v.as_number_text();
    w.RawValue(t.data(), t.size(), rapidjson::kNumberType);
    break;
  }
  case JsonValue::Kind::String: {
    const std::string& s = v.as_string();
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    break;
  }
  case JsonValue::Kind::Array:
    w.StartArray();
    for (const JsonValue& e : v.as_array()) write_value(w, e);
    w.EndArray();
    break;
  case JsonValue::Kind::Object:
    w.StartObject();
    for (const auto& [name, value] : v.as_object()) {
      w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
      write_value(w, value);
    }
    w.EndObject();
    break;
  }
}

} // namespace

const char* kind_name(JsonValue::Kind kind) {
  static constexpr const char* names[] = {"null", "boolean", "number", "string", "array", "object"};
  return names[static_cast<int>(kind)];
}

JsonValue JsonValue::boolean(bool value) { return JsonValue(Data(value)); }

JsonValue JsonValue::number_text(std::string text) {
  if (!is_json_number(text)) throw QuillaneException::internal("not a JSON number: " + text);
  return JsonValue(Data(NumberText{std::move(text)}));
}

JsonValue JsonValue::number(double value) {
  if (!std::isfinite(value))
    throw QuillaneException::internal("JSON has no form for NaN or infinity");
  return JsonValue(Data(NumberText{double_text(value)}));
}

JsonValue JsonValue::integer(std::int64_t value) {
  return JsonValue(Data(NumberText{std::to_string(value)}));
}

JsonValue JsonValue::string(std::string bytes) { return JsonValue(Data(std::move(bytes))); }
JsonValue JsonValue::array(Array elements) { return JsonValue(Data(std::move(elements))); }
JsonValue JsonValue::object(Object members) { return JsonValue(Data(std::move(members))); }

bool JsonValue::as_boolean() const {
  if (!is_boolean()) wrong_kind(Kind::Boolean, kind());
  return std::get<bool>(data_);
}

const std::string& JsonValue::as_number_text() const {
  if (!is_number()) wrong_kind(Kind::Number, kind());
  return std::get<NumberText>(data_).text;
}

double JsonValue::as_double() const {
  const std::string& t = as_number_text();
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too large gives infinity, too small gives zero, each with the text's sign.
    d = decimal_order(t) >= 0 ? HUGE_VAL : 0.0;
    return t[0] == '-' ? -d : d;
  }
  return d;
}

std::optional<std::int64_t> JsonValue::as_integer() const {
  const std::string& t = as_number_text();
  std::int64_t i = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
  if (ec == std::errc() && ptr == t.data() + t.size()) return i;
  // Fraction or exponent: integral only when the double says so and it fits exactly.
  double d = as_double();
  if (d == std::floor(d) && std::fabs(d) < 9007199254740992.0) return static_cast<std::int64_t>(d);
  return std::nullopt;
}

const std::string& JsonValue::as_string() const {
  if (!is_string()) wrong_kind(Kind::String, kind());
  return std::get<std::string>(data_);
}

const JsonValue::Array& JsonValue::as_array() const {
  if (!is_array()) wrong_kind(Kind::Array, kind());
  return std::get<Array>(data_);
}

const JsonValue::Object& JsonValue::as_object() const {
  if (!is_object()) wrong_kind(Kind::Object, kind());
  return std::get<Object>(data_);
}

const JsonValue* JsonValue::find(std::string_view name) const noexcept {
  const Object* members = std::get_if<Object>(&data_);
  if (members == nullptr) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

const JsonValue* JsonValue::at(std::size_t index) const noexcept {
  const Array* elements = std::get_if<Array>(&data_);
  if (elements == nullptr || index >= elements->size()) return nullptr;
  return &(*elements)[index];
}

bool operator==(const JsonValue& a, const JsonValue& b) { return a.data_ == b.data_; }

JsonParseResult JsonParseResult::success(JsonValue value) {
  JsonParseResult r;
  r.value_ = std::move(value);
  return r;
}

JsonParseResult JsonParseResult::failure(std::string message, std::size_t offset) {
  JsonParseResult r;
  r.error_ = std::move(message);
  r.offset_ = offset;
  return r;
}

namespace {

// One reading of `text`; `masked` are the numbers masked in it (none on the first try).
// `number_too_big` tells whether RapidJSON refused a number as beyond a double.
JsonParseResult parse_once(std::string_view text, std::vector<MaskedNumber> masked, bool& number_too_big) {
  constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::MemoryStream ms(text.data(), text.size());
  // MemoryStream yields bytes; EncodedInputStream-free UTF8<> reading keeps them as they are.
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>> reader;
  TreeBuilder builder;
  builder.restore_masked(&ms, std::move(masked));
  rapidjson::ParseResult res = reader.Parse<flags>(ms, builder);
  number_too_big = res.Code() == rapidjson::kParseErrorNumberTooBig;
  if (res.IsError()) {
    std::string message = builder.too_deep()
                              ? "nesting deeper than " + std::to_string(json_max_depth) + " levels"
                              : rapidjson::GetParseError_En(res.Code());
    return JsonParseResult::failure(std::move(message), res.Offset());
  }
  // The reader takes a zero byte for the end of input; anything after the value but white
  // space is a fault, as it would be without that byte.
  std::size_t end = ms.Tell();
  while (end < text.size() && std::strchr(" \t\n\r", text[end]) != nullptr && text[end] != 0) ++end;
  if (end != text.size())
    return JsonParseResult::failure(rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular), end);
  return JsonParseResult::success(builder.take_root());
}

} // namespace

JsonParseResult parse_json(std::string_view text) {
  bool number_too_big = false;
  JsonParseResult first = parse_once(text, {}, number_too_big);
  if (!number_too_big) return first;
  std::string copy(text);
  std::vector<MaskedNumber> masked = mask_large_numbers(copy);
  return parse_once(copy, std::move(masked), number_too_big);
}

std::string write_json(const JsonValue& value) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  write_value(writer, value);
  return std::string(buffer.GetString(), buffer.GetSize());
}

std::string write_json_strict(const JsonValue& value) {
  if (value.is_array() || value.is_object()) return write_json(value);
  return write_json(JsonValue::array({value}));
}

} // namespace KoL
