-- browser-request.lua: answers every browser request that the proxy does not answer
-- itself (everything but the control pages, the chat paths, the login form and the
-- custom-* pages).
--
-- The host gives one table:
--   input.request_path    the path the browser asked for, e.g. "/main.php"
--   input.request_query   its query with the leading "?", or "" when there is none
--   input.request_type    "POST" when the browser sent a form, else "GET"
--   input.raw_input_params the query parameters followed by the form fields, in the
--                         host's text notation; parse_request_param_string turns it into
--                         an array of {key = name, value = value} tables
-- It must return exactly two strings: the page answered to the browser, and its URL.
--
-- This one asks the game for the same page (the page goes through process-page.lua on
-- the way) and answers it as it came. A page request takes the path alone; the query
-- and the form fields travel in the parameter table, so a POST sends the query's
-- parameters as form fields too.
return function(input)
  local params = parse_request_param_string(input.raw_input_params)
  if input.request_type == "GET" then
    -- No parameters means no query at all (an empty table would send a lone "?").
    if params ~= nil and #params == 0 and input.request_query == "" then params = nil end
  else
    params = params or {}
  end
  local text, url, failed_url = quillanecore_async_submit_page(input.request_type, input.request_path, params)()
  if text == nil then
    -- The load failed: the second value is the error text, ready to show.
    return url, failed_url
  end
  return text, url
end
