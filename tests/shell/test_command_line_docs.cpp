/*
 * Runs the built program and bash, reads the documentation files, and compares what each says
 * about options and version. Option lists from the help text, the manual source and the completion
 * are all reduced to sorted lists without duplicates, so a plain QCOMPARE finds both a missing and
 * an extra option. The help output is the reference the other sources are held against. Paths and
 * the project version come in as macros from the build.
 */
#include "fakes/desktop_support.h"

#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>
#include <QtTest>

namespace {

// The exit code stays -1 unless the process ended normally, so a check against 0 also catches a
// crash or a program that did not finish.
struct Finished {
    int exitCode = -1;
    QString out;
    QString err;
};

// There are three outcomes: a normal end gives the real exit code and output, a crash gives -1
// with the output so far, and anything else gives -1 with a message in err.
Finished run(const QString& program, const QStringList& arguments) {
    const desktop_support::Finished f = desktop_support::run(program, arguments, {}, 60000);
    Finished finished;
    if (!f.ok && !f.crashed) {
        finished.err = program + " did not finish";
        return finished;
    }
    finished.exitCode = f.ok ? f.exitCode : -1;
    finished.out = QString::fromUtf8(f.out);
    finished.err = QString::fromUtf8(f.err);
    return finished;
}

// A file that cannot be opened reads as an empty string, just like an empty file, so callers have
// to check the content before relying on it.
QString readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The look-behind refuses a dash inside a word: in "key-name" the "-name" follows a "y" and is not
// taken for an option. Only lower-case letters and dashes count, so a match ends at a digit or a
// capital.
const QRegularExpression optionWord(QStringLiteral("(?<![\\w-])(--?[a-z][a-z-]*)"));

// A QSet has no fixed order, so its content must be sorted before two lists can be compared.
QStringList sorted(QSet<QString> set) {
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

// The options `nuvrel --help` lists: the first column of its indented
// lines that start with a dash.
QStringList helpOptions(const QString& help) {
    QSet<QString> options;
    for (const QString& line : help.split('\n')) {
        if (!line.startsWith(' ') || !line.trimmed().startsWith('-'))
            continue;
        // Columns are parted by two or more spaces. "-h, --help   Show help" gives "-h, --help",
        // as the single space after the comma does not split, and options mentioned in the
        // description are left out.
        const QString column = line.trimmed().split(QRegularExpression("\\s{2,}")).first();
        for (const auto& match : optionWord.globalMatch(column))
            options.insert(match.captured(1));
    }
    return sorted(options);
}

// The options the manual page describes: its bold terms that start a
// definition ("*--process*", "*-h*, *--help*").
QStringList manPageOptions(const QString& source) {
    QSet<QString> options;
    // The closing star must follow the option directly. "*-h*, *--help*" gives both "-h" and
    // "--help".
    const QRegularExpression term(QStringLiteral("\\*(--?[a-z][a-z-]*)\\*"));
    for (const QString& line : source.split('\n')) {
        if (!line.startsWith(QLatin1String("*-")))
            continue;
        for (const auto& match : term.globalMatch(line))
            options.insert(match.captured(1));
    }
    return sorted(options);
}

// What bash offers after `nuvrel <word>`, asked from bash itself with the
// completion file loaded.
QStringList completions(const QString& completionFile, const QStringList& words) {
    // Single quotes keep bash from expanding a word, so the words passed in must not hold a single
    // quote themselves.
    QStringList quoted;
    for (const QString& w : words)
        quoted << "'" + w + "'";
    // "complete -p" prints the registration, and the two expansions cut out the function name
    // after "-F". The array starts with the program name, so the index of the last word equals the
    // number of words: "--process" and "--" give (nuvrel '--process' '--') and index 2. Exit codes
    // 3, 4 and 5 tell which step failed. QString::arg fills only %1 and %2; "%%" and "%s" have no
    // digit after them and reach bash unchanged.
    const QString script = QStringLiteral("source \"$1\" || exit 3\n"
                                          "spec=$(complete -p nuvrel) || exit 4\n"
                                          "function=${spec#*-F }; function=${function%% *}\n"
                                          "COMP_WORDS=(nuvrel %1); COMP_CWORD=%2\n"
                                          "\"$function\" || exit 5\n"
                                          "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
                               .arg(quoted.join(' '))
                               .arg(words.size());
    // After -c and the script, the next argument becomes $0 and the completion file becomes $1.
    const Finished finished = run("bash", {"-c", script, "bash", completionFile});
    // The failure is returned as a list entry, so the comparison in the test fails and prints the
    // reason.
    if (finished.exitCode != 0)
        return {QStringLiteral("<bash failed %1: %2>").arg(finished.exitCode).arg(finished.err)};
    // With no offers printf still writes one empty line, which must not count as an offer.
    QStringList offered = finished.out.split('\n', Qt::SkipEmptyParts);
    offered.sort();
    offered.removeDuplicates();
    return offered;
}

} // namespace

// The help text, the manual page, the bash completion and the metainfo
// describe one program: the same options, the same version.
class TestCommandLineDocs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everySourceListsTheHelpOptions_data() {
        QTest::addColumn<QString>("source");
        QTest::newRow("manual page") << "man";
        QTest::newRow("bash completion") << "bash";
    }
    void everySourceListsTheHelpOptions() {
        QFETCH(QString, source);
        const Finished help = run(NUVREL_BINARY, {"--help"});
        QCOMPARE(help.exitCode, 0);
        const QStringList expected = helpOptions(help.out);
        // A floor, so a help text the parser no longer reads fails here.
        QVERIFY2(expected.contains("--process") && expected.contains("--version"),
                 qPrintable(expected.join(' ')));

        QStringList listed;
        if (source == "man") {
            const QString text = readText(NUVREL_MAN_SOURCE);
            QVERIFY(!text.isEmpty());
            listed = manPageOptions(text);
        } else {
            // A lone dash is the shortest prefix that asks for short and long options alike.
            listed = completions(NUVREL_BASH_COMPLETION, {"-"});
        }
        QCOMPARE(listed, expected);
    }

    // Each launcher action of the desktop entry runs a command the help
    // text lists, and "Ask Nuvrel" is among them.
    void desktopActionsRunListedCommands() {
        const Finished help = run(NUVREL_BINARY, {"--help"});
        QCOMPARE(help.exitCode, 0);
        const QStringList options = helpOptions(help.out);
        const QString entry = readText(NUVREL_DESKTOP_ENTRY);
        QVERIFY(!entry.isEmpty());
        QString group;
        QStringList declared;
        QHash<QString, QString> names;
        QHash<QString, QString> execs;
        for (const QString& line : entry.split('\n')) {
            // "[Desktop Action ask]" becomes "Desktop Action ask"; the 15 characters of "Desktop
            // Action " are cut below, which leaves "ask" as the key. Translated lines such as
            // "Name[de]=" do not start with "Name=" and are passed over.
            if (line.startsWith('['))
                group = line.mid(1, line.size() - 2);
            else if (group == "Desktop Entry" && line.startsWith("Actions="))
                declared = line.mid(8).split(';', Qt::SkipEmptyParts);
            else if (group.startsWith("Desktop Action ") && line.startsWith("Name="))
                names.insert(group.mid(15), line.mid(5));
            else if (group.startsWith("Desktop Action ") && line.startsWith("Exec="))
                execs.insert(group.mid(15), line.mid(5));
        }
        QVERIFY(declared.contains("ask"));
        for (const QString& action : std::as_const(declared)) {
            const QStringList words = execs.value(action).split(' ');
            // An action without an Exec line gives an empty string, which splits into one empty
            // word and fails here.
            QCOMPARE(words.size(), 2);
            QCOMPARE(words.first(), "nuvrel");
            QVERIFY2(options.contains(words.last()), qPrintable(action));
        }
        QCOMPARE(names.value("ask"), "Ask Nuvrel");
        QCOMPARE(execs.value("ask"), "nuvrel --ask");
    }

    // A prefix limits the offers to the options that start with it, and once one command is on the
    // line nothing more is offered.
    void completionNarrowsAndStopsAfterOneCommand() {
        QCOMPARE(completions(NUVREL_BASH_COMPLETION, {"--s"}),
                 (QStringList{"--settings", "--switch-language"}));
        QCOMPARE(completions(NUVREL_BASH_COMPLETION, {"--process", "--"}), QStringList{});
    }

    // The macro is joined to the text around it as a string literal, so the whole output is
    // checked, down to the line end.
    void versionComesFromTheProject() {
        const Finished version = run(NUVREL_BINARY, {"--version"});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, QString("nuvrel " NUVREL_PROJECT_VERSION "\n"));

        QFile metainfo(NUVREL_METAINFO);
        QVERIFY(metainfo.open(QIODevice::ReadOnly));
        QXmlStreamReader xml(&metainfo);
        QStringList releases;
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement() && xml.name() == QLatin1String("release"))
                releases << xml.attributes().value("version").toString();
        }
        // Malformed XML also ends the loop above, so the error has to be checked before the
        // collected releases mean anything.
        QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
        QVERIFY(!releases.isEmpty());
        // The newest release comes first.
        QCOMPARE(releases.first(), QString(NUVREL_PROJECT_VERSION));
    }

    // Looks at the finished roff page, while the option test reads the page's source. A page that
    // could not be read is empty and fails the first check.
    void manPageNamesTheKeyringTool() {
        const QString page = readText(NUVREL_MAN_PAGE);
        QVERIFY(page.startsWith(".\\\""));
        QVERIFY(page.contains(".TH \"nuvrel\" \"1\""));
        for (const char* section :
             {"COMMANDS", "ENVIRONMENT", "FILES", "KEYRING", "EXIT STATUS", "SEE ALSO"})
            QVERIFY2(page.contains(QStringLiteral(".SH %1").arg(section)), section);
        QVERIFY(page.contains("secret-tool"));
    }
};

// No widgets are used, so the test runs without a display.
QTEST_GUILESS_MAIN(TestCommandLineDocs)
#include "test_command_line_docs.moc"
