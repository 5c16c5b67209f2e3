/*
 * Shows the settings in one scrolling form and writes each change back through the application
 * delegate, which holds the stored values. Switches and segments are stored when they are toggled,
 * while typed text is marked pending and stored after a pause, when its field loses focus, on a
 * provider switch, on closing or on quitting. The API key takes a separate path with its own
 * timer, because keyring reads and writes may answer later, even after the window has gone.
 * Filling the form from stored values is kept apart from user edits by the filling flag and by
 * signal blockers. Provider, endpoint and key account belong together: pending text must be stored
 * before any of them changes. The delegate methods at the end open the window and flush its
 * pending edits from outside.
 */
#include "settings/settings_view.h"

#include "core/delays.h"
#include "core/provider_protocol.h"
#include "core/shortcut_names.h"
#include "dialogs/accessory_controls.h"
#include "settings/toggle_switch.h"
#include "shell/app_delegate.h"
#include "widgets/shortcut_recorder.h"
#include "widgets/svg_image.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int formWidth = 450;
constexpr int formHeight = 600;
constexpr int logoSize = 64;

// Takes the margin from the current style, so header and sections line up with each other under
// any desktop theme.
int defaultMargin(const QWidget* w) {
    return w->style()->pixelMetric(QStyle::PM_LayoutLeftMargin, nullptr, w);
}

// A font defined in pixels reports a point size of -1, so its pixel size is scaled instead. A 10
// point font with factor 0.85 becomes 8.5 points; a 13 pixel font becomes 11 pixels after
// rounding.
QFont scaledFont(const QFont& base, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    if (base.pointSizeF() > 0)
        font.setPointSizeF(base.pointSizeF() * factor);
    else
        font.setPixelSize(qRound(base.pixelSize() * factor));
    font.setWeight(weight);
    return font;
}

// Borrows the palette's placeholder colour, so the quieter text follows light and dark themes. The
// disabled group keeps its own colour.
void useSecondaryColour(QWidget* w) {
    QPalette pal = w->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive})
        pal.setColor(group, QPalette::WindowText, pal.color(group, QPalette::PlaceholderText));
    w->setPalette(pal);
}

// Plain text is set as the format before the text goes in, so a prompt name that contains markup
// is shown literally rather than rendered.
QLabel* makeText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* makeHeading(const QString& text, QWidget* parent) {
    auto* label = makeText(text, parent);
    label->setFont(scaledFont(label->font(), 1.0, QFont::Medium));
    return label;
}

QLabel* makeCaption(const QString& text, QWidget* parent) {
    auto* label = makeText(text, parent);
    label->setFont(scaledFont(label->font(), 0.85));
    label->setWordWrap(true);
    useSecondaryColour(label);
    return label;
}

// A caption in red for a value that was not taken, hidden until there is one.
QLabel* makeProblemCaption(const QString& objectName, QWidget* parent) {
    QLabel* label = makeCaption(QString(), parent);
    label->setObjectName(objectName);
    // Only the text colour is replaced, and for all colour groups; the size and wrapping from
    // makeCaption() remain.
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor(0xC0, 0x1C, 0x28));
    label->setPalette(pal);
    label->hide();
    return label;
}

// Appends an empty section to the form and returns it for the caller to fill. The side margins are
// set here because the form's own layout has none.
QVBoxLayout* addSection(QVBoxLayout* form, QWidget* parent) {
    auto* section = new QVBoxLayout;
    const int margin = defaultMargin(parent);
    section->setContentsMargins(margin, 0, margin, 0);
    // A nested layout would otherwise take the 20 points between sections.
    const int spacing =
        parent->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, parent);
    // A style may answer -1 when its spacing varies with the kind of widget; 6 is used then.
    section->setSpacing(spacing >= 0 ? spacing : 6);
    form->addLayout(section);
    return section;
}

// Stands in when the coloured glyph cannot be drawn: a speech bubble with
// lines of text, in yellow.
QPixmap fallbackLogo(qreal ratio) {
    // The pixmap is sized in device pixels but painted in logical ones. At a ratio of 2 it holds
    // 128 by 128 pixels, while the coordinates below still run from 0 to 64.
    QPixmap pixmap(QSize(logoSize, logoSize) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(4, 6, 56, 42), 12, 12);
    QPainterPath tail;
    tail.moveTo(16, 44);
    tail.lineTo(12, 60);
    tail.lineTo(30, 46);
    tail.closeSubpath();
    // The tail overlaps the bubble, so the two are united and filled as one shape.
    p.fillPath(bubble.united(tail), QColor(0xFF, 0xCC, 0x00));
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 20), QPointF(48, 20));
    p.drawLine(QPointF(16, 34), QPointF(38, 34));
    return pixmap;
}

} // namespace

