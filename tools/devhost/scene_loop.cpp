/*
 * Renders a scene through a caller's callback and encodes it in one blocking call, with a
 * throwaway GStreamer pipeline from appsrc through the encoder to appsink. Raw frames go in first,
 * end of stream follows, and only then are the encoded buffers pulled out and kept with the caps
 * of the first one. The pipeline is gone before the loop is returned, so the result is just a list
 * of referenced buffers. A run that loses a frame or does not open with a keyframe yields null
 * instead of a shorter loop.
 */
#include "scene_loop.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <libyuv.h>

SceneLoop::~SceneLoop()
{
    // Gives back the one reference that encode() took for each kept frame.
    for (GstBuffer *b : m_frames)
        gst_buffer_unref(b);
}

std::unique_ptr<SceneLoop> SceneLoop::encode(const QString &codec, int width, int height, int fps, int bitrateKbps,
    int count, const std::function<QImage(int)> &frame, QString *error)
{
    // The two encoders count bitrate differently: 4000 kbit/s stays 4000 for x264enc and becomes
    // 4000000 for vp8enc.
    const bool h264 = codec == u"h264";
    // As a live host encodes, but with keyframes only where the loop starts.
    const QString encoder = h264
        ? QStringLiteral("x264enc tune=zerolatency speed-preset=ultrafast bitrate=%1 key-int-max=%2 threads=2 "
                         "! video/x-h264,profile=constrained-baseline,stream-format=byte-stream,alignment=au")
              .arg(bitrateKbps)
              .arg(1 << 30)
        : QStringLiteral("vp8enc deadline=1 cpu-used=8 threads=2 target-bitrate=%1 keyframe-mode=disabled "
                         "error-resilient=partitions")
              .arg(qint64(bitrateKbps) * 1000);
    const QString description = QStringLiteral(
        "appsrc name=src format=time caps=video/x-raw,format=I420,width=%1,height=%2,framerate=%3/1,"
        "colorimetry=bt601,interlace-mode=progressive ! %4 ! appsink name=sink sync=false")
                                    .arg(width)
                                    .arg(height)
                                    .arg(fps)
                                    .arg(encoder);
    GError *parseError = nullptr;
    GstElement *pipeline = gst_parse_launch(description.toUtf8().constData(), &parseError);
    if (!pipeline || parseError) {
        *error = QStringLiteral("cannot build the loop's encoder: %1")
                     .arg(QString::fromUtf8(parseError ? parseError->message : "unknown error"));
        if (parseError)
            g_error_free(parseError);
        if (pipeline)
            gst_object_unref(pipeline);
        return nullptr;
    }
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    std::unique_ptr<SceneLoop> loop(new SceneLoop);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstVideoInfo info;
    gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, guint(width), guint(height));
    // Whole nanoseconds, rounded down: 30 fps gives 33333333.
    const GstClockTime duration = GST_SECOND / guint64(fps);
    for (int i = 0; i < count; ++i) {
        const QImage image = frame(i);
        GstBuffer *buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
        GstVideoFrame out;
        // A frame of the wrong size or format is skipped here, not reported. The count check at
        // the end then turns the gap into an error.
        if (image.size() != QSize(width, height) || image.format() != QImage::Format_RGB32
            || !gst_video_frame_map(&out, &info, buffer, GST_MAP_WRITE)) {
            gst_buffer_unref(buffer);
            continue;
        }
        libyuv::ARGBToI420(image.constBits(), int(image.bytesPerLine()),
            static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(&out, 0),
            static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(&out, 1),
            static_cast<uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, 2)), GST_VIDEO_FRAME_PLANE_STRIDE(&out, 2),
            width, height);
        gst_video_frame_unmap(&out);
        GST_BUFFER_PTS(buffer) = GstClockTime(i) * duration;
        GST_BUFFER_DURATION(buffer) = duration;
        // The push takes over the buffer. appsrc does not block by default, so pushing does not
        // wait for the encoder.
        gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    // Flushes the encoder and makes the pull below return null after the last frame, which ends
    // that loop.
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        if (loop->m_caps.isEmpty()) {
            gchar *text = gst_caps_to_string(gst_sample_get_caps(sample));
            loop->m_caps = text;
            g_free(text);
        }
        // The sample owns its buffer, so the frame needs a reference of its own to outlive the
        // unref below.
        loop->m_frames.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
        gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    // A loop must hold a frame for each index and start on a buffer without the delta flag, or a
    // viewer could not decode it from its start.
    if (loop->m_frames.size() != size_t(count) || GST_BUFFER_FLAG_IS_SET(loop->m_frames.front(), GST_BUFFER_FLAG_DELTA_UNIT)) {
        *error = QStringLiteral("the loop's encoder made %1 frames of %2, or no keyframe first")
                     .arg(loop->m_frames.size())
                     .arg(count);
        return nullptr;
    }
    return loop;
}
