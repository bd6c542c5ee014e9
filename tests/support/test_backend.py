"""A scripted back-end for the shell's tests: speaks the line protocol on standard input and
output, does what "test-backend.json" in its data directory says, and records what it saw in
"test-backend-record.jsonl" beside it.

Script keys: "steps" (run in order), then "then": "echo" (answer every request with its own
text), "wait" (read until standard input ends, then exit) or "exit"; "exit_code" for the end;
"read_after": a file name in the data directory: standard input is not read before it exists.
Steps: {"send": line}, {"send_json": value}, {"send_hex": bytes in hex, written as they are},
{"send_many": {"line": text, "count": n}} (then records {"kind": "sent", "count": n}),
{"await_request": true}, {"reply": object without id, for the last request},
{"await_file": name in the data directory}, {"sleep": seconds}, {"close_stdout": true},
{"exit": code}, {"kill": signal number},
{"spawn_writer": {"await_file": name, "line": text}}.
"""
import json
import os
import queue
import sys
import threading
import time


def data_dir():
    args = sys.argv
    for i, arg in enumerate(args):
        if arg == "--data-dir" and i + 1 < len(args):
            return args[i + 1]
    return os.getcwd()


DATA = data_dir()
RECORD = os.path.join(DATA, "test-backend-record.jsonl")
record_lock = threading.Lock()
out_lock = threading.Lock()
requests = queue.Queue()
echo = threading.Event()


def record(entry):
    with record_lock:
        with open(RECORD, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")


def write(data):
    with out_lock:
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()


def send_json(value):
    write(json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n")


def await_file(name):
    path = os.path.join(DATA, name)
    while not os.path.exists(path):
        if not os.path.isdir(DATA):  # the test is over
            os._exit(0)
        time.sleep(0.005)


def reader(read_after):
    if read_after:
        await_file(read_after)
    stdin = sys.stdin.buffer
    while True:
        line = stdin.readline()
        if not line:
            record({"kind": "stdin-closed"})
            requests.put(None)
            return
        text = line.decode("utf-8", "replace")
        record({"kind": "request", "line": text})
        if echo.is_set():
            try:
                request = json.loads(text)
                send_json({"id": request["id"], "ok": True, "result": request})
            except Exception:
                pass
        else:
            requests.put(text)


def main():
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = [part.decode("utf-8", "replace") for part in f.read().split(b"\0")[:-1]]
    env = {k: v for k, v in os.environ.items() if k.startswith("MORVEX_") or k == "PYTHONIOENCODING"}
    record({"kind": "start", "argv": sys.argv, "cmdline": cmdline, "cwd": os.getcwd(),
            "env": env, "pid": os.getpid()})
    sys.stderr.write("test back-end %d started\n" % os.getpid())
    sys.stderr.flush()
    with open(os.path.join(DATA, "test-backend.json"), encoding="utf-8") as f:
        script = json.load(f)

    threading.Thread(target=reader, args=(script.get("read_after"),), daemon=True).start()
    last = None
    for step in script.get("steps", []):
        if "send" in step:
            write(step["send"].encode("utf-8") + b"\n")
        elif "send_json" in step:
            send_json(step["send_json"])
        elif "send_hex" in step:
            write(bytes.fromhex(step["send_hex"]))
        elif "await_request" in step:
            text = requests.get()
            if text is None:
                break
            last = json.loads(text)
        elif "reply" in step:
            reply = dict(step["reply"])
            reply["id"] = last["id"]
            send_json(reply)
        elif "send_many" in step:
            data = step["send_many"]["line"].encode("utf-8") + b"\n"
            for _ in range(step["send_many"]["count"]):
                write(data)
            record({"kind": "sent", "count": step["send_many"]["count"]})
        elif "stderr" in step:
            sys.stderr.write(step["stderr"])
            sys.stderr.flush()
        elif "await_file" in step:
            await_file(step["await_file"])
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "close_stdout" in step:
            with out_lock:
                sys.stdout.flush()
                os.close(1)
        elif "exit" in step:
            os._exit(step["exit"])
        elif "spawn_writer" in step:
            # A child that keeps this standard output open after this process has ended, and
            # writes one line once the file appears.
            spec = step["spawn_writer"]
            if os.fork() == 0:
                await_file(spec["await_file"])
                os.write(1, spec["line"].encode("utf-8") + b"\n")
                os._exit(0)
        elif "kill" in step:
            os.kill(os.getpid(), step["kill"])
            time.sleep(10)

    then = script.get("then", "wait")
    if then == "echo":
        echo.set()
        while True:
            text = requests.get()
            if text is None:
                break
            request = json.loads(text)
            send_json({"id": request["id"], "ok": True, "result": request})
    elif then == "wait":
        while requests.get() is not None:
            pass
    os._exit(script.get("exit_code", 0))


main()
