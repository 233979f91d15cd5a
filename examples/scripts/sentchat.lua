-- sentchat.lua: sees the game's answer to every chat line that was sent, after the chat
-- log has stored it.
--
-- The host gives one table:
--   input.text             the game's answer to the line
-- Whatever it returns is ignored, and so are its errors; the browser gets the game's
-- answer unchanged either way.
--
-- This one does nothing.
return function(input)
end
