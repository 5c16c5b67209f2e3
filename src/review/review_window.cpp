/*
 * Shows one answer at a time while it streams in, then lets the user copy it, put it over a
 * selection, retry it or refine it with an instruction. All runs go through request(), which
 * numbers them, and end in finished(), which settles whether there is a usable answer. The
 * callbacks handed to the start action compare that number, so a run that was replaced or closed
 * can no longer touch the window. The flags for running and having an answer drive the three
 * refresh methods, which must follow a change to either. Closing goes through closeEvent(), which
 * cancels a live run and reports the closing once.
 */
#include "review/review_window.h"

#include "core/word_diff.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStringList>
#include <QTextBrowser>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString oneOffTitle = QStringLiteral("One-off instruction");

// Qt gives the main Return key and the keypad's Enter different codes; both count here.
bool isReturn(const QKeyEvent* key) {
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

} // namespace

// Builds and wires the widgets but starts no request; that is left to begin(). The actions are
// stored first because the label of the default button depends on whether a replace action is set.
ReviewWindow::ReviewWindow(QString originalText, RunInfo details, ReviewActions a, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint), original(std::move(originalText)),
      info(std::move(details)), actions(std::move(a)) {
    setWindowTitle(QStringLiteral("Nuvrel"));
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("reviewWindow"));

    auto* layout = new QVBoxLayout(this);
    instruction = new QLineEdit(this);
    instruction->setPlaceholderText(QStringLiteral("Describe a change\u2026"));
    // The filter sees a key before the field does, which lets eventFilter() choose between sending
    // the instruction and pressing the default button.
    instruction->installEventFilter(this);
    layout->addWidget(instruction);

    answerEdit = new QPlainTextEdit(this);
    answerEdit->setReadOnly(true);
    answerEdit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    answerEdit->installEventFilter(this);
    layout->addWidget(answerEdit, 1);

    // Shares its place in the layout with the plain answer view: refreshChanges() shows exactly
    // one of the two, so both have the same stretch.
    changes = new QTextBrowser(this);
    changes->setOpenLinks(false);
    changes->installEventFilter(this);
    changes->hide();
    layout->addWidget(changes, 1);

    errorLabel = new QLabel(this);
    errorLabel->setWordWrap(true);
    errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLabel->setStyleSheet(QStringLiteral("color: #c01c28"));
    errorLabel->hide();
    layout->addWidget(errorLabel);

    showChanges = new QCheckBox(QStringLiteral("Show Changes"), this);
    connect(showChanges, &QCheckBox::toggled, this, [this] { refreshChanges(); });
    layout->addWidget(showChanges);

    runInfo = new QLabel(this);
    runInfo->setEnabled(false); // the palette's quieter colour
    layout->addWidget(runInfo);

    auto* buttons = new QHBoxLayout;
    savePrompt = new QPushButton(QStringLiteral("Save as Prompt\u2026"), this);
    // Text in the field comes first. With an empty field the last request's instruction is
    // offered, because sendInstruction() clears the field when it sends.
    connect(savePrompt, &QPushButton::clicked, this, [this] {
        QString text = instruction->text();
        if (text.isEmpty())
            text = requestInstruction.value_or(QString());
        if (actions.saveAsPrompt)
            actions.saveAsPrompt(text);
    });
    buttons->addWidget(savePrompt);
    buttons->addStretch(1);
    // A run that came from a selection offers "Replace" here instead of "Copy".
    copyPush =
        new QPushButton(actions.replace ? QStringLiteral("Replace") : QStringLiteral("Copy"), this);
    retryPush = new QPushButton(QStringLiteral("Retry"), this);
    closePush = new QPushButton(QStringLiteral("Cancel"), this);
    for (QPushButton* button : {savePrompt, copyPush, retryPush, closePush}) {
        // Return on a focused button presses that button, as in the dialogs.
        button->setAutoDefault(true);
    }
    copyPush->setDefault(true);
    buttons->addWidget(copyPush);
    buttons->addWidget(retryPush);
    buttons->addWidget(closePush);
    layout->addLayout(buttons);
    connect(copyPush, &QPushButton::clicked, this, [this] { copyPressed(); });
    connect(retryPush, &QPushButton::clicked, this, [this] { retryRun(); });
    connect(closePush, &QPushButton::clicked, this, [this] { cancelAndClose(); });
    // Whether the prompt can be saved depends on the field's text, so it is worked out again with
    // each change.
    connect(instruction, &QLineEdit::textChanged, this, [this] { refreshButtons(); });

    auto* retryKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    connect(retryKey, &QShortcut::activated, this, [this] { retryRun(); });
    auto* copyKey = new QShortcut(QKeySequence::Copy, this);
    connect(copyKey, &QShortcut::activated, this, [this] { copySelectionOrAll(); });

    setTabOrder(instruction, answerEdit);
    setTabOrder(answerEdit, showChanges);
    setTabOrder(showChanges, savePrompt);
    setTabOrder(savePrompt, copyPush);
    setTabOrder(copyPush, retryPush);
    setTabOrder(retryPush, closePush);

    resize(440, 300);
    refreshButtons();
    refreshRunLine();
}

