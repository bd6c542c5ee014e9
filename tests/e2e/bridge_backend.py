"""The back-end of the shell's end-to-end bridge tests (on scripted_backend.py): it answers
"shell-configuration" with {"managed": "managed-e2e"} and every other request with {"method",
"command", "payload"} of the request.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_backend  # noqa: E402


def answer(request):
    if request.get("command") == "shell-configuration":
        return {"managed": "managed-e2e"}
    return {key: request.get(key) for key in ("method", "command", "payload")}


scripted_backend.run(answer)
