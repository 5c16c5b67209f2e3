#pragma once

// Helpers shared by the dialog and settings-window tests: a delegate on fakes
// and a real preferences file, launched far enough for the dialogs, and ways
// to reach the controls of an open alert.

#include "fakes/fake_desktop.h"
#include "platform/linux/qsettings_preferences.h"
#include "widgets/dialog_alerts.h"
#include "widgets/geometry.h"
#include "widgets/modal_alert.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace testing {

// The steps of launch the dialogs rely on: a status item with a menu, the
// library and the language list.
inline void launch(AppDelegate& delegate, FakeDesktop& fake) {
    fake.statusItem.install();
    delegate.statusItem = &fake.statusItem;
    delegate.loadPrompts();
    if (delegate.prompts.isEmpty())
        delegate.seedDefaultPrompt();
    delegate.loadLanguagePreferences();
    delegate.setupMenu();
}

// What another reader of the preferences file sees: every assignment must be
// on disk when it returns.
struct StoredSettings {
    QSettingsPreferences preferences;
    SettingsStore store;
    StoredSettings(FakeDesktop& fake)
        : preferences(fake.preferencesPath()), store(preferences, fake.credentials) {}
    QList<Prompt> prompts() {
        QList<Prompt> list;
        nuvrel::loadPrompts(store, list);
        return list;
    }
    QList<LanguagePreference> languages() {
        QList<LanguagePreference> list;
        nuvrel::loadLanguagePreferences(store, list);
        return list;
    }
};

template <typename T> T* control(ModalAlert& alert, const QString& name) {
    return alert.accessoryView() ? alert.accessoryView()->findChild<T*>(name) : nullptr;
}

// Runs `act` once the next alert is open on screen (the one with `message`
// when given), from inside its modal loop. Gives up when none opens within
// `waitMs`.
inline void whenAlertOpens(std::function<void(ModalAlert&)> act, int waitMs = 10000,
                           const QString& message = {}) {
    auto* poll = new QTimer(qApp);
    poll->setObjectName(QStringLiteral("alertWatcher"));
    poll->setInterval(5);
    auto* deadline = new QElapsedTimer;
    deadline->start();
    QObject::connect(poll, &QTimer::destroyed, [deadline] { delete deadline; });
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act, deadline, waitMs, message] {
        auto* alert = qobject_cast<ModalAlert*>(QApplication::activeModalWidget());
        if (!alert || !alert->isVisible() ||
            (!message.isEmpty() && alert->messageText() != message)) {
            if (deadline->elapsed() > waitMs) {
                poll->stop();
                poll->deleteLater();
            }
            return;
        }
        poll->stop();
        poll->deleteLater();
        // The first key may arrive before the window manager activated it.
        if (!QTest::qWaitForWindowActive(alert))
            qWarning("alert window never became active");
        // A test whose keys did not close the alert fails instead of waiting
        // forever.
        QTimer::singleShot(10000, alert, [alert] {
            if (!alert->isVisible())
                return;
            QTest::qFail("the alert is still open", __FILE__, __LINE__);
            alert->done(-1);
        });
        act(*alert);
        // A failed check inside must not leave the test waiting on the alert.
        if (QTest::currentTestFailed() && alert->isVisible())
            alert->done(-1);
    });
    poll->start();
}

// Ends the watches still waiting for an alert.
inline void stopAlertWatchers() {
    for (QTimer* t :
         qApp->findChildren<QTimer*>(QStringLiteral("alertWatcher"), Qt::FindDirectChildrenOnly))
        delete t;
}

// Fails on any alert that opens within `waitMs`, and closes it.
inline void failOnNextAlert(int waitMs = 2000) {
    whenAlertOpens(
        [](ModalAlert& alert) {
            QTest::qFail(qPrintable("unexpected alert: " + alert.messageText() + " / " +
                                    alert.informativeText()),
                         __FILE__, __LINE__);
            alert.done(-1);
        },
        waitMs);
}

// Sends a key to the focused control of the open window, as typing does.
inline void typeKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = QApplication::focusWidget();
    QVERIFY(target);
    QTest::keyClick(target, key, modifiers);
}

inline void typeText(const QString& text) {
    QWidget* target = QApplication::focusWidget();
    QVERIFY(target);
    QTest::keyClicks(target, text);
}

} // namespace testing
