/*
 * Runs handlers for named global shortcuts through the desktop portal's GlobalShortcuts interface.
 * probe() asks for the interface's version; once it is available and there is a handler, the chain
 * goes registerApplication(), createSession(), listShortcuts() and, if the desktop lacks a name,
 * bindShortcuts(). Activated signals of that session then run the handlers, and the desktop's
 * trigger texts are kept for display. forgetSession() raises `generation`, and the delayed steps
 * of that chain compare the value they captured with it, so work begun for an old session ends
 * quietly. Key sequences in the preferences serve as suggestions to the desktop, which decides the
 * real trigger.
 */
#include "platform/linux/portal_shortcut_registry.h"

#include "core/log.h"
#include "core/shortcut_names.h"
#include "core/types.h"
#include "platform/linux/stored_shortcuts.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>

#include <iterator>
#include <limits>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString registryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");
// The desktop names its stored group after this token (KDE Plasma): it must
// never change between versions.
const QString sessionToken = QStringLiteral("nuvrel");
// A refused session is tried again this many times, each after the delay of
// its turn, before the user hears of it: a portal that has just restarted may
// still hold the old session, or lack its backend for a moment.
constexpr int retryDelaysMs[] = {0, 1000, 3000};
// Three delays make four tries in all: the first, then one each after 0, 1000 and 3000 ms. The
// fourth refusal is the one the user hears of.
constexpr int sessionRetries = static_cast<int>(std::size(retryDelaysMs));

// One entry of the portal's shortcut lists, on the wire a structure of a string and a
// string-to-variant map. The two stream operators below must keep the same field order, or the
// signature no longer matches the portal's.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

// The macro specialises a Qt template and so has to stand at global scope, which is why the
// unnamed namespace is closed before it and opened again after.
Q_DECLARE_METATYPE(PortalShortcut)

namespace {

// Qt can send or unpack these types only after they are registered with QtDBus. The static
// initialiser does it once per process, however many registries are made.
void registerTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    (void)done;
}

// Lists from the portal come packed as a QDBusArgument. A missing or foreign value gives an empty
// list, so callers can pass results.value(...) without checking that the key is there.
QList<PortalShortcut> toShortcuts(const QVariant& value) {
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QList<PortalShortcut>>(value.value<QDBusArgument>());
    return value.value<QList<PortalShortcut>>();
}

