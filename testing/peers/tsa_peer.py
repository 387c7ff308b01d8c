#!/usr/bin/python3
"""Loopback RFC 3161 time-stamp authority for tests: `openssl ts -reply` behind HTTP (POST
"application/timestamp-query", any path) and the RFC 3161 TCP framing (4-byte big-endian length
that counts the flag byte, the flag, the DER body).

usage: tsa_peer.py --cert TSA_CERT --key TSA_KEY --certs CHAIN

Listens on 127.0.0.1 on two free ports and prints "PORTS <http> <tcp>" on stdout. Then it reads
commands on stdin, one a line, and answers each with a line "ok ..." (or "error <why>"):

  tsa [STATUS]         answer with `openssl ts -reply` (the start-up mode); over TCP a message
                       whose flag is not 0 (tsaMsg), or a query openssl cannot answer, gets an
                       errorMsgRep (flag 6); over HTTP with the status STATUS (200 unless given)
  forge SHIFT NONCE [CERT KEY] [imprint=OID] [ess=no]
                       answer every query with a granted reply whose token the peer makes itself:
                       over the query's imprint (its bytes named as the digest of algorithm OID
                       when given), dated SHIFT seconds from now, with the query's nonce when
                       NONCE is "echo" (none when "none"), signed by CERT and KEY (PEM files; the
                       peer's own authority unless given) through `openssl cms -sign`, with a
                       signing-certificate attribute naming the signer unless ess=no
  reply FLAG HEX       answer every request with these body bytes ("-" for none); TCP sends them
                       framed with FLAG, HTTP as the body of a 200 answer
  raw HEX              TCP sends exactly these bytes (header included) and closes; HTTP as reply
  silent               read the request and never answer, until the client gives up
  last                 "ok HEX": the bytes of the last request as received (TCP: with its header)

End of stdin (the test process ended or let go of the peer) or SIGTERM stops the peer.
Standard library only, so that any Python 3 runs it.
"""
import argparse
import http.server
import os
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import sys
import tempfile
import threading
import time

# A request larger than this is not a time-stamp query; the peer refuses to buffer it.
MAX_REQUEST = 1 << 20


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.mode = ("tsa", 200)
        self.last = b""
        self.serial = 0

    def get_mode(self):
        with self.lock:
            return self.mode

    def set_mode(self, mode):
        with self.lock:
            self.mode = mode

    def record(self, data):
        with self.lock:
            self.last = data

    def get_last(self):
        with self.lock:
            return self.last


STATE = State()
STOP = threading.Event()
CONFIG = None
SIGNER = None  # the authority's own certificate and key
SIGN_LOCK = threading.Lock()  # openssl ts -reply rewrites the serial file: one call at a time


def write_config(folder, cert, key, certs):
    path = os.path.join(folder, "tsa.cnf")
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("01\n")
    with open(path, "w") as f:
        f.write(
            f"""[ tsa ]
default_tsa = tsa1

[ tsa1 ]
serial = {folder}/serial
crypto_device = builtin
signer_cert = {cert}
certs = {certs}
signer_key = {key}
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.5.6
digests = sha1, sha256, sha384, sha512, ripemd160
accuracy = secs:1, millisecs:500, microsecs:100
clock_precision_digits = 0
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha1
"""
        )
    return path


def stamp(query):
    with SIGN_LOCK:
        p = subprocess.run(
            ["openssl", "ts", "-reply", "-config", CONFIG, "-queryfile", "/dev/stdin", "-out", "/dev/stdout"],
            input=query,
            capture_output=True,
        )
    if p.returncode != 0 or not p.stdout:
        raise RuntimeError(p.stderr.decode(errors="replace").strip() or "openssl ts -reply failed")
    return p.stdout


def der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        size = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + length + content


