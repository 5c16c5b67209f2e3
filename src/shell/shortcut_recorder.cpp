/*
 * Keeps a reference to the registry, which must outlive the widget.
 */
#include "shell/shortcut_recorder.h"

ShortcutRecorder::ShortcutRecorder(ShortcutRegistry& r, const QString& n, QWidget* parent)
    : QWidget(parent), registry(r), name(n) {}
