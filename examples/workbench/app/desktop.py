"""A small sample work-bench back-end for the Morvex Agent desktop shell.

Python's standard library only. Run by the shell as `python -m app.desktop ... --native-host
--data-dir DIR` from the checkout's root. It serves a work-bench page on 127.0.0.1 at a free port,
announces "ready" on its standard output, answers the shell's requests (one JSON object a line on
standard input) and ends on the tray's "exit", on the "exit" desktop command, or when its standard
input ends. With MORVEX_SAMPLE_DROP naming files, it hands them to the page once as a drop.
"""

import argparse
import html
import http.server
import json
import os
import secrets
import sys
import threading
import urllib.parse

COOKIE_NAME = "morvex_session"
SESSION = secrets.token_hex(16)
STAGED = {}  # staged-file id -> path
STAGED_LOCK = threading.Lock()
OUTPUT_LOCK = threading.Lock()
STATE = {"drop_entry": False, "preferences": {"theme": "light"}}


def emit(message):
    line = json.dumps(message, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    with OUTPUT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def log(text):
    sys.stderr.write("[workbench] " + text + "\n")
    sys.stderr.flush()


PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Morvex work-bench</title>
<style>
  body { font: 15px/1.5 sans-serif; margin: 0; background: #f4f6fa; color: #1c2333; }
  header { background: #2b4c7e; color: #fff; padding: 18px 28px; font-size: 20px; }
  main { padding: 24px 28px; }
  .card { background: #fff; border-radius: 8px; padding: 16px 20px; margin-bottom: 16px;
          box-shadow: 0 1px 3px rgba(0,0,0,.12); }
  button { margin: 4px 8px 4px 0; padding: 6px 14px; }
  code { background: #eef1f6; padding: 1px 5px; border-radius: 4px; }
  #log { white-space: pre-wrap; font-family: monospace; font-size: 13px; }
</style>
</head>
<body>
<header>Morvex work-bench (sample back-end)</header>
<main>
  <div class="card">
    <div>Signed in: <b id="signed-in">%(signed_in)s</b></div>
    <div>Desktop features: <b id="shell-state">waiting for the shell</b></div>
    <div>Downloads go to <code>%(downloads)s</code></div>
  </div>
  <div class="card">
    <button onclick="call('drop-status')">Drop status</button>
    <button onclick="call('preferences-get')">Preferences</button>
    <button onclick="call('toggle-drop')">Toggle drop entry</button>
    <button onclick="call('hide')">Hide to tray</button>
    <a href="/download/report.txt" download>Download a report</a>
  </div>
  <div class="card">
    Drop files on this window. <input type="file" id="morvex-native-drop" multiple>
  </div>
  <div class="card"><div id="log"></div></div>
</main>
<script>
  function show(text) { document.getElementById("log").textContent += text + "\\n"; }
  function call(command) {
    if (!window.morvexDesktop) { show(command + ": no desktop bridge"); return; }
    window.morvexDesktop(command).then(
      (value) => show(command + " -> " + JSON.stringify(value)),
      (error) => show(command + " failed: " + error));
  }
  window.morvexDropScope = () => "sample";
  window.morvexDropReady = () => true;
  window.morvexDropError = (text) => show("drop: " + text);
  document.addEventListener("morvex-native-ready", (event) => {
    show("morvex-native-ready " + JSON.stringify(event.detail));
  });
  window.addEventListener("load", () => call("drop-status"));
  document.getElementById("morvex-native-drop").addEventListener("change", (event) => {
    const names = Array.from(event.target.files).map((file) => file.name + " (" + file.size + " B)");
    show("dropped: " + (names.join(", ") || "nothing"));
  });
</script>
</body>
</html>
"""

SHELL_SCRIPT = """(function () {
  var state = document.getElementById("shell-state");
  if (state) state.textContent = "ready";
})();
"""


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "MorvexWorkbench/1"
    downloads = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        log(format % args)

    def signed_in(self):
        header = self.headers.get("Cookie", "")
        for part in header.split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE_NAME and secrets.compare_digest(value, SESSION):
                return True
        return False

    def send_body(self, status, content_type, body):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):  # noqa: N802 - the base class's name
        path = urllib.parse.urlsplit(self.path).path
        if path in ("/", "/index.html"):
            page = PAGE % {
                "signed_in": "yes" if self.signed_in() else "no",
                "downloads": html.escape(Handler.downloads),
            }
            self.send_body(200, "text/html; charset=utf-8", page)
        elif path == "/desktop/native/shell-script":
            if not self.signed_in():
                self.send_body(403, "text/plain; charset=utf-8", "not signed in")
                return
            self.send_body(200, "text/javascript; charset=utf-8", SHELL_SCRIPT)
        elif path == "/download/report.txt":
            self.send_response(200)
            data = b"A sample report from the Morvex work-bench.\n"
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Disposition", 'attachment; filename="report.txt"')
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        elif path.startswith("/desktop/native/staged/"):
            if not self.signed_in():
                self.send_body(403, "text/plain; charset=utf-8", "not signed in")
                return
            with STAGED_LOCK:
                staged = STAGED.pop(path.rsplit("/", 1)[-1], None)
            if staged is None:
                self.send_body(404, "text/plain; charset=utf-8", "no such staged file")
                return
            try:
                with open(staged, "rb") as handle:
                    data = handle.read()
            except OSError:
                self.send_body(404, "text/plain; charset=utf-8", "staged file unreadable")
                return
            self.send_body(200, "application/octet-stream", data)
        else:
            self.send_body(404, "text/plain; charset=utf-8", "not found")


def stage_drop(request):
    files = []
    for path in request.get("paths") or []:
        if not isinstance(path, str) or not os.path.isfile(path):
            continue
        staged_id = secrets.token_hex(16)
        with STAGED_LOCK:
            STAGED[staged_id] = path
        files.append({"url": "/desktop/native/staged/" + staged_id,
                      "name": os.path.basename(path)})
    return files


def answer_desktop(command, payload):
    """The result of one desktop command, and whether the back-end ends after answering."""
    if command == "shell-configuration":
        return {"managed": False, "product": "Morvex work-bench sample"}, False
    if command == "drop-status":
        return {"enabled": STATE["drop_entry"]}, False
    if command == "toggle-drop":
        STATE["drop_entry"] = not STATE["drop_entry"]
        return {"enabled": STATE["drop_entry"]}, False
    if command == "preferences-get":
        return STATE["preferences"], False
    if command == "preferences-set":
        if isinstance(payload, dict):
            STATE["preferences"].update(payload)
        return STATE["preferences"], False
    if command == "update-state":
        return {"available": False}, False
    if command in ("work-directory", "data-directory"):
        return {"path": os.getcwd()}, False
    if command in ("restart", "enter-workbench", "apply-updates", "choose-directory"):
        return {"accepted": command}, False
    if command == "session-changed":
        return {"signed_in": payload is not False}, False
    if command == "exit":
        return None, True
    return None, False


def signed_in(request):
    cookies = request.get("cookies")
    value = cookies.get(COOKIE_NAME) if isinstance(cookies, dict) else None
    return isinstance(value, str) and secrets.compare_digest(value, SESSION)


def sample_drop_paths():
    """The files named by MORVEX_SAMPLE_DROP (separated by the path-list separator), if any."""
    listed = os.environ.get("MORVEX_SAMPLE_DROP", "")
    return [path for path in listed.split(os.pathsep) if path]


def handle_request(request):
    """Answers one request line; returns True when the back-end should end."""
    request_id = request.get("id")
    method = request.get("method")
    if method in ("desktop", "stage-drop") and not signed_in(request):
        emit({"id": request_id, "ok": False, "error": "登录信息无效，请重新打开程序"})
        return False
    if method == "desktop":
        result, ending = answer_desktop(request.get("command"), request.get("payload"))
        emit({"id": request_id, "ok": True, "result": result})
        # The page asks for the drop status once it has loaded: a good moment to hand it the
        # sample files, as if they had been dropped on the window.
        if request.get("command") == "drop-status" and not STATE.get("sample_dropped"):
            paths = sample_drop_paths()
            if paths:
                STATE["sample_dropped"] = True
                emit({"event": "drop", "paths": paths})
        return ending
    if method == "tray":
        command = request.get("command")
        emit({"id": request_id, "ok": True, "result": None})
        if command == "toggle-drop":
            STATE["drop_entry"] = not STATE["drop_entry"]
        return command == "exit"
    if method == "stage-drop":
        emit({"id": request_id, "ok": True, "result": {"files": stage_drop(request)}})
        return False
    emit({"id": request_id, "ok": False, "error": "该操作在示例工作台中不可用"})
    return False


def main():
    parser = argparse.ArgumentParser(prog="app.desktop")
    parser.add_argument("--native-host", action="store_true")
    parser.add_argument("--data-dir", default=os.getcwd())
    parser.add_argument("--background", action="store_true")
    options, _ = parser.parse_known_args()

    downloads = os.path.join(options.data_dir, "downloads")
    os.makedirs(downloads, exist_ok=True)
    Handler.downloads = downloads

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    origin = "http://127.0.0.1:%d" % server.server_address[1]
    log("serving " + origin)

    emit({
        "event": "ready",
        "origin": origin,
        "downloads": downloads,
        "cookie": {"name": COOKIE_NAME, "value": SESSION},
        "entry": "/",
        "background": options.background,
        "pid": os.getpid(),
    })
    emit({"event": "activity", "count": 0})

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            request = json.loads(line)
        except ValueError:
            log("unreadable request line")
            continue
        if not isinstance(request, dict):
            continue
        if handle_request(request):
            emit({"event": "closed"})
            break
    server.shutdown()


if __name__ == "__main__":
    main()
