#pragma once

#include <QRect>
#include <QWidget>

namespace nuvrel {

// Frames are given in points with the origin at the lower left of the parent;
// Qt places children from the upper left. The one place that converts.
inline QRect frameFromBottomLeft(double x, double y, double width, double height,
                                 double parentHeight) {
    return QRect(qRound(x), qRound(parentHeight - y - height), qRound(width), qRound(height));
}

inline void placeAt(QWidget* child, double x, double y, double width, double height,
                    double parentHeight) {
    child->setGeometry(frameFromBottomLeft(x, y, width, height, parentHeight));
}

} // namespace nuvrel
