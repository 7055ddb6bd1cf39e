#!/usr/bin/env python3
"""The idle cost of the running application against a bare WebKitGTK window, both with their
windows hidden, measured side by side over the same span of the same run: CPU time of each
process tree, as a percentage of one core and as the ratio app/bare, and the wake-ups of each
UI process (voluntary plus involuntary context switches, per second).

It runs the test build (its service origin is a fake service on loopback that this script
serves, trusted through the build's test root), through the end-to-end runner, which gives it
a temporary HOME, a private session bus and a virtual display:

    tests/e2e/run.sh build-test/velsor-inbox bench/idle_cpu.py

The page is the service's page and sets the session cookie, and never says it is watching, so
every pass of the poll thread asks for chat and mail; the answers hold nothing new. The bare
window (BENCH_BARE, by default bench/bare_webview beside the application) shows the same list
over plain HTTP from the same server. Both windows are closed as a window manager closes them
(the bare one hides on close, as the application does), then CPU time (utime + stime of
/proc/<pid>/stat) is read for each UI process and each of its descendants (the web and network
processes) once a minute. The ratio is given for each minute (each holds one poll pass) as
min / median / max, and for the whole span. BENCH_IDLE_SECONDS sets the span (600 by default).

The span's figures come from /proc/<pid>/stat, which counts threads that have ended too but
only in 10 ms steps. A minute of an idle process is a few of those steps, so the minutes are
measured from the nanosecond run times of the live threads (/proc/<pid>/task/*/schedstat).
"""
import json
import os
import subprocess
import sys
import time

import harness
from harness import App, FakeService, HTTP_ORIGIN, Response, Screen, page, wait_until

SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "600"))
STEP = 60.0  # one poll pass
SETTLE = 5  # after the windows are hidden, before the span starts
TICKS = os.sysconf("SC_CLK_TCK")
BARE = os.environ.get("BENCH_BARE") or os.path.join(os.path.dirname(harness.BIN), "bench", "bare_webview")

LIST = "".join("<li>Message %d from someone@example.test</li>" % i for i in range(300))
PAGE = page("""
<h1>Inbox</h1><ul>%s</ul>
<script>addEventListener('load', function () { report('loaded', {}); });</script>
""" % LIST)
BARE_PAGE = page("""
<h1>Inbox</h1><ul>%s</ul>
<script>addEventListener('load', function () { report('bare-loaded', {}); });</script>
""" % LIST)

MAIL = json.dumps({
    "now": 1700000000000, "preview": True,
    "items": [{"account": "me@example.test", "id": "m%d" % i, "threadId": "t%d" % i,
               "from": "Sender %d" % i, "subject": "Subject %d" % i, "snippet": "Text",
               "split": "Important", "act": "tok-%d" % i} for i in range(20)]})
CHAT = json.dumps({"conversations": [
    {"id": "c%d" % i, "kind": "dm", "state": "open", "unread": 0, "muted": False,
     "lastAt": 1700000000000, "peer": {"name": "Peer %d" % i}} for i in range(5)]})


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                kids = [int(c) for c in f.read().split()]
        except OSError:
            kids = []
        out += kids
        todo += kids
    return out


def thread_seconds(pid):
    """Run time of the process's live threads, to the nanosecond."""
    total = 0
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0.0
    for t in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