// A session handle arrives as an object path or, from older portals, a string.
QString handleText(const QVariant& value) {
    // The exact type is asked for as well, so that anything other than a real object path goes
    // through toString(). A missing value gives an empty string.
    if (value.canConvert<QDBusObjectPath>() && value.typeId() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// Errors that say the portal lacks GlobalShortcuts, not that it failed.
bool meansMissing(const QString& error) {
    // InvalidArgs belongs here because some D-Bus implementations answer a property Get for an
    // interface they do not have with it. callWithRequest() uses this list too, so a name added
    // here also makes a failed portal call end the session.
    static const QStringList names = {
        QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"),
        QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"),
        QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
    };
    return names.contains(error);
}

// Nobody owns the portal's bus name and none could be started. This is kept apart from
// meansMissing(), where a portal runs but does not offer the interface.
bool meansAbsent(const QString& error) {
    return error == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
           error == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
}

// In the portal's Response signal 0 is success, 1 a cancel by the user and 2 any other end.
// callWithRequest() also passes 2 for a call that failed outright, so that reads as a refusal.
QString responseReason(uint response) {
    return response == 1 ? QStringLiteral("the request was cancelled")
                         : QStringLiteral("the desktop refused the request");
}

// Gives the key's name as the portal's trigger strings spell it, or an empty string for a key not
// covered here; xdgTrigger() then offers no trigger at all.
QString keyName(Qt::Key key) {
    // Qt numbers letters, digits and function keys in unbroken runs, so an offset is enough: Key_C
    // is two past Key_A and gives "c".
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return QString(QChar(u'a' + (key - Qt::Key_A)));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return QString(QChar(u'0' + (key - Qt::Key_0)));
    // Counted from one: Key_F12 lies 11 past Key_F1, and 11 + 1 gives "F12".
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return QStringLiteral("F%1").arg(key - Qt::Key_F1 + 1);
    // The xkb keysym names of the other keys a shortcut is commonly made of.
    static const QMap<int, QString> names = {
        {Qt::Key_Space, QStringLiteral("space")},
        {Qt::Key_Return, QStringLiteral("Return")},
        {Qt::Key_Enter, QStringLiteral("KP_Enter")},
        {Qt::Key_Tab, QStringLiteral("Tab")},
        {Qt::Key_Escape, QStringLiteral("Escape")},
        {Qt::Key_Backspace, QStringLiteral("BackSpace")},
        {Qt::Key_Delete, QStringLiteral("Delete")},
        {Qt::Key_Insert, QStringLiteral("Insert")},
        {Qt::Key_Home, QStringLiteral("Home")},
        {Qt::Key_End, QStringLiteral("End")},
        {Qt::Key_PageUp, QStringLiteral("Page_Up")},
        {Qt::Key_PageDown, QStringLiteral("Page_Down")},
        {Qt::Key_Left, QStringLiteral("Left")},
        {Qt::Key_Right, QStringLiteral("Right")},
        {Qt::Key_Up, QStringLiteral("Up")},
        {Qt::Key_Down, QStringLiteral("Down")},
        {Qt::Key_Print, QStringLiteral("Print")},
        {Qt::Key_Pause, QStringLiteral("Pause")},
        {Qt::Key_Comma, QStringLiteral("comma")},
        {Qt::Key_Period, QStringLiteral("period")},
        {Qt::Key_Slash, QStringLiteral("slash")},
        {Qt::Key_Backslash, QStringLiteral("backslash")},
        {Qt::Key_Minus, QStringLiteral("minus")},
        {Qt::Key_Equal, QStringLiteral("equal")},
        {Qt::Key_Semicolon, QStringLiteral("semicolon")},
        {Qt::Key_Apostrophe, QStringLiteral("apostrophe")},
        {Qt::Key_QuoteLeft, QStringLiteral("grave")},
        {Qt::Key_BracketLeft, QStringLiteral("bracketleft")},
        {Qt::Key_BracketRight, QStringLiteral("bracketright")},
    };
    return names.value(key);
}

} // namespace

PortalShortcutRegistry::PortalShortcutRegistry(PreferencesStore& p, const QDBusConnection& b,
                                               QObject* parent)
    : QObject(parent), preferences(p), bus(b) {
    // Must come before the first list of shortcuts is sent or unpacked.
    registerTypes();
    // Has to exist before probe() below: without a bus connection probe() sets the state to absent
    // at once, and forgetSession() then calls dropAll() on it.
    requests = new PortalRequests(bus, shortcutsInterface, QStringLiteral("nuvrel"),
                                  PortalRequests::busDefaultTimeout, this);
    // These three signals come from the portal's one fixed object for every session, so each slot
    // compares the session handle in the first argument with `sessionPath`.
    bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
                SLOT(activated(QDBusMessage)));
    bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("Deactivated"), this,
                SLOT(deactivated(QDBusMessage)));
    bus.connect(portalService, portalPath, shortcutsInterface, QStringLiteral("ShortcutsChanged"),
                this, SLOT(shortcutsChanged(QDBusMessage)));
    watcher =
        new QDBusServiceWatcher(portalService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            &PortalShortcutRegistry::portalOwnerChanged);
    // Last, when the signals and the owner watcher are in place, so a portal that restarts while
    // the question is open is noticed.
    probe();
}

PortalShortcutRegistry::~PortalShortcutRegistry() = default;

