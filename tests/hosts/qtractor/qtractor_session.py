#!/usr/bin/env python3
"""Qtractor sessions with Tarvane Kestro on an audio track, for the host test.

  qtractor_session.py write --tables TABLES --out SESSION.qtr --audio FILE.wav
                            --frames N --start FRAME --clap MODULE [SYMBOL=VALUE ...]
      A session by hand, as Qtractor 0.9.31 writes one: an audio track with
      the file as a clip at timeline frame FRAME, and the CLAP plug-in on the
      track with the plug-in's state (program 0 and the ten values: the
      defaults, then those given) and Qtractor's own list of the same values.

  qtractor_session.py expect --tables TABLES SESSION.qtr [--program N]
                             [--values-of PROGRAM] [SYMBOL=VALUE ...]
      Reads the plug-in's entry back from a session Qtractor saved: the state
      (base64 of Qt's qCompress: a 4-byte length, then zlib), the program
      number and ten values in it, and Qtractor's parameter list; prints them
      and checks them against the program number (default 0) and the values
      (the defaults, or those of factory program PROGRAM, then those given).
      Exits 0 when all agree, 1 when not.

TABLES is what kestro-print-tables writes: the plug-in's names, symbols,
ranges and programs, from the plug-in's own tables.
"""

import argparse
import base64
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zlib


def read_tables(path):
    """The ten input parameters in the plug-in's order, and the programs."""
    text = open(path, encoding="utf-8").read()
    parameters = [
        {"symbol": m.group(1), "name": m.group(2), "default": float(m.group(3))}
        for m in re.finditer(r'\{symbol = "([^"]+)", name = "([^"]+)", minimum = [^,]+, maximum = [^,]+, '
                             r'default = ([^}]+)\}', text)
    ]
    programs = []
    for m in re.finditer(r'\{name = "([^"]+)", values = \{([^}]*)\}\}', text):
        values = dict((k.strip(), float(v)) for k, v in (pair.split("=") for pair in m.group(2).split(",")))
        programs.append({"name": m.group(1), "values": values})
    if len(parameters) != 10 or not programs:
        sys.exit("qtractor_session: cannot read the parameter tables from %s" % path)
    return parameters, programs


def values_from(parameters, assignments, base=None):
    values = dict((p["symbol"], p["default"]) for p in parameters) if base is None else dict(base)
    for assignment in assignments:
        symbol, _, value = assignment.partition("=")
        if symbol not in values:
            sys.exit("qtractor_session: no parameter '%s'" % symbol)
        values[symbol] = float(value)
    return values


def number(value):
    """A value as Qtractor writes one (shortest exact form of a float)."""
    return ("%.9g" % value) if value != int(value) else str(int(value))


def state_text(parameters, program, values):
    """The plug-in framework's state: keys and values separated by NUL bytes."""
    fields = ["__dpf_program__", str(program), "__dpf_parameters_begin__"]
    for p in parameters:
        fields += [p["symbol"], number(values[p["symbol"]])]
    fields += ["__dpf_parameters_end__", "\xfe"]
    return ("\0".join(fields) + "\0").encode("latin-1")


def q_compress(data):
    return struct.pack(">I", len(data)) + zlib.compress(data)


def q_uncompress(data):
    if len(data) < 4:
        raise ValueError("too short for Qt's compressed form")
    expected = struct.unpack(">I", data[:4])[0]
    raw = zlib.decompress(data[4:])
    if len(raw) != expected:
        raise ValueError("length %d, header says %d" % (len(raw), expected))
    return raw


def sub(parent, tag, text=None, **attributes):
    element = ET.SubElement(parent, tag, attributes)
    if text is not None:
        element.text = text
    return element


def write(args):
    parameters, _ = read_tables(args.tables)
    values = values_from(parameters, args.values)
    session = ET.Element("session", {"version": "0.9.31", "name": args.name})
    properties = sub(session, "properties")
    sub(properties, "directory", args.directory)
    sub(properties, "description", "Tarvane Kestro on an audio track")
    sub(properties, "sample-rate", str(args.rate))
    sub(properties, "tempo", "120")
    sub(properties, "ticks-per-beat", "960")
    sub(properties, "beats-per-bar", "4")
    sub(properties, "beat-divisor", "2")
    files = sub(sub(session, "files"), "audio-list")
    sub(files, "file", args.audio, name=args.audio)

    track = sub(sub(session, "tracks"), "track", name="Drums", type="audio")
    track_properties = sub(track, "properties")
    sub(track_properties, "input-bus", "Master")
    sub(track_properties, "output-bus", "Master")
    state = sub(track, "state")
    for tag, text in (("mute", "0"), ("solo", "0"), ("record", "0"), ("monitor", "0"), ("gain", "1"),
                      ("panning", "0")):
        sub(state, tag, text)
    clip = sub(sub(track, "clips"), "clip", name="drum-loop")
    clip_properties = sub(clip, "properties")
    for tag, text in (("name", "drum-loop"), ("start", str(args.start)), ("offset", "0"),
                      ("length", str(args.frames)), ("gain", "1"), ("panning", "0")):
        sub(clip_properties, tag, text)
    sub(clip_properties, "fade-in", "0", type="Linear")
    sub(clip_properties, "fade-out", "0", type="Linear")
    audio_clip = sub(clip, "audio-clip")
    sub(audio_clip, "filename", args.audio)
    sub(audio_clip, "time-stretch", "1")
    sub(audio_clip, "pitch-shift", "1")

    plugin = sub(sub(track, "plugins"), "plugin", type="CLAP")
    sub(plugin, "filename", args.clap)
    sub(plugin, "index", "0")
    sub(plugin, "label", "Tarvane_Kestro")
    sub(plugin, "preset", "")
    sub(plugin, "direct-access-param", "-1")
    sub(plugin, "activated", "1")
    configs = sub(plugin, "configs")
    encoded = base64.b64encode(q_compress(state_text(parameters, 0, values))).decode("ascii")
    sub(configs, "config", encoded, key="state")
    params = sub(plugin, "params")
    for index, p in enumerate(parameters):
        sub(params, "param", number(values[p["symbol"]]), index=str(index), name=p["name"])

    ET.indent(session, " ")
    with open(args.out, "w", encoding="utf-8") as out:
        out.write('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE qtractorSession>\n')
        out.write(ET.tostring(session, encoding="unicode"))
        out.write("\n")


