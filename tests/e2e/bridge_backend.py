"""The back-end of the shell's end-to-end bridge tests, run by the shell as app/desktop.py of a
source checkout. Its checkout holds "bridge-backend.json": {"ready": the "ready" event to announce}.
It records every request line in "bridge-record.jsonl", emits each event file "event-N.json" that
the test writes (then removes it), answers "shell-configuration" with {"managed": "managed-e2e"}
and every other request with {"method", "command", "payload"} of the request. It ends when its
standard input ends.
"""
import json
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORD = os.path.join(ROOT, "bridge-record.jsonl")
out_lock = threading.Lock()


def emit(value):
    line = json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)
    with out_lock:
        sys.stdout.buffer.write(line.encode("utf-8") + b"\n")
        sys.stdout.buffer.flush()


def watch_events():
    number = 0
    while True:
        path = os.path.join(ROOT, "event-%d.json" % number)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                event = json.load(f)
            os.remove(path)
            emit(event)
            number += 1
        else:
            time.sleep(0.01)


def main():
    with open(os.path.join(ROOT, "bridge-backend.json"), encoding="utf-8") as f:
        config = json.load(f)
    emit(config["ready"])
    threading.Thread(target=watch_events, daemon=True).start()
    for line in sys.stdin.buffer:
        text = line.decode("utf-8", "replace")
        with open(RECORD, "a", encoding="utf-8") as f:
            f.write(text if text.endswith("\n") else text + "\n")
        try:
            request = json.loads(text)
        except ValueError:
            continue
        if request.get("command") == "shell-configuration":
            result = {"managed": "managed-e2e"}
        else:
            result = {key: request.get(key) for key in ("method", "command", "payload")}
        emit({"id": request.get("id"), "ok": True, "result": result})


main()