void PortalShortcutRegistry::probe() {
    if (!bus.isConnected()) {
        setAvailability(Availability::absent);
        return;
    }
    // Numbers the question, so that just the latest probe's reply counts. portalOwnerChanged()
    // also raises the number when the portal goes away, which makes an open question stale.
    const quint64 current = ++probes;
    QDBusMessage call = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    // Every portal interface has a `version` property, so reading it shows whether GlobalShortcuts
    // is there without asking the user anything.
    call << shortcutsInterface << QStringLiteral("version");
    // No time limit: a portal may answer late, and a later owner of the name
    // is asked again anyway. Whoever waits for the answer has a limit of
    // its own.
    auto* pendingCall =
        new QDBusPendingCallWatcher(bus.asyncCall(call, std::numeric_limits<int>::max()), this);
    connect(pendingCall, &QDBusPendingCallWatcher::finished, this,
            [this, current](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (current != probes)
                    return;
                const QDBusMessage reply = w->reply();
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    bool ok = false;
                    // Properties.Get wraps its value in a variant, which is unwrapped first. A
                    // value that is not a number leaves `ok` false and counts as missing, as does
                    // version 0.
                    const uint number =
                        reply.arguments().first().value<QDBusVariant>().variant().toUInt(&ok);
                    if (ok && number > 0) {
                        // Stored before the state changes, because the availability handler runs
                        // inside setAvailability() and configureInDesktop() chooses its way by the
                        // version.
                        version = number;
                        setAvailability(Availability::available);
                        return;
                    }
                    setAvailability(Availability::missing);
                    return;
                }
                // An error in neither group leaves the state as it was, and the next probe comes
                // with the portal's next owner.
                const QString error = w->error().name();
                if (meansAbsent(error))
                    setAvailability(Availability::absent);
                else if (meansMissing(error))
                    setAvailability(Availability::missing);
                else
                    nuvrel::logLine(QStringLiteral("Global shortcuts: the desktop portal did not "
                                                   "answer (%1); waiting for it to restart")
                                        .arg(w->error().message()));
            });
}

// The one place that acts on a new state: it ends the session when the portal or interface is
// gone, starts one when there are handlers, and tells the availability handler last, when the
// session's fields are settled.
void PortalShortcutRegistry::setAvailability(Availability availability) {
    // A repeated state does nothing. portalOwnerChanged() therefore writes `unknown` straight into
    // `state`, so that "available" from a restarted portal counts as a change and starts a new
    // session.
    if (availability == state)
        return;
    state = availability;
    if (state == Availability::missing || state == Availability::absent)
        forgetSession();
    // With no handlers yet there is nothing to bind; addKeyUpHandler() starts the session when the
    // first one comes.
    if (state == Availability::available && !handlers.isEmpty())
        scheduleSession();
    if (availabilityHandler)
        availabilityHandler();
}

// The text the desktop shows beside the shortcut. A text from setDescription() wins, then the
// fixed ones, then the language shortcuts, and a name that fits none of them stands for itself.
QString PortalShortcutRegistry::description(const QString& name) const {
    if (const auto given = descriptions.constFind(name); given != descriptions.cend())
        return *given;
    namespace names = nuvrel::shortcutNames;
    if (name == names::processText)
        return QStringLiteral("Process Text");
    if (name == names::toggleMonitoring)
        return QStringLiteral("Toggle Auto Mode");
    if (name == names::switchLanguage)
        return QStringLiteral("Switch Language");
    if (name == names::askNuvrel)
        return QStringLiteral("Ask Nuvrel");
    for (const Language& language : Language::allCases()) {
        if (nuvrel::languageShortcutName(language) == name)
            return QStringLiteral("Switch to ") + language.rawValue();
    }
    return name;
}

// Turns a key sequence into the portal's trigger form: Ctrl+Shift+F5 becomes "CTRL+SHIFT+F5". An
// empty result means that no trigger can be suggested, and shortcutList() then leaves the property
// out.
QString PortalShortcutRegistry::xdgTrigger(const QKeySequence& sequence) {
    if (sequence.isEmpty())
        return {};
    // A sequence may hold several chords, while a trigger describes one, so the first is taken.
    const QKeyCombination chord = sequence[0];
    const QString key = keyName(chord.key());
    if (key.isEmpty())
        return {};
    QStringList parts;
    const Qt::KeyboardModifiers modifiers = chord.keyboardModifiers();
    if (modifiers & Qt::ControlModifier)
        parts << QStringLiteral("CTRL");
    if (modifiers & Qt::AltModifier)
        parts << QStringLiteral("ALT");
    if (modifiers & Qt::ShiftModifier)
        parts << QStringLiteral("SHIFT");
    // Qt's Meta is the Super or Windows key on Linux, which the trigger syntax calls LOGO.
    if (modifiers & Qt::MetaModifier)
        parts << QStringLiteral("LOGO");
    parts << key;
    return parts.join(QLatin1Char('+'));
}

