-- chat.lua: sees every answer of the game's chat poll (/newchatmessages.php), after the
-- chat log has stored it.
--
-- The host gives one table:
--   input.text             the game's answer (JSON text)
--   input.path, input.query          where it came from
--   input.requestpath, input.requestquery  what the browser asked for
--   input.raw_input_params the poll's parameters, in the host's text notation
-- It must return exactly one string: the answer for the browser.
--
-- This one passes the chat through unchanged.
return function(input)
  return input.text
end
