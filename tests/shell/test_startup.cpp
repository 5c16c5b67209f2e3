/*
 * Launches the delegate on a recording desktop and checks the launch both as a sequence of text
 * markers and as the state left behind. A test stages preferences, pasteboard or status item on
 * desk before it calls launch(). Log lines land in the same event list as the desktop's own
 * markers, so one search can order both. Shortcut work waits on desk->mainQueue until a test calls
 * runPending(), which lets a test destroy the delegate between a key press and its effect.
 */
#include "core/json_forms.h"
#include "core/log.h"
#include "core/shortcut_names.h"
#include "recording_desktop.h"
#include "shell/app_delegate.h"
#include "widgets/svg_image.h"
#include "widgets/system_symbol.h"

#include <QGuiApplication>
#include <QPalette>
#include <QSettings>
#include <QtTest>

namespace {

// The "log:" prefix is the one that the sink in init() puts before each line, so these match whole
// entries of desk->events.
const QString iconLoaded = QStringLiteral("log:✅ Successfully loaded nuvrel icon");
const QString iconFailed = QStringLiteral("log:❌ Failed to load nuvrel icon");

// The result is dereferenced unchecked, so the document must render. The size has to match the
// delegate's own rendering, since the images are compared pixel by pixel.
QImage idleImage() {
    return *nuvrel::renderSVGImage(AppDelegate::nuvrelIconSVG, 18, 18);
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT

    std::unique_ptr<RecordingDesktop> desk;
    // Declared after desk and so destroyed before it: the delegate keeps a pointer to
    // desk->statusItem.
    std::unique_ptr<AppDelegate> delegate;

    // Each marker is present, and first appears after the one before it.
    void verifyOrder(const QStringList& markers) {
        // Starts at -1 so that a marker at index 0 still passes at > last.
        int last = -1;
        QString previous = QStringLiteral("(start)");
        for (const QString& marker : markers) {
            // indexOf() finds the first occurrence, so later repeats don't count. With events a,
            // b, a the list {a, b} passes with 0 and 1, while {b, a} fails because a is already at
            // 0. Naming one marker twice fails too, as the index does not grow.
            const int at = desk->events.indexOf(marker);
            // A failed check returns from this helper alone; the calling test is marked failed but
            // goes on with its next statement.
            QVERIFY2(at >= 0, qPrintable(marker + " never happened in: " +
                                         desk->events.join(QLatin1String(", "))));
            QVERIFY2(at > last, qPrintable(marker + " came before " + previous +
                                           " in: " + desk->events.join(QLatin1String(", "))));
            last = at;
            previous = marker;
        }
    }

    void launch() {
        // Drops what staging and construction recorded, so that checks for an absent event speak
        // about the launch alone.
        desk->events.clear();
        delegate->applicationDidFinishLaunching();
    }

    // The three things the fixed shortcuts change, as one text.
    QString shortcutEffects() const {
        // The qualified calls run the base class's value() even where it is overridden, so taking
        // this snapshot bypasses the recording class. With one pasteboard read and neither key set
        // the text is "1||".
        return QStringLiteral("%1|%2|%3")
            .arg(desk->pasteboard.stringReads)
            .arg(desk->preferences->QSettingsPreferences::value(QStringLiteral("isAutoModeEnabled"))
                     .toString(),
                 desk->preferences->QSettingsPreferences::value(QStringLiteral("selectedLanguage"))
                     .toString());
    }

    // Needs at least two prompts, since the second one is selected. Choosing the second also tells
    // a restored selection from a fallback to the first.
    void writeUsedPreferences(const QList<Prompt>& prompts,
                              const QList<LanguagePreference>& languages) {
        PreferencesStore& p = *desk->preferences;
        p.setValue(QStringLiteral("promptsData"), nuvrel::encodePrompts(prompts));
        p.setValue(QStringLiteral("selectedPromptId"), prompts[1].idText());
        p.setValue(QStringLiteral("languagePreferencesData"),
                   nuvrel::encodeLanguagePreferences(languages));
        p.setValue(QStringLiteral("selectedLanguage"), QStringLiteral("German"));
        p.setValue(QStringLiteral("isAutoModeEnabled"), true);
    }

private Q_SLOTS:
    void init() {
        // The desk comes first because the sink appends to desk->events, and the sink precedes the
        // delegate so that lines logged while it is built are caught.
        desk = std::make_unique<RecordingDesktop>();
        nuvrel::setLogSink(
            [this](const QString& line) { desk->events.append(QStringLiteral("log:") + line); });
        delegate = desk->makeDelegate();
    }
    void cleanup() {
        // The sink goes first: it reaches through desk, which is null after the last reset. The
        // delegate goes before the desk it points into.
        nuvrel::setLogSink({});
        delegate.reset();
        desk.reset();
    }

    void freshLaunchRunsTheStepsInOrder() {
        desk->pasteboard.count = 7;
        launch();
        verifyOrder({QStringLiteral("authorization"),                // 1
                     QStringLiteral("appIcon"),                      // 2
                     QStringLiteral("read:promptsData"),             // 3
                     QStringLiteral("write:promptsData"),            // 4, the seed
                     QStringLiteral("install"),                      // 5
                     QStringLiteral("image"), iconLoaded,            // 6
                     QStringLiteral("read:languagePreferencesData"), // 7
                     QStringLiteral("menu"),                         // 8
                     QStringLiteral("handler:processText"),          // 9
                     QStringLiteral("handler:toggleMonitoring"),
                     QStringLiteral("handler:switchLanguage"),
                     QStringLiteral("changeCount"),                // 10
                     QStringLiteral("handler:language_english")}); // 12
        // 11: auto mode is off on a fresh installation.
        QVERIFY(!desk->events.contains(QStringLiteral("timer")));
        QVERIFY(!delegate->clipboardMonitor);
        QVERIFY(!desk->events.contains(iconFailed));
        // Exactly one entry: a second load at launch would pass verifyOrder(), which looks at
        // first occurrences.
        QCOMPARE(desk->events.count(iconLoaded), 1);
    }

    // A library that cannot be read is replaced at launch only once a copy of
    // it is kept; one notification says where, and a later launch says
    // nothing more.
    void unreadableLibraryIsKeptAndTheUserIsTold() {
        const QByteArray broken = "[{\"id\":\"x\",\"name\":\"Half";
        desk->preferences->setValue(QStringLiteral("promptsData"), broken);
        launch();
        const QString title = QStringLiteral("Settings Could Not Be Read");
        QCOMPARE(desk->notifications.titles().count(title), 1);
        const qsizetype at = desk->notifications.titles().indexOf(title);
        QCOMPARE(desk->notifications.requests.at(at).body,
                 QStringLiteral("Nuvrel could not read your stored prompt library and replaced "
                                "it. The old value is kept as \"promptsData.unreadable.1\" in %1.")
                     .arg(desk->fake.preferencesPath()));
        // Reads the kept copy through a separate QSettings on the path that the notification
        // names, and compares it byte for byte with the broken input.
        QSettings file(desk->fake.preferencesPath(), QSettings::IniFormat);
        QCOMPARE(file.value(QStringLiteral("promptsData.unreadable.1")).toByteArray(), broken);
        QCOMPARE(delegate->prompts.size(), 1);

        // The second launch runs on the same desk, so it meets the preferences the first one left.
        // The explicit reset destroys the old delegate before a new one is built; plain assignment
        // would have both alive for a moment.
        delegate.reset();
        delegate = desk->makeDelegate();
        launch();
        // launch() clears events but not notifications, so a count of 1 covers both launches.
        QCOMPARE(desk->notifications.titles().count(title), 1);
    }

    void freshLaunchSeedsAndRecords() {
        desk->pasteboard.count = 7;
        launch();

        QCOMPARE(delegate->prompts.size(), 1);
        const Prompt seeded = delegate->prompts.first();
        QCOMPARE(seeded.name, QStringLiteral("Default Improve"));
        QCOMPARE(seeded.text, SettingsStore::defaultLastUsedPrompt);
        QCOMPARE(delegate->selectedPromptId(), seeded.idText());
        // Decoding what was stored shows that the seed was written out, under the same id as the
        // one in memory.
        const auto stored = nuvrel::decodePrompts(
            desk->preferences->value(QStringLiteral("promptsData")).toByteArray());
        QVERIFY(stored.value);
        QCOMPARE(stored.value->size(), 1);
        QCOMPARE(stored.value->first().idText(), seeded.idText());

        QCOMPARE(delegate->languagePreferences.size(), 10);
        QVERIFY(desk->statusItem.hasMenu());
        QCOMPARE(delegate->lastChangeCount, 7);

        QVERIFY(desk->statusItem.installed);
        QCOMPARE(delegate->statusItem, &desk->statusItem);
        QCOMPARE(desk->statusItem.image, idleImage());
        QVERIFY(desk->statusItem.imageIsTemplate);
        QCOMPARE(desk->statusItem.templateIconName, QStringLiteral("nuvrel-symbolic"));
        QCOMPARE(desk->statusItem.tint, std::nullopt);
        QCOMPARE(desk->statusItem.alpha, 1.0);

        QCOMPARE(desk->application.iconSets, 1);
        // The coloured glyph from the resources: the body is gold.
        const QImage icon = desk->application.icon.pixmap(64, 64).toImage();
        // On a 64 by 64 pixmap this samples (32, 48). In the drawing that test_status_icon.cpp
        // checks, that point lies inside the body and below the lowest kernels, which end at 42 +
        // 2.5 = 44.5. Gold, (255, 215, 0), passes the check; the outline's dark orange, (255, 140,
        // 0), fails on green.
        const QColor body = icon.pixelColor(icon.width() / 2, icon.height() * 3 / 4);
        QVERIFY2(body.red() > 200 && body.green() > 150 && body.blue() < 80,
                 qPrintable(body.name()));

        // No shortcut has a combination until one is recorded.
        QVERIFY(desk->shortcuts.recorded.isEmpty());
        // A name with no entry yields an empty list and a size of 0, so a missing handler and a
        // doubled one both fail.
        for (const QString& name :
             {nuvrel::shortcutNames::processText, nuvrel::shortcutNames::toggleMonitoring,
              nuvrel::shortcutNames::switchLanguage})
            QCOMPARE(desk->shortcuts.handlers.value(name).size(), 1);
    }

    void usedLaunchKeepsWhatIsStored() {
        const QList<Prompt> prompts{
            Prompt::make(QStringLiteral("Fix"), QStringLiteral("Fix it.")),
            Prompt::make(QStringLiteral("Shorten"), QStringLiteral("Make it short."))};
        auto french = LanguagePreference::make(Language::french);
        french.isFavorite = true;
        const QList<LanguagePreference> languages{french,
                                                  LanguagePreference::make(Language::german),
                                                  LanguagePreference::make(Language::japanese)};
        writeUsedPreferences(prompts, languages);
        desk->pasteboard.copyFromElsewhere(QStringLiteral("already there"));
        // Assigned after the copy, so 42 stands whatever the copy did to the count.
        desk->pasteboard.count = 42;

        launch();
        verifyOrder({QStringLiteral("authorization"), QStringLiteral("appIcon"),
                     QStringLiteral("read:promptsData"), QStringLiteral("install"), iconLoaded,
                     QStringLiteral("read:languagePreferencesData"), QStringLiteral("menu"),
                     QStringLiteral("handler:processText"), QStringLiteral("changeCount"),
                     QStringLiteral("timer"), // 11: auto mode was on
                     QStringLiteral("handler:language_french")});
        QVERIFY(!desk->events.contains(QStringLiteral("write:promptsData")));

        QCOMPARE(delegate->prompts.size(), 2);
        QCOMPARE(delegate->prompts[0].name, QStringLiteral("Fix"));
        QCOMPARE(delegate->prompts[1].name, QStringLiteral("Shorten"));
        QCOMPARE(delegate->selectedPromptId(), prompts[1].idText());

        QCOMPARE(delegate->languagePreferences.size(), 3);
        QVERIFY(delegate->languagePreferences[0].isFavorite);
        // Handlers follow the stored list: the stored languages get one each, and English, which a
        // fresh launch registers, gets none.
        QCOMPARE(desk->shortcuts.handlers.value(QStringLiteral("language_german")).size(), 1);
        QCOMPARE(desk->shortcuts.handlers.value(QStringLiteral("language_japanese")).size(), 1);
        QVERIFY(!desk->shortcuts.handlers.contains(QStringLiteral("language_english")));

        QCOMPARE(delegate->lastChangeCount, 42);
        QVERIFY(delegate->clipboardMonitor);
        QCOMPARE(desk->statusItem.tint, std::optional<QColor>(QColor(0x1C, 0x71, 0xD8)));
    }

    void withoutButtonTheIconStepIsSkipped() {
        // Set before launch(), which decides on the icon step. Without a button the item is still
        // installed and the later steps still run, but no image is set and neither icon line is
        // logged.
        desk->statusItem.withButton = false;
        launch();
        QVERIFY(desk->statusItem.installed);
        QCOMPARE(desk->statusItem.imageSets, 0);
        QVERIFY(!desk->events.contains(iconLoaded));
        QVERIFY(!desk->events.contains(iconFailed));
        verifyOrder({QStringLiteral("install"), QStringLiteral("read:languagePreferencesData"),
                     QStringLiteral("handler:processText"), QStringLiteral("changeCount")});
    }

    // ---- Shortcut handlers ----

    void shortcutsActOnTheMainQueue_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("processText") << nuvrel::shortcutNames::processText;
        QTest::newRow("toggleMonitoring") << nuvrel::shortcutNames::toggleMonitoring;
        QTest::newRow("switchLanguage") << nuvrel::shortcutNames::switchLanguage;
    }
    void shortcutsActOnTheMainQueue() {
        QFETCH(QString, name);
        launch();
        // Empties the queue of anything the launch left there, so what runs below comes from the
        // shortcut.
        desk->mainQueue.runPending();
        desk->shortcuts.recorded[name] = QKeySequence(QStringLiteral("Ctrl+Alt+P"));
        const QString before = shortcutEffects();

        desk->shortcuts.release(name);
        QCOMPARE(shortcutEffects(), before); // never inside the registry's callback
        QVERIFY(desk->mainQueue.runPending() >= 1);
        QVERIFY2(shortcutEffects() != before, qPrintable(before));
    }

