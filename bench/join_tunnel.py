"""Time to tunnel with an invitation: a fresh member machine (a network namespace of its own) runs
`corvane join` with its invitation file against the hub of tests/e2e/hubnet.py (its API over
HTTPS with a pinned self-signed certificate, its apply run as the apply unit runs it), from the
start of the command to its exit after the first reply from the hub through the tunnel. ROUNDS
members, one after another. The time of each step is that of join's own line for it, as the
lines arrive; the hub's apply is timed where its path unit runs it. Prints one JSON object with
the medians, in seconds. Run as root through tests/e2e/run."""
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/e2e"))

from hubnet import API, ApiHub, Machine  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "10"))
# join's lines, each the end of a step, in order.
STEPS = [("key", "Key pair made"), ("register", "Registered"),
         ("configuration", "Configuration written"), ("tunnel up", "Tunnel up"),
         ("handshake", "Handshake"), ("reply", "Reply")]


def one(hub, n):
    member = Machine(hub, f"m{n}", f"192.0.2.{20 + n}")
    invitation = os.path.join(hub.work, f"m{n}.invitation")
    hub.corvane("invite", "brimlet", str(n), "--api-url", API, "--tls-cert", hub.cert,
                "--output-file", invitation)
    applies = len(hub.unit.applies)
    start = time.monotonic()
    job = member.start("--interface", f"wgm{n}", invitation)
    marks = {}
    for line in job.stdout:
        for step, prefix in STEPS:
            if line.startswith(prefix):
                marks[step] = time.monotonic() - start
    job.wait()
    total = time.monotonic() - start
    if job.returncode != 0 or len(marks) != len(STEPS):
        raise SystemExit(f"join {n} failed ({job.returncode}): {marks}")
    apply_start, apply_end = hub.unit.applies[applies]
    return dict(marks, total=total, apply_start=apply_start - start, apply_end=apply_end - start)


def main():
    hub = ApiHub()
    try:
        runs = [one(hub, n) for n in range(1, ROUNDS + 1)]
    finally:
        hub.close()
    medians = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
    # Each step's own share: the median time from the line before it (the start, for the first).
    shares = {step: statistics.median(r[step] - (r[STEPS[i - 1][0]] if i else 0.0) for r in runs)
              for i, (step, _) in enumerate(STEPS)}
    # The runs whose first handshake went out before the hub had applied the member, which join
    # then renews.
    late = sum(1 for r in runs if r["handshake"] - r["tunnel up"] > 0.05)
    print(json.dumps({"rounds": ROUNDS, "total": medians["total"], "steps": shares,
                      "apply_start": medians["apply_start"], "apply_end": medians["apply_end"],
                      "exit": medians["total"] - medians["reply"], "renewed": late}))


if __name__ == "__main__":
    main()
