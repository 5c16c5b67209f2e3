/*
 * Each subclass here adds an entry to a shared string list and then passes the call on to the fake
 * or settings class it extends, so behaviour stays that of the base class. RecordingDesktop owns
 * the list and hands every recorder a reference to it, which puts timers, preference access, menu
 * work and the rest into one sequence. A test builds a RecordingDesktop, gets its delegate from
 * makeDelegate() and then reads events. An entry is added before the base call runs, so whatever
 * that call sets off at once is listed after it.
 */
#pragma once

// The fake desktop with a main queue the test runs by hand. Every call that
// marks a launch step is written to one event list, so a test can read the
// order in which things happened.

#include "fakes/fake_desktop.h"
#include "fakes/manual_main_queue.h"
#include "platform/linux/qsettings_preferences.h"

#include <memory>

// Starting a timer is a launch step too; its ticks still wait for the test.
class RecordingMainQueue : public ManualMainQueue {
public:
    explicit RecordingMainQueue(QStringList& e) : events(e) {}
    std::unique_ptr<RepeatingTimer> repeating(double interval,
                                              std::function<void()> tick) override {
        events.append(QStringLiteral("timer"));
        return ManualMainQueue::repeating(interval, std::move(tick));
    }

private:
    QStringList& events;
};

class RecordingPreferences : public QSettingsPreferences {
public:
    // The base is built before the reference is bound, and virtual calls made in a base
    // constructor do not reach the overrides, so opening the file leaves no entry.
    RecordingPreferences(const QString& path, QStringList& e)
        : QSettingsPreferences(path), events(e) {}
    // Shares the "read:" prefix with value(), so a contains() followed by a value() on one key
    // gives two equal entries. A const method can append because the member is a reference and the
    // list behind it is not const.
    bool contains(const QString& key) const override {
        events.append(QStringLiteral("read:") + key);
        return QSettingsPreferences::contains(key);
    }
    QVariant value(const QString& key) const override {
        events.append(QStringLiteral("read:") + key);
        return QSettingsPreferences::value(key);
    }
    void setValue(const QString& key, const QVariant& v) override {
        events.append(QStringLiteral("write:") + key);
        QSettingsPreferences::setValue(key, v);
    }

private:
    QStringList& events;
};

class RecordingStatusItem : public FakeStatusItem {
public:
    explicit RecordingStatusItem(QStringList& e) : events(e) {}
    void install() override {
        events.append(QStringLiteral("install"));
        FakeStatusItem::install();
    }
    void setImage(const QImage& i, bool t) override {
        events.append(QStringLiteral("image"));
        FakeStatusItem::setImage(i, t);
    }
    void setMenu(const Menu& m) override {
        events.append(QStringLiteral("menu"));
        FakeStatusItem::setMenu(m);
    }

private:
    QStringList& events;
};

class RecordingNotificationCenter : public FakeNotificationCenter {
public:
    explicit RecordingNotificationCenter(QStringList& e) : events(e) {}
    void requestAuthorization(
        std::function<void(const NotificationAuthorization&)> completion) override {
        events.append(QStringLiteral("authorization"));
        FakeNotificationCenter::requestAuthorization(std::move(completion));
    }

private:
    QStringList& events;
};

class RecordingApplicationObject : public FakeApplicationObject {
public:
    explicit RecordingApplicationObject(QStringList& e) : events(e) {}
    void setApplicationIcon(const QIcon& i) override {
        events.append(QStringLiteral("appIcon"));
        FakeApplicationObject::setApplicationIcon(i);
    }

private:
    QStringList& events;
};

class RecordingShortcutRegistry : public FakeShortcutRegistry {
public:
    explicit RecordingShortcutRegistry(QStringList& e) : events(e) {}
    void addKeyUpHandler(const QString& name, std::function<void()> h) override {
        events.append(QStringLiteral("handler:") + name);
        FakeShortcutRegistry::addKeyUpHandler(name, std::move(h));
    }

private:
    QStringList& events;
};

class RecordingPasteboard : public FakePasteboard {
public:
    explicit RecordingPasteboard(QStringList& e) : events(e) {}
    // Every query is logged, so repeated polling shows up as repeated entries.
    qint64 changeCount() const override {
        events.append(QStringLiteral("changeCount"));
        return FakePasteboard::changeCount();
    }

private:
    QStringList& events;
};

struct RecordingDesktop {
    // Must stay the first member: the recorders below bind to it and the preferences factory uses
    // it, and members are built in the order they are declared.
    QStringList events;
    // Credentials, alerts and sounds mark no launch step, so they stay the
    // plain fakes of `fake`.
    FakeDesktop fake{[this](const QString& path) {
        return std::make_unique<RecordingPreferences>(path, events);
    }};
    // A borrowed pointer into fake, so it is valid only as long as this struct.
    QSettingsPreferences* preferences = fake.preferences.get();
    RecordingStatusItem statusItem{events};
    RecordingPasteboard pasteboard{events};
    RecordingNotificationCenter notifications{events};
    RecordingShortcutRegistry shortcuts{events};
    RecordingMainQueue mainQueue{events};
    RecordingApplicationObject application{events};

    // The delegate is given plain pointers to the members above, so it has to be destroyed before
    // this struct. Preferences are not in the list because fake already got them through its
    // factory.
    std::unique_ptr<AppDelegate> makeDelegate() {
        return fake.makeDelegate({.statusItem = &statusItem,
                                  .pasteboard = &pasteboard,
                                  .notifications = &notifications,
                                  .shortcuts = &shortcuts,
                                  .mainQueue = &mainQueue,
                                  .application = &application});
    }
};
