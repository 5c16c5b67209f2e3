/*
 * Checks TrayStatusItem without a real tray. A Menu model goes in through setMenu(), and the tests
 * read back the QMenu and QAction objects built from it, trigger them and look at the MenuItem the
 * handler receives. For the icon, a drawn disc goes in with a template flag, tint and alpha, and
 * single pixels of composedImage() or the tray icon's theme name are read back. A test that needs
 * a tray makes its own, so what the tests share is application-wide: the palette, which init()
 * resets, and the icon theme.
 */
#include "app/nuvrel_app.h"
#include "core/log.h"
#include "fakes/log_capture.h"
#include "platform/linux/tray_status_item.h"
#include "shell/app_delegate.h"
#include "widgets/svg_image.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QtTest>

namespace {

MenuItem item(const QString& title, MenuAction action, bool state = false,
              std::optional<QString> represented = std::nullopt) {
    MenuItem i;
    i.title = title;
    i.action = action;
    i.state = state;
    i.representedObject = std::move(represented);
    return i;
}

// The nested Menu sits behind a shared_ptr, so copies of the item, and of a Menu holding it, point
// to the same submenu. aChangedMenuKeepsTheItemsAlike has to clone it before editing.
MenuItem submenu(const QString& title, std::vector<MenuItem> items) {
    MenuItem i;
    i.title = title;
    i.submenu = std::make_shared<Menu>(Menu{std::move(items)});
    return i;
}

// The tests address these entries by index: 0 Process Clipboard, 1 Settings, 2 the separator, 3
// About, 4 Quit. Inside Settings, LLM Provider is 0 and Set API Key is 1, so Anthropic is reached
// by 1, 0, 1. Moving an entry means changing those indices and the expected size of 5.
Menu sampleMenu() {
    MenuItem quit = item(QStringLiteral("Quit"), MenuAction::terminate);
    quit.keyEquivalent = QStringLiteral("q");
    return Menu{{
        item(QStringLiteral("Process Clipboard (Not Set)"), MenuAction::processClipboardText),
        submenu(QStringLiteral("Settings"),
                {submenu(QStringLiteral("LLM Provider"),
                         {item(QStringLiteral("OpenAI"), MenuAction::selectProvider, true,
                               QStringLiteral("OpenAI")),
                          item(QStringLiteral("Anthropic"), MenuAction::selectProvider, false,
                               QStringLiteral("Anthropic"))}),
                 item(QStringLiteral("Set API Key"), MenuAction::setAPIKey)}),
        MenuItem::separatorItem(),
        item(QStringLiteral("About Nuvrel"), MenuAction::showAbout),
        quit,
    }};
}

// A black disc on transparent ground, like a template glyph.
QImage glyph(int size = 18, qreal ratio = 1.0, QColor colour = Qt::black) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    // At size 18 the disc spans 2 to 16 on both axes. Pixel (9, 9) is therefore inside it, (9, 1)
    // lies just above its top edge, where only an added rim can show, and (0, 0) is well clear of
    // both. The icon tests sample these three points.
    p.drawEllipse(QRectF(2, 2, size - 4, size - 4));
    p.end();
    // Set only after painting: a painter on an image with ratio 2 would scale its coordinates, and
    // a disc laid out for 36 pixels would run off the image.
    image.setDevicePixelRatio(ratio);
    return image;
}

// The untinted template look where no tray names its colours.
const QColor lightFill(0xf6, 0xf6, 0xf6);
const QColor darkRim(0x18, 0x18, 0x18);

// findChildren() searches recursively, so a submenu within a submenu counts too: sampleMenu()
// gives 2. The callers count without returning to the event loop after setMenu(), so an old
// submenu still parented under root and merely queued for deletion would be counted as well.
QList<QMenu*> liveSubmenus(QMenu* root) {
    return root->findChildren<QMenu*>();
}

} // namespace

