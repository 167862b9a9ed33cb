-- Loads a session, optionally changes Tarvane Kestro through the host,
-- exports the session range from the master bus as a float WAV, and
-- optionally saves the session. FORMAT is the plug-in's format in the session
-- (vst3 or lv2; the step fails unless Ardour loaded it), or none for a session
-- without it.
--
--   ardour7-lua export-session.lua FORMAT TABLES SESSION_DIR NAME OUTPUT_FOLDER OUTPUT_NAME [ACTION]...
--
-- Actions, applied in order once the session is loaded (so once Ardour has
-- activated the plug-in and runs it):
--   SYMBOL=VALUE   set an input parameter through the plug-in insert (by the
--                  plug-in's own symbols: bypass=1 is bypassed, in LV2 too)
--   host-bypass    engage the host's bypass of the insert (Ardour hands it to
--                  the plug-in's bypass parameter, lv2:enabled in LV2)
--   preset=LABEL   load a preset through the host's preset interface
--   no-export      skip the export
--   save           save the session at the end
-- Prints "VALUES ..." (the values the host shows, see describe() in
-- plugin-insert.lua), "PREROLL n" (the export pre-roll in samples),
-- "EXPORTED path" and "SAVED dir". Exits 3 (and prints "AGAIN reason") when
-- Ardour itself fails to load or export, so the driver runs the step again.
-- The export preset (float WAV, no dither, no normalisation) must be in the
-- user's export folder; the driver puts it there.

local format, tables, session_dir, name, output_folder, output_name = arg[1], arg[2], arg[3], arg[4], arg[5], arg[6]
local script_folder = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
dofile(tables)
local host = dofile(script_folder .. "/plugin-insert.lua")
host.use_format(format)

local kExportPreset = "0b6e8d27-3f4c-4e59-8a1d-5c7f2e9b1a64"

host.run(function()
  if not load_session(session_dir, name) then host.again("cannot load the session " .. session_dir) end

  local proc, insert, plugin, indices
  if format == "none" then
    host.check_no_plugin(host.track())
  else
    proc, insert, plugin, indices = host.checked_insert(host.track())
  end

  local save_after, export_audio, changed = false, true, false
  for i = 7, #arg do
    local action = arg[i]
    local symbol, value = action:match("^([%a_]+)=([-%d.]+)$")
    local preset = action:match("^preset=(.+)$")
    if symbol then
      if not plugin then host.fail("no plug-in on the track to set " .. symbol) end
      host.set(proc, indices, symbol, tonumber(value))
      changed = true
    elseif preset then
      if not plugin then host.fail("no plug-in on the track to load '" .. preset .. "' into") end
      local record = plugin:preset_by_label(preset)
      if not record or not record.valid then host.fail("the host lists no preset '" .. preset .. "'") end
      host.say("LOADING " .. preset)
      if not plugin:load_preset(record) then host.fail("the host could not load the preset '" .. preset .. "'") end
      host.say("LOADED " .. preset)
      changed = true
    elseif action == "host-bypass" then
      if not insert then host.fail("no plug-in insert to bypass") end
      insert:enable(false)
      host.say("HOST-BYPASS insert enabled=" .. tostring(insert:enabled()) .. " active=" .. tostring(proc:active()))
      changed = true
    elseif action == "no-export" then
      export_audio = false
    elseif action == "save" then
      save_after = true
    else
      host.fail("unknown action " .. action)
    end
  end

  -- a few process cycles, so the plug-in has the new values before the host
  -- reads them back or saves them
  if changed then sleep(0.3) end
  if plugin then host.say("VALUES " .. host.describe(host.values(proc, indices))) end

  if export_audio then
    host.say(string.format("PREROLL %d", math.floor(ARDOUR.config():get_export_preroll() * Session:nominal_sample_rate())))
    local export = Session:simple_export()
    if not export:set_preset(kExportPreset) then host.fail("the export preset " .. kExportPreset .. " is not installed") end
    export:set_folder(output_folder)
    export:set_name(output_name)
    if not export:run_export() then host.again("the export failed") end
    host.say("EXPORTED " .. output_folder .. "/" .. output_name .. ".wav")
  end

  if save_after then
    if Session:save_state("", false, false, false, false, false) ~= 0 then host.again("cannot save the session") end
    host.say("SAVED " .. session_dir)
  end
end)
