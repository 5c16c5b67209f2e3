/*
 * Runs whole replace-selection requests through an AppDelegate and then checks what the window
 * holds, what the mock server was sent, what is on the clipboard, what the user was told and
 * whether a key is still down. init() builds a server, pasteboard, key sender and delegate for
 * each row, and cleanup() takes them apart again, while the window manager and the portal live for
 * the whole run. A test puts the user's copy on the clipboard, starts a target and gives it the
 * focus, then calls processSelection() and waits until the delegate and its replacer are idle.
 * Steps that must happen during a request are registered before that call.
 */
#include "core/log.h"
#include "fakes/desktop_support.h"
#include "fakes/fake_desktop.h"
#include "mock_service.h"
#include "platform/linux/clipboard_pasteboard.h"
#include "platform/linux/portal_key_sender.h"
#include "platform/linux/xtest_key_sender.h"
#include "portal_support.h"
#include "processing/replace_selection.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLineEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <memory>
#include <vector>

// A selection replaced in real windows on a real X server: a Qt line and
// text field, a GTK entry (zenity) and xterm, keys sent with XTest, the
// X clipboard read back by another program (xclip). Run once with no window
// manager and once under openbox (NUVREL_TEST_WM=openbox), and once with the
// keys going through the desktop portal (NUVREL_KEYS=portal): the real
// xdg-desktop-portal frontend with a fake RemoteDesktop backend that types
// what it is sent into the X server, as a compositor would.
namespace {

using desktop_support::pasteElsewhere;
using desktop_support::startOpenbox;
using desktop_support::succeeds;
using desktop_support::xdotool;

const QString apiKey = QStringLiteral("sk-replace-desktop-0123456789");
// The answer, the selection and the user's clipboard text all differ, so a check can tell which of
// them ended up in a window or on the clipboard.
const QString answer = QStringLiteral("The better sentence.");
const QString selected = QStringLiteral("the sentense");
const QString usersText = QStringLiteral("the user's own copy");
const QString notPasted = QStringLiteral("Not pasted: press Ctrl+V to paste the answer.");

// The fixed seed gives the same bytes on every run. They are no real image: the tests only compare
// them byte for byte.
QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(7);
    for (char& c : bytes)
        c = char(gen.generate() & 0xff);
    return bytes;
}

} // namespace

class TestReplaceDesktop : public QObject {
    Q_OBJECT

    std::unique_ptr<QProcess> windowManager;
    std::unique_ptr<MockLlmServer> server;
    // Lent to the delegate as a raw pointer, and also read by the tests, which follow its change
    // count to know when another program's copy has arrived.
    std::unique_ptr<ClipboardPasteboard> pasteboard;
    // The keyboard as the X server sees it, and the window that has it.
    std::unique_ptr<XTestKeySender> keys;
    // What the program types with: XTest, or the portal.
    std::unique_ptr<PortalKeySender> portalKeys;
    TestPortal portal;
    // Numbers the D-Bus connection names, so each portal row gets its own: keys1, then keys2.
    // cleanup() closes the name made from the current value.
    int connections = 0;
    std::unique_ptr<FakeDesktop> fake;
    std::unique_ptr<AppDelegate> delegate;
    // Owns every process begun by start() or copyElsewhere(). The raw pointers handed out stay
    // valid until cleanup() clears the vector; growth moves only the unique_ptrs.
    std::vector<std::unique_ptr<QProcess>> processes;
    QString tmp;

    bool underOpenbox() const { return qgetenv("NUVREL_TEST_WM") == "openbox"; }
    bool throughPortal() const { return qgetenv("NUVREL_KEYS") == "portal"; }

    // Returns a borrowed pointer, or null if the program has not started within 10 seconds; such a
    // process is destroyed here and never stored.
    QProcess* start(const QString& program, const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        p->start(program, args);
        if (!p->waitForStarted(10000))
            return nullptr;
        processes.push_back(std::move(p));
        return processes.back().get();
    }

