-- Creates an Ardour session with one stereo track that plays a stereo WAV
-- file from the start, with Tarvane Kestro inserted on the track (FORMAT vst3
-- or lv2) or without it (FORMAT none).
--
--   ardour7-lua create-session.lua FORMAT TABLES SESSION_DIR NAME AUDIO_FILE FRAMES RATE
--
-- A headless session cannot import audio, so the script saves the empty
-- session, closes it and writes the source, the regions, the playlist entry
-- and the session range into the saved XML itself. So that the track plays
-- the file's samples unchanged, region, transport and monitor fades are off;
-- the track's inputs are left unconnected, so whatever the plug-in hears
-- while the transport stands still is silence. Ends with "CREATED path".

local format, tables, session_dir, name, audio_file = arg[1], arg[2], arg[3], arg[4], arg[5]
local frames, rate = tonumber(arg[6]), tonumber(arg[7])

local script_folder = debug.getinfo(1, "S").source:match("^@(.*)/[^/]*$") or "."
local host = dofile(script_folder .. "/plugin-insert.lua")
local say, fail, again = host.say, host.fail, host.again

if not (format and tables and session_dir and name and audio_file and frames and rate) then
  fail("usage: create-session.lua vst3|lv2|none TABLES SESSION_DIR NAME AUDIO_FILE FRAMES RATE")
end
dofile(tables)
host.use_format(format)

host.clear_leftover_session(session_dir)

host.run(function()
  if not create_session(session_dir, name, rate) then again("cannot create the session " .. session_dir) end

  local tracks = Session:new_audio_track(2, 2, nil, 1, "Drums", -1, ARDOUR.TrackMode.Normal, true, false)
  if tracks:size() ~= 1 then again("no stereo track") end
  local track = tracks:front()

  if format ~= "none" then
    local proc = host.new_plugin()
    if not proc then fail("Ardour cannot instantiate the " .. format .. " plug-in '" .. KESTRO.name .. "'") end
    if track:add_processor_by_index(proc, 0, nil, true) ~= 0 then fail("cannot insert the plug-in on the track") end
  end

  -- The track's outputs feed the master bus. Ardour connects new tracks from a
  -- thread of its own; connect them here as well, so the saved state has them
  -- whether or not that thread got there first.
  sleep(0.5)
  if format ~= "none" then host.checked_insert(track) end
  local master = Session:master_out()
  for channel = 0, 1 do
    local out, into = track:output():audio(channel), master:input():audio(channel)
    if not out:connected_to(into:name()) and out:connect(into:name()) ~= 0 then
      again("cannot connect the track to the master bus")
    end
  end

  if Session:save_state("", false, false, false, false, false) ~= 0 then again("cannot save the session") end
end)
close_session()

-- The source file goes where Ardour keeps a session's own audio files (the
-- interchange folder is named after the session folder).
local file_name = audio_file:match("([^/]+)$")
local audio_folder = session_dir .. "/interchange/" .. session_dir:match("([^/]+)/*$") .. "/audiofiles/"
do
  local input = io.open(audio_file, "rb") or fail("cannot read " .. audio_file)
  local data = input:read("a")
  input:close()
  local output = io.open(audio_folder .. file_name, "wb") or fail("cannot write into " .. audio_folder)
  output:write(data)
  output:close()
end

local state_path = session_dir .. "/" .. name .. ".ardour"
local f = io.open(state_path, "r") or fail("cannot read " .. state_path)
local xml = f:read("a")
f:close()

-- replacement: a string, or a function of the pattern's captures
local function replace_once(pattern, replacement, what)
  local result, count = xml:gsub(pattern, type(replacement) == "function" and replacement
                                   or function() return replacement end, 1)
  if count ~= 1 then fail("the saved session has no " .. what) end
  xml = result
end

