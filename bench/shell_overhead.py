#!/usr/bin/env python3
"""Measures the application against a bare WebKitGTK window on the same local page, in one run,
and prints each figure as the ratio app/bare (min / median / max over the pairs):

- launch to the first finished load (the page reports its load event to the local server);
- launch to the window's first map (MapNotify of a top-level window of the process on the X
  display);
- CPU time of the UI process from launch to the first load (utime + stime, read when the load is
  reported);
- CPU time of the UI process's main thread from launch to the window's first map (its run time
  in nanoseconds from /proc/PID/task/PID/schedstat, read at the MapNotify): the work that stands
  between launch and map, which a loaded machine stretches far less than it stretches the time;
- memory of the whole process tree (UI, web and network processes) 5 seconds after the load:
  the sum of each process's Pss_Anon from /proc/PID/smaps_rollup, and beside it the sum of its
  USS (Private_Clean + Private_Dirty). Shared pages are not counted once per process.

One warm-up pair is run and dropped (cold caches), then BENCH_PAIRS pairs (15 by default) in
alternating order, so that drift on the machine hits both alike. The launch-to-load and map
ratios of single pairs spread by some ±15 % on a desktop machine, so their medians need more
pairs than memory does: BENCH_TIMING_PAIRS more pairs (45 by default) are timed without the
settling wait, each launch ended as soon as its load and map are seen, and the time figures are
taken over all the pairs. More than one application may be given (an older build, say): each is
timed in every pair against the same bare run.

    shell_overhead.py APP BARE [APP ...]
"""
import ctypes, http.server, os, signal, subprocess, sys, tempfile, threading, time

PAGE = b"""<!doctype html><meta charset=utf-8><title>bench</title>
<style>body{font:14px system-ui;margin:2em}</style>
<h1>Inbox</h1><ul>""" + b"".join(b"<li>Message %d from someone@example.test</li>" % i for i in range(300)) + b"""</ul>
<script>addEventListener('load',()=>fetch('/loaded',{method:'POST'}))</script>"""

SETTLE = 5.0  # seconds after the load, before memory is read
TICKS = os.sysconf("SC_CLK_TCK")


class Run:
    """What one launch is waiting for; the server and the X watcher fill it in."""
    def __init__(self):
        self.pid = None
        self.start = None
        self.loaded = threading.Event()
        self.load_at = self.load_cpu = self.map_at = self.map_cpu = None


current = Run()
lock = threading.Lock()


def main_thread_cpu(pid):
    """Run time of the main thread so far, in seconds (schedstat's nanoseconds, or clock ticks
    where the kernel keeps no schedstat)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, IndexError, ValueError):
        return cpu_seconds(pid, f"/proc/{pid}/task/{pid}/stat")


def cpu_seconds(pid, path=None):
    try:
        with open(path or f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except (OSError, IndexError):
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("content-type", "text/html; charset=utf-8")
        self.send_header("content-length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)
    def do_POST(self):
        at = time.monotonic()
        with lock:
            run = current
        if not run.loaded.is_set():
            run.load_at, run.load_cpu = at, cpu_seconds(run.pid)
            run.loaded.set()
        self.send_response(204)
        self.end_headers()


def watch_maps():
    """Notes the first MapNotify of a top-level window whose _NET_WM_PID is the launch's."""
    from Xlib import X, display
    d = display.Display()
    root = d.screen().root
    pid_atom = d.intern_atom("_NET_WM_PID")
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.flush()

    def pid_of(w):
        try:
            prop = w.get_full_property(pid_atom, X.AnyPropertyType)
            if prop and prop.value:
                return prop.value[0]
            # Under a window manager the mapped child of the root is its frame.
            for child in w.query_tree().children:
                prop = child.get_full_property(pid_atom, X.AnyPropertyType)
                if prop and prop.value:
                    return prop.value[0]
        except Exception:
            pass
        return None

    while True:
        ev = d.next_event()
        if ev.type != X.MapNotify:
            continue
        at = time.monotonic()
        with lock:
            run = current
        if run.map_at is None and run.pid is not None and pid_of(ev.window) == run.pid:
            run.map_at, run.map_cpu = at, main_thread_cpu(run.pid)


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