def cpu(pid):
    """(name, CPU seconds of the process itself, of its live threads) or None once it is
    gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    try:  # the name in stat is cut to 15 bytes; the program's own path is not
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            name = os.path.basename(f.read().split(b"\0")[0].decode(errors="replace")) or name
    except OSError:
        pass
    fields = stat[stat.rindex(")") + 2:].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return name, (int(fields[11]) + int(fields[12])) / TICKS, thread_seconds(pid)


def switches(path):
    n = 0
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    n += int(line.split()[1])
    except OSError:
        pass
    return n


def wakeups(pid):
    """Context switches of the main thread (/proc/PID/status) and of all live threads."""
    try:
        tids = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        tids = []
    return (switches("/proc/%d/status" % pid),
            sum(switches("/proc/%d/task/%d/status" % (pid, t)) for t in tids))


def snapshot(pid):
    found = {}
    for p in [pid] + descendants(pid):
        c = cpu(p)
        if c:
            found[p] = c
    return {"cpu": found, "wake": wakeups(pid), "at": time.monotonic()}


def used(before, after, pid, precise=False):
    """CPU seconds per group of processes between two snapshots (from the live threads'
    run times when `precise`); a process that started in between counts from zero."""
    field = 2 if precise else 1
    groups = {}
    for p, found in after["cpu"].items():
        name, seconds = found[0], found[field]
        old = before["cpu"].get(p)
        spent = seconds - (old[field] if old and old[0] == name else 0.0)
        if precise:  # a thread that ended takes its time with it
            spent = max(0.0, spent)
        label = "UI process" if p == pid else name
        g = groups.setdefault(label, [0.0, 0])
        g[0] += spent
        g[1] += 1
    return groups


def total(groups):
    return sum(g[0] for g in groups.values())


def spread(xs):
    xs = sorted(xs)
    return "%.3f / %.3f / %.3f" % (xs[0], xs[len(xs) // 2], xs[-1])


def report(title, pid, first, last):
    span = last["at"] - first["at"]
    groups = used(first, last, pid)
    print("  %s:" % title)
    for label in sorted(groups, key=lambda k: (k != "UI process", k)):
        spent, count = groups[label]
        print("    %-24s %7.3f s CPU  %6.3f %% of one core%s" % (
            label, spent, 100 * spent / span, "" if count == 1 else "  (%d processes)" % count))
    print("    %-24s %7.3f s CPU  %6.3f %% of one core" % ("all together", total(groups),
                                                         100 * total(groups) / span))
    main_wake = (last["wake"][0] - first["wake"][0]) / span
    all_wake = (last["wake"][1] - first["wake"][1]) / span
    print("    UI process wake-ups     %7.2f /s main thread, %.2f /s all live threads" % (main_wake, all_wake))
    return groups


def shown_windows(screen, pid):
    """The viewable top-level windows of `pid`, whatever their title."""
    found = []
    for w in screen.root.query_tree().children:
        try:
            prop = w.get_full_property(screen.NET_WM_PID, screen.X.AnyPropertyType)
        except Exception:
            continue
        if prop and prop.value and prop.value[0] == pid and screen.viewable(w):
            found.append(w)
    return found


def main():
    service = FakeService()
    service.page("/", Response(PAGE, ctype="text/html; charset=utf-8", headers=[
        ("Set-Cookie", "ardel_sid=bench-session; Path=/; Secure; HttpOnly")]))
    service.page("/bare", BARE_PAGE)
    service.page("/api/native/poll", Response(MAIL))
    service.page("/api/chat/conversations", Response(CHAT))

    app = App()
    bare_log = open(os.path.join(harness.TMP, "bare.log"), "wb")
    bare = harness.popen([BARE, "--hide-on-close", HTTP_ORIGIN + "/bare"], stdout=bare_log,
                         stderr=subprocess.STDOUT)
    samples = []
    try:
        service.report("loaded")
        service.report("bare-loaded")
        screen = Screen()
        window = screen.main_window(app)
        bare_window = wait_until(lambda: shown_windows(screen, bare.pid), "the bare window")[0]
        for w in (window, bare_window):
            wait_until(lambda: screen.viewable(w), "the window shown")
            screen.close(w)
            wait_until(lambda: not screen.viewable(w), "the window hidden")
        time.sleep(SETTLE)

        polls_before = sum(1 for r in service.log if r.path == "/api/native/poll")
        start = time.monotonic()
        samples.append((snapshot(app.proc.pid), snapshot(bare.pid)))
        steps = max(1, int(round(SECONDS / STEP)))
        for i in range(1, steps + 1):
            time.sleep(max(0.0, start + i * SECONDS / steps - time.monotonic()))
            samples.append((snapshot(app.proc.pid), snapshot(bare.pid)))
        polls = sum(1 for r in service.log if r.path == "/api/native/poll") - polls_before
        if not app.alive():
            raise SystemExit("the application ended during the measurement:\n" + app.output())
        if bare.poll() is not None:
            raise SystemExit("the bare window ended during the measurement")
    finally:
        app.stop()
        bare.terminate()
        bare.wait(30)
        bare_log.close()
        service.close()

    span = samples[-1][0]["at"] - samples[0][0]["at"]
    print("idle with the windows hidden, %.0f s side by side, %d poll pass(es) answered:" % (span, polls))
    app_groups = report("application", app.proc.pid, samples[0][0], samples[-1][0])
    bare_groups = report("bare window", bare.pid, samples[0][1], samples[-1][1])
    ratios, ui_ratios = [], []
    for (a0, b0), (a1, b1) in zip(samples, samples[1:]):
        ga, gb = used(a0, a1, app.proc.pid, True), used(b0, b1, bare.pid, True)
        if total(gb) > 0:
            ratios.append(total(ga) / total(gb))
        ui_a, ui_b = ga.get("UI process", [0.0])[0], gb.get("UI process", [0.0])[0]
        if ui_b > 0:
            ui_ratios.append(ui_a / ui_b)
    print("  ratio app/bare, whole tree: %.3f over the span; per minute min / median / max %s" % (
        total(app_groups) / total(bare_groups), spread(ratios) if ratios else "n/a"))
    print("  ratio app/bare, UI process: %.3f over the span; per minute min / median / max %s" % (
        app_groups["UI process"][0] / bare_groups["UI process"][0],
        spread(ui_ratios) if ui_ratios else "n/a"))


if __name__ == "__main__":
    sys.exit(main())
