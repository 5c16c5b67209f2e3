#pragma once

#include <QDialog>
#include <QStringList>

class QLabel;
class QScrollArea;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

// A modal dialog in the shape of a classic alert: an icon, message text,
// informative text, an optional accessory widget, buttons in the order added.
// runModal returns 1000 for the first button, 1001 for the second, and so on.
//
// Keyboard: Return and Enter on a focused push button press that button; from
// any other control (a text field, a check box) they press the first button,
// the one that confirms, except where the control uses the key itself (a
// multi-line text edit, a shortcut recorder). Escape and the window's close
// control answer as "Cancel" when there is such a button, else as the last
// one, never as the first. An alert without fields opens with the focus on
// "Cancel" when it has one, so no key confirms by accident.
class ModalAlert : public QDialog {
    Q_OBJECT
public:
    // Informational shows the application's own icon; warning a warning sign.
    enum class Style { warning, informational };
    static constexpr int firstButtonReturn = 1000;

    explicit ModalAlert(QWidget* parent = nullptr);
    ~ModalAlert() override;

    void setMessageText(const QString& text);
    QString messageText() const { return message; }
    void setInformativeText(const QString& text);
    QString informativeText() const { return informative; }
    void setAlertStyle(Style style);
    Style alertStyle() const { return alertStyleValue; }

    QPushButton* addButtonWithTitle(const QString& title);
    QList<QPushButton*> buttons() const { return buttonList; }
    QStringList buttonTitles() const;

    // The alert takes ownership and keeps the view at the size it has now.
    // Its children sit where their owner put them.
    void setAccessoryView(QWidget* view);
    QWidget* accessoryView() const { return accessory; }

    // The result Escape and the close control give.
    int cancelReturn() const;

    // Blocks until the alert is answered. An alert without buttons gets "OK".
    int runModal();

    void reject() override;
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateIcon();
    void fitInformativeText();
    void arrangeButtons();
    void focusFirstField();
    bool focusedRecorderIsRecording() const;

    QString message;
    QString informative;
    Style alertStyleValue = Style::informational;
    QList<QPushButton*> buttonList;
    QWidget* accessory = nullptr;
    QLabel* iconLabel;
    QLabel* messageLabel;
    QLabel* informativeLabel;
    QScrollArea* informativeScroll;
    QVBoxLayout* accessorySlot;
    QHBoxLayout* buttonRow;
    bool filtering = false;
    // Set when the key being delivered was pressed while a recorder recorded.
    bool keyBelongsToRecorder = false;
};
