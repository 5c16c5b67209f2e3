/*
 * Switches the current language, by cycling, by shortcut or directly, and runs the dialog in which
 * the user edits the language records. Each switch ends in one routine that stores the choice,
 * rebuilds the menu and notifies the user. The dialog's controls carry their language as a
 * property, and their click handlers look the record up again by that language, so an edit does
 * not depend on row numbers from when the dialog opened. Changes to the records go through
 * updateLanguagePreferences while the dialog is still running.
 */
#include "core/language_cycle.h"
#include "core/shortcut_names.h"
#include "dialogs/accessory_controls.h"
#include "shell/app_delegate.h"
#include "widgets/modal_alert.h"
#include "widgets/shortcut_recorder.h"

#include <QCheckBox>
#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>

#include <algorithm>

namespace {

// Positions count upwards from the document's bottom edge. Row 0 at 430 leaves room for the
// separator at 460 and the headers at 470.
constexpr int documentWidth = 480;
constexpr int documentHeight = 500;
constexpr int firstRowY = 430;
constexpr int rowPitch = 35;

void announceLanguage(AppDelegate& delegate, const QString& raw) {
    delegate.showNotification(QStringLiteral("Language Changed"),
                              QStringLiteral("Now using language: ") + raw);
}

// The language a dialog control stands for. By name rather than by row: the
// list may be read again from the file while the dialog is open.
std::optional<Language> recordLanguage(const QAbstractButton* sender) {
    if (!sender)
        return std::nullopt;
    return Language::fromRawValue(sender->property("language").toString());
}

// The position of `language` in `list`, or -1.
qsizetype recordIndex(const QList<LanguagePreference>& list, std::optional<Language> language) {
    // No language gives -1 as well, so a caller needs just one test for both a control without a
    // language and a language that has left the list.
    if (!language)
        return -1;
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].language == *language)
            return i;
    return -1;
}

QLabel* makeHeader(const QString& text, QWidget* parent) {
    auto* label = nuvrel::makeStaticText(text, parent);
    // font() gives the label's current font read-only, so a copy is changed and set back; the
    // family stays as it was.
    QFont font = label->font();
    font.setBold(true);
    font.setPixelSize(13);
    label->setFont(font);
    return label;
}

} // namespace

// Goes through switchToLanguage, so cycling has the same effects as a language's own shortcut.
void AppDelegate::cycleLanguage() {
    const Language next = nuvrel::nextCycleLanguage(languagePreferences, selectedLanguageRaw());
    switchToLanguage(next);
}

void AppDelegate::switchToLanguage(Language language) {
    const QString raw = language.rawValue();
    // Stored before setupMenu runs, so that the menu is rebuilt with the new selection already in
    // place.
    setSelectedLanguageRaw(raw);
    setupMenu();
    announceLanguage(*this, raw);
}

// Covers the languages listed at the time of the call. The registry keeps every handler added, so
// a second call would make one key release switch, and notify, twice.
void AppDelegate::registerLanguageShortcuts() {
    MainQueue& queue = desktop.mainQueue;
    for (const LanguagePreference& record : languagePreferences) {
        // Copied because `record` refers into a list that can change long before the shortcut is
        // used. The queue, in contrast, is captured by reference and must outlive the handlers.
        const Language language = record.language;
        desktop.shortcuts.addKeyUpHandler(nuvrel::languageShortcutName(language),
                                          [self = QPointer<AppDelegate>(this), &queue, language] {
                                              // Never inside the registry's own event handling.
                                              queue.async([self, language] {
                                                  // Tested here, when the queued block runs, because
                                                  // the delegate may be destroyed between the key's
                                                  // release and this moment.
                                                  if (self)
                                                      self->switchToLanguage(language);
                                              });
                                          });
    }
}

