// The data-file updater: the download table, UTC stamp texts, the stamp checks and the
// update run in its numbered steps (check last update, check last attempt, start line,
// attempt stamp, protected downloads and script, final stamp or "failed").
#include "datafiles/HardcodedGameStuff.hpp"

#include "KoL/Console.hpp"
#include "KoL/FileIO.hpp"
#include "KoL/Login.hpp"
#include "KoL/QuillaneException.hpp"
#include "KoL/Util.hpp"
#include "Scripting/ChatStateAndDataFiles.hpp"
#include "datafiles/DataFileScript.hpp"

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <filesystem>

namespace DataFiles {

using namespace std::chrono;

// ---------------------------------------------------------------------------------------
// Sources

namespace {

// The repository files, in the fixed order (concoctions before combats).
constexpr std::array<std::string_view, 18> kolmafia_files = {
    "adventures.txt", "classskills.txt", "concoctions.txt", "combats.txt",  "encounters.txt",
    "equipment.txt",  "familiars.txt",   "foldgroups.txt",  "fullness.txt", "inebriety.txt",
    "items.txt",      "modifiers.txt",   "monsters.txt",    "npcstores.txt", "outfits.txt",
    "spleenhit.txt",  "statuseffects.txt", "zapgroups.txt",
};

// Held by pointer, so an address is built from the setting when it is asked for and not when the
// table is. Each path starts with "/" because the base address ends without one.
struct OutsideFile {
  const KoL::Setting* source;
  std::string_view path;
};

// The last path segment becomes the file name in "cache/files", so it must differ from the other
// segments here and from the names in kolmafia_files, or one download would replace another.
constexpr std::array<OutsideFile, 6> outside_files = {{
    {&faxbot_list_setting, "/faxbot/faxbot.xml"},
    {&userscript_site_setting, "/scripts/source/67792.user.js"},
    {&userscript_site_setting, "/scripts/source/68727.user.js"},
    {&program_website_setting, "/kol/mallprices.json"},
    {&program_website_setting, "/kol/consumable-advgain.json"},
    {&program_website_setting, "/kol/zones.json"},
}};

} // namespace

std::string source_address(const KoL::Setting& source, std::string_view path) {
  return KoL::address_on(source, path);
}

std::vector<std::string> game_data_file_addresses() {
  std::vector<std::string> addresses;
  for (std::string_view name : kolmafia_files)
    addresses.push_back(source_address(kolmafia_repository_setting, std::string(kolmafia_data_path) + std::string(name)));
  return addresses;
}

std::vector<std::string> outside_file_addresses() {
  std::vector<std::string> addresses;
  for (const OutsideFile& file : outside_files) addresses.push_back(source_address(*file.source, file.path));
  return addresses;
}

// ---------------------------------------------------------------------------------------
// UTC times

namespace {

// Days from 1970-01-01 that nanoseconds in 64 bits can hold, either way.
constexpr long long max_epoch_days = 106751;

// Fixed-width decimal digits at text[at..at+width).
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
  // Also covers a start beyond the end of the text, so callers may pass offsets they have not
  // checked.
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    // Testing each character keeps out the signs and blanks that library number readers may
    // accept.
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

UtcTime utc_now() {
  return UtcTime{time_point_cast<nanoseconds>(system_clock::now())};
}

std::string format_utc_time(const UtcTime& time) {
  // Rounds towards the past, so the time of day is never negative, even before 1970: one second
  // before the epoch gives 1969-12-31 and 86399 s, written 23:59:59. Truncating would give day 0
  // and -1 s.
  const sys_days day = floor<days>(time.instant);
  const year_month_day date{day};
  const nanoseconds in_day = time.instant - day;
  const long long total = in_day.count();
  const long long second_of_day = total / 1'000'000'000;
  const long long fraction = total % 1'000'000'000;
  char text[64];
  // Second 22028 of the day gives 22028 / 3600 = 6, 367 % 60 = 7 and 22028 % 60 = 8, so
  // "06:07:08".
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), second_of_day / 3600,
                second_of_day / 60 % 60, second_of_day % 60);
  std::string out = text;
  if (fraction != 0) {
    // The zero padding keeps the place value: 5,000,000 ns becomes ".005000000", then ".005". As
    // the fraction is not zero, the trimming stops at a digit and never reaches the point.
    std::snprintf(text, sizeof text, ".%09lld", fraction);
    std::string part = text;
    while (part.back() == '0') part.pop_back();
    out += part;
  }
  return out + " UTC";
}

