"""The back-end of the shell's end-to-end tests under a window manager (on scripted_backend.py):
it answers "task-window-spec" with a task on the work-bench's "/task" page, every other request
with {"method", "command"} of the request.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_backend  # noqa: E402


def answer(request):
    if request.get("method") == "task-window-spec":
        with open(os.path.join(scripted_backend.ROOT, "e2e-backend.json"), encoding="utf-8") as f:
            origin = json.load(f)["ready"]["origin"]
        return {"id": 7, "kind": "task", "title": "任务七", "url": origin + "/task",
                "user_id": 1, "workspace_id": 1}
    return {"method": request.get("method"), "command": request.get("command")}


scripted_backend.run(answer)
