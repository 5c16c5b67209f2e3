"""One side of bench/wayland/run.sh, inside the test desktop (and compositor)."""
import json, os, subprocess, statistics, sys, time, urllib.request

build = os.environ["NUVREL_BENCH_BUILD"]
side = os.environ["NUVREL_BENCH_SIDE"]
runs = int(os.environ.get("RUNS", "15"))
nuvrel = f"{build}/nuvrel"

mock = subprocess.Popen([f"{build}/tests/support/mock-llm-server"], stdout=subprocess.PIPE, text=True)
base = mock.stdout.readline().split()[-1]

env = dict(os.environ, NUVREL_OPENAI_BASE_URL=base, NUVREL_API_KEY="sk-bench",
           NUVREL_SHORTCUTS="x11")
env.pop("QT_QPA_PLATFORM", None)
helpers = []
if side == "wayland":
    env["NUVREL_CLIPBOARD"] = "wayland"
    window = subprocess.Popen([f"{build}/tests/wayland/wayland_client_helper", "window"],
                              env=dict(os.environ, QT_QPA_PLATFORM="wayland"),
                              stdout=subprocess.PIPE, text=True)
    assert window.stdout.readline().strip() == "shown"
    helpers.append(window)
    paste_cmd = ["wl-paste", "--no-newline"]
    def copy(text):
        p = subprocess.Popen(["wl-copy", "--type", "text/plain;charset=utf-8"], stdin=subprocess.PIPE)
        p.communicate(text.encode())
else:
    env["NUVREL_CLIPBOARD"] = "x11"
    paste_cmd = ["xclip", "-selection", "clipboard", "-o"]
    def copy(text):
        p = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p.communicate(text.encode())

def pasted():
    try:
        r = subprocess.run(paste_cmd, capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        return None
    return r.stdout if r.returncode == 0 else None

def control(body):
    req = urllib.request.Request(base + "/__control", data=json.dumps(body).encode(),
                                 headers={"content-type": "application/json"})
    urllib.request.urlopen(req).read()

program = subprocess.Popen([nuvrel], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
socket = os.path.join(os.environ["XDG_RUNTIME_DIR"], "nuvrel.socket")
deadline = time.time() + 30
while not os.path.exists(socket) and time.time() < deadline:
    time.sleep(0.02)
print(program.stdout.readline().strip(), file=sys.stderr)

for label, size in (("1KB", 1024), ("1MB", 1024 * 1024)):
    times = []
    for i in range(runs + 3):
        text = (f"copy {i} " * size)[:size]
        answer = (f"answer {i} " * size)[:size]
        control({"answer": answer})
        copy(text)
        # xclip hangs reading a large text from another xclip: the copy is
        # taken as made once xclip has forked (its owner is up then).
        if side == "x11":
            time.sleep(0.3)
        limit = time.time() + 20
        while side == "wayland" and pasted() != text.encode():
            if time.time() > limit:
                sys.exit(f"{label}: the copy never reached the clipboard")
            time.sleep(0.005)
        start = time.perf_counter()
        subprocess.run([nuvrel, "--process"], env=env, check=True)
        limit = time.time() + 20
        while pasted() != answer.encode():
            if time.time() > limit:
                sys.exit(f"{label}: the answer never reached the clipboard")
        if i >= 3:
            times.append((time.perf_counter() - start) * 1000)
        time.sleep(0.15)
    times.sort()
    print(f"median_{label} {statistics.median(times):.1f}")
    print(f"p90_{label} {times[int(len(times) * 0.9) - 1]:.1f}")

subprocess.run([nuvrel, "--quit"], env=env)
program.wait(timeout=30)
for h in helpers:
    h.terminate()
mock.terminate()