void PortalShortcutRegistry::addKeyUpHandler(const QString& name, std::function<void()> handler) {
    // Asked before the next line, because operator[] creates the entry and the name would then no
    // longer look new.
    const bool added = !handlers.contains(name);
    handlers[name].append(std::move(handler));
    if (state != Availability::available)
        return; // bound when the portal has said that it can
    // With a session running, a further handler for a bound name needs no call to the desktop.
    // Only a new name that the desktop has neither listed nor bound in this session is worth a
    // bind.
    if (!sessionPath.isEmpty()) {
        if (added && !known.contains(name))
            scheduleBind(QStringLiteral("added since the session began"));
        return;
    }
    // Does nothing if a session is already being started. The name is still not lost, since
    // listShortcuts() compares the desktop's list with the handlers present when its answer comes.
    scheduleSession();
}

// The sequence kept in the preferences, which may differ from what the desktop really uses;
// displayText() gives the latter.
std::optional<QKeySequence> PortalShortcutRegistry::shortcut(const QString& name) const {
    return nuvrel::storedShortcuts::read(preferences, name);
}

void PortalShortcutRegistry::setShortcut(const QString& name,
                                         std::optional<QKeySequence> sequence) {
    // Kept for the first bind on a desktop that has not seen the name yet
    // (and for an X11 session later); the desktop's trigger is not touched.
    nuvrel::storedShortcuts::write(preferences, name, sequence);
    changed();
}

void PortalShortcutRegistry::setSuspended(bool) {
    // The desktop delivers nothing while its own recorder runs.
}

ShortcutRegistry::ChangeHandlerId
PortalShortcutRegistry::addChangeHandler(std::function<void()> handler) {
    return changeHandlers.add(std::move(handler));
}

void PortalShortcutRegistry::removeChangeHandler(ChangeHandlerId id) {
    changeHandlers.remove(id);
}

QStringList PortalShortcutRegistry::namesWithShortcuts() const {
    return nuvrel::storedShortcuts::names(preferences);
}

void PortalShortcutRegistry::removeShortcut(const QString& name) {
    // The portal has no way to unbind one id of a session: the id stays with
    // the desktop until the next session, and an activation of a name with no
    // handler does nothing.
    handlers.remove(name);
    // The cached trigger text goes too, so displayText() is empty for the name. The id stays in
    // `known`, and adding the name again in the same session does not by itself cause a bind.
    triggers.remove(name);
    descriptions.remove(name);
    nuvrel::storedShortcuts::write(preferences, name, std::nullopt);
    changed();
}

void PortalShortcutRegistry::setDescription(const QString& name, const QString& text) {
    // Compared with the text in effect, built-in ones included, so setting "Process Text" on that
    // shortcut stores nothing and does not trouble the desktop.
    if (description(name) == text)
        return;
    descriptions.insert(name, text);
    // The desktop learns a new description only through a bind.
    if (!sessionPath.isEmpty() && handlers.contains(name))
        scheduleBind(QStringLiteral("renamed"));
}

// The trigger as the desktop words it, from the last list, bind or change signal; empty when the
// desktop has not named one.
QString PortalShortcutRegistry::displayText(const QString& name) const {
    return triggers.value(name);
}

// Lets the user change triggers on the desktop's side. It needs a session, since both ways below
// hand over its handle.
void PortalShortcutRegistry::configureInDesktop() {
    if (sessionPath.isEmpty()) {
        nuvrel::logLine(QStringLiteral(
            "Global shortcuts: no portal session yet, so the desktop's settings cannot be opened"));
        return;
    }
    // ConfigureShortcuts came with version 2 of the interface. Below that, binding all names again
    // is the way to bring the desktop's own dialog up, if it has one.
    if (version >= 2) {
        nuvrel::logLine(
            QStringLiteral("Global shortcuts: opening the desktop's shortcut settings"));
        QDBusMessage call = QDBusMessage::createMethodCall(
            portalService, portalPath, shortcutsInterface, QStringLiteral("ConfigureShortcuts"));
        call << QVariant::fromValue(QDBusObjectPath(sessionPath)) << QString() << QVariantMap();
        // No Request object follows this method, so it goes straight over the bus rather than
        // through callWithRequest(), and its reply matters only for the log.
        auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            if (w->isError())
                nuvrel::logLine(QStringLiteral("Global shortcuts: ConfigureShortcuts failed: ") +
                                w->error().message());
        });
        return;
    }
    bindShortcuts(handlers.keys(), QStringLiteral("asked by the user"));
}

