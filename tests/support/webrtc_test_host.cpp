/*
 * Plays the host side of a WebRTC session for tests, either on a GStreamer pipeline in this
 * process or through a child process that speaks JSON lines, and connects a viewer to it. Both
 * take an offer and ICE candidates through method calls and give back an answer and candidates as
 * signals. In the pipeline version, callbacks arrive on GStreamer's threads and post their results
 * to the main thread, where the channel lists and counters are changed. Its answer is held back
 * until the caps of all its media branches are known.
 */
#include "webrtc_test_host.h"

#include "service/kestrove_api.h"

#include <QRegularExpression>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <qcoro/qcorosignal.h>
#include <random>
#include <stdexcept>

namespace kestrove::test {

// Writes the options as the command line that fromArguments reads back, so a new option has to be
// added to both. Switches at their neutral value are left out: no drop at 0 percent, no stop at a
// negative frame count.
QStringList HostOptions::toArguments() const
{
    QStringList args{QStringLiteral("--codec"), codec, QStringLiteral("--size"),
        QStringLiteral("%1x%2").arg(size.width()).arg(size.height()), QStringLiteral("--fps"), QString::number(fps)};
    if (audio)
        args << QStringLiteral("--audio");
    if (stampFrames)
        args << QStringLiteral("--stamp");
    if (dropPercent)
        args << QStringLiteral("--drop") << QString::number(dropPercent);
    if (stopVideoAfterFrames >= 0)
        args << QStringLiteral("--stop-after") << QString::number(stopVideoAfterFrames);
    if (streamIds != StreamIds::AsWebrtcbin)
        args << QStringLiteral("--stream-ids") << QString::number(int(streamIds));
    return args;
}

HostOptions HostOptions::fromArguments(const QStringList &arguments)
{
    HostOptions o;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        // Reading past the end gives an empty string, so a flag at the end of the list without its
        // value parses as empty or 0. Each branch that uses the value also steps over it with ++i;
        // unknown words are passed over.
        const QString next = arguments.value(i + 1);
        if (a == QLatin1String("--codec"))
            o.codec = next, ++i;
        else if (a == QLatin1String("--size"))
            o.size = QSize(next.section(QLatin1Char('x'), 0, 0).toInt(), next.section(QLatin1Char('x'), 1, 1).toInt()), ++i;
        else if (a == QLatin1String("--fps"))
            o.fps = next.toInt(), ++i;
        else if (a == QLatin1String("--audio"))
            o.audio = true;
        else if (a == QLatin1String("--stamp"))
            o.stampFrames = true;
        else if (a == QLatin1String("--drop"))
            o.dropPercent = next.toInt(), ++i;
        else if (a == QLatin1String("--stop-after"))
            o.stopVideoAfterFrames = next.toInt(), ++i;
        else if (a == QLatin1String("--stream-ids"))
            o.streamIds = StreamIds(next.toInt()), ++i;
    }
    return o;
}

namespace {
// The side of one stamp square. At width 1280 it is 32, so the 32 squares take 1024 pixels. The
// floor of 8 applies below width 328 and keeps the squares large enough to survive encoding, but
// then they need 256 pixels in all.
int stampBlock(int width) { return std::max(8, width / 40); }
} // namespace

// Draws the 32 bits as squares along the top edge, lowest bit at the left, bright for 1 and dark
// for 0. A stamp of 5, binary 101, makes squares 0 and 2 bright. The levels 235 and 16 are the
// ends of the video luma range, so lossy coding rarely confuses them. The plane must be at least
// 32 squares wide and one square high.
void writeStamp(quint8 *luma, int stride, int width, quint32 stamp)
{
    const int block = stampBlock(width);
    for (int bit = 0; bit < 32; ++bit) {
        const quint8 value = (stamp >> bit) & 1 ? 235 : 16;
        for (int y = 0; y < block; ++y)
            memset(luma + qsizetype(y) * stride + bit * block, value, size_t(block));
    }
}

