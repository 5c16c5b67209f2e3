#pragma once

#include "desktop/shortcut_registry.h"

#include <QKeySequence>
#include <QWidget>

#include <optional>

class QHBoxLayout;
class QKeyEvent;
class QLabel;
class QKeySequenceEdit;
class QLineEdit;
class QToolButton;

// A control bound to a shortcut name: shows the recorded combination, records
// a new one or clears it, and stores the change in the registry at once.
//
// Recording starts when the control is clicked, when Return, Enter or Space
// reaches it, or when any other key reaches it while it has focus, and ends
// with the first complete combination: one chord, with Ctrl, Alt or Super
// (Shift alone is not enough; function keys need none). Escape cancels
// recording and is not passed on, so it does not close the dialog around;
// Return is never recorded. Backspace or Delete, when not recording, clear
// the combination. The control shows the registry's combination whenever it
// is shown and after any change made elsewhere.
// While the control records or has focus, the registry's own grabs are
// suspended, or a grab would swallow the very combination typed into it.
//
// When the desktop owns the triggers (the Wayland portal) the control only
// shows the desktop's text for the trigger and offers a button that opens the
// desktop's own shortcut settings.
class ShortcutRecorder : public QWidget {
    Q_OBJECT
public:
    ShortcutRecorder(ShortcutRegistry& registry, const QString& name, QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    QString shortcutName() const { return name; }
    bool isRecording() const { return recording; }
    // The combination shown; empty when none is recorded.
    QKeySequence keySequence() const;
    // The text the control shows: the combination, or the desktop's trigger.
    QString shownText() const;

    void startRecording();
    void cancelRecording();
    void clearShortcut();

    QSize sizeHint() const override;
    // The line under the control naming the other name that holds the
    // combination just pressed ("Already used for Process Text"); empty when none.
    QString conflictText() const;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

Q_SIGNALS:
    // After the registry stored a new combination; empty when cleared.
    void shortcutChanged(const QKeySequence& sequence);

private:
    friend class ShortcutRecorderEdit;
    // True when the recorder took the key.
    bool keyPressed(QKeyEvent* event);
    void showStored();
    void showDesktopTrigger(QHBoxLayout* layout);
    void endRecording();
    void updateSuspension();
    void showConflict(const QString& text);
    std::optional<QString> holderOf(const QKeySequence& sequence) const;

    ShortcutRegistry& registry;
    QString name;
    QKeySequenceEdit* edit;
    QLineEdit* text = nullptr;
    QToolButton* clearButton;
    QLineEdit* desktopText = nullptr; // only when the desktop owns the triggers
    QLabel* conflict;
    bool recording = false;
    bool suspending = false; // this recorder asked the registry to suspend
    std::optional<ShortcutRegistry::ChangeHandlerId> changeHandler;
};
