/*
 * A plain value for one ICE server, compared member by member; the credentials may be absent.
 */
#pragma once

#include <QString>
#include <optional>

namespace kestrove {

struct IceServer {
    QString urls;
    std::optional<QString> username;
    std::optional<QString> credential;
    bool operator==(const IceServer &) const = default;
};

} // namespace kestrove
