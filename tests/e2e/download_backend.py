"""The back-end of the shell's end-to-end download tests (on scripted_backend.py). Besides the
shared loop, it writes the text of each file "stderr-N.txt" that the test puts in the checkout to
its standard error as it is, without a line feed of its own (then removes the file).
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scripted_backend  # noqa: E402


def watch_stderr():
    number = 0
    while True:
        path = os.path.join(scripted_backend.ROOT, "stderr-%d.txt" % number)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                sys.stderr.write(f.read())
            sys.stderr.flush()
            os.remove(path)
            number += 1
        else:
            time.sleep(0.01)


threading.Thread(target=watch_stderr, daemon=True).start()
scripted_backend.run(lambda request: None)