void PortalShortcutRegistry::scheduleSession() {
    // `sessionStarting` stays true from here through all retries, until the session exists, the
    // last try is refused or forgetSession() runs. It keeps two CreateSession chains from running
    // side by side.
    if (sessionStarting || !sessionPath.isEmpty())
        return;
    sessionStarting = true;
    sessionAttempt = 0;
    // Every handler of the start is in by the next turn of the event loop,
    // and the session is created once with all of them.
    const quint64 current = generation;
    QTimer::singleShot(0, this, [this, current] {
        if (current == generation)
            registerApplication();
    });
}

// Gathers bind requests until the next turn of the event loop. The reasons are collected without
// repeats and serve the log line; the names are read from `handlers` when the timer fires, so
// later additions are included.
void PortalShortcutRegistry::scheduleBind(const QString& why) {
    if (!bindReasons.contains(why))
        bindReasons << why;
    if (bindScheduled)
        return;
    bindScheduled = true;
    // Names added in one go (a prompt library loaded, a dialog saved) are
    // bound with one call, so the desktop asks at most once.
    const quint64 current = generation;
    QTimer::singleShot(0, this, [this, current] {
        bindScheduled = false;
        const QString why = bindReasons.join(QStringLiteral(", "));
        bindReasons.clear();
        if (current == generation)
            bindShortcuts(handlers.keys(), why);
    });
}

// Gives the portal this program's application id before a session is made, as a program outside a
// sandbox has none the portal can rely on. Portals without the registry are common, so failure
// changes just the log line.
void PortalShortcutRegistry::registerApplication() {
    const quint64 current = generation;
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, registryInterface,
                                                       QStringLiteral("Register"));
    call << QStringLiteral("nuvrel") << QVariantMap();
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this,
            [this, current](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                if (current != generation)
                    return;
                if (!w->isError()) {
                    nuvrel::logLine(QStringLiteral(
                        "Global shortcuts: registered as \"nuvrel\" with the desktop portal"));
                } else {
                    const QString error = w->error().name();
                    if (error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
                        error == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface") ||
                        error == QLatin1String("org.freedesktop.DBus.Error.UnknownObject"))
                        nuvrel::logLine(QStringLiteral("Global shortcuts: the desktop portal has "
                                                       "no application registry; going on "
                                                       "without it"));
                    else
                        nuvrel::logLine(QStringLiteral("Global shortcuts: registering with the "
                                                       "desktop portal failed (%1); going on "
                                                       "without it")
                                            .arg(w->error().message()));
                }
                // Reached after success and error alike: the registration is a help, not a
                // condition.
                createSession();
            });
}

// Builds the list that CreateSession and BindShortcuts send: for each name its description and, if
// a stored sequence can be written as a trigger, `preferred_trigger`. The portal treats that as a
// suggestion and may assign another key or none.
QVariant PortalShortcutRegistry::shortcutList(const QStringList& names) const {
    QList<PortalShortcut> list;
    for (const QString& name : names) {
        PortalShortcut entry{name, {}};
        entry.properties.insert(QStringLiteral("description"), description(name));
        if (const auto sequence = shortcut(name)) {
            const QString trigger = xdgTrigger(*sequence);
            if (!trigger.isEmpty())
                entry.properties.insert(QStringLiteral("preferred_trigger"), trigger);
        }
        list.append(entry);
    }
    return QVariant::fromValue(list);
}

