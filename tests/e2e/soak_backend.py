"""The back-end of the shell's soak test (on scripted_backend.py): it answers at once, a
"task-window-spec" with a task on the work-bench's "/task" page, every other request with
{"method", "command"} of the request.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_backend  # noqa: E402

with open(os.path.join(scripted_backend.ROOT, "e2e-backend.json"), encoding="utf-8") as f:
    ORIGIN = json.load(f)["ready"]["origin"]


def answer(request):
    if request.get("method") == "task-window-spec":
        payload = request.get("payload") or {}
        return {"kind": "task", "id": payload.get("id"), "title": "soak",
                "url": ORIGIN + "/task"}
    return {"method": request.get("method"), "command": request.get("command")}


scripted_backend.run(answer)
