#include "event_log.h"

#include "viewer_peer.h"

using Json = nlohmann::ordered_json;

bool EventLog::open(const QString &path, QString *error)
{
    m_file.setFileName(path);
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return true;
    *error = m_file.errorString();
    return false;
}

namespace {

// A password sent in a message is never written out: any value but an empty text becomes a
// fixed mask. Everything else in the message is kept as it came.
std::string masked(const QByteArray &text)
{
    if (!text.contains("password"))
        return text.toStdString();
    Json message = Json::parse(text.toStdString(), nullptr, false);
    if (!message.is_object())
        return text.toStdString();
    const auto it = message.find("password");
    if (it == message.end() || (it->is_string() && it->get_ref<const std::string &>().empty()))
        return text.toStdString();
    *it = "********";
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

void EventLog::channelMessage(const char *channel, const QByteArray &text)
{
    write(Json{{"channel", channel}, {"text", masked(text)}});
}

void EventLog::sessionStop(const QString &from)
{
    write(Json{{"channel", "signaling"}, {"type", "session-stop"}, {"from", from.toStdString()}});
}

void EventLog::stats(const QString &viewerId, const SendStats &s)
{
    write(Json{{"channel", "stats"},
               {"viewer", viewerId.toStdString()},
               {"nacks", s.nacks},
               {"plis", s.plis},
               {"firs", s.firs},
               {"retransmitted", s.retransmitted},
               {"keyframes", s.keyframes},
               {"packets", s.packets}});
}

void EventLog::write(const Json &line)
{
    if (!m_file.isOpen())
        return;
    // Invalid UTF-8 cannot be written as JSON text; such bytes become U+FFFD.
    m_file.write(QByteArray::fromStdString(line.dump(-1, ' ', false, Json::error_handler_t::replace)) + '\n');
    m_file.flush();
}