std::optional<quint32> readStamp(const quint8 *luma, int stride, int width)
{
    const int block = stampBlock(width);
    // A frame too narrow for all 32 squares cannot carry a stamp: width 200 gives squares of 8,
    // and 256 pixels do not fit.
    if (32 * block > width)
        return std::nullopt;
    quint32 stamp = 0;
    for (int bit = 0; bit < 32; ++bit) {
        // The sample comes from the middle of the square, farthest from the edges that compression
        // blurs. At width 1280, bit 3 is read at x = 3 * 32 + 16 = 112 and y = 16.
        const quint8 v = luma[qsizetype(block / 2) * stride + bit * block + block / 2];
        // One luma value between 61 and 189 rejects the whole frame, since a single wrong bit
        // would give a wildly wrong stamp.
        if (v > 60 && v < 190)
            return std::nullopt; // not a stamped frame
        if (v >= 190)
            stamp |= 1u << bit;
    }
    return stamp;
}

// ---------------------------------------------------------------------------------------------

namespace {
// What a GStreamer callback needs to reach the main thread. Each connection or caps probe owns its
// own copy, freed by its destroy notify. The poster is shared and so lives as long as any copy
// does; the host is a plain pointer and is not kept alive.
struct HostLink {
    std::shared_ptr<gst::MainThreadPoster> poster;
    WebRtcTestHost *host;
};

void deleteHostLink(gpointer data, GClosure *) { delete static_cast<HostLink *>(data); }

// The payload type that the offer gives `encoding` in its section of `media`.
std::optional<int> payloadType(const QString &sdp, const QString &media, const QString &encoding)
{
    // Set anew at each m= line, so a codec listed under another media section does not count. In
    // the video section, "a=rtpmap:96 VP8/90000" gives 96 for "vp8"; the first match wins.
    bool inMedia = false;
    const QRegularExpression rtpmap(QStringLiteral("^a=rtpmap:(\\d+) ([A-Za-z0-9]+)/"));
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m=")))
            inMedia = line.startsWith(QStringLiteral("m=") + media);
        const auto m = rtpmap.match(line);
        if (inMedia && m.hasMatch() && m.captured(2).compare(encoding, Qt::CaseInsensitive) == 0)
            return m.captured(1).toInt();
    }
    return std::nullopt;
}

// Data of one pad probe. The frame probe and the packet loss probe each get their own, so the
// frame count and the random draws do not disturb each other. The fixed seed makes the sequence of
// draws the same in each run.
struct VideoProbeState {
    HostOptions options;
    int frames = 0;
    std::mt19937 random{12345};
};
} // namespace

