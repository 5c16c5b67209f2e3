#pragma once

// Inspectable stand-ins for the desktop services, for tests that cannot or
// need not reach the real desktop.

#include "shell/desktop.h"
#include "widgets/modal_alert.h"

#include <QList>
#include <QMap>
#include <QStringList>

#include <functional>
#include <mutex>
#include <utility>

class FakeStatusItem : public StatusItem {
public:
    bool installed = false;
    bool withButton = true; // false: a tray without a button
    QImage image;
    bool imageIsTemplate = false;
    int imageSets = 0;
    std::optional<QColor> tint;
    QString templateIconName;
    double alpha = 1.0;
    QList<double> alphaHistory;
    Menu currentMenu;
    bool menuSet = false;
    int menuSets = 0;
    ActionHandler handler;

    void install() override { installed = true; }
    bool hasButton() const override { return installed && withButton; }
    void setImage(const QImage& i, bool t) override {
        image = i;
        imageIsTemplate = t;
        ++imageSets;
    }
    void setContentTintColor(std::optional<QColor> c) override { tint = c; }
    void setTemplateIconName(const QString& name) override { templateIconName = name; }
    double alphaValue() const override { return alpha; }
    void setAlphaValue(double a) override {
        alpha = a;
        alphaHistory.append(a);
    }
    void setMenu(const Menu& m) override {
        currentMenu = m;
        menuSet = true;
        ++menuSets;
    }
    bool hasMenu() const override { return menuSet; }
    const Menu& menu() const override { return currentMenu; }
    void setItemTitle(int index, const QString& title) override {
        if (index >= 0 && index < static_cast<int>(currentMenu.items.size()))
            currentMenu.items[static_cast<size_t>(index)].title = title;
    }
    void setActionHandler(ActionHandler h) override { handler = std::move(h); }

    // Chooses the first item (searching submenus) with this title.
    bool choose(const QString& title) { return chooseIn(currentMenu, title); }

private:
    bool chooseIn(const Menu& m, const QString& title) {
        for (const MenuItem& item : m.items) {
            if (!item.separator && item.title == title && item.action != MenuAction::none &&
                item.enabled) {
                MenuItem copy = item;
                if (handler)
                    handler(copy);
                return true;
            }
            if (item.submenu && chooseIn(*item.submenu, title))
                return true;
        }
        return false;
    }
};

class FakePasteboard : public Pasteboard {
public:
    qint64 count = 0;
    std::optional<QString> text;
    bool secret = false; // the copy carries a password manager's mark
    // What the owner says it has, told apart from the text itself; by
    // default the fake cannot tell, as a desktop whose owners cannot.
    bool offersText = false;
    int stringReads = 0;
    // A clipboard that takes no write, as one whose compositor refuses it.
    bool refusesWrites = false;
    // The own last write still stands, on a clipboard that may be stale.
    bool staleOwnWrite = false;

    qint64 changeCount() const override { return count; }
    std::optional<QString> string() const override {
        ++const_cast<FakePasteboard*>(this)->stringReads;
        return text;
    }
    bool offersString() const override { return offersText; }
    bool isMarkedSecret() const override { return secret; }
    bool holdsStaleOwnWrite() const override { return staleOwnWrite; }
    bool holdsWrite(const QString& written) const override { return text == written; }
    // Formats beside the text (an image, a file list), in the owner's order.
    QList<ClipboardSnapshot::Format> otherFormats;
    int snapshotsTaken = 0;
    // With holdSnapshots, takeSnapshot() answers only when the test calls
    // answerHeldSnapshots(), as an owner slow to send would; the answer is
    // what the clipboard held when it was asked.
    bool holdSnapshots = false;
    QList<std::pair<SnapshotCallback, ClipboardSnapshot>> heldSnapshots;

