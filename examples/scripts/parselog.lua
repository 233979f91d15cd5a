-- parselog.lua: parses one ascension log when the player picks it on the log page
-- (/custom-logs). The log page saves the result in logs/parsed/ and uploads it to the
-- log-sharing server.
--
-- The host gives no arguments. Besides Lua's standard libraries the script has fromjson,
-- tojson and these functions over the log (one row per page load):
--   get_log_lines()                  array of all row numbers, oldest first
--   get_line_text(row, column)       one column of a row as text, or nil; columns: time,
--                                    statusbefore, statusafter (the game's api.php
--                                    answer as JSON), statebefore, stateafter, sessionid,
--                                    requestedurl, parameters, retrievedurl, pagetext
--   get_line_allparams(row)          table of the row's request parameters
--   get_url_path(url)                the path of a URL, or nil
--   set_log_info(playerid, charactername, ascensionnumber, uploadkey)
--                                    whose log this is; without it the page answers
--                                    "No ascension turns found" and uploads nothing
-- It must return one value as its last result: a table (or any JSON value), written out
-- as the parsed log's JSON.
--
-- This one lists the pages of the log with the turn count the game reported after each,
-- and names the character from the first status it finds. The upload key is the
-- player's own secret for the log-sharing server (only its MD5 is sent): it is drawn
-- once from /dev/urandom and kept in logs/log-upload-key.
local function upload_key()
  local path = "logs/log-upload-key"
  local file = io.open(path, "rb")
  if file then
    local key = file:read("*a")
    file:close()
    if key and #key > 0 then return key end
  end
  local random = assert(io.open("/dev/urandom", "rb"))
  local bytes = random:read(16)
  random:close()
  local key = bytes:gsub(".", function(c) return string.format("%02x", c:byte()) end)
  file = assert(io.open(path, "wb"))
  assert(file:write(key))
  assert(file:close())
  return key
end

local pages = {}
local character = nil
for _, row in ipairs(get_log_lines()) do
  local page = { path = get_url_path(get_line_text(row, "requestedurl") or "") or "" }
  local status_text = get_line_text(row, "statusafter")
  if status_text then
    -- The game's api.php answer: {"status": {...}, "inventory": {...}}.
    local answer = fromjson(status_text)
    local status = answer.status or answer
    page.turn = tonumber(status.turnsplayed)
    character = character or status
  end
  table.insert(pages, page)
end

if character then
  -- The status counts the ascensions already finished; the log is of the run after them.
  set_log_info(tonumber(character.playerid), character.name, tonumber(character.ascensions) + 1, upload_key())
end

return { pages = pages }
