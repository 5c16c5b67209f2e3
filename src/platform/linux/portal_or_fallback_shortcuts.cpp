/*
 * Routes shortcut calls to one of two registries and switches between them as the portal's
 * availability changes. Availability reports and the patience timer come in as callbacks; use()
 * flips portalInUse, suspends or resumes the fallback and tells the listeners. Queries and
 * setShortcut() go through active(), while handlers, removals and reloads go to both registries,
 * so the one standing by is ready to take over. The fallback's suspension combines two flags,
 * recording and portalInUse, and is worked out again whenever either is set.
 */
#include "platform/linux/portal_or_fallback_shortcuts.h"

#include "core/log.h"

namespace {

using Availability = PortalShortcutRegistry::Availability;

// Both notifications append this to an unfinished sentence and add the full stop themselves, so it
// starts in lower case and ends without one.
const QString commandsText =
    QStringLiteral("bind \"nuvrel --process\", \"nuvrel --toggle-auto-mode\" and \"nuvrel "
                   "--switch-language\" to keys in your desktop's keyboard settings");

} // namespace

PortalOrFallbackShortcuts::PortalOrFallbackShortcuts(PortalShortcutRegistry& p, ShortcutRegistry* f,
                                                     std::chrono::milliseconds patience,
                                                     QObject* parent)
    : QObject(parent), portal(p), fallback(f) {
    // Changes are passed on only from the registry in use; those dropped here are made up for by
    // the changed() call in use() at the switch.
    portal.addChangeHandler([this] {
        if (portalInUse)
            changed();
    });
    if (fallback)
        fallback->addChangeHandler([this] {
            if (!portalInUse)
                changed();
        });
    portal.setAvailabilityHandler([this] { availabilityChanged(); });
    patienceTimer.setSingleShot(true);
    patienceTimer.setInterval(patience);
    connect(&patienceTimer, &QTimer::timeout, this, &PortalOrFallbackShortcuts::noAnswer);
    // Started before the first availability check, so that an answer already there can stop it;
    // the other way round, the timer would run on after the answer.
    patienceTimer.start();
    // The portal may have answered already (it never does within its
    // constructor today, but the order must not matter).
    availabilityChanged();
}

PortalOrFallbackShortcuts::~PortalOrFallbackShortcuts() {
    // The portal is held by reference and may outlive this object, while the handler captures
    // this.
    portal.setAvailabilityHandler({});
}

void PortalOrFallbackShortcuts::setProblemNotifier(
    std::function<void(const QString&, const QString&)> notifier) {
    // Copied before the move in the next statement, which may leave the parameter empty.
    notify = notifier;
    portal.setProblemNotifier(std::move(notifier));
}

ShortcutRegistry& PortalOrFallbackShortcuts::active() const {
    // Without a fallback the portal is returned even while portalInUse is false, so callers get a
    // valid registry in every state.
    if (portalInUse || !fallback)
        return portal;
    return *fallback;
}

void PortalOrFallbackShortcuts::availabilityChanged() {
    switch (portal.availability()) {
    // Whichever registry is in use stays in use until the portal says more.
    case Availability::unknown:
        return;
    case Availability::available:
        patienceTimer.stop();
        use(true);
        return;
    case Availability::missing:
        patienceTimer.stop();
        use(false);
        if (toldMissing)
            return;
        // Set once and never cleared, so a portal that comes and goes is reported as missing a
        // single time.
        toldMissing = true;
        if (fallback) {
            nuvrel::logLine(QStringLiteral("Shortcuts: this desktop has no global-shortcuts "
                                           "portal, so X key grabs stand in (they reach only X11 "
                                           "windows)"));
            return;
        }
        nuvrel::logLine(QStringLiteral("Global shortcuts unavailable: this desktop has no "
                                       "global-shortcuts portal"));
        if (notify)
            notify(QStringLiteral("No global shortcuts on this desktop"),
                   QStringLiteral("This desktop has no global-shortcuts portal. Instead, ") +
                       commandsText + QStringLiteral("."));
        return;
    // The patience timer is left running here, unlike in the two cases above: if nothing better
    // follows, noAnswer() still tells the user.
    case Availability::absent:
        use(false);
        return;
    }
}