WebRtcTestHost::WebRtcTestHost(HostOptions options, QObject *parent)
    : TestAnswerer(parent)
    , m_options(std::move(options))
    , m_poster(gst::MainThreadPoster::create())
{
    gst::ensureInitialized();
    m_pipeline = gst_pipeline_new(nullptr);
    m_webrtc = gst_element_factory_make("webrtcbin", nullptr);
    // Takes a reference of our own next to the one that the pipeline holds, so the pointer stays
    // valid until the destructor releases it.
    gst_object_ref_sink(m_webrtc);
    gst_bin_add(GST_BIN(m_pipeline), m_webrtc);
    g_object_set(m_webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

    const HostLink link{m_poster, this};
    g_signal_connect_data(m_webrtc, "on-ice-candidate",
        G_CALLBACK(+[](GstElement *, guint mline, const gchar *candidate, HostLink *l) {
            // The text is copied before posting, because the candidate string belongs to the
            // signal emission and may be gone when the main thread runs the task. Empty candidates
            // are not passed on.
            l->poster->post([h = l->host, mline, text = QString::fromUtf8(candidate ? candidate : "")] {
                if (!text.isEmpty())
                    emit h->iceCandidate(int(mline), text);
            });
        }),
        new HostLink(link), deleteHostLink, GConnectFlags(0));
    g_signal_connect_data(m_webrtc, "notify::connection-state",
        G_CALLBACK(+[](GstElement *webrtc, GParamSpec *, HostLink *l) {
            GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
            g_object_get(webrtc, "connection-state", &state, nullptr);
            // The state is read on the emitting thread and travels by value, so the main thread
            // sees each change in turn and m_state is written there alone.
            l->poster->post([h = l->host, state] {
                h->m_state = int(state);
                emit h->connectionStateChanged(int(state));
            });
        }),
        new HostLink(link), deleteHostLink, GConnectFlags(0));
    g_signal_connect_data(m_webrtc, "on-data-channel",
        G_CALLBACK(+[](GstElement *, GstWebRTCDataChannel *channel, HostLink *l) { l->host->onDataChannel(channel); }),
        new HostLink(link), deleteHostLink, GConnectFlags(0));
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    // No one reads this bus, so its messages are discarded as they are posted and do not pile up.
    // A handler that answers with drop owns the message, hence the unref.
    gst_bus_set_sync_handler(bus, [](GstBus *, GstMessage *m, gpointer) { gst_message_unref(m); return GST_BUS_DROP; }, nullptr, nullptr);
    gst_object_unref(bus);
    // The pipeline already plays before it has any media; handleOffer adds the branches to it
    // while it runs.
    gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
}

WebRtcTestHost::~WebRtcTestHost()
{
    // Callbacks can still fire on GStreamer's threads until the pipeline has reached the NULL
    // state, so the poster is closed before that change. The channel and element references are
    // released last, when nothing is streaming any more.
    m_poster->close();
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    for (GstWebRTCDataChannel *c : std::as_const(m_gstChannels))
        gst_object_unref(c);
    gst_object_unref(m_pipeline);
    gst_object_unref(m_webrtc);
}

// On webrtcbin's thread: the channel is recorded and wired here, its events go to the main thread.
void WebRtcTestHost::onDataChannel(GstWebRTCDataChannel *channel)
{
    // The properties are copied into a plain struct here, so the main thread later works on values
    // and need not query the channel.
    Channel info;
    gchar *label = nullptr, *protocol = nullptr;
    gboolean ordered = FALSE, negotiated = FALSE;
    g_object_get(channel, "label", &label, "ordered", &ordered, "max-retransmits", &info.maxRetransmits,
        "max-packet-lifetime", &info.maxPacketLifetime, "protocol", &protocol, "negotiated", &negotiated, "id", &info.id,
        nullptr);
    info.label = QString::fromUtf8(label);
    info.protocol = QString::fromUtf8(protocol);
    info.ordered = ordered;
    info.negotiated = negotiated;
    g_free(label);
    g_free(protocol);

    const HostLink link{m_poster, this};
    g_signal_connect_data(channel, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel *c, HostLink *l) {
        gchar *name = nullptr;
        g_object_get(c, "label", &name, nullptr);
        l->poster->post([h = l->host, label = QString::fromUtf8(name)] { emit h->channelOpened(label); });
        g_free(name);
    }),
        new HostLink(link), deleteHostLink, GConnectFlags(0));
    g_signal_connect_data(channel, "on-message-string",
        G_CALLBACK(+[](GstWebRTCDataChannel *c, const gchar *text, HostLink *l) {
            gst_webrtc_data_channel_send_string_full(c, text, nullptr); // echo
            gchar *name = nullptr;
            g_object_get(c, "label", &name, nullptr);
            // The bytes are copied for the main thread, as the text pointer is valid only during
            // the callback. A null text is recorded as an empty message.
            l->poster->post([h = l->host, label = QString::fromUtf8(name), bytes = QByteArray(text ? text : "")] {
                h->m_texts[label].append(bytes);
                emit h->textReceived(label, bytes);
            });
            g_free(name);
        }),
        new HostLink(link), deleteHostLink, GConnectFlags(0));
    g_signal_connect_data(channel, "on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel *, GBytes *, HostLink *l) {
        l->poster->post([h = l->host] { ++h->m_binaryCount; });
    }),
        new HostLink(link), deleteHostLink, GConnectFlags(0));
    // The reference is taken before posting, because the task runs later and the signal's own
    // reference may be gone by then. The destructor gives it back.
    gst_object_ref(channel);
    m_poster->post([this, info, channel] {
        // The two lists grow together, so the same index means the same channel in both; sendText
        // depends on it.
        m_channels.append(info);
        m_gstChannels.append(channel);
    });
}

