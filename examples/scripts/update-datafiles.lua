-- update-datafiles.lua: runs after each update of the game data files, once the 24
-- downloads are stored in cache/files/ (the working directory is the resources folder).
--
-- The host gives no arguments and ignores the results. Besides Lua's standard libraries
-- the script has fromjson, tojson and simplexmldata_to_table. An uncaught error marks
-- the update as failed (it is tried again later).
-- Its work is to make the files that other scripts read through the host:
--   cache/data/recipes           any text; get_recipes() hands it over whole
--   cache/data/choice-spoilers   a list in the host's text notation; [] is the empty list
--                                (get_fallback_choicespoilers)
--   cache/data/pulverize-groups  a list in the host's text notation; [] is the empty list
--                                (get_pulverize_groups)
--
-- This one checks that every download is there and readable, keeps the concoctions
-- file as the recipes, and writes empty spoiler and pulverize lists.
local downloads = {
  "adventures.txt", "classskills.txt", "concoctions.txt", "combats.txt", "encounters.txt",
  "equipment.txt", "familiars.txt", "foldgroups.txt", "fullness.txt", "inebriety.txt",
  "items.txt", "modifiers.txt", "monsters.txt", "npcstores.txt", "outfits.txt",
  "spleenhit.txt", "statuseffects.txt", "zapgroups.txt", "faxbot.xml", "67792.user.js",
  "68727.user.js", "mallprices.json", "consumable-advgain.json", "zones.json",
}

local function read_download(name)
  local file = assert(io.open("cache/files/" .. name, "rb"))
  local text = file:read("*a")
  file:close()
  return text
end

-- Written beside the target and renamed over it, so a reader never sees half a file.
local function write_data_file(name, text)
  local path = "cache/data/" .. name
  local file = assert(io.open(path .. ".tmp", "wb"))
  assert(file:write(text))
  assert(file:close())
  assert(os.rename(path .. ".tmp", path))
end

local texts = {}
for _, name in ipairs(downloads) do
  texts[name] = read_download(name)
end

write_data_file("recipes", texts["concoctions.txt"])
write_data_file("choice-spoilers", "[]")
write_data_file("pulverize-groups", "[]")
