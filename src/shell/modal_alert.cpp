/*
 * Stacks message, informative text, accessory and button row in a dialog, runs it, and turns the
 * way it was closed into a button number. A button's number comes from its place in the list when
 * added, and runModal falls back on the same numbering when the dialog is dismissed without a
 * press.
 */
#include "shell/modal_alert.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ModalAlert::ModalAlert(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Nuvrel"));
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    messageLabel = new QLabel(this);
    // Plain text keeps markup in a message from being interpreted.
    messageLabel->setTextFormat(Qt::PlainText);
    QFont bold = messageLabel->font();
    bold.setBold(true);
    messageLabel->setFont(bold);
    informativeLabel = new QLabel(this);
    informativeLabel->setTextFormat(Qt::PlainText);
    informativeLabel->setWordWrap(true);
    layout->addWidget(messageLabel);
    layout->addWidget(informativeLabel);
    accessorySlot = new QVBoxLayout;
    layout->addLayout(accessorySlot);
    buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    layout->addLayout(buttonRow);
    informativeLabel->hide();
}

void ModalAlert::setMessageText(const QString& text) {
    message = text;
    messageLabel->setText(text);
}

void ModalAlert::setInformativeText(const QString& text) {
    informative = text;
    informativeLabel->setText(text);
    informativeLabel->setVisible(!text.isEmpty());
}

QPushButton* ModalAlert::addButtonWithTitle(const QString& title) {
    auto* button = new QPushButton(title, this);
    // Taken before the append, so the first button gets 1000 + 0 and the second 1001.
    const int result = firstButtonReturn + static_cast<int>(buttonList.size());
    buttonList.append(button);
    buttonRow->addWidget(button);
    // Dialog buttons are auto-default otherwise, and Enter would press whichever has focus instead
    // of the first.
    button->setAutoDefault(false);
    if (buttonList.size() == 1)
        button->setDefault(true);
    connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    return button;
}

QStringList ModalAlert::buttonTitles() const {
    QStringList titles;
    for (auto* b : buttonList)
        titles << b->text();
    return titles;
}

void ModalAlert::setAccessoryView(QWidget* view) {
    accessory = view;
    if (view) {
        view->setParent(this);
        // Pins the size the view arrives with, so the layout cannot stretch it around children
        // placed by hand.
        view->setFixedSize(view->size());
        accessorySlot->addWidget(view);
    }
}

int ModalAlert::runModal() {
    if (buttonList.isEmpty())
        addButtonWithTitle(QStringLiteral("OK"));
    show();
    raise();
    activateWindow();
    const int result = exec();
    // QDialog's own Rejected and Accepted are 0 and 1, below any button number.
    if (result >= firstButtonReturn)
        return result;
    // Rejected (Escape or the close control): never the first button.
    for (qsizetype i = 0; i < buttonList.size(); ++i)
        if (buttonList[i]->text() == QLatin1String("Cancel"))
            return firstButtonReturn + static_cast<int>(i);
    // Three buttons without a Cancel give 1000 + 3 - 1 = 1002; a lone OK gives 1000, as if
    // pressed.
    return firstButtonReturn + static_cast<int>(buttonList.size()) - 1;
}