// Builds the widgets and connections only. The stored values come in with fill() when the window
// is shown, so the fields stay empty until then.
SettingsView::SettingsView(AppDelegate& delegate, QWidget* parent)
    : QWidget(parent), appDelegate(delegate) {
    setObjectName(QStringLiteral("settingsView"));
    setWindowTitle(QStringLiteral("Nuvrel"));
    // Closing this window, even as the last one open, must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    setFixedSize(formWidth, formHeight);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildHeader());
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    root->addWidget(divider);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settingsScrollArea"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(buildForm());
    root->addWidget(scroll, 1);

    // Both timers are single-shot and start anew with each edit, so a value is stored once typing
    // pauses. The key has its own timer because its write goes to the keyring and can fail
    // separately from the texts.
    apiKeyTimer = new QTimer(this);
    apiKeyTimer->setSingleShot(true);
    connect(apiKeyTimer, &QTimer::timeout, this, [this] { flushPendingApiKey(); });
    textTimer = new QTimer(this);
    textTimer->setSingleShot(true);
    connect(textTimer, &QTimer::timeout, this, &SettingsView::flushPendingTexts);

    // A setting can also change outside this window; the switches are then read again from the
    // delegate.
    connect(&appDelegate, &AppDelegate::switchSettingChanged, this, [this] {
        refreshSwitches();
        refreshStartAtLogin();
    });
    // A quit from the menu or a remote command must not drop what is being typed.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        // Texts go first because a pending endpoint decides which account the key belongs to. The
        // key is given only a limited time, so that a slow keyring cannot hold up the quit for
        // good.
        flushPendingTexts();
        flushPendingApiKeyWithin(AppDelegate::quitSaveLimit);
    });
}

SettingsView::~SettingsView() {
    // The window closes on its way out, which moves the focus: a field that
    // loses it reports its editing finished, and by then this view is
    // partly gone. Nothing its children say reaches it any more.
    for (QObject* child : findChildren<QObject*>())
        disconnect(child, nullptr, this, nullptr);
}

QWidget* SettingsView::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("settingsHeader"));
    auto* row = new QHBoxLayout(header);
    const int margin = defaultMargin(this);
    row->setContentsMargins(margin, margin, margin, margin);

    logo = new QLabel(header);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setFixedSize(logoSize, logoSize);
    logo->setScaledContents(true);
    row->addWidget(logo, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = makeText(QStringLiteral("Nuvrel"), header);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(scaledFont(title->font(), 1.7, QFont::Bold));
    auto* subtitle = makeText(QStringLiteral("AI-Powered Text Enhancement"), header);
    subtitle->setObjectName(QStringLiteral("subtitle"));
    subtitle->setFont(scaledFont(subtitle->font(), 0.92));
    useSecondaryColour(subtitle);
    column->addWidget(title, 0, Qt::AlignLeft);
    column->addWidget(subtitle, 0, Qt::AlignLeft);
    row->addLayout(column);
    row->addStretch();
    row->setAlignment(column, Qt::AlignVCenter);
    return header;
}