    // The last text a replace_target window reported.
    // Keyed by the process of this row: a new target may be allocated where
    // an earlier row's was, so each start forgets what was seen there.
    QHash<QProcess*, QString> seenTexts;
    // Reads the lines that have arrived so far and keeps the newest text, so repeated calls poll
    // the target. A line such as TEXT ["abc"] loses its first five characters, and the rest is
    // parsed as a JSON array whose first element is the text. The result is empty if nothing was
    // reported; target must not be null.
    QString lastText(QProcess* target) {
        QString& last = seenTexts[target];
        while (target->canReadLine()) {
            const QByteArray line = target->readLine().trimmed();
            if (line.startsWith("TEXT "))
                last = QJsonDocument::fromJson(line.mid(5)).array().at(0).toString();
        }
        return last;
    }

    // The window whose WM_CLASS holds `name` has the keyboard: raised and
    // given the focus through the window manager when there is one.
    bool focus(const QString& name) {
        const QString how =
            underOpenbox() ? QStringLiteral("windowactivate") : QStringLiteral("windowfocus");
        return QTest::qWaitFor(
            [&] {
                // Looks before it asks, and asks again on every poll, because a window just
                // started may not be there for the first search. The look goes through the XTest
                // sender even when the portal does the typing.
                if (keys->activeWindow().windowClass.contains(name, Qt::CaseInsensitive))
                    return true;
                xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                         QStringLiteral("--class"), name, how});
                return false;
            },
            15000);
    }

    // Returns null if the target does not start, does not say READY first, or does not get the
    // focus. Reading READY here also shows that the window is up before the focus is asked for.
    QProcess* startQtTarget(const QString& kind, const QString& text, bool select = true) {
        QStringList args{kind, text};
        if (!select)
            args << QStringLiteral("--no-select");
        QProcess* target = start(QStringLiteral(REPLACE_TARGET), args);
        seenTexts.remove(target);
        if (!target || !QTest::qWaitFor([&] { return target->canReadLine(); }, 15000))
            return nullptr;
        if (target->readLine().trimmed() != "READY" || !focus(QStringLiteral("replace_target")))
            return nullptr;
        return target;
    }

    // Another program's copy: xclip serving `bytes` as `type`.
    bool copyElsewhere(const QByteArray& bytes, const QString& type,
                       const QString& selection = QStringLiteral("clipboard")) {
        // Read before the other program takes the clipboard; read later, it could already include
        // the copy, and the wait below would time out.
        const qint64 before = pasteboard->changeCount();
        std::unique_ptr<QProcess> p = desktop_support::serveElsewhere(bytes, type, selection);
        if (!p)
            return false;
        // An X selection is served by its owner on request, so the process has to live on for the
        // content to stay available.
        processes.push_back(std::move(p));
        // The change count is waited on for the clipboard alone. A caller that sets PRIMARY has to
        // wait for it itself, as replaceInATerminal() does.
        if (selection != QStringLiteral("clipboard"))
            return true;
        return QTest::qWaitFor([&] { return pasteboard->changeCount() > before; }, 10000);
    }

