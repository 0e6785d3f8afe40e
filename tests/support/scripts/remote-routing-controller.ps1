# A stand-in for the elevated routing controller, run by the PowerShell
# stand-in through python3. Appends one JSON line per run to
# controller-actions.log beside itself (the action, every argument, and
# whether the "watch" path of the modes file existed), then behaves as
# controller-modes.json beside itself asks for the action:
#   "ok" (the default): Preflight and Status print their marker lines, exit 0
#   "exit N": exit N without a marker
#   "phrase:TEXT": print TEXT and exit 1
#   "hang": sleep until killed
#   "hang child": start a child that sleeps, then sleep until killed; the
#     child's pid goes to controller-child.pid beside this script
#   "stop-game": send SIGSTOP to the -GameProcessId process, exit 0
# A list gives the behaviour of the first, second, ... run of the action;
# runs past its end take the last entry.
import json
import os
import signal
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
action = args[args.index("-Action") + 1] if "-Action" in args else ""
modes = {}
try:
    with open(os.path.join(here, "controller-modes.json"), encoding="utf-8") as f:
        modes = json.load(f)
except FileNotFoundError:
    pass
log_path = os.path.join(here, "controller-actions.log")
previous = 0
try:
    with open(log_path, encoding="utf-8") as f:
        previous = sum(1 for line in f if json.loads(line)["action"] == action)
except FileNotFoundError:
    pass
watch = modes.get("watch")
entry = {"action": action, "args": args, "watched": bool(watch) and os.path.exists(watch)}
with open(log_path, "a", encoding="utf-8") as f:
    f.write(json.dumps(entry) + "\n")

mode = modes.get(action, "ok")
if isinstance(mode, list):
    mode = mode[min(previous, len(mode) - 1)]
markers = {"Preflight": "REMOTE RELAY LIVE PREFLIGHT PASSED", "Status": "REMOTE ROUTING ATTESTED"}
if mode == "ok":
    if action in markers:
        print("controller: " + action)
        print(markers[action])
    sys.exit(0)
if mode.startswith("exit "):
    sys.exit(int(mode[5:]))
if mode.startswith("phrase:"):
    print(mode[7:])
    sys.exit(1)
if mode == "hang child":
    child = os.fork()
    if child == 0:
        while True:
            time.sleep(60)
    with open(os.path.join(here, "controller-child.pid"), "w", encoding="utf-8") as f:
        f.write(str(child))
    mode = "hang"
if mode == "hang":
    while True:
        time.sleep(60)
if mode == "stop-game":
    os.kill(int(args[args.index("-GameProcessId") + 1]), signal.SIGSTOP)
    sys.exit(0)
sys.exit(70)
