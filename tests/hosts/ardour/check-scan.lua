-- Checks what Ardour learnt from scanning Tarvane Kestro: the plug-in list
-- holds it as a VST3 with its name, maker and category, Ardour can make an
-- instance, and the instance offers the six factory programs as presets, in
-- table order and with the table's names.
--
--   ardour7-lua check-scan.lua TABLES SCRATCH_SESSION_DIR
--
-- The plug-in list needs a running engine, hence the scratch session.
-- Ends with "SCAN OK".

local tables, session_dir = arg[1], arg[2]
local script_folder = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
dofile(tables)
local host = dofile(script_folder .. "/plugin-insert.lua")

host.clear_leftover_session(session_dir)
if not create_session(session_dir, "scan", 48000) then host.again("cannot create a session in " .. session_dir) end

local found = nil
for info in ARDOUR.LuaAPI.list_plugins():iter() do
  if info.type == ARDOUR.PluginType.VST3 and info.name == KESTRO.name then
    if found then host.fail("Ardour lists '" .. KESTRO.name .. "' more than once") end
    found = info
  end
end
if not found then host.fail("Ardour's plug-in list has no VST3 named '" .. KESTRO.name .. "'") end
host.say(string.format("LISTED %s by %s, category %s, %d in, %d out, %s", found.name, found.creator, found.category,
                       found.n_inputs:n_audio(), found.n_outputs:n_audio(), found.path))
if found.creator ~= KESTRO.maker then host.fail("the maker is '" .. found.creator .. "', not '" .. KESTRO.maker .. "'") end
if found.category ~= KESTRO.category then
  host.fail("the category is '" .. found.category .. "', not '" .. KESTRO.category .. "'")
end
if found.n_inputs:n_audio() ~= 2 or found.n_outputs:n_audio() ~= 2 then host.fail("the plug-in is not listed as stereo") end

local proc = ARDOUR.LuaAPI.new_plugin(Session, KESTRO.name, ARDOUR.PluginType.VST3, "")
if proc:isnil() then host.fail("Ardour cannot instantiate the plug-in") end
local plugin = proc:to_insert():plugin(0)
host.parameter_indices(plugin)  -- fails unless all ten inputs are there by name

for index, program in ipairs(KESTRO.programs) do
  local uri = string.format("VST3-P:%s:%04d", plugin:unique_id(), index - 1)
  local record = plugin:preset_by_uri(uri)
  if not record or not record.valid then host.fail("no factory preset " .. uri .. " ('" .. program.name .. "')") end
  if record.label ~= program.name or record.user then
    host.fail("factory preset " .. uri .. " is '" .. record.label .. "', not the program '" .. program.name .. "'")
  end
  host.say("PRESET " .. uri .. " " .. record.label)
end
if plugin:preset_by_uri(string.format("VST3-P:%s:%04d", plugin:unique_id(), #KESTRO.programs)) then
  host.fail("Ardour lists more factory presets than the " .. #KESTRO.programs .. " programs")
end

host.say("SCAN OK")
