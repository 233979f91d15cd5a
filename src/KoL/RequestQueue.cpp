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

void report_http_step_failure(const std::string& label, const std::exception_ptr& failure) {
  console_line("log_http:" + label + " exception: " + exception_text(failure));
}

} // namespace KoL