// Covers a window deleted without being closed. closeEvent() has already cleared the running flag
// in the ordinary case, so the run is not cancelled twice.
ReviewWindow::~ReviewWindow() {
    if (running && actions.cancel)
        actions.cancel();
}

// Asking first leaves requestText null. pressDefault() and retryRun() read that null as "no
// request made yet" and fall back on the original text.
void ReviewWindow::begin(bool askFirst) {
    if (askFirst) {
        instruction->setFocus(Qt::OtherFocusReason);
        refreshButtons();
        return;
    }
    request(original, std::nullopt);
    copyPush->setFocus(Qt::OtherFocusReason);
}

void ReviewWindow::placeNearPointer() {
    // A Wayland desktop places windows itself and tells no program where
    // the pointer is.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        return;
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    // The pointer can lie in a gap between screens, where no screen is found; the primary one then
    // serves.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The size is capped at the free area, so in the clamps below the upper limit never falls
    // under the lower one, which std::clamp requires.
    const QSize size = frameGeometry().size().expandedTo(sizeHint()).boundedTo(area.size());
    QPoint at = pointer + QPoint(12, 12);
    // QRect::right() is left plus width minus one, hence the added 1. With an area from 0 to 1919
    // and a window 440 wide, the limit is 1919 - 440 + 1 = 1480, so a pointer at 1900 gives 1912,
    // clamped to 1480.
    at.setX(std::clamp(at.x(), area.left(), area.right() - size.width() + 1));
    at.setY(std::clamp(at.y(), area.top(), area.bottom() - size.height() + 1));
    move(at);
}

// Replaces whatever run is going. The state is reset and shown before the start action is called,
// since its callbacks may change that state again.
void ReviewWindow::request(QString text, std::optional<QString> oneOff) {
    if (running && actions.cancel)
        actions.cancel();
    requestText = text;
    requestInstruction = oneOff;
    answerText.clear();
    hasAnswer = false;
    running = true;
    // A negative duration keeps the time out of the run line until finished() sets it.
    tookMs = -1;
    startedMs = QDateTime::currentMSecsSinceEpoch();
    answerEdit->clear();
    errorLabel->hide();
    errorLabel->clear();
    refreshButtons();
    refreshChanges();
    refreshRunLine();
    // Both callbacks keep this number. A later request or a closing raises requestNumber, and from
    // then on their calls are ignored.
    const quint64 number = ++requestNumber;
    // With nothing to start the run, it ends as a failure at once; otherwise the window would stay
    // in its running state.
    if (!actions.start) {
        finished(ProviderOutcome::failure({}));
        return;
    }
    QPointer<ReviewWindow> self(this);
    actions.start(
        text, oneOff,
        [self, number](const QString& piece) {
            // The running check also drops pieces that arrive after the outcome, which already
            // brought the whole answer.
            if (!self || number != self->requestNumber || !self->running)
                return;
            // At the end, without moving a selection the user is making.
            QTextCursor cursor(self->answerEdit->document());
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(piece);
            self->answerText += piece;
            // Drawn now rather than at the next turn of the event loop, which
            // a busy stream may hold up past the frame the piece belongs to.
            self->answerEdit->viewport()->repaint();
        },
        [self, number](const ProviderOutcome& outcome) {
            if (!self || number != self->requestNumber)
                return;
            self->finished(outcome);
        });
}

// Ends the current run, whether it succeeded or not. The flags are set before the refresh calls,
// which read them.
void ReviewWindow::finished(const ProviderOutcome& outcome) {
    running = false;
    tookMs = QDateTime::currentMSecsSinceEpoch() - startedMs;
    if (outcome.succeeded()) {
        hasAnswer = true;
        answerText = *outcome.text;
        // Setting the text again would lose the user's selection and scroll position, so it is
        // done only when the streamed pieces do not add up to the final answer.
        if (answerEdit->toPlainText() != answerText)
            answerEdit->setPlainText(answerText);
        errorLabel->hide();
    } else {
        // Pieces that came before the failure stay visible, but without an answer the default
        // button stays off and a new instruction works on the original text.
        hasAnswer = false;
        errorLabel->setText(outcome.error.description);
        errorLabel->show();
    }
    refreshButtons();
    refreshChanges();
    refreshRunLine();
}

