#include "widgets/shortcut_recorder.h"

#include "core/shortcut_names.h"

#include <QApplication>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

// QKeySequenceEdit records up to four chords and takes Escape and Return as
// keys; this one hands every key to the recorder instead.
class ShortcutRecorderEdit : public QKeySequenceEdit {
public:
    ShortcutRecorderEdit(ShortcutRecorder* owner) : QKeySequenceEdit(owner), owner(owner) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (owner->keyPressed(event))
            event->accept();
        else
            event->ignore();
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        if (owner->isRecording())
            event->accept();
        else
            event->ignore();
    }
    void focusInEvent(QFocusEvent* event) override {
        QKeySequenceEdit::focusInEvent(event);
        // A click records at once; focus from the keyboard, or from a dialog
        // opening, keeps showing the combination until a key comes.
        if (event->reason() == Qt::MouseFocusReason)
            owner->startRecording();
        else
            owner->updateSuspension();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QKeySequenceEdit::focusOutEvent(event);
        owner->cancelRecording();
        owner->updateSuspension();
    }
    void mousePressEvent(QMouseEvent* event) override {
        QKeySequenceEdit::mousePressEvent(event);
        if (hasFocus())
            owner->startRecording();
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        QKeySequenceEdit::mouseDoubleClickEvent(event);
        if (hasFocus())
            owner->startRecording();
    }

private:
    ShortcutRecorder* owner;
};

ShortcutRecorder::ShortcutRecorder(ShortcutRegistry& r, const QString& n, QWidget* parent)
    : QWidget(parent), registry(r), name(n), edit(new ShortcutRecorderEdit(this)),
      clearButton(new QToolButton(this)) {
    // Clicks land on the line edit inside; one on an already focused
    // recorder must start recording too.
    text = edit->findChild<QLineEdit*>();
    if (text)
        text->installEventFilter(this);

    clearButton->setObjectName(QStringLiteral("clearButton"));
    clearButton->setAutoRaise(true);
    clearButton->setFocusPolicy(Qt::NoFocus);
    clearButton->setToolTip(tr("Clear shortcut"));
    clearButton->setAccessibleName(tr("Clear shortcut"));
    const QIcon icon = QIcon::fromTheme(QStringLiteral("edit-clear"));
    if (icon.isNull())
        clearButton->setText(QStringLiteral("\u2715"));
    else
        clearButton->setIcon(icon);
    clearButton->setFixedSize(22, 22);
    connect(clearButton, &QToolButton::clicked, this, &ShortcutRecorder::clearShortcut);

    conflict = new QLabel(this);
    conflict->setObjectName(QStringLiteral("conflictLabel"));
    conflict->setTextFormat(Qt::PlainText);
    QFont small = conflict->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    conflict->setFont(small);
    conflict->hide();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* layout = new QHBoxLayout;
    layout->setSpacing(2);
    layout->addWidget(edit, 1);
    layout->addWidget(clearButton);
    column->addLayout(layout);
    column->addWidget(conflict);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusProxy(edit);

    if (registry.triggersOwnedByDesktop()) {
        showDesktopTrigger(layout);
        return;
    }
    showStored();
    // A combination recorded in another window, or a hand edit, shows here too.
    changeHandler = registry.addChangeHandler([self = QPointer<ShortcutRecorder>(this)] {
        if (self && !self->recording)
            self->showStored();
    });
}

void ShortcutRecorder::showDesktopTrigger(QHBoxLayout* layout) {
    // The desktop owns the trigger and describes it in its own words, which
    // cannot be read back as a combination: show them, and send the user to
    // the desktop to change them.
    edit->hide();
    clearButton->hide();
    edit->setEnabled(false);
    desktopText = new QLineEdit(this);
    desktopText->setObjectName(QStringLiteral("desktopTrigger"));
    desktopText->setReadOnly(true);
    desktopText->setPlaceholderText(tr("Not set"));
    auto* change = new QPushButton(tr("Change in System Settings\u2026"), this);
    change->setObjectName(QStringLiteral("changeInSystemSettings"));
    connect(change, &QPushButton::clicked, this, [this] { registry.configureInDesktop(); });
    layout->insertWidget(0, desktopText, 1);
    layout->addWidget(change);
    setFocusProxy(change);
    desktopText->setText(registry.displayText(name));
    changeHandler = registry.addChangeHandler([self = QPointer<ShortcutRecorder>(this)] {
        if (self && self->desktopText)
            self->desktopText->setText(self->registry.displayText(self->name));
    });
}

QString ShortcutRecorder::shownText() const {
    return desktopText ? desktopText->text() : edit->keySequence().toString();
}

ShortcutRecorder::~ShortcutRecorder() {
    recording = false;
    if (suspending)
        registry.setSuspended(false);
    suspending = false;
    // Every settings window and prompt dialog makes recorders: the registry
    // must not keep a handler for each one that ever lived.
    if (changeHandler)
        registry.removeChangeHandler(*changeHandler);
    // Gone before the QWidget part of this goes: losing focus on the way out
    // calls back into the recorder.
    delete edit;
}

