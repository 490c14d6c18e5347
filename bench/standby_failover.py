"""Failover and failback of a standby pair, timed: the pair of tests/e2e/standby.py, its primary
killed and brought back ROUNDS times, with the endpoint hand-over and without it (the standby's
endpoints file emptied before each takeover, as a pair without it would have none). Each event
is split into detection (to the floating address on the new primary), apply (to the takeover's
record: wg0 up, endpoints handed over) and handshakes (to the last member's first reply).
Prints one JSON object: per variant and event, the medians of the longest member gap and of the
three parts, in seconds. Run as root through tests/e2e/run."""
import datetime
import json
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/e2e"))

import standby  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "5"))


def since(hub):
    """When the hub's record says it took its role, in seconds since the epoch."""
    text = open(os.path.join(hub.state, ".corvane.standby")).read()
    stamp = text.split("since: ", 1)[1].split("\n", 1)[0]
    # RFC 3339 with its zone ("Z" or an offset); nine digits of a second are more than
    # fromisoformat takes, and microseconds are plenty here.
    whole, fraction, zone = re.fullmatch(r"([^.]+)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", stamp).groups()
    micros = f".{fraction[:6]:0<6}" if fraction else ""
    zone = zone.replace("Z", "+00:00")
    return datetime.datetime.fromisoformat(whole + micros + zone).timestamp()


def event(pair, new, old, act, handover):
    """Runs `act` (which fails or restores `old`), waits until `new` serves every member; the
    longest gap and the three parts."""
    start = time.time()
    act()
    if not handover:
        open(os.path.join(new.state, "endpoints"), "w").close()
    standby.wait_for("the floating address", new.holds_floating, seconds=60, step=0.01)
    moved = time.time()
    standby.wait_for("the takeover", lambda: new.role() == "primary", seconds=30, step=0.01)
    took = since(new)
    pair.resumed(took, seconds=60)
    last = max(min(t for t in m.replies() if t > took) for m in pair.members)
    if old.keepalived:
        standby.wait_for("the release", lambda: old.role() == "backup" and not old.has_wg0())
    gap = max(m.gap(start) for m in pair.members)
    return {"gap": gap, "detection": moved - start, "apply": took - moved,
            "handshakes": last - took}


def rounds(handover):
    pair = standby.Pair(preempt_delay=1)
    out = {"failover": [], "failback": []}
    try:
        pair.setup(members=("m1", "m2", "m3"))
        for m in pair.members:
            m.start_pinging()
        a, b = pair.a, pair.b
        for _ in range(ROUNDS):
            a.standby("push")

            def restart():
                a.run("ip", "addr", "del", f"{standby.FLOATING}/32", "dev", "eth0", check=False)
                a.start_sshd()
                a.start_keepalived()
            out["failover"].append(event(pair, b, a, a.kill, handover))
            out["failback"].append(event(pair, a, b, lambda: (restart(), b.standby("push")),
                                         handover))
            time.sleep(1)
    finally:
        pair.close()
    return {k: {part: statistics.median(r[part] for r in v) for part in v[0]}
            for k, v in out.items()}


def main():
    result = {"rounds": ROUNDS, "with": rounds(True), "without": rounds(False)}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
