"""The back-end of the shell's end-to-end connection-lost tests (on scripted_backend.py).
"e2e-backend.json" may say under "first" how its first launch ends: "exit" ends at once without a
line, "ready-exit" announces "first_ready" and then ends at once. Every other launch announces
"ready" and answers every request with null.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_backend  # noqa: E402

LAUNCHES = os.path.join(scripted_backend.ROOT, "e2e-launches")

with open(os.path.join(scripted_backend.ROOT, "e2e-backend.json"), encoding="utf-8") as f:
    first = json.load(f)
first_launch = not os.path.exists(LAUNCHES)
with open(LAUNCHES, "a", encoding="utf-8") as f:
    f.write("launch\n")

if first_launch and first.get("first") == "ready-exit":
    scripted_backend.emit(first["first_ready"])
if first_launch and first.get("first") in ("exit", "ready-exit"):
    sys.exit(0)
scripted_backend.run(lambda request: None)
