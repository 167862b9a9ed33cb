-- Helpers shared by the session scripts: finding Tarvane Kestro on the track,
-- making sure Ardour really loaded it, and reaching its parameters through
-- Ardour's plug-in insert the way a host does (plain values), for the VST3
-- module and the LV2 bundle alike.
--
-- Loaded with dofile(); everything but say/fail/again and the session
-- helpers needs tables.lua loaded (it defines KESTRO, the plug-in's identity,
-- parameter and program tables, printed from the plug-in's own sources) and
-- M.use_format called.
--
-- Values go in and come out in the plug-in's own terms, by the symbols of its
-- ten inputs (bypass=1 is bypassed). The LV2 bundle shows its bypass to the
-- host as the lv2:enabled port "lv2_enabled" (named "Enabled", 0 when
-- bypassed); that translation happens here, and only describe() prints what
-- the host shows.

local M = {}

-- Prints a line at once, so it survives a crash or a hang that follows.
function M.say(line)
  print(line)
  io.stdout:flush()
end

-- A failed check: the step fails.
function M.fail(message)
  M.say("FAIL " .. message)
  os.exit(1)
end

-- Ardour itself failed (loading, exporting, saving): the driver runs the step again.
function M.again(message)
  M.say("AGAIN " .. message)
  os.exit(3)
end

-- Runs a script's work on the session, then has Lua free what it held of
-- Ardour's objects (routes, inserts, exports) while the session is still
-- open. The Lua session tool closes the session before it closes Lua, and
-- collects Lua's garbage in the middle of the session's teardown: an object
-- Lua still held then would be freed into a half-destroyed session. WORK
-- keeps such objects in its own locals only (gone once it returns).
function M.run(work)
  work()
  collectgarbage()
  collectgarbage()
end

-- Removes what an attempt that Ardour broke off may have left of a session,
-- so the session can be created again.
function M.clear_leftover_session(folder)
  local leftover = io.open(folder .. "/interchange", "r")
  if leftover then
    leftover:close()
    os.execute("rm -rf '" .. folder:gsub("'", "'\\''") .. "'")
  end
end

function M.track()
  local route = Session:route_by_name("Drums")
  if route:isnil() then M.fail("the session has no track 'Drums'") end
  return route
end

-- --- the format ------------------------------------------------------------------

-- FORMAT is the first argument of every session script: "vst3", "lv2", or
-- "none" for a session that holds no plug-in.
function M.use_format(format)
  M.format = format
  if format == "vst3" then
    M.type, M.id, M.state_type = ARDOUR.PluginType.VST3, KESTRO.name, "vst3"
  elseif format == "lv2" then
    M.type, M.id, M.state_type = ARDOUR.PluginType.LV2, KESTRO.lv2_uri, "lv2"
  elseif format ~= "none" then
    M.fail("unknown plug-in format '" .. tostring(format) .. "' (vst3, lv2 or none)")
  end
  -- how the host shows each of the ten inputs
  M.controls = {}
  for _, p in ipairs(KESTRO.inputs) do
    local control = {symbol = p.symbol, name = p.name, host_symbol = p.symbol, invert = false}
    if format == "lv2" and p.symbol == "bypass" then
      control.name, control.host_symbol, control.invert = "Enabled", "lv2_enabled", true
    end
    M.controls[#M.controls + 1] = control
  end
end

-- A new instance of the plug-in, not yet on a track (nil when Ardour has none).
function M.new_plugin()
  local proc = ARDOUR.LuaAPI.new_plugin(Session, M.id, M.type, "")
  if proc:isnil() then return nil end
  return proc
end

-- The URI Ardour gives the factory preset of program INDEX (from 1): the
-- VST3 module's programs, and the LV2 bundle's presets.ttl entries.
function M.factory_preset_uri(plugin, index)
  if M.format == "vst3" then return string.format("VST3-P:%s:%04d", plugin:unique_id(), index - 1) end
  return string.format("%s#preset%03d", KESTRO.lv2_uri, index)
end

-- --- finding and checking the insert -------------------------------------------------

-- The processor, insert and plug-in of Tarvane Kestro on the track, or nil.
function M.find_insert(route)
  local i = 0
  while true do
    local proc = route:nth_plugin(i)
    if proc:isnil() then return nil end
    local insert = proc:to_insert()
    if not insert:isnil() and not insert:plugin(0):isnil() and insert:plugin(0):name() == KESTRO.name then
      return proc, insert, insert:plugin(0)
    end
    i = i + 1
  end
end

-- Ardour's index of each of the ten inputs among the plug-in's controls (what
-- ARDOUR.LuaAPI.get/set_processor_param take), by symbol, matched through
-- the names the host shows; fails unless the plug-in has exactly these ten.
function M.parameter_indices(plugin)
  local by_name, inputs, n = {}, 0, 0
  while true do
    local port, refs = plugin:nth_parameter(n, false)
    if type(refs) ~= "table" or not refs[2] then break end
    if plugin:parameter_is_input(port) then
      by_name[plugin:parameter_label(port)] = n
      inputs = inputs + 1
    end
    n = n + 1
  end
  local indices = {}
  for _, control in ipairs(M.controls) do
    local index = by_name[control.name]
    if index == nil then M.fail("Ardour lists no input parameter named '" .. control.name .. "'") end
    indices[control.symbol] = {index = index, invert = control.invert}
  end
  if inputs ~= #M.controls then
    M.fail(string.format("Ardour lists %d input parameters, not the plug-in's %d", inputs, #M.controls))
  end
  return indices
end

-- Fails the step unless this is Tarvane Kestro as Ardour loaded it from the
-- format under test, running (active) with its ten inputs; then prints the
-- "PLUGIN-OK" line the driver looks for in every step with the plug-in.
-- Returns the parameter indices.
function M.verify(proc, insert, plugin)
  if proc == nil or proc:isnil() or insert == nil or insert:isnil() or plugin == nil or plugin:isnil() then
    M.fail("no plug-in instance")
  end
  if plugin:name() ~= KESTRO.name then M.fail("the plug-in is '" .. plugin:name() .. "', not '" .. KESTRO.name .. "'") end
  if plugin:get_info().type ~= M.type then
    M.fail("Ardour loaded '" .. KESTRO.name .. "' in another format than " .. M.format)
  end
  if M.format == "lv2" and plugin:unique_id() ~= KESTRO.lv2_uri then
    M.fail("the LV2 plug-in's URI is " .. plugin:unique_id() .. ", not " .. KESTRO.lv2_uri)
  end
  local indices = M.parameter_indices(plugin)
  if not proc:active() then M.fail("the plug-in insert is not active") end
  M.say(string.format("PLUGIN-OK %s '%s' %s, %d input parameters, active", M.format, plugin:name(),
                      plugin:unique_id(), #M.controls))
  return indices
end

-- The checked insert of Tarvane Kestro on the track (see verify): processor,
-- insert, plug-in and parameter indices. A session whose plug-in Ardour could
-- not load (a module gone, or a scan cache older than the module) still has
-- a processor of that name, but no plug-in behind it: that fails here.
function M.checked_insert(route)
  local proc, insert, plugin = M.find_insert(route)
  if not proc then
    local i = 0
    while true do
      local other = route:nth_processor(i)
      if other:isnil() then break end
      if other:name():sub(1, #KESTRO.name) == KESTRO.name then
        M.fail(string.format("the track holds '%s' (active=%s), but Ardour did not load the plug-in behind it"
                               .. " (the module missing, or marked unknown by a stale scan cache)",
                             other:name(), tostring(other:active())))
      end
      i = i + 1
    end
    M.fail("the track has no " .. KESTRO.name .. " insert")
  end
  return proc, insert, plugin, M.verify(proc, insert, plugin)
end

-- Fails unless the track has no plug-in at all (the sessions without it).
function M.check_no_plugin(route)
  if not route:nth_plugin(0):isnil() then M.fail("the track should have no plug-in, but has one") end
end

-- --- values --------------------------------------------------------------------------

function M.get(proc, indices, symbol)
  -- a reference-argument binding: the value, then a table of the arguments
  -- after the call, the third being the success flag
  local entry = indices[symbol]
  local value, refs = ARDOUR.LuaAPI.get_processor_param(proc, entry.index, false)
  if type(refs) ~= "table" or not refs[3] then M.fail("cannot read parameter " .. symbol) end
  if entry.invert then value = 1 - value end
  return value
end

function M.set(proc, indices, symbol, value)
  local entry = indices[symbol]
  if entry == nil then M.fail("unknown parameter " .. symbol) end
  local host_value = entry.invert and 1 - value or value
  if not ARDOUR.LuaAPI.set_processor_param(proc, entry.index, host_value) then
    M.fail("cannot set parameter " .. symbol .. " to " .. value)
  end
end

-- Every input parameter's current value, by symbol.
function M.values(proc, indices)
  local values = {}
  for _, p in ipairs(KESTRO.inputs) do values[p.symbol] = M.get(proc, indices, p.symbol) end
  return values
end

-- Compares the values with the expected ones (by symbol); a value counts as
-- equal within a millionth of its range, the resolution of a host's
-- normalised single-precision value. Returns the list of mismatches.
function M.mismatches(values, expected)
  local wrong = {}
  for _, p in ipairs(KESTRO.inputs) do
    local want = expected[p.symbol]
    if want ~= nil then
      local got = values[p.symbol]
      if not (math.abs(got - want) <= (p.maximum - p.minimum) * 1e-6) then  -- NaN fails too
        wrong[#wrong + 1] = string.format("%s=%.9g (expected %.9g)", p.symbol, got, want)
      end
    end
  end
  return wrong
end

-- The values as the host shows them: "attack=50 ... bypass=0" for the VST3
-- module, "... lv2_enabled=1" for the LV2 bundle.
function M.describe(values)
  local parts = {}
  for _, control in ipairs(M.controls) do
    local value = values[control.symbol]
    if control.invert then value = 1 - value end
    parts[#parts + 1] = string.format("%s=%.9g", control.host_symbol, value)
  end
  return table.concat(parts, " ")
end

-- --- what the plug-in holds ----------------------------------------------------------

-- The values the plug-in itself holds for its ten inputs, by symbol: the host
-- saves the session into a scratch snapshot (without switching to it) and
-- the plug-in's part of it is read back. A value missing there comes back as
-- NaN.
--   VST3: the module's own state, base64 of the framework's key/value list
--         ("__dpf_parameters_begin__", symbol, value, ...).
--   LV2:  the bundle keeps no state of its own; its controls are the port
--         buffers the host connects, and the snapshot lists what the host
--         hands the plug-in through them (<Port symbol=... value=...>),
--         which is Ardour's copy of the ports, not the parameter controls
--         that get() reads.
local kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
local function base64_decode(text)
  local bits, count, out = 0, 0, {}
  for c in text:gmatch("[%w+/]") do
    bits = ((bits << 6) | (kAlphabet:find(c, 1, true) - 1)) & 0xffffff
    count = count + 6
    if count >= 8 then
      count = count - 8
      out[#out + 1] = string.char((bits >> count) & 0xff)
    end
  end
  return table.concat(out)
end

local function vst3_state(xml)
  local chunk = xml:match('<Processor [^>]-type="vst3".-<chunk>([^<]*)</chunk>')
  if not chunk then M.fail("the snapshot holds no plug-in state") end
  local list = base64_decode(chunk):match("__dpf_parameters_begin__%z(.-)__dpf_parameters_end__")
  if not list then M.fail("the plug-in state holds no parameter list") end
  local held, key = {}, nil
  for item in list:gmatch("([^%z]*)%z") do
    if key then
      held[key] = tonumber(item)
      key = nil
    else
      key = item
    end
  end
  return held
end

local function lv2_ports(xml)
  local ports = xml:match('<Processor [^>]-type="lv2".-<lv2[ >][^>]*>(.-)</lv2>')
  if not ports then M.fail("the snapshot holds no LV2 port values for the plug-in") end
  local by_host_symbol = {}
  for symbol, value in ports:gmatch('<Port symbol="([^"]*)" value="([^"]*)"/>') do
    by_host_symbol[symbol] = tonumber(value)
  end
  local held = {}
  for _, control in ipairs(M.controls) do
    local value = by_host_symbol[control.host_symbol]
    if value ~= nil and control.invert then value = 1 - value end
    held[control.symbol] = value
  end
  return held
end

function M.plugin_state_values(session_dir)
  local snapshot = "plugin-state-check"
  if Session:save_state(snapshot, false, false, false, false, false) ~= 0 then M.again("cannot save a snapshot") end
  local f = io.open(session_dir .. "/" .. snapshot .. ".ardour", "r") or M.fail("cannot read the snapshot")
  local xml = f:read("a")
  f:close()
  local held = M.state_type == "vst3" and vst3_state(xml) or lv2_ports(xml)
  for _, p in ipairs(KESTRO.inputs) do
    if held[p.symbol] == nil then held[p.symbol] = 0 / 0 end
  end
  return held
end

return M
