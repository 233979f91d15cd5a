// Helpers shared by the request queues and their producers: header pairs, the re-send rule,
// the masking of secret form fields in log texts, and the report of a failed HTTP step.
#include "KoL/RequestQueue.hpp"

#include "KoL/Console.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/TextLog.hpp"

#include <algorithm>
#include <cctype>

namespace KoL {

// Copies names and values, so the pairs outlive `headers`; repeated names stay separate entries.
HeaderPairs header_pairs(const HeaderList& headers) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const auto& header : headers) pairs.emplace_back(header.name, header.value);
  return pairs;
}

// Builds the failure without raising it, so it can travel in a ServerJobResult to the waiting
// thread.
std::exception_ptr queue_closed_failure() {
  return std::make_exception_ptr(QuillaneException::internal("request queue closed"));
}

bool may_resend(const HttpRequest& request) {
  return request.method.kind == MethodKind::GET || request.method.kind == MethodKind::HEAD;
}

FormParams mask_secret_params(const FormParams& params) {
  FormParams masked = params;
  for (auto& [name, value] : masked)
    if (is_password_field(name)) value = masked_log_value;
  return masked;
}

std::string mask_secret_query(const std::string& uri_text) {
  const auto query_start = uri_text.find('?');
  if (query_start == std::string::npos) return uri_text;
  const auto fragment_start = uri_text.find('#', query_start);
  const auto query_end = fragment_start == std::string::npos ? uri_text.size() : fragment_start;

  std::string out = uri_text.substr(0, query_start + 1);
  size_t pos = query_start + 1;
  while (pos <= query_end) {
    auto field_end = uri_text.find('&', pos);
    // An '&' inside the fragment is no separator, so the field is cut at the end of the query.
    if (field_end == std::string::npos || field_end > query_end) field_end = query_end;
    const std::string_view field(uri_text.data() + pos, field_end - pos);
    const auto eq = field.find('=');
    // The name is decoded for the test only: "p%61ss=x" is judged as "pass" but keeps its written
    // spelling in the output. A field without '=' has no value to mask and is copied.
    if (eq != std::string_view::npos && is_password_field(url_decode_component(field.substr(0, eq)))) {
      out.append(field.substr(0, eq + 1));
      out.append(masked_log_value);
    } else {
      out.append(field);
    }
    if (field_end < query_end) out.push_back('&');
    // After the last field this is query_end + 1, which ends the loop; an empty query passes
    // through once as an empty field.
    pos = field_end + 1;
  }
  // Appends the fragment with its '#', or nothing when the query runs to the end of the text.
  out.append(uri_text.substr(query_end));
  return out;
}

void report_http_step_failure(const std::string& label, const std::exception_ptr& failure) {
  console_line("log_http:" + label + " exception: " + exception_text(failure));
}

} // namespace KoL
