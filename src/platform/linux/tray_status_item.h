#pragma once

#include "desktop/status_item.h"

#include <QAbstractNativeEventFilter>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;

// The tray icon (StatusNotifierItem, or the XEmbed tray) and its menu.
//
// The icon is composed from the image, the template flag, the tint and the
// alpha: a template image keeps only its shape and is drawn in the tint when
// one is set, else in the foreground colour an XEmbed tray asks for
// (_NET_SYSTEM_TRAY_COLORS), else as a light shape in a dark rim, which reads
// on dark and light panels alike. A tint leaves a non-template (coloured)
// image alone, as a menu-bar button does; alpha fades the result.
//
// While the template image shows untinted and unfaded, and the icon theme has
// the template icon name, StatusNotifierItem hosts are also given that name,
// so panels that recolour symbolic icons draw it in their own text colour.
//
// One QMenu is installed for the life of the icon and brought up to date on
// every setMenu: StatusNotifierItem hosts keep showing the first menu they
// were given. A chosen item reaches the action handler from the event loop, after
// the menu has closed, so the handler may rebuild the menu.
class TrayStatusItem : public QObject, public StatusItem, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit TrayStatusItem(QObject* parent = nullptr);
    ~TrayStatusItem() override;

    // How long after the first icon the icon theme is looked up for its
    // name. Reading the theme's index costs about as much as the rest of a
    // start together; on two cores it slowed the docking it followed.
    static constexpr int themeLookupDelayMs = 1000;

    void install() override;
    bool hasButton() const override;
    void setImage(const QImage& image, bool isTemplate) override;
    void setContentTintColor(std::optional<QColor> tint) override;
    void setTemplateIconName(const QString& name) override;
    double alphaValue() const override;
    void setAlphaValue(double alpha) override;
    void setMenu(const Menu& menu) override;
    bool hasMenu() const override;
    const Menu& menu() const override;
    void setItemTitle(int index, const QString& title) override;
    void setActionHandler(ActionHandler handler) override;

    // What the tray shows, and the installed menu.
    QImage composedImage() const { return composed; }
    QMenu* qmenu() const { return menuWidget.get(); }
    QSystemTrayIcon* trayIcon() const { return tray; }
    // How often to look for a tray while there is none.
    void setTrayPollInterval(int milliseconds) { trayPoll.setInterval(milliseconds); }

    // The text a menu shows for a plain title.
    static QString menuText(const QString& title);

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    std::optional<QColor> trayForeground();
    void compose();
    QIcon trayIconFor(const QImage& picture);
    void showIfReady();
    void lookForTray();
    // Makes `item`'s action in `target`, before `before` (last when null).
    // `top` is the action of the top-level item it lies in (null for a
    // top-level item), `below` its place under that one.
    QAction* addItem(QMenu* target, QAction* before, const MenuItem& item, QAction* top,
                     const std::vector<int>& below);
    const MenuItem* itemAt(const std::vector<int>& path) const;
    void chosen(const QAction* top, const std::vector<int>& below);

    QSystemTrayIcon* tray = nullptr;
    std::unique_ptr<QMenu> menuWidget;
    std::vector<QPointer<QMenu>> submenus;
    std::vector<QAction*> topActions;
    QTimer trayPoll;

    bool installed = false;
    QImage image;
    bool isTemplate = false;
    std::optional<QColor> tint;
    QString templateIconName;
    std::optional<bool> nameInTheme; // unknown until looked up
    bool nameCheckPending = false;
    quint32 watchedTray = 0;     // the XEmbed tray whose colours are followed
    quint32 trayColoursAtom = 0; // _NET_SYSTEM_TRAY_COLORS
    bool filtering = false;
    double alpha = 1.0;
    QImage composed;

    Menu model;
    bool menuSet = false;
    ActionHandler handler;
};
