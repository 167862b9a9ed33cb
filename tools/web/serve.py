#!/usr/bin/env python3
"""Serves the web page (dist/web) on this machine only, as any static server
would, with the types a browser insists on: JavaScript modules (.mjs) as
text/javascript, WebAssembly as application/wasm. Nothing is cached, so a
reload after `make web` gets the new files.

    tools/web/serve.py [--port PORT] FOLDER

PORT 0 takes a free port. The first line printed is the page's address.
"""

import argparse
import functools
import http.server
import os
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".html": "text/html; charset=utf-8",
        ".mjs": "text/javascript; charset=utf-8",
        ".js": "text/javascript; charset=utf-8",
        ".css": "text/css; charset=utf-8",
        ".svg": "image/svg+xml",
        ".wasm": "application/wasm",
        ".wav": "audio/wav",
        ".gz": "application/gzip",
    }

    def end_headers(self):
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def log_message(self, format, *args):
        sys.stderr.write("%s\n" % (format % args))


def main():
    parser = argparse.ArgumentParser(description="Serve the Tarvane Kestro web page on localhost.")
    parser.add_argument("--port", type=int, default=8000, help="port (default 8000; 0: any free port)")
    parser.add_argument("folder", help="the page's folder (dist/web)")
    options = parser.parse_args()

    if not os.path.isfile(os.path.join(options.folder, "index.html")):
        sys.exit(f"serve: {options.folder}/index.html does not exist (make web builds it)")
    handler = functools.partial(Handler, directory=options.folder)
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), handler)
    except OSError as error:
        sys.exit(f"serve: cannot listen on 127.0.0.1:{options.port} ({error.strerror}); "
                 f"choose another port: make web-serve WEB_PORT=8001")
    print(f"http://localhost:{server.server_address[1]}/", flush=True)
    print(f"Serving {os.path.abspath(options.folder)} there; Ctrl-C stops.", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
