"""bench/wayland/run.sh's rounds, inside the test desktop beside a headless compositor.

Two Nuvrel instances, each in folders of its own: one on the X11 clipboard
(Xvfb), one on the Wayland clipboard (data-control on the compositor, a
native Wayland window focused). The rounds alternate between them, so that a
change in the machine's load falls on both alike.
"""
import json, os, statistics, subprocess, sys, tempfile, time, urllib.request

build = os.environ["NUVREL_BENCH_BUILD"]
runs = int(os.environ.get("RUNS", "9"))
nuvrel = f"{build}/nuvrel"
helper = f"{build}/tests/wayland/wayland_client_helper"
warmup = 3

mock = subprocess.Popen([f"{build}/tests/support/mock-llm-server"], stdout=subprocess.PIPE, text=True)
base = mock.stdout.readline().split()[-1]
started = []


def control(body):
    req = urllib.request.Request(base + "/__control", data=json.dumps(body).encode(),
                                 headers={"content-type": "application/json"})
    urllib.request.urlopen(req).read()


class Side:
    def __init__(self, name):
        self.name = name
        folder = tempfile.mkdtemp(prefix=f"nuvrel-bench-{name}-")
        os.chmod(folder, 0o700)
        self.env = dict(os.environ, NUVREL_OPENAI_BASE_URL=base, NUVREL_API_KEY="sk-bench",
                        NUVREL_SHORTCUTS="x11", NUVREL_CLIPBOARD=name, XDG_RUNTIME_DIR=folder,
                        XDG_CONFIG_HOME=f"{folder}/config", XDG_DATA_HOME=f"{folder}/data",
                        XDG_CACHE_HOME=f"{folder}/cache")
        self.env.pop("QT_QPA_PLATFORM", None)
        self.program = subprocess.Popen([nuvrel], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        started.append(self.program)
        deadline = time.time() + 30
        while not os.path.exists(f"{folder}/nuvrel.socket"):
            if time.time() > deadline:
                sys.exit(f"{name}: Nuvrel did not start")
            time.sleep(0.02)
        # The other program that pastes: Qt's clipboard on X11, data-control
        # on Wayland; it reads the whole text at every change, as a paste does.
        self.reader = subprocess.Popen([helper, "reader", name], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True,
                                       env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
        started.append(self.reader)
        assert self.reader.stdout.readline().strip() == "ready"
        self.times = {}
        self.owner = None

    def wait_for(self, text):
        """Nanoseconds (CLOCK_MONOTONIC) at which the reader had `text`."""
        data = text.encode()
        # The texts are ASCII without spaces, each round's its own.
        self.reader.stdin.write(f"expect {len(data)} {data[:16].decode()}\n")
        self.reader.stdin.flush()
        line = self.reader.stdout.readline().split()
        return int(line[1])

    def copy(self, text):
        """The user's copy, made by a program that serves it from its own
        process on both sides (wl-copy forks for every request, and xclip does
        not serve 1 MB to Qt in time): Qt's clipboard on X11, data-control on
        Wayland (a Qt program there copies only with a key press of its own)."""
        if self.owner:
            self.owner.terminate()
            self.owner.wait(timeout=30)
        path = f"{self.env['XDG_RUNTIME_DIR']}/copy.txt"
        with open(path, "w") as f:
            f.write(text)
        arguments = ([helper, "x11-owner", path] if self.name == "x11"
                     else [helper, "formats", "text/plain;charset=utf-8", path])
        self.owner = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True,
                                      env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
        assert self.owner.stdout.readline().strip() == "owner"

    def round(self, label, i, size):
        text = (f"copy{i}{self.name}_" * size)[:size]
        answer = (f"answer{i}{self.name}_" * size)[:size]
        control({"answer": answer})
        self.copy(text)
        self.wait_for(text)
        start = time.monotonic_ns()
        subprocess.run([nuvrel, "--process"], env=self.env, check=True)
        end = self.wait_for(answer)
        if i >= warmup:
            self.times.setdefault(label, []).append((end - start) / 1e6)
        time.sleep(0.15)

    def quit(self):
        subprocess.run([nuvrel, "--quit"], env=self.env)
        self.program.wait(timeout=30)
        self.reader.stdin.close()
        self.reader.wait(timeout=30)
        if self.owner:
            self.owner.terminate()


window = subprocess.Popen([helper, "window"], env=dict(os.environ, QT_QPA_PLATFORM="wayland"),
                          stdout=subprocess.PIPE, text=True)
started.append(window)
assert window.stdout.readline().strip() == "shown"
sides = [Side("x11"), Side("wayland")]

try:
    for label, size in (("1KB", 1024), ("1MB", 1024 * 1024)):
        for i in range(runs + warmup):
            # Alternating which side goes first, round by round.
            for side in (sides if i % 2 == 0 else sides[::-1]):
                side.round(label, i, size)
    for side in sides:
        side.quit()
finally:
    for p in started:
        if p.poll() is None:
            p.terminate()
    mock.terminate()

for label in ("1KB", "1MB"):
    for side in sides:
        t = sorted(side.times[label])
        print(f"{side.name}_{label} median {statistics.median(t):.1f} min {t[0]:.1f} "
              f"max {t[-1]:.1f} rounds {len(t)}")
    x11 = statistics.median(sides[0].times[label])
    wl = statistics.median(sides[1].times[label])
    print(f"{label}: Wayland {wl:.1f} ms, X11 {x11:.1f} ms, {wl / x11:.2f}x "
          f"({'ok' if wl / x11 <= 1.5 else 'over'}: goal at most 1.5x)")
