"""The back-end of the shell's end-to-end link tests (on scripted_backend.py). It announces the
work-bench, emits the test's event files and answers every request line with {"command", "size"
of its payload text}, and it does what these files in the checkout ask:
  "stall": reads nothing more from standard input until "resume" appears, and a line whose read
    was already under way when the stall began is held unanswered with the rest;
  "mute": records the requests it reads but answers none;
  "flood.json" {"lines": n}: writes n "activity" lines as fast as the shell takes them, then
    "hide" and a "show" whose target is "/flood-done";
  "end": exits;
  "orphan": starts a child that keeps standard output open until "release" appears, and exits.
"""
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_backend as sb  # noqa: E402


def there(name):
    return os.path.exists(os.path.join(sb.ROOT, name))


def flood(lines):
    chunk = b'{"count":3,"event":"activity"}\n' * 1000
    with sb.out_lock:
        for _ in range(lines // 1000):
            sys.stdout.buffer.write(chunk)
        sys.stdout.buffer.flush()
    sb.emit({"event": "hide"})
    sb.emit({"event": "show", "target": "/flood-done"})


def control():
    while True:
        if there("flood.json"):
            path = os.path.join(sb.ROOT, "flood.json")
            with open(path, encoding="utf-8") as f:
                lines = json.load(f)["lines"]
            os.remove(path)
            flood(lines)
        if there("end"):
            os._exit(0)
        if there("orphan"):
            if os.fork() == 0:
                while not there("release") and os.path.isdir(sb.ROOT):
                    time.sleep(0.05)
                os._exit(0)
            os._exit(0)
        time.sleep(0.01)


def main():
    with open(os.path.join(sb.ROOT, "e2e-backend.json"), encoding="utf-8") as f:
        config = json.load(f)
    sb.emit(config["ready"])
    threading.Thread(target=sb.watch_events, daemon=True).start()
    threading.Thread(target=control, daemon=True).start()
    stdin = sys.stdin.buffer
    while True:
        while there("stall") and not there("resume"):
            time.sleep(0.01)
        raw = stdin.readline()
        if not raw:
            return
        # Idle, the loop waits inside readline: the line that ends that wait may come after the
        # stall began, and is then held like the lines behind it.
        while there("stall") and not there("resume"):
            time.sleep(0.01)
        with open(sb.RECORD, "a", encoding="utf-8") as f:
            f.write(raw.decode("utf-8", "replace"))
        if there("mute"):
            continue
        try:
            request = json.loads(raw.decode("utf-8"))
        except ValueError:
            continue
        payload = request.get("payload")
        text = payload.get("text", "") if isinstance(payload, dict) else ""
        sb.emit({"id": request.get("id"), "ok": True,
                 "result": {"command": request.get("command"), "size": len(text)}})


main()
