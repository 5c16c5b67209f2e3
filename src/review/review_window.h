#pragma once

#include "core/provider_protocol.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTextBrowser;

// What the review window asks of whoever opened it, and the only way it
// reaches the rest of the program. The window itself never writes the
// clipboard: "Copy" hands the answer over.
struct ReviewActions {
    // Starts a streamed request working on `text`: with `instruction`, that
    // text instead of the prompt's (the language rules stay). `grown` and
    // `done` are called on the main thread; `done` exactly once, unless the
    // window goes first.
    std::function<void(const QString& text, const std::optional<QString>& instruction,
                       std::function<void(const QString& piece)> grown,
                       std::function<void(const ProviderOutcome&)> done)>
        start;
    std::function<void()> cancel;
    // "Copy", Ctrl+C: the text onto the clipboard.
    std::function<void(const QString& text)> copy;
    // Set for a run on a selection: "Replace" takes the place of "Copy"
    // and puts the answer over that selection. Called once the window is
    // hidden, so that the keyboard can go back to the selection's window.
    std::function<void(const QString& answer)> replace;
    // The window has closed without a Replace (Copy, Close, Escape): the
    // keyboard goes back to the window the user came from.
    std::function<void()> closed;
    std::function<void(const QString& instruction)> saveAsPrompt;
};

// A small always-on-top window that shows an answer as it streams in,
// before it is used: the answer, its changes against the original, and a
// field for a one-off instruction.
class ReviewWindow : public QWidget {
    Q_OBJECT
public:
    // What the run line names besides the instruction.
    struct RunInfo {
        QString promptName; // the selected prompt's name
        QString language;
        QString model;
    };

    ReviewWindow(QString original, RunInfo info, ReviewActions actions, QWidget* parent = nullptr);
    ~ReviewWindow() override;

    // Starts the first request at once (a run), or waits for an instruction
    // with the field focused ("Ask Nuvrel").
    void begin(bool askFirst);

    // Next to the pointer, kept on its screen; where the desktop places
    // windows itself (Wayland), it does.
    void placeNearPointer();

    bool isRunning() const { return running; }
    const QString& answer() const { return answerText; }

    // Parts the tests drive.
    QLineEdit* instructionField() const { return instruction; }
    QPlainTextEdit* answerView() const { return answerEdit; }
    QTextBrowser* changesView() const { return changes; }
    QCheckBox* showChangesToggle() const { return showChanges; }
    QLabel* runLine() const { return runInfo; }
    QLabel* errorLine() const { return errorLabel; }
    // "Copy", or "Replace" for a run on a selection: the default button.
    QPushButton* copyButton() const { return copyPush; }
    QPushButton* retryButton() const { return retryPush; }
    QPushButton* closeButton() const { return closePush; }
    QPushButton* saveAsPromptButton() const { return savePrompt; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // By value: the text may be the answer this clears.
    void request(QString text, std::optional<QString> oneOff);
    void retryRun();
    void sendInstruction();
    void pressDefault();
    void copyPressed();
    void copySelectionOrAll();
    void finished(const ProviderOutcome& outcome);
    void refreshButtons();
    void refreshChanges();
    void refreshRunLine();
    void cancelAndClose();

    QString original;
    RunInfo info;
    ReviewActions actions;

    // What the last request worked on and with which instruction, for Retry.
    QString requestText;
    std::optional<QString> requestInstruction;
    QString answerText;
    bool running = false;
    bool hasAnswer = false;
    quint64 requestNumber = 0;
    bool replacing = false; // "Replace" was pressed: no `closed`
    bool closedReported = false;
    qint64 startedMs = 0;
    qint64 tookMs = -1;

    QLineEdit* instruction = nullptr;
    QPlainTextEdit* answerEdit = nullptr;
    QTextBrowser* changes = nullptr;
    QCheckBox* showChanges = nullptr;
    QLabel* runInfo = nullptr;
    QLabel* errorLabel = nullptr;
    QPushButton* savePrompt = nullptr;
    QPushButton* copyPush = nullptr;
    QPushButton* retryPush = nullptr;
    QPushButton* closePush = nullptr;
};