// Builds the encoding branches for the offered payload types and links them to webrtcbin, but does
// not answer yet: that follows once the caps have arrived. It throws when the offer lacks the
// codec or when a branch cannot be built.
void WebRtcTestHost::handleOffer(const QString &sdp)
{
    m_offer = sdp;
    const auto videoPt = payloadType(sdp, QStringLiteral("video"), m_options.codec);
    if (!videoPt)
        throw std::runtime_error("the offer has no payload type for the host's codec");
    const QSize size = m_options.size;
    // About 0.07 bits per pixel, at least 300 kbit/s. 1280x720 at 30 frames gives 27,648,000
    // pixels a second and so 1935 kbit/s; 320x240 at 15 would give 80 and is raised to 300. The
    // 64-bit product matters for large sizes: 3840x2160 at 60, times 7, exceeds a 32-bit int.
    const int bitrateKbps = std::max(300, int(qint64(size.width()) * size.height() * m_options.fps * 7 / 100 / 1000));
    // Each text ends in the payloader with its options, because the pipeline below appends the
    // name, payload type and SSRC to it. The VP8 and VP9 encoders take bits per second, hence the
    // factor 1000, while x264enc takes kilobits.
    QString encoder;
    if (m_options.codec == QLatin1String("VP8"))
        encoder = QStringLiteral("vp8enc deadline=1 cpu-used=8 keyframe-max-dist=600 target-bitrate=%1 ! rtpvp8pay "
                                 "picture-id-mode=15-bit")
                      .arg(bitrateKbps * 1000);
    else if (m_options.codec == QLatin1String("VP9"))
        encoder = QStringLiteral("vp9enc deadline=1 cpu-used=8 lag-in-frames=0 keyframe-max-dist=600 target-bitrate=%1 "
                                 "! rtpvp9pay picture-id-mode=15-bit")
                      .arg(bitrateKbps * 1000);
    else
        encoder = QStringLiteral("x264enc tune=zerolatency speed-preset=ultrafast key-int-max=600 bitrate=%1 ! "
                                 "video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 "
                                 "aggregate-mode=zero-latency")
                      .arg(bitrateKbps);
    // The names "size" and "pay" are looked up again below, to attach the probes and to change the
    // resolution later.
    const QString video = QStringLiteral("videotestsrc is-live=true pattern=ball ! capsfilter name=size "
                                         "caps=video/x-raw,format=I420,width=%1,height=%2,framerate=%3/1 ! %4 name=pay "
                                         "pt=%5 ssrc=287454020")
                              .arg(size.width())
                              .arg(size.height())
                              .arg(m_options.fps)
                              .arg(encoder)
                              .arg(*videoPt);
    QStringList branches{video};
    if (m_options.audio) {
        const auto audioPt = payloadType(sdp, QStringLiteral("audio"), QStringLiteral("OPUS"));
        if (!audioPt)
            throw std::runtime_error("the offer has no Opus payload type");
        branches << QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.05 ! audioconvert ! audioresample ! "
                                   "opusenc ! rtpopuspay pt=%1 ssrc=305419896")
                        .arg(*audioPt);
    }

    // Set before any branch starts, so the count goes down from the full number. With video and
    // audio it runs 2, 1, 0, and the second caps event triggers the answer.
    m_pendingCaps = int(branches.size());
    for (const QString &description : std::as_const(branches)) {
        GError *error = nullptr;
        // TRUE turns the unlinked end of the branch into a ghost pad named "src", which is fetched
        // below for linking.
        GstElement *bin = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
        if (!bin) {
            const std::string text = error ? error->message : "cannot build the host's media";
            g_clear_error(&error);
            throw std::runtime_error(text);
        }
        gst_bin_add(GST_BIN(m_pipeline), bin);
        // The audio branch has no element of this name, so it skips the video probes.
        if (GstElement *sizeFilter = gst_bin_get_by_name(GST_BIN(bin), "size")) {
            m_videoCaps = sizeFilter;
            GstPad *raw = gst_element_get_static_pad(sizeFilter, "src");
            gst_pad_add_probe(raw, GST_PAD_PROBE_TYPE_BUFFER,
                +[](GstPad *, GstPadProbeInfo *info, gpointer data) {
                    auto *state = static_cast<VideoProbeState *>(data);
                    // The count covers frames let through: with a limit of 3, the frames that find
                    // 0, 1 and 2 pass and the rest are dropped. A limit of 0 sends no video at
                    // all, and a negative one means no limit.
                    if (state->options.stopVideoAfterFrames >= 0 && state->frames >= state->options.stopVideoAfterFrames)
                        return GST_PAD_PROBE_DROP;
                    ++state->frames;
                    if (!state->options.stampFrames)
                        return GST_PAD_PROBE_OK;
                    // Making the buffer writable may replace it with a copy, so the probe info has
                    // to be pointed at the result; otherwise the pipeline would go on with a
                    // buffer that is no longer ours to pass.
                    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
                    GST_PAD_PROBE_INFO_DATA(info) = buffer;
                    GstMapInfo map;
                    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
                        // The stamp is the monotonic clock in microseconds, cut to its low 32
                        // bits. It wraps about every 71 minutes, so the difference of two stamps
                        // has to be taken in unsigned 32-bit arithmetic.
                        const int width = state->options.size.width();
                        // I420 from videotestsrc: luma first, stride rounded up to 4.
                        writeStamp(map.data, (width + 3) & ~3, width, quint32(g_get_monotonic_time()));
                        gst_buffer_unmap(buffer, &map);
                    }
                    return GST_PAD_PROBE_OK;
                },
                new VideoProbeState{m_options}, [](gpointer d) { delete static_cast<VideoProbeState *>(d); });
            gst_object_unref(raw);
            if (m_options.dropPercent > 0) {
                GstElement *pay = gst_bin_get_by_name(GST_BIN(bin), "pay");
                GstPad *rtp = gst_element_get_static_pad(pay, "src");
                // Loss is applied behind the payloader, when the packets already have their
                // sequence numbers, so the receiver sees real gaps. Dropping ahead of it would
                // merely lower the frame rate.
                gst_pad_add_probe(rtp, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    +[](GstPad *, GstPadProbeInfo *info, gpointer data) {
                        auto *state = static_cast<VideoProbeState *>(data);
                        // The draw is 0 to 99, so a setting of 5 loses the values 0 to 4, about
                        // one packet in twenty.
                        auto lost = [state] { return int(state->random() % 100) < state->options.dropPercent; };
                        if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST))
                            return lost() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
                        // Payloaders push lists of packets.
                        GstBufferList *list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
                        GST_PAD_PROBE_INFO_DATA(info) = list;
                        // Going from the end to the start keeps the indexes of the packets still
                        // to be tested unchanged when one is removed.
                        for (guint i = gst_buffer_list_length(list); i-- > 0;)
                            if (lost())
                                gst_buffer_list_remove(list, i, 1);
                        // A list that has lost all its packets is dropped whole and not pushed on
                        // empty.
                        return gst_buffer_list_length(list) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
                    },
                    new VideoProbeState{m_options}, [](gpointer d) { delete static_cast<VideoProbeState *>(d); });
                gst_object_unref(rtp);
                gst_object_unref(pay);
            }
        }
        GstPad *sink = gst_element_request_pad_simple(m_webrtc, "sink_%u");
        // Waits for the branch's first caps event and then removes itself while the event passes
        // on. Later caps, such as those after setVideoSize, therefore do not count down again and
        // cause no second answer.
        gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
            +[](GstPad *, GstPadProbeInfo *info, gpointer data) {
                if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS)
                    return GST_PAD_PROBE_OK;
                auto *l = static_cast<HostLink *>(data);
                l->poster->post([h = l->host] {
                    if (--h->m_pendingCaps == 0)
                        h->answerWhenReady();
                });
                return GST_PAD_PROBE_REMOVE;
            },
            new HostLink{m_poster, this}, [](gpointer d) { delete static_cast<HostLink *>(d); });
        GstPad *src = gst_element_get_static_pad(bin, "src");
        gst_pad_link(src, sink);
        gst_object_unref(src);
        gst_object_unref(sink);
        // A new bin starts in the NULL state although the pipeline is playing, so it has to be
        // brought up by hand. This comes after linking, since a live source that pushes into an
        // unlinked pad stops with an error.
        gst_element_sync_state_with_parent(bin);
    }
}