def parse_state(raw):
    """Program number and values by symbol from the framework's state."""
    if not raw.endswith(b"\xfe\0"):
        raise ValueError("no terminator at the end")
    fields = raw[:-2].split(b"\0")
    if fields[-1] == b"":
        fields = fields[:-1]
    fields = [f.decode("latin-1") for f in fields]
    program, values = None, {}
    if len(fields) >= 2 and fields[0] == "__dpf_program__":
        program = int(fields[1])
        fields = fields[2:]
    if not fields or fields[0] != "__dpf_parameters_begin__" or fields[-1] != "__dpf_parameters_end__":
        raise ValueError("no parameter section")
    pairs = fields[1:-1]
    if len(pairs) % 2:
        raise ValueError("a parameter without a value")
    for symbol, text in zip(pairs[0::2], pairs[1::2]):
        values[symbol] = text
    return program, values


def expect(args):
    parameters, programs = read_tables(args.tables)
    base = None
    if args.values_of is not None:
        base = programs[args.values_of]["values"]
    expected = values_from(parameters, args.values, base)
    root = ET.parse(args.session).getroot()
    plugins = [p for p in root.iter("plugin") if p.get("type") == "CLAP"]
    if len(plugins) != 1:
        print("FOUND %d CLAP plug-ins in the session" % len(plugins))
        return 1
    plugin = plugins[0]
    failures = []

    configs = [c for c in plugin.iter("config") if c.get("key") == "state"]
    if len(configs) != 1:
        print("STATE missing (configs: %s)" % [c.get("key") for c in plugin.iter("config")])
        return 1
    try:
        raw = q_uncompress(base64.b64decode("".join(configs[0].text.split())))
        program, values = parse_state(raw)
    except (ValueError, zlib.error, TypeError) as error:
        print("STATE unreadable: %s" % error)
        return 1
    print("STATE %d bytes: %s" % (len(raw), raw.replace(b"\0", b"|").decode("latin-1")))
    if program != args.program:
        failures.append("program %s in the state, expected %d" % (program, args.program))
    if sorted(values) != sorted(p["symbol"] for p in parameters):
        failures.append("the state holds %s, expected the ten input parameters" % sorted(values))
    for p in parameters:
        text = values.get(p["symbol"])
        if text is None:
            continue
        if struct.pack("f", float(text)) != struct.pack("f", expected[p["symbol"]]):
            failures.append("%s = %s in the state, expected %s" % (p["symbol"], text, number(expected[p["symbol"]])))

    listed = dict((int(param.get("index")), (param.get("name"), param.text)) for param in plugin.iter("param"))
    print("PARAMS " + " ".join("%d:%s=%s" % (i, n, v) for i, (n, v) in sorted(listed.items())))
    for index, p in enumerate(parameters):
        name, text = listed.get(index, (None, None))
        if name != p["name"] or text is None:
            failures.append("Qtractor's parameter %d is %s, expected %s" % (index, name, p["name"]))
        elif struct.pack("f", float(text)) != struct.pack("f", expected[p["symbol"]]):
            failures.append("Qtractor lists %s = %s, expected %s" % (p["name"], text, number(expected[p["symbol"]])))

    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    w = commands.add_parser("write")
    w.add_argument("--tables", required=True)
    w.add_argument("--out", required=True)
    w.add_argument("--name", default="kestro")
    w.add_argument("--directory", required=True)
    w.add_argument("--audio", required=True, help="file name, relative to the session's directory")
    w.add_argument("--frames", type=int, required=True)
    w.add_argument("--start", type=int, required=True)
    w.add_argument("--rate", type=int, default=48000)
    w.add_argument("--clap", required=True)
    w.add_argument("values", nargs="*")
    e = commands.add_parser("expect")
    e.add_argument("--tables", required=True)
    e.add_argument("--program", type=int, default=0)
    e.add_argument("--values-of", type=int)
    e.add_argument("session")
    e.add_argument("values", nargs="*")
    args = parser.parse_args()
    if args.command == "write":
        write(args)
        return 0
    return expect(args)


if __name__ == "__main__":
    sys.exit(main())
