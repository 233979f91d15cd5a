// The builders of every answer the proxy gives the browser.
//
// Each builder is pure: it fills an HTTP response record and nothing else. The reason
// phrase is always empty; headers keep the caller's order and spelling (nothing is merged,
// removed or sorted); the HTML builders append Content-Type and then Cache-Control after the
// caller's pairs. The URI text some builders take names the page the answer belongs to and
// never enters the response.
#pragma once

#include "KoL/HttpMessage.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Server {

// (name, value) pairs, one header each, in order.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// "<br><br>{&nbsp;<a href="/quillane-troubleshooting">Click here for quillane
// troubleshooting.</a>&nbsp;}"
extern const std::string_view troubleshooting_footer;

// The three digits of a status number from 100 to 999.
KoL::StatusCode status_code(int number);

KoL::HttpResponse make_response(int status, const HeaderPairs& headers, std::string body);
// 200; the extra pairs, then Content-Type "text/html; charset=UTF-8", Cache-Control "no-cache".
KoL::HttpResponse make_html_response(std::string body, std::string_view uri,
                                     const HeaderPairs& extra_headers = {});
// As make_html_response, the body followed by the troubleshooting footer.
KoL::HttpResponse make_html_error_response(std::string body, std::string_view uri,
                                           const HeaderPairs& extra_headers = {});
// 200 with exactly the given headers.
KoL::HttpResponse make_response_with_headers(std::string body, std::string_view uri,
                                             const HeaderPairs& headers);
// As make_html_response, with status 302 (no Location is added).
KoL::HttpResponse make_html_response_with_headers(std::string body, std::string_view uri,
                                                  const HeaderPairs& extra_headers = {});

} // namespace Server
