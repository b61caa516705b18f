#include "streaming/video/warm_up.h"

#include "streaming/webrtc/webrtc_gst_util.h"

#include <QCoreApplication>
#include <QPromise>
#include <exception>
#include <memory>
#include <thread>

namespace kestrove::gst {

// The first connect of a process would wait for GStreamer's start, webrtcbin's DTLS
// certificate and the decoders' plugins; a thread prepares them while the user types.
QFuture<void> warmUp()
{
    static QFuture<void> done = [] {
        auto promise = std::make_shared<QPromise<void>>();
        QFuture<void> future = promise->future();
        promise->start();
        std::thread([promise] {
            try {
                ensureInitialized();
                // What a session's offer makes too: webrtcbin builds its transports (ICE, DTLS,
                // SRTP, SCTP) only then, and loading their plugins took 40 ms of a first offer.
                for (const char *name : {"webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "srtpenc",
                         "srtpdec", "sctpenc", "sctpdec", "rtpbin", "rtpjitterbuffer", "rtpptdemux", "rtpssrcdemux",
                         "rtprtxreceive", "rtpstorage", "rtpulpfecdec", "rtpredec", "dtlsdec", "rtph264depay", "h264parse",
                         "avdec_h264", "rtpvp8depay", "avdec_vp8", "rtpvp9depay", "vp9dec", "videoconvert", "appsink"}) {
                    if (GstElement *e = gst_element_factory_make(name, nullptr))
                        gst_object_unref(gst_object_ref_sink(e));
                }
            } catch (const std::exception &) {
                // initialize() reports it.
            }
            promise->finish();
        }).detach();
        // A program that quits at once must not exit under the thread: OpenSSL's exit-time
        // cleanup would pull the locks from under its DTLS certificate.
        qAddPostRoutine([] { warmUp().waitForFinished(); });
        return future;
    }();
    return done;
}

void prewarm() { warmUp(); }

} // namespace kestrove::gst