// One cursor, `at`, moves over the text, and positions are checked against the end before they are
// read. Text after " UTC" is left to the caller, which uses the returned length to consume just
// the time.
std::optional<std::pair<UtcTime, std::size_t>> read_utc_time_prefix(std::string_view text) {
  // Year: four to six digits.
  std::size_t at = 0;
  while (at < text.size() && at < 6 && is_digit(text[at])) ++at;
  if (at < 4) return std::nullopt;
  const int year_value = *digits(text, 0, at);
  if (at >= text.size() || text[at] != '-') return std::nullopt;
  const auto month = digits(text, at + 1, 2);
  if (!month || at + 3 >= text.size() || text[at + 3] != '-') return std::nullopt;
  const auto day = digits(text, at + 4, 2);
  // Moves from the "-" after the year to the blank after the day, from 4 to 10 with a four-digit
  // year.
  at += 6;
  if (!day || at >= text.size() || text[at] != ' ') return std::nullopt;
  const auto hour = digits(text, at + 1, 2);
  const auto minute = digits(text, at + 4, 2);
  const auto second = digits(text, at + 7, 2);
  // The order matters: once the seconds were read, the text is known to reach past both colon
  // positions, so indexing them stays in bounds.
  if (!hour || !minute || !second || text[at + 3] != ':' || text[at + 6] != ':') return std::nullopt;
  at += 9;
  long long fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first digit counts 10^8 ns: ".25" adds 200,000,000 and 50,000,000. After nine digits the
    // division has brought the scale to 0, so further digits add nothing.
    long long scale = 100'000'000;
    for (; at < text.size() && is_digit(text[at]); ++at) {
      // Digits beyond nanoseconds are read but dropped.
      fraction += (text[at] - '0') * scale;
      scale /= 10;
    }
    // A point needs at least one digit after it.
    if (at == start) return std::nullopt;
  }
  if (text.substr(at, 4) != " UTC") return std::nullopt;
  at += 4;
  const year_month_day date{year{year_value}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() refuses days the month does not have, such as 02-30. A leap second written as 60 is
  // refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  const sys_days epoch_day{date};
  // Must come before the conversion to nanoseconds, which could overflow. The limit day itself is
  // refused because only about 85,636 of its 86,400 seconds still fit in 64 bits.
  if (std::abs(epoch_day.time_since_epoch().count()) >= max_epoch_days) return std::nullopt;
  const UtcTime time{sys_time<nanoseconds>(epoch_day) + hours{*hour} + minutes{*minute} + seconds{*second} +
                     nanoseconds{fraction}};
  return std::pair{time, at};
}

std::string format_age(nanoseconds age) {
  const bool negative = age.count() < 0;
  // The magnitude as unsigned, so the most negative span has one too.
  const unsigned long long magnitude =
      negative ? 0ULL - static_cast<unsigned long long>(age.count()) : static_cast<unsigned long long>(age.count());
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / 1'000'000'000ULL);
  // For -12,000,001,000 ns the whole part is 12 and the remainder 1,000, padded to ".000001000"
  // and trimmed, which gives "-12.000001s".
  if (const unsigned long long fraction = magnitude % 1'000'000'000ULL; fraction != 0) {
    char text[16];
    std::snprintf(text, sizeof text, ".%09llu", fraction);
    std::string part = text;
    while (part.back() == '0') part.pop_back();
    out += part;
  }
  return out + "s";
}

// ---------------------------------------------------------------------------------------
// Downloads