private Q_SLOTS:
    void initTestCase() {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        tmp = qEnvironmentVariable("NUVREL_TEST_TMP");
        QVERIFY(!tmp.isEmpty());
        if (underOpenbox()) {
            windowManager = startOpenbox();
            QVERIFY(windowManager);
        }
        if (throughPortal()) {
            // The backend is started and declared before the frontend. This happens once; each row
            // then opens its own session from init().
            QVERIFY(portal.startRemoteDesktop(QStringLiteral(FAKE_REMOTE_DESKTOP)));
            QVERIFY(portal.declare(false));
            QVERIFY(portal.startFrontend());
        }
    }
    void cleanupTestCase() {
        portal.stop();
        if (windowManager) {
            windowManager->terminate();
            windowManager->waitForFinished(5000);
        }
    }

    void init() {
        server = std::make_unique<MockLlmServer>();
        QVERIFY(server->listen());
        // Set before the delegate is made, because each row has a new server that may listen at
        // another address.
        qputenv("NUVREL_OPENAI_BASE_URL", server->baseUrl().toUtf8());
        server->setAnswerText(answer);
        pasteboard = std::make_unique<ClipboardPasteboard>();
        keys = std::make_unique<XTestKeySender>();
        QVERIFY(keys->canSendKeys());
        // The XTest sender exists in both modes, since focus() and the final key check read the X
        // server through it. Only the sender that the delegate types with changes.
        KeySender* typing = keys.get();
        if (throughPortal()) {
            portalKeys = std::make_unique<PortalKeySender>(
                QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                              QStringLiteral("keys%1").arg(++connections)),
                nullptr);
            portalKeys->prepare();
            // The portal session is set up asynchronously, so the row waits for it here; otherwise
            // the first keys could be asked for before the sender can send them.
            QTRY_COMPARE_WITH_TIMEOUT(portalKeys->state(), PortalKeySender::State::ready, 20000);
            typing = portalKeys.get();
        }
        fake = std::make_unique<FakeDesktop>();
        fake->credentials.secret = apiKey;
        DesktopSwaps swaps;
        // The delegate gets plain pointers, so the pasteboard and the sender must outlive it.
        swaps.pasteboard = pasteboard.get();
        swaps.keys = typing;
        delegate = fake->makeDelegate(swaps);
        fake->statusItem.install();
        delegate->statusItem = &fake->statusItem;
        delegate->setupMenu();
        delegate->setReplaceSelection(true);
    }
    // QtTest calls this after a failed row too, so a failure leaves no process, layout or
    // connection behind for the next row.
    void cleanup() {
        // Goes first, because it points into the fake desktop, the pasteboard and the key sender,
        // which are destroyed below.
        delegate.reset();
        for (auto& p : processes) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
        processes.clear();
        // Undoes the layout rows, whose setting belongs to the X server and would otherwise last
        // into later rows.
        succeeds(QStringLiteral("setxkbmap"), {QStringLiteral("us")});
        fake.reset();
        if (portalKeys) {
            // The sender is destroyed before the connection it uses is closed by name.
            portalKeys.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("keys%1").arg(connections));
        }
        keys.reset();
        pasteboard.reset();
        server.reset();
    }

    // Each case: the window's text, the clipboard in the format the user
    // had, what the service was sent, what the user was told, and no key
    // left down.
    void replaceInAQtWindow_data() {
        QTest::addColumn<QString>("kind");      // replace_target's field
        QTest::addColumn<QString>("clipboard"); // the user's: "text" or "image"
        QTest::addColumn<bool>("select");
        // Names the extra step that replaceInAQtWindow() takes; empty means none. The same string
        // later decides what the row expects.
        QTest::addColumn<QString>("situation");
        QTest::newRow("line edit") << "line"
                                   << "text" << true << "";
        QTest::newRow("text edit, an image on the clipboard") << "text"
                                                              << "image" << true << "";
        // With no selection the clipboard text is processed instead, and the answer is left on the
        // clipboard.
        QTest::newRow("nothing selected") << "line"
                                          << "text" << false << "";
        QTest::newRow("shortcut held 300 ms") << "line"
                                              << "text" << true << "held 300 ms";
        // Here no request may be sent at all, and the clipboard must stay as it was.
        QTest::newRow("shortcut held past 1.5 s") << "line"
                                                  << "text" << true << "held long";
        QTest::newRow("the window never fetches") << "nopaste"
                                                  << "text" << true << "";
        // The answer still goes into the window, but the newer copy must survive: putting the old
        // clipboard back would destroy it.
        QTest::newRow("a copy while the request runs") << "line"
                                                       << "text" << true << "copy";
        QTest::newRow("focus moves during the request") << "line"
                                                        << "text" << true << "focus";
        QTest::newRow("cancel during the request") << "line"
                                                   << "image" << true << "cancel";
        QTest::newRow("German layout") << "line"
                                       << "text" << true << "layout de";
        // The active layout has no Latin letters, so the copy and paste shortcuts have to work
        // without a key that types c or v in it.
        QTest::newRow("Russian layout active") << "line"
                                               << "text" << true << "layout ru,us";
        // Dvorak has C and V on other physical keys than the us layout, so fixed key positions
        // would send the wrong shortcuts.
        QTest::newRow("Dvorak layout") << "line"
                                       << "text" << true << "layout dvorak";
    }
    void replaceInAQtWindow() {
        QFETCH(QString, kind);
        QFETCH(QString, clipboard);
        QFETCH(bool, select);
        QFETCH(QString, situation);

        if (situation == "layout de")
            QVERIFY(succeeds("setxkbmap", {"de"}));
        if (situation == "layout ru,us")
            QVERIFY(succeeds("setxkbmap", {"-layout", "ru,us"})); // Russian is the active one
        if (situation == "layout dvorak")
            QVERIFY(succeeds("setxkbmap", {"-layout", "us", "-variant", "dvorak"}));
        const QByteArray image = randomBytes(200 * 1024);
        const QString type = clipboard == "image" ? "image/png" : "UTF8_STRING";
        const QByteArray users = clipboard == "image" ? image : usersText.toUtf8();
        QVERIFY(copyElsewhere(users, type));
        QProcess* target = startQtTarget(kind, selected, select);
        QVERIFY(target);

        if (situation == "held 300 ms" || situation == "held long")
            QVERIFY(xdotool({"keydown", "Control_L"}));
        // Fires from the event loop while the wait below runs, so the key comes up after
        // processing has begun.
        if (situation == "held 300 ms")
            QTimer::singleShot(300, [] { xdotool({"keyup", "Control_L"}); });
        QProcess* other = nullptr;
        std::unique_ptr<QLineEdit> ownWindow;
        // Registered now, because the request it waits for starts only with processSelection()
        // below. The result of the copy is not checked here; a failed copy shows up in the
        // clipboard comparison.
        if (situation == "copy")
            whileTheRequestWaits(*server, this,
                                 [&] { copyElsewhere("copied meanwhile", "UTF8_STRING"); });
        // Which window has the keyboard cannot be read on Wayland; what the
        // portal path checks is that none of the program's own windows took it.
        if (situation == "focus" && !throughPortal())
            whileTheRequestWaits(*server, this,
                                 [&] { other = startQtTarget("line", "another window"); });
        if (situation == "focus" && throughPortal())
            whileTheRequestWaits(*server, this, [&] {
                // Owned outside the lambda, so the window is still there when its text is checked
                // at the end.
                ownWindow = std::make_unique<QLineEdit>();
                ownWindow->show();
                ownWindow->activateWindow();
                // A failure here returns from the lambda only, but it still marks the row as
                // failed.
                QVERIFY(QTest::qWaitForWindowActive(ownWindow.get()));
            });
        if (situation == "cancel") {
            MockLlmServer::Reply hang;
            hang.mode = MockLlmServer::Mode::Hang;
            // The normal reply could arrive before the cancel; with this one the request is still
            // open when cancelRequest() is called.
            server->setDefaultReply(hang);
            whileTheRequestWaits(*server, this, [&] { delegate->cancelRequest(); });
        }

        delegate->processSelection();
        // Both conditions are needed, since the checks below read the outcome of the request and
        // of the replacer's work on the window and clipboard.
        QTRY_VERIFY_WITH_TIMEOUT(
            !delegate->isAutoProcessing && !delegate->selectionReplacer->isBusy(), 20000);
        // Released only once the run is over, so the hold outlasts the replacer's patience, and
        // before the check that no key is down.
        if (situation == "held long")
            QVERIFY(xdotool({"keyup", "Control_L"}));

        const bool sent = situation != "held long";
        QCOMPARE(server->requests().size(), sent ? 1 : 0);
        if (sent) {
            // Only the end is compared, so other text may come before it. It is the selection, or
            // the clipboard text in the row with nothing selected.
            QVERIFY2(userMessage(server->requests()[0]).endsWith(select ? selected : usersText),
                     qPrintable(userMessage(server->requests()[0])));
        }
        // True for the plain, image, short hold, copy and layout rows. Focus counts as not pasted
        // in portal mode too, where the program's own window took the keyboard.
        const bool pasted = select && (kind != "nopaste") && situation != "held long" &&
                            situation != "focus" && situation != "cancel";
        // Retried because the target reports through a pipe, which may lag behind the delegate. An
        // empty expectation means no text was reported.
        QTRY_COMPARE(lastText(target), pasted ? answer : QString());
        if (other)
            QCOMPARE(lastText(other), QString());
        if (ownWindow)
            QCOMPARE(ownWindow->text(), QString());
        // The keys went the way asked for.
        if (throughPortal() && sent) {
            const QStringList typed =
                keyOrder(portal.remoteDesktopCalls(QStringLiteral("NotifyKeyboardKeycode")));
            // An empty list would make the balance check below meaningless.
            QVERIFY(!typed.isEmpty());
            QVERIFY2(keysBalanced(typed), qPrintable(typed.join(' ')));
        }

        // The clipboard: the user's again, or the answer where it could not
        // be pasted (or where the clipboard itself was processed).
        QByteArray expected = users;
        QString expectedType = type;
        // For example, "the window never fetches" was sent but not pasted, so the answer is
        // expected. "cancel" was sent and not pasted either, yet keeps the user's image, and "held
        // long" was never sent, so it keeps the user's text.
        if (situation == "copy") {
            expected = "copied meanwhile";
        } else if (sent && !pasted && situation != "cancel") {
            expected = answer.toUtf8();
            expectedType = "UTF8_STRING";
        }
        QVERIFY2(pasteElsewhere(expectedType) == expected,
                 qPrintable(QString::fromUtf8(pasteElsewhere(expectedType).left(80))));

        const QStringList told = fake->notifications.titles();
        // The order matters: held, cancelled and unselected rows are also not pasted, so they must
        // be picked out before the general case. The held row compares the whole list, which
        // allows exactly one notification; the others look at the last one.
        if (situation == "held long")
            QCOMPARE(told, QStringList{"Keys Still Held"});
        else if (situation == "cancel")
            QCOMPARE(told.last(), "Request Cancelled");
        else if (!select)
            QCOMPARE(fake->notifications.requests.last().body,
                     "Enhanced text is now on your clipboard. Use Ctrl+V to paste it.");
        else if (!pasted)
            QCOMPARE(fake->notifications.requests.last().body, notPasted);
        else
            QCOMPARE(fake->notifications.requests.last().body, "Your selection was replaced.");
        // Asks the X server, so it covers both ways of typing, as the portal's fake backend types
        // there too.
        QVERIFY(!keys->anyKeyDown());
    }

    // A GTK entry (zenity) takes the answer; Return then ends zenity, which
    // prints what the entry holds.
    void replaceInAGtkEntry() {
        QVERIFY(copyElsewhere(usersText.toUtf8(), "UTF8_STRING"));
        // Nothing here selects the text, so the test relies on zenity showing its initial text
        // selected.
        QProcess* zenity = start("zenity", {"--entry", "--text=Edit", "--entry-text=" + selected});
        QVERIFY(zenity);
        QVERIFY(focus("zenity"));
        delegate->processSelection();
        QTRY_VERIFY_WITH_TIMEOUT(
            !delegate->isAutoProcessing && !delegate->selectionReplacer->isBusy(), 20000);
        QCOMPARE(fake->notifications.requests.last().body, "Your selection was replaced.");
        // Must wait for the replacer to finish, since it closes the window that the answer goes
        // into.
        QVERIFY(xdotool({"key", "Return"}));
        QTRY_COMPARE_WITH_TIMEOUT(zenity->state(), QProcess::NotRunning, 10000);
        // Comparing the whole output shows that the answer took the place of the old text and was
        // not added to it.
        QCOMPARE(QString::fromUtf8(zenity->readAllStandardOutput()).trimmed(), answer);
        QVERIFY(userMessage(server->requests()[0]).endsWith(selected));
        QCOMPARE(pasteElsewhere("UTF8_STRING"), usersText.toUtf8());
        QVERIFY(!keys->anyKeyDown());
    }

    // A terminal never gets Ctrl+C: the program running in it lives on, the
    // selection comes from PRIMARY, and the answer goes in with Ctrl+Shift+V.
    void replaceInATerminal() {
        if (throughPortal())
            QSKIP("On Wayland a terminal cannot be told from other windows");
        QVERIFY(copyElsewhere(usersText.toUtf8(), "UTF8_STRING"));
        const QString typed = tmp + "/typed";
        const QString pidFile = tmp + "/cat.pid";
        // The shell writes its own pid and then execs cat, which keeps that pid, so the file names
        // the process to check later. Without canonical mode, cat gets pasted bytes with no
        // Return, and -u writes them out at once. Signal keys stay on, so a Ctrl+C would still end
        // cat.
        const QString script = QStringLiteral("sleep 600 & stty -icanon -echo; echo $$ > '%1'; "
                                              "exec cat -u > '%2'")
                                   .arg(pidFile, typed);
        QProcess* xterm = start("xterm", {"-xrm",
                                          "XTerm*VT100.translations: #override "
                                          "Ctrl Shift <Key>V: insert-selection(CLIPBOARD)",
                                          "-e", "sh", "-c", script});
        QVERIFY(xterm);
        // The redirection creates the file before the pid is written, so existence alone is not
        // enough.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile) && QFile(pidFile).size() > 0, 15000);
        QFile pidText(pidFile);
        QVERIFY(pidText.open(QIODevice::ReadOnly));
        const pid_t cat = pid_t(pidText.readAll().trimmed().toInt());
        // toInt() gives 0 for unreadable text, and kill() with pid 0 addresses the caller's own
        // process group, so the later check would pass without looking at cat.
        QVERIFY(cat > 0);
        QVERIFY(focus("xterm"));
        // xclip provides PRIMARY here, so no text has to be marked in the terminal itself.
        QVERIFY(copyElsewhere("ls -l", "UTF8_STRING", "primary"));
        QTRY_COMPARE(pasteboard->selectionString(), std::optional<QString>("ls -l"));

        delegate->processSelection();
        QTRY_VERIFY_WITH_TIMEOUT(
            !delegate->isAutoProcessing && !delegate->selectionReplacer->isBusy(), 20000);
        QVERIFY(userMessage(server->requests()[0]).endsWith("ls -l"));
        // The lambda reopens the file on each try. The comparison is exact, so any stray character
        // typed into the terminal fails it as well.
        QTRY_COMPARE(
            [&] {
                QFile f(typed);
                return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
            }(),
            answer);
        // Signal 0 delivers nothing; the call returns 0 as long as the pid exists.
        QCOMPARE(::kill(cat, 0), 0); // no SIGINT reached it
        QCOMPARE(fake->notifications.requests.last().body, "Your selection was replaced.");
        QCOMPARE(pasteElsewhere("UTF8_STRING"), usersText.toUtf8());
        QVERIFY(!keys->anyKeyDown());
    }
};

QTEST_MAIN(TestReplaceDesktop)
#include "test_replace_desktop.moc"
