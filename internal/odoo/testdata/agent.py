#!/usr/bin/env python3
"""A test print agent: the two JSON-RPC endpoints an Odoo server offers a
print agent, with jobs handed out from a list the test sets, the reports it
receives recorded, and switches for misbehaving.

Usage: agent.py PORTFILE   (listens on 127.0.0.1, a free port, written to PORTFILE)

Agent endpoints (JSON-RPC 2.0, method "call"):
  POST /print_agent/poll    params: token, version, system_queues
                            result: {"jobs": [...]} (the jobs not yet reported
                            whose queue was offered, or raw ones)
  POST /print_agent/result  params: token, job_id, ok, error
                            result: {"accepted": bool}
Control endpoints (plain JSON):
  POST /control/jobs    body: list of job objects (replaces the list); a job with
                        "force": true is handed out even for a queue not offered
  POST /control/misbehave  body: {"path": "/print_agent/poll", "mode": M, "times": n,
                            "delay": seconds}; times -1 forever, 0 clears
  GET  /control/state   {"calls": [...], "results": [...], "jobs": [...]}
Modes: refuse (a Forbidden error), slow (answer after delay), hang (answer
after delay, meant to outlast the client), close (cut the answer off part
way), garbage (not JSON), http502 (a 502 with a large body), rpcerror (an
error with another name), noname (an error without a data name), noresult,
badresult (a result of the wrong shape), nojobs (a result without "jobs"),
lose (the report is not recorded and the connection is cut).
"""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN = "secret-token"
LOCK = threading.Lock()
JOBS = []        # job objects, each with "state": "pending" | "done" | "failed"
CALLS = []       # every agent call: path, headers, params
RESULTS = []     # every recorded report
MISBEHAVE = {}   # path -> {"mode", "times", "delay"}


def take_misbehaviour(path):
    with LOCK:
        m = MISBEHAVE.get(path)
        if not m or m["times"] == 0:
            return None
        if m["times"] > 0:
            m["times"] -= 1
        return dict(m)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, code, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n)

    def do_GET(self):
        if self.path == "/control/state":
            with LOCK:
                self.send(200, json.dumps({"calls": CALLS, "results": RESULTS, "jobs": JOBS}))
            return
        self.send(404, "{}")

    def do_POST(self):
        raw = self.body()
        if self.path == "/control/jobs":
            with LOCK:
                JOBS[:] = json.loads(raw)
                for j in JOBS:
                    j.setdefault("state", "pending")
            self.send(200, "{}")
            return
        if self.path == "/control/misbehave":
            m = json.loads(raw)
            with LOCK:
                MISBEHAVE[m["path"]] = {"mode": m["mode"], "times": m.get("times", -1),
                                        "delay": m.get("delay", 0)}
            self.send(200, "{}")
            return
        if self.path not in ("/print_agent/poll", "/print_agent/result"):
            self.send(404, "{}")
            return
        req = json.loads(raw)
        params = req.get("params", {})
        with LOCK:
            CALLS.append({"path": self.path, "params": params, "request": req,
                          "headers": {k.lower(): v for k, v in self.headers.items()}})
        m = take_misbehaviour(self.path)
        mode = m["mode"] if m else None
        if m and m["delay"]:
            time.sleep(m["delay"])
        rid = req.get("id")

        def error(name):
            data = {"name": name} if name is not None else {}
            self.send(200, json.dumps({"jsonrpc": "2.0", "id": rid,
                                       "error": {"code": 200, "message": "Odoo Server Error",
                                                 "data": data}}))

        def result(value):
            self.send(200, json.dumps({"jsonrpc": "2.0", "id": rid, "result": value}))

        if mode == "refuse" or params.get("token") != TOKEN:
            return error("werkzeug.exceptions.Forbidden")
        if mode == "rpcerror":
            return error("odoo.exceptions.UserError")
        if mode == "noname":
            return error(None)
        if mode == "garbage":
            return self.send(200, "<html>Odoo is starting{")
        if mode == "http502":
            return self.send(502, "x" * (1 << 20), "text/plain")
        if mode == "noresult":
            return self.send(200, json.dumps({"jsonrpc": "2.0", "id": rid}))
        if mode == "badresult":
            return result([1, 2, 3])
        if mode == "nojobs" and self.path == "/print_agent/poll":
            return result({})
        if mode in ("close", "lose"):
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b'{"jsonrpc": "2.0", "result": {"jo')
            self.wfile.flush()
            self.close_connection = True
            return

        if self.path == "/print_agent/poll":
            offered = set(params.get("system_queues") or [])
            with LOCK:
                out = []
                for j in JOBS:
                    if j["state"] != "pending":
                        continue
                    if (j.get("connection") == "system" and j.get("queue") not in offered
                            and not j.get("force")):
                        continue
                    out.append({k: v for k, v in j.items() if k not in ("state", "force")})
            return self.send_jobs(rid, out)

        with LOCK:
            RESULTS.append({"job_id": params.get("job_id"), "ok": params.get("ok"),
                            "error": params.get("error")})
            accepted = False
            for j in JOBS:
                if j.get("id") == params.get("job_id") and j["state"] == "pending":
                    j["state"] = "done" if params.get("ok") else "failed"
                    accepted = True
        return result({"accepted": accepted})


def send_jobs_impl(handler, rid, jobs):
    """Writes a poll's answer; a job with "fill": k gets the base64 text of
    "ABC" * k, followed by "tail" when given, as its content, streamed rather than built, so that replies of
    hundreds of megabytes cost the agent nothing."""
    fills = []
    for j in jobs:
        if "fill" in j:
            j["content"] = "@@FILL%d@@" % len(fills)
            fills.append((j.pop("fill"), j.pop("tail", "")))
    text = json.dumps({"jsonrpc": "2.0", "id": rid, "result": {"jobs": jobs}})
    pieces = []
    for i, (k, tail) in enumerate(fills):
        before, text = text.split('"@@FILL%d@@"' % i, 1)
        pieces.append(before.encode() + b'"')
        pieces.append(k)
        pieces.append(tail.encode() + b'"')
    pieces.append(text.encode())
    length = sum(len(p) if isinstance(p, bytes) else 4 * p for p in pieces)
    handler.send_response(200)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(length))
    handler.end_headers()
    chunk = b"QUJD" * (1 << 18)
    for p in pieces:
        if isinstance(p, bytes):
            handler.wfile.write(p)
            continue
        left = p
        while left > 0:
            n = min(left, 1 << 18)
            handler.wfile.write(chunk if n == 1 << 18 else b"QUJD" * n)
            left -= n


Handler.send_jobs = lambda self, rid, jobs: send_jobs_impl(self, rid, jobs)


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    srv.serve_forever()


if __name__ == "__main__":
    main()