def memory_kib(pid):
    """(Pss_Anon, USS) of one process in KiB."""
    found = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":"):
                    found[parts[0][:-1]] = int(parts[1])
    except OSError:
        pass
    return found.get("Pss_Anon", 0), found.get("Private_Clean", 0) + found.get("Private_Dirty", 0)


_prctl = ctypes.CDLL(None, use_errno=True).prctl


def die_with(parent):
    """What a launch runs before its program: SIGKILL once this script goes, however it ends
    (its web processes follow their UI process)."""
    def setup():
        _prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG
        if os.getppid() != parent:
            os._exit(127)
    return setup


def measure(cmd, env, settle=True):
    global current
    run = Run()
    with lock:
        current = run
    run.start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, preexec_fn=die_with(os.getpid()))
    with lock:
        run.pid = proc.pid
    if not run.loaded.wait(120):
        os.killpg(proc.pid, signal.SIGKILL)
        raise SystemExit(f"no load from {cmd[0]}")
    mem = []
    if settle:
        time.sleep(SETTLE)  # let the web and network processes reach their working size
        mem = [memory_kib(p) for p in tree(proc.pid)]
    else:
        deadline = time.monotonic() + 30
        while run.map_at is None and time.monotonic() < deadline:
            time.sleep(0.01)
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    if run.map_at is None:
        raise SystemExit(f"no window of {cmd[0]} was seen mapped")
    found = {"load": run.load_at - run.start, "map": run.map_at - run.start, "cpu": run.load_cpu,
             "map_cpu": run.map_cpu}
    if settle:
        found.update(pss_anon=sum(m[0] for m in mem), uss=sum(m[1] for m in mem))
    return found


def spread(xs):
    xs = sorted(xs)
    return xs[0], xs[len(xs) // 2], xs[-1]


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    apps, bare = [sys.argv[1]] + sys.argv[3:], sys.argv[2]
    pairs = int(os.environ.get("BENCH_PAIRS", os.environ.get("BENCH_RUNS", "15")))
    timing_pairs = int(os.environ.get("BENCH_TIMING_PAIRS", "45"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=watch_maps, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    home = tempfile.mkdtemp(prefix="velsor-bench-")
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/config", XDG_STATE_HOME=f"{home}/state",
               XDG_CACHE_HOME=f"{home}/cache", XDG_DATA_HOME=f"{home}/data", VELSOR_URL=url)
    cmds = [("bare", [bare, url])] + [(a, [a]) for a in apps]
    rounds = []
    for i in range(pairs + timing_pairs + 1):  # the first is the warm-up
        order = cmds if i % 2 == 0 else cmds[::-1]
        rounds.append({name: measure(cmd, env, settle=i <= pairs) for name, cmd in order})
    rounds = rounds[1:]

    med = lambda xs: spread(xs)[1]
    figures = [("load", "launch to first load", 1000, "ms"), ("map", "launch to first map", 1000, "ms"),
               ("cpu", "UI process CPU to first load", 1000, "ms"),
               ("map_cpu", "UI main thread CPU to map", 1000, "ms"),
               ("pss_anon", "Pss_Anon of the tree", 1 / 1024, "MiB"), ("uss", "USS of the tree", 1 / 1024, "MiB")]
    print(f"{pairs} pairs with memory and {timing_pairs} timed only, after one warm-up pair; "
          "ratios app/bare as min / median / max")
    for app in apps:
        if len(apps) > 1:
            print(app)
        for key, title, scale, unit in figures:
            # The memory figures come from the settled pairs only; a figure not read is left out.
            had = [r for r in rounds if r["bare"].get(key) is not None and r[app].get(key) is not None]
            ratios = [r[app][key] / r["bare"][key] for r in had if r["bare"][key]]
            lo, mid, hi = spread(ratios)
            print(f"  {title:30s} app {med([r[app][key] for r in had]) * scale:7.1f} {unit}, "
                  f"bare {med([r['bare'][key] for r in had]) * scale:7.1f} {unit}, "
                  f"ratio {lo:.3f} / {mid:.3f} / {hi:.3f}  ({len(ratios)} pairs)")


if __name__ == "__main__":
    main()