    void clearContents() override {
        ++count;
        if (refusesWrites)
            return;
        text.reset();
        secret = false;
        otherFormats.clear();
    }
    void setString(const QString& t) override {
        ++count;
        if (refusesWrites)
            return;
        text = t;
        secret = false;
        otherFormats.clear();
        offeredFetched = nullptr;
    }
    // Another program copies something; a password manager marks it secret.
    void copyFromElsewhere(std::optional<QString> t, bool markedSecret = false,
                           QList<ClipboardSnapshot::Format> others = {}) {
        text = std::move(t);
        secret = markedSecret;
        otherFormats = std::move(others);
        staleOwnWrite = false;
        ++count;
    }
    ClipboardSnapshot contents() const {
        ClipboardSnapshot s = text ? ClipboardSnapshot::ofText(*text) : ClipboardSnapshot();
        if (secret)
            s.formats.append({QStringLiteral("x-kde-passwordManagerHint"), "secret"});
        s.formats += otherFormats;
        return s;
    }
    void takeSnapshot(SnapshotCallback done) override {
        ++snapshotsTaken;
        if (holdSnapshots)
            heldSnapshots.append({std::move(done), contents()});
        else
            done(contents());
    }
    // The last offered text's fetch report, and the PRIMARY selection.
    std::function<void()> offeredFetched;
    std::optional<QString> primary;
    void offerString(const QString& t, std::function<void()> fetched) override {
        setString(t);
        offeredFetched = std::move(fetched);
    }
    std::optional<QString> selectionString() const override { return primary; }
    // Another program takes the offered text.
    void fetchOffered() {
        if (offeredFetched)
            offeredFetched();
    }
    void answerHeldSnapshots() {
        for (const auto& [done, snapshot] : std::exchange(heldSnapshots, {}))
            done(snapshot);
    }
    void setSnapshot(const ClipboardSnapshot& s) override {
        text = s.text();
        secret = s.isMarkedSecret();
        otherFormats.clear();
        for (const ClipboardSnapshot::Format& f : s.formats) {
            if (f.name != QStringLiteral("text/plain") &&
                f.name != QStringLiteral("x-kde-passwordManagerHint"))
                otherFormats.append(f);
        }
        ++count;
    }
};

// Records the keys sent; the test plays the window that receives them.
class FakeKeySender : public KeySender {
public:
    QString refusal; // non-empty: this desktop sends no keys
    Window window{1, QStringLiteral("editor Editor")};
    // Polled for each look at the keyboard; true while the user holds a key.
    std::function<bool()> keyDown;
    QList<QKeyCombination> sent;
    // Runs for each key sent, as the focused window would react.
    std::function<void(QKeyCombination)> onSend;
    bool acceptKeys = true;
    // Each window the keyboard was handed back to; it has the keyboard from
    // then on unless `focusReturns` is false.
    QList<Window> activated;
    bool focusReturns = true;
    // False as on Wayland, where a window's class is not told.
    bool windowClasses = true;

    QString unavailableReason() const override { return refusal; }
    bool tellsWindowClasses() const override { return windowClasses; }
    Window activeWindow() override { return window; }
    bool anyKeyDown() override { return keyDown && keyDown(); }
    bool sendCombination(QKeyCombination combination) override {
        if (!acceptKeys)
            return false;
        sent.append(combination);
        if (onSend)
            onSend(combination);
        return true;
    }
    bool activate(const Window& w) override {
        activated.append(w);
        if (focusReturns)
            window = w;
        return true;
    }
};

struct ShownAlert {
    QString messageText;
    QString informativeText;
    ModalAlert::Style style;
    QStringList buttons;
};

class FakeAlerts : public Alerts {
public:
    QList<ShownAlert> shown;
    // Answers each alert; may type into the accessory widgets first. Default: first button.
    std::function<int(ModalAlert&)> answer;
    std::function<void()> onShown; // runs while the alert is "open"

    int runModal(ModalAlert& alert) override {
        shown.append({alert.messageText(), alert.informativeText(), alert.alertStyle(),
                      alert.buttonTitles()});
        if (onShown)
            onShown();
        return answer ? answer(alert) : ModalAlert::firstButtonReturn;
    }
};

