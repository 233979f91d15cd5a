// Display texts of the nine QuillaneException alternatives.
#include "KoL/QuillaneException.hpp"

#include <uriparser/Uri.h>

#include <array>

namespace KoL {

namespace {

// The path component of a URI text, as written; the whole text when it does not parse.
std::string uri_path(const std::string& uri) {
  UriUriA parsed;
  const char* error_pos = nullptr;
  // uriparser leaves `parsed` pointing into the text of `uri`, so `uri` has to stay unchanged
  // while `parsed` is read. A failed parse releases its own partial result, so the early return
  // needs no free call.
  if (uriParseSingleUriA(&parsed, uri.c_str(), &error_pos) != URI_SUCCESS) {
    return uri;
  }
  std::string path;
  if (parsed.absolutePath || (parsed.hostText.first != nullptr && parsed.pathHead != nullptr)) {
    path = "/";
  }
  for (const UriPathSegmentA* seg = parsed.pathHead; seg != nullptr; seg = seg->next) {
    path.append(seg->text.first, seg->text.afterLast);
    // Slashes go between segments only. A trailing slash in the URI shows up as an empty last
    // segment, so "/a/" gives "a" and "", and comes out as "/a/" again.
    if (seg->next != nullptr) path += '/';
  }
  // Frees the segment list; `path` holds its own copies by now.
  uriFreeUriMembersA(&parsed);
  return path;
}

} // namespace

QuillaneException::QuillaneException(Kind kind, std::string field, std::string second,
                                     std::string display)
    : kind_(kind), field_(std::move(field)), second_(std::move(second)),
      display_(std::move(display)) {}

QuillaneException QuillaneException::url_mismatch(std::string expected_url,
                                                  std::string received_uri) {
  // The display text is composed before the arguments are moved into the fields; afterwards their
  // contents would be unspecified.
  std::string display = "Error loading URL: " + expected_url + ", received: " + received_uri;
  return {Kind::UrlMismatchException, std::move(expected_url), std::move(received_uri),
          std::move(display)};
}
QuillaneException QuillaneException::not_logged_in() {
  return {Kind::NotLoggedInException, {}, {}, "Not logged in"};
}
QuillaneException QuillaneException::in_valhalla() {
  return {Kind::InValhallaException, {}, {}, "In valhalla"};
}
QuillaneException QuillaneException::api_page(std::string text) {
  std::string display = "Error loading API: " + text;
  return {Kind::ApiPageException, std::move(text), {}, std::move(display)};
}
QuillaneException QuillaneException::http_request(const std::string& uri, std::string cause_text) {
  std::string display =
      "Network connection error while loading " + uri_path(uri) + " (exception: " + cause_text + ")";
  return {Kind::HttpRequestException, uri, std::move(cause_text), std::move(display)};
}
QuillaneException QuillaneException::state() {
  return {Kind::StateException, {}, {}, "Error loading state"};
}
QuillaneException QuillaneException::internal(std::string text) {
  std::string display = "Internal error: " + text;
  return {Kind::InternalError, std::move(text), {}, std::move(display)};
}
QuillaneException QuillaneException::lua(std::string text) {
  std::string display = "Lua error: " + text;
  return {Kind::LuaError, std::move(text), {}, std::move(display)};
}
QuillaneException QuillaneException::network(std::string text) {
  std::string display = "Network error: " + text;
  return {Kind::NetworkError, std::move(text), {}, std::move(display)};
}

std::string exception_text(const std::exception& failure) { return failure.what(); }

std::string exception_text(const std::exception_ptr& failure) {
  // std::rethrow_exception must not be given a null pointer, so that case is answered first.
  if (!failure) return "no exception";
  try {
    // An exception_ptr can't be inspected directly, so it is raised again and caught by type. A
    // QuillaneException lands in the std::exception branch, where what() is its display text.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

const char* kind_name(QuillaneException::Kind kind) {
  // Indexed by the enum's value, so the order must match Kind: LuaError is 7 and names[7] is
  // "LuaError". A value outside 0 to 8 makes at() throw std::out_of_range.
  static constexpr std::array<const char*, 9> names = {
      "UrlMismatchException", "NotLoggedInException", "InValhallaException",
      "ApiPageException",     "HttpRequestException", "StateException",
      "InternalError",        "LuaError",             "NetworkError"};
  return names.at(static_cast<size_t>(kind));
}

} // namespace KoL
