#include "widgets/modal_alert.h"

#include "widgets/shortcut_recorder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace {

constexpr int iconSize = 48;
// The informative text's column; a longer text scrolls inside it.
constexpr int textWidth = 300;
constexpr int widestText = 480;

bool isReturnKey(const QKeyEvent* event) {
    const bool plain = event->modifiers() == Qt::NoModifier ||
                       (event->modifiers() == Qt::KeypadModifier && event->key() == Qt::Key_Enter);
    return plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter);
}

} // namespace

ModalAlert::ModalAlert(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Nuvrel"));
    setModal(true);
    // A tray program has no main window; closing an alert must not end it.
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* grid = new QGridLayout(this);
    grid->setSizeConstraint(QLayout::SetFixedSize);
    grid->setHorizontalSpacing(16);

    iconLabel = new QLabel(this);
    iconLabel->setFixedSize(iconSize, iconSize);
    iconLabel->setAlignment(Qt::AlignCenter);
    grid->addWidget(iconLabel, 0, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    messageLabel = new QLabel(this);
    messageLabel->setObjectName(QStringLiteral("messageText"));
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setWordWrap(true);
    QFont bold = messageLabel->font();
    bold.setBold(true);
    messageLabel->setFont(bold);
    informativeLabel = new QLabel(this);
    informativeLabel->setObjectName(QStringLiteral("informativeText"));
    informativeLabel->setTextFormat(Qt::PlainText);
    informativeLabel->setWordWrap(true);
    informativeLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    informativeLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // An error may quote what a service sent, of any length; the alert keeps
    // a size that fits on the screen and the text scrolls.
    informativeScroll = new QScrollArea(this);
    informativeScroll->setObjectName(QStringLiteral("informativeScroll"));
    informativeScroll->setFrameShape(QFrame::NoFrame);
    informativeScroll->setWidgetResizable(true);
    informativeScroll->setFocusPolicy(Qt::NoFocus);
    informativeScroll->setWidget(informativeLabel);
    column->addWidget(messageLabel);
    column->addWidget(informativeScroll);
    accessorySlot = new QVBoxLayout;
    column->addLayout(accessorySlot);
    grid->addLayout(column, 0, 1);

    buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    grid->addLayout(buttonRow, 1, 0, 1, 2);

    messageLabel->hide();
    informativeScroll->hide();
    updateIcon();
}

ModalAlert::~ModalAlert() {
    if (filtering)
        qApp->removeEventFilter(this);
}

void ModalAlert::setMessageText(const QString& text) {
    message = text;
    messageLabel->setText(text);
    messageLabel->setVisible(!text.isEmpty());
}

void ModalAlert::setInformativeText(const QString& text) {
    informative = text;
    informativeLabel->setText(text);
    informativeScroll->setVisible(!text.isEmpty());
    fitInformativeText();
}

void ModalAlert::fitInformativeText() {
    const int width = std::clamp(informativeLabel->sizeHint().width(), textWidth, widestText);
    const int needed = informativeLabel->heightForWidth(width);
    const QScreen* screen = this->screen();
    const int tallest =
        std::max(120, (screen ? screen->availableGeometry().height() : 768) * 2 / 5);
    const bool scrolls = needed > tallest || informativeLabel->minimumSizeHint().width() > width;
    const int bar = scrolls ? style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this) : 0;
    informativeScroll->setFixedSize(width + bar, std::min(std::max(needed, 0), tallest) + bar);
}

void ModalAlert::setAlertStyle(Style style) {
    alertStyleValue = style;
    updateIcon();
}

void ModalAlert::updateIcon() {
    QIcon icon;
    if (alertStyleValue == Style::warning)
        icon = style()->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this);
    else
        icon = QApplication::windowIcon();
    if (icon.isNull())
        icon = style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, this);
    iconLabel->setPixmap(icon.pixmap(QSize(iconSize, iconSize), devicePixelRatioF()));
}

QPushButton* ModalAlert::addButtonWithTitle(const QString& title) {
    auto* button = new QPushButton(title, this);
    const int result = firstButtonReturn + static_cast<int>(buttonList.size());
    buttonList.append(button);
    // Only the first button confirms from a field; Return on another focused
    // button presses that one (see keyPressEvent), never the first.
    button->setAutoDefault(false);
    button->setDefault(buttonList.size() == 1);
    connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    arrangeButtons();
    return button;
}

void ModalAlert::arrangeButtons() {
    // Desktops that put the affirmative button last (GNOME) see the first
    // button on the right; the others read the buttons left to right.
    const bool firstOnRight = style()->styleHint(QStyle::SH_DialogButtonLayout, nullptr, this) ==
                              QDialogButtonBox::GnomeLayout;
    for (auto* b : buttonList)
        buttonRow->removeWidget(b);
    for (qsizetype i = 0; i < buttonList.size(); ++i)
        buttonRow->addWidget(buttonList[firstOnRight ? buttonList.size() - 1 - i : i]);
}

