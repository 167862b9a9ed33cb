#!/usr/bin/env python3
"""Drives Audacity for the Audacity test: its settings, its scripting pipe
(mod-script-pipe) and, for the editor, keys pressed through XTest.

  audacity_client.py configure --config DIR --temp DIR --module FILE --tables FILE
                               [--user-preset NAME SYMBOL=VALUE...]
      Writes what the test needs into Audacity's settings in DIR: the
      scripting module enabled, projects' temporary files in the temp folder,
      no splash screen, an empty project never asking to be saved, WAV export
      as 32-bit float, no project left to recover, and once Audacity has
      registered the plug-in (after the first launch) a keyboard shortcut
      (Ctrl+Shift+F9) for its effect and, when given, a user preset with
      explicit values in pluginsettings.cfg. Run before every launch.
  audacity_client.py connect --timeout SECONDS
      Waits until Audacity answers on the pipe (exit 0), or the time is up
      (exit 1).
  audacity_client.py send COMMAND...
      Sends the commands one by one and prints each answer; exit 1 as soon
      as one does not finish with "OK", 3 when one gets no answer within
      --timeout (60 s): Audacity has stopped answering.
  audacity_client.py key COMBO X Y
      Moves the pointer to (X, Y) on the screen and presses COMBO, key names
      joined by "+" (Control_L+Shift_L+F9), in the X server of DISPLAY.

The pipe's quirks, met on the way:
  - Audacity scans new plug-ins in a child process on its first launch, and
    its pipe does not answer meanwhile.
  - A command sent just after the pipe appears can vanish without an answer:
    connect waits a moment, then pings with Help (each time about another
    command, so that a late answer to an earlier ping is told apart) and
    opens the pipe anew when no answer comes.
  - Any modal dialog (an unknown command, "save changes?", the recovery of
    projects from a crash) stops the pipe: configure clears the projects left
    to recover, and the driver sends only known commands and removes its
    tracks before it quits.
"""

import argparse
import base64
import ctypes
import ctypes.util
import errno
import os
import re
import select
import sys
import time

UID = os.getuid()
TO_AUDACITY = f"/tmp/audacity_script_pipe.to.{UID}"
FROM_AUDACITY = f"/tmp/audacity_script_pipe.from.{UID}"
FINISHED = re.compile(rb"BatchCommand finished: ([^\n]*)\n\n")
SHORTCUT = "Ctrl+Shift+F9"


class Pipe:
    """One connection to the scripting pipe."""

    def __init__(self, timeout):
        deadline = time.monotonic() + timeout
        self.to_fd = None
        self.from_fd = None
        self.buffer = b""
        while True:
            try:
                # fails (ENXIO) until Audacity has its end open
                self.to_fd = os.open(TO_AUDACITY, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                if error.errno not in (errno.ENXIO, errno.ENOENT):
                    raise
            if time.monotonic() >= deadline:
                raise TimeoutError(f"Audacity never opened its scripting pipe {TO_AUDACITY}")
            time.sleep(0.2)
        os.set_blocking(self.to_fd, True)

    def close(self):
        for fd in (self.to_fd, self.from_fd):
            if fd is not None:
                os.close(fd)
        self.to_fd = self.from_fd = None

    def write(self, command):
        os.write(self.to_fd, (command + "\n").encode())
        if self.from_fd is None:
            self.from_fd = os.open(FROM_AUDACITY, os.O_RDONLY | os.O_NONBLOCK)

    def answer(self, timeout):
        """The next answer: (text, status), or None when none came in time."""
        deadline = time.monotonic() + timeout
        while True:
            found = FINISHED.search(self.buffer)
            if found:
                text = self.buffer[:found.end()].decode(errors="replace")
                self.buffer = self.buffer[found.end():]
                return text, found.group(1).decode(errors="replace")
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.from_fd], [], [], min(left, 0.5))
            if ready:
                chunk = os.read(self.from_fd, 65536)
                if chunk:
                    self.buffer += chunk
                else:
                    time.sleep(0.05)  # no writer on Audacity's side yet


