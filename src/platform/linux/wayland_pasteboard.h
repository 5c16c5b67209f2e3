#pragma once

#include "desktop/pasteboard.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// The Wayland clipboard through the compositor's data-control protocol
// (ext_data_control_manager_v1, else zwlr_data_control_manager_v1), on a
// connection of its own beside Qt's. Unlike the core protocol's data device,
// it sees and sets the selection whatever window has focus, also none.
//
// Change notices come from the compositor's selection events; this
// program's own writes are counted once, when made. Text is read through a
// pipe, within a size cap and a time limit; the wait runs the event loop
// (without user input), so nothing freezes while a slow owner writes.
class WaylandPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    enum class Selection { clipboard, primary };

    struct Limits {
        // As large as an answer may be.
        qint64 maxBytes = 8 * 1024 * 1024;
        // As long as Qt waits for an X11 owner.
        int timeoutMs = 5000;
    };

    // None, with the reason in `whyNot`, when no display can be reached or
    // it offers neither protocol. `displayName` empty: WAYLAND_DISPLAY.
    static std::unique_ptr<WaylandPasteboard> connectTo(const QByteArray& displayName,
                                                        QString* whyNot);
    ~WaylandPasteboard() override;

    // The protocol in use and its version, for the log.
    QString protocolName() const;
    uint protocolVersion() const;
    void setLimits(Limits limits);

    qint64 changeCount() const override;
    std::optional<QString> string() const override;
    bool offersString() const override;
    bool isMarkedSecret() const override;
    bool holdsWrite(const QString& written) const override;
    void clearContents() override;
    void setString(const QString& text) override;
    // Every format the owner offers, read side by side within the
    // snapshot's limits while the event loop runs.
    void takeSnapshot(SnapshotCallback done) override;
    // Offers each format as it was, byte for byte.
    void setSnapshot(const ClipboardSnapshot& snapshot) override;

    // The PRIMARY selection (what is selected), through the same
    // connection; only with a protocol version that carries it.
    bool hasPrimarySelection() const;
    Pasteboard& primarySelection();

    struct Connection;

Q_SIGNALS:
    // Another program changed the selection.
    void changed(WaylandPasteboard::Selection selection);

private:
    explicit WaylandPasteboard(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Pasteboard> primary;
};
