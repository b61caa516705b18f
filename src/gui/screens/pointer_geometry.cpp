#include "gui/screens/pointer_geometry.h"

#include <algorithm>
#include <cmath>

namespace kestrove {

QRectF videoRect(QSizeF frame, QSizeF area, double pixelScale)
{
    const double aw = area.width(), ah = area.height();
    if (!(frame.width() > 0 && frame.height() > 0))
        return QRectF(0, 0, aw, ah);
    if (pixelScale > 0) {
        const double w = frame.width() * pixelScale, h = frame.height() * pixelScale;
        // Whole logical pixels, so that a video pixel lands on a device pixel.
        return QRectF(std::max(0.0, std::floor((aw - w) / 2)), std::max(0.0, std::floor((ah - h) / 2)), w, h);
    }
    const double r = frame.width() / frame.height();
    if (r > aw / ah)
        return QRectF(0, (ah - aw / r) / 2, aw, aw / r);
    return QRectF((aw - ah * r) / 2, 0, ah * r, ah);
}

std::optional<QPointF> toFrac(QPointF p, QSizeF frame, QSizeF area, double pixelScale)
{
    const QRectF r = videoRect(frame, area, pixelScale);
    const double x = (p.x() - r.x()) / r.width();
    const double y = (p.y() - r.y()) / r.height();
    // NaN (a zero-size area) fails every comparison below, so test for inclusion.
    if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1))
        return std::nullopt;
    return QPointF(x, y);
}

} // namespace kestrove