    void shortcutAfterDelegateIsGone_data() { shortcutsActOnTheMainQueue_data(); }
    void shortcutAfterDelegateIsGone() {
        QFETCH(QString, name);
        launch();
        desk->mainQueue.runPending();
        desk->shortcuts.recorded[name] = QKeySequence(QStringLiteral("Ctrl+Alt+P"));
        const QString before = shortcutEffects();

        desk->shortcuts.release(name);
        delegate.reset();
        // The count of 1 shows that the queued block did run and found the delegate gone, rather
        // than being dropped.
        QCOMPARE(desk->mainQueue.runPending(), 1);
        QCOMPARE(shortcutEffects(), before);
        // A press after the delegate is gone is just as harmless.
        desk->shortcuts.release(name);
        desk->mainQueue.runPending();
        QCOMPARE(shortcutEffects(), before);
    }

    void menuActionsHoldTheDelegateWeakly() {
        launch();
        QVERIFY(desk->statusItem.handler);
        MenuItem toggle;
        toggle.title = QStringLiteral("Show Notifications");
        toggle.action = MenuAction::toggleShowNotifications;
        desk->statusItem.handler(toggle);
        QCOMPARE(desk->preferences->value(QStringLiteral("showNotifications")).toString(),
                 QStringLiteral("false"));
        delegate.reset();
        // If this call still acted, the toggle would flip the value back to "true"; an unchanged
        // "false" shows that it did nothing.
        desk->statusItem.handler(toggle);
        QCOMPARE(desk->preferences->value(QStringLiteral("showNotifications")).toString(),
                 QStringLiteral("false"));
    }

    // ---- Images ----

    void systemSymbolStandIn() {
        QVERIFY(!nuvrel::themeIconNames(QStringLiteral("text.bubble")).isEmpty());
        const auto image = nuvrel::systemSymbolImage(QStringLiteral("text.bubble"), 18, 18);
        QVERIFY(image);
        QCOMPARE(image->deviceIndependentSize(), QSizeF(18, 18));
        int opaque = 0;
        for (int y = 0; y < image->height(); ++y)
            for (int x = 0; x < image->width(); ++x)
                opaque += qAlpha(image->pixel(x, y)) > 0 ? 1 : 0;
        // 18 * 18 / 8 is 40 in integer arithmetic, so more than 40 of the 324 pixels must have
        // some coverage; a blank or nearly blank image fails.
        QVERIFY(opaque > 18 * 18 / 8);
        QVERIFY(!nuvrel::systemSymbolImage(QStringLiteral("no.such.symbol"), 18, 18));
    }
};

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
