#!/usr/bin/python3
"""Loopback HTTP(S) server and forward proxy for tests of the HTTP(S) client.

usage: http_peer.py [--cert CERT --key KEY [--client-ca CA]] [--user U --password P]
                    [--proxy-user U --proxy-password P]

Listens on a free port of 127.0.0.1 and prints "PORT <port>" on stdout. With --cert and --key it
speaks TLS only; with --client-ca as well, it demands a client certificate issued by that CA.

What a request gets depends on its path, so that one peer serves a whole test:

  /fixed               200 with the fixed body (see "body" below)
  /bytes/N             200 with N bytes of a fixed pattern: byte i is (i * 31 + 7) % 251
  /echo                200 with the request's own body
  /named/NAME          200 with the body stored under NAME (see "named" below), else 404
  /redirect/N?to=URL   status N (a 3xx) with "Location: URL" (URL as given, escapes decoded);
                       without "to" the answer has no Location header
  /status/N[/REST]     status N with a short text body; /status/N/fixed: with the fixed body
  /auth/REST           401 with a Basic challenge unless the request carries --user and
                       --password; with them, as /REST
  /slow/MS/REST        waits MS milliseconds (at most 30 s, less if the client goes away), then
                       as /REST
  /files/REST          200 with the file REST of the folder set by "root" (404 outside it)
  /nolength/N          200 with N pattern bytes, no Content-Length: the body ends with the
                       connection
  /stall/N             200 announcing 2N bytes, sends N pattern bytes, then nothing until the
                       client goes away
  /trickle/MS/N[/REST] 200 announcing N bytes, sends them one pattern byte every MS milliseconds
                       until the client goes away

A request whose target is an absolute http:// URL is a proxy request: with --proxy-user it is
answered 407 with a Basic challenge unless it carries those credentials; then it is forwarded to
its target, which must be on this machine (the peer is never an open proxy). CONNECT host:port
is checked the same way and then tunnelled to that port of this machine.

Commands on stdin, one a line, each answered with "ok ..." or "error <why>":

  body HEX             the fixed body ("-" for an empty one)
  named NAME HEX       the body of /named/NAME ("-" for an empty one)
  requests             "ok N" and N lines, one a request received since the last "clear", each
                       with tab-separated fields: method, target, Authorization,
                       Proxy-Authorization, body length, client certificate's common name,
                       User-Agent, Content-Type ("-" where there is none)
  handshakes           "ok ATTEMPTS FAILURES": TLS handshakes since the last "clear"
  clear                forgets the requests and handshakes
  root DIR             the folder that /files/ serves

End of stdin (the test process ended or let go of the peer) or SIGTERM stops the peer.
Standard library only.
"""
import argparse
import base64
import http.client
import http.server
import os
import select
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

MAX_BODY = 64 << 20
MAX_DELAY_MS = 30000
# How many times slower than the ordinary build the clients of this run are (the sanitizer build
# sets it): a client takes as much longer over its side of the handshake (one of this suite loads
# the system's trusted certificates in it).
TIME_SCALE = max(1, int(os.environ.get("LUMADEX_TEST_TIME_SCALE") or 1))
HANDSHAKE_TIMEOUT = 10 * TIME_SCALE
FORWARD_TIMEOUT = 40
LOCAL_HOSTS = ("127.0.0.1", "localhost")
HOP_BY_HOP = {"connection", "keep-alive", "proxy-authorization", "proxy-connection", "te", "trailer",
              "transfer-encoding", "upgrade", "host", "content-length"}

STOP = threading.Event()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.body = b"Lumadex HTTP peer\n"
        self.named = {}
        self.root = None
        self.requests = []
        self.attempts = 0
        self.failures = 0

    def record(self, fields):
        with self.lock:
            self.requests.append(fields)

    def handshake(self, ok):
        with self.lock:
            self.attempts += 1
            if not ok:
                self.failures += 1


