-- sendchat.lua: sees every chat line the player sends (/submitnewchat.php) before the
-- game does.
--
-- The host gives one table:
--   input.requestpath, input.requestquery  the request as the browser sent it
--   input.raw_input_params the query parameters and form fields, in the host's text
--                          notation; the line itself is the parameter "graf"
--   input.text             empty
-- It must return exactly one string:
--   ""                     send the line to the game unchanged;
--   "//quillane:sendgraf:" followed by a text: send that text in place of the line;
--   anything else          answer the browser with it and send nothing to the game.
--
-- This one sends every line unchanged.
return function(input)
  return ""
end
