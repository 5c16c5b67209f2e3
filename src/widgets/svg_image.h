#pragma once

#include <QImage>
#include <QString>

#include <optional>

namespace nuvrel {

// Rasterises an SVG document into an image of `width` by `height` points.
// The image carries `devicePixelRatio` (by default the highest of the
// screens, 1 without a GUI application), so its pixel size is the point size
// times that ratio and the glyph stays sharp on HiDPI screens:
// image.deviceIndependentSize() is always width by height.
// None when the text cannot be encoded as UTF-8 without loss, the bytes are
// not a readable SVG document, or the size is empty. The last few drawings
// are kept, and a drawing made at build time for the same text and pixel size
// (see prerenderedImageName) is read instead of drawn.
std::optional<QImage> renderSVGImage(const QString& svg, double width, double height);
std::optional<QImage> renderSVGImage(const QString& svg, double width, double height,
                                     double devicePixelRatio);

// The resource name (under ":/prerendered/") of the image drawn at build time
// for these UTF-8 bytes at this pixel size: its ARGB32 premultiplied pixels,
// row after row, as the drawing at run time would make them.
QString prerenderedImageName(const QByteArray& svgBytes, const QSize& pixels);

// An image drawn at build time and kept as its raw pixels (see above); none
// when there is no such file or its size does not match.
std::optional<QImage> readDrawnImage(const QString& path, const QSize& pixels);

// The device pixel ratio images for the tray and the overlay are drawn at.
double imageDevicePixelRatio();

} // namespace nuvrel