def der_elements(data):
    """The (tag, whole TLV) of each element of a DER SEQUENCE's content."""
    out, i = [], 0
    while i < len(data):
        tag, first = data[i], data[i + 1]
        if first < 0x80:
            start, n = i + 2, first
        else:
            count = first & 0x7F
            start, n = i + 2 + count, int.from_bytes(data[i + 2:i + 2 + count], "big")
        out.append((tag, data[i:start + n]))
        i = start + n
    return out


def contents(tlv):
    """The contents of one DER element, without its tag and length."""
    return tlv[2 + (tlv[1] & 0x7F if tlv[1] >= 0x80 else 0):]


def query_parts(query):
    """The messageImprint and the nonce (None without one) of a TimeStampReq, as DER."""
    (_, outer), = der_elements(query)
    elements = der_elements(contents(outer))
    imprint = next(tlv for tag, tlv in elements if tag == 0x30)
    integers = [tlv for tag, tlv in elements if tag == 0x02]
    return imprint, (integers[1] if len(integers) > 1 else None)


def oid(dotted):
    """The DER of an OBJECT IDENTIFIER given in dotted form."""
    numbers = [int(n) for n in dotted.split(".")]
    body = b""
    for n in [40 * numbers[0] + numbers[1]] + numbers[2:]:
        chunk = [n & 0x7F]
        n >>= 7
        while n:
            chunk.append(0x80 | (n & 0x7F))
            n >>= 7
        body += bytes(reversed(chunk))
    return der(0x06, body)


def renamed_imprint(imprint, algorithm):
    """The messageImprint with its bytes and another algorithm's name."""
    (_, whole), = der_elements(imprint)
    hashed = next(tlv for tag, tlv in der_elements(contents(whole)) if tag == 0x04)
    return der(0x30, der(0x30, oid(algorithm) + b"\x05\x00") + hashed)