void ShortcutRecorder::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!recording)
        showStored();
}

bool ShortcutRecorder::eventFilter(QObject* watched, QEvent* event) {
    // A second click soon after the first arrives as a double click.
    const bool press =
        event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
    if (watched == text && press && edit->hasFocus())
        startRecording();
    return QWidget::eventFilter(watched, event);
}

QKeySequence ShortcutRecorder::keySequence() const {
    return edit->keySequence();
}

QSize ShortcutRecorder::sizeHint() const {
    return {150, conflict->isVisibleTo(this) ? 30 + conflict->sizeHint().height() : 30};
}

void ShortcutRecorder::showConflict(const QString& text) {
    if (conflict->text() == text && conflict->isVisibleTo(this) == !text.isEmpty())
        return;
    conflict->setText(text);
    conflict->setVisible(!text.isEmpty());
    updateGeometry();
    // In a dialog that places its controls by hand nothing lays this out
    // again: grow downwards over the empty space, above the neighbours.
    if (!parentWidget() || !parentWidget()->layout()) {
        resize(width(), sizeHint().height());
        raise();
    }
}

QString ShortcutRecorder::conflictText() const {
    return conflict->isVisibleTo(this) ? conflict->text() : QString();
}

std::optional<QString> ShortcutRecorder::holderOf(const QKeySequence& sequence) const {
    // The fixed names, and the prompts' own, which only the registry knows.
    QStringList names = nuvrel::allShortcutNames();
    for (const QString& held : registry.namesWithShortcuts())
        if (!names.contains(held))
            names << held;
    for (const QString& other : std::as_const(names)) {
        if (other == name)
            continue;
        const auto stored = registry.shortcut(other);
        if (stored && !stored->isEmpty() && (*stored)[0] == sequence[0])
            return other;
    }
    return std::nullopt;
}

void ShortcutRecorder::showStored() {
    const QKeySequence stored = registry.shortcut(name).value_or(QKeySequence());
    edit->setKeySequence(stored);
    clearButton->setEnabled(!stored.isEmpty());
    if (text)
        text->setPlaceholderText(tr("Record Shortcut"));
}

void ShortcutRecorder::updateSuspension() {
    const bool wanted = recording || edit->hasFocus();
    if (wanted == suspending)
        return;
    suspending = wanted;
    registry.setSuspended(wanted);
}

void ShortcutRecorder::startRecording() {
    if (recording || desktopText)
        return;
    recording = true;
    updateSuspension();
    edit->setKeySequence(QKeySequence());
    if (text)
        text->setPlaceholderText(tr("Press shortcut"));
}

void ShortcutRecorder::endRecording() {
    recording = false;
    updateSuspension();
}

void ShortcutRecorder::cancelRecording() {
    if (!recording)
        return;
    endRecording();
    showStored();
}

void ShortcutRecorder::clearShortcut() {
    showConflict(QString());
    registry.setShortcut(name, std::nullopt);
    if (recording)
        endRecording();
    showStored();
    Q_EMIT shortcutChanged(QKeySequence());
}

bool ShortcutRecorder::keyPressed(QKeyEvent* event) {
    const int key = event->key();
    const Qt::KeyboardModifiers modifiers =
        event->modifiers() &
        (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);

    if (key == Qt::Key_Escape) {
        if (!recording)
            return false;
        cancelRecording();
        return true;
    }
    // Return, Enter and Space start a recording, as a click does; they are
    // never recorded themselves.
    const bool plain = modifiers == Qt::NoModifier;
    if (key == Qt::Key_Return || key == Qt::Key_Enter || (key == Qt::Key_Space && plain)) {
        startRecording();
        return true;
    }
    // Backspace or Delete on a recorder at rest clears it, as its button does.
    if (!recording && plain && (key == Qt::Key_Backspace || key == Qt::Key_Delete)) {
        clearShortcut();
        return true;
    }
    startRecording();

    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_unknown:
        return true; // a combination in the making
    default:
        break;
    }

    const bool functionKey = key >= Qt::Key_F1 && key <= Qt::Key_F35;
    if (!functionKey && !(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
        // A plain key would be taken from every program: keep recording.
        QApplication::beep();
        return true;
    }

    const QKeySequence sequence(QKeyCombination(modifiers, static_cast<Qt::Key>(key)));
    // One key press must never do two things: the duplicate is refused until
    // the user clears it where it is used.
    if (const auto holder = holderOf(sequence)) {
        endRecording();
        showStored();
        showConflict(QStringLiteral("Already used for ") + nuvrel::shortcutTitle(*holder));
        return true;
    }
    showConflict(QString());
    registry.setShortcut(name, sequence);
    endRecording();
    showStored();
    Q_EMIT shortcutChanged(keySequence());
    return true;
}
