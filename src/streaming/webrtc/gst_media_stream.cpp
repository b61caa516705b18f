/*
 * Builds a stream by taking over its id and share of the router.
 */
#include "streaming/webrtc/gst_media_stream.h"

namespace kestrove::gst {

GstMediaStream::GstMediaStream(QString id, std::shared_ptr<FrameRouter> router, QObject *parent)
    : MediaStream(parent)
    , m_id(std::move(id))
    , m_router(std::move(router))
{
}

} // namespace kestrove::gst
