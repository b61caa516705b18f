#pragma once

#include "core/ice_server.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace kestrove::gst {

// webrtcbin's forms of the ICE servers: one stun://host:port (the first STUN entry) and
// turn(s)://user:pass@host:port with user and password URL-escaped. Throws PlatformError
// for an entry webrtcbin cannot take.
struct WebRtcBinIceServers {
    QString stunServer;
    QStringList turnServers;
};
WebRtcBinIceServers webRtcBinIceServers(const QList<IceServer> &servers);

} // namespace kestrove::gst
