// The field bound of a browser form: the count that the decoding would give, and which
// requests the bound refuses (body and query each on their own) with what answer.
#include "KoL/FormCost.hpp"

#include "KoL/Console.hpp"
#include "KoL/Util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FormCost, CountIsWhatTheDecodingGives) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t fields;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one field", "a=1", 1},
      {"one field without value", "a", 1},
      {"two fields", "a=1&b=2", 2},
      {"a final & adds nothing", "a=1&", 1},
      {"a lone &", "&", 1},
      {"empty fields between", "a&&b", 3},
      {"only separators", "&&&&", 4},
      {"escaped & is no separator", "a=%26&b", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(KoL::form_field_count(c.text), c.fields) << c.name;
  // The body road decodes the same number of fields (a final "&" dropped there).
  EXPECT_EQ(KoL::decode_form("a&&b").size(), KoL::form_field_count("a&&b"));
}

TEST(FormCost, RefusesABodyOrQueryOverTheBound) {
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    bool refused;
  };
  const std::string at_bound = "a&b", over = "a&b&c";
  const Case cases[] = {
      {"nothing", "/main.php", "", false},
      {"body at the bound", "/x.php", at_bound, false},
      {"body over the bound", "/x.php", over, true},
      {"query at the bound", "/x.php?" + at_bound, "", false},
      {"query over the bound", "/x.php?" + over, "", true},
      {"both at the bound", "/x.php?" + at_bound, at_bound, false},
      {"a fragment is no query", "/x.php#a&b&c", "", false},
      {"after the fragment", "/x.php?a#&b&c", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KoL::ConsoleCapture console;
    const auto refusal = KoL::refuse_costly_form(KoL::HttpRequest{c.target, {}, {}, c.body}, 2);
    EXPECT_EQ(refusal.has_value(), c.refused);
    EXPECT_EQ(console.lines().size(), c.refused ? 1u : 0u);
  }
  const KoL::HttpResponse answer = KoL::too_many_form_fields_response(10000);
  EXPECT_EQ(answer.code.number(), 413);
  EXPECT_EQ(answer.reason, "");
  EXPECT_EQ(answer.body, "Error getting request from browser: the form has more than 10000 fields");
  EXPECT_EQ(KoL::default_max_form_fields, 10000u);
}

} // namespace