def connect(timeout):
    deadline = time.monotonic() + timeout
    topics = ["Help", "Select", "Import2", "Export2", "SelectAll", "RemoveTracks"]
    attempt = 0
    while time.monotonic() < deadline:
        try:
            pipe = Pipe(max(1.0, deadline - time.monotonic()))
        except TimeoutError as error:
            print(f"connect: {error}", file=sys.stderr)
            return 1
        time.sleep(1.5)  # a command sent at once can vanish
        while time.monotonic() < deadline:
            topic = topics[attempt % len(topics)]
            attempt += 1
            try:
                pipe.write(f"Help: Command={topic}")
            except BrokenPipeError:
                break
            reply = None
            while True:
                reply = pipe.answer(min(8.0, max(0.1, deadline - time.monotonic())))
                if reply is None or f'"id":"{topic}"' in reply[0]:
                    break  # (an answer to an earlier ping is passed over)
            if reply is not None:
                pipe.close()
                print(f"Audacity answers on its scripting pipe (after {attempt} ping(s))")
                return 0
            # no answer: open the pipe anew and ask again
            break
        pipe.close()
        time.sleep(0.5)
    print(f"connect: Audacity did not answer on its scripting pipe within {timeout:.0f} s", file=sys.stderr)
    return 1


def send(commands, timeout):
    pipe = Pipe(10.0)
    try:
        for command in commands:
            pipe.write(command)
            reply = pipe.answer(timeout)
            if reply is None:
                print(f"send: no answer to '{command}' within {timeout:.0f} s", file=sys.stderr)
                return 3
            text, status = reply
            sys.stdout.write(f">> {command}\n{text}")
            if status != "OK":
                print(f"send: '{command}' finished with '{status}'", file=sys.stderr)
                return 1
        return 0
    finally:
        pipe.close()


# --- settings ------------------------------------------------------------------


def read_sections(path):
    """wxFileConfig's file as a list of [header, lines] (the first header None)."""
    sections = [[None, []]]
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if line.startswith("[") and line.endswith("]"):
                    sections.append([line, []])
                else:
                    sections[-1][1].append(line)
    return sections


def write_sections(path, sections):
    with open(path + ".new", "w", encoding="utf-8") as f:
        for header, lines in sections:
            if header is not None:
                f.write(header + "\n")
            for line in lines:
                f.write(line + "\n")
    os.replace(path + ".new", path)


def set_entries(sections, header, entries):
    """Sets KEY=VALUE entries in the section (created when missing)."""
    for section in sections:
        if section[0] == header:
            break
    else:
        section = [header, []]
        sections.append(section)
    keys = {line.split("=", 1)[0]: i for i, line in enumerate(section[1]) if "=" in line}
    for key, value in entries:
        line = f"{key}={value}"
        if key in keys:
            section[1][keys[key]] = line
        else:
            section[1].append(line)


def config_escape(text):
    """A group or key name as wxFileConfig writes it."""
    return re.sub(r"([\\:=\[\]])", r"\\\1", text)


def registry_id(config_dir, uri):
    """The plug-in's id in Audacity's plug-in registry, once registered."""
    path = os.path.join(config_dir, "pluginregistry.cfg")
    for header, lines in read_sections(path):
        if header and f"Path={uri}" in lines:
            found = re.search(r"base64\\:([^/\]]*)", header)
            if found:
                encoded = found.group(1).replace("\\", "")
                return base64.b64decode(encoded + "=" * (-len(encoded) % 4)).decode()
    return None


def port_table(tables):
    """Plug-in symbol -> (the LV2 port name, the default), from the program table."""
    found = {}
    with open(tables, encoding="utf-8") as f:
        pattern = r'\{symbol = "([^"]+)", name = "([^"]+)", minimum = [^,]*, maximum = [^,]*, default = ([^}]*)\}'
        for match in re.finditer(pattern, f.read()):
            found[match.group(1)] = (match.group(2), match.group(3).strip())
    return found


def table_value(tables, key):
    with open(tables, encoding="utf-8") as f:
        found = re.search(rf'^\s*{key} = "([^"]*)"', f.read(), re.M)
    if not found:
        raise SystemExit(f"configure: no {key} in {tables}")
    return found.group(1)


