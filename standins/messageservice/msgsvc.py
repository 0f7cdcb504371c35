#!/usr/bin/env python3
"""Stand-in of the message service: an HTTPS server for "localhost" on 127.0.0.1, scripted per test.

  msgsvc.py start DIR --cert CERT --key KEY [--name-cert C --name-key K] [--lifetime S]
                                    start in the background, wait for DIR/server.json
  msgsvc.py stop DIR                end the pid written in DIR/server.json
  msgsvc.py serve DIR ...           the server itself (what start runs), same options as start

Each test owns a first path segment NAME. It writes DIR/NAME/script.json before its request:
  {"status": 200, "headers": [["x-pmqcache", "0a1b"]], "pieces": ["text", ...] or "pieces_hex": ["c3", ...],
   "size": N (a body of N bytes, "abc..." repeated), "delay": S (before answering), "piece_delay": S,
   "trickle_head": S (the status line and headers sent one byte every S seconds),
   "header_bytes": N (about N bytes of filler headers "X-Filler-<i>" after the scripted ones),
   "raw": true (the scripted headers alone, no length or chunk framing added, then the pieces verbatim,
   piece_delay apart, then the connection closed: for bodies that do not match their framing)}
and reads back DIR/NAME/requests.jsonl: one JSON line per request as received (method, path, version,
headers in order, body as hex, tls). A second, plain-HTTP listener records whatever reaches it in
DIR/plain.jsonl and answers 400. Bodies are sent in chunks, one a piece, so that they arrive in pieces.
Two more HTTPS listeners serve the same scripts: "other_port", another origin with the same trusted
certificate (where a redirect may point), and, with --name-cert, "name_port", whose certificate names
another host, so that a client asking for "localhost" there must refuse it.
A fifth listener, "slow_tls_port", sends its side of every TLS handshake one byte every 0.25 s and
closes after 60 s (each connection is recorded in DIR/slow_tls.jsonl).
The server stops by itself after its lifetime (default 1800 s); every wait in it is bounded.
"""
import argparse
import http.server
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

SEGMENT = re.compile(r"^[A-Za-z0-9_.-]{1,80}$")
MAX_BODY = 1 << 20
MAX_SCRIPT = 16 << 20
MAX_DELAY = 120.0
MAX_TRICKLE = 60.0  # the longest a trickled head, raw body or handshake goes on
MAX_HEADER_BYTES = 512 << 20
SLOW_TLS_BYTE_DELAY = 0.25


def sized_length(n):
    return max(0, min(n, 64 << 20))


