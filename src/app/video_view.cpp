/*
 * Shows a renderer's frames in a Qt Quick item. relayout fits the frame into the item and tells
 * the renderer which pixel size to produce. When an image is ready, onImageReady stores it and
 * asks for an update, and updatePaintNode passes it to the scene graph: as a painted node under
 * the software backend, as a texture otherwise. updatePaintNode may run on the render thread, but
 * Qt blocks the GUI thread meanwhile, so the members need no lock.
 */
#include "video_view.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <cmath>

using kestrove::VideoRenderer;

namespace {

// The software scene graph: the frame is painted straight into the window's backing store.
class PaintedVideoNode final : public QSGRenderNode {
public:
    PaintedVideoNode(QQuickWindow *window, std::shared_ptr<std::atomic<quint64>> presented)
        : m_window(window)
        , m_presented(std::move(presented))
    {
    }

    void set(const QImage &image, const QRectF &target, bool fresh)
    {
        m_image = image;
        m_target = target;
        // A new image stays marked until it is drawn, even if set runs again without one before
        // the next render.
        m_fresh = m_fresh || fresh;
    }

    void render(const RenderState *state) override
    {
        auto *painter = static_cast<QPainter *>(
            m_window->rendererInterface()->getResource(m_window, QSGRendererInterface::PainterResource));
        if (!painter || m_image.isNull())
            return;
        if (const QRegion *clip = state->clipRegion(); clip && !clip->isEmpty())
            painter->setClipRegion(*clip, Qt::ReplaceClip);
        // Qt Quick leaves the painter's transform and opacity to a render node, so both are taken
        // from the node's inherited state.
        painter->setTransform(matrix()->toTransform());
        painter->setOpacity(inheritedOpacity());
        // A copy when the image has the target's size; smooth scaling only while they differ
        // (the moment between a resize and the next frame).
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        painter->drawImage(m_target, m_image);
        // Repaints of the same image are not counted again.
        if (std::exchange(m_fresh, false))
            ++*m_presented;
    }

    StateFlags changedStates() const override { return {}; }
    RenderingFlags flags() const override { return BoundedRectRendering | OpaqueRendering; }
    QRectF rect() const override { return m_target; }

private:
    QQuickWindow *m_window;
    std::shared_ptr<std::atomic<quint64>> m_presented;
    QImage m_image;
    QRectF m_target;
    bool m_fresh = false;
};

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
    // Forgetting the old size makes relayout send the size to the new renderer even if the layout
    // comes out the same.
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
    // A new pixel ratio or window can change the pixel size while the item's logical geometry
    // stays as it was, so geometryChange would not catch it.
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
        // Example: a 1920x1080 frame in a 1000x700 item at ratio 2 fits as 1000x562.5, which is
        // 2000x1125 pixels. The top margin of 68.75 is 137.5 pixels, floored to 137, so y becomes
        // 68.5 and the image starts on a whole pixel.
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
    // A null image leaves the last one on screen.
    QImage image = m_renderer->takeImage();
    if (image.isNull())
        return;
    m_image = std::move(image);
    m_imageChanged = true;
    update();
}

QSGNode *VideoView::updatePaintNode(QSGNode *old, UpdatePaintNodeData *)
{
    if (m_image.isNull() || m_contentRect.isEmpty()) {
        // Qt Quick leaves deleting the old node to this function when it returns another or none.
        delete old;
        return nullptr;
    }
    const bool fresh = std::exchange(m_imageChanged, false);
    // The graphics API stays fixed once the scene graph is up, so the old node has the type this
    // same branch created.
    if (window()->rendererInterface()->graphicsApi() == QSGRendererInterface::Software) {
        auto *node = static_cast<PaintedVideoNode *>(old);
        if (!node)
            node = new PaintedVideoNode(window(), m_presented);
        node->set(m_image, m_contentRect, fresh);
        node->markDirty(QSGNode::DirtyMaterial);
        return node;
    }
    auto *node = static_cast<QSGImageNode *>(old);
    if (!node) {
        node = window()->createImageNode();
        // The node deletes its former texture when it gets a new one, and the last one with
        // itself.
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
    }
    // A move or resize alone only changes the rectangle below. A newly made node has no texture
    // and gets the stored image, even one shown before.
    if (fresh || !node->texture()) {
        node->setTexture(window()->createTextureFromImage(m_image));
        ++*m_presented;
    }
    node->setRect(m_contentRect);
    return node;
}
