// The bound on a browser form's field count: counting, the refusal and its answer.
#include "KoL/FormCost.hpp"

#include "KoL/Console.hpp"

#include <algorithm>
#include <string>

namespace KoL {

namespace {

// The query of a request target: after the first "?", up to a "#".
std::string_view query_of_target(std::string_view target) {
  const std::size_t mark = target.find('?');
  // A target without "?" has an empty query, which counts as zero fields and so passes any bound.
  if (mark == std::string_view::npos) return {};
  const std::string_view rest = target.substr(mark + 1);
  // Without a "#", find gives npos and substr keeps the whole rest; "/p?a=1&b=2#c&d" gives
  // "a=1&b=2".
  return rest.substr(0, rest.find('#'));
}

} // namespace

std::size_t form_field_count(std::string_view text) {
  // Must come first: back() below is undefined on an empty view.
  if (text.empty()) return 0;
  const auto separators = static_cast<std::size_t>(std::count(text.begin(), text.end(), '&'));
  // "a=1&b=2" has one separator and gives 2; "a=1&" also has one but gives 1.
  return text.back() == '&' ? separators : separators + 1;
}

HttpResponse too_many_form_fields_response(std::size_t max_fields) {
  return HttpResponse{StatusCode{4, 1, 3},
                      "",
                      {{"Content-Type", "text/plain; charset=UTF-8"}, {"Cache-Control", "no-cache"}},
                      "Error getting request from browser: the form has more than " + std::to_string(max_fields) +
                          " fields"};
}

std::optional<HttpResponse> refuse_costly_form(const HttpRequest& request, std::size_t max_fields) {
  // The bound is inclusive: with max_fields 3, "a&b&c" passes and "a&b&c&d" is refused.
  if (form_field_count(request.body) <= max_fields && form_field_count(query_of_target(request.uri)) <= max_fields)
    return std::nullopt;
  // Logs sizes only, so no request bytes reach the console.
  console_line("WARNING: Refused a request whose form has more than " + std::to_string(max_fields) +
               " fields: " + std::to_string(request.body.size()) + " bytes of body, " +
               std::to_string(request.uri.size()) + " bytes of target");
  return too_many_form_fields_response(max_fields);
}

} // namespace KoL
