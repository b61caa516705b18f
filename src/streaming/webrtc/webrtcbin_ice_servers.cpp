/*
 * Rewrites ICE server entries into the URI strings webrtcbin accepts, putting the credentials
 * inside each TURN URI. It works in one pass over the list, and the first unusable entry throws,
 * so a caller gets a complete result or none.
 */
#include "streaming/webrtc/webrtcbin_ice_servers.h"

#include "core/errors.h"

#include <QUrl>

namespace kestrove::gst {

WebRtcBinIceServers webRtcBinIceServers(const QList<IceServer> &servers)
{
    WebRtcBinIceServers out;
    for (const IceServer &server : servers) {
        const QString &url = server.urls;
        const int colon = url.indexOf(QLatin1Char(':'));
        // Without a colon the scheme stays empty and the whole text becomes the rest, so the entry
        // ends in one of the throws below.
        const QString scheme = colon > 0 ? url.left(colon).toLower() : QString();
        const QString rest = url.mid(colon + 1);
        if (rest.isEmpty() || rest.startsWith(QLatin1Char('/')))
            throw PlatformError(QStringLiteral("not an ICE server URL: %1").arg(url));
        if (scheme == QLatin1String("stun")) {
            if (out.stunServer.isEmpty())
                out.stunServer = QStringLiteral("stun://") + rest;
        } else if (scheme == QLatin1String("stuns")) {
            // libnice has no STUN over TLS; the entry cannot be used.
        } else if (scheme == QLatin1String("turn") || scheme == QLatin1String("turns")) {
            if (!server.username || !server.credential)
                throw PlatformError(QStringLiteral("the TURN server %1 needs a username and a credential").arg(url));
            // Escaping keeps a delimiter inside a credential from splitting the URI: the user
            // "vi@ewer" becomes "vi%40ewer". A query such as "?transport=udp" is part of the rest
            // and is carried over unchanged.
            out.turnServers.append(scheme + QStringLiteral("://")
                + QString::fromLatin1(QUrl::toPercentEncoding(*server.username)) + QLatin1Char(':')
                + QString::fromLatin1(QUrl::toPercentEncoding(*server.credential)) + QLatin1Char('@') + rest);
        } else {
            throw PlatformError(QStringLiteral("not an ICE server URL: %1").arg(url));
        }
    }
    return out;
}

} // namespace kestrove::gst
