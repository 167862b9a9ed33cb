-- Helpers shared by the session scripts: finding Tarvane Kestro on the track
-- and reaching its parameters through Ardour's plug-in insert, the way a host
-- does (Ardour's own parameter indices, plain values).
--
-- Loaded with dofile(); the parameter functions need tables.lua loaded first,
-- which defines KESTRO (the plug-in's parameter and program tables, printed
-- from ParameterTables.hpp).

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

-- The processor and plug-in of Tarvane Kestro on the track, or nil.
function M.find_insert(route)
  local i = 0
  while true do
    local proc = route:nth_plugin(i)
    if proc:isnil() then return nil end
    local insert = proc:to_insert()
    if not insert:isnil() and insert:plugin(0):name() == KESTRO.name then
      return proc, insert, insert:plugin(0)
    end
    i = i + 1
  end
end

-- Ardour's parameter index of each of the ten input parameters, by symbol,
-- matched through the names the plug-in gives its parameters.
function M.parameter_indices(plugin)
  local by_name = {}
  for i = 0, plugin:parameter_count() - 1 do
    if plugin:parameter_is_input(i) then by_name[plugin:parameter_label(i)] = i end
  end
  local indices = {}
  for _, p in ipairs(KESTRO.inputs) do
    indices[p.symbol] = by_name[p.name]
    if indices[p.symbol] == nil then M.fail("Ardour lists no input parameter named '" .. p.name .. "'") end
  end
  return indices
end

function M.get(proc, index)
  -- a reference-argument binding: the value, then a table of the arguments
  -- after the call, the third being the success flag
  local value, refs = ARDOUR.LuaAPI.get_processor_param(proc, index, false)
  if type(refs) ~= "table" or not refs[3] then M.fail("cannot read parameter " .. index) end
  return value
end

function M.set(proc, index, value)
  if not ARDOUR.LuaAPI.set_processor_param(proc, index, value) then
    M.fail("cannot set parameter " .. index .. " to " .. value)
  end
end

-- Every input parameter's current value, by symbol.
function M.values(proc, indices)
  local values = {}
  for _, p in ipairs(KESTRO.inputs) do values[p.symbol] = M.get(proc, indices[p.symbol]) end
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

-- The values the plug-in itself holds for its ten inputs, by symbol: the host
-- saves the session into a scratch snapshot (without switching to it), and
-- the plug-in's state in it, base64 of the framework's key/value list
-- ("__dpf_parameters_begin__", symbol, value, ...), is read back. A value the
-- state lacks comes back as NaN.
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

function M.plugin_state_values(session_dir)
  local snapshot = "plugin-state-check"
  if Session:save_state(snapshot, false, false, false, false, false) ~= 0 then M.again("cannot save a snapshot") end
  local f = io.open(session_dir .. "/" .. snapshot .. ".ardour", "r") or M.fail("cannot read the snapshot")
  local xml = f:read("a")
  f:close()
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
  for _, p in ipairs(KESTRO.inputs) do
    if held[p.symbol] == nil then held[p.symbol] = 0 / 0 end
  end
  return held
end

function M.describe(values)
  local parts = {}
  for _, p in ipairs(KESTRO.inputs) do parts[#parts + 1] = string.format("%s=%.9g", p.symbol, values[p.symbol]) end
  return table.concat(parts, " ")
end

return M
