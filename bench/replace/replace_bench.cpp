// Replacing a selection, timed on a private X desktop: the three waits a
// user feels, in a real Qt window (tests' replace_target), with the same
// pieces the program uses (ReplaceSelection over the X clipboard and XTest).
//
//   release -> taken:  the last key of the shortcut let go, to the selection
//                      in hand and the user's clipboard back
//   answer -> target:  the answer handed over, to the window showing it
//   paste -> clipboard back: the window showing it, to the user's clipboard
//                      on the clipboard again
//
// Usage (inside scripts/test-desktop.sh): replace_bench TARGET [ROUNDS]
//
// SETTLE_MS and POLL_MS replace the wait after the keys are up and the
// keymap's poll interval, to measure other bounds than the program's; a
// round whose copy is missed is counted, not timed.

#include "bench_support.h"
#include "platform/linux/clipboard_pasteboard.h"
#include "platform/linux/xcb_keys.h"
#include "platform/linux/xtest_key_sender.h"
#include "processing/replace_selection.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

xcb_connection_t* connection() {
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

void controlKey(std::uint8_t type) {
    xcb_connection_t* c = connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_test_fake_input(c, type, 37 /* Control_L on Xvfb's evdev keymap */, XCB_CURRENT_TIME, root,
                        0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

struct Figure {
    const char* name;
    double goal;
    std::vector<double> values;
    void print() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        if (v.empty())
            return;
        const double median = v[v.size() / 2];
        std::printf("%-28s median %7.2f ms  (min %.2f, max %.2f, n=%zu)", name, median, v.front(),
                    v.back(), v.size());
        if (goal > 0)
            std::printf("  goal < %.0f ms: %s", goal, median < goal ? "ok" : "over");
        std::printf("\n");
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QString target = QString::fromLocal8Bit(argv[1]);
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;

    ClipboardPasteboard pasteboard;
    XTestKeySender keys;
    ReplaceSelection replace(keys, pasteboard);
    if (qEnvironmentVariableIsSet("SETTLE_MS"))
        replace.bounds.releaseSettle =
            std::chrono::milliseconds(qEnvironmentVariableIntValue("SETTLE_MS"));
    if (qEnvironmentVariableIsSet("POLL_MS"))
        replace.bounds.releasePoll =
            std::chrono::milliseconds(qEnvironmentVariableIntValue("POLL_MS"));
    std::printf("settle %lld ms, poll %lld ms\n",
                static_cast<long long>(replace.bounds.releaseSettle.count()),
                static_cast<long long>(replace.bounds.releasePoll.count()));
    int missed = 0;

    // The pieces of the way from the release to the copy that do not wait
    // on the window: naming the target, and finding Ctrl+C's keys (the
    // keymap is read afresh for each combination).
    Figure lookUp{"target named", 0, {}};
    Figure keymap{"Ctrl+C's keys found", 0, {}};
    for (int i = 0; i < 21; ++i) {
        Clock::time_point a = Clock::now();
        keys.activeWindow();
        Clock::time_point b = Clock::now();
        nuvrel::x11::keyStrokeFor(connection(), QKeyCombination(Qt::ControlModifier, Qt::Key_C));
        Clock::time_point c = Clock::now();
        lookUp.values.push_back(ms(b - a));
        keymap.values.push_back(ms(c - b));
    }
    Figure taken{"release -> selection taken", 40, {}};
    Figure inTarget{"answer -> in the target", 60, {}};
    Figure back{"paste -> clipboard back", 200, {}};

    for (int round = 0; round < rounds; ++round) {
        pasteboard.setString(QStringLiteral("the user's clipboard %1").arg(round));
        QProcess window;
        window.start(target, {QStringLiteral("line"), QStringLiteral("the sentense")});
        if (!window.waitForStarted(10000) ||
            !bench::waitFor([&] { return window.canReadLine(); }, 15000)) {
            std::fprintf(stderr, "the target window did not come up\n");
            return 1;
        }
        window.readLine();

        // The shortcut still down when the run starts, let go a little later.
        controlKey(XCB_KEY_PRESS);
        bool tookIt = false;
        Clock::time_point released, tookAt;
        replace.take([&](const ReplaceSelection::Selection& s) {
            tookIt = s.outcome == ReplaceSelection::Taken::selection;
            tookAt = Clock::now();
        });
        bench::waitFor([] { return false; }, 20);
        controlKey(XCB_KEY_RELEASE);
        released = Clock::now();
        // Every timer of the take fires when it is due: QTest::qWaitFor would
        // hold each back behind its 10 ms naps.
        if (!bench::waitFor([&] { return tookAt != Clock::time_point(); }, 5000)) {
            std::fprintf(stderr, "round %d: the take never ended\n", round);
            return 1;
        }
        if (!tookIt) {
            // The window did not copy: the copy was missed.
            ++missed;
            window.kill();
            window.waitForFinished(5000);
            continue;
        }
        taken.values.push_back(ms(tookAt - released));

        Clock::time_point start = Clock::now(), shown, done;
        replace.paste(QStringLiteral("The better sentence."),
                      [&](ReplaceSelection::Pasted, const std::optional<ClipboardSnapshot>&) {
                          done = Clock::now();
                      });
        if (!bench::waitFor(
                [&] {
                    if (shown == Clock::time_point() && window.canReadLine() &&
                        window.readLine().startsWith("TEXT "))
                        shown = Clock::now();
                    return shown != Clock::time_point() && done != Clock::time_point();
                },
                5000)) {
            std::fprintf(stderr, "round %d: the answer did not arrive\n", round);
            return 1;
        }
        inTarget.values.push_back(ms(shown - start));
        back.values.push_back(ms(done - shown));
        window.kill();
        window.waitForFinished(5000);
    }
    taken.print();
    inTarget.print();
    back.print();
    lookUp.print();
    keymap.print();
    std::printf("copies missed: %d of %d\n", missed, rounds);
    return 0;
}
