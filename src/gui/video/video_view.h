#pragma once

#include "streaming/webrtc/webrtc.h"

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QRegion>
#include <atomic>
#include <memory>

// Shows a renderer's frames fitted into the item (aspect kept, centred, letter-boxed). The
// renderer hands over RGB images already scaled to the device pixels shown, so drawing a
// frame is a copy; the item redraws only when a new frame arrives, and only the parts of it
// that the frame changed.
class VideoView : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(kestrove::VideoRenderer *renderer READ renderer WRITE setRenderer NOTIFY rendererChanged)
    Q_PROPERTY(QRectF contentRect READ contentRect NOTIFY contentRectChanged)

public:
    explicit VideoView(QQuickItem *parent = nullptr);
    ~VideoView() override;

    kestrove::VideoRenderer *renderer() const { return m_renderer; }
    void setRenderer(kestrove::VideoRenderer *renderer);
    QRectF contentRect() const { return m_contentRect; }
    // Frames that reached the screen.
    quint64 framesPresented() const { return m_presented->load(); }

signals:
    void rendererChanged();
    void contentRectChanged();

protected:
    QSGNode *updatePaintNode(QSGNode *old, UpdatePaintNodeData *) override;
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;
    void itemChange(ItemChange change, const ItemChangeData &value) override;

private:
    void relayout();
    void onImageReady();
    QSGNode *updateTiles(QSGNode *old, bool fresh);

    QPointer<kestrove::VideoRenderer> m_renderer;
    QMetaObject::Connection m_sizeConnection;
    QMetaObject::Connection m_imageConnection;
    QRectF m_contentRect;
    QSize m_imageSize;
    QImage m_image;
    bool m_imageChanged = false;
    QRegion m_changed; // of m_image, not yet repainted
    std::pair<QRectF, QSize> m_tiledFor;
    std::shared_ptr<std::atomic<quint64>> m_presented = std::make_shared<std::atomic<quint64>>(0);
};
