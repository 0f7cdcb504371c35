#!/usr/bin/env python3
"""Stand-in of the cloud SOAP service: an HTTPS server for "localhost" on 127.0.0.1 that checks each SOAP
request on its own and answers as each test scripts it.

  soapsvc.py start DIR --cert CERT --key KEY [--lifetime S]   start in the background, wait for DIR/server.json
  soapsvc.py stop DIR                                          end the pid written in DIR/server.json
  soapsvc.py serve DIR --cert CERT --key KEY [--lifetime S]    the server itself (what start runs)
  soapsvc.py token KEY CREDENTIAL MACHINE HASHTIME IP OPERATION ELEMENT SUFFIX
                                                               prints the token for those inputs

Each test owns a first path segment NAME and writes DIR/NAME/script.json before its request:
  {"app_key": "...", "credential": "...",            what the token is checked with
   "status": 200, "headers": [["X-A", "b"]], "pieces": ["text", ...] or "pieces_hex": [...] or "size": N,
   "delay": S (before answering), "piece_delay": S (the pieces sent that far apart, after the length),
   "trickle_head", "header_bytes" and "raw" as in standins/messageservice/msgsvc.py}
Every request is appended to DIR/NAME/requests.jsonl as received (method, path, headers in order, body as
hex) with the verdict of the checks: "envelope", "soap_action", "content_type", "content_length" and
"token" (each true or false), the header fields read ("fields") and "errors" (texts). A plain-HTTP
listener records whatever reaches it in DIR/plain.jsonl and answers 400. The server ends by itself after
its lifetime; bodies, scripts and delays are bounded.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import socket
import ssl
import sys
import time
import xml.etree.ElementTree as ET

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The HTTPS harness of the message service stand-in: its server class, record writer and stop step.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "messageservice"))
import msgsvc  # noqa: E402
from msgsvc import append_line, stop  # noqa: E402

SEGMENT = re.compile(r"^[A-Za-z0-9_.-]{1,80}$")
MAX_BODY = 1 << 20
MAX_SCRIPT = 16 << 20
MAX_DELAY = 120.0
ANSI = "cp1252"  # the tests pin en_US.UTF-8, whose ANSI code page under Wine is 1252
SOAP_NS = "http://schemas.xmlsoap.org/soap/envelope/"
XSI_NS = "http://www.w3.org/2001/XMLSchema-instance"
ENVELOPE = re.compile(r'<s:Envelope xmlns:s="%s"><s:Header>(<SecurityContext [^>]*>.*?</SecurityContext>)'
                      r'</s:Header><s:Body>(.*)</s:Body></s:Envelope>' % re.escape(SOAP_NS), re.S)
HEADER_START = '<SecurityContext xmlns:i="%s" xmlns="">' % XSI_NS
OPERATION = re.compile(r'<([A-Za-z_][A-Za-z0-9_.-]*) xmlns="([^"<>]*)">')
FIELDS = ["AppKey", "IPAddress", "MachineName", "RequestDate", "VerificationToken"]
REQUEST_DATE = re.compile(r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})000$")


def hash_time(request_date):
    """The second rendering of the request time, rebuilt from RequestDate (24-hour clock)."""
    m = REQUEST_DATE.match(request_date)
    if not m:
        return None
    y, mo, d, h, mi, s, ms = m.groups()
    if int(h) > 23:
        return None
    return "%s%s%sT%s:%s:%s.%sZ" % (y, mo, d, h, mi, s, ms)


def derive(app_key, credential):
    key_bytes = app_key.encode(ANSI)
    if len(key_bytes) < 12:
        raise ValueError("application key shorter than 12 bytes")
    salt = key_bytes[:12]
    key = hashlib.pbkdf2_hmac("sha1", key_bytes, salt, 1000, 32)
    iv = hashlib.pbkdf2_hmac("sha1", credential.encode(ANSI), salt, 1000, 16)
    return key, iv


def digest(machine, htime, ip, app_key, credential, operation, element):
    text = machine + htime + ip + app_key + credential + operation + element
    return hashlib.sha256(text.encode("utf-8")).hexdigest().upper()


def make_token(app_key, credential, machine, htime, ip, operation, element, suffix):
    key, iv = derive(app_key, credential)
    plain = (digest(machine, htime, ip, app_key, credential, operation, element) + suffix).encode("ascii")
    pad = 16 - len(plain) % 16
    plain += bytes([pad]) * pad
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return base64.b64encode(enc.update(plain) + enc.finalize()).decode("ascii")


def open_token(app_key, credential, token):
    """The 70-byte plaintext of a token: 64 hex digits and a 6-digit suffix."""
    key, iv = derive(app_key, credential)
    raw = base64.b64decode(token, validate=True)
    if len(raw) != 80:
        raise ValueError("token of %d bytes" % len(raw))
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    plain = dec.update(raw) + dec.finalize()
    pad = plain[-1]
    if pad < 1 or pad > 16 or plain[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad padding")
    plain = plain[:-pad]
    if len(plain) != 70 or not re.match(rb"^[0-9A-F]{64}0[0-9]{5}$", plain):
        raise ValueError("plaintext not digest and suffix")
    return plain.decode("ascii")


def verify(body, headers, script):
    """Checks one request; returns the verdict record."""
    verdict = {"envelope": False, "soap_action": False, "content_type": False, "content_length": False,
               "token": False, "fields": {}, "errors": []}
    lengths = [v for k, v in headers if k.lower() == "content-length"]
    verdict["content_length"] = len(lengths) == 1 and lengths[0].strip() == str(len(body))
    types = [v for k, v in headers if k.lower() == "content-type"]
    verdict["content_type"] = types == ["text/xml; charset=UTF-8"]
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        verdict["errors"].append("body is not UTF-8")
        return verdict
    m = ENVELOPE.fullmatch(text)
    if not m:
        verdict["errors"].append("envelope layout")
        return verdict
    header_xml, element = m.group(1), m.group(2)
    op = OPERATION.match(element)
    if not header_xml.startswith(HEADER_START) or not op or not element.endswith("</%s>" % op.group(1)):
        verdict["errors"].append("header or operation element layout")
        return verdict
    operation = op.group(1)
    try:
        node = ET.fromstring(header_xml)
    except ET.ParseError as e:
        verdict["errors"].append("header XML: %s" % e)
        return verdict
    children = [child.tag for child in node]
    if children != FIELDS:
        verdict["errors"].append("header fields %s" % children)
        return verdict
    fields = {child.tag: child.text or "" for child in node}
    verdict["fields"] = fields
    verdict["operation"] = operation
    verdict["envelope"] = True
    actions = [v for k, v in headers if k.lower() == "soapaction"]
    verdict["soap_action"] = actions == ['"%s"' % operation]
    htime = hash_time(fields["RequestDate"])
    if htime is None:
        verdict["errors"].append("RequestDate %r" % fields["RequestDate"])
        return verdict
    try:
        plain = open_token(script.get("app_key", ""), script.get("credential", ""), fields["VerificationToken"])
    except (ValueError, UnicodeEncodeError) as e:
        verdict["errors"].append("token: %s" % e)
        return verdict
    expected = digest(fields["MachineName"], htime, fields["IPAddress"], fields["AppKey"],
                      script.get("credential", ""), operation, element)
    verdict["suffix"] = plain[64:]
    verdict["token"] = plain[:64] == expected and fields["AppKey"] == script.get("app_key", "")
    if not verdict["token"]:
        verdict["errors"].append("digest differs")
    return verdict


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SoapServiceStandin/1"
    timeout = 30

    def log_message(self, fmt, *args):
        pass

    def _segment(self):
        parts = [p for p in self.path.split("?", 1)[0].split("/") if p]
        return parts[0] if parts and SEGMENT.match(parts[0]) and parts[0] not in (".", "..") else None

    def _body(self):
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            return b""
        return self.rfile.read(max(0, min(n, MAX_BODY)))

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def _trickle(self, status, pieces, length, delay, headers):
        """The whole length announced, then one piece after another, `delay` seconds apart."""
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        for i, piece in enumerate(pieces):
            if i and delay > 0:
                time.sleep(min(delay, MAX_DELAY))
            self.wfile.write(piece)
            self.wfile.flush()

    def _handle(self):
        body = self._body()
        headers = [[k, v] for k, v in self.headers.items()]
        if not self.server.tls:
            append_line(os.path.join(self.server.root, "plain.jsonl"),
                        {"method": self.command, "path": self.path, "headers": headers})
            self._answer(400)
            return
        segment = self._segment()
        if segment is None:
            self._answer(404)
            return
        segment_dir = os.path.join(self.server.root, segment)
        os.makedirs(segment_dir, exist_ok=True)
        script = {}
        script_path = os.path.join(segment_dir, "script.json")
        if os.path.exists(script_path) and os.path.getsize(script_path) <= MAX_SCRIPT:
            with open(script_path, "r", encoding="utf-8-sig") as f:
                try:
                    script = json.load(f)
                except ValueError:
                    script = {}
        record = {"method": self.command, "path": self.path, "headers": headers, "body": body.hex()}
        record.update(verify(body, headers, script))
        append_line(os.path.join(segment_dir, "requests.jsonl"), record)
        time.sleep(max(0.0, min(float(script.get("delay", 0)), MAX_DELAY)))
        status = int(script.get("status", 200))
        pieces = None
        length = None
        if "pieces_hex" in script:
            pieces = [bytes.fromhex(p) for p in script["pieces_hex"]]
        elif "pieces" in script:
            pieces = [p.encode("utf-8") for p in script["pieces"]]
        if pieces is not None:
            payload = b"".join(pieces)
        elif "size" in script:
            pieces = msgsvc.sized_body(int(script["size"]))
            length = msgsvc.sized_length(int(script["size"]))
            script.setdefault("piece_delay", 0)
            payload = b""
        else:
            payload = b""
        headers_out = [tuple(h) for h in script.get("headers", [])]
        if msgsvc.scripted_head_or_raw(self, status, headers_out, pieces, script):
            return
        try:
            if pieces is not None and "piece_delay" in script:
                if length is None:
                    length = sum(len(p) for p in pieces)
                self._trickle(status, pieces, length, float(script["piece_delay"]),
                              [tuple(h) for h in script.get("headers", [])])
                return
            self._answer(status, payload, [tuple(h) for h in script.get("headers", [])])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up (a time-out test)

    do_GET = do_POST = do_PUT = _handle


def serve(args):
    # A port that nothing listens on, for the refused-connection tests: bound, then closed.
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    closed_port = probe.getsockname()[1]
    probe.close()
    return msgsvc.serve(args, Handler, {"closed_port": closed_port})


def start(args):
    return msgsvc.start(args, os.path.abspath(__file__), "SOAP service stand-in")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "token":
        if len(sys.argv) != 10:
            print(__doc__, file=sys.stderr)
            return 2
        print(make_token(*sys.argv[2:10]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=["start", "stop", "serve"])
    parser.add_argument("dir")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    msgsvc.add_name_options(parser)
    parser.add_argument("--lifetime", type=float, default=1800)
    args = parser.parse_args()
    return {"start": start, "stop": stop, "serve": serve}[args.action](args)


if __name__ == "__main__":
    sys.exit(main())
