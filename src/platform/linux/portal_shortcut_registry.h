#pragma once

#include "desktop/preferences_store.h"
#include "desktop/shortcut_registry.h"

#include <QDBusConnection>
#include <QMap>
#include <QObject>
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
// created once the handlers of the start are in (on the next turn of the
// event loop), and again whenever the portal restarts.
//
// Everything is asynchronous: a slow portal, or a desktop dialog left open,
// never holds up the main thread.
class PortalShortcutRegistry : public QObject, public ShortcutRegistry {
    Q_OBJECT
public:
    PortalShortcutRegistry(PreferencesStore& preferences, const QDBusConnection& bus,
                           QObject* parent = nullptr);
    ~PortalShortcutRegistry() override;

    // The GlobalShortcuts version the session bus's portal offers; none when
    // there is no portal or it has no GlobalShortcuts.
    static std::optional<uint> portalVersion(const QDBusConnection& bus);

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

    // Shows the user a notification (title, body) when the desktop refuses
    // the shortcuts.
    void setProblemNotifier(std::function<void(const QString&, const QString&)> notifier) {
        notify = std::move(notifier);
    }

    // The human title of a name, as the shortcut dialogs show it.
    static QString description(const QString& name);
    // A combination in the XDG shortcut format ("CTRL+ALT+p"); empty when the
    // key has no name there.
    static QString xdgTrigger(const QKeySequence& sequence);

private Q_SLOTS:
    void requestAnswered(const QDBusMessage& message);
    void activated(const QDBusMessage& message);
    void shortcutsChanged(const QDBusMessage& message);
    void portalOwnerChanged(const QString& service, const QString& oldOwner,
                            const QString& newOwner);

private:
    using Answer = std::function<void(uint response, const QVariantMap& results)>;

    void scheduleSession();
    void registerApplication();
    void createSession();
    void listShortcuts();
    void bindShortcuts(const QStringList& names, const QString& why);
    // Calls a GlobalShortcuts method whose answer comes as a Request's
    // Response; `arguments` come before the trailing options.
    void callWithRequest(const QString& method, QVariantList arguments, QVariantMap options,
                         Answer answer);
    QString requestPath(const QString& token) const;
    QVariant shortcutList(const QStringList& names) const;
    void takeTriggers(const QVariant& shortcuts);
    void dropPending();
    void fail(const QString& step, uint response, const QVariantMap& results);
    void changed();

    PreferencesStore& preferences;
    std::function<void(const QString&, const QString&)> notify;
    QDBusConnection bus;
    QDBusServiceWatcher* watcher = nullptr;
    uint version = 0;
    QString portalOwner;
    QString sessionPath;
    bool sessionScheduled = false;
    quint64 generation = 0; // a new session makes the older answers stale
    quint64 tokens = 0;
    QMap<QString, QList<std::function<void()>>> handlers;
    ChangeHandlers changeHandlers;
    QMap<QString, QString> triggers; // id -> the desktop's trigger_description
    QMap<QString, Answer> pending;   // request path -> what to do with the answer
};
