// The log-parsing script's readers of "pageloads", set_log_info and get_url_path.
//
// Every statement lives in a Database::Statement, whose destructor finalizes it on any
// failure (a Lua error raised by a push unwinds through here too: Lua is linked as C++);
// the normal path finalizes explicitly so that a finalize failure is reported.
#include "datafiles/LogParserFunctions.hpp"

#include "KoL/Uri.hpp"
#include "KoL/Util.hpp"
#include "KoL/ValueNotation.hpp"
#include "Scripting/ArgChecks.hpp"
#include "Scripting/Guard.hpp"
#include "Scripting/ScriptValues.hpp"

#include <utility>
#include <vector>

namespace DataFiles {

namespace {

using Scripting::UserError;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Runs one database step of a host function; the binding's failure becomes the I/O
// failure the guard reports by its description.
template <class F>
auto db_action(F&& action) -> decltype(std::forward<F>(action)()) {
  try {
    return std::forward<F>(action)();
  } catch (const Database::SQLiteError& failure) {
    throw UserError(failure.message());
  }
}

Database::Statement prepare_row_query(Database::Database& db, const std::string& sql, std::int64_t idx) {
  return db_action([&] {
    Database::Statement stmt = Database::prepare(db, sql);
    Database::bindInt64(stmt, 1, idx);
    return stmt;
  });
}

// The next row, or absent when the statement is done.
std::optional<std::vector<Database::SQLData>> next_row(Database::Statement& stmt) {
  return db_action([&]() -> std::optional<std::vector<Database::SQLData>> {
    if (Database::step(stmt) == Database::StepOutcome::Done) return std::nullopt;
    return Database::columns(stmt);
  });
}

void finish(Database::Statement& stmt) {
  db_action([&] { Database::finalize(stmt); });
}

const std::string* text_of(const Database::SQLData& value) {
  const auto* text = std::get_if<Database::SQLText>(&value);
  return text ? &text->value : nullptr;
}

// The decoded query parameters of a stored URL; an unparsable URL fails the call.
KoL::FormParams query_params(const std::string& url) {
  return KoL::get_uri_params(KoL::mkuri(url)).value_or(KoL::FormParams{});
}

} // namespace

std::optional<std::string_view> pageloads_column(std::string_view name) {
  for (std::string_view column : pageloads_columns)
    if (equal_ignoring_ascii_case(column, name)) return column;
  return std::nullopt;
}

int get_log_lines(Database::Database& db, lua_State* L) {
  Database::Statement stmt = db_action([&] { return Database::prepare(db, "SELECT idx FROM pageloads;"); });
  Scripting::newtable(L); // [..] -> [.., t]
  std::int64_t counter = 1;
  while (auto row = next_row(stmt)) {
    const auto* idx = row->size() == 1 ? std::get_if<Database::SQLInteger>(&row->front()) : nullptr;
    if (idx == nullptr) throw UserError("get_log_lines: a pageloads row is not one integer idx");
    Scripting::ensure_stack(L, 2);
    Scripting::StackValue<std::int64_t>::push(L, counter); // [.., t, n]
    Scripting::StackValue<std::int64_t>::push(L, idx->value); // [.., t, n, idx]
    Scripting::settable(L, -3);                               // [.., t]
    ++counter;
  }
  finish(stmt);
  return 1;
}

int get_line_text(Database::Database& db, lua_State* L) {
  const auto idx = Scripting::check_param<std::int64_t>(L, 1);
  const auto name = Scripting::check_param<std::string>(L, 2);
  const std::optional<std::string_view> column = pageloads_column(name);
  if (!column) throw UserError("get_line_text: no pageloads column named " + KoL::to_notation(name));

  Database::Statement stmt =
      prepare_row_query(db, "SELECT " + std::string(*column) + " FROM pageloads WHERE idx == ?;", idx);
  int results = 0;
  if (auto row = next_row(stmt)) {
    const std::string* text = row->size() == 1 ? text_of(row->front()) : nullptr;
    if (text != nullptr) {
      Scripting::ensure_stack(L, 1);
      Scripting::pushbytestring(L, *text); // [..] -> [.., text]
      results = 1;
    }
  }
  finish(stmt);
  return results;
}

int get_line_allparams(Database::Database& db, lua_State* L) {
  const auto idx = Scripting::check_param<std::int64_t>(L, 1);
  Database::Statement stmt = prepare_row_query(
      db, "SELECT requestedurl, retrievedurl, parameters FROM pageloads WHERE idx == ?;", idx);
  int results = 0;
  if (auto row = next_row(stmt)) {
    const std::string* requested = row->size() == 3 ? text_of((*row)[0]) : nullptr;
    const std::string* retrieved = row->size() == 3 ? text_of((*row)[1]) : nullptr;
    if (requested == nullptr || retrieved == nullptr)
      throw UserError("get_line_allparams: a pageloads row has no requested and retrieved URL texts");

    // Later pairs replace earlier ones in the table: stored form, then retrieved, then
    // requested URL take precedence in that order.
    KoL::FormParams pairs = query_params(*requested);
    for (auto& pair : query_params(*retrieved)) pairs.push_back(std::move(pair));
    if (const std::string* stored = text_of((*row)[2]))
      if (auto form = Scripting::read_param_list(*stored))
        for (auto& pair : *form) pairs.push_back(std::move(pair));

    Scripting::newtable(L); // [..] -> [.., t]
    Scripting::set_table_pairs<std::string, std::string>(L, pairs);
    results = 1;
  }
  finish(stmt);
  return results;
}

int set_log_info(std::optional<AscensionLogInfo>& info, lua_State* L) {
  const auto playerid = Scripting::check_param<std::int64_t>(L, 1);
  auto charactername = Scripting::check_param<std::string>(L, 2);
  const auto ascensionnumber = Scripting::check_param<std::int64_t>(L, 3);
  const auto key = Scripting::check_param<std::string>(L, 4);
  info = AscensionLogInfo{playerid, std::move(charactername), ascensionnumber, KoL::get_md5(key)};
  return 0;
}

int get_url_path(lua_State* L) {
  const auto text = Scripting::check_param<std::string>(L, 1);
  const std::optional<KoL::Uri> uri = KoL::Uri::try_parse(text);
  if (!uri) return 0;
  Scripting::ensure_stack(L, 1);
  Scripting::pushstring(L, uri->path()); // [..] -> [.., path]
  return 1;
}

} // namespace DataFiles