def forge(query, shift, nonce, cert, key, algorithm=None, ess=True):
    imprint, query_nonce = query_parts(query)
    if algorithm:
        imprint = renamed_imprint(imprint, algorithm)
    with SIGN_LOCK:
        STATE.serial += 1
        serial = STATE.serial
    when = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() + shift))
    info = (der(0x02, b"\x01") + der(0x06, bytes.fromhex("2a030401")) + imprint +
            der(0x02, serial.to_bytes((serial.bit_length() + 8) // 8, "big")) + der(0x18, when.encode()))
    if nonce == "echo" and query_nonce is not None:
        info += query_nonce
    p = subprocess.run(
        ["openssl", "cms", "-sign", "-binary", "-nodetach", "-nosmimecap", "-md", "sha256", "-outform", "DER",
         "-econtent_type", "1.2.840.113549.1.9.16.1.4", "-signer", cert, "-inkey", key,
         "-in", "/dev/stdin", "-out", "/dev/stdout"] + (["-cades"] if ess else []),
        input=der(0x30, info),
        capture_output=True,
    )
    if p.returncode != 0 or not p.stdout:
        raise RuntimeError(p.stderr.decode(errors="replace").strip() or "openssl cms -sign failed")
    return der(0x30, der(0x30, der(0x02, b"\x00")) + p.stdout)


def answer(query, mode):
    """The reply body of the time-stamping modes."""
    if mode[0] == "forge":
        return forge(query, *mode[1:])
    return stamp(query)


def hold(sock):
    """Keeps a connection open without answering until the client closes it or the peer stops."""
    sock.settimeout(0.2)
    while not STOP.is_set():
        try:
            if not sock.recv(4096):
                return
        except socket.timeout:
            continue
        except OSError:
            return


class HttpFront(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0) or 0)
        if length < 0 or length > MAX_REQUEST:
            self.send_error(413)
            return
        body = self.rfile.read(length)
        STATE.record(body)
        if self.headers.get("Content-Type", "").split(";")[0].strip() != "application/timestamp-query":
            self.send_error(415)
            return
        mode = STATE.get_mode()
        if mode[0] == "silent":
            hold(self.connection)
            self.close_connection = True
            return
        status = 200
        if mode[0] in ("tsa", "forge"):
            try:
                out = answer(body, mode)
            except Exception as e:
                print(f"tsa_peer: {e}", file=sys.stderr)
                self.send_error(500)
                return
            if mode[0] == "tsa":
                status = mode[1]
        else:
            out = mode[-1]
        self.send_response(status)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


def read_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


class TcpFront(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        try:
            header = read_exact(sock, 5)
            length, flag = struct.unpack(">IB", header)
            if length < 1 or length - 1 > MAX_REQUEST:
                STATE.record(header)
                return
            body = read_exact(sock, length - 1)
        except (EOFError, OSError):
            return
        STATE.record(header + body)
        mode = STATE.get_mode()
        if mode[0] == "silent":
            hold(sock)
            return
        if mode[0] == "raw":
            message = mode[1]
        elif mode[0] == "reply":
            message = struct.pack(">IB", len(mode[2]) + 1, mode[1]) + mode[2]
        elif flag != 0:  # only tsaMsg is a query
            text = b"request refused"
            message = struct.pack(">IB", len(text) + 1, 6) + text
        else:
            try:
                out = answer(body, mode)
                message = struct.pack(">IB", len(out) + 1, 5) + out
            except Exception as e:
                print(f"tsa_peer: {e}", file=sys.stderr)
                text = str(e).encode()[:200]
                message = struct.pack(">IB", len(text) + 1, 6) + text
        try:
            sock.sendall(message)
        except OSError:
            pass


class HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True


class TcpServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def parse_hex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def command(line):
    words = line.split()
    if not words:
        return "error empty command"
    name = words[0]
    if name == "tsa" and len(words) <= 2:
        STATE.set_mode(("tsa", int(words[1]) if len(words) == 2 else 200))
    elif name == "forge" and len(words) >= 3 and words[2] in ("echo", "none"):
        files = [w for w in words[3:] if "=" not in w]
        options = dict(w.split("=", 1) for w in words[3:] if "=" in w)
        if len(files) not in (0, 2) or not set(options) <= {"imprint", "ess"}:
            return "error bad forge command"
        cert, key = files if files else (SIGNER[0], SIGNER[1])
        STATE.set_mode(("forge", int(words[1]), words[2], cert, key, options.get("imprint"),
                        options.get("ess") != "no"))
    elif name == "silent" and len(words) == 1:
        STATE.set_mode(("silent",))
    elif name == "reply" and len(words) == 3:
        flag = int(words[1])
        if not 0 <= flag <= 255:
            return "error flag out of range"
        STATE.set_mode(("reply", flag, parse_hex(words[2])))
    elif name == "raw" and len(words) == 2:
        STATE.set_mode(("raw", parse_hex(words[1])))
    elif name == "last" and len(words) == 1:
        return "ok " + (STATE.get_last().hex() or "-")
    else:
        return f"error unknown command {name}"
    return "ok"


def main():
    global CONFIG, SIGNER
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--certs", required=True)
    args = parser.parse_args()
    # SIGTERM ends the process through the clean-up below, like the end of stdin.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    folder = tempfile.mkdtemp(prefix="tsa-peer.")
    try:
        SIGNER = (os.path.abspath(args.cert), os.path.abspath(args.key))
        CONFIG = write_config(folder, SIGNER[0], SIGNER[1], os.path.abspath(args.certs))
        http_server = HttpServer(("127.0.0.1", 0), HttpFront)
        tcp_server = TcpServer(("127.0.0.1", 0), TcpFront)
        for server in (http_server, tcp_server):
            threading.Thread(target=server.serve_forever, daemon=True).start()
        print(f"PORTS {http_server.server_address[1]} {tcp_server.server_address[1]}", flush=True)
        for line in sys.stdin:
            try:
                answer = command(line)
            except ValueError as e:
                answer = f"error {e}"
            print(answer, flush=True)
    finally:
        STOP.set()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