// Sends a method that answers through a Request object and folds the failure of the call itself
// into the same `answer`, so createSession(), listShortcuts() and bindShortcuts() each handle one
// kind of refusal.
void PortalShortcutRegistry::callWithRequest(const QString& method, QVariantList arguments,
                                             QVariantMap options, Answer answer) {
    requests->call(
        method, std::move(arguments), std::move(options), std::move(answer),
        [this](const QString& failed, const QDBusError& error, const Answer& dropped) {
            nuvrel::logLine(
                QStringLiteral("Global shortcuts: %1 failed: %2").arg(failed, error.message()));
            // A portal without the interface ends the whole session, and the answer is not run.
            // Any other error becomes response 2: CreateSession is then retried, the other two
            // report through fail(). `dropped` is empty if the Response had already been handled.
            if (meansMissing(error.name()))
                setAvailability(Availability::missing);
            else if (dropped)
                dropped(2, {});
        });
}

// Asks for a session with the handlers known at this moment. sessionRefused() calls it again for
// each retry, with `sessionAttempt` already raised.
void PortalShortcutRegistry::createSession() {
    const QStringList names = handlers.keys();
    // The desktop may name its stored group after the token (KDE Plasma), so
    // the fixed one comes first. A portal that restarted may still hold a
    // session of that name and refuse it: the tries after a refusal take a
    // name of their own.
    const QString token = sessionAttempt == 0
                              ? sessionToken
                              : QStringLiteral("%1_%2").arg(sessionToken).arg(++sessionTokens);
    // `sessionTokens` is not reset with the session, so retry names do not repeat within this
    // object: after "nuvrel_4" comes "nuvrel_5", even if the portal restarted in between.
    QVariantMap options;
    options.insert(QStringLiteral("session_handle_token"), token);
    // KDE Plasma 5.27 registers shortcuts only from this option.
    options.insert(QStringLiteral("shortcuts"), shortcutList(names));
    const quint64 current = generation;
    callWithRequest(
        QStringLiteral("CreateSession"), {}, options,
        [this, current](uint response, const QVariantMap& results) {
            if (current != generation)
                return;
            // A refusal leaves `sessionStarting` set, because sessionRefused() may go on trying.
            if (response != 0) {
                sessionRefused(
                    QStringLiteral("response %1: %2").arg(response).arg(responseReason(response)));
                return;
            }
            // From here a non-empty `sessionPath` takes over from `sessionStarting` as the sign
            // that no new session is needed, and the signal slots begin to accept this session's
            // messages.
            sessionPath = handleText(results.value(QStringLiteral("session_handle")));
            sessionStarting = false;
            sessionAttempt = 0;
            // Survives forgetSession(), so that portalOwnerChanged() can tell a restart from the
            // portal's first start in its log lines.
            hadSession = true;
            nuvrel::logLine(
                QStringLiteral("Global shortcuts: session created (%1)").arg(sessionPath));
            // The list comes before any bind, so a desktop that already knows every name is not
            // made to ask the user again.
            listShortcuts();
        });
}

// Either schedules the next try or gives up. With three delays, the refusals at `sessionAttempt`
// 0, 1 and 2 wait 0, 1000 and 3000 ms, and the one at 3 ends the round.
void PortalShortcutRegistry::sessionRefused(const QString& reason) {
    if (sessionAttempt >= sessionRetries) {
        // Cleared so that a handler added later can start a fresh round, which begins again with
        // the fixed session name.
        sessionStarting = false;
        sessionAttempt = 0;
        nuvrel::logLine(QStringLiteral("Global shortcuts unavailable: the desktop portal did not "
                                       "create a shortcut session (%1)")
                            .arg(reason));
        if (notify)
            notify(QStringLiteral("Shortcuts need your desktop's permission"),
                   QStringLiteral("Nuvrel could not create a shortcut session: %1. Allow its "
                                  "shortcuts in your desktop's settings, or bind \"nuvrel "
                                  "--process\" to a key there.")
                       .arg(reason));
        return;
    }
    // The check above keeps the index within the table. It is read before the increment, so the
    // first refusal uses the first delay.
    const int delay = retryDelaysMs[sessionAttempt];
    ++sessionAttempt;
    nuvrel::logLine(QStringLiteral("Global shortcuts: the desktop portal did not create the "
                                   "session (%1); trying again with a new one")
                        .arg(reason));
    const quint64 current = generation;
    // If the portal goes away or restarts during the wait, `generation` has moved on and the retry
    // lapses in favour of the new session.
    QTimer::singleShot(delay, this, [this, current] {
        if (current == generation)
            createSession();
    });
}