class FakeNotificationCenter : public NotificationCenter {
public:
    QList<NotificationRequest> requests;
    int authorizationRequests = 0;
    bool grant = true;
    std::optional<QString> authorizationError;
    // Set: nothing answers the request, for this reason.
    std::optional<QString> authorizationFailure;
    std::optional<QString> addError;

    void requestAuthorization(
        std::function<void(const NotificationAuthorization&)> completion) override {
        ++authorizationRequests;
        using Answer = NotificationAuthorization::Answer;
        if (authorizationFailure)
            completion({Answer::noAnswer, authorizationFailure});
        else
            completion({grant ? Answer::granted : Answer::denied, authorizationError});
    }
    void add(const NotificationRequest& r,
             std::function<void(std::optional<QString>)> completion) override {
        requests.append(r);
        completion(addError);
    }
    QStringList titles() const {
        QStringList t;
        for (const auto& r : requests)
            t << r.title;
        return t;
    }
};

class FakeSoundPlayer : public SoundPlayer {
public:
    QStringList played;
    void play(const QString& name) override { played << name; }
};

class FakeCredentialStore : public CredentialStore {
public:
    // The public account's key ("apiKey"), and every other account's.
    std::optional<QString> secret;
    QMap<QString, QString> otherSecrets;
    bool available = true;
    int writes = 0;
    // The account of each read and write, in order.
    QStringList readAccounts;
    QStringList writtenAccounts;

    std::optional<QString> secretOf(const QString& account) const {
        if (account == publicAccount)
            return secret;
        if (!otherSecrets.contains(account))
            return std::nullopt;
        return otherSecrets.value(account);
    }

    // With holdReads, readAsync() answers only when the test calls
    // answerHeldReads(), as a keyring waiting on its unlock prompt would;
    // otherwise it answers at once.
    bool holdReads = false;
    QList<std::pair<QString, ReadCallback>> heldReads;
    int asyncReads = 0;

    // Runs when a read is asked for, before it is answered.
    std::function<void()> onReadAsync;

    // A locked keyring: a read that may not prompt gets none. Such reads
    // are held with holdReads too, and counted apart.
    bool locked = false;
    int quietReads = 0;
    QList<std::pair<QString, QuietReadCallback>> heldQuietReads;

    // With holdWrites, writeAsync() answers only when the test calls
    // answerHeldWrites(), and stores nothing before then.
    bool holdWrites = false;
    struct HeldWrite {
        QString account;
        QString secret;
        WriteCallback done;
    };
    QList<HeldWrite> heldWrites;

    std::optional<ReadResult> quietAnswer(const QString& account) {
        return locked ? std::nullopt : std::optional<ReadResult>(readItem(account));
    }

    // Answers every held read with what the store holds now.
    void answerHeldReads() {
        const auto quiet = std::exchange(heldQuietReads, {});
        for (const auto& [account, done] : quiet)
            done(quietAnswer(account));
        const auto waiting = std::exchange(heldReads, {});
        for (const auto& [account, done] : waiting)
            done(readItem(account));
    }
    void answerHeldWrites() {
        const QList<HeldWrite> held = std::exchange(heldWrites, {});
        for (const HeldWrite& w : held)
            w.done(writeItem(w.account, w.secret));
    }

protected:
    ReadResult readItem(const QString& account) override {
        readAccounts << account;
        if (!available)
            return {Status::unavailable, {}, QStringLiteral("no keyring")};
        const std::optional<QString> stored = secretOf(account);
        if (!stored)
            return {Status::notFound, {}, {}};
        return {Status::ok, *stored, {}};
    }
    void readItemAsync(const QString& account, ReadCallback done) override {
        ++asyncReads;
        if (onReadAsync)
            onReadAsync();
        if (holdReads)
            heldReads.append({account, std::move(done)});
        else
            done(readItem(account));
    }
    void readItemAsyncWithoutPrompt(const QString& account, QuietReadCallback done) override {
        ++quietReads;
        if (onReadAsync)
            onReadAsync();
        if (holdReads)
            heldQuietReads.append({account, std::move(done)});
        else
            done(quietAnswer(account));
    }
    WriteResult writeItem(const QString& account, const QString& s) override {
        ++writes;
        writtenAccounts << account;
        if (!available)
            return {false, QStringLiteral("no keyring")};
        if (account == publicAccount) {
            if (s.isEmpty())
                secret.reset();
            else
                secret = s;
        } else if (s.isEmpty()) {
            otherSecrets.remove(account);
        } else {
            otherSecrets.insert(account, s);
        }
        return {true, {}};
    }
    void writeItemAsync(const QString& account, const QString& s, WriteCallback done) override {
        if (holdWrites)
            heldWrites.append({account, s, std::move(done)});
        else
            done(writeItem(account, s));
    }
};

