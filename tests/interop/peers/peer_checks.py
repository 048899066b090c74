"""What the protocol peers share: each check prints one JSON line
{"check", "ok", "detail"?}, the last line is "done", and the exit code is 0
when every check passed, 1 when any failed (or on a fault), 2 on a usage
error. A peer takes the server's port as its only argument.
"""

import asyncio
import json
import sys

failed = 0


def report(check, ok, detail=None):
    global failed
    line = {"check": check, "ok": bool(ok)}
    if not ok:
        failed += 1
        if detail is not None:
            line["detail"] = str(detail)
    print(json.dumps(line, ensure_ascii=False, separators=(",", ":")), flush=True)


def run(scenario, usage):
    """Runs `scenario(port)`; a fault in it counts as a failed check."""
    if len(sys.argv) not in (2, 3):  # a peer may take one more argument of its own
        print(usage, file=sys.stderr)
        return 2
    try:
        asyncio.run(scenario(int(sys.argv[1])))
    except Exception as error:  # a fault: report it as a failed check
        report("scenario ran to the end", False, repr(error))
    print("done", flush=True)
    return 0 if failed == 0 else 1