// Builds the form without a parent; the scroll area takes ownership when it is set as its widget.
// The handlers connected here outnumber the refresh methods' needs on purpose of nothing else than
// user edits: values set by the refresh methods are signal-blocked.
QWidget* SettingsView::buildForm() {
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("settingsForm"));
    auto* layout = new QVBoxLayout(form);
    const int margin = defaultMargin(this);
    layout->setContentsMargins(0, margin, 0, margin);
    layout->setSpacing(20);

    // General.
    {
        auto* section = addSection(layout, form);
        section->addWidget(makeHeading(QStringLiteral("General"), form));
        startAtLoginSwitch = new ToggleSwitch(QStringLiteral("Start at Login"), form);
        startAtLoginSwitch->setObjectName(QStringLiteral("startAtLoginSwitch"));
        // The state is read back after the change, so if the autostart entry could not be written
        // the switch returns to what is really in force.
        connect(startAtLoginSwitch, &QAbstractButton::toggled, this, [this](bool on) {
            if (on != appDelegate.startsAtLogin())
                appDelegate.setStartsAtLogin(on);
            refreshStartAtLogin();
        });
        section->addWidget(startAtLoginSwitch);
        section->addWidget(
            makeCaption(QStringLiteral("Start Nuvrel when you log in to your desktop"), form));
    }

    // LLM Provider: one segment per provider, in declaration order.
    {
        auto* section = addSection(layout, form);
        section->addWidget(makeHeading(QStringLiteral("LLM Provider"), form));
        auto* control = new QWidget(form);
        control->setObjectName(QStringLiteral("providerControl"));
        auto* segments = new QHBoxLayout(control);
        segments->setContentsMargins(0, 0, 0, 0);
        segments->setSpacing(0);
        providerGroup = new QButtonGroup(control);
        providerGroup->setExclusive(true);
        for (const LLMProvider& p : LLMProvider::allCases()) {
            auto* segment = new QPushButton(p.rawValue(), control);
            segment->setObjectName(QStringLiteral("provider_") + p.rawValue());
            segment->setCheckable(true);
            segment->setAutoDefault(false);
            // The enum value serves as the button's id. The toggle handler below turns the id back
            // into a provider, and fill() uses it to find the segment to check.
            providerGroup->addButton(segment, int(LLMProvider::Case(p)));
            segments->addWidget(segment);
        }
        // Toggled, not clicked: a screen reader toggles a segment without a
        // click, and the provider must follow what the segments show.
        connect(providerGroup, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
            if (checked)
                providerChosen(LLMProvider(LLMProvider::Case(id)));
        });
        section->addWidget(control);

        section->addWidget(makeText(QStringLiteral("API Endpoint"), form));
        // The services people use, by name; any other address may be typed.
        apiEndpointList = new QComboBox(form);
        apiEndpointList->setObjectName(QStringLiteral("apiEndpointFieldList"));
        apiEndpointList->setEditable(true);
        apiEndpointList->setInsertPolicy(QComboBox::NoInsert);
        // A typed address is not completed to a service's name.
        apiEndpointList->setCompleter(nullptr);
        apiEndpointField = apiEndpointList->lineEdit();
        apiEndpointField->setObjectName(QStringLiteral("apiEndpointField"));
        // textEdited is sent for typing but not for setText(), so showEndpoint() can fill the
        // field without marking it as pending.
        connect(apiEndpointField, &QLineEdit::textEdited, this, &SettingsView::endpointEdited);
        connect(apiEndpointField, &QLineEdit::editingFinished, this,
                &SettingsView::flushPendingTexts);
        connect(apiEndpointList, &QComboBox::activated, this, &SettingsView::presetPicked);
        section->addWidget(apiEndpointList);
        apiEndpointStatus = makeProblemCaption(QStringLiteral("apiEndpointStatus"), form);
        section->addWidget(apiEndpointStatus);
        apiEndpointCaption = makeCaption(QString(), form);
        apiEndpointCaption->setObjectName(QStringLiteral("apiEndpointCaption"));
        section->addWidget(apiEndpointCaption);
    }

    // Replace the Selection.
    {
        auto* section = addSection(layout, form);
        replaceSelectionSwitch = new ToggleSwitch(QStringLiteral("Replace the Selection"), form);
        replaceSelectionSwitch->setObjectName(QStringLiteral("replaceSelectionSwitch"));
        // Comparing with the stored value first avoids writing a setting that already has that
        // state.
        connect(replaceSelectionSwitch, &QAbstractButton::toggled, this, [this](bool on) {
            if (on != appDelegate.replaceSelection())
                appDelegate.setReplaceSelection(on);
        });
        section->addWidget(replaceSelectionSwitch);
        auto* caption = makeCaption(replaceSelectionHelp(), form);
        caption->setObjectName(QStringLiteral("replaceSelectionCaption"));
        replaceSelectionCaption = caption;
        section->addWidget(caption);
    }

    // API Key.
    {
        auto* section = addSection(layout, form);
        section->addWidget(makeHeading(QStringLiteral("API Key"), form));
        apiKeyField = new QLineEdit(form);
        apiKeyField->setObjectName(QStringLiteral("apiKeyField"));
        apiKeyField->setEchoMode(QLineEdit::Password);
        apiKeyField->setPlaceholderText(QStringLiteral("Enter your API key"));
        connect(apiKeyField, &QLineEdit::textEdited, this, &SettingsView::apiKeyEdited);
        section->addWidget(apiKeyField);
        apiKeyStatus = makeProblemCaption(QStringLiteral("apiKeyStatus"), form);
        section->addWidget(apiKeyStatus);
        apiKeyCaption = makeCaption(QString(), form);
        apiKeyCaption->setObjectName(QStringLiteral("apiKeyCaption"));
        section->addWidget(apiKeyCaption);
    }

    // The form shows this section twice. Both copies are kept in lists, and refreshSwitches()
    // brings them to the same state.
    addNotificationsSection(form, 1);

    // Custom Model.
    {
        auto* section = addSection(layout, form);
        section->addWidget(makeHeading(QStringLiteral("Custom Model"), form));
        customModelList = nuvrel::makeModelList(form, QStringLiteral("customModelField"));
        customModelField = customModelList->lineEdit();
        connect(customModelField, &QLineEdit::textEdited, this, [this] {
            if (filling)
                return;
            modelPending = true;
            // The model, prompt and endpoint share this timer and the delay named for the key, so
            // an edit to one also postpones the others that are pending.
            textTimer->start(nuvrel::delayMilliseconds(appDelegate.timing.apiKeyWriteDelay));
        });
        connect(customModelField, &QLineEdit::editingFinished, this,
                &SettingsView::flushPendingTexts);
        // A name picked from the list is a choice: stored at once.
        connect(customModelList, &QComboBox::textActivated, this, [this] {
            if (filling)
                return;
            modelPending = true;
            flushPendingTexts();
        });
        section->addWidget(customModelList);
        section->addWidget(
            makeCaption(QStringLiteral("Leave empty to use the default model"), form));
    }

    // Processing Prompt.
    {
        auto* section = addSection(layout, form);
        section->addWidget(makeHeading(QStringLiteral("Processing Prompt"), form));
        promptEditor = new QPlainTextEdit(form);
        promptEditor->setObjectName(QStringLiteral("promptEditor"));
        promptEditor->setFixedHeight(80);
        // Tab moves to the next control instead of being typed into the prompt, which keeps the
        // form usable from the keyboard.
        promptEditor->setTabChangesFocus(true);
        promptEditor->setFrameShape(QFrame::NoFrame);
        promptEditor->setStyleSheet(QStringLiteral(
            "QPlainTextEdit#promptEditor { border: 1px solid rgba(128, 128, 128, 77); }"));
        // This signal is also sent when the program sets the text. Without the filling check,
        // loading the stored prompt would count as an edit and be written back.
        connect(promptEditor, &QPlainTextEdit::textChanged, this, [this] {
            if (filling)
                return;
            promptPending = true;
            textTimer->start(nuvrel::delayMilliseconds(appDelegate.timing.apiKeyWriteDelay));
        });
        // Leaving the editor is its editing finished.
        promptEditor->installEventFilter(this);
        section->addWidget(promptEditor);
        section->addWidget(
            makeCaption(QStringLiteral("Instructions for how to process the text"), form));
    }

    addNotificationsSection(form, 2);

    // Keyboard Shortcuts.
    {
        auto* section = addSection(layout, form);
        section->addWidget(makeHeading(QStringLiteral("Keyboard Shortcuts"), form));
        struct Row {
            QString label;
            QString name;
            int bottomMargin;
        };
        for (const Row& r :
             {Row{QStringLiteral("Process Text:"), nuvrel::shortcutNames::processText, 4},
              Row{QStringLiteral("Toggle Auto Mode:"), nuvrel::shortcutNames::toggleMonitoring, 4},
              Row{QStringLiteral("Ask Nuvrel:"), nuvrel::shortcutNames::askNuvrel, 0}}) {
            auto* row = new QHBoxLayout;
            row->setContentsMargins(0, 0, 0, r.bottomMargin);
            auto* label = makeText(r.label, form);
            label->setFixedWidth(120);
            label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            row->addWidget(label, 0, Qt::AlignVCenter);
            // Each recorder is tied to its shortcut by name and works on the desktop's shortcuts
            // directly, so it takes no part in the pending state of this view.
            auto* recorder = new ShortcutRecorder(appDelegate.desktop.shortcuts, r.name, form);
            recorder->setObjectName(QStringLiteral("recorder_") + r.name);
            row->addWidget(recorder, 1, Qt::AlignVCenter);
            section->addLayout(row);
        }
    }

    // Prompt Shortcuts: each prompt of the library with its own recorder.
    {
        auto* section = addSection(layout, form);
        section->addWidget(makeHeading(QStringLiteral("Prompt Shortcuts"), form));
        // Only the empty container is made here. fillPromptShortcuts() fills it at each new
        // showing, because the prompt library can change in between.
        promptShortcuts = new QWidget(form);
        promptShortcuts->setObjectName(QStringLiteral("promptShortcuts"));
        auto* rows = new QVBoxLayout(promptShortcuts);
        rows->setContentsMargins(0, 0, 0, 0);
        section->addWidget(promptShortcuts);
        section->addWidget(
            makeCaption(QStringLiteral("Each runs Process Text with that prompt"), form));
    }

    // Auto Mode.
    {
        auto* section = addSection(layout, form);
        autoModeSwitch = new ToggleSwitch(QStringLiteral("Auto Mode"), form);
        autoModeSwitch->setObjectName(QStringLiteral("autoModeSwitch"));
        connect(autoModeSwitch, &QAbstractButton::toggled, this, &SettingsView::autoModeFlipped);
        section->addWidget(autoModeSwitch);
        section->addWidget(makeCaption(
            QStringLiteral("When enabled, Nuvrel will watch your clipboard for text"), form));
    }

    // Review Answers.
    {
        auto* section = addSection(layout, form);
        auto* review = new ToggleSwitch(QStringLiteral("Review Answers"), form);
        // refreshSwitches() finds this switch by its object name, since no member points to it;
        // renaming it here alone would leave it out of the refresh.
        review->setObjectName(QStringLiteral("reviewAnswersSwitch"));
        connect(review, &QAbstractButton::toggled, this, [this](bool on) {
            if (on != appDelegate.reviewAnswers())
                appDelegate.setReviewAnswers(on);
        });
        section->addWidget(review);
        section->addWidget(makeCaption(
            QStringLiteral("Show each answer in a small window before it is used."), form));
    }

    layout->addStretch();
    return form;
}

