-- Checks what Ardour learnt from scanning Tarvane Kestro: the plug-in list
-- holds it in the format under test with its name and maker, and a category
-- from the plug-in's own (the VST3 categories; for LV2 the label of one of
-- its LV2 classes); Ardour makes an instance that runs on a track; and the
-- instance offers the six factory programs as presets, in table order and
-- with the table's names, and no more.
--
--   ardour7-lua check-scan.lua FORMAT TABLES SCRATCH_SESSION_DIR
--
-- The plug-in list needs a running engine, hence the scratch session.
-- Ends with "SCAN OK".

local format, tables, session_dir = arg[1], arg[2], arg[3]
local script_folder = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
dofile(tables)
local host = dofile(script_folder .. "/plugin-insert.lua")
host.use_format(format)

host.run(function()
  host.clear_leftover_session(session_dir)
  if not create_session(session_dir, "scan", 48000) then host.again("cannot create a session in " .. session_dir) end

  local found = nil
  for info in ARDOUR.LuaAPI.list_plugins():iter() do
    if info.type == host.type and info.name == KESTRO.name then
      if found then host.fail("Ardour lists '" .. KESTRO.name .. "' more than once") end
      found = info
    end
  end
  if not found then host.fail("Ardour's plug-in list has no " .. format .. " plug-in named '" .. KESTRO.name .. "'") end
  host.say(string.format("LISTED %s by %s, category %s, %d in, %d out, %s %s", found.name, found.creator, found.category,
                         found.n_inputs:n_audio(), found.n_outputs:n_audio(), found.unique_id, found.path))
  if found.creator ~= KESTRO.maker then host.fail("the maker is '" .. found.creator .. "', not '" .. KESTRO.maker .. "'") end
  local categories = {}
  if format == "vst3" then
    categories[KESTRO.category] = true
  else
    if found.unique_id ~= KESTRO.lv2_uri then host.fail("the URI is " .. found.unique_id .. ", not " .. KESTRO.lv2_uri) end
    -- Ardour shows the label of one LV2 class ("Envelope Plugin" for lv2:EnvelopePlugin)
    for class in KESTRO.lv2_classes:gmatch("lv2:(%w-)Plugin") do categories[class .. " Plugin"] = true end
  end
  if not categories[found.category] then
    local expected = {}
    for category in pairs(categories) do expected[#expected + 1] = "'" .. category .. "'" end
    host.fail("the category is '" .. found.category .. "', not " .. table.concat(expected, " or "))
  end
  if found.n_inputs:n_audio() ~= 2 or found.n_outputs:n_audio() ~= 2 then host.fail("the plug-in is not listed as stereo") end

  -- an instance on a track of the scratch session, running
  local tracks = Session:new_audio_track(2, 2, nil, 1, "Drums", -1, ARDOUR.TrackMode.Normal, true, false)
  if tracks:size() ~= 1 then host.again("no stereo track") end
  local proc = host.new_plugin()
  if not proc then host.fail("Ardour cannot instantiate the plug-in") end
  if tracks:front():add_processor_by_index(proc, 0, nil, true) ~= 0 then host.fail("cannot insert the plug-in on a track") end
  sleep(0.3)
  local _, _, plugin = host.checked_insert(tracks:front())

  for index, program in ipairs(KESTRO.programs) do
    local uri = host.factory_preset_uri(plugin, index)
    local record = plugin:preset_by_uri(uri)
    if not record or not record.valid then host.fail("no factory preset " .. uri .. " ('" .. program.name .. "')") end
    if record.label ~= program.name or record.user then
      host.fail("factory preset " .. uri .. " is '" .. record.label .. "', not the program '" .. program.name .. "'")
    end
    host.say("PRESET " .. uri .. " " .. record.label)
  end
  if plugin:preset_by_uri(host.factory_preset_uri(plugin, #KESTRO.programs + 1)) then
    host.fail("Ardour lists more factory presets than the " .. #KESTRO.programs .. " programs")
  end
  -- LV2: the presets Ardour lists for the plug-in without an instance (what
  -- it read from the bundle's manifest): the six, and no other. (Ardour 7
  -- lists only user presets there for VST3.)
  if format == "lv2" then
    local listed = 0
    for record in found:get_presets(false):iter() do
      listed = listed + 1
      host.say("LISTED-PRESET " .. record.uri .. " " .. record.label .. (record.user and " (user)" or ""))
    end
    if listed ~= #KESTRO.programs then
      host.fail(string.format("Ardour's preset list for the plug-in has %d entries, not the %d programs", listed,
                              #KESTRO.programs))
    end
  end

  host.say("SCAN OK")
end)