void download_data_file(const std::string& address) {
  const auto matches = KoL::get_regex_matches(".*/([^/]+)$", address);
  if (matches.size() != 1 || matches[0].size() != 1)
    throw KoL::QuillaneException::internal("No file name in data file address: " + KoL::to_notation(address));
  const std::string& name = matches[0][0];
  KoL::check_file_name(name); // "." and ".." are no file names
  // The whole body is in memory before the file is touched, so a failed request leaves the stored
  // copy as it was.
  const std::string body = KoL::simple_http_get(KoL::quillane_version_string(), KoL::mkuri(address));
  // The temporary file is made in the target's own directory, since a rename cannot cross file
  // systems.
  KoL::write_file_via_temp(std::string(downloads_directory) + "/" + name, downloads_directory, body);
}

void download_game_data_files() {
  for (const std::string& address : game_data_file_addresses()) download_data_file(address);
}

void download_outside_files() {
  for (const std::string& address : outside_file_addresses()) download_data_file(address);
}

void download_all_data_files() {
  download_game_data_files();
  download_outside_files();
}

// ---------------------------------------------------------------------------------------
// The update

namespace {

// The stamp in the file at `path`; absent when the file is missing or holds no stamp.
std::optional<DataFileStamp> read_stamp_file(const std::string& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  // "failed" is not in stamp notation, so it reads as absent, just like a missing file.
  return KoL::read_maybe<DataFileStamp>(Scripting::read_file_text(path));
}

// Replaces the file's content in place.
void write_stamp_file(const std::string& path, const std::string& text) {
  KoL::UniqueFd fd = KoL::open_or_throw(path, O_WRONLY | O_CREAT | O_TRUNC, "write");
  KoL::write_all(fd.fd(), text, path);
  // Closed by hand because a write error may show up only at close, and a destructor could not
  // report it.
  if (fd.close() != 0) KoL::throw_errno("close " + KoL::shown_path(path));
}

// True when `stamp` is this version's and younger than `interval` at `now`.
bool fresh(const DataFileStamp& stamp, const std::string& token, UtcTime now, nanoseconds interval) {
  // The comparison is strict, so a stamp exactly one interval old is due. A stamp later than `now`
  // gives a negative span and counts as fresh. After a version change neither stamp holds the
  // update back.
  return stamp.first == token && now.instant - stamp.second.instant < interval;
}

} // namespace

UpdateSteps default_update_steps() {
  return UpdateSteps{download_all_data_files, run_update_datafiles_script};
}

void update_data_files(UtcTime now, const UpdateSteps& steps) {
  const std::string token = KoL::quillane_version_string();
  // Steps 1-2: last update.
  std::optional<nanoseconds> age;
  if (const std::optional<DataFileStamp> last = read_stamp_file(last_update_path)) {
    if (fresh(*last, token, now, update_interval)) return;
    // Reached with a stamp that is too old or from another version; the age is only for the start
    // line.
    age = now.instant - last->second.instant;
  }
  // Steps 3-4: last attempt.
  if (const std::optional<DataFileStamp> attempt = read_stamp_file(last_attempt_path)) {
    // This is what spaces out retries after a failure: with an attempt at 12:00:00, checks return
    // here until 14:00:00.
    if (fresh(*attempt, token, now, attempt_interval)) return;
  }
  // Steps 5-6: start line and attempt stamp.
  KoL::console_line(age ? "INFO: Updating data files... [" + format_age(*age) + " old]" : "INFO: Updating data files...");
  // Built once for both files, so the 86400 seconds count from the start of the run, however long
  // the downloads take.
  const std::string stamp = KoL::to_notation(DataFileStamp{token, now});
  write_stamp_file(last_attempt_path, stamp);
  // Steps 7-8: the attempt; its first failure ends it.
  try {
    steps.download_all();
    KoL::console_line("  Parsing data files.");
    steps.run_script();
    // Written only after the script has succeeded. It sits inside the try, so failing to write it
    // also counts as a failed attempt.
    write_stamp_file(last_update_path, stamp);
    KoL::console_line("  Data files updated.");
  } catch (const std::exception& failure) {
    KoL::console_line("WARNING: Failed to update data files: " + KoL::exception_text(failure));
    // Replaces an earlier success stamp as well, so the next check shows no age and only the
    // attempt stamp can delay it.
    write_stamp_file(last_update_path, "failed");
  }
}

// Cheap to call often: while a stamp is fresh it returns after reading the stamp files, without
// network access or console output.
void data_file_update_action() { update_data_files(utc_now()); }

} // namespace DataFiles
