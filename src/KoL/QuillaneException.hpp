// QuillaneException: the system's one exception type.
//
// One class with nine alternatives, each with a fixed display text. The display text is
// what every console line and error page shows; `what()` returns it. Every other kind of
// failure (std::exception and the platform's) is shown through `exception_text`.
#pragma once

#include <exception>
#include <string>

namespace KoL {

class QuillaneException : public std::exception {
public:
  // The alternatives, in their fixed order.
  enum class Kind {
    UrlMismatchException,
    NotLoggedInException,
    InValhallaException,
    ApiPageException,
    HttpRequestException,
    StateException,
    InternalError,
    LuaError,
    NetworkError,
  };

  static QuillaneException url_mismatch(std::string expected_url, std::string received_uri);
  static QuillaneException not_logged_in();
  static QuillaneException in_valhalla();
  static QuillaneException api_page(std::string text);
  // Shows only the path of `uri`; `cause_text` is the display text of the underlying failure.
  static QuillaneException http_request(const std::string& uri, std::string cause_text);
  static QuillaneException state();
  static QuillaneException internal(std::string text);
  static QuillaneException lua(std::string text);
  static QuillaneException network(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The alternative's own text field (expected URL, API text, internal/Lua/network text,
  // the URI of an HttpRequestException); empty for the alternatives without one.
  const std::string& field() const noexcept { return field_; }
  // The second field: received URI, or the cause text of an HttpRequestException.
  const std::string& second_field() const noexcept { return second_; }
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

private:
  QuillaneException(Kind kind, std::string field, std::string second, std::string display);

  Kind kind_;
  std::string field_;
  std::string second_;
  std::string display_;
};

// Display text of any failure: the QuillaneException's display text, a std::exception's
// what(), or a fixed text for anything else.
std::string exception_text(const std::exception_ptr& failure);
std::string exception_text(const std::exception& failure);

// Name of an alternative ("InternalError", ...).
const char* kind_name(QuillaneException::Kind kind);

} // namespace KoL