-- Ardour 7 writes positions and lengths in superclock ticks ("a" = audio time).
local ticks_per_second = tonumber(xml:match('<TempoMap superclocks%-per%-second="(%d+)"'))
if not ticks_per_second then fail("cannot find the superclock rate in the session") end
if ticks_per_second % rate ~= 0 then fail("the superclock rate is no multiple of the sample rate") end
local length = string.format("a%d", frames * (ticks_per_second // rate))

local playlist_id = xml:match('<Route [^>]*name="Drums"[^>]*audio%-playlist="(%d+)"')
if not playlist_id then fail("cannot find the track's playlist") end

local next_id = tonumber(xml:match('id%-counter="(%d+)"')) + 1
local function new_id()
  next_id = next_id + 1
  return tostring(next_id - 1)
end
local left_id, right_id, whole_id, region_id, range_id = new_id(), new_id(), new_id(), new_id(), new_id()

-- One source per channel of the same stereo file.
local function source(id, channel)
  return string.format('    <Source name="%s" type="audio" flags="" id="%s" captured-for="" channel="%d" origin="" gain="1"/>\n',
                       file_name, id, channel)
end

local function region(id, region_name, whole_file)
  return string.format(
    '<Region name="%s" muted="0" opaque="1" locked="0" video-locked="0" automatic="0" whole-file="%d" import="0"'
      .. ' external="0" sync-marked="0" left-of-split="0" right-of-split="0" hidden="0" position-locked="0"'
      .. ' valid-transients="0" start="a0" length="%s@a0" position="a0" sync-position="a0" ancestral-start="a0"'
      .. ' ancestral-length="a0@a0" stretch="1" shift="1" layering-index="0" tags="" contents="0" envelope-active="0"'
      .. ' default-fade-in="0" default-fade-out="0" fade-in-active="0" fade-out-active="0" scale-amplitude="1"'
      .. ' id="%s" type="audio" first-edit="nothing" source-0="%s" source-1="%s" master-source-0="%s"'
      .. ' master-source-1="%s" channels="2"/>',
    region_name, whole_file, length, id, left_id, right_id, left_id, right_id)
end

replace_once("<Sources/>", "<Sources>\n" .. source(left_id, 0) .. source(right_id, 1) .. "  </Sources>", "source list")
replace_once("<Regions/>", "<Regions>\n    " .. region(whole_id, "drums", 1) .. "\n  </Regions>", "region list")
replace_once("<Locations/>",
             string.format('<Locations>\n    <Location id="%s" name="session" start="a0" end="%s" flags="IsSessionRange"'
                             .. ' locked="0" timestamp="0" cue="0"/>\n  </Locations>', range_id, length),
             "location list")
replace_once('(<Playlist id="' .. playlist_id .. '"[^>]-)/>',
             function(head) return head .. ">\n      " .. region(region_id, "drums.1", 0) .. "\n    </Playlist>" end,
             "empty playlist for the track")
for _, option in ipairs({"use%-region%-fades", "use%-transport%-fades", "use%-monitor%-fades"}) do
  replace_once('(<Option name="' .. option .. '" value=")1("/>)', function(head, tail) return head .. "0" .. tail end,
               "option " .. option:gsub("%%", ""))
end
replace_once('(<IO name="Drums" id="%d+" direction="Input".-</IO>)',
             function(io_node) return (io_node:gsub('\n *<Connection other="[^"]*"/>', "")) end,
             "input of the track")
for channel = 1, 2 do
  local feed = string.format('<Port type="audio" name="Master/audio_in %d">%%s*<Connection other="Drums/audio_out %d"/>',
                             channel, channel)
  if not xml:find(feed) then again("the saved session does not connect the track to the master bus") end
end
xml = xml:gsub('id%-counter="%d+"', 'id-counter="' .. next_id .. '"', 1)

f = io.open(state_path, "w") or fail("cannot write " .. state_path)
f:write(xml)
f:close()
say("CREATED " .. state_path)
