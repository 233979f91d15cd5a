-- example-bot.lua: a bot script, run without a browser:
--   QUILLANE_BOTSCRIPT_USERNAME=name QUILLANE_BOTSCRIPT_PASSWORDMD5HASH=<md5 of the password> \
--     build/bin/quillane --runbotscript scripts/example-bot.lua
--
-- The host logs in first, then calls the function this file returns, with no useful
-- arguments; its results are ignored. The bot can load game pages with
-- quillanecore_async_submit_page(method, path, parameters) (it returns a function that
-- waits for the page and gives its text and URL; a failed load raises an error) and
-- wait with quillanecore_sleep(seconds).
--
-- This one loads the main page and prints its title.
return function()
  local text, url = quillanecore_async_submit_page("GET", "/main.php")()
  local title = text:match("<title>(.-)</title>") or "(no title)"
  print("example-bot: loaded " .. url .. ", " .. #text .. " bytes, title: " .. title)
end