void SettingsView::addNotificationsSection(QWidget* form, int copy) {
    // Both copies edit the same two settings.
    auto* layout = static_cast<QVBoxLayout*>(form->layout());
    auto* section = addSection(layout, form);
    section->addWidget(makeHeading(QStringLiteral("Notifications"), form));

    auto* show = new ToggleSwitch(QStringLiteral("Show Notifications"), form);
    show->setObjectName(QStringLiteral("showNotificationsSwitch_%1").arg(copy));
    // The setting is stored first and then all switches are refreshed, which brings the other copy
    // along. The refresh blocks signals, so the other copy does not store the value again.
    connect(show, &QAbstractButton::toggled, this, [this](bool on) {
        appDelegate.setShowNotifications(on);
        refreshSwitches();
    });
    section->addWidget(show);
    showNotificationSwitches.append(show);

    auto* sounds = new ToggleSwitch(QStringLiteral("Play Notification Sounds"), form);
    sounds->setObjectName(QStringLiteral("playNotificationSoundsSwitch_%1").arg(copy));
    connect(sounds, &QAbstractButton::toggled, this, [this](bool on) {
        appDelegate.setPlayNotificationSounds(on);
        refreshSwitches();
    });
    section->addWidget(sounds);
    soundSwitches.append(sounds);

    section->addWidget(
        makeCaption(QStringLiteral("Control how Nuvrel notifies you of events"), form));
}

// Stored values are loaded only for a real showing, because fill() would overwrite what is being
// typed. The logo and the switches hold no typed text and are refreshed on any show event.
void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from the task bar is not a new showing.
    if (!event->spontaneous())
        fill();
    renderLogo();
    refreshSwitches();
    refreshStartAtLogin();
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == promptEditor && event->type() == QEvent::FocusOut)
        flushPendingTexts();
    return QWidget::eventFilter(watched, event);
}