void WebRtcTestHost::answerWhenReady()
{
    // The lambda captures nothing and takes the host as a parameter. Parameters are copied into
    // the coroutine's frame, whereas captures would vanish with the temporary lambda at the first
    // suspension.
    [](WebRtcTestHost *self) -> QCoro::Task<> {
        GstSDPMessage *sdp = nullptr;
        gst_sdp_message_new_from_text(self->m_offer.toUtf8().constData(), &sdp);
        GstWebRTCSessionDescription *offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        auto poster = self->m_poster;
        auto remote = std::make_shared<gst::PromiseResult>();
        GstPromise *promise = gst::newPromise(poster, remote);
        g_signal_emit_by_name(self->m_webrtc, "set-remote-description", offer, promise);
        gst_promise_unref(promise);
        gst_webrtc_session_description_free(offer);
        // webrtcbin can create an answer only when it has the remote description, so the coroutine
        // waits for it here. The result object is held in a local, which keeps the raw pointer
        // valid during the wait.
        co_await gst::AwaitPromise{remote.get()};

        auto created = std::make_shared<gst::PromiseResult>();
        promise = gst::newPromise(poster, created);
        g_signal_emit_by_name(self->m_webrtc, "create-answer", nullptr, promise);
        gst_promise_unref(promise);
        const gst::StructurePtr reply = co_await gst::AwaitPromise{created.get()};
        GstWebRTCSessionDescription *answer = nullptr;
        gst_structure_get(reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        // webrtcbin gets its own answer unchanged; the edits below affect just the text that goes
        // to the viewer.
        g_signal_emit_by_name(self->m_webrtc, "set-local-description", answer, nullptr);
        gchar *text = gst_sdp_message_as_text(answer->sdp);
        QString answerSdp = QString::fromUtf8(text);
        g_free(text);
        if (self->m_options.streamIds != HostOptions::StreamIds::AsWebrtcbin) {
            const bool keep = self->m_options.streamIds == HostOptions::StreamIds::MediaLevelOnly;
            QStringList lines;
            for (const QString &l : answerSdp.split(QStringLiteral("\r\n"))) {
                // With media-level ids kept, "a=ssrc:287454020 msid:s v" becomes "a=msid:s v". In
                // the remaining mode such lines disappear, and so does any line that starts with
                // "a=msid", which leaves the answer without stream ids. Other ssrc lines, such as
                // cname, stay.
                if (l.startsWith(QLatin1String("a=ssrc:")) && l.contains(QLatin1String(" msid:"))) {
                    if (keep)
                        lines << QStringLiteral("a=msid:") + l.section(QLatin1String(" msid:"), 1);
                } else if (keep || !l.startsWith(QLatin1String("a=msid"))) {
                    lines << l;
                }
            }
            answerSdp = lines.join(QStringLiteral("\r\n"));
        } else if (!answerSdp.contains(QLatin1String("msid"))) {
            // webrtcbin names the stream on its ssrc lines only once the encoder's caps have
            // arrived; an answer made earlier names it on the video m-line, as hosts do.
            QStringList lines = answerSdp.split(QStringLiteral("\r\n"));
            // Limits the insertion to the video section, as the other sections have an a=mid line
            // too. The loop stops after the first insertion.
            bool inVideo = false;
            for (int i = 0; i < lines.size(); ++i) {
                if (lines[i].startsWith(QLatin1String("m=")))
                    inVideo = lines[i].startsWith(QLatin1String("m=video"));
                else if (inVideo && lines[i].startsWith(QLatin1String("a=mid:"))) {
                    lines.insert(i + 1, QStringLiteral("a=msid:test-host-stream test-host-video"));
                    break;
                }
            }
            answerSdp = lines.join(QStringLiteral("\r\n"));
        }
        gst_webrtc_session_description_free(answer);
        emit self->answer(answerSdp);
    }(this);
}

void WebRtcTestHost::addIceCandidate(int mLineIndex, const QString &candidate)
{
    g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(mLineIndex), candidate.toUtf8().constData());
}

