#include "gui/video/video_view.h"

#include "core/logging.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <cmath>

using kestrove::VideoRenderer;

namespace {

// The software scene graph: the frame is painted straight into the window's backing store, in
// tiles, so that a frame where little changed repaints and sends to the X server only the
// tiles it touches. The root holds the frame for the tiles, set while the item is synced.
class VideoTiles final : public QSGNode {
public:
    explicit VideoTiles(std::shared_ptr<std::atomic<quint64>> presented) : m_presented(std::move(presented)) {}
    QImage image;
    // The next tile drawn completes a new frame on screen.
    bool armed = false;
    void presented()
    {
        if (++*m_presented == 1)
            qCDebug(lcSession) << "first frame on screen";
    }

private:
    std::shared_ptr<std::atomic<quint64>> m_presented;
};

class PaintedVideoTile final : public QSGRenderNode {
public:
    PaintedVideoTile(QQuickWindow *window, const QRectF &target, const QRectF &source)
        : m_window(window), m_target(target), m_source(source)
    {
    }
    // In image pixels.
    const QRectF &source() const { return m_source; }

    void render(const RenderState *state) override
    {
        auto *root = static_cast<VideoTiles *>(parent());
        auto *painter = static_cast<QPainter *>(
            m_window->rendererInterface()->getResource(m_window, QSGRendererInterface::PainterResource));
        if (!painter || root->image.isNull())
            return;
        if (const QRegion *clip = state->clipRegion(); clip && !clip->isEmpty())
            painter->setClipRegion(*clip, Qt::ReplaceClip);
        painter->setTransform(matrix()->toTransform());
        painter->setOpacity(inheritedOpacity());
        // A copy when the image has the target's size; smooth scaling only while they differ
        // (the moment between a resize and the next frame).
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(m_target, root->image, m_source);
        if (std::exchange(root->armed, false))
            root->presented();
    }

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering | OpaqueRendering; }
    QRectF rect() const override { return m_target; }

private:
    QQuickWindow *m_window;
    QRectF m_target; // in item coordinates
    QRectF m_source;
};

// Tiles of about this size in image pixels.
constexpr int tileWidth = 160;
constexpr int tileHeight = 90;

} // namespace

VideoView::VideoView(QQuickItem *parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
}

VideoView::~VideoView()
{
    if (m_renderer)
        m_renderer->setImageSize({});
}

void VideoView::setRenderer(VideoRenderer *renderer)
{
    if (m_renderer == renderer)
        return;
    if (m_renderer) {
        disconnect(m_sizeConnection);
        disconnect(m_imageConnection);
        m_renderer->setImageSize({});
    }
    m_renderer = renderer;
    m_imageSize = {};
    m_image = {};
    if (m_renderer) {
        m_sizeConnection = connect(m_renderer, &VideoRenderer::frameSizeChanged, this, &VideoView::relayout);
        m_imageConnection = connect(m_renderer, &VideoRenderer::imageReady, this, &VideoView::onImageReady);
    }
    relayout();
    update();
    emit rendererChanged();
}

void VideoView::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickItem::geometryChange(newGeometry, oldGeometry);
    relayout();
}

void VideoView::itemChange(ItemChange change, const ItemChangeData &value)
{
    QQuickItem::itemChange(change, value);
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange)
        relayout();
}

// Fits the frame into the item, on whole device pixels so that the image is copied 1:1.
void VideoView::relayout()
{
    const QSizeF frame = m_renderer ? m_renderer->frameSize() : QSizeF();
    const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    QRectF content;
    QSize pixels;
    if (!frame.isEmpty() && width() > 0 && height() > 0) {
        const QSizeF fitted = frame.scaled(size(), Qt::KeepAspectRatio);
        pixels = QSize(qMax(1, int(std::lround(fitted.width() * dpr))), qMax(1, int(std::lround(fitted.height() * dpr))));
        const QSizeF logical(pixels.width() / dpr, pixels.height() / dpr);
        const qreal x = std::floor((width() - logical.width()) / 2 * dpr) / dpr;
        const qreal y = std::floor((height() - logical.height()) / 2 * dpr) / dpr;
        content = QRectF(QPointF(x, y), logical);
    }
    if (pixels != m_imageSize && m_renderer) {
        m_imageSize = pixels;
        m_renderer->setImageSize(pixels);
    }
    if (content != m_contentRect) {
        m_contentRect = content;
        update();
        emit contentRectChanged();
    }
}

void VideoView::onImageReady()
{
    if (!m_renderer)
        return;
    QRegion changed;
    QImage image = m_renderer->takeImage(&changed);
    if (image.isNull())
        return;
    // A frame of another size replaces the tiles, which then repaint whole.
    m_changed = image.size() == m_image.size() ? m_changed + changed : QRegion(image.rect());
    m_image = std::move(image);
    m_imageChanged = true;
    update();
}

QSGNode *VideoView::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    if (m_image.isNull() || m_contentRect.isEmpty()) {
        delete old;
        m_changed = QRegion();
        return nullptr;
    }
    const bool fresh = std::exchange(m_imageChanged, false);
    if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software)
        return updateTiles(old, fresh);
    m_changed = QRegion();
    auto *node = static_cast<QSGImageNode *>(old);
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
    }
    if (fresh || !node->texture()) {
        node->setTexture(window()->createTextureFromImage(m_image));
        if (++*m_presented == 1)
            qCDebug(lcSession) << "first frame on screen";
    }
    node->setRect(m_contentRect);
    return node;
}

// A root with the tiles in a grid over the image. A new layout (size, place, image size)
// repaints every tile; a new frame only those it changed.
QSGNode *VideoView::updateTiles(QSGNode *old, bool fresh)
{
    const QSize imageSize = m_image.size();
    auto *root = static_cast<VideoTiles *>(old);
    QRegion changed = std::exchange(m_changed, QRegion());
    if (!root || m_tiledFor != std::make_pair(m_contentRect, imageSize)) {
        delete root;
        root = new VideoTiles(m_presented);
        const double sx = m_contentRect.width() / imageSize.width();
        const double sy = m_contentRect.height() / imageSize.height();
        for (int y = 0; y < imageSize.height(); y += tileHeight) {
            for (int x = 0; x < imageSize.width(); x += tileWidth) {
                const QRectF source(QRect(x, y, tileWidth, tileHeight) & QRect(QPoint(), imageSize));
                root->appendChildNode(new PaintedVideoTile(window(),
                    QRectF(m_contentRect.x() + source.x() * sx, m_contentRect.y() + source.y() * sy,
                        source.width() * sx, source.height() * sy),
                    source));
            }
        }
        m_tiledFor = {m_contentRect, imageSize};
        changed = QRegion(QRect(QPoint(), imageSize));
    }
    root->image = m_image;
    bool drawn = false;
    for (QSGNode *n = root->firstChild(); n; n = n->nextSibling()) {
        auto *tile = static_cast<PaintedVideoTile *>(n);
        if (changed.intersects(tile->source().toAlignedRect())) {
            tile->markDirty(QSGNode::DirtyMaterial);
            drawn = true;
        }
    }
    // A frame that changed nothing is on screen already.
    if (fresh && drawn)
        root->armed = true;
    else if (fresh)
        root->presented();
    return root;
}