class FakeShortcutRegistry : public ShortcutRegistry {
public:
    QMap<QString, QKeySequence> recorded;
    QMap<QString, QList<std::function<void()>>> handlers;
    ChangeHandlers changeHandlers;
    bool suspended = false;
    // Set to behave like the Wayland portal: the desktop owns the triggers.
    bool desktopOwnsTriggers = false;
    QMap<QString, QString> desktopTriggers;
    int configureRequests = 0;
    QMap<QString, QString> descriptions; // name -> the words the desktop would show

    void addKeyUpHandler(const QString& name, std::function<void()> h) override {
        handlers[name].append(std::move(h));
    }
    std::optional<QKeySequence> shortcut(const QString& name) const override {
        if (!recorded.contains(name))
            return std::nullopt;
        return recorded.value(name);
    }
    void setShortcut(const QString& name, std::optional<QKeySequence> s) override {
        if (s && !s->isEmpty())
            recorded[name] = *s;
        else
            recorded.remove(name);
        const auto list = changeHandlers;
        for (const auto& h : list)
            h();
    }
    void setSuspended(bool s) override { suspended = s; }
    ChangeHandlerId addChangeHandler(std::function<void()> h) override {
        return changeHandlers.add(std::move(h));
    }
    void removeChangeHandler(ChangeHandlerId id) override { changeHandlers.remove(id); }
    QString displayText(const QString& name) const override {
        if (desktopOwnsTriggers)
            return desktopTriggers.value(name);
        const auto s = shortcut(name);
        return s ? ShortcutRegistry::displayText(*s) : QString();
    }
    bool triggersOwnedByDesktop() const override { return desktopOwnsTriggers; }
    void configureInDesktop() override { ++configureRequests; }
    void setDescription(const QString& name, const QString& description) override {
        descriptions[name] = description;
    }

    // The desktop chose `text` as the trigger of `name`.
    void setDesktopTrigger(const QString& name, const QString& text) {
        desktopTriggers[name] = text;
        const auto list = changeHandlers;
        for (const auto& h : list)
            h();
    }
    QStringList namesWithShortcuts() const override { return recorded.keys(); }
    void removeShortcut(const QString& name) override {
        handlers.remove(name);
        recorded.remove(name);
    }
    // Runs the change handlers, as the registry does after any change.
    void changed() {
        const auto toRun = changeHandlers;
        for (const auto& h : toRun)
            h();
    }

    // The user releases the combination recorded for `name`.
    void release(const QString& name) {
        if (!recorded.contains(name))
            return;
        const auto list = handlers.value(name);
        for (const auto& h : list)
            h();
    }
};

class FakeApplicationObject : public ApplicationObject {
public:
    QIcon icon;
    int iconSets = 0;
    int terminations = 0;
    void setApplicationIcon(const QIcon& i) override {
        icon = i;
        ++iconSets;
    }
    void terminate() override { ++terminations; }
};