void AppDelegate::manageLanguagePreferences() {
    // Rows sit 35 points apart from the top; a list longer than the fixed
    // document would push rows below its bottom, so the document grows.
    const qsizetype rows = languagePreferences.size();
    // With 13 rows the last one sits at 430 - 420 = 10 and nothing is added. A 14th would sit at
    // 430 - 455 = -25, so extra becomes 25, the height 525, and the shift in `place` brings that
    // row to 0. An empty list gives a negative difference, which the max turns into 0.
    const int extra = std::max(0, static_cast<int>(rowPitch * (rows - 1)) - firstRowY);
    const int height = documentHeight + extra;

    auto* document = new QWidget;
    document->setObjectName(QStringLiteral("languageDocument"));
    // Callers give y as for the 500 high document. Adding `extra` keeps the distance from the top:
    // with 25 extra, a header at 470 lands at 495 of 525, still 30 below the top edge.
    auto place = [&](QWidget* w, double x, double y, double width, double h) {
        nuvrel::placeAt(w, x, y + extra, width, h, height);
    };

    place(makeHeader(QStringLiteral("Language"), document), 10, 470, 150, 20);
    place(makeHeader(QStringLiteral("Favorite"), document), 170, 470, 80, 20);
    place(makeHeader(QStringLiteral("Include in Cycle"), document), 260, 470, 130, 20);
    place(makeHeader(QStringLiteral("Shortcut"), document), 380, 470, 100, 20);
    auto* separator = new QFrame(document);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    place(separator, 10, 460, 470, 1);

    for (qsizetype i = 0; i < rows; ++i) {
        const LanguagePreference& record = languagePreferences[i];
        // Rows run downwards while y counts upwards: 430, 395, 360 and so on.
        const double y = firstRowY - rowPitch * static_cast<double>(i);
        const int tag = static_cast<int>(i);

        auto* name = nuvrel::makeStaticText(record.language.rawValue(), document);
        place(name, 10, y, 150, 20);

        auto* favorite = new QCheckBox(document);
        favorite->setObjectName(QStringLiteral("favorite_%1").arg(i));
        favorite->setProperty("tag", tag);
        // This is what recordLanguage reads back on a click; without it the handler could not find
        // the record. The row number in "tag" is not used for the lookup.
        favorite->setProperty("language", record.language.rawValue());
        favorite->setChecked(record.isFavorite);
        favorite->setAccessibleName(record.language.rawValue() + QStringLiteral(" favorite"));
        place(favorite, 190, y, 20, 20);
        // The handlers capture the control, not `record` or `i`: the list can be replaced while
        // the dialog is open, which would leave the reference dangling and the index wrong.
        connect(favorite, &QCheckBox::clicked, this,
                [this, favorite] { toggleFavorite(favorite); });

        auto* cycle = new QCheckBox(document);
        cycle->setObjectName(QStringLiteral("cycle_%1").arg(i));
        cycle->setProperty("tag", tag);
        cycle->setProperty("language", record.language.rawValue());
        cycle->setChecked(record.includedInCycling);
        cycle->setAccessibleName(record.language.rawValue() + QStringLiteral(" in cycle"));
        place(cycle, 290, y, 20, 20);
        connect(cycle, &QCheckBox::clicked, this, [this, cycle] { toggleCycling(cycle); });

        // The registry's text is used rather than a stored key sequence, so a trigger chosen by
        // the desktop shows too.
        const QString shown =
            desktop.shortcuts.displayText(nuvrel::languageShortcutName(record.language));
        auto* shortcut = new QPushButton(shown.isEmpty() ? QStringLiteral("Set") : shown, document);
        shortcut->setObjectName(QStringLiteral("shortcut_%1").arg(i));
        shortcut->setProperty("tag", tag);
        shortcut->setProperty("language", record.language.rawValue());
        shortcut->setAccessibleName(record.language.rawValue() + QStringLiteral(" shortcut"));
        place(shortcut, 380, y, 100, 24);
        connect(shortcut, &QPushButton::clicked, this,
                [this, shortcut] { setLanguageShortcut(shortcut); });
    }
    // The document needs its full size before it goes into the scroll area, which is told below
    // not to resize it; the scroll range follows from this height.
    document->setGeometry(0, 0, documentWidth, height);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("languageScrollView"));
    scroll->resize(500, 300);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(false);
    // The scroll area takes ownership of the document, and with it of all the row controls.
    scroll->setWidget(document);

    ModalAlert alert;
    alert.setMessageText(QStringLiteral("Language Preferences"));
    alert.setInformativeText(
        QStringLiteral("Configure your language preferences, favorites, and cycling options"));
    alert.setAccessoryView(scroll);
    alert.addButtonWithTitle(QStringLiteral("OK"));
    // Blocks until the dialog closes, but events are still handled, so the click handlers
    // connected above run during this call.
    desktop.alerts.runModal(alert);

    // The edit is empty because each check box has already passed on its own change when clicked.
    // The toggle handlers do not call setupMenu themselves, so it is called once here, whichever
    // way the dialog was closed.
    updateLanguagePreferences([](QList<LanguagePreference>&) {});
    setupMenu();
}

void AppDelegate::toggleFavorite(QAbstractButton* sender) {
    const auto language = recordLanguage(sender);
    if (!language)
        return;
    // Read from the control, which has already changed its state when clicked() is emitted, so the
    // record is set to what the user sees rather than inverted.
    const bool on = sender->isChecked();
    updateLanguagePreferences([&](QList<LanguagePreference>& list) {
        // The index is looked up in the list handed to the edit, not in languagePreferences
        // beforehand, since the two may differ. A language no longer listed changes nothing.
        if (const qsizetype i = recordIndex(list, language); i >= 0)
            list[i].isFavorite = on;
    });
}

void AppDelegate::toggleCycling(QAbstractButton* sender) {
    const auto language = recordLanguage(sender);
    if (!language)
        return;
    const bool on = sender->isChecked();
    updateLanguagePreferences([&](QList<LanguagePreference>& list) {
        if (const qsizetype i = recordIndex(list, language); i >= 0)
            list[i].includedInCycling = on;
    });
}

void AppDelegate::setLanguageShortcut(QAbstractButton* sender) {
    const qsizetype i = recordIndex(languagePreferences, recordLanguage(sender));
    if (i < 0)
        return;
    // A copy, because the modal dialog below lets events run that may replace the list.
    const Language language = languagePreferences[i].language;
    const QString name = nuvrel::languageShortcutName(language);

    constexpr int height = 100;
    QWidget* view = nuvrel::makeAccessoryView(300, height);
    auto* recorder = new ShortcutRecorder(desktop.shortcuts, name, view);
    nuvrel::placeAt(recorder, 75, 40, 150, 30, height);

    ModalAlert alert;
    alert.setMessageText(QStringLiteral("Set Shortcut for ") + language.rawValue());
    alert.setInformativeText(
        QStringLiteral("Press the keys you want to use as a shortcut for this language."));
    alert.setAccessoryView(view);
    alert.addButtonWithTitle(QStringLiteral("Save"));
    alert.addButtonWithTitle(QStringLiteral("Cancel"));
    // The button belongs to the preferences dialog and could be destroyed while this second dialog
    // runs; the pointer then turns null and the text update is skipped.
    const QPointer<QAbstractButton> button(sender);
    if (desktop.alerts.runModal(alert) != ModalAlert::firstButtonReturn)
        return;
    // The handler registered at launch already serves the name.
    if (const QString shown = desktop.shortcuts.displayText(name); !shown.isEmpty() && button)
        button->setText(shown);
}
