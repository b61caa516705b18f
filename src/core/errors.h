#pragma once

// The error types of every layer, platform/ included.

#include <QString>
#include <stdexcept>

namespace kestrove {

// A failure the viewer itself reports as a plain text; screens show what() as is.
class TextError : public std::runtime_error {
public:
    explicit TextError(const QString &text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromUtf8(what()); }
};

// A value of the wrong JSON type in a reply or a message.
class TypeError : public std::runtime_error {
public:
    explicit TypeError(const QString &text) : std::runtime_error(text.toStdString()) {}
};

// A failure of a platform facility (HTTP client, socket, WebRTC stack), with its own text.
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const QString &text) : std::runtime_error(text.toStdString()) {}
};

// The text a screen shows for any exception.
inline QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

} // namespace kestrove
