#pragma once

// The local dev service's in-memory state: accounts, browser sessions, devices and the
// connect tokens it issued. Everything lives on the Qt main thread.

#include <QHash>
#include <QString>
#include <optional>

struct Account {
    QString email;
    QString password;
};

struct Device {
    QString displayId; // nine digits
    QString hostId;
    QString hostSecret; // what the host presents to the signaling relay
};

struct IssuedToken {
    QString viewerId;
    QString hostId;
    QString email;
    bool used = false;
};

class DevState {
public:
    QHash<QString, Account> accounts;      // by email
    QHash<QString, QString> sessions;      // cookie value -> email
    QHash<QString, Device> devices;        // by display id
    QHash<QString, IssuedToken> tokens;    // by token text
    QHash<QString, QString> googleCredentials; // one-time credential -> email

    QString newSession(const QString &email);
    std::optional<QString> emailForCookieHeader(const QString &cookieHeader) const;
    std::optional<Device> deviceByHostId(const QString &hostId) const;
    static QString randomHex(int bytes);
};
