// What a browser's form may cost before the proxy decodes it.
//
// Every decoded field holds a name and a value, and even two empty ones take some 64 bytes,
// copied again at each step of the request road: a body of nothing but "&" within the body
// bound would cost the proxy over a hundred times its size, from any web page (a cross-site
// fetch needs no form and no Content-Type to reach us). The game's own forms have a few
// dozen fields, so the count of fields is bounded well above any of them, and a request
// over the bound is refused before anything is decoded.
//
// Invariant: the check only counts separators; it allocates nothing and never decodes.
#pragma once

#include "KoL/HttpMessage.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace KoL {

// The bound on the fields of one form (the request body, and the query of the request
// target, each on its own). Tests pass a smaller one.
inline constexpr std::size_t default_max_form_fields = 10000;

// How many fields the form decoding of the request road gives for `text`: none for an
// empty text, else one more than its "&" separators, a final "&" ending the last field.
std::size_t form_field_count(std::string_view text);

// Status 413, plain text: "Error getting request from browser: the form has more than "
// + the bound + " fields".
HttpResponse too_many_form_fields_response(std::size_t max_fields);

// The refusal of `request` when its body or the query of its target has more than
// `max_fields` fields, after its console line ("WARNING: Refused a request whose form has
// more than N fields: " + the sizes of body and target); nothing for every other request.
std::optional<HttpResponse> refuse_costly_form(const HttpRequest& request,
                                               std::size_t max_fields = default_max_form_fields);

} // namespace KoL