class TestTrayStatusItem : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() {
        // The offscreen platform has no icon theme; a desktop's theme falls
        // back to hicolor, where the program's icon is.
        if (QIcon::themeName().isEmpty())
            QIcon::setThemeName(QStringLiteral("hicolor"));
    }

    // The application palette outlives a test, and untintedTemplateReadsOnAnyPanel changes it.
    // Starting from the default keeps the tests independent of their order.
    void init() { QGuiApplication::setPalette(QPalette()); }

    void menuModelBecomesQMenu() {
        TrayStatusItem tray;
        tray.setMenu(sampleMenu());
        QVERIFY(tray.hasMenu());
        const QList<QAction*> top = tray.qmenu()->actions();
        QCOMPARE(top.size(), 5);
        QCOMPARE(top[0]->text(), QStringLiteral("Process Clipboard (Not Set)"));
        QVERIFY(!top[0]->isCheckable());
        QVERIFY(top[0]->isEnabled());

        QMenu* settings = top[1]->menu();
        QVERIFY(settings);
        QCOMPARE(top[1]->text(), QStringLiteral("Settings"));
        QMenu* provider = settings->actions().at(0)->menu();
        QVERIFY(provider);
        QCOMPARE(settings->actions().at(1)->text(), QStringLiteral("Set API Key"));
        const QList<QAction*> providers = provider->actions();
        QCOMPARE(providers.size(), 2);
        QVERIFY(providers[0]->isChecked());
        QVERIFY(!providers[1]->isChecked());

        QVERIFY(top[2]->isSeparator());

        QCOMPARE(top[4]->text(), QStringLiteral("Quit"));
        // The model holds just the letter "q"; the Ctrl modifier is added when the action is
        // built.
        QCOMPARE(top[4]->shortcut(), QKeySequence(Qt::ControlModifier | Qt::Key_Q));
        QVERIFY(top[4]->isShortcutVisibleInContextMenu());
        QCOMPARE(top[4]->shortcut().toString(QKeySequence::NativeText), QStringLiteral("Ctrl+Q"));
    }

    // The expected box is "checkable or on". The two flags are varied separately because an item
    // can ask for a box while off, and an item that is on gets one without asking.
    void checkableItemKeepsItsBoxWhileOff_data() {
        QTest::addColumn<bool>("checkable");
        QTest::addColumn<bool>("state");
        QTest::addColumn<bool>("box");
        QTest::newRow("checkable, off") << true << false << true;
        QTest::newRow("checkable, on") << true << true << true;
        QTest::newRow("plain, on") << false << true << true;
        QTest::newRow("plain, off") << false << false << false;
    }
    void checkableItemKeepsItsBoxWhileOff() {
        QFETCH(bool, checkable);
        QFETCH(bool, state);
        QFETCH(bool, box);
        MenuItem login = item(QStringLiteral("Start at Login"), MenuAction::toggleStartAtLogin);
        login.checkable = checkable;
        login.state = state;
        TrayStatusItem tray;
        tray.setMenu(Menu{{login}});
        QAction* action = tray.qmenu()->actions().at(0);
        QCOMPARE(action->isCheckable(), box);
        // The tick follows state alone: "checkable, off" has a box and no tick.
        QCOMPARE(action->isChecked(), state);
    }

    void itemWithoutActionIsDisabled() {
        TrayStatusItem tray;
        tray.setMenu(Menu{{item(QStringLiteral("Nothing here"), MenuAction::none)}});
        QVERIFY(!tray.qmenu()->actions().at(0)->isEnabled());
    }

    // In a QAction's text "&" marks a mnemonic and a tab sets off a shortcut column. So each "&"
    // has to be doubled, turning the two in "R&&D" into four, and a tab has to become a space.
    void titlesArePlainText_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("actionText");
        QTest::newRow("ampersand") << "Tom & Jerry"
                                   << "Tom && Jerry";
        QTest::newRow("double") << "R&&D"
                                << "R&&&&D";
        QTest::newRow("leading") << "&Quit"
                                 << "&&Quit";
        QTest::newRow("tab") << "Name\tCtrl+X"
                             << "Name Ctrl+X";
        QTest::newRow("plain") << "⭐ German (Ctrl+Alt+G)"
                               << "⭐ German (Ctrl+Alt+G)";
    }
    void titlesArePlainText() {
        QFETCH(QString, title);
        QFETCH(QString, actionText);
        TrayStatusItem tray;
        // The same title goes on a plain item and on a submenu, so that both ways of making an
        // entry are held to the same escaping.
        tray.setMenu(Menu{{item(title, MenuAction::selectPrompt),
                           submenu(title, {item(QStringLiteral("x"), MenuAction::showAbout)})}});
        for (QAction* action : tray.qmenu()->actions()) {
            QCOMPARE(action->text(), actionText);
            // No mnemonic is made of it.
            QCOMPARE(QKeySequence::mnemonic(action->text()), QKeySequence());
        }
        // The model keeps the title as given.
        QCOMPARE(tray.menu().items[0].title, title);
        // With no icon text of its own, an action derives it from its text by undoing the mnemonic
        // markup, so "Tom && Jerry" comes back as "Tom & Jerry". The tab row is left out because
        // its tab has already become a space and cannot come back.
        if (!title.contains(QLatin1Char('\t')))
            QCOMPARE(tray.qmenu()->actions().at(0)->iconText(), title);
    }

    void choosingAnItemCallsTheHandlerWithIt() {
        TrayStatusItem tray;
        QList<MenuItem> received;
        tray.setActionHandler([&](const MenuItem& i) { received.append(i); });
        tray.setMenu(sampleMenu());
        QAction* anthropic =
            tray.qmenu()->actions().at(1)->menu()->actions().at(0)->menu()->actions().at(1);
        anthropic->trigger();
        // Polled rather than compared at once, so the handler is free to run in a later turn of
        // the event loop instead of inside trigger().
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received[0].title, QStringLiteral("Anthropic"));
        QCOMPARE(received[0].action, MenuAction::selectProvider);
        // representedObject must arrive along with the title and action: both providers carry
        // selectProvider, so the action alone cannot tell them apart.
        QCOMPARE(received[0].representedObject,
                 std::optional<QString>(QStringLiteral("Anthropic")));

        tray.qmenu()->actions().at(4)->trigger();
        QTRY_COMPARE(received.size(), 2);
        QCOMPARE(received[1].action, MenuAction::terminate);
    }

    // The handler replaces the menu that the triggering action belongs to. The first round starts
    // from an item deep in a submenu, the second from the top item, which is itself the one whose
    // title changes. The counter in the title shows which rebuild is on display.
    void handlerMayRebuildTheMenu() {
        TrayStatusItem tray;
        int rebuilds = 0;
        tray.setActionHandler([&](const MenuItem&) {
            ++rebuilds;
            Menu m = sampleMenu();
            m.items[0].title = QStringLiteral("Rebuilt %1").arg(rebuilds);
            tray.setMenu(m);
        });
        tray.setMenu(sampleMenu());
        QMenu* provider = tray.qmenu()->actions().at(1)->menu()->actions().at(0)->menu();
        provider->actions().at(1)->trigger();
        QTRY_COMPARE(rebuilds, 1);
        QCOMPARE(tray.qmenu()->actions().at(0)->text(), QStringLiteral("Rebuilt 1"));
        tray.qmenu()->actions().at(0)->trigger();
        QTRY_COMPARE(rebuilds, 2);
        QCOMPARE(tray.qmenu()->actions().at(0)->text(), QStringLiteral("Rebuilt 2"));
    }

    // The QMenu handed to the tray icon has to stay the same object across rebuilds: the pointer
    // is taken before the first setMenu() and compared after the third. The icon already has it as
    // its context menu before install() is called.
    void oneMenuIsRefilled() {
        TrayStatusItem tray;
        QMenu* installed = tray.qmenu();
        QCOMPARE(tray.trayIcon()->contextMenu(), installed);
        for (int i = 0; i < 3; ++i)
            tray.setMenu(sampleMenu());
        QCOMPARE(tray.qmenu(), installed);
        QCOMPARE(tray.trayIcon()->contextMenu(), installed);
        // Five and not fifteen: each setMenu() replaces the entries of the one before and does not
        // append to them.
        QCOMPARE(installed->actions().size(), 5);
        // The submenus of earlier builds are gone: Settings and LLM Provider only.
        QCOMPARE(liveSubmenus(installed).size(), 2);
    }

    // A run's menu differs from the last one in an item or two at the top:
    // the others keep their actions, and each choice still reaches the item
    // now in its place, whatever was added or dropped above it.
    void aChangedMenuKeepsTheItemsAlike() {
        TrayStatusItem tray;
        QList<MenuItem> received;
        tray.setActionHandler([&](const MenuItem& i) { received.append(i); });
        const Menu idle = sampleMenu();
        tray.setMenu(idle);
        QMenu* settings = tray.qmenu()->actions().at(1)->menu();
        QAction* quit = tray.qmenu()->actions().at(4);

        // Built anew each time, as the program does: alike, not shared.
        Menu busy = sampleMenu();
        busy.items[0].title = QStringLiteral("Processing...");
        busy.items.insert(busy.items.begin() + 1,
                          item(QStringLiteral("Cancel Request"), MenuAction::cancelRequest));
        // Going from idle to busy, back to idle and to busy again covers an insertion, a removal
        // and a second insertion above the kept entries. The loop ends on busy, which the checks
        // after it rely on.
        for (const Menu& menu : {busy, sampleMenu(), busy}) {
            tray.setMenu(menu);
            QStringList shown;
            for (QAction* action : tray.qmenu()->actions())
                shown << action->text();
            QStringList titles;
            for (const MenuItem& i : menu.items)
                titles << i.title;
            QCOMPARE(shown, titles);
            // Settings is counted from the end because Cancel Request pushes it down: with the 6
            // items of busy it is at 2, with the 5 of sampleMenu() at 1.
            const qsizetype settingsAt = menu.items.size() - 4;
            QCOMPARE(tray.qmenu()->actions().at(settingsAt)->menu(), settings);
            QCOMPARE(tray.qmenu()->actions().last(), quit);
            QCOMPARE(liveSubmenus(tray.qmenu()).size(), 2);

            received.clear();
            // Triggered through the pointers taken from the first build. The actions are old but
            // the positions in the model have shifted, so a choice tied to its original index
            // would deliver the neighbouring item.
            settings->actions().at(0)->menu()->actions().at(1)->trigger();
            quit->trigger();
            tray.qmenu()->actions().at(0)->trigger();
            QTRY_COMPARE(received.size(), 3);
            QCOMPARE(received[0].title, QStringLiteral("Anthropic"));
            QCOMPARE(received[1].action, MenuAction::terminate);
            QCOMPARE(received[2].title, menu.items[0].title);
        }
        received.clear();
        // Index 1 is Cancel Request, the inserted item, since busy was the last menu set.
        tray.qmenu()->actions().at(1)->trigger();
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received[0].action, MenuAction::cancelRequest);

        // A changed submenu is made anew.
        Menu other = busy;
        // Copying busy copied only the pointer to the submenu. Without a Menu of its own, the
        // retitle below would also change busy and other copies that share the submenu, leaving no
        // difference between the old model and the new one to detect.
        other.items[2].submenu = std::make_shared<Menu>(*other.items[2].submenu);
        other.items[2].submenu->items[1].title = QStringLiteral("Set API Key...");
        tray.setMenu(other);
        QMenu* remade = tray.qmenu()->actions().at(2)->menu();
        // The remade menu can be told from the old one by address because the first Settings
        // pointer was valid up to this setMenu(). From here on settings is only compared, not
        // used.
        QVERIFY(remade != settings);
        QCOMPARE(remade->actions().at(1)->text(), QStringLiteral("Set API Key..."));
        QCOMPARE(liveSubmenus(tray.qmenu()).size(), 2);
    }

    // A retitle has to reach three places: the existing QAction, which stays the same object, the
    // stored model, and the MenuItem that a later choice delivers.
    void retitleInPlace() {
        TrayStatusItem tray;
        QList<MenuItem> received;
        tray.setActionHandler([&](const MenuItem& i) { received.append(i); });
        tray.setMenu(sampleMenu());
        QAction* first = tray.qmenu()->actions().at(0);
        tray.setItemTitle(0, QStringLiteral("Processing..."));
        QCOMPARE(tray.qmenu()->actions().at(0), first);
        QCOMPARE(first->text(), QStringLiteral("Processing..."));
        QCOMPARE(tray.menu().items[0].title, QStringLiteral("Processing..."));
        tray.setItemTitle(0, QStringLiteral("Process & go"));
        QCOMPARE(first->text(), QStringLiteral("Process && go"));
        first->trigger();
        QTRY_COMPARE(received.size(), 1);
        // The handler gets the title as given, not the action's escaped "Process && go".
        QCOMPARE(received[0].title, QStringLiteral("Process & go"));

        // Out of range: nothing changes.
        tray.setItemTitle(17, QStringLiteral("x"));
        tray.setItemTitle(-1, QStringLiteral("x"));
        // items is a std::vector and QCOMPARE wants both sides of the same type, hence the size_t.
        QCOMPARE(tray.menu().items.size(), size_t(5));
    }

    void untintedTemplateReadsOnAnyPanel() {
        // The application palette says nothing about the panel: a dark text
        // colour here would vanish on a dark panel.
        QPalette palette;
        palette.setColor(QPalette::WindowText, QColor(0x12, 0x34, 0x56));
        QGuiApplication::setPalette(palette);
        TrayStatusItem tray;
        tray.setImage(glyph(), true);
        const QImage icon = tray.composedImage();
        QCOMPARE(icon.size(), QSize(18, 18));
        // A light shape inside a dark rim.
        QCOMPARE(icon.pixelColor(9, 9), lightFill);
        QCOMPARE(icon.pixelColor(9, 1), darkRim);
        QCOMPARE(icon.pixelColor(0, 0).alpha(), 0);

        // A theme change leaves it alone.
        palette.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
        QGuiApplication::setPalette(palette);
        // Gives the tray a chance to handle the palette change before the pixel is read; without
        // it, a recolouring that happens on delivery of the event would go unnoticed.
        QCoreApplication::processEvents();
        QCOMPARE(tray.composedImage().pixelColor(9, 9), lightFill);
    }

    // The name may be used only when all four conditions hold: a template image, no tint, full
    // alpha and a name the theme knows. "idle" meets them all, and each later row breaks exactly
    // one, so a failing row points to the condition that was missed.
    void themeNameOnlyForThePlainTemplateLook_data() {
        QTest::addColumn<QString>("name"); // given as the template icon name
        QTest::addColumn<bool>("isTemplate");
        QTest::addColumn<QColor>("tint"); // invalid: none
        QTest::addColumn<double>("alpha");
        QTest::addColumn<QString>("iconName"); // what the tray icon names
        const QString symbolic = QStringLiteral("nuvrel-symbolic");
        const QColor none;
        QTest::newRow("idle") << symbolic << true << none << 1.0 << symbolic;
        QTest::newRow("tinted") << symbolic << true << QColor(0x1C, 0x71, 0xD8) << 1.0 << QString();
        QTest::newRow("faded") << symbolic << true << none << 0.5 << QString();
        QTest::newRow("coloured") << symbolic << false << none << 1.0 << QString();
        QTest::newRow("no name") << QString() << true << none << 1.0 << QString();
        QTest::newRow("not in the theme")
            << QStringLiteral("nuvreltestabsent") << true << none << 1.0 << QString();
    }
    void themeNameOnlyForThePlainTemplateLook() {
        QFETCH(QString, name);
        QFETCH(bool, isTemplate);
        QFETCH(QColor, tint);
        QFETCH(double, alpha);
        QFETCH(QString, iconName);
        nuvrel::useIconsBeside(QStringLiteral(NUVREL_BUILD_DIR));
        // Confirms that the theme lookup works at all. Otherwise the rows that expect an empty
        // name would pass for the wrong reason.
        QVERIFY(QIcon::hasThemeIcon(QStringLiteral("nuvrel-symbolic")));
        TrayStatusItem tray;
        tray.setTemplateIconName(name);
        tray.setImage(glyph(), isTemplate);
        tray.setContentTintColor(tint.isValid() ? std::optional<QColor>(tint) : std::nullopt);
        tray.setAlphaValue(alpha);
        // The theme is looked up a moment after start-up.
        QCOMPARE(tray.trayIcon()->icon().name(), QString());
        QCoreApplication::processEvents();
        QCOMPARE(tray.trayIcon()->icon().name(), QString());
        // A fixed wait, not a poll: five of the six rows expect an empty name, which is what the
        // icon has from the start, so a poll would succeed before the lookup had run. The extra
        // 200 ms leave room for a late timer.
        QTest::qWait(TrayStatusItem::themeLookupDelayMs + 200);
        const QIcon icon = tray.trayIcon()->icon();
        QCOMPARE(icon.name(), iconName);
        // Whatever the name, the picture is the composed one, for trays that
        // paint the icon themselves.
        const QImage shown = icon.pixmap(QSize(18, 18)).toImage();
        // QImage equality takes the pixel format into account, so both sides are brought to one
        // format first.
        QCOMPARE(shown.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                 tray.composedImage().convertToFormat(QImage::Format_ARGB32_Premultiplied));
        // A tray slot larger than the picture gets it unscaled, as before.
        QCOMPARE(icon.actualSize(QSize(32, 32)), QSize(18, 18));
    }

    void symbolicIconIsTheIdleGlyph() {
        nuvrel::useIconsBeside(QStringLiteral(NUVREL_BUILD_DIR));
        QFile file(QStringLiteral(NUVREL_BUILD_DIR) +
                   QStringLiteral("/icons/hicolor/symbolic/apps/nuvrel-symbolic.svg"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString svg = QString::fromUtf8(file.readAll());
        // What Plasma and the GNOME extension look for to recolour it.
        QVERIFY(svg.contains(QStringLiteral("id=\"current-color-scheme\"")));
        QVERIFY(svg.contains(QStringLiteral("class=\"ColorScheme-Text\"")));
        QVERIFY(svg.contains(QStringLiteral("fill=\"currentColor\"")));

        // The theme's icon has the shape of the glyph the tray shows otherwise.
        const QIcon themed = QIcon::fromTheme(QStringLiteral("nuvrel-symbolic"));
        QCOMPARE(themed.name(), QStringLiteral("nuvrel-symbolic"));
        const QImage theirs =
            themed.pixmap(QSize(64, 64)).toImage().convertToFormat(QImage::Format_ARGB32);
        const auto ours = nuvrel::renderSVGImage(AppDelegate::nuvrelIconSVG, 64, 64, 1.0);
        QVERIFY(ours);
        QCOMPARE(theirs.size(), QSize(64, 64));
        const QImage mine = ours->convertToFormat(QImage::Format_ARGB32);
        int differing = 0;
        int covered = 0;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                // Counts the pixels of our own glyph that are more than half opaque, as proof that
                // something was drawn.
                covered += qAlpha(mine.pixel(x, y)) > 128 ? 1 : 0;
                // Compares alpha alone, since the two renderings may differ in colour. A gap of up
                // to 64 out of 255 is allowed for edge pixels that are smoothed differently.
                differing += qAbs(qAlpha(theirs.pixel(x, y)) - qAlpha(mine.pixel(x, y))) > 64;
            }
        }
        // Two blank images would not differ anywhere, so the shape must cover more than 500 of the
        // 4096 pixels before the match below means anything. That match then allows 8 stray
        // pixels.
        QVERIFY(covered > 500);
        QVERIFY2(differing <= 8, qPrintable(QString::number(differing)));
    }

    // A template is only a shape: its black is replaced by the tint, or by the light fill when
    // there is none. A coloured image keeps its own colours even under a tint. Alpha is applied on
    // top in either case, so 0.5 gives 0.5 * 255 = 127.5, expected as 128.
    void composition_data() {
        QTest::addColumn<bool>("isTemplate");
        QTest::addColumn<QColor>("source");
        QTest::addColumn<QColor>("tint"); // invalid: none
        QTest::addColumn<double>("alpha");
        QTest::addColumn<QColor>("expected");
        const QColor none;
        QTest::newRow("template tinted")
            << true << QColor(Qt::black) << QColor(0, 0x7a, 0xff) << 1.0 << QColor(0, 0x7a, 0xff);
        QTest::newRow("coloured keeps colours under a tint")
            << false << QColor(0x32, 0xcd, 0x32) << QColor(0, 0x7a, 0xff) << 1.0
            << QColor(0x32, 0xcd, 0x32);
        QTest::newRow("coloured, no tint")
            << false << QColor(0xff, 0xd7, 0) << none << 1.0 << QColor(0xff, 0xd7, 0);
        QTest::newRow("half alpha")
            << false << QColor(0xff, 0xd7, 0) << none << 0.5 << QColor(0xff, 0xd7, 0, 128);
        QTest::newRow("template, no tint") << true << QColor(Qt::black) << none << 1.0 << lightFill;
        QTest::newRow("template tinted, half alpha")
            << true << QColor(Qt::black) << QColor(0, 0x7a, 0xff) << 0.5
            << QColor(0, 0x7a, 0xff, 128);
    }
    void composition() {
        QFETCH(bool, isTemplate);
        QFETCH(QColor, source);
        QFETCH(QColor, tint);
        QFETCH(double, alpha);
        QFETCH(QColor, expected);
        TrayStatusItem tray;
        tray.setImage(glyph(18, 1.0, source), isTemplate);
        tray.setContentTintColor(tint.isValid() ? std::optional<QColor>(tint) : std::nullopt);
        tray.setAlphaValue(alpha);
        QCOMPARE(tray.alphaValue(), alpha);
        const QColor got = tray.composedImage().pixelColor(9, 9);
        // The margin of 2 absorbs rounding. In a premultiplied image, green 0x7a (122) at alpha
        // 128 is stored as 61 and reads back as about 121.5.
        QVERIFY2(qAbs(got.red() - expected.red()) <= 2 &&
                     qAbs(got.green() - expected.green()) <= 2 &&
                     qAbs(got.blue() - expected.blue()) <= 2 &&
                     qAbs(got.alpha() - expected.alpha()) <= 2,
                 qPrintable(got.name(QColor::HexArgb) + " vs " + expected.name(QColor::HexArgb)));
        // The corner has to stay clear, so a tint must colour the shape and not the whole square.
        QCOMPARE(tray.composedImage().pixelColor(0, 0).alpha(), 0);
    }

    // The rim belongs to the untinted look alone: (9, 1) is empty under a tint and dark again
    // without it. Getting both back also shows that tinting works on a copy and leaves the image
    // that was set intact.
    void tintRemovedRestoresTheUntintedLook() {
        TrayStatusItem tray;
        tray.setImage(glyph(), true);
        tray.setContentTintColor(QColor(Qt::blue));
        QCOMPARE(tray.composedImage().pixelColor(9, 9), QColor(Qt::blue));
        QCOMPARE(tray.composedImage().pixelColor(9, 1).alpha(), 0);
        tray.setContentTintColor(std::nullopt);
        QCOMPARE(tray.composedImage().pixelColor(9, 9), lightFill);
        QCOMPARE(tray.composedImage().pixelColor(9, 1), darkRim);
    }

    // At ratio 2 the 36 pixels stand for 18 logical units. The composed image must keep both
    // numbers; redrawing it at 18 pixels would blur it on a dense screen. pixelColor() counts real
    // pixels, so the centre is (18, 18).
    void hiDpiImageKeepsItsPixels() {
        TrayStatusItem tray;
        tray.setImage(glyph(36, 2.0), true);
        const QImage icon = tray.composedImage();
        QCOMPARE(icon.size(), QSize(36, 36));
        QCOMPARE(icon.devicePixelRatio(), 2.0);
        QCOMPARE(icon.pixelColor(18, 18).alpha(), 255);
        QCOMPARE(icon.pixelColor(1, 1).alpha(), 0);
    }

    // Without a tray, install() still counts as done: hasButton() turns true, and images and menus
    // are accepted afterwards. The second install() must not log the warning again.
    void withoutATrayItKeepsWorking() {
        QStringList lines;
        // Brackets the constructor and both install() calls, and is dropped before the count, so
        // the single expected line can only come from those.
        std::optional<LogCapture> capture(std::in_place, lines);
        TrayStatusItem tray;
        QVERIFY(!tray.hasButton());
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        tray.install();
        tray.install();
        capture.reset();
        QVERIFY(tray.hasButton());
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].startsWith(QStringLiteral("No system tray found")));
        tray.setImage(glyph(), false);
        tray.setAlphaValue(0.5);
        QVERIFY(!tray.composedImage().isNull());
        tray.setMenu(sampleMenu());
        QCOMPARE(tray.qmenu()->actions().size(), 5);
    }
};

QTEST_MAIN(TestTrayStatusItem)
#include "test_tray_status_item.moc"
