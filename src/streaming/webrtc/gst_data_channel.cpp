/*
 * Puts a GStreamer WebRTC data channel behind the DataChannel interface. The channel's signals can
 * arrive on GStreamer's threads, so the handlers connected in the constructor copy their arguments
 * and post the real work through m_poster; m_state and the Qt signals are touched there or in the
 * methods, not in the handlers themselves. Changes of state pass through setState, which close()
 * relies on to be woken while it waits for the peer. The destructor closes the poster before it
 * disconnects the handlers and drops the channel.
 */
#include "streaming/webrtc/gst_data_channel.h"

#include "streaming/webrtc/gst_peer_connection.h"
#include "streaming/webrtc/tuning.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
#include <gst/webrtc/webrtc.h>
#include <qcoro/qcorotimer.h>

namespace kestrove::gst {

namespace {
// Every connected signal owns a copy, so the poster stays valid for a handler even while the
// GstDataChannel is being destroyed.
struct ChannelLink {
    std::shared_ptr<MainThreadPoster> poster;
    GstDataChannel *channel; // used only in calls the poster runs
};

void deleteChannelLink(gpointer data, GClosure *) { delete static_cast<ChannelLink *>(data); }

// G_CALLBACK erases the handler's type, so the compiler cannot check it: its parameters must be
// the signal's own, followed by the ChannelLink pointer.
template <typename Handler>
gulong connectChannel(GstWebRTCDataChannel *channel, const char *signal, Handler handler, ChannelLink link)
{
    return g_signal_connect_data(channel, signal, G_CALLBACK(handler), new ChannelLink(std::move(link)), deleteChannelLink,
        GConnectFlags(0));
}
} // namespace

GstDataChannel::GstDataChannel(GstWebRTCDataChannel *channel, GstPeerConnection *owner)
    : DataChannel(owner)
    , m_channel(static_cast<GstWebRTCDataChannel *>(gst_object_ref(channel)))
    , m_owner(owner)
    , m_poster(MainThreadPoster::create())
{
    // g_object_get hands out a copy of the string, which is freed here once QString has its own.
    gchar *label = nullptr;
    g_object_get(m_channel, "label", &label, nullptr);
    m_label = QString::fromUtf8(label);
    g_free(label);

    const ChannelLink link{m_poster, this};
    // The state is tested when the posted call runs: an open that arrives after close() has begun
    // must not turn Closing or Closed back into Open.
    m_handlers.push_back(connectChannel(
        m_channel, "on-open",
        +[](GstWebRTCDataChannel *, ChannelLink *l) {
            l->poster->post([c = l->channel] {
                if (c->m_state == DataChannelState::Connecting)
                    c->setState(DataChannelState::Open);
            });
        },
        link));
    m_handlers.push_back(connectChannel(
        m_channel, "on-close",
        +[](GstWebRTCDataChannel *, ChannelLink *l) { l->poster->post([c = l->channel] { c->markClosed(); }); }, link));
    // The text belongs to the emitter and may be gone when the posted call runs, hence the
    // QByteArray copy. A null text is delivered as an empty message.
    m_handlers.push_back(connectChannel(
        m_channel, "on-message-string",
        +[](GstWebRTCDataChannel *, const gchar *text, ChannelLink *l) {
            l->poster->post([c = l->channel, bytes = QByteArray(text ? text : "")] { emit c->textMessage(bytes); });
        },
        link));
    m_handlers.push_back(connectChannel(
        m_channel, "on-message-data",
        +[](GstWebRTCDataChannel *, GBytes *data, ChannelLink *l) {
            // Stays 0 when there is no GBytes, so a null payload becomes an empty binary message.
            gsize size = 0;
            const auto *bytes = data ? static_cast<const char *>(g_bytes_get_data(data, &size)) : nullptr;
            l->poster->post([c = l->channel, copy = QByteArray(bytes, qsizetype(size))] { emit c->binaryMessage(copy); });
        },
        link));
    m_handlers.push_back(connectChannel(
        m_channel, "on-buffered-amount-low",
        +[](GstWebRTCDataChannel *, ChannelLink *l) { l->poster->post([c = l->channel] { emit c->bufferedAmountLow(); }); },
        link));
}

GstDataChannel::~GstDataChannel()
{
    // Comes first because queued calls hold a bare pointer to this object.
    m_poster->close();
    for (gulong id : m_handlers)
        g_signal_handler_disconnect(m_channel, id);
    gst_object_unref(m_channel);
}

void GstDataChannel::setState(DataChannelState state)
{
    if (m_state == state)
        return;
    // Stored before the signal goes out, so that a slot calling state() sees the new value.
    m_state = state;
    emit stateChanged(state);
}

void GstDataChannel::markClosed() { setState(DataChannelState::Closed); }

void GstDataChannel::sendText(const QByteArray &utf8)
{
    // Text sent in any state but Open is dropped without an error.
    if (m_state != DataChannelState::Open)
        return;
    GError *error = nullptr;
    gst_webrtc_data_channel_send_string_full(m_channel, utf8.constData(), &error);
    g_clear_error(&error);
}

quint64 GstDataChannel::bufferedAmount() const
{
    // g_object_get writes through an untyped pointer, so the variable must have the property's
    // exact 64-bit width.
    guint64 amount = 0;
    g_object_get(m_channel, "buffered-amount", &amount, nullptr);
    return amount;
}

void GstDataChannel::setBufferedAmountLowThreshold(quint64 bytes)
{
    g_object_set(m_channel, "buffered-amount-low-threshold", guint64(bytes), nullptr);
}

QCoro::Task<> GstDataChannel::close()
{
    if (m_state == DataChannelState::Closed)
        co_return;
    // With the connection gone no peer can acknowledge the close, so waiting would only use up the
    // whole timeout.
    const bool connectionGone = !m_owner || m_owner->m_closed || m_owner->m_state == PeerConnectionState::Failed
        || m_owner->m_state == PeerConnectionState::Closed;
    if (connectionGone) {
        markClosed();
        co_return;
    }
    gst_webrtc_data_channel_close(m_channel);
    // A channel that never opened has nothing to agree with the peer.
    if (m_state == DataChannelState::Connecting) {
        markClosed();
        co_return;
    }
    setState(DataChannelState::Closing);
    // The close completes when the peer acknowledges it; a dead peer never does.
    const QDeadlineTimer deadline(tuning().channelCloseTimeoutMs);
    // The channel may be deleted while this coroutine is suspended; members are read after an
    // await only once this pointer has been tested.
    QPointer<GstDataChannel> self(this);
    // A timer that a state change fires at once. Not qCoro's timed wait for the signal: a change
    // queued just before its time runs out would resume that wait after it has ended.
    QTimer wake;
    wake.setSingleShot(true);
    // With the timer as context, the connection ends when the coroutine's local timer does.
    connect(this, &DataChannel::stateChanged, &wake, [&wake] { wake.start(0); });
    while (self && m_state != DataChannelState::Closed && !deadline.hasExpired()) {
        wake.start(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
        co_await wake;
    }
    // Reached on the deadline too, so the channel ends as Closed even without the peer's answer.
    if (self)
        markClosed();
}

} // namespace kestrove::gst
