/*
 * Opens ModalAlert and checks what runModal returns, where the focus starts, which widget gets the
 * keys, and how texts and accessory views are laid out. runModal blocks until the alert is
 * answered, so every test that runs one first hands whenAlertOpens a callback that acts on the
 * open alert and ends it. What the callback sees is kept in captured locals and compared after
 * runModal has returned. Return codes count up from 1000 in the order the buttons were added. Two
 * tests only inspect an alert that is never run.
 */
#include "dialog_test_support.h"
#include "widgets/shortcut_recorder.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

using namespace testing;

// The alert itself, shown for real: results, keys, focus and looks.
class TestModalAlert : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // `pressed` is a zero-based index into `titles`. The third of three has index 2, so the
    // expected result is firstButtonReturn + 2 = 1002.
    void buttonsAnswerInOrder_data() {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<int>("pressed");
        QTest::newRow("first of two") << QStringList{"Save", "Cancel"} << 0;
        QTest::newRow("second of two") << QStringList{"Save", "Cancel"} << 1;
        QTest::newRow("third of three") << QStringList{"A", "B", "C"} << 2;
    }
    void buttonsAnswerInOrder() {
        QFETCH(QStringList, titles);
        QFETCH(int, pressed);
        ModalAlert alert;
        for (const QString& t : titles)
            alert.addButtonWithTitle(t);
        QCOMPARE(alert.buttonTitles(), titles);
        // Set up before runModal, because that call does not return until a button has been
        // clicked.
        whenAlertOpens([pressed](ModalAlert& a) { a.buttons().at(pressed)->click(); });
        QCOMPARE(alert.runModal(), ModalAlert::firstButtonReturn + pressed);
    }

    // In each row the expected code is that of the last button added: Yes, No, Later gives 1000 +
    // 2 = 1002, and Save, Cancel gives 1001. With a single OK there is no other answer to give, so
    // Escape returns 1000.
    void escapeAndCloseNeverConfirm_data() {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<bool>("useCloseControl");
        QTest::addColumn<int>("expected");
        QTest::newRow("escape, Save Cancel") << QStringList{"Save", "Cancel"} << false << 1001;
        QTest::newRow("close, Save Cancel") << QStringList{"Save", "Cancel"} << true << 1001;
        QTest::newRow("escape, Delete Cancel") << QStringList{"Delete", "Cancel"} << false << 1001;
        QTest::newRow("escape, no Cancel") << QStringList{"Yes", "No", "Later"} << false << 1002;
        QTest::newRow("close, no Cancel") << QStringList{"Yes", "No"} << true << 1001;
        QTest::newRow("escape, only OK") << QStringList{"OK"} << false << 1000;
    }
    void escapeAndCloseNeverConfirm() {
        QFETCH(QStringList, titles);
        QFETCH(bool, useCloseControl);
        QFETCH(int, expected);
        ModalAlert alert;
        for (const QString& t : titles)
            alert.addButtonWithTitle(t);
        whenAlertOpens([useCloseControl](ModalAlert& a) {
            if (useCloseControl)
                a.close();
            else
                typeKey(Qt::Key_Escape);
        });
        QCOMPARE(alert.runModal(), expected);
        // Both ways out must also leave the window hidden, not just end the loop with the right
        // code.
        QVERIFY(!alert.isVisible());
    }

    // Return typed in a single-line field is passed on to the first button, so a short form can be
    // saved without leaving the keyboard.
    void returnPressesTheFirstButtonFromAField() {
        ModalAlert alert;
        auto* view = new QWidget;
        view->resize(300, 24);
        auto* field = new QLineEdit(view);
        field->setObjectName("field");
        alert.setAccessoryView(view);
        alert.addButtonWithTitle("Save");
        alert.addButtonWithTitle("Cancel");
        QString focusedAtOpen;
        whenAlertOpens([&](ModalAlert&) {
            // Only recorded here and compared after runModal: a failing QCOMPARE would return from
            // the lambda alone, before the Return key that ends the alert. With no focus widget
            // the name stays empty and the later comparison fails.
            focusedAtOpen =
                QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
            typeText("abc");
            typeKey(Qt::Key_Return);
        });
        QCOMPARE(alert.runModal(), 1000);
        QCOMPARE(focusedAtOpen, QString("field"));
        QCOMPARE(field->text(), QString("abc"));
    }

    // The rows for Cancel and the third button are the telling ones. With the focus on index 2 the
    // result must be 1000 + 2 = 1002, while an alert that always pressed its first button would
    // return 1000. Return and the keypad's Enter are separate key codes in Qt, so both are tried.
    void returnPressesTheFocusedButton_data() {
        QTest::addColumn<int>("focused");
        QTest::addColumn<int>("key");
        QTest::newRow("Return on Cancel") << 1 << int(Qt::Key_Return);
        QTest::newRow("Enter on Cancel") << 1 << int(Qt::Key_Enter);
        QTest::newRow("Return on Save") << 0 << int(Qt::Key_Return);
        QTest::newRow("Return on the third") << 2 << int(Qt::Key_Return);
    }
    void returnPressesTheFocusedButton() {
        // The button the user moved to is the one Return presses.
        QFETCH(int, focused);
        QFETCH(int, key);
        ModalAlert alert;
        alert.addButtonWithTitle("Save");
        alert.addButtonWithTitle("Cancel");
        alert.addButtonWithTitle("Later");
        whenAlertOpens([&](ModalAlert& a) {
            a.buttons().at(focused)->setFocus(Qt::TabFocusReason);
            typeKey(static_cast<Qt::Key>(key));
        });
        QCOMPARE(alert.runModal(), 1000 + focused);
    }

    // Space presses whichever button has the focus, without involving the handling of Return. The
    // result 1001 therefore confirms the starting focus a second time, next to the recorded title.
    void withoutFieldsTheFocusStartsOnCancel() {
        ModalAlert alert;
        alert.addButtonWithTitle("Delete");
        alert.addButtonWithTitle("Cancel");
        QString focusedAtOpen;
        whenAlertOpens([&](ModalAlert&) {
            auto* b = qobject_cast<QPushButton*>(QApplication::focusWidget());
            // The cast gives null when something other than a push button has the focus. The empty
            // title then fails the comparison below.
            focusedAtOpen = b ? b->text() : QString();
            typeKey(Qt::Key_Space);
        });
        QCOMPARE(alert.runModal(), 1001);
        QCOMPARE(focusedAtOpen, QString("Cancel"));
    }

    // The counterpart of the single-line case: a multi-line editor keeps Return for itself, so the
    // alert has to be ended by a click.
    void returnInMultiLineTextInsertsALineBreak() {
        ModalAlert alert;
        auto* view = new QWidget;
        view->resize(300, 100);
        auto* text = new QPlainTextEdit(view);
        alert.setAccessoryView(view);
        alert.addButtonWithTitle("Save");
        alert.addButtonWithTitle("Cancel");
        bool stillOpen = false;
        whenAlertOpens([&](ModalAlert& a) {
            QCOMPARE(QApplication::focusWidget(), text);
            typeText("one");
            typeKey(Qt::Key_Return);
            typeText("two");
            // Read after the second word and before the click, so it can only be false if Return
            // had already closed the alert.
            stillOpen = a.isVisible();
            a.buttons().at(0)->click();
        });
        QCOMPARE(alert.runModal(), 1000);
        QVERIFY(stillOpen);
        QCOMPARE(text->toPlainText(), QString("one\ntwo"));
    }

    // Runs two recordings in one alert. The first shows that Return and Escape go to the recorder
    // and leave the alert open; the second stores a combination, after which Return reaches the
    // buttons again.
    void recorderKeepsItsKeysWhileRecording() {
        FakeShortcutRegistry registry;
        ModalAlert alert;
        auto* view = new QWidget;
        view->resize(300, 100);
        auto* recorder = new ShortcutRecorder(registry, "language_french", view);
        nuvrel::placeAt(recorder, 75, 40, 150, 30, 100);
        alert.setAccessoryView(view);
        alert.addButtonWithTitle("Save");
        alert.addButtonWithTitle("Cancel");
        // Each flag starts at the opposite of its expected value, so a callback that stops early
        // makes the checks below fail instead of passing by default.
        bool recordingAtOpen = true, openAfterReturn = false, openAfterEscape = false;
        bool recordingAfterEscape = true;
        whenAlertOpens([&](ModalAlert& a) {
            // The focus starts in the recorder without starting a recording.
            QVERIFY(recorder->isAncestorOf(QApplication::focusWidget()));
            recordingAtOpen = recorder->isRecording();
            recorder->startRecording(); // as a click on it does
            typeKey(Qt::Key_Return);
            openAfterReturn = a.isVisible();
            typeKey(Qt::Key_Escape); // ends the recording only
            openAfterEscape = a.isVisible();
            recordingAfterEscape = recorder->isRecording();
            // Escape ended the first recording without a combination, so a new one is needed
            // before the keys below can be stored.
            recorder->startRecording();
            typeKey(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
            a.buttons().at(0)->setFocus(Qt::TabFocusReason);
            // The result 1000 shows that the recorder has let go of Return once the combination is
            // in and the focus has moved to Save.
            typeKey(Qt::Key_Return);
        });
        QCOMPARE(alert.runModal(), 1000);
        QVERIFY(!recordingAtOpen);
        QVERIFY(openAfterReturn);
        QVERIFY(openAfterEscape);
        QVERIFY(!recordingAfterEscape);
        QCOMPARE(registry.shortcut("language_french").value_or(QKeySequence()),
                 QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_K));
    }

    // QLabel's default format guesses whether a text is rich text and would render the tags. Plain
    // text shows them as typed, which matters for messages that quote outside content. The labels
    // exist without running the alert.
    void textsArePlainAndWindowIsTitled() {
        ModalAlert alert;
        alert.setMessageText("<b>Bold?</b>");
        alert.setInformativeText("a & b <i>c</i>");
        auto* message = alert.findChild<QLabel*>("messageText");
        auto* informative = alert.findChild<QLabel*>("informativeText");
        QVERIFY(message && informative);
        QCOMPARE(message->textFormat(), Qt::PlainText);
        QCOMPARE(informative->textFormat(), Qt::PlainText);
        QCOMPARE(message->text(), QString("<b>Bold?</b>"));
        QCOMPARE(informative->text(), QString("a & b <i>c</i>"));
        QCOMPARE(alert.windowTitle(), QString("Nuvrel"));
    }

    // Three ways to overflow: 400 short lines, a word of 1000 letters with no blank to break at,
    // and 2000 words that can wrap.
    void longTextsScrollInsideAnAlertThatFits_data() {
        QTest::addColumn<QString>("text");
        QString lines;
        for (int i = 0; i < 400; ++i)
            lines += QStringLiteral("line %1 of a long complaint\n").arg(i);
        QTest::newRow("many lines") << lines;
        QTest::newRow("one long word") << QString(1000, QLatin1Char('x'));
        QTest::newRow("many words") << QString("word ").repeated(2000);
    }
    void longTextsScrollInsideAnAlertThatFits() {
        QFETCH(QString, text);
        ModalAlert alert;
        alert.setMessageText("API Error");
        alert.setInformativeText(text);
        alert.addButtonWithTitle("OK");
        QSize shown;
        bool scrolls = false;
        whenAlertOpens([&](ModalAlert& a) {
            // Measured while the alert is open, and with the window frame, since the frame takes
            // up screen space too.
            shown = a.frameGeometry().size();
            auto* area = a.findChild<QScrollArea*>("informativeScroll");
            // A scroll bar maximum above 0 means the content is larger than the viewport. Either
            // direction counts, because a long unbroken word may overflow sideways rather than
            // downwards.
            scrolls = area && (area->verticalScrollBar()->maximum() > 0 ||
                               area->horizontalScrollBar()->maximum() > 0);
            a.buttons().at(0)->click();
        });
        alert.runModal();
        const QRect screen = alert.screen()->availableGeometry();
        // The limit is three quarters of the available height, in whole pixels: an available
        // height of 1000 allows 750.
        QVERIFY2(shown.height() <= screen.height() * 3 / 4,
                 qPrintable(QStringLiteral("%1 of %2").arg(shown.height()).arg(screen.height())));
        QVERIFY2(shown.width() <= 800, qPrintable(QString::number(shown.width())));
        QVERIFY(scrolls);
        // The label still holds the whole text, so the alert fits by scrolling and not by cutting
        // the message.
        QCOMPARE(alert.findChild<QLabel*>("informativeText")->text(), text);
    }

    void shortTextsDoNotScroll() {
        ModalAlert alert;
        alert.setInformativeText("Rate limit exceeded. Please try again later.");
        alert.addButtonWithTitle("OK");
        bool scrolls = true;
        whenAlertOpens([&](ModalAlert& a) {
            auto* area = a.findChild<QScrollArea*>("informativeScroll");
            // A missing scroll area counts as scrolling, so the test passes only if the area is
            // found and both of its maxima are 0.
            scrolls = !area || area->verticalScrollBar()->maximum() > 0 ||
                      area->horizontalScrollBar()->maximum() > 0;
            a.buttons().at(0)->click();
        });
        alert.runModal();
        QVERIFY(!scrolls);
    }

    void accessoryKeepsItsSizeAndFrames() {
        ModalAlert alert;
        auto* view = new QWidget;
        view->resize(400, 100);
        auto* child = new QLineEdit(view);
        nuvrel::placeAt(child, 110, 70, 290, 24, 100);
        alert.setAccessoryView(view);
        alert.addButtonWithTitle("OK");
        whenAlertOpens([](ModalAlert& a) { a.buttons().at(0)->click(); });
        alert.runModal();
        QCOMPARE(view->size(), QSize(400, 100));
        // placeAt takes y from the bottom edge of a parent of the given height, while Qt counts
        // from the top: 100 - 70 - 24 = 6.
        QCOMPARE(child->geometry(), QRect(110, 6, 290, 24));
    }

    // No button is added here, yet Return gives 1000 and the titles read afterwards list one OK,
    // so an alert can always be answered.
    void withoutButtonsItGetsOK() {
        ModalAlert alert;
        whenAlertOpens([](ModalAlert&) { typeKey(Qt::Key_Return); });
        QCOMPARE(alert.runModal(), 1000);
        QCOMPARE(alert.buttonTitles(), QStringList{"OK"});
    }

    void styleChangesTheIcon() {
        ModalAlert warning;
        warning.setAlertStyle(ModalAlert::Style::warning);
        ModalAlert informational;
        informational.setAlertStyle(ModalAlert::Style::informational);
        // Takes the first label with a pixmap as the icon. The pixmap is turned into a QImage
        // because images can be compared by content; a null image means that no icon was found.
        const auto iconOf = [](ModalAlert& a) {
            for (auto* label : a.findChildren<QLabel*>())
                if (!label->pixmap().isNull())
                    return label->pixmap().toImage();
            return QImage();
        };
        const QImage w = iconOf(warning);
        const QImage i = iconOf(informational);
        QVERIFY(!w.isNull());
        QVERIFY(!i.isNull());
        QVERIFY(w != i);
    }
};

QTEST_MAIN(TestModalAlert)
#include "test_modal_alert.moc"
