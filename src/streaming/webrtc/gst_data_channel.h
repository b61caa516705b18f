/*
 * Declares the main-thread wrapper of a GStreamer data channel, which follows the channel's state
 * through posted calls and is closed by a coroutine that waits for the peer.
 */
#pragma once

#include "streaming/webrtc/webrtc.h"
#include "streaming/webrtc/webrtc_gst_util.h"

#include <memory>
#include <vector>

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace kestrove::gst {

class GstPeerConnection;

class GstDataChannel final : public DataChannel {
    Q_OBJECT
public:
    // Takes a reference to `channel`.
    GstDataChannel(GstWebRTCDataChannel *channel, GstPeerConnection *owner);
    ~GstDataChannel() override;

    QString label() const override { return m_label; }
    DataChannelState state() const override { return m_state; }
    void sendText(const QByteArray &utf8) override;
    QCoro::Task<> close() override;
    quint64 bufferedAmount() const override;
    void setBufferedAmountLowThreshold(quint64 bytes) override;

    // The connection is gone (failed or closed): the channel can no longer close cleanly.
    void markClosed();

private:
    void setState(DataChannelState state);

    // Holds a reference of its own, released in the destructor.
    GstWebRTCDataChannel *m_channel;
    // Not owned; close() reads its state to decide whether waiting for the peer makes sense.
    GstPeerConnection *m_owner;
    std::shared_ptr<MainThreadPoster> m_poster;
    // Signal handler ids, disconnected before the channel is released.
    std::vector<gulong> m_handlers;
    QString m_label;
    DataChannelState m_state = DataChannelState::Connecting;

    friend class GstPeerConnection;
};

} // namespace kestrove::gst
