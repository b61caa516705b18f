#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

enum class ApproveMode { Auto, Ask, Deny };

struct HostOptions {
    QUrl signalingUrl;
    QString caPath;
    QString hostId;
    QString secret;
    QString codec = QStringLiteral("vp8"); // "vp8" or "h264"
    int width = 1280;
    int height = 720;
    int fps = 30;
    int bitrateKbps = 2500;
    double gopSeconds = 2; // 0: keyframes only at the start and when the viewer asks
    bool fec = false;      // RED + ULPFEC when the offer lists both
    bool movingWindow = false; // a window that moves across the desktop all the time
    bool fullMotion = false;   // every pixel above the taskbar changes every frame
    bool stamp = false;        // each frame carries its capture time (see Desktop::drawStamp)
    double loopSeconds = 0;    // > 0: a scene this long, encoded once at start, sent in a loop
    std::optional<QString> password; // unattended access; none refuses it
    bool noUnattended = false;
    ApproveMode approve = ApproveMode::Auto;
    int approveDelayMs = 500;
    QString logPath;
    QStringList turnServers; // as webrtcbin takes them: turn://user:pass@host:port
    bool relayOnly = false;
};
