#pragma once

// The host's synthetic desktop: what the viewers' input did to it, drawn into video frames.
//
// Layout, as fractions of the frame (colours are sRGB and flat, so tests can check pixels):
//   top band      y < 0.06             (230, 120, 30) orange, nothing drawn on it
//   desktop       0.06 <= y < 0.90     (30, 90, 140) blue; the region x >= 0.60, 0.12 <= y < 0.85
//                                      stays plain blue unless the pointer or a click mark is there
//   info window   0.05 <= x < 0.55, 0.12 <= y < 0.80: (235, 235, 235) panel listing the input state
//   taskbar       y >= 0.90            (40, 40, 40) with the clock (white text, right) and a
//                                      (40, 220, 90) green square that slides left to right
//                                      once every 3 s (x within 0.02 .. 0.60) so frames visibly move
//   pointer       a (255, 0, 255) magenta ring of radii 6..12 px around the last "move"
//                 position; its centre dot is red while the left button is down, green while
//                 the right one is, white otherwise; each "down" leaves a yellow ring behind.
// A viewer that has not been admitted yet gets lockFrame() instead: all (60, 30, 80) purple
// with the text "Waiting for access…".

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

class Desktop {
public:
    static constexpr QRgb topBandColor = qRgb(230, 120, 30);
    static constexpr QRgb backgroundColor = qRgb(30, 90, 140);
    static constexpr QRgb windowColor = qRgb(235, 235, 235);
    static constexpr QRgb taskbarColor = qRgb(40, 40, 40);
    static constexpr QRgb sliderColor = qRgb(40, 220, 90);
    static constexpr QRgb pointerColor = qRgb(255, 0, 255);
    static constexpr QRgb lockColor = qRgb(60, 30, 80);

    Desktop(QSize size, QString hostId, bool movingWindow = false, bool stamp = false);

    // Applies one input message ({"t": ...}); false when it is not a valid one.
    bool apply(const nlohmann::ordered_json &message, const QString &fromViewer);

    QImage render(qint64 msSinceStart) const;

    // The capture-time stamp: a row of square blocks from the top-left corner, each block
    // stampBlock(height) pixels: one white, then 40 bits of CLOCK_MONOTONIC microseconds
    // (modulo 2^40, most significant first) and their 8-bit check (the XOR of the 5 bytes),
    // white for 1 and black for 0, then one black.
    static constexpr int stampBits = 48;
    static int stampBlock(int frameHeight) { return qMax(8, frameHeight / 45); }
    static void drawStamp(QImage *image, quint64 monotonicUs);
    static quint8 stampCheck(quint64 value40);
    const QImage &lockFrame() const { return m_lockFrame; }
    QSize size() const { return m_size; }
    // Every pixel above the taskbar changes every frame, as when a video plays full screen: a
    // detailed picture pans under the desktop's other parts.
    void setFullMotion(bool on);

private:
    QSize m_size;
    QString m_hostId;
    bool m_movingWindow = false;
    bool m_stamp = false;
    QImage m_lockFrame;
    QImage m_motionPicture; // twice the frame's size; null when the scene is still
    // Painted anew each frame; a fresh 8 MB image per 1080p frame cost a fifth of a core in
    // page faults alone.
    mutable QImage m_canvas;
    QPointF m_pointer{0.5, 0.5};
    bool m_pointerSeen = false;
    bool m_left = false;
    bool m_right = false;
    QList<QPointF> m_clicks;
    QString m_typed;
    QString m_lastKey;
    QString m_lastCombo;
    int m_scrollCount = 0;
    int m_scrollTotal = 0;
    int m_inputCount = 0;
    QString m_lastViewer;
};
