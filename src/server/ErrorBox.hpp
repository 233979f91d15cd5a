// The error box put into a game page when processing it failed.
//
// The box goes directly before the last "<div style='overflow: auto'><center><table" that
// starts at least one byte into the page and is followed, after at least one more byte, by
// "</body></html>" (the game's main content table); the page then gets the table-wrapped box
// and "<br>". Any other page gets the plain box at the very top. All other bytes of the page
// keep their value and order. Colour and message are HTML-escaped: the messages carry
// server and script text.
#pragma once

#include "KoL/Util.hpp"
#include <string>
#include <string_view>

namespace Server {

// Pure: no output, no failure.
std::string insert_error_box(std::string_view colour, std::string_view message,
                             std::string_view page);

using KoL::html_escape; // text for HTML: & < > " ' escaped

} // namespace Server