void WebRtcTestHost::sendText(const QString &label, const QByteArray &text)
{
    // Sends on all channels that carry the label, and does nothing when there is none. The text
    // goes out as a C string, so it ends at the first zero byte.
    for (int i = 0; i < m_channels.size(); ++i)
        if (m_channels[i].label == label)
            gst_webrtc_data_channel_send_string_full(m_gstChannels[i], text.constData(), nullptr);
}

// New caps on the running capsfilter make the source renegotiate, so the resolution changes in
// mid-stream without a new offer. Before handleOffer there is no filter and the call has no
// effect. The frame rate stays as configured.
void WebRtcTestHost::setVideoSize(QSize size)
{
    if (!m_videoCaps)
        return;
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width", G_TYPE_INT,
        size.width(), "height", G_TYPE_INT, size.height(), "framerate", GST_TYPE_FRACTION, m_options.fps, 1, nullptr);
    g_object_set(m_videoCaps, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

// ---------------------------------------------------------------------------------------------

WebRtcHostProcess::WebRtcHostProcess(const QString &program, const HostOptions &options, QObject *parent)
    : TestAnswerer(parent)
{
    // The child's standard output carries the messages, so its errors go straight to this
    // process's standard error and cannot mix with them.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, [this] {
        m_buffer += m_process.readAllStandardOutput();
        // One read may bring several lines or part of one. Complete lines are handled in order,
        // and the rest stays in the buffer for the next read.
        for (qsizetype nl; (nl = m_buffer.indexOf('\n')) >= 0;) {
            const QByteArray line = m_buffer.left(nl);
            m_buffer.remove(0, nl + 1);
            // With exceptions turned off, text that is not JSON gives a discarded value; it fails
            // the object test and is skipped, so stray output does no harm.
            const Json message = Json::parse(line.toStdString(), nullptr, false);
            if (!message.is_object())
                continue;
            const std::string type = message.value("type", "");
            if (type == "answer")
                emit answer(QString::fromStdString(message.value("sdp", "")));
            else if (type == "ice")
                emit iceCandidate(message.value("mline", 0), QString::fromStdString(message.value("candidate", "")));
        }
    });
    m_process.start(program, options.toArguments());
    if (!m_process.waitForStarted())
        throw std::runtime_error("the test host process did not start");
}