def configure(args):
    os.makedirs(args.config, exist_ok=True)
    os.makedirs(args.temp, exist_ok=True)
    path = os.path.join(args.config, "audacity.cfg")
    sections = read_sections(path)
    # no project to recover: its dialog would stop the pipe
    sections = [s for s in sections if s[0] != "[ActiveProjects]"]
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(os.path.getmtime(args.module)))
    set_entries(sections, "[Module]", [("mod-script-pipe", "1")])  # 1: enabled
    set_entries(sections, "[ModulePath]", [("mod-script-pipe", args.module)])
    # (a module whose file has another time counts as new, and stays off)
    set_entries(sections, "[ModuleDateTime]", [("mod-script-pipe", stamp)])
    set_entries(sections, "[Directories]", [("TempDir", args.temp)])
    set_entries(sections, "[GUI]", [("ShowSplashScreen", "0"), ("EmptyCanBeDirty", "0")])
    set_entries(sections, "[FileFormats/ExportFormat_SF1_Type]", [("WAV_10000", "6")])  # 32-bit float

    uri = table_value(args.tables, "lv2_uri")
    plugin = registry_id(args.config, uri)
    if plugin is not None:
        # the effect's menu command, as Audacity names it, gets a shortcut
        set_entries(sections, "[NewKeys]", [(plugin, SHORTCUT)])
    write_sections(path, sections)

    if plugin is not None and args.user_preset:
        name, *values = args.user_preset
        table = port_table(args.tables)
        given = {symbol: default for symbol, (_, default) in table.items()}
        for pair in values:
            symbol, _, value = pair.partition("=")
            if symbol not in table or not value:
                raise SystemExit(f"configure: '{pair}' is not SYMBOL=VALUE with one of {sorted(table)}")
            given[symbol] = value
        # every input port, or Audacity refuses the preset (with a dialog);
        # named as Audacity writes them, the bypass as LV2's enabled port
        settings = {}
        for symbol, value in given.items():
            if symbol == "bypass":
                settings["Enabled"] = "0" if float(value) > 0.5 else "1"
            else:
                settings[re.sub(r"[^A-Za-z0-9_]", "_", table[symbol][0])] = value
        # plug-in settings go by "Effect_LV2_<maker>_<name>", without the URI
        settings_id = plugin[: -len("_" + uri)] if plugin.endswith("_" + uri) else plugin
        group = "base64:" + base64.b64encode(settings_id.encode()).decode()
        header = f"[pluginsettings/{config_escape(group)}/private/UserPresets/{config_escape(name)}]"
        parameters = " ".join(f'{key}="{settings[key]}"' for key in sorted(settings))
        settings_path = os.path.join(args.config, "pluginsettings.cfg")
        plugin_sections = read_sections(settings_path)
        if not plugin_sections[0][1]:
            plugin_sections[0][1].append("pluginsettingsversion=1.0")
        set_entries(plugin_sections, header, [("Parameters", parameters)])
        write_sections(settings_path, plugin_sections)
    print(f"configured {path}" + (f" (the plug-in registered as '{plugin}')" if plugin else
                                  " (the plug-in not registered yet)"))
    return 0


# --- keys ----------------------------------------------------------------------------


def key(combo, x, y):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_ulong]
    display = x11.XOpenDisplay(None)
    if not display:
        print("key: cannot open the X display", file=sys.stderr)
        return 1
    codes = []
    for name in combo.split("+"):
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
        if code == 0:
            print(f"key: no key for '{name}'", file=sys.stderr)
            return 1
        codes.append(code)
    # no window manager: keys go to the window under the pointer
    xtst.XTestFakeMotionEvent(display, -1, x, y, 0)
    x11.XSync(display, 0)
    time.sleep(0.2)
    for code in codes:
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
    for code in reversed(codes):
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    c = commands.add_parser("configure")
    c.add_argument("--config", required=True)
    c.add_argument("--temp", required=True)
    c.add_argument("--module", required=True)
    c.add_argument("--tables", required=True)
    c.add_argument("--user-preset", nargs="+", metavar="NAME SYMBOL=VALUE")
    c = commands.add_parser("connect")
    c.add_argument("--timeout", type=float, required=True)
    c = commands.add_parser("send")
    c.add_argument("--timeout", type=float, default=60.0)
    c.add_argument("commands", nargs="+")
    c = commands.add_parser("key")
    c.add_argument("combo")
    c.add_argument("x", type=int)
    c.add_argument("y", type=int)
    args = parser.parse_args()
    if args.command == "configure":
        return configure(args)
    if args.command == "connect":
        return connect(args.timeout)
    if args.command == "send":
        return send(args.commands, args.timeout)
    return key(args.combo, args.x, args.y)


if __name__ == "__main__":
    sys.exit(main())
