#pragma once

#include <QFile>
#include <QString>
#include <nlohmann/json.hpp>

struct SendStats;

// JSON lines of what the host received, flushed line by line so that a test can read the
// file while the host runs.
class EventLog {
public:
    bool open(const QString &path, QString *error);
    void channelMessage(const char *channel, const QByteArray &text);
    void sessionStop(const QString &from);
    void stats(const QString &viewerId, const SendStats &stats);

private:
    void write(const nlohmann::ordered_json &line);
    QFile m_file;
};
