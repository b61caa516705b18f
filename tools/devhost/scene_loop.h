#pragma once

// A short scene encoded once at start, for sending in a loop: a 2-core machine can then send
// 2160p30 and still measure the viewer rather than the encoder. The first frame is the only
// keyframe. Frame i is meant to be sent at the CLOCK_MONOTONIC times t with
// t mod period == i * interval, so a capture stamp painted into it as i * interval is the
// send time modulo the period (a reader of the stamps needs only the period).

#include <QByteArray>
#include <QImage>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

typedef struct _GstBuffer GstBuffer;

class SceneLoop {
public:
    ~SceneLoop();
    SceneLoop(const SceneLoop &) = delete;
    SceneLoop &operator=(const SceneLoop &) = delete;

    // Encodes `count` frames of `frame(i)` (RGB32, width × height) as `codec` ("vp8" or
    // "h264"); null with `error` set when it cannot.
    static std::unique_ptr<SceneLoop> encode(const QString &codec, int width, int height, int fps,
        int bitrateKbps, int count, const std::function<QImage(int)> &frame, QString *error);

    int size() const { return int(m_frames.size()); }
    GstBuffer *frame(int i) const { return m_frames[size_t(i)]; }
    // The encoded stream's caps, for an appsrc.
    const QByteArray &caps() const { return m_caps; }

    static qint64 intervalUs(int fps) { return 1000000 / fps; }

private:
    SceneLoop() = default;
    std::vector<GstBuffer *> m_frames;
    QByteArray m_caps;
};
