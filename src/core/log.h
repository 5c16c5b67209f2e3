#pragma once

#include <QString>

#include <functional>

// The program's log: plain lines on standard output, one per event.
namespace nuvrel {

void logLine(const QString& line);

// Tests install a sink to read the lines back; the line still reaches
// standard output. Pass an empty function to remove it.
void setLogSink(std::function<void(const QString&)> sink);

// The first `count` user-perceived characters (grapheme clusters) of `text`,
// never cutting one in half.
QString graphemePrefix(const QString& text, int count);
int graphemeCount(const QString& text);

} // namespace nuvrel
