// Placeholder: the webrtcbin implementation is being built separately.
#include "webrtc.h"

namespace kestrove {
namespace {
class NoWebRtc : public WebRtcFactory {
    QCoro::Task<std::unique_ptr<PeerConnection>> createPeerConnection(QList<IceServer>) override
    {
        throw std::runtime_error("WebRTC is not available");
        co_return std::unique_ptr<PeerConnection>{};
    }
    std::unique_ptr<VideoRenderer> createRenderer() override { return nullptr; }
};
} // namespace
WebRtcFactory &WebRtcFactory::real()
{
    static NoWebRtc f;
    return f;
}
} // namespace kestrove