WebRtcHostProcess::~WebRtcHostProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

void WebRtcHostProcess::write(const QByteArray &line)
{
    m_process.write(line + '\n');
}

void WebRtcHostProcess::handleOffer(const QString &sdp)
{
    // The newlines inside the SDP are escaped by the JSON dump, so the message stays on one line,
    // as the protocol needs.
    write(QByteArray::fromStdString(Json{{"type", "offer"}, {"sdp", sdp.toStdString()}}.dump()));
}

void WebRtcHostProcess::addIceCandidate(int mLineIndex, const QString &candidate)
{
    write(QByteArray::fromStdString(
        Json{{"type", "ice"}, {"mline", mLineIndex}, {"candidate", candidate.toStdString()}}.dump()));
}

void WebRtcHostProcess::kill()
{
    // Ends the host abruptly, with no farewell to the viewer, and returns once the process is
    // gone. The destructor then finds nothing left to stop.
    m_process.kill();
    m_process.waitForFinished();
}

// ---------------------------------------------------------------------------------------------

QCoro::Task<ViewerPeer> connectViewer(TestAnswerer *answerer, CandidateFields fields)
{
    // Arguments are named first: GCC 12 may destroy temporaries of a co_await expression twice.
    ViewerPeer viewer;
    const QList<IceServer> noServers;
    viewer.pc = co_await WebRtcFactory::real().createPeerConnection(noServers);
    DataChannelInit init;
    init.protocol = QStringLiteral("sctp");
    const QString input = QStringLiteral("input"), control = QStringLiteral("control"), data = QStringLiteral("data");
    // The channels and the video transceiver are created before the offer, so that the offer
    // describes them and one exchange is enough.
    viewer.input = co_await viewer.pc->createDataChannel(input, init);
    viewer.control = co_await viewer.pc->createDataChannel(control, init);
    viewer.data = co_await viewer.pc->createDataChannel(data, init);
    co_await viewer.pc->addRecvOnlyVideoTransceiver();

    PeerConnection *pc = viewer.pc.get();
    // The candidate handler below outlives this coroutine, so the offer's text is shared with it
    // and not held in a plain local. It is filled in before the host sees the offer, and so before
    // any host candidate needs it.
    auto offerSdp = std::make_shared<QString>();
    QObject::connect(pc, &PeerConnection::iceCandidate, answerer, [answerer](const IceCandidate &c) {
        answerer->addIceCandidate(c.sdpMLineIndex.value_or(0), c.candidate.value_or(QString()));
    });
    // The viewer's connection is the context object, so the handler goes away with it and does not
    // use a dead pointer.
    QObject::connect(answerer, &TestAnswerer::iceCandidate, pc, [pc, fields, offerSdp](int mline, const QString &text) {
        IceCandidate c{text, std::nullopt, std::nullopt};
        // A candidate can name its media section by mid, by index or by both; the test picks which
        // fields are present, and the mid is looked up in the offer.
        if (fields != CandidateFields::IndexOnly)
            c.sdpMid = gst::midOfMLine(*offerSdp, mline);
        if (fields != CandidateFields::MidOnly)
            c.sdpMLineIndex = mline;
        pc->addIceCandidate(c);
    });

    const SessionDescription offer = co_await pc->createOffer();
    *offerSdp = offer.sdp;
    co_await pc->setLocalDescription(offer);
    answerer->handleOffer(offer.sdp);
    const std::chrono::milliseconds answerTimeout(20000);
    // Waiting may begin after handleOffer because neither host answers from inside that call: one
    // answers after a posted task, the other when its process's output is read. Without an answer
    // the wait ends after 20 seconds, and the coroutine throws.
    const auto answer = co_await qCoro(answerer, &TestAnswerer::answer, answerTimeout);
    if (!answer)
        throw std::runtime_error("the host did not answer");
    const SessionDescription remote{*answer, QStringLiteral("answer")};
    co_await pc->setRemoteDescription(remote);
    co_return viewer;
}

} // namespace kestrove::test
