-- process-page.lua: sees every game page the proxy loads for the browser, before the
-- page log keeps it and the browser gets it.
--
-- The host gives one table:
--   input.text             the page as the game sent it (bytes)
--   input.path, input.query          where the page finally came from (after redirects)
--   input.requestpath, input.requestquery  what was asked for
--   input.raw_input_params the form fields of the request, in the host's text notation
--                          (parse_request_param_string reads it)
-- It must return exactly one string: the page to hand on.
--
-- This one hands every page on unchanged.
return function(input)
  return input.text
end
