// Console output shared by every thread.
//
// Every console line of the program goes through `console_line`: one line on standard
// output, written and flushed under one mutex, so lines printed by different threads never
// interleave.
#pragma once

#include <string_view>

namespace KoL {

// Writes `text` and a line feed to standard output as one unit, then flushes.
void console_line(std::string_view text);

} // namespace KoL
