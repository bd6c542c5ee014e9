"""The back-end of the shell's end-to-end desktop tests (on scripted_backend.py): it answers
"stage-drop" with a batch naming one staged file per path ("/staged/<i>"), every other request
with {"method", "command"} of the request.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_backend  # noqa: E402


def answer(request):
    if request.get("method") == "stage-drop":
        files = [{"url": "/staged/%d" % i, "name": os.path.basename(p)}
                 for i, p in enumerate(request.get("paths") or [])]
        return {"files": files}
    return {"method": request.get("method"), "command": request.get("command")}


scripted_backend.run(answer)
