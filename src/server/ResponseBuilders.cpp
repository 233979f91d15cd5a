// Response builders: status digits, header pairs in order, the standard HTML header pairs
// and the troubleshooting footer.
#include "server/ResponseBuilders.hpp"

#include "KoL/QuillaneException.hpp"

namespace Server {

// The header's extern declaration gives this constant external linkage; without that include, a
// const at namespace scope would be private to this file and other users would fail to link.
const std::string_view troubleshooting_footer =
    "<br><br>{&nbsp;<a href=\"/quillane-troubleshooting\">Click here for quillane "
    "troubleshooting.</a>&nbsp;}";

namespace {

const HeaderPairs& standard_html_headers() {
  static const HeaderPairs pairs = {{"Content-Type", "text/html; charset=UTF-8"},
                                    {"Cache-Control", "no-cache"}};
  return pairs;
}

KoL::HeaderList to_headers(const HeaderPairs& pairs) {
  KoL::HeaderList headers;
  // Two extra slots leave room for the standard pairs that html_response appends, so adding them
  // does not reallocate the list.
  headers.reserve(pairs.size() + 2);
  for (const auto& [name, value] : pairs) headers.push_back(KoL::Header{name, value});
  return headers;
}

KoL::HttpResponse html_response(int status, std::string body, const HeaderPairs& extra) {
  KoL::HeaderList headers = to_headers(extra);
  // The standard pairs are added without looking at what the caller passed, so an extra
  // Content-Type stays in front and the response then carries two.
  for (const auto& [name, value] : standard_html_headers()) headers.push_back({name, value});
  return KoL::HttpResponse{status_code(status), "", std::move(headers), std::move(body)};
}

} // namespace

KoL::StatusCode status_code(int number) {
  // Outside this range the split below would not give three single digits: 1000 would yield 10 as
  // its first part, and 99 a leading zero.
  if (number < 100 || number > 999) {
    throw KoL::QuillaneException::internal("status code out of range: " + std::to_string(number));
  }
  // Integer division and remainder pick the digits: 302 gives 302 / 100 = 3, 30 % 10 = 0 and 302 %
  // 10 = 2.
  return KoL::StatusCode{number / 100, number / 10 % 10, number % 10};
}

KoL::HttpResponse make_response(int status, const HeaderPairs& headers, std::string body) {
  return KoL::HttpResponse{status_code(status), "", to_headers(headers), std::move(body)};
}

KoL::HttpResponse make_html_response(std::string body, std::string_view, const HeaderPairs& extra_headers) {
  return html_response(200, std::move(body), extra_headers);
}

KoL::HttpResponse make_html_error_response(std::string body, std::string_view,
                                           const HeaderPairs& extra_headers) {
  // The footer goes after whatever the body ends with, a closing html tag included, and the status
  // stays 200 although the page reports an error.
  body.append(troubleshooting_footer);
  return html_response(200, std::move(body), extra_headers);
}

KoL::HttpResponse make_response_with_headers(std::string body, std::string_view,
                                             const HeaderPairs& headers) {
  return make_response(200, headers, std::move(body));
}

KoL::HttpResponse make_html_response_with_headers(std::string body, std::string_view,
                                                  const HeaderPairs& extra_headers) {
  return html_response(302, std::move(body), extra_headers);
}

} // namespace Server