// Setting a switch to the state it already has causes no new repaint, so refreshing on a repaint
// request does not keep triggering itself.
bool SettingsView::event(QEvent* event) {
    // Every repaint of the window passes here first: the switches then show
    // what is stored now, whoever changed it.
    if (event->type() == QEvent::UpdateRequest)
        refreshSwitches();
    // The autostart entry is a file anyone may edit; it is read again when
    // the user comes back to the window rather than at every repaint.
    if (event->type() == QEvent::WindowActivate)
        refreshStartAtLogin();
    return QWidget::event(event);
}

void SettingsView::closeEvent(QCloseEvent* event) {
    // The texts are stored before the key because a changed endpoint flushes the key to the old
    // account and loads that of the new one.
    flushPendingTexts();
    // A key the keyring refused at once keeps the window open once, with the
    // reason shown under the field, rather than vanishing with it. A write
    // still going finishes without the window.
    if (!flushPendingApiKey()) {
        event->ignore();
        return;
    }
    // Once per closing, not per keystroke: the endpoints now in force.
    for (const LLMProvider& edited : std::as_const(endpointsEdited))
        appDelegate.logEndpointInForce(edited);
    endpointsEdited.clear();
    QWidget::closeEvent(event);
}

// Loads the stored values into the form. The provider has to be set first: the key, the endpoint,
// the placeholder and the model list are all chosen by it.
void SettingsView::fill() {
    filling = true;
    // If the stored text names no known provider, the current one stays and the stored text is not
    // overwritten.
    if (const auto stored = LLMProvider::fromRawValue(appDelegate.selectedProviderRaw()))
        provider = *stored;
    customModelList->setEditText(appDelegate.customModel());
    promptEditor->setPlainText(appDelegate.lastUsedPrompt());
    filling = false;
    // The segment's toggle does reach providerChosen(), which returns at once because the provider
    // already matches.
    if (auto* segment = providerGroup->button(int(LLMProvider::Case(provider))))
        segment->setChecked(true);
    showProviderTexts();
    loadApiKey();
    fillPromptShortcuts();
    offerModels();
}

// Empties the field and reads the key for the account now in force. Callers that change provider
// or endpoint must store the change first, since the account is asked from the settings, and must
// flush a pending key, since the field is cleared here.
void SettingsView::loadApiKey() {
    keyAccount = appDelegate.settings.apiKeyAccount();
    // Each read gets a number. An answer whose number is no longer the latest belongs to an
    // earlier account, or to a read that typing has overtaken, and is dropped.
    const quint64 read = ++keyReadNumber;
    readingKey = true;
    // The previous value is restored rather than set to false, so a caller that is itself filling
    // the form keeps its protection.
    const bool wasFilling = filling;
    filling = true;
    apiKeyField->clear();
    filling = wasFilling;
    showKeyCaption();
    appDelegate.desktop.credentials.readAsync(
        keyAccount, [guard = QPointer<SettingsView>(this), read,
                     account = keyAccount](const CredentialStore::ReadResult& stored) {
            // The window may have closed, or moved on to another endpoint.
            if (!guard || guard->keyReadNumber != read)
                return;
            guard->readingKey = false;
            // What the user typed meanwhile is what counts.
            if (!guard->apiKeyPending && guard->apiKeyField->text().isEmpty()) {
                guard->filling = true;
                guard->apiKeyField->setText(
                    guard->appDelegate.settings.apiKeyFrom(stored, account));
                guard->filling = false;
            }
            guard->showKeyCaption();
        });
}

void SettingsView::showKeyCaption() {
    apiKeyCaption->setText(
        readingKey ? QStringLiteral("Reading the keyring…")
                   : QStringLiteral("Your API key for ") +
                         nuvrel::keyOwnerName(provider, appDelegate.storedBaseUrl(provider)));
}

void SettingsView::fillPromptShortcuts() {
    auto* rows = static_cast<QVBoxLayout*>(promptShortcuts->layout());
    // Layouts do not own the widgets placed in them, so the labels and recorders are deleted
    // explicitly before their items. Deleting the outer item then removes the row's layout itself.
    while (QLayoutItem* item = rows->takeAt(0)) {
        if (QLayout* row = item->layout()) {
            while (QLayoutItem* child = row->takeAt(0)) {
                delete child->widget();
                delete child;
            }
        }
        delete item;
    }
    for (const Prompt& prompt : std::as_const(appDelegate.prompts)) {
        auto* row = new QHBoxLayout;
        auto* label = makeText(prompt.name, promptShortcuts);
        label->setFixedWidth(160);
        label->setToolTip(prompt.name);
        // A name wider than the 160 pixel column is cut with an ellipsis, and the tooltip keeps it
        // in full.
        const QString elided = label->fontMetrics().elidedText(prompt.name, Qt::ElideRight, 160);
        label->setText(elided);
        row->addWidget(label, 0, Qt::AlignVCenter);
        // The shortcut is tied to the prompt's id rather than to its name, so renaming a prompt
        // does not detach its combination.
        const QString name = nuvrel::promptShortcutName(prompt.idText());
        auto* recorder = new ShortcutRecorder(appDelegate.desktop.shortcuts, name, promptShortcuts);
        recorder->setObjectName(QStringLiteral("recorder_") + name);
        // The menu names each prompt's combination.
        connect(recorder, &ShortcutRecorder::shortcutChanged, this,
                [this] { appDelegate.setupMenu(); });
        row->addWidget(recorder, 1, Qt::AlignVCenter);
        rows->addLayout(row);
    }
}

