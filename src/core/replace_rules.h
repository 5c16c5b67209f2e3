#pragma once

#include <QString>

namespace nuvrel {

// Whether a window's WM_CLASS (instance and class, space-separated) names a
// terminal. A terminal turns Ctrl+C into SIGINT for the program running in
// it, so it is never sent one: its selection is read from PRIMARY, and the
// answer is pasted with Ctrl+Shift+V.
bool isTerminalWindowClass(const QString& windowClass);

} // namespace nuvrel