def sized_body(n):
    """A body of sized_length(n) bytes, "abc..." repeated, made piece by piece (1 MiB each) as it is
    sent: the first goes out at once, however large the whole."""
    n = sized_length(n)
    pattern = b"abcdefghijklmnopqrstuvwxyz"
    block = pattern * ((1 << 20) // len(pattern) + 2)
    sent = 0
    while sent < n:
        # Each piece continues the pattern where the last one ended.
        offset = sent % len(pattern)
        piece = block[offset:offset + min(1 << 20, n - sent)]
        sent += len(piece)
        yield piece


def append_line(path, record):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def head_pieces(status, headers, filler_bytes):
    """The status line and header lines, then about `filler_bytes` of filler headers, made as sent."""
    reason = http.server.BaseHTTPRequestHandler.responses.get(status, ("Scripted",))[0]
    head = ("HTTP/1.1 %d %s\r\n" % (status, reason)).encode("latin-1")
    for k, v in headers:
        head += ("%s: %s\r\n" % (k, v)).encode("latin-1")
    yield head
    filler_bytes = max(0, min(int(filler_bytes), MAX_HEADER_BYTES))
    line = 0
    block = []
    while filler_bytes > 0:
        text = b"X-Filler-%d: %s\r\n" % (line, b"f" * 1000)
        block.append(text)
        filler_bytes -= len(text)
        line += 1
        if len(block) == 1024:
            yield b"".join(block)
            block = []
    if block:
        yield b"".join(block)
    yield b"\r\n"


def write_head(handler, status, headers, script):
    """Writes the status line and `headers` as `script` says (filler headers, one byte at a time)."""
    pieces = head_pieces(status, headers, script.get("header_bytes", 0))
    delay = min(float(script.get("trickle_head", 0)), MAX_DELAY)
    if delay <= 0:
        for piece in pieces:
            handler.wfile.write(piece)
        handler.wfile.flush()
        return
    end = time.monotonic() + MAX_TRICKLE
    for piece in pieces:
        for i in range(len(piece)):
            if time.monotonic() > end:
                handler.close_connection = True
                return
            handler.wfile.write(piece[i:i + 1])
            handler.wfile.flush()
            time.sleep(delay)


def scripted_head_or_raw(handler, status, headers, pieces, script):
    """The answers both stand-ins share: a head trickled or padded, or a raw body. True when it answered."""
    if not (script.get("raw") or script.get("trickle_head") or script.get("header_bytes")):
        return False
    try:
        if script.get("raw"):
            write_head(handler, status, headers, script)
            delay = min(float(script.get("piece_delay", 0)), MAX_DELAY)
            end = time.monotonic() + MAX_TRICKLE
            for i, piece in enumerate(pieces or []):
                if time.monotonic() > end:
                    break
                if i and delay > 0:
                    time.sleep(delay)
                handler.wfile.write(piece)
                handler.wfile.flush()
            handler.close_connection = True
            return True
        body = b"".join(pieces or [])
        write_head(handler, status, list(headers) + [("Content-Length", str(len(body)))], script)
        if body:
            handler.wfile.write(body)
            handler.wfile.flush()
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
        handler.close_connection = True  # the client gave up (a deadline or a cap)
    return True


def trickle_handshake(conn, context, root):
    """Our side of the TLS handshake one byte every SLOW_TLS_BYTE_DELAY seconds, for at most MAX_TRICKLE."""
    append_line(os.path.join(root, "slow_tls.jsonl"), {"time": time.time()})
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    conn.settimeout(1.0)
    end = time.monotonic() + MAX_TRICKLE
    try:
        while time.monotonic() < end:
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            data = outgoing.read()
            for i in range(len(data)):
                if time.monotonic() > end:
                    return
                conn.sendall(data[i:i + 1])
                time.sleep(SLOW_TLS_BYTE_DELAY)
            if done or data:
                if done:
                    return
                continue
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            incoming.write(chunk)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def serve_slow_tls(listener, context, root, stop):
    listener.settimeout(0.2)
    while not stop.is_set():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        threading.Thread(target=trickle_handshake, args=(conn, context, root), daemon=True).start()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MessageServiceStandin/1"
    timeout = 30  # a client that stops sending does not hold a thread for ever

    def log_message(self, fmt, *args):
        pass

    def _segment(self):
        path = self.path.split("?", 1)[0]
        parts = [p for p in path.split("/") if p]
        return parts[0] if parts and SEGMENT.match(parts[0]) and parts[0] not in (".", "..") else None

    def _body(self):
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            return b""
        return self.rfile.read(max(0, min(n, MAX_BODY)))

    def _record(self, segment_dir, body):
        append_line(os.path.join(segment_dir, "requests.jsonl"), {
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.hex(),
            "tls": self.server.tls,
        })

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def _handle(self):
        body = self._body()
        if not self.server.tls:
            append_line(os.path.join(self.server.root, "plain.jsonl"),
                        {"method": self.command, "path": self.path,
                         "headers": [[k, v] for k, v in self.headers.items()]})
            self._answer(400)
            return
        segment = self._segment()
        if segment is None:
            self._answer(404)
            return
        segment_dir = os.path.join(self.server.root, segment)
        os.makedirs(segment_dir, exist_ok=True)
        self._record(segment_dir, body)
        script = {}
        script_path = os.path.join(segment_dir, "script.json")
        if os.path.exists(script_path) and os.path.getsize(script_path) <= MAX_SCRIPT:
            with open(script_path, "r", encoding="utf-8-sig") as f:
                try:
                    script = json.load(f)
                except ValueError:
                    script = {"status": 500}
        time.sleep(min(float(script.get("delay", 0)), MAX_DELAY))
        status = int(script.get("status", 200))
        headers = [tuple(h) for h in script.get("headers", [])]
        if "pieces_hex" in script:
            pieces = [bytes.fromhex(p) for p in script["pieces_hex"]]
        elif "pieces" in script:
            pieces = [p.encode("utf-8") for p in script["pieces"]]
        elif "size" in script and sized_length(int(script["size"])) > 0:
            pieces = sized_body(int(script["size"]))
        else:
            pieces = []
        if scripted_head_or_raw(self, status, headers, None if "size" in script else pieces, script):
            return
        if status in (204, 304) or not pieces:
            self._answer(status, b"", headers)
            return
        if "size" in script:
            script.setdefault("piece_delay", 0)
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece_delay = min(float(script.get("piece_delay", 0.05)), MAX_DELAY)
        try:
            for i, piece in enumerate(pieces):
                if i:
                    time.sleep(piece_delay)  # separate TLS records, separate reads on the other side
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up (a deadline or a body cap)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = _handle


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def make_server(root, tls_context, handler=None):
    server = Server(("127.0.0.1", 0), handler or Handler)
    server.root = root
    server.tls = tls_context is not None
    if tls_context is not None:
        server.socket = tls_context.wrap_socket(server.socket, server_side=True)
    return server


def serve(args, handler=None, extra_info=None):
    """Runs the HTTPS and plain listeners with `handler` (this service's by default) until stopped;
    `extra_info` joins what server.json says."""
    root = os.path.abspath(args.dir)
    os.makedirs(root, exist_ok=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    secure = make_server(root, context, handler)
    plain = make_server(root, None, handler)
    other = make_server(root, context, handler)
    servers = [secure, plain, other]
    extra = {"other_port": other.server_address[1]}
    if getattr(args, "name_cert", None):
        named = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        named.load_cert_chain(args.name_cert, args.name_key)
        servers.append(make_server(root, named, handler))
        extra["name_port"] = servers[-1].server_address[1]
    stop = threading.Event()
    slow = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    slow.bind(("127.0.0.1", 0))
    slow.listen(16)
    extra["slow_tls_port"] = slow.getsockname()[1]
    threading.Thread(target=serve_slow_tls, args=(slow, context, root, stop), daemon=True).start()
    for s in servers:
        threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    info = {"port": secure.server_address[1], "plain_port": plain.server_address[1], "pid": os.getpid(),
            "host": "localhost"}
    info.update(extra)
    info.update(extra_info or {})
    tmp = os.path.join(root, "server.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(info, f)
    os.replace(tmp, os.path.join(root, "server.json"))
    stop.wait(args.lifetime)  # bounded: ends by itself when nobody stops it
    for s in servers:
        s.shutdown()
        s.server_close()
    slow.close()
    try:
        os.remove(os.path.join(root, "server.json"))
    except OSError:
        pass
    return 0


def start(args, script=None, label="message service stand-in"):
    """Starts `script` (this file by default) with "serve" in the background and waits for it."""
    root = os.path.abspath(args.dir)
    os.makedirs(root, exist_ok=True)
    info_path = os.path.join(root, "server.json")
    if os.path.exists(info_path):
        stop(args)  # a server left from an earlier run: its pid only
    for name in os.listdir(root):  # fresh scripts and records for this run
        path = os.path.join(root, name)
        if os.path.isdir(path):
            for f in os.listdir(path):
                os.remove(os.path.join(path, f))
            os.rmdir(path)
        elif name != "server.log":
            os.remove(path)
    with open(os.path.join(root, "server.log"), "w") as log:
        named = ["--name-cert", args.name_cert, "--name-key", args.name_key] if args.name_cert else []
        proc = subprocess.Popen([sys.executable, script or os.path.abspath(__file__), "serve", root, "--cert", args.cert,
                                 "--key", args.key, "--lifetime", str(args.lifetime)] + named,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(info_path):
            with open(info_path, encoding="utf-8") as f:
                info = json.load(f)
            print("%s: https://localhost:%d/ (plain %d), pid %d" %
                  (label, info["port"], info["plain_port"], info["pid"]))
            return 0
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    print("%s did not start; see %s" % (label, os.path.join(root, "server.log")), file=sys.stderr)
    if proc.poll() is None:
        proc.terminate()
    return 1


def stop(args):
    info_path = os.path.join(os.path.abspath(args.dir), "server.json")
    try:
        with open(info_path, encoding="utf-8") as f:
            pid = int(json.load(f)["pid"])
    except (OSError, ValueError, KeyError):
        print("message service stand-in: not running")
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and os.path.exists(info_path):
        time.sleep(0.1)
    try:
        os.remove(info_path)
    except OSError:
        pass
    print("message service stand-in stopped (pid %d)" % pid)
    return 0


def add_name_options(parser):
    """The certificate (and key) for another host name, served on "name_port"."""
    parser.add_argument("--name-cert")
    parser.add_argument("--name-key")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["start", "stop", "serve"])
    parser.add_argument("dir")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    add_name_options(parser)
    parser.add_argument("--lifetime", type=float, default=1800)
    args = parser.parse_args()
    return {"start": start, "stop": stop, "serve": serve}[args.action](args)


if __name__ == "__main__":
    sys.exit(main())
