#!/usr/bin/env python3
"""Measures the application against a bare WebKitGTK window on the same local page, in one run:
time from launch to the first finished load, and the peak resident memory of the whole process
tree (UI, web and network processes). Prints both as ratios app/bare.

The page reports its load event to the local server that serves it, so both programs are timed
the same way from outside. Peak memory is the sum of each process's high-water mark (VmHWM),
read just before the program is stopped.
"""
import http.server, os, signal, subprocess, sys, tempfile, threading, time

PAGE = b"""<!doctype html><meta charset=utf-8><title>bench</title>
<style>body{font:14px system-ui;margin:2em}</style>
<h1>Inbox</h1><ul>""" + b"".join(b"<li>Message %d from someone@example.test</li>" % i for i in range(300)) + b"""</ul>
<script>addEventListener('load',()=>fetch('/loaded',{method:'POST'}))</script>"""

loaded = threading.Event()

class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("content-type", "text/html; charset=utf-8")
        self.send_header("content-length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)
    def do_POST(self):
        loaded.set()
        self.send_response(204)
        self.end_headers()

def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out

def hwm_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0

def measure(cmd, env, settle):
    loaded.clear()
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    if not loaded.wait(120):
        os.killpg(proc.pid, signal.SIGKILL)
        raise SystemExit(f"no load from {cmd[0]}")
    took = time.monotonic() - start
    time.sleep(settle)  # let the web and network processes reach their working size
    peak = sum(hwm_kib(p) for p in tree(proc.pid))
    os.killpg(proc.pid, signal.SIGTERM)
    proc.wait(10)
    return took, peak

def main():
    app, bare = sys.argv[1], sys.argv[2]
    runs = int(os.environ.get("BENCH_RUNS", "5"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    home = tempfile.mkdtemp(prefix="velsor-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state",
               XDG_CACHE_HOME=f"{home}/cache", XDG_DATA_HOME=f"{home}/data", VELSOR_URL=url)
    results = {"app": [], "bare": []}
    for _ in range(runs):  # interleaved, so drift on the machine hits both alike
        results["bare"].append(measure([bare, url], env, 2.0))
        results["app"].append(measure([app], env, 2.0))
    med = lambda xs: sorted(xs)[len(xs) // 2]
    t_app, t_bare = med([r[0] for r in results["app"]]), med([r[0] for r in results["bare"]])
    m_app, m_bare = med([r[1] for r in results["app"]]), med([r[1] for r in results["bare"]])
    print(f"launch to first load: app {t_app*1000:.0f} ms, bare {t_bare*1000:.0f} ms, ratio {t_app/t_bare:.3f}")
    print(f"peak resident memory: app {m_app/1024:.1f} MiB, bare {m_bare/1024:.1f} MiB, ratio {m_app/m_bare:.3f}")

if __name__ == "__main__":
    main()
