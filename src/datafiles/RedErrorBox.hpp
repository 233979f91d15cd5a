// The red error box: how a failure while a game page was processed or printed is shown to
// the player inside the page itself.
//
// The page is handled byte for byte (one character per byte); the box is made by the
// server's error-box inserter with the colour "red". Pure: no output, no failure.
#pragma once

#include <string>
#include <string_view>

namespace DataFiles {

// The page with the message in a red box: before the game's content table when the page
// has the game's usual layout, otherwise in front of the whole page.
std::string add_error_to_page(std::string_view message, std::string_view page);

} // namespace DataFiles
