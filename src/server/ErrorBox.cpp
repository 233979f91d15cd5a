// The error box: where it lands and how it is written.
//
// The placement is that of the anchored leftmost-longest pattern
// "^(.+)(<div style='overflow: auto'><center><table)(.+)(</body></html>)(.*)$" with the
// line feed as an ordinary character: its first group is as long as possible, so the box
// goes before the last usable marker. Found with plain searches, which takes linear time on
// pages of any size and treats every byte alike.
#include "server/ErrorBox.hpp"

#include <optional>

namespace Server {

namespace {

constexpr std::string_view content_marker = "<div style='overflow: auto'><center><table";
constexpr std::string_view page_end = "</body></html>";

// Where the marker the box goes in front of starts, if the page has one.
std::optional<size_t> box_position(std::string_view page) {
  const size_t last_end = page.rfind(page_end);
  if (last_end == std::string_view::npos) return std::nullopt;
  // At least one byte must stand between the marker and the end marker.
  if (last_end < content_marker.size() + 2) return std::nullopt;
  const size_t latest_start = last_end - content_marker.size() - 1;
  const size_t found = page.rfind(content_marker, latest_start);
  // The marker must not be the first byte of the page.
  if (found == std::string_view::npos || found == 0) return std::nullopt;
  return found;
}

} // namespace

std::string insert_error_box(std::string_view colour, std::string_view message,
                             std::string_view page) {
  const std::string pre = "<pre style=\"color: " + html_escape(colour) + "\">" +
                          html_escape(message) + "</pre>";
  std::string out;
  if (const std::optional<size_t> at = box_position(page)) {
    out.reserve(page.size() + pre.size() + 64);
    out.append(page.substr(0, *at));
    out += "<center><table width=95%><tr><td>";
    out += pre;
    out += "</td></tr></table></center><br>";
    out.append(page.substr(*at));
  } else {
    out.reserve(page.size() + pre.size());
    out += pre;
    out.append(page);
  }
  return out;
}

} // namespace Server