// Learns which ids and triggers the desktop already holds for this session, and binds if a name
// with a handler is absent from them.
void PortalShortcutRegistry::listShortcuts() {
    const quint64 current = generation;
    callWithRequest(
        QStringLiteral("ListShortcuts"), {QVariant::fromValue(QDBusObjectPath(sessionPath))}, {},
        [this, current](uint response, const QVariantMap& results) {
            if (current != generation)
                return;
            if (response != 0) {
                fail(QStringLiteral("list the shortcuts"), response, results);
                return;
            }
            const QList<PortalShortcut> listed =
                toShortcuts(results.value(QStringLiteral("shortcuts")));
            QStringList ids;
            for (const PortalShortcut& s : listed)
                ids << s.id;
            nuvrel::logLine(
                QStringLiteral("Global shortcuts listed: %1")
                    .arg(ids.isEmpty() ? QStringLiteral("none") : ids.join(QStringLiteral(", "))));
            takeTriggers(results.value(QStringLiteral("shortcuts")));
            // Replaced, not added to: the desktop's list is the starting point for this session,
            // and addKeyUpHandler() decides by it whether a new name needs a bind.
            known = ids;
            // All of them, not just those missing: some desktops
            // (KDE Plasma) keep only the shortcuts of the last bind.
            for (const QString& name : handlers.keys()) {
                // With handlers for "a" and "b" and a list holding just "a", one bind is sent with
                // both. The loop stops there, since that call covers every name.
                if (!ids.contains(name)) {
                    bindShortcuts(handlers.keys(), QStringLiteral("not known to the desktop yet"));
                    break;
                }
            }
        });
}

// Callers pass all handler names, not just the new ones, for the desktops that keep only the last
// bind. The call may open a dialog, so its answer can take as long as the user does.
void PortalShortcutRegistry::bindShortcuts(const QStringList& names, const QString& why) {
    // Without a session there is no handle to bind to; createSession() will send the names itself
    // later.
    if (sessionPath.isEmpty() || names.isEmpty())
        return;
    nuvrel::logLine(QStringLiteral("Global shortcuts: binding %1 (%2)")
                        .arg(names.join(QStringLiteral(", ")), why));
    const quint64 current = generation;
    callWithRequest(
        QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(sessionPath)), shortcutList(names), QString()}, {},
        [this, current](uint response, const QVariantMap& results) {
            if (current != generation)
                return;
            if (response != 0) {
                fail(QStringLiteral("bind the shortcuts"), response, results);
                return;
            }
            QStringList ids;
            const QVariant bound = results.value(QStringLiteral("shortcuts"));
            for (const PortalShortcut& s : toShortcuts(bound))
                ids << s.id;
            // The answer holds what the desktop accepted, which may be fewer than were asked for.
            // Those ids join `known`, and a name left out stays unknown.
            for (const QString& id : std::as_const(ids)) {
                if (!known.contains(id))
                    known << id;
            }
            nuvrel::logLine(
                QStringLiteral("Global shortcuts bound: %1")
                    .arg(ids.isEmpty() ? QStringLiteral("none") : ids.join(QStringLiteral(", "))));
            takeTriggers(bound);
        });
}

// Stores the desktop's trigger texts from a list, a bind or a change signal. Change handlers run
// once after the whole list, and not at all if every text was the same.
void PortalShortcutRegistry::takeTriggers(const QVariant& shortcuts) {
    bool any = false;
    for (const PortalShortcut& s : toShortcuts(shortcuts)) {
        const QString trigger =
            s.properties.value(QStringLiteral("trigger_description")).toString();
        nuvrel::logLine(QStringLiteral("Global shortcut %1: trigger \"%2\"").arg(s.id, trigger));
        // The contains() check matters for an id without a trigger: value() gives an empty string
        // for an unknown id as well, so without it the first empty trigger would not be recorded.
        if (triggers.value(s.id) == trigger && triggers.contains(s.id))
            continue;
        triggers.insert(s.id, trigger);
        any = true;
    }
    if (any)
        changed();
}

