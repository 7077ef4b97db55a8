#!/usr/bin/env python3
"""time_stamp_server.py CERT KEY CA PORT_FILE: an RFC 3161 time-stamp server on 127.0.0.1 for
tests. It answers each POSTed time-stamp query with `openssl ts -reply`, signed by CERT and KEY
(a time-stamping certificate issued by CA), and writes the port it listens on to PORT_FILE. Its
working files go beside PORT_FILE."""
import http.server
import os
import subprocess
import sys

cert, key, ca, port_file = sys.argv[1:]
MAX_QUERY = 64 * 1024
work = os.path.dirname(os.path.abspath(port_file))
config = os.path.join(work, "tsa.cnf")
with open(config, "w") as f:
    f.write(f"""[tsa]
default_tsa = test
[test]
serial = {work}/serial
crypto_device = builtin
signer_cert = {cert}
certs = {ca}
signer_key = {key}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if not 0 < length <= MAX_QUERY:
            self.send_error(413)
            return
        query = os.path.join(work, "query.tsq")
        with open(query, "wb") as f:
            f.write(self.rfile.read(length))
        reply = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", query],
                               capture_output=True, timeout=30, check=False)
        if reply.returncode != 0:
            sys.stderr.write(reply.stderr.decode(errors="replace"))
            self.send_error(500)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
