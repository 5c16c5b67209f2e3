#pragma once

#include <QDialog>
#include <QStringList>

class QLabel;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

// A modal dialog in the shape of a classic alert: message text, informative
// text, an optional accessory widget, buttons in the order added. runModal
// returns 1000 for the first button, 1001 for the second, and so on.
class ModalAlert : public QDialog {
    Q_OBJECT
public:
    enum class Style { warning, informational };
    static constexpr int firstButtonReturn = 1000;

    explicit ModalAlert(QWidget* parent = nullptr);

    void setMessageText(const QString& text);
    QString messageText() const { return message; }
    void setInformativeText(const QString& text);
    QString informativeText() const { return informative; }
    void setAlertStyle(Style style) { alertStyleValue = style; }
    Style alertStyle() const { return alertStyleValue; }

    QPushButton* addButtonWithTitle(const QString& title);
    QList<QPushButton*> buttons() const { return buttonList; }
    QStringList buttonTitles() const;

    // The alert takes ownership. Its children sit where their owner put them.
    void setAccessoryView(QWidget* view);
    QWidget* accessoryView() const { return accessory; }

    // Blocks until a button is pressed. Escape and the window's close control
    // answer as "Cancel" when there is such a button, else as the last one.
    int runModal();

private:
    QString message;
    QString informative;
    Style alertStyleValue = Style::warning;
    QList<QPushButton*> buttonList;
    QWidget* accessory = nullptr;
    QLabel* messageLabel;
    QLabel* informativeLabel;
    QVBoxLayout* accessorySlot;
    QHBoxLayout* buttonRow;
};
