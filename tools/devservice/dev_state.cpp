#include "dev_state.h"

#include <QRandomGenerator>
#include <QRegularExpression>

QString DevState::randomHex(int bytes)
{
    QByteArray b(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->generate(b.begin(), b.end());
    return QString::fromLatin1(b.toHex());
}

QString DevState::newSession(const QString &email)
{
    const QString cookie = randomHex(24);
    sessions.insert(cookie, email);
    return cookie;
}

std::optional<QString> DevState::emailForCookieHeader(const QString &cookieHeader) const
{
    static const QRegularExpression re(QStringLiteral("(?:^|;\\s*)ks_session=([^;]+)"));
    const auto m = re.match(cookieHeader);
    if (!m.hasMatch())
        return std::nullopt;
    const auto it = sessions.find(m.captured(1));
    if (it == sessions.end())
        return std::nullopt;
    return *it;
}

std::optional<Device> DevState::deviceByHostId(const QString &hostId) const
{
    for (const auto &d : devices)
        if (d.hostId == hostId)
            return d;
    return std::nullopt;
}
