// The depayloader's keyframe requests as they leave for the session: as a PLI where the host
// takes one, as a FIR otherwise, each FIR numbered anew (a sender ignores a FIR whose number it
// has seen), and never more often than the rules allow.

#include "streaming/video/keyframe_requests.h"

#include <QtTest>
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
    GstElement *depay = gst_element_factory_make("rtpvp8depay", nullptr);
    std::shared_ptr<ReceiveRepair> repair = std::make_shared<ReceiveRepair>();
    QList<Request> seen;

    explicit Rig(const char *feedback)
    {
        gst_object_ref_sink(upstream);
        gst_object_ref_sink(depay);
        GstPad *src = gst_element_get_static_pad(upstream, "src");
        GstPad *sink = gst_element_get_static_pad(depay, "sink");
        gst_pad_link(src, sink);
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstream, this, nullptr);
        watchKeyframes(depay, repair);
        gst_element_set_state(depay, GST_STATE_PAUSED);
        gst_element_set_state(upstream, GST_STATE_PAUSED);
        GstCaps *caps = gst_caps_from_string(
            QByteArray("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000,").append(feedback));
        // The caps the depayloader's sink holds, as the session sets them.
        gst_pad_send_event(sink, gst_event_new_stream_start("s"));
        gst_pad_send_event(sink, gst_event_new_caps(caps));
        gst_caps_unref(caps);
        gst_object_unref(src);
        gst_object_unref(sink);
        repair->liveness->lastPacketUs = g_get_monotonic_time();
    }
    ~Rig()
    {
        gst_element_set_state(depay, GST_STATE_NULL);
        gst_element_set_state(upstream, GST_STATE_NULL);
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
};

QTEST_GUILESS_MAIN(TestKeyframeRequests)
#include "test_keyframe_requests.moc"
