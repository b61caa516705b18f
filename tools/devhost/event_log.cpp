#include "event_log.h"

using Json = nlohmann::ordered_json;

bool EventLog::open(const QString &path, QString *error)
{
    m_file.setFileName(path);
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return true;
    *error = m_file.errorString();
    return false;
}

void EventLog::channelMessage(const char *channel, const QByteArray &text)
{
    write(Json{{"channel", channel}, {"text", text.toStdString()}});
}

void EventLog::sessionStop(const QString &from)
{
    write(Json{{"channel", "signaling"}, {"type", "session-stop"}, {"from", from.toStdString()}});
}

void EventLog::write(const Json &line)
{
    if (!m_file.isOpen())
        return;
    // Invalid UTF-8 cannot be written as JSON text; such bytes become U+FFFD.
    m_file.write(QByteArray::fromStdString(line.dump(-1, ' ', false, Json::error_handler_t::replace)) + '\n');
    m_file.flush();
}
