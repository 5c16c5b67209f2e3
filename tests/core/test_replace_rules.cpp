/*
 * Checks that isTerminalWindowClass tells terminal emulators from other programs by the text of
 * their WM_CLASS. Each row of the table gives one such text and the expected answer. The rows that
 * must be refused include near misses, so that matching on a mere part of a name fails.
 */
#include "core/replace_rules.h"

#include <QtTest>

class TestReplaceRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // WM_CLASS as X gives it: instance, then class.
    void terminalsAreKnownByTheirClass_data() {
        QTest::addColumn<QString>("windowClass");
        QTest::addColumn<bool>("terminal");
        QTest::newRow("xterm") << "xterm XTerm" << true;
        QTest::newRow("GNOME Terminal") << "gnome-terminal-server Gnome-terminal" << true;
        QTest::newRow("Konsole") << "konsole konsole" << true;
        QTest::newRow("kitty") << "kitty kitty" << true;
        QTest::newRow("Alacritty") << "Alacritty Alacritty" << true;
        QTest::newRow("WezTerm") << "org.wezfurlong.wezterm org.wezfurlong.wezterm" << true;
        // Here the instance and the class differ in more than letter case, and the short name must
        // still be recognised.
        QTest::newRow("st") << "st-256color St" << true;
        QTest::newRow("foot") << "foot foot" << true;
        QTest::newRow("Tilix") << "tilix Tilix" << true;
        QTest::newRow("Firefox") << "Navigator firefox-esr" << false;
        QTest::newRow("gedit") << "gedit Gedit" << false;
        // Short names such as st and foot must match as whole names, not as the start or end of a
        // longer one.
        QTest::newRow("a name that starts with st") << "stellarium Stellarium" << false;
        QTest::newRow("a name that ends in foot") << "bigfoot Bigfoot" << false;
        QTest::newRow("no class") << "" << false;
    }
    void terminalsAreKnownByTheirClass() {
        QFETCH(QString, windowClass);
        QFETCH(bool, terminal);
        QCOMPARE(nuvrel::isTerminalWindowClass(windowClass), terminal);
    }
};

QTEST_GUILESS_MAIN(TestReplaceRules)
#include "test_replace_rules.moc"
