#pragma once

// A delegate wired to the shared fakes, a real preferences file in a
// temporary folder, and a main queue the test runs by hand. Every call that
// marks a launch step is written to one event list, so a test can read the
// order in which things happened.

#include "fakes/fakes.h"
#include "platform/linux/qsettings_preferences.h"
#include "shell/app_delegate.h"

#include <QTemporaryDir>

#include <deque>
#include <memory>

// Blocks and timers wait until the test releases them: no wall clock.
class ManualMainQueue : public MainQueue {
public:
    struct Delayed {
        double seconds;
        std::function<void()> block;
    };
    struct TimerState {
        double interval;
        std::function<void()> tick;
        bool active = true;
    };

    std::deque<std::function<void()>> pending;
    QList<Delayed> delayed;
    QList<std::shared_ptr<TimerState>> timers; // every timer ever made
    QStringList* events = nullptr;

    void async(std::function<void()> block) override { pending.push_back(std::move(block)); }
    void after(double seconds, std::function<void()> block) override {
        delayed.append({seconds, std::move(block)});
    }
    std::unique_ptr<RepeatingTimer> repeating(double interval,
                                              std::function<void()> tick) override {
        if (events)
            events->append(QStringLiteral("timer"));
        auto state = std::make_shared<TimerState>(TimerState{interval, std::move(tick)});
        timers.append(state);
        return std::make_unique<Handle>(state);
    }

    // Runs queued blocks, also those they queue, until none is left.
    int drain() {
        int ran = 0;
        while (!pending.empty()) {
            auto block = std::move(pending.front());
            pending.pop_front();
            block();
            ++ran;
        }
        return ran;
    }
    // The delayed block `index` comes due (each only once).
    void fireDelayed(int index) {
        auto block = std::move(delayed[index].block);
        delayed[index].block = nullptr;
        if (block)
            block();
    }
    // One tick of the timer `index`, if it is still running.
    void tick(int index) {
        if (timers[index]->active)
            timers[index]->tick();
    }
    int activeTimers() const {
        int n = 0;
        for (const auto& t : timers)
            n += t->active ? 1 : 0;
        return n;
    }

private:
    class Handle : public RepeatingTimer {
    public:
        explicit Handle(std::shared_ptr<TimerState> s) : state(std::move(s)) {}
        ~Handle() override { state->active = false; }
        void invalidate() override { state->active = false; }

    private:
        std::shared_ptr<TimerState> state;
    };
};

class RecordingPreferences : public QSettingsPreferences {
public:
    RecordingPreferences(const QString& path, QStringList& e)
        : QSettingsPreferences(path), events(e) {}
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
    void
    requestAuthorization(std::function<void(bool, std::optional<QString>)> completion) override {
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
    qint64 changeCount() const override {
        events.append(QStringLiteral("changeCount"));
        return FakePasteboard::changeCount();
    }

private:
    QStringList& events;
};

struct RecordingDesktop {
    QStringList events;
    QTemporaryDir dir;
    std::unique_ptr<RecordingPreferences> preferences;
    FakeCredentialStore credentials;
    RecordingStatusItem statusItem{events};
    RecordingPasteboard pasteboard{events};
    FakeAlerts alerts;
    RecordingNotificationCenter notifications{events};
    FakeSoundPlayer sounds;
    RecordingShortcutRegistry shortcuts{events};
    ManualMainQueue mainQueue;
    RecordingApplicationObject application{events};

    RecordingDesktop()
        : preferences(std::make_unique<RecordingPreferences>(preferencesPath(), events)) {
        mainQueue.events = &events;
    }

    QString preferencesPath() const { return dir.path() + QStringLiteral("/nuvrel/nuvrel.conf"); }

    Desktop desktop() {
        return Desktop{*preferences,  credentials, statusItem, pasteboard, alerts,
                       notifications, sounds,      shortcuts,  mainQueue,  application};
    }

    std::unique_ptr<AppDelegate> makeDelegate() { return std::make_unique<AppDelegate>(desktop()); }
};
