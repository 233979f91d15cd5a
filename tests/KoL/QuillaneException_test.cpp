// Display texts of the nine exception alternatives.
#include "KoL/QuillaneException.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using KoL::QuillaneException;

namespace {

// One exception with its full expected text; the name only labels a failed check.
struct DisplayCase {
  const char* name;
  QuillaneException exception;
  const char* display;
};

TEST(QuillaneException, DisplayTexts) {
  const DisplayCase cases[] = {
      {"url mismatch", QuillaneException::url_mismatch("/main.php", "http://h/login.php?x=1"),
       "Error loading URL: /main.php, received: http://h/login.php?x=1"},
      {"not logged in", QuillaneException::not_logged_in(), "Not logged in"},
      {"valhalla", QuillaneException::in_valhalla(), "In valhalla"},
      {"api", QuillaneException::api_page("bad json"), "Error loading API: bad json"},
      {"http shows path only",
       QuillaneException::http_request("http://www.example.test:8080/main.php?x=1", "ErrorClosed"),
       "Network connection error while loading /main.php (exception: ErrorClosed)"},
      {"http relative uri", QuillaneException::http_request("/a/b.php?q", "boom"),
       "Network connection error while loading /a/b.php (exception: boom)"},
      {"state", QuillaneException::state(), "Error loading state"},
      {"internal", QuillaneException::internal("x"), "Internal error: x"},
      {"lua", QuillaneException::lua("y"), "Lua error: y"},
      {"network", QuillaneException::network("z"), "Network error: z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.exception.display(), c.display) << c.name;
    // Code that catches a plain std::exception must see the same text as display(). STREQ compares
    // the characters, not the pointers.
    EXPECT_STREQ(c.exception.what(), c.display) << c.name;
  }
}

// Taking an exception_ptr lets one function handle whatever was thrown.
TEST(QuillaneException, ExceptionTextOfAnyFailure) {
  EXPECT_EQ(KoL::exception_text(std::make_exception_ptr(QuillaneException::state())),
            "Error loading state");
  EXPECT_EQ(KoL::exception_text(std::make_exception_ptr(std::runtime_error("io"))), "io");
  // An int has no what() to ask, so a fixed text stands in for it.
  EXPECT_EQ(KoL::exception_text(std::make_exception_ptr(42)), "unknown exception");
}

} // namespace
