-- printer.lua: sees the pages the proxy makes itself before the browser gets them: the
-- game's answer to a login that set no cookie, and the custom-settings page.
--
-- The host gives one table:
--   input.text             the page
--   input.path, input.query          where it came from
--   input.requestpath, input.requestquery  what was asked for
--   input.raw_input_params the request's parameters, in the host's text notation
-- It must return exactly one string: the page to answer.
--
-- This one answers every page unchanged.
return function(input)
  return input.text
end