// Reports a refused list or bind to the log and the user. The session itself stays, so a later
// bind can still succeed. `step` is worded to follow "could not", as in "could not bind the
// shortcuts".
void PortalShortcutRegistry::fail(const QString& step, uint response, const QVariantMap&) {
    const QString reason = responseReason(response);
    nuvrel::logLine(QStringLiteral("Global shortcuts unavailable: the desktop portal did not "
                                   "%1 (response %2: %3)")
                        .arg(step)
                        .arg(response)
                        .arg(reason));
    if (notify)
        notify(QStringLiteral("Shortcuts need your desktop's permission"),
               QStringLiteral("Nuvrel could not %1: %2. Allow its shortcuts in your desktop's "
                              "settings, or bind \"nuvrel --process\" to a key there.")
                   .arg(step, reason));
}

// Runs the handlers when the desktop reports the shortcut as activated; its release arrives
// separately in deactivated() and runs none.
void PortalShortcutRegistry::activated(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || sessionPath.isEmpty())
        return;
    if (handleText(arguments.at(0)) != sessionPath)
        return; // another program's session
    const QString id = arguments.at(1).toString();
    // A copy of the list, so a handler may add or remove shortcuts while the loop runs. It is
    // empty for an id whose handlers were removed but which the desktop still has.
    const auto list = handlers.value(id);
    if (list.isEmpty())
        return;
    nuvrel::logLine(QStringLiteral("Global shortcut activated: ") + id);
    held.insert(id);
    for (const auto& handler : list)
        handler();
}

void PortalShortcutRegistry::deactivated(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || sessionPath.isEmpty())
        return;
    if (handleText(arguments.at(0)) != sessionPath)
        return;
    held.remove(arguments.at(1).toString());
}

// The user changed triggers in the desktop's settings. The second argument is a shortcut list of
// the same form as in the answers, so takeTriggers() reads it and tells the listeners.
void PortalShortcutRegistry::shortcutsChanged(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (arguments.size() < 2 || sessionPath.isEmpty())
        return;
    if (handleText(arguments.at(0)) != sessionPath)
        return;
    nuvrel::logLine(QStringLiteral("Global shortcuts changed by the desktop"));
    takeTriggers(arguments.at(1));
}

// Called when the portal's bus name gains, loses or changes its owner. A session belongs to the
// process that made it, so the old one is dropped in each case.
void PortalShortcutRegistry::portalOwnerChanged(const QString&, const QString&,
                                                const QString& newOwner) {
    // Read before forgetSession(), which clears both fields it looks at.
    const bool hadOne = hadSession && (!sessionPath.isEmpty() || sessionStarting);
    forgetSession();
    if (newOwner.isEmpty()) {
        if (hadOne)
            nuvrel::logLine(QStringLiteral("Global shortcuts: the desktop portal stopped"));
        // A probe still open was meant for the owner that has gone; its late reply must not
        // overwrite the state set next.
        ++probes;
        setAvailability(Availability::absent);
        return;
    }
    if (hadSession)
        nuvrel::logLine(QStringLiteral(
            "Global shortcuts: the desktop portal restarted; creating the session again"));
    // The new owner may offer something else: asked afresh, and the session
    // follows its answer.
    state = Availability::unknown;
    // With `state` at unknown, an "available" answer passes setAvailability()'s check for a
    // repeated state and schedules the session, provided there are handlers.
    probe();
}

// Returns everything tied to one session to its starting values. Handlers, descriptions and
// trigger texts stay: the first two are needed for the next session, and the texts can still be
// shown while the portal is away.
void PortalShortcutRegistry::forgetSession() {
    ++generation;
    sessionPath.clear();
    sessionStarting = false;
    sessionAttempt = 0;
    bindScheduled = false;
    bindReasons.clear();
    known.clear();
    held.clear();
    // Raising `generation` stops this object's own timers and replies; the requests waiting in
    // PortalRequests have a count and subscriptions of their own, which this call ends.
    requests->dropAll();
}

void PortalShortcutRegistry::changed() {
    // Works on a copy, so that a listener may add or remove change handlers while the loop runs.
    const auto listeners = changeHandlers;
    for (const auto& listener : listeners)
        listener();
}
