-- Loads a session saved with Tarvane Kestro set to non-default values and
-- checks that both sides came back: the values the host shows for the ten
-- input parameters, and the values the plug-in itself holds (its state, as
-- the host saves it again into a scratch snapshot).
--
--   ardour7-lua check-restored.lua FORMAT TABLES SESSION_DIR NAME SYMBOL=VALUE...
--
-- Ends with "RESTORED OK" when every value matches.

local format, tables, session_dir, name = arg[1], arg[2], arg[3], arg[4]
local script_folder = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
dofile(tables)
local host = dofile(script_folder .. "/plugin-insert.lua")
host.use_format(format)

local expected = {}
for i = 5, #arg do
  local symbol, value = arg[i]:match("^([%a_]+)=([-%d.]+)$")
  if not symbol then host.fail("bad expected value " .. arg[i]) end
  expected[symbol] = tonumber(value)
end
for _, p in ipairs(KESTRO.inputs) do
  if expected[p.symbol] == nil then host.fail("no expected value for " .. p.symbol) end
end

host.run(function()
  if not load_session(session_dir, name) then host.again("cannot load the session " .. session_dir) end
  local proc, insert, plugin, indices = host.checked_insert(host.track())
  local failures = 0

  -- What the host shows.
  local shown = host.values(proc, indices)
  host.say("HOST " .. host.describe(shown))
  local wrong = host.mismatches(shown, expected)
  if #wrong > 0 then
    host.say("FAIL after reloading, the host shows " .. table.concat(wrong, ", "))
    failures = failures + 1
  end

  -- What the plug-in holds.
  sleep(0.3)
  local held = host.plugin_state_values(session_dir)
  host.say("PLUGIN " .. host.describe(held))
  wrong = host.mismatches(held, expected)
  if #wrong > 0 then
    host.say("FAIL after reloading, the plug-in holds " .. table.concat(wrong, ", "))
    failures = failures + 1
  end

  if failures > 0 then os.exit(1) end
  host.say("RESTORED OK")
end)
