#pragma once

#include <QImage>
#include <QWidget>

#include <functional>

class MainQueue;
class QGraphicsOpacityEffect;
class QLabel;

// A small translucent panel with the program's icon and a message of at most
// two lines, laid over a window of the program. It fades in, waits, fades out
// and deletes itself; nothing else keeps it, and a later toast never touches
// an earlier one.
class ToastOverlay : public QWidget {
    Q_OBJECT
    Q_PROPERTY(Stage stage READ stage NOTIFY stageChanged)
public:
    enum class Stage { built, fadingIn, shown, fadingOut, removed };
    Q_ENUM(Stage)

    static constexpr int panelWidth = 300;
    static constexpr int panelHeight = 60;
    static constexpr int bottomMargin = 40;
    static constexpr int iconSize = 24;

    // Builds the panel inside `host`, transparent until start().
    ToastOverlay(QWidget* host, const QString& message, const QImage& icon);

    // Fades in over `fade` seconds, stays `duration` seconds (waiting through
    // `queue`), fades out over `fade` seconds, then deletes itself.
    void start(double fade, double duration, MainQueue& queue);

    Stage stage() const { return currentStage; }
    QString message() const { return fullMessage; }
    double opacity() const;
    QLabel* label() const { return textLabel; }
    QLabel* iconView() const { return iconLabel; }

    // The window a toast appears on: the first of the program's visible,
    // unminimized real windows (normal windows and dialogs, never menus,
    // tooltips, tool windows, the tray icon's embedding widget or a toast),
    // taken in the order their native windows were created, which stays fixed
    // while they live. None: nullptr.
    static QWidget* hostWindow();

    // `message` as shown in a label `width` pixels wide: wrapped at word
    // boundaries into at most two lines, the second elided when more remains.
    static QString fitToTwoLines(const QString& message, const QFont& font, int width);

    // The label's font: 13 (logical pixels), medium weight.
    static QFont messageFont();

Q_SIGNALS:
    void stageChanged(ToastOverlay::Stage stage);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setStage(Stage stage);
    void place();
    void fadeOut(double fade);
    void animateOpacity(double to, double seconds, std::function<void()> done);

    QString fullMessage;
    QLabel* textLabel = nullptr;
    QLabel* iconLabel = nullptr;
    QGraphicsOpacityEffect* opacityEffect = nullptr;
    Stage currentStage = Stage::built;
};
