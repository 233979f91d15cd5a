// libFuzzer target: arbitrary bytes through the value-notation reader (the account copy of
// the state and the stored page-load columns come back from outside). Whatever reads must
// write back to a text that reads to the same value.
#include "KoL/ValueNotation.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

template <typename T>
void check(std::string_view text) {
  const std::optional<T> value = KoL::read_maybe<T>(text);
  if (!value) return;
  const std::string written = KoL::to_notation(*value);
  const std::optional<T> again = KoL::read_maybe<T>(written);
  if (!again || *again != *value) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<std::map<std::string, std::string>>(text);
  check<std::vector<std::pair<std::string, std::string>>>(text);
  check<std::string>(text);
  check<std::int64_t>(text);
  check<std::optional<std::vector<std::pair<std::string, std::vector<std::int64_t>>>>>(text);
  return 0;
}
