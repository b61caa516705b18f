// The depayloader's keyframe requests as they leave for the session: as a PLI where the host
// takes one, as a FIR otherwise, each FIR numbered anew (a sender ignores a FIR whose number it
// has seen), never more often than the rules allow, and again when none came.

#include "streaming/video/keyframe_requests.h"

#include <QtTest>
#include <gst/rtp/rtp.h>
#include <gst/video/video.h>

using namespace kestrove::gst;

namespace {

struct Request {
    bool allHeaders; // FIR, else PLI
    guint count;
};

// depayloader ← upstream: what the depayloader's requests become on their way upstream.
struct Rig {
    GstElement *upstream = gst_element_factory_make("identity", nullptr);
    GstElement *depay;
    // Whole pictures, as the parser in a session takes them.
    GstElement *parse = gst_element_factory_make("capsfilter", nullptr);
    GstElement *sinkElement = gst_element_factory_make("fakesink", nullptr);
    std::shared_ptr<ReceiveRepair> repair = std::make_shared<ReceiveRepair>();
    QList<Request> seen;
    guint16 seq = 0;

    explicit Rig(const char *feedback, const char *encoding = "VP8", const char *format = "byte-stream")
        : depay(gst_element_factory_make(encoding == QByteArray("H264") ? "rtph264depay" : "rtpvp8depay", nullptr))
    {
        g_object_set(depay, "request-keyframe", TRUE, "wait-for-keyframe", TRUE, nullptr);
        gst_object_ref_sink(upstream);
        gst_object_ref_sink(depay);
        GstPad *src = gst_element_get_static_pad(upstream, "src");
        GstPad *sink = gst_element_get_static_pad(depay, "sink");
        gst_pad_link(src, sink);
        gst_object_ref_sink(parse);
        gst_object_ref_sink(sinkElement);
        if (encoding == QByteArray("H264")) {
            GstCaps *whole = gst_caps_from_string(
                QByteArray("video/x-h264,alignment=au,stream-format=").append(format).constData());
            g_object_set(parse, "caps", whole, nullptr);
            gst_caps_unref(whole);
            gst_element_link_many(depay, parse, sinkElement, nullptr);
            gst_element_set_state(sinkElement, GST_STATE_PAUSED);
            gst_element_set_state(parse, GST_STATE_PAUSED);
        }
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstream, this, nullptr);
        watchKeyframes(depay, repair);
        gst_element_set_state(depay, GST_STATE_PAUSED);
        gst_element_set_state(upstream, GST_STATE_PAUSED);
        GstCaps *caps = gst_caps_from_string(
            QByteArray("application/x-rtp,media=video,payload=96,clock-rate=90000,encoding-name=")
                .append(encoding)
                .append(',')
                .append(feedback));
        // The caps the depayloader's sink holds, as the session sets them.
        gst_pad_send_event(sink, gst_event_new_stream_start("s"));
        gst_pad_send_event(sink, gst_event_new_caps(caps));
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        gst_pad_send_event(sink, gst_event_new_segment(&segment));
        gst_caps_unref(caps);
        gst_object_unref(src);
        gst_object_unref(sink);
        repair->liveness->lastPacketUs = g_get_monotonic_time();
    }
    ~Rig()
    {
        for (GstElement *e : {sinkElement, parse, depay, upstream})
            gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(sinkElement);
        gst_object_unref(parse);
        gst_object_unref(depay);
        gst_object_unref(upstream);
    }

    // The depayloader asks, as it does after a packet it had to drop.
    void ask()
    {
        GstPad *src = gst_element_get_static_pad(depay, "src");
        gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(src);
    }

    // One H.264 packet: a whole picture that is not a keyframe; `discont` after a lost packet.
    void h264Packet(bool discont)
    {
        const guint8 slice[] = {0x41, 0x9a, 0x02, 0x04};
        GstBuffer *buffer = gst_rtp_buffer_new_allocate(sizeof slice, 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
        gst_rtp_buffer_set_payload_type(&rtp, 96);
        gst_rtp_buffer_set_seq(&rtp, ++seq);
        gst_rtp_buffer_set_timestamp(&rtp, seq * 3000u);
        gst_rtp_buffer_set_marker(&rtp, TRUE);
        memcpy(gst_rtp_buffer_get_payload(&rtp), slice, sizeof slice);
        gst_rtp_buffer_unmap(&rtp);
        GST_BUFFER_PTS(buffer) = seq * 33 * GST_MSECOND;
        if (discont)
            GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        GstPad *sink = gst_element_get_static_pad(depay, "sink");
        gst_pad_chain(sink, buffer);
        gst_object_unref(sink);
    }

    static GstPadProbeReturn onUpstream(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event && gst_video_event_is_force_key_unit(event)) {
            gboolean all = FALSE;
            guint count = 0;
            gst_video_event_parse_upstream_force_key_unit(event, nullptr, &all, &count);
            static_cast<Rig *>(data)->seen.append({bool(all), count});
        }
        return GST_PAD_PROBE_OK;
    }
};

} // namespace

class TestKeyframeRequests : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { gst_init(nullptr, nullptr); }

    void requests_data()
    {
        QTest::addColumn<QByteArray>("feedback");
        QTest::addColumn<bool>("fir");
        QTest::newRow("host takes PLI") << QByteArray("rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true") << false;
        QTest::newRow("host takes FIR only") << QByteArray("rtcp-fb-ccm-fir=(boolean)true") << true;
    }

    void requests()
    {
        QFETCH(QByteArray, feedback);
        QFETCH(bool, fir);
        Rig rig(feedback.constData());
        rig.ask();
        rig.ask(); // before the first was answered: held back
        QCOMPARE(rig.seen.size(), 1);
        rig.repair->keyframes.keyframeArrived();
        rig.ask();
        rig.repair->keyframes.keyframeArrived();
        rig.ask();
        QCOMPARE(rig.seen.size(), 3);
        for (int i = 0; i < rig.seen.size(); ++i) {
            QCOMPARE(rig.seen[i].allHeaders, fir);
            QCOMPARE(rig.seen[i].count, guint(i + 1)); // each request a number of its own
        }
        QCOMPARE(rig.repair->keyframes.held.load(), quint64(1));
    }

    // Two ways an H.264 picture waits for a keyframe: a packet went missing (the depayloader asks
    // once, then waits in silence), or the parameter sets never came (in avc form it asks with
    // every packet). Either way one request goes out, and if no keyframe comes (the request held
    // back, lost, or answered by a keyframe that was lost in turn) it is made again, not left
    // with the picture frozen.
    void waitingPictureAsksAgain_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<bool>("gap");
        QTest::newRow("a packet missing") << QByteArray("byte-stream") << true;
        QTest::newRow("no parameter sets") << QByteArray("avc") << false;
    }
    void waitingPictureAsksAgain()
    {
        QFETCH(QByteArray, format);
        QFETCH(bool, gap);
        Rig rig("rtcp-fb-nack-pli=(boolean)true", "H264", format.constData());
        rig.h264Packet(gap);
        rig.h264Packet(false);
        rig.h264Packet(false);
        QCOMPARE(rig.seen.size(), 1);
        QThread::msleep(KeyframeRequests::holdUs(0) / 1000 + 20);
        rig.h264Packet(false);
        QCOMPARE(rig.seen.size(), 2);
        rig.h264Packet(false);
        QCOMPARE(rig.seen.size(), 2);
        QCOMPARE(rig.seen.last().count, 2u);
    }
};

QTEST_GUILESS_MAIN(TestKeyframeRequests)
#include "test_keyframe_requests.moc"
