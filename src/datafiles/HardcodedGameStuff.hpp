// The data-file updater: keeps the outside game data files in "cache/files/" fresh and then
// runs the data-file script on them. Two stamp files in "cache/data/" limit the work to
// one successful run per 86400 seconds and one attempt per 7200 seconds for a given
// program version ("last_update": start of the last successful run, or "failed";
// "last_attempt": start of the last attempt).
//
// Invariants:
// - One update uses one time value throughout: both stamps of a run hold its start time.
// - The attempt stamp is written before the first download, so a run that checks later
//   stops at its attempt check.
// - The 24 downloads run in their fixed order, one fresh connection each; the first
//   failure ends the run, later files keep their old content, and each stored file is
//   replaced whole by a rename (never left partial).
// - Downloaded content is only stored as data; the script that works on it is our own
//   outside script file.
// All paths are relative to the working directory. Nothing here takes a lock or starts a
// thread; two overlapping runs each do their own work.
#pragma once

#include "KoL/Settings.hpp"
#include "KoL/ValueNotation.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace DataFiles {

// ---- sources ----------------------------------------------------------------------------

// Base addresses (plain HTTP, no path) of the four download sources.
inline constexpr KoL::Setting kolmafia_repository_setting{"QUILLANE_KOLMAFIA_REPOSITORY_ADDRESS",
                                                          "http://svn.code.sf.net"};
inline constexpr KoL::Setting faxbot_list_setting{"QUILLANE_FAXBOT_LIST_ADDRESS",
                                                  "http://www.hogsofdestiny.com"};
inline constexpr KoL::Setting userscript_site_setting{"QUILLANE_USERSCRIPT_SITE_ADDRESS",
                                                      "http://userscripts.org"};
// The program's web site, which also publishes the latest-version text.
using KoL::program_website_setting;

// The repository's data path, followed by each file name.
inline constexpr std::string_view kolmafia_data_path = "/p/kolmafia/code/src/data/";

inline constexpr const char* downloads_directory = "cache/files";
inline constexpr const char* last_update_path = "cache/data/last_update";
inline constexpr const char* last_attempt_path = "cache/data/last_attempt";

// The setting's base address (without a trailing "/") followed by `path`.
std::string source_address(const KoL::Setting& source, std::string_view path);

// The 24 download addresses in their fixed order: the 18 repository files, then the six
// files of the other sources.
std::vector<std::string> game_data_file_addresses();
std::vector<std::string> outside_file_addresses();

// ---- UTC times and stamps ---------------------------------------------------------------

// A UTC time with nanosecond resolution (years 1678 to 2261).
struct UtcTime {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};

// The wall clock now.
UtcTime utc_now();

// "2013-04-05 06:07:08.25 UTC": the fraction without trailing zeros, no point for a whole
// second.
std::string format_utc_time(const UtcTime& time);

// A time in the written form at the very start of `text`, with the number of bytes it
// takes; absent when the text does not start with one (or the time is out of range).
std::optional<std::pair<UtcTime, std::size_t>> read_utc_time_prefix(std::string_view text);

// A span in seconds: "86400s", "0.5s", "-12.000001s" (fraction without trailing zeros).
std::string format_age(std::chrono::nanoseconds age);

// (product token, UTC time), written "(\"quillane/...\",2013-04-05 06:07:08 UTC)".
using DataFileStamp = std::pair<std::string, UtcTime>;

// ---- the update ---------------------------------------------------------------------------

inline constexpr std::chrono::seconds update_interval{60 * 60 * 24};
inline constexpr std::chrono::seconds attempt_interval{60 * 120};

// Fetches one address (HTTP/1.0 GET, the product token as User-Agent, body kept whatever
// the status, redirects not followed) and stores the body as "cache/files/" + the last
// path segment of the address. An address without such a segment fails with
// InternalError.
void download_data_file(const std::string& address);
void download_game_data_files();
void download_outside_files();
void download_all_data_files();

// The two steps of an attempt; tests replace them.
struct UpdateSteps {
  std::function<void()> download_all;
  std::function<void()> run_script;
};
// The downloads and "scripts/update-datafiles.lua".
UpdateSteps default_update_steps();

// One update check and, when due, one attempt, all with the time `now`. Failures while
// checking the stamps, writing the attempt stamp or writing "failed" reach the caller;
// every failure of the attempt itself is reported on the console and leaves "failed" in
// the last-update stamp.
void update_data_files(UtcTime now, const UpdateSteps& steps = default_update_steps());

// update_data_files with the wall clock's time: what the updater threads run.
void data_file_update_action();

} // namespace DataFiles

// The stamp time in the value notation: written bare (no quotes), as format_utc_time.
template <>
struct KoL::Notation<DataFiles::UtcTime> {
  static void write(std::string& out, const DataFiles::UtcTime& value, int) {
    out += DataFiles::format_utc_time(value);
  }
  static bool read(NotationReader& in, int prec, DataFiles::UtcTime& out) {
    return in.parens(prec, [&](int) {
      in.skip_space();
      const std::optional<std::pair<DataFiles::UtcTime, std::size_t>> time =
          DataFiles::read_utc_time_prefix(in.rest());
      // Consumes exactly the time's text, which must not run on into a word.
      if (!time || !in.ident(in.rest().substr(0, time->second))) return false;
      out = time->first;
      return true;
    });
  }
  static std::string type_name() { return "UTCTime"; }
};