// Repeats the last request with the text it worked on. If an instruction turned answer A into B, a
// retry works on A again, not on B.
void ReviewWindow::retryRun() {
    if (requestText.isNull())
        request(original, std::nullopt);
    else
        request(requestText, requestInstruction);
}

// Blank input is ignored. The text is read before the field is cleared. An instruction sent during
// a run works on the original text, because request() has already reset hasAnswer.
void ReviewWindow::sendInstruction() {
    const QString text = instruction->text();
    if (text.trimmed().isEmpty())
        return;
    instruction->clear();
    // After an answer, the instruction works on that answer; before one, it
    // stands in for the prompt on the original text.
    request(hasAnswer ? answerText : original, text);
}

// While a run is going, or after one has failed, this does nothing: Return does not retry a failed
// run.
void ReviewWindow::pressDefault() {
    if (copyPush->isEnabled())
        copyPush->click();
    else if (!running && !hasAnswer && requestText.isNull())
        retryRun(); // opened to ask, and asked for nothing: the prompt it is
}

void ReviewWindow::copyPressed() {
    if (!hasAnswer)
        return;
    if (actions.replace) {
        // Hidden first: the selection's window cannot have the keyboard
        // back while this one holds it.
        replacing = true;
        // The answer and the action are copied to locals because closing this window marks it for
        // deletion, and the action runs after that.
        const QString answer = answerText;
        const auto replace = actions.replace;
        QWidget::close();
        replace(answer);
        return;
    }
    if (actions.copy)
        actions.copy(answerText);
    QWidget::close();
}

void ReviewWindow::copySelectionOrAll() {
    QString text;
    if (changes->isVisible() && changes->textCursor().hasSelection())
        text = changes->textCursor().selectedText();
    else if (answerEdit->textCursor().hasSelection())
        text = answerEdit->textCursor().selectedText();
    else if (hasAnswer)
        text = answerText;
    // With nothing to copy the clipboard is left as it was.
    if (text.isEmpty())
        return;
    // A selection reports its line breaks as paragraph separators.
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    if (actions.copy)
        actions.copy(text);
}

void ReviewWindow::cancelAndClose() {
    QWidget::close();
}

// All ways of closing arrive here. Raising the number makes the cancelled run's late callbacks
// void, and closedReported keeps a second close event from reporting again.
void ReviewWindow::closeEvent(QCloseEvent* event) {
    if (running) {
        running = false;
        ++requestNumber;
        if (actions.cancel)
            actions.cancel();
    }
    QWidget::closeEvent(event);
    if (event->isAccepted() && !replacing && !closedReported) {
        closedReported = true;
        if (actions.closed)
            actions.closed();
    }
}

void ReviewWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        cancelAndClose();
        return;
    }
    if (isReturn(event)) {
        pressDefault();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Handled keys return true so that they go no further; otherwise the same Return could also reach
// keyPressEvent() and press the default button a second time.
bool ReviewWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    if (watched == instruction && isReturn(key)) {
        // Plain Return with text in the field sends it. Ctrl+Return, or Return in a blank field,
        // acts on the answer instead and leaves the field as it is.
        if (!(key->modifiers() & Qt::ControlModifier) && !instruction->text().trimmed().isEmpty())
            sendInstruction();
        else
            pressDefault();
        return true;
    }
    if ((watched == answerEdit || watched == changes) && key->matches(QKeySequence::Copy)) {
        copySelectionOrAll();
        return true;
    }
    if ((watched == answerEdit || watched == changes) && isReturn(key)) {
        pressDefault();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void ReviewWindow::refreshButtons() {
    copyPush->setEnabled(hasAnswer && !running);
    closePush->setText(running ? QStringLiteral("Cancel") : QStringLiteral("Close"));
    savePrompt->setEnabled(!instruction->text().trimmed().isEmpty() ||
                           requestInstruction.has_value());
}

// The comparison is with the window's original text, not with the last request's. After several
// instructions it therefore shows their combined effect. During a run the plain view returns, as
// that is where the pieces appear.
void ReviewWindow::refreshChanges() {
    const bool marked = showChanges->isChecked() && hasAnswer && !running;
    if (marked)
        changes->setHtml(nuvrel::diffHtml(nuvrel::wordDiff(original, answerText)));
    changes->setVisible(marked);
    answerEdit->setVisible(!marked);
}

void ReviewWindow::refreshRunLine() {
    QStringList parts;
    parts << (requestInstruction ? oneOffTitle : info.promptName);
    if (!info.language.isEmpty())
        parts << info.language;
    if (!info.model.isEmpty())
        parts << info.model;
    if (tookMs >= 0)
        parts << QStringLiteral("%1 s").arg(double(tookMs) / 1000.0, 0, 'f', 1);
    runInfo->setText(parts.join(QStringLiteral(" \u00b7 ")));
}
