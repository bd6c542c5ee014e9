"""The shared loop of the end-to-end tests' back-ends, which the shell runs as app/desktop.py of a
source checkout (the test puts this module beside it). The checkout holds "e2e-backend.json":
{"ready": the "ready" event to announce first}. The back-end records every request line in
"e2e-record.jsonl", emits each event file "event-N.json" that the test writes (then removes it),
and answers every request that parses with {"id", "ok": true, "result": answer(request)}. It ends
when its standard input ends.
"""
import json
import os
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORD = os.path.join(ROOT, "e2e-record.jsonl")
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
            emit(event)
            os.remove(path)
            number += 1
        else:
            time.sleep(0.01)


def run(answer):
    with open(os.path.join(ROOT, "e2e-backend.json"), encoding="utf-8") as f:
        config = json.load(f)
    emit(config["ready"])
    threading.Thread(target=watch_events, daemon=True).start()
    for raw in sys.stdin.buffer:
        text = raw.decode("utf-8", "replace")
        with open(RECORD, "a", encoding="utf-8") as f:
            f.write(text if text.endswith("\n") else text + "\n")
        try:
            request = json.loads(text)
        except ValueError:
            continue
        emit({"id": request.get("id"), "ok": True, "result": answer(request)})
