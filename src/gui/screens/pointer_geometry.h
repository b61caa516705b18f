#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

namespace kestrove {

// Where the video is drawn in an area: fitted (`pixelScale` 0) or at `pixelScale` logical
// pixels per video pixel, centred, and placed at the top-left when larger than the area.
QRectF videoRect(QSizeF frame, QSizeF area, double pixelScale = 0);
// A point of the area as a fraction of the video's width and height; nothing outside it.
std::optional<QPointF> toFrac(QPointF position, QSizeF frame, QSizeF area, double pixelScale = 0);

} // namespace kestrove