STATE = State()
ARGS = None


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def pattern(n):
    block = bytes((i * 31 + 7) % 251 for i in range(251))
    return (block * (n // 251 + 1))[:n]


def client_gone(sock):
    """True when the client closed its side or the connection broke. A client waiting for its
    answer sends nothing, so anything readable is the end of the connection."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            return False
        if isinstance(sock, ssl.SSLSocket):
            sock.settimeout(0.01)
            try:
                return sock.recv(1) == b""
            except (TimeoutError, ssl.SSLWantReadError):
                return False
            finally:
                sock.settimeout(None)
        return sock.recv(1, socket.MSG_PEEK) == b""
    except (OSError, ValueError):
        return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length", 0) or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length)

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not any(name.lower() == "content-type" for name, _ in headers):
            self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def client_cn(self):
        getpeercert = getattr(self.connection, "getpeercert", None)
        cert = getpeercert() if getpeercert else None
        for rdn in (cert or {}).get("subject", ()):
            for name, value in rdn:
                if name == "commonName":
                    return value
        return "-"

    def handle_any(self):
        try:
            body = self.read_body()
        except ValueError:
            self.close_connection = True
            self.answer(413, b"too large\n")
            return
        STATE.record([self.command, self.path, self.headers.get("Authorization", "-"),
                      self.headers.get("Proxy-Authorization", "-"), str(len(body)), self.client_cn(),
                      self.headers.get("User-Agent", "-"), self.headers.get("Content-Type", "-")])
        if self.path.startswith("http://") or self.path.startswith("https://"):
            self.proxy(body)
        else:
            self.serve(self.path.split("?", 1)[0], body)

    do_GET = do_POST = do_PUT = do_HEAD = handle_any

    def do_CONNECT(self):
        STATE.record([self.command, self.path, self.headers.get("Authorization", "-"),
                      self.headers.get("Proxy-Authorization", "-"), "0", "-",
                      self.headers.get("User-Agent", "-"), "-"])
        if not self.proxy_allowed():
            return
        host, _, port = self.path.rpartition(":")
        if host not in LOCAL_HOSTS or not port.isdigit():
            self.answer(403, b"only local targets\n", [("Content-Type", "text/plain")])
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=FORWARD_TIMEOUT)
        except OSError as e:
            self.answer(502, f"connect failed: {e}\n".encode(), [("Content-Type", "text/plain")])
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        sockets = [self.connection, upstream]
        try:
            while not STOP.is_set():
                readable, _, _ = select.select(sockets, [], [], 0.5)
                for sock in readable:
                    data = sock.recv(65536)
                    if not data:
                        return
                    (upstream if sock is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()

    def proxy_allowed(self):
        if ARGS.proxy_user is not None and \
                self.headers.get("Proxy-Authorization") != basic(ARGS.proxy_user, ARGS.proxy_password):
            self.answer(407, b"proxy authorization required\n",
                        [("Proxy-Authenticate", 'Basic realm="lumadex-proxy"'), ("Content-Type", "text/plain")])
            return False
        return True

    def serve(self, path, body):
        parts = [p for p in path.split("/") if p]
        head = parts[0] if parts else ""
        rest = "/" + "/".join(parts[1:])
        if head == "fixed":
            with STATE.lock:
                out = STATE.body
            self.answer(200, out)
        elif head == "bytes" and len(parts) == 2 and parts[1].isdigit() and int(parts[1]) <= MAX_BODY:
            self.answer(200, pattern(int(parts[1])))
        elif head == "named" and len(parts) == 2:
            with STATE.lock:
                out = STATE.named.get(parts[1])
            if out is None:
                self.answer(404, b"not found\n", [("Content-Type", "text/plain")])
            else:
                self.answer(200, out)
        elif head == "redirect" and len(parts) == 2 and parts[1].isdigit() and 300 <= int(parts[1]) <= 399:
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            headers = [("Content-Type", "text/plain")]
            if "to" in query:
                headers.append(("Location", query["to"][0]))
            self.answer(int(parts[1]), b"moved\n", headers)
        elif head == "echo":
            self.answer(200, body)
        elif head == "status" and len(parts) >= 2 and parts[1].isdigit() and 100 <= int(parts[1]) <= 599:
            if parts[2:] == ["fixed"]:
                with STATE.lock:
                    out = STATE.body
                self.answer(int(parts[1]), out)
            else:
                self.answer(int(parts[1]), f"status {parts[1]}\n".encode(), [("Content-Type", "text/plain")])
        elif head == "auth":
            if ARGS.user is not None and self.headers.get("Authorization") == basic(ARGS.user, ARGS.password):
                self.serve(rest, body)
            else:
                self.answer(401, b"authorization required\n",
                            [("WWW-Authenticate", 'Basic realm="lumadex-peer"'), ("Content-Type", "text/plain")])
        elif head == "files":
            with STATE.lock:
                root = STATE.root
            name = urllib.parse.unquote(rest)
            full = os.path.realpath(os.path.join(root, name.lstrip("/"))) if root else None
            if full and full.startswith(os.path.realpath(root) + os.sep) and os.path.isfile(full):
                with open(full, "rb") as f:
                    self.answer(200, f.read())
            else:
                self.answer(404, b"not found\n", [("Content-Type", "text/plain")])
        elif head == "nolength" and len(parts) == 2 and parts[1].isdigit() and int(parts[1]) <= MAX_BODY:
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(pattern(int(parts[1])))
        elif head == "stall" and len(parts) == 2 and parts[1].isdigit() and int(parts[1]) <= MAX_BODY:
            n = int(parts[1])
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(pattern(n))
            self.wfile.flush()
            while not STOP.is_set() and not client_gone(self.connection):
                time.sleep(0.02)
        elif (head == "trickle" and len(parts) >= 3 and parts[1].isdigit() and parts[2].isdigit()
              and int(parts[2]) <= MAX_BODY):
            n, pause = int(parts[2]), min(int(parts[1]), MAX_DELAY_MS) / 1000.0
            self.close_connection = True
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for byte in pattern(n):
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                deadline = time.monotonic() + pause
                while time.monotonic() < deadline:
                    if STOP.is_set() or client_gone(self.connection):
                        return
                    time.sleep(0.02)
        elif head == "slow" and len(parts) >= 2 and parts[1].isdigit():
            deadline = time.monotonic() + min(int(parts[1]), MAX_DELAY_MS) / 1000.0
            while time.monotonic() < deadline and not STOP.is_set():
                if client_gone(self.connection):
                    self.close_connection = True
                    return
                time.sleep(0.02)
            self.serve("/" + "/".join(parts[2:]), body)
        else:
            self.answer(404, b"not found\n", [("Content-Type", "text/plain")])

    def proxy(self, body):
        if not self.proxy_allowed():
            return
        target = urllib.parse.urlsplit(self.path)
        if target.scheme != "http" or target.hostname not in LOCAL_HOSTS:
            self.answer(403, b"only local http targets\n", [("Content-Type", "text/plain")])
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        path = target.path or "/"
        if target.query:
            path += "?" + target.query
        try:
            conn = http.client.HTTPConnection(target.hostname, target.port or 80, timeout=FORWARD_TIMEOUT)
            conn.request(self.command, path, body=body if body or self.command == "POST" else None,
                         headers=headers)
            reply = conn.getresponse()
            out = reply.read()
            passed = [(k, v) for k, v in reply.getheaders() if k.lower() not in HOP_BY_HOP]
            conn.close()
        except OSError as e:
            self.answer(502, f"forward failed: {e}\n".encode(), [("Content-Type", "text/plain")])
            return
        self.answer(reply.status, out, passed)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so that a client that stalls in it or
        # fails it holds up nobody else.
        if self.tls is not None:
            request.settimeout(HANDSHAKE_TIMEOUT)
            try:
                request = self.tls.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
                request.do_handshake()
            except (OSError, ssl.SSLError):
                STATE.handshake(False)
                request.close()
                return
            STATE.handshake(True)
            request.settimeout(None)
            try:
                super().finish_request(request, client_address)
            finally:
                # The server closes only the plain socket it accepted, which the TLS one replaced.
                request.close()
            return
        super().finish_request(request, client_address)


def command(line):
    words = line.split()
    if not words:
        return "error empty command"
    if words[0] == "body" and len(words) == 2:
        data = b"" if words[1] == "-" else bytes.fromhex(words[1])
        with STATE.lock:
            STATE.body = data
        return "ok"
    if words[0] == "named" and len(words) == 3:
        data = b"" if words[2] == "-" else bytes.fromhex(words[2])
        with STATE.lock:
            STATE.named[words[1]] = data
        return "ok"
    if words[0] == "requests" and len(words) == 1:
        with STATE.lock:
            rows = ["\t".join(f.replace("\t", " ") for f in r) for r in STATE.requests]
        return "\n".join([f"ok {len(rows)}"] + rows)
    if words[0] == "handshakes" and len(words) == 1:
        with STATE.lock:
            return f"ok {STATE.attempts} {STATE.failures}"
    if words[0] == "root" and len(words) == 2:
        with STATE.lock:
            STATE.root = words[1]
        return "ok"
    if words[0] == "clear" and len(words) == 1:
        with STATE.lock:
            STATE.requests = []
            STATE.attempts = STATE.failures = 0
        return "ok"
    return f"error unknown command {words[0]}"


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--user")
    parser.add_argument("--password", default="")
    parser.add_argument("--proxy-user")
    parser.add_argument("--proxy-password", default="")
    ARGS = parser.parse_args()
    if bool(ARGS.cert) != bool(ARGS.key) or (ARGS.client_ca and not ARGS.cert):
        parser.error("--cert and --key go together, and --client-ca needs them")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    server = Server(("127.0.0.1", 0), Handler)
    if ARGS.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(ARGS.cert, ARGS.key)
        if ARGS.client_ca:
            tls.verify_mode = ssl.CERT_REQUIRED
            tls.load_verify_locations(ARGS.client_ca)
        server.tls = tls
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        for line in sys.stdin:
            try:
                answer = command(line)
            except ValueError as e:
                answer = f"error {e}"
            print(answer, flush=True)
    finally:
        STOP.set()


if __name__ == "__main__":
    main()