QStringList ModalAlert::buttonTitles() const {
    QStringList titles;
    for (auto* b : buttonList)
        titles << b->text();
    return titles;
}

void ModalAlert::setAccessoryView(QWidget* view) {
    if (accessory) {
        accessorySlot->removeWidget(accessory);
        accessory->deleteLater();
    }
    accessory = view;
    if (!view)
        return;
    view->setParent(this);
    view->setFixedSize(view->size());
    // Push buttons inside the view act when pressed, never as the default.
    for (auto* b : view->findChildren<QPushButton*>())
        b->setAutoDefault(false);
    accessorySlot->addWidget(view, 0, Qt::AlignLeft);
}

int ModalAlert::cancelReturn() const {
    for (qsizetype i = 0; i < buttonList.size(); ++i)
        if (buttonList[i]->text() == QLatin1String("Cancel"))
            return firstButtonReturn + static_cast<int>(i);
    return firstButtonReturn + static_cast<int>(std::max<qsizetype>(buttonList.size(), 1)) - 1;
}

void ModalAlert::reject() {
    done(cancelReturn());
}

int ModalAlert::runModal() {
    if (buttonList.isEmpty())
        addButtonWithTitle(QStringLiteral("OK"));
    return exec();
}

void ModalAlert::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!filtering) {
        qApp->installEventFilter(this);
        filtering = true;
    }
    // Once the window is really on screen: a window manager ignores requests
    // for a window it has not mapped yet.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!isVisible())
                return;
            raise();
            activateWindow();
        },
        Qt::QueuedConnection);
}

void ModalAlert::setVisible(bool visible) {
    // QDialog hands the control that has the focus when it shows a focus-in
    // "by Tab", which would start a shortcut recorder's recording; the first
    // field gets the focus only afterwards, as the window becomes active.
    QDialog::setVisible(visible);
    if (visible)
        focusFirstField();
}

void ModalAlert::hideEvent(QHideEvent* event) {
    if (filtering) {
        qApp->removeEventFilter(this);
        filtering = false;
    }
    QDialog::hideEvent(event);
}

void ModalAlert::focusFirstField() {
    // Tab order: the accessory's controls first, then the buttons as shown.
    QWidget* previous = nullptr;
    QWidget* first = nullptr;
    if (accessory) {
        for (QWidget* w = accessory->nextInFocusChain(); w != accessory && w != this;
             w = w->nextInFocusChain()) {
            if (!accessory->isAncestorOf(w))
                continue;
            // A scroll area only frames the controls; the controls are the fields.
            if (qobject_cast<QScrollArea*>(w))
                continue;
            if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(this)) {
                if (!first)
                    first = w;
                previous = w;
            }
        }
    }
    for (int i = 0; i < buttonRow->count(); ++i) {
        auto* w = buttonRow->itemAt(i)->widget();
        if (!w)
            continue;
        if (previous)
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
    // Not as if tabbed into: a shortcut recorder would start recording at once.
    if (first) {
        first->setFocus(Qt::OtherFocusReason);
        if (auto* field = qobject_cast<QLineEdit*>(first))
            field->selectAll();
    } else if (!buttonList.isEmpty()) {
        QPushButton* start = buttonList.first();
        for (QPushButton* b : buttonList)
            if (b->text() == QLatin1String("Cancel"))
                start = b;
        start->setFocus(Qt::OtherFocusReason);
    }
}

bool ModalAlert::focusedRecorderIsRecording() const {
    for (QWidget* w = focusWidget(); w && w != this; w = w->parentWidget())
        if (auto* recorder = qobject_cast<ShortcutRecorder*>(w))
            return recorder->isRecording();
    return false;
}

bool ModalAlert::eventFilter(QObject* watched, QEvent* event) {
    // Seen before the focused control gets the key: whether a recorder owns
    // this key must be decided now, since recording may end while it handles it.
    // Only the first delivery counts (to the focused control); the same key
    // passes the filter again on its way up to the dialog.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        watched == QApplication::focusWidget()) {
        auto* w = static_cast<QWidget*>(watched);
        if (w == this || isAncestorOf(w))
            keyBelongsToRecorder = focusedRecorderIsRecording();
    }
    return QDialog::eventFilter(watched, event);
}

void ModalAlert::keyPressEvent(QKeyEvent* event) {
    if (keyBelongsToRecorder) {
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Cancel)) {
        reject();
        return;
    }
    if (isReturnKey(event)) {
        // A focused push button is the one the user chose; a check box is a
        // field like any other.
        auto* focused = qobject_cast<QAbstractButton*>(focusWidget());
        if (focused && !focused->isCheckable() && isAncestorOf(focused)) {
            if (focused->isEnabled())
                focused->click();
            return;
        }
        if (!buttonList.isEmpty() && buttonList.first()->isEnabled())
            buttonList.first()->click();
        return;
    }
    event->ignore();
}
