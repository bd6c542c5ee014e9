"""The back-end of the shell's end-to-end desktop tests, run by the shell as app/desktop.py of a
source checkout. Its folder's parent (the checkout) holds "e2e-backend.json": {"ready": the
"ready" event to announce first}. It records every request line in "e2e-record.jsonl", emits each
event file "event-N.json" that the test writes (then removes it), and answers requests:
"stage-drop" with a batch naming one staged file per path ("/staged/<i>"), every other request
with {"method", "command"} of the request. It ends when its standard input ends.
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
            time.sleep(0.02)


def answer(request):
    if request.get("method") == "stage-drop":
        files = [{"url": "/staged/%d" % i, "name": os.path.basename(p)}
                 for i, p in enumerate(request.get("paths") or [])]
        return {"files": files}
    return {"method": request.get("method"), "command": request.get("command")}


def main():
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


main()