// Shows the endpoint for the current provider. An address from the environment wins: it is
// displayed read-only, no presets are offered, and the caption names the variable that sets it.
void SettingsView::showEndpoint() {
    const QString stored = appDelegate.storedBaseUrl(provider);
    const nuvrel::EndpointChoice choice = nuvrel::endpointChoice(provider, stored);
    const bool overridden = choice.origin == nuvrel::EndpointOrigin::environment;
    {
        const QSignalBlocker block(apiEndpointList);
        apiEndpointList->clear();
        // An address set by the environment is not for choosing.
        if (!overridden)
            for (const nuvrel::EndpointPreset& preset : std::as_const(appDelegate.endpointPresets))
                if (preset.provider == provider)
                    apiEndpointList->addItem(preset.name, preset.address);
        // Adding the first item to an empty list selects it. The selection is removed here, before
        // the field is filled below, because clearing it also empties the field.
        apiEndpointList->setCurrentIndex(-1);
    }
    apiEndpointField->setPlaceholderText(nuvrel::defaultBaseUrl(provider));
    // When nothing is stored the field stays empty, and the provider's default address shows
    // through as the placeholder.
    apiEndpointField->setText(overridden ? choice.base : stored);
    apiEndpointField->setReadOnly(overridden);
    apiEndpointStatus->hide();
    apiEndpointStatus->clear();
    apiEndpointCaption->setText(
        overridden ? QStringLiteral("Set by ") +
                         QLatin1String(nuvrel::baseUrlEnvironmentVariable(provider))
                   : QStringLiteral("Leave empty to use the public service"));
}

void SettingsView::endpointEdited() {
    endpointPending = true;
    textTimer->start(nuvrel::delayMilliseconds(appDelegate.timing.apiKeyWriteDelay));
}

void SettingsView::presetPicked(int index) {
    // A negative index stands for no item, so there is no address to take.
    if (index < 0)
        return;
    // The list shows the service's name; the field takes its address.
    apiEndpointField->setText(apiEndpointList->itemData(index).toString());
    // Filling the field from code does not send textEdited, so the change is marked by hand and
    // then stored without waiting for the timer.
    endpointPending = true;
    flushPendingTexts();
}

// Stores whichever texts are pending and can be called at any moment, as it does nothing without
// any. Each store method clears its own flag before it writes, so a nested call does not store the
// same text twice.
void SettingsView::flushPendingTexts() {
    if (!hasPendingTexts())
        return;
    textTimer->stop();
    if (endpointPending)
        storeEndpoint();
    if (modelPending)
        storeModel();
    if (promptPending)
        storePrompt();
}

void SettingsView::storeEndpoint() {
    endpointPending = false;
    const QString before = appDelegate.storedBaseUrl(provider);
    // The delegate answers with a description of the problem, empty when the address was taken. A
    // refused address stays in the field with the reason below it.
    const QString problem = appDelegate.setStoredBaseUrl(provider, apiEndpointField->text());
    apiEndpointStatus->setText(problem);
    apiEndpointStatus->setVisible(!problem.isEmpty());
    // Only a real change goes on from here; otherwise leaving the field unchanged would reload the
    // key and fetch the models again.
    if (!problem.isEmpty() || appDelegate.storedBaseUrl(provider) == before)
        return;
    // Each provider is listed once however often its address is edited, and closeEvent() logs the
    // listed ones.
    if (!endpointsEdited.contains(provider))
        endpointsEdited.append(provider);
    // Another endpoint has a key of its own: the key typed so far was for
    // the one before.
    if (nuvrel::keyAccount(provider, appDelegate.storedBaseUrl(provider)) != keyAccount) {
        // keyAccount still names the old account at this point, so the pending key is written
        // there. loadApiKey() then moves on to the new account; in the opposite order the key
        // typed would be lost.
        flushPendingApiKey();
        loadApiKey();
    } else {
        showKeyCaption();
    }
    offerModels();
}

void SettingsView::storeModel() {
    modelPending = false;
    appDelegate.setCustomModel(customModelField->text());
}

void SettingsView::storePrompt() {
    promptPending = false;
    appDelegate.setLastUsedPrompt(promptEditor->toPlainText());
}

// Asks for the model names without waiting for them. The callback may come after the window has
// closed or the provider has changed, and both are checked before the list is touched.
void SettingsView::offerModels() {
    const LLMProvider asked = provider;
    appDelegate.fetchModelList(
        [guard = QPointer<SettingsView>(this), asked](const QStringList& models) {
            // An answer for the provider shown before a switch is no offer.
            if (!guard || guard->provider != asked)
                return;
            const bool wasFilling = guard->filling;
            // Putting names into the list can alter its edit field, and the flag keeps that from
            // being stored as the user's choice.
            guard->filling = true;
            nuvrel::offerModels(guard->customModelList, models);
            guard->filling = wasFilling;
        });
}