void PortalOrFallbackShortcuts::use(bool usePortal) {
    // At the start portalInUse is false, so a first use(false) ends here: the fallback is left as
    // it is and no log line claims that a portal has gone.
    if (usePortal == portalInUse)
        return;
    portalInUse = usePortal;
    if (portalInUse) {
        nuvrel::logLine(QStringLiteral("Global shortcuts: using the desktop portal "
                                       "(GlobalShortcuts version %1)")
                            .arg(portal.portalVersion()));
    } else if (fallback) {
        nuvrel::logLine(QStringLiteral("Shortcuts: the desktop portal is gone, so X key grabs "
                                       "stand in until it is back"));
    }
    // The X grabs are released while the portal serves the keys, so one
    // press never acts twice.
    if (fallback)
        fallback->setSuspended(recording || portalInUse);
    // Comes last, so that listeners asking for shortcuts or display texts already reach the new
    // registry, with the grabs settled.
    changed();
}

void PortalOrFallbackShortcuts::noAnswer() {
    const Availability now = portal.availability();
    // Unknown and absent both count as no answer; available and missing are answers, even if the
    // timeout arrives after them.
    if (now == Availability::available || now == Availability::missing || toldNoAnswer)
        return;
    toldNoAnswer = true;
    // Integer division drops part seconds: 30000 ms gives 30, 1500 ms gives 1.
    const int seconds = static_cast<int>(patienceTimer.intervalAsDuration().count() / 1000);
    nuvrel::logLine(QStringLiteral("Global shortcuts: no desktop portal has answered within %1 s; "
                                   "%2")
                        .arg(seconds)
                        .arg(fallback ? QStringLiteral("X key grabs stand in until one does")
                                      : QStringLiteral("the shortcuts wait for one")));
    if (!notify)
        return;
    notify(QStringLiteral("The desktop portal does not answer"),
           (fallback ? QStringLiteral("Until it does, Nuvrel's shortcuts reach only X11 windows. "
                                      "To use them everywhere now, ")
                     : QStringLiteral("Nuvrel's shortcuts work once it answers. Meanwhile, ")) +
               commandsText + QStringLiteral("."));
}

void PortalOrFallbackShortcuts::changed() {
    // The loop runs over a copy, so a listener may add or remove handlers meanwhile; one removed
    // during the round is still called in it.
    const auto listeners = changeHandlers;
    for (const auto& listener : listeners)
        listener();
}

void PortalOrFallbackShortcuts::addKeyUpHandler(const QString& name,
                                                std::function<void()> handler) {
    // Both keep every handler: either may serve the keys later.
    if (fallback)
        fallback->addKeyUpHandler(name, handler);
    portal.addKeyUpHandler(name, std::move(handler));
}

std::optional<QKeySequence> PortalOrFallbackShortcuts::shortcut(const QString& name) const {
    return active().shortcut(name);
}

void PortalOrFallbackShortcuts::setShortcut(const QString& name,
                                            std::optional<QKeySequence> sequence) {
    // Both store in the same preferences; the fallback reads them again
    // when it takes over.
    active().setShortcut(name, sequence);
}

void PortalOrFallbackShortcuts::setSuspended(bool suspended) {
    // Remembered because the portal may come or go during a recording. If it goes, use(false)
    // still passes true to the fallback, since recording is set; the later setSuspended(false)
    // passes false and the grabs return.
    recording = suspended;
    if (fallback)
        fallback->setSuspended(recording || portalInUse);
    portal.setSuspended(suspended);
}

ShortcutRegistry::ChangeHandlerId
PortalOrFallbackShortcuts::addChangeHandler(std::function<void()> handler) {
    return changeHandlers.add(std::move(handler));
}

void PortalOrFallbackShortcuts::removeChangeHandler(ChangeHandlerId id) {
    changeHandlers.remove(id);
}

QString PortalOrFallbackShortcuts::displayText(const QString& name) const {
    return active().displayText(name);
}

bool PortalOrFallbackShortcuts::triggersOwnedByDesktop() const {
    return active().triggersOwnedByDesktop();
}

void PortalOrFallbackShortcuts::configureInDesktop() {
    active().configureInDesktop();
}

void PortalOrFallbackShortcuts::removeShortcut(const QString& name) {
    // Removed from both, unlike setShortcut(), so that a later switch does not bring the name
    // back.
    if (fallback)
        fallback->removeShortcut(name);
    portal.removeShortcut(name);
}

void PortalOrFallbackShortcuts::storedShortcutsChanged() {
    if (fallback)
        fallback->storedShortcutsChanged();
    portal.storedShortcutsChanged();
}

QStringList PortalOrFallbackShortcuts::namesWithShortcuts() const {
    return active().namesWithShortcuts();
}

void PortalOrFallbackShortcuts::setDescription(const QString& name, const QString& description) {
    // The fallback is given no descriptions, even while it serves the keys.
    portal.setDescription(name, description);
}
