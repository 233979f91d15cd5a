// The functions the log-parsing script finds besides fromjson and tojson: three readers of
// the ascension-log table "pageloads", the recorder of the log's owner and upload key, and
// a URL path splitter.
//
// Each is a raw host function in the thrown-failure form: it reads its arguments by
// position, pushes its results and answers how many it pushed; a failure is raised as an
// exception, which the host-function guard (under which the log-parser host registers every
// one of them) turns into one console line and a Lua error in the script. Database failures
// and rows of an unexpected shape are raised as I/O failures (UserError), a stored URL that
// does not parse as an ordinary failure.
//
// Invariants: the functions only read the log database; values reach SQL as bound
// parameters and a column name only from a fixed list; every statement prepared here is
// finalized before the function returns or raises, so the caller can close the database.
// The upload key given to set_log_info is kept only as its MD5 digest.
// All of them run on the thread of the parse, the only user of the database handle.
#pragma once

#include "Scripting/LuaModded.hpp"
#include "sqlite/SQLite3Modded.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace DataFiles {

// Who an ascension log belongs to, as the parsing script declares it, with the upload
// credential: the lower-case hexadecimal MD5 of the key text the script passed.
struct AscensionLogInfo {
  std::int64_t playerid = 0;
  std::string charactername;
  std::int64_t ascensionnumber = 0;
  std::string secretkey;
  friend bool operator==(const AscensionLogInfo&, const AscensionLogInfo&) = default;
};

// The eleven columns of "pageloads", in table order.
inline constexpr std::string_view pageloads_columns[] = {
    "idx",       "time",       "statusbefore", "statusafter", "statebefore", "stateafter",
    "sessionid", "requestedurl", "parameters", "retrievedurl", "pagetext"};

// The column of that name compared without regard to ASCII letter case, in its own
// spelling; absent for any other text.
std::optional<std::string_view> pageloads_column(std::string_view name);

// get_log_lines(): one array table of every idx of "pageloads", ascending.
int get_log_lines(Database::Database& db, lua_State* L);

// get_line_text(idx, column): the text of that column of that row, or no result for a
// missing row or a value that is not text. A column name outside the eleven fails the call
// before any SQL is prepared.
int get_line_text(Database::Database& db, lua_State* L);

// get_line_allparams(idx): a table of the query parameters of requestedurl, then of
// retrievedurl, then the stored form parameters (a later name replaces an earlier one); no
// result for a missing row.
int get_line_allparams(Database::Database& db, lua_State* L);

// set_log_info(playerid, charactername, ascensionnumber, key): replaces `info` when all
// four arguments read; leaves it unchanged otherwise. No results.
int set_log_info(std::optional<AscensionLogInfo>& info, lua_State* L);

// get_url_path(url): the path of the URI reference, or no result when it does not parse.
int get_url_path(lua_State* L);

} // namespace DataFiles
