#pragma once

#include <QString>

#include <functional>

// The program's log: plain lines on standard output, one per event.
namespace nuvrel {

// Lines longer than `maxLogLineLength` are cut (see cutText), so a hostile
// answer cannot flood the log with one event.
void logLine(const QString& line);
inline constexpr int maxLogLineLength = 4000;

// Tests install a sink to read the lines back; the line still reaches
// standard output. Pass an empty function to remove it.
void setLogSink(std::function<void(const QString&)> sink);

// The first `count` user-perceived characters (grapheme clusters) of `text`,
// never cutting one in half.
QString graphemePrefix(const QString& text, int count);
int graphemeCount(const QString& text);

// `text` itself when it has at most `max` UTF-16 units, else its beginning
// and "…", `max` units in all. Units rather than user-perceived characters,
// since one character may carry any number of combining marks; a surrogate
// pair is never split.
QString cutText(const QString& text, int max);

// Line breaks shown as "⏎" (a CR LF pair as one), so an excerpt of copied
// text stays one log line.
QString oneLine(const QString& text);

} // namespace nuvrel
