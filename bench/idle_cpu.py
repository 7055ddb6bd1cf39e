#!/usr/bin/env python3
"""The idle cost of the running application: CPU time used while its window is hidden and the
mail watch polls the service once a minute, as a percentage of one core.

It runs the test build (its service origin is a fake service on loopback that this script
serves, trusted through the build's test root), through the end-to-end runner, which gives it
a temporary HOME, a private session bus and a virtual display:

    tests/e2e/run.sh build-test/velsor-inbox bench/idle_cpu.py

The page is the service's page and sets the session cookie, and never says it is watching, so
every pass of the poll thread asks for chat and mail; the answers hold nothing new. The window
is closed as a window manager closes it, then CPU time (utime + stime of /proc/<pid>/stat) is
read for the UI process and for each of its descendants (the web and network processes) at
the start and the end of the measured span. BENCH_IDLE_SECONDS sets the span (300 by default).
"""
import json
import os
import sys
import time

import harness
from harness import App, FakeService, Response, Screen, page, wait_until

SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "300"))
SETTLE = 5  # after the window is hidden, before the span starts
TICKS = os.sysconf("SC_CLK_TCK")

PAGE = page("""
<h1>Inbox</h1><ul>%s</ul>
<script>addEventListener('load', function () { report('loaded', {}); });</script>
""" % "".join("<li>Message %d from someone@example.test</li>" % i for i in range(300)))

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


def cpu(pid):
    """(name, CPU seconds of the process itself) or None once it is gone."""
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
    return name, (int(fields[11]) + int(fields[12])) / TICKS


def snapshot(pid):
    found = {}
    for p in [pid] + descendants(pid):
        c = cpu(p)
        if c:
            found[p] = c
    return found


def main():
    service = FakeService()
    service.page("/", Response(PAGE, ctype="text/html; charset=utf-8", headers=[
        ("Set-Cookie", "ardel_sid=bench-session; Path=/; Secure; HttpOnly")]))
    service.page("/api/native/poll", Response(MAIL))
    service.page("/api/chat/conversations", Response(CHAT))

    app = App()
    try:
        service.report("loaded")
        screen = Screen()
        window = screen.main_window(app)
        wait_until(lambda: screen.viewable(window), "the window shown")
        screen.close(window)
        wait_until(lambda: not screen.viewable(window), "the window hidden")
        time.sleep(SETTLE)

        polls_before = sum(1 for r in service.log if r.path == "/api/native/poll")
        start_wall, before = time.monotonic(), snapshot(app.proc.pid)
        time.sleep(SECONDS)
        end_wall, after = time.monotonic(), snapshot(app.proc.pid)
        polls = sum(1 for r in service.log if r.path == "/api/native/poll") - polls_before
        if not app.alive():
            raise SystemExit("the application ended during the measurement:\n" + app.output())
    finally:
        app.stop()
        service.close()

    span = end_wall - start_wall
    groups = {}
    for p, (name, seconds) in after.items():
        # A process that started during the span counts from zero.
        used = seconds - (before[p][1] if p in before and before[p][0] == name else 0.0)
        label = "UI process" if p == app.proc.pid else name
        groups.setdefault(label, [0.0, 0])
        groups[label][0] += used
        groups[label][1] += 1
    print("idle with the window hidden, %.0f s, %d poll pass(es) answered:" % (span, polls))
    order = sorted(groups, key=lambda k: (k != "UI process", k))
    for label in order:
        used, count = groups[label]
        print("  %-24s %7.3f s CPU  %6.3f %% of one core%s" % (
            label, used, 100 * used / span, "" if count == 1 else "  (%d processes)" % count))
    total = sum(g[0] for g in groups.values())
    print("  %-24s %7.3f s CPU  %6.3f %% of one core" % ("all together", total, 100 * total / span))


if __name__ == "__main__":
    sys.exit(main())