// Copies the stored state into the switches with their signals blocked. Without the blockers each
// update would run the toggle handlers and write settings back.
void SettingsView::refreshSwitches() {
    const bool notificationsOn = appDelegate.showNotifications();
    const bool soundsOn = appDelegate.playNotificationSounds();
    for (auto* s : showNotificationSwitches) {
        const QSignalBlocker block(s);
        s->setChecked(notificationsOn);
    }
    for (auto* s : soundSwitches) {
        const QSignalBlocker block(s);
        s->setChecked(soundsOn);
        // With notifications off the sound switch is greyed out but keeps showing its stored
        // value, which applies again once they are turned on.
        s->setEnabled(notificationsOn);
    }
    const QSignalBlocker block(autoModeSwitch);
    autoModeSwitch->setChecked(appDelegate.isAutoModeEnabled());
    const QSignalBlocker blockReplace(replaceSelectionSwitch);
    replaceSelectionSwitch->setChecked(appDelegate.replaceSelection());
    // The desktop may answer whether Nuvrel may type at any time.
    if (replaceSelectionCaption)
        replaceSelectionCaption->setText(replaceSelectionHelp());
    if (auto* review = findChild<ToggleSwitch*>(QStringLiteral("reviewAnswersSwitch"))) {
        const QSignalBlocker blockReview(review);
        review->setChecked(appDelegate.reviewAnswers());
    }
}

// Builds the caption from a fixed text plus notes on what this desktop allows. It is put together
// afresh at each refresh, because the answers can change while the window is open.
QString SettingsView::replaceSelectionHelp() const {
    QString help = QStringLiteral("Select text anywhere and press a shortcut: the answer "
                                  "replaces it, and your clipboard is kept.");
    const KeySender& keys = appDelegate.desktop.keys;
    // On Wayland the window's kind is not told, so a terminal gets Ctrl+C.
    if (!keys.tellsWindowClasses())
        help += QStringLiteral(" On Wayland, Nuvrel cannot tell a terminal from other windows: "
                               "a terminal gets Ctrl+C, which stops the program running in it.");
    // Where keys cannot be sent, runs keep to the clipboard, and the switch
    // says why.
    const QString reason = keys.unavailableReason();
    if (!reason.isEmpty())
        help += QLatin1Char('\n') + reason;
    return help;
}

void SettingsView::refreshStartAtLogin() {
    // Blocked so that showing the current state does not run the handler that changes the
    // autostart entry.
    const QSignalBlocker block(startAtLoginSwitch);
    startAtLoginSwitch->setChecked(appDelegate.startsAtLogin());
}

void SettingsView::showProviderTexts() {
    showEndpoint();
    showKeyCaption();
    customModelField->setPlaceholderText(QStringLiteral("e.g. ") +
                                         (provider == LLMProvider::anthropic
                                              ? QStringLiteral("claude-3-haiku-20240307")
                                              : QStringLiteral("gpt-4o")));
}

void SettingsView::renderLogo() {
    // Drawn at this screen's pixel density, so it stays sharp on HiDPI.
    const qreal ratio = devicePixelRatioF();
    const auto image =
        nuvrel::renderSVGImage(AppDelegate::nuvrelColoredIconSVG, logoSize, logoSize, ratio);
    // Rendering may yield no image, in which case the bubble drawn in code takes its place.
    logo->setPixmap(image ? QPixmap::fromImage(*image) : fallbackLogo(ratio));
}

void SettingsView::providerChosen(LLMProvider chosen) {
    // Choosing the segment already shown changes nothing, not even a stored
    // text that names no provider.
    if (chosen == provider)
        return;
    // What was typed belongs to the provider shown so far.
    flushPendingTexts();
    // This must run while the provider and keyAccount are still the old ones, or the key typed for
    // one provider would be stored under another.
    flushPendingApiKey();
    provider = chosen;
    // The choice is stored before the calls below, because the key account is looked up from the
    // settings.
    appDelegate.setSelectedProviderRaw(provider.rawValue());
    showProviderTexts();
    loadApiKey();
    offerModels();
}

// Typed keys are written after a pause, but an emptied field removes the key at once and stops the
// timer, so an earlier pending write cannot follow the removal.
void SettingsView::apiKeyEdited(const QString& text) {
    // Typing answers the question the read was for.
    if (readingKey) {
        readingKey = false;
        // Raising the number makes the outstanding read's answer stale, so it cannot replace what
        // is being typed.
        ++keyReadNumber;
        showKeyCaption();
    }
    if (text.isEmpty()) {
        apiKeyTimer->stop();
        apiKeyPending = false;
        writeApiKey(text);
        return;
    }
    apiKeyPending = true;
    apiKeyTimer->start(nuvrel::delayMilliseconds(appDelegate.timing.apiKeyWriteDelay));
}

// Returns false only when the write is already known to have failed; true covers success, nothing
// pending and a write still under way. The flag is cleared before writing, so a second close does
// not try the refused key again.
bool SettingsView::flushPendingApiKey() {
    if (!apiKeyPending)
        return true;
    apiKeyTimer->stop();
    apiKeyPending = false;
    return writeApiKey(apiKeyField->text());
}

// Unlike flushPendingApiKey(), this waits for the result, up to the limit, because after the
// program ends no callback could report it.
bool SettingsView::flushPendingApiKeyWithin(std::chrono::milliseconds limit) {
    if (!apiKeyPending)
        return true;
    apiKeyTimer->stop();
    apiKeyPending = false;
    // The program is ending: the only wait left, and a bounded one.
    const QString text = apiKeyField->text();
    return reportKeyWrite(text, appDelegate.setApiKeyWithin(text, limit));
}

