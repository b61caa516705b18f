/*
 * Backs the WebRtcFactory interface with the GStreamer classes and hands out one instance shared
 * by the whole process.
 */
#include "streaming/webrtc/webrtc_gst.h"

namespace kestrove::gst {

namespace {
class GstWebRtcFactory final : public WebRtcFactory {
public:
    QCoro::Task<std::unique_ptr<PeerConnection>> createPeerConnection(QList<IceServer> iceServers) override
    {
        // Ownership moves here: release() gives the object up and the base-class unique_ptr takes
        // it over.
        co_return std::unique_ptr<PeerConnection>(GstPeerConnection::create(iceServers).release());
    }
    std::unique_ptr<VideoRenderer> createRenderer() override { return std::make_unique<GstVideoRenderer>(); }
    void prewarm() override { gst::prewarm(); }
};
} // namespace

} // namespace kestrove::gst

namespace kestrove {
WebRtcFactory &WebRtcFactory::real()
{
    static gst::GstWebRtcFactory factory;
    return factory;
}
} // namespace kestrove
