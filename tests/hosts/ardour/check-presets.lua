-- Loads every factory program of Tarvane Kestro, and a user preset saved
-- through the host, with Ardour's preset interface, and checks the values
-- afterwards on both sides: the values the host shows, and the values the
-- plug-in itself holds (its state as the host saves it).
--
--   ardour7-lua check-presets.lua FORMAT TABLES SESSION_DIR NAME USER_PRESET_NAME
--
-- Prints "LOADING <label>" before each load, so a load that never returns is
-- named by the last line; the driver runs this under a timeout. After each
-- load prints "LOADED <label>: HOST ... PLUGIN ...". Ends with "PRESETS OK"
-- when every preset set the expected values.

local format, tables, session_dir, name, user_preset = arg[1], arg[2], arg[3], arg[4], arg[5]
local script_folder = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
dofile(tables)
local host = dofile(script_folder .. "/plugin-insert.lua")
host.use_format(format)
local say = host.say

host.run(function()
  if not load_session(session_dir, name) then host.again("cannot load the session " .. session_dir) end

  local proc, insert, plugin, indices = host.checked_insert(host.track())
  local failures = 0

  local function check(what, values, expected)
    local wrong = host.mismatches(values, expected)
    if #wrong > 0 then
      say("FAIL " .. what .. " " .. table.concat(wrong, ", "))
      failures = failures + 1
    end
  end

  -- Loads a preset record and checks both sides after a few process cycles
  -- (a VST3 program: the plug-in tells the host about its values with a
  -- restart request, and the processor gets them through the host; an LV2
  -- preset: the host writes the values into the control ports).
  local function load_and_check(record, expected)
    say("LOADING " .. record.label)
    if not plugin:load_preset(record) then
      say("FAIL the host could not load the preset '" .. record.label .. "'")
      failures = failures + 1
      return
    end
    sleep(0.3)
    local shown = host.values(proc, indices)
    local held = host.plugin_state_values(session_dir)
    say("LOADED " .. record.label .. ": HOST " .. host.describe(shown) .. " PLUGIN " .. host.describe(held))
    check("after loading '" .. record.label .. "' the host shows", shown, expected)
    check("after loading '" .. record.label .. "' the plug-in holds", held, expected)
  end

  -- Factory programs: one record per program, in table order, named as in the table.
  for index, program in ipairs(KESTRO.programs) do
    local uri = host.factory_preset_uri(plugin, index)
    local record = plugin:preset_by_uri(uri)
    if not record or not record.valid then
      say("FAIL the host lists no factory preset " .. uri .. " ('" .. program.name .. "')")
      failures = failures + 1
    elseif record.label ~= program.name then
      say("FAIL factory preset " .. uri .. " is named '" .. record.label .. "', not '" .. program.name .. "'")
      failures = failures + 1
    else
      load_and_check(record, program.values)
    end
  end

  -- A user preset: values set through the host and saved with the host's
  -- preset interface; then every value is set back to its default through the
  -- host, and the preset loaded.
  local user_values = {input = -4.5, attack = -62.5, body = 37.5, length = 12.5, sensitivity = 87.5,
                       tone = 25, drive = 62.5, mix = 62.5, output = -16.5, bypass = 0}
  local defaults = {}
  for _, p in ipairs(KESTRO.inputs) do defaults[p.symbol] = p.default end

  for symbol, value in pairs(user_values) do host.set(proc, indices, symbol, value) end
  sleep(0.3)
  plugin:save_preset(user_preset)
  local record = plugin:preset_by_label(user_preset)
  if not record or not record.valid or not record.user then
    say("FAIL the host did not save the user preset '" .. user_preset .. "'")
    failures = failures + 1
  else
    for symbol, value in pairs(defaults) do host.set(proc, indices, symbol, value) end
    sleep(0.3)
    check("after setting the defaults through the host, the plug-in holds", host.plugin_state_values(session_dir), defaults)
    load_and_check(record, user_values)
  end

  if failures > 0 then
    say("FAIL " .. failures .. " preset check(s) failed")
    os.exit(1)
  end
  say("PRESETS OK")
end)