// Starts the write and reports a result at once if there is one. The callback can run before
// writeApiKeyAsync() returns or long after, and the two shared values, which outlive this call,
// tell these cases apart.
bool SettingsView::writeApiKey(const QString& text) {
    // Known at once from a store that cannot wait; later from the keyring.
    auto atOnce = std::make_shared<std::optional<CredentialStore::WriteResult>>();
    auto started = std::make_shared<bool>(false);
    AppDelegate* delegate = &appDelegate;
    appDelegate.writeApiKeyAsync(text, keyAccount,
                                 [guard = QPointer<SettingsView>(this),
                                  weak = QPointer<AppDelegate>(delegate), text, atOnce,
                                  started](const CredentialStore::WriteResult& result) {
                                     // Still inside the call: the result is only kept, and the
                                     // code after the call reports it and returns it to the
                                     // caller.
                                     if (!*started) {
                                         *atOnce = result;
                                         return;
                                     }
                                     // A late result is shown under the field while the window
                                     // exists. Once it has gone, a failure is raised as an alert
                                     // by the delegate, and a success needs no message.
                                     if (guard) {
                                         guard->reportKeyWrite(text, result);
                                         return;
                                     }
                                     if (weak && !result.ok)
                                         weak->reportApiKeyNotSaved(text, result);
                                 });
    *started = true;
    if (*atOnce)
        return reportKeyWrite(text, **atOnce);
    // No result yet counts as no failure, so closing the window does not wait for the keyring.
    return true;
}

bool SettingsView::reportKeyWrite(const QString& text, const CredentialStore::WriteResult& result) {
    if (result.ok) {
        apiKeyStatus->hide();
        apiKeyStatus->clear();
        return true;
    }
    QString reason =
        result.error.isEmpty() ? QStringLiteral("the keyring refused it") : result.error;
    // An error text may quote the key, so each occurrence is masked: with the key "abc123",
    // "cannot store abc123" reads "cannot store [API_KEY]". An empty key is skipped because
    // replacing an empty string would insert the mask between all characters.
    if (!text.isEmpty())
        reason.replace(text, QStringLiteral("[API_KEY]"));
    apiKeyStatus->setText(
        (text.isEmpty() ? QStringLiteral("Key not removed: ") : QStringLiteral("Key not saved: ")) +
        reason);
    apiKeyStatus->show();
    return false;
}

// The comparison stops a second start or stop of the monitoring when the switch merely catches up
// with the stored state. The icon is updated last, once the new mode is in force.
void SettingsView::autoModeFlipped(bool on) {
    if (on == appDelegate.isAutoModeEnabled())
        return;
    appDelegate.setAutoModeEnabled(on);
    if (on)
        appDelegate.startClipboardMonitoring();
    else
        appDelegate.stopClipboardMonitoring();
    appDelegate.updateStatusIcon();
}

void AppDelegate::showSettingsWindow() {
    // The window deletes itself on closing, so a new one is built the next time; one that is still
    // open is reused with its pending edits intact.
    if (!settingsWindow) {
        settingsWindow = new SettingsView(*this);
        settingsWindow->setAttribute(Qt::WA_DeleteOnClose);
        // The window never outlives the delegate whose settings it edits.
        connect(this, &QObject::destroyed, settingsWindow.data(),
                [window = settingsWindow] { delete window.data(); });
    }
    // A minimized window has to be restored explicitly, and it is then brought to the front like
    // any other.
    if (settingsWindow->isMinimized())
        settingsWindow->showNormal();
    else
        settingsWindow->show();
    settingsWindow->raise();
    settingsWindow->activateWindow();
}

// Stores pending edits without closing the window. The texts precede the key for the same reason
// as in closeEvent(), and a key write may still be going when this returns.
void AppDelegate::flushPendingSettings() const {
    if (settingsWindow) {
        settingsWindow->flushPendingTexts();
        settingsWindow->flushPendingApiKey();
    }
}

void AppDelegate::flushPendingTextSettings() const {
    if (settingsWindow)
        settingsWindow->flushPendingTexts();
}

// Answers for the key alone; pending texts do not count here.
bool AppDelegate::hasPendingSettings() const {
    return settingsWindow && settingsWindow->hasPendingApiKey();
}

// The variant for callers that need the key's write finished or given up within the limit.
void AppDelegate::flushPendingSettingsWithin(std::chrono::milliseconds limit) const {
    if (settingsWindow) {
        settingsWindow->flushPendingTexts();
        settingsWindow->flushPendingApiKeyWithin(limit);
    }
}

void AppDelegate::writeApiKeyAsync(const QString& key, const QString& account,
                                   CredentialStore::WriteCallback done) {
    settings.setApiKeyAsync(key, account, std::move(done));
}

// Tells the user about a failed key write when there is no settings window left to show it. An
// empty entry means a removal, which changes the wording, and a key quoted in the reason is masked
// as in reportKeyWrite().
void AppDelegate::reportApiKeyNotSaved(const QString& entered,
                                       const CredentialStore::WriteResult& result) {
    QString reason =
        result.error.isEmpty() ? QStringLiteral("the keyring gave no reason") : result.error;
    if (!entered.isEmpty())
        reason.replace(entered, QStringLiteral("[API_KEY]"));
    showAlert(QStringLiteral("API Key Not Saved"),
              (entered.isEmpty() ? QStringLiteral("The stored API key was not removed: ")
                                 : QStringLiteral("The API key was not saved: ")) +
                  reason +
                  QStringLiteral("\n\nNuvrel keeps the key only in your desktop keyring "
                                 "(Secret Service) and never writes it to a file."));
}
