#pragma once

#include "desktop/preferences_store.h"
#include "desktop/shortcut_registry.h"
#include "platform/linux/portal_requests.h"

#include <QDBusConnection>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

// Global shortcuts through the desktop portal (org.freedesktop.portal.
// GlobalShortcuts), for Wayland sessions where no program may grab keys.
//
// The desktop owns the triggers here: the stored combination is offered once,
// as the preferred trigger of a shortcut the desktop has not seen yet, and
// from then on the desktop's own description of the trigger is what the
// program shows. Every name that has a handler is registered in one session,
// created once the portal has said that it offers GlobalShortcuts and the
// handlers of the start are in (on the next turn of the event loop), and
// again whenever the portal restarts. Names added later are bound into the
// session that exists.
//
// Everything is asynchronous, the first question to the portal included: a
// slow portal, or a desktop dialog left open, never holds up the main thread.
class PortalShortcutRegistry : public QObject, public ShortcutRegistry {
    Q_OBJECT
public:
    // What the portal said about GlobalShortcuts, as far as it has answered.
    enum class Availability {
        unknown,   // asked, no answer yet
        available, // offered
        missing,   // the portal answered, without GlobalShortcuts
        absent,    // no portal on the session bus
    };

    PortalShortcutRegistry(PreferencesStore& preferences, const QDBusConnection& bus,
                           QObject* parent = nullptr);
    ~PortalShortcutRegistry() override;

    Availability availability() const { return state; }
    // The GlobalShortcuts version of the portal; 0 until it has answered.
    uint portalVersion() const { return version; }
    // Runs after every change of availability().
    void setAvailabilityHandler(std::function<void()> handler) {
        availabilityHandler = std::move(handler);
    }

    void addKeyUpHandler(const QString& name, std::function<void()> handler) override;
    std::optional<QKeySequence> shortcut(const QString& name) const override;
    void setShortcut(const QString& name, std::optional<QKeySequence> sequence) override;
    void setSuspended(bool suspended) override;
    ChangeHandlerId addChangeHandler(std::function<void()> handler) override;
    void removeChangeHandler(ChangeHandlerId id) override;
    QString displayText(const QString& name) const override;
    bool triggersOwnedByDesktop() const override { return true; }
    void configureInDesktop() override;
    void removeShortcut(const QString& name) override;
    QStringList namesWithShortcuts() const override;
    void setDescription(const QString& name, const QString& description) override;

    // Shows the user a notification (title, body) when the desktop refuses
    // the shortcuts.
    void setProblemNotifier(std::function<void(const QString&, const QString&)> notifier) {
        notify = std::move(notifier);
    }

    // Whether a shortcut the portal said was pressed has not been let go yet
    // (its Deactivated signal has not come).
    bool anyShortcutHeld() const { return !held.isEmpty(); }

    // The human title of a name, as the desktop's shortcut settings show it.
    QString description(const QString& name) const;
    // A combination in the XDG shortcut format ("CTRL+ALT+p"); empty when the
    // key has no name there.
    static QString xdgTrigger(const QKeySequence& sequence);

private Q_SLOTS:
    void activated(const QDBusMessage& message);
    void deactivated(const QDBusMessage& message);
    void shortcutsChanged(const QDBusMessage& message);
    void portalOwnerChanged(const QString& service, const QString& oldOwner,
                            const QString& newOwner);

private:
    using Answer = PortalRequests::Answer;

    void probe();
    void setAvailability(Availability availability);
    void scheduleSession();
    void scheduleBind(const QString& why);
    void registerApplication();
    void createSession();
    void sessionRefused(const QString& reason);
    void listShortcuts();
    void bindShortcuts(const QStringList& names, const QString& why);
    // Calls a GlobalShortcuts method whose answer comes as a Request's
    // Response; `arguments` come before the trailing options. A method the
    // portal lacks makes it count as missing instead of answering.
    void callWithRequest(const QString& method, QVariantList arguments, QVariantMap options,
                         Answer answer);
    QVariant shortcutList(const QStringList& names) const;
    void takeTriggers(const QVariant& shortcuts);
    void forgetSession();
    void fail(const QString& step, uint response, const QVariantMap& results);
    void changed();

    PreferencesStore& preferences;
    std::function<void(const QString&, const QString&)> notify;
    std::function<void()> availabilityHandler;
    QDBusConnection bus;
    QDBusServiceWatcher* watcher = nullptr;
    PortalRequests* requests = nullptr;
    Availability state = Availability::unknown;
    uint version = 0;
    quint64 probes = 0; // a new question makes the older answers stale
    QString sessionPath;
    bool sessionStarting = false;
    bool hadSession = false;
    int sessionAttempt = 0; // refused creations of the session in a row
    bool bindScheduled = false;
    QStringList bindReasons;
    quint64 generation = 0; // a new session makes the older answers stale
    quint64 sessionTokens = 0;
    QMap<QString, QList<std::function<void()>>> handlers;
    ChangeHandlers changeHandlers;
    QMap<QString, QString> triggers;     // id -> the desktop's trigger_description
    QMap<QString, QString> descriptions; // id -> a description given by the program
    QStringList known;                   // ids the desktop has listed or bound
    QSet<QString> held;                  // ids activated and not deactivated yet
};
