#pragma once

#include "desktop/shortcut_registry.h"
#include "platform/linux/portal_shortcut_registry.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

// The global shortcuts of a session where the desktop portal may serve them:
// the portal's once it says that it offers GlobalShortcuts, and the fallback
// (X key grabs, which on Wayland reach only X11 windows) until then, when it
// lacks them, and while it is gone. Nothing waits for the portal: the start
// goes on with the fallback, and the switch happens whenever the portal
// answers, also much later.
//
// Without a fallback (the portal forced) the shortcuts wait for the portal.
// Either way the user hears once when no portal has answered within
// `patience`, and once when the portal has no GlobalShortcuts and nothing
// stands in.
class PortalOrFallbackShortcuts : public QObject, public ShortcutRegistry {
    Q_OBJECT
public:
    PortalOrFallbackShortcuts(PortalShortcutRegistry& portal, ShortcutRegistry* fallback,
                              std::chrono::milliseconds patience = std::chrono::seconds(30),
                              QObject* parent = nullptr);
    ~PortalOrFallbackShortcuts() override;

    // Notifications (title, body) for the user; the portal's own go there too.
    void setProblemNotifier(std::function<void(const QString&, const QString&)> notifier);

    bool usingPortal() const { return portalInUse; }

    void addKeyUpHandler(const QString& name, std::function<void()> handler) override;
    std::optional<QKeySequence> shortcut(const QString& name) const override;
    void setShortcut(const QString& name, std::optional<QKeySequence> sequence) override;
    void setSuspended(bool suspended) override;
    ChangeHandlerId addChangeHandler(std::function<void()> handler) override;
    void removeChangeHandler(ChangeHandlerId id) override;
    QString displayText(const QString& name) const override;
    bool triggersOwnedByDesktop() const override;
    void configureInDesktop() override;
    void removeShortcut(const QString& name) override;
    void storedShortcutsChanged() override;
    QStringList namesWithShortcuts() const override;
    void setDescription(const QString& name, const QString& description) override;

private:
    ShortcutRegistry& active() const;
    void availabilityChanged();
    void use(bool portal);
    void noAnswer();
    void changed();

    PortalShortcutRegistry& portal;
    ShortcutRegistry* fallback;
    std::function<void(const QString&, const QString&)> notify;
    ChangeHandlers changeHandlers;
    QTimer patienceTimer;
    bool portalInUse = false;
    bool recording = false;
    bool toldMissing = false;
    bool toldNoAnswer = false;
};
