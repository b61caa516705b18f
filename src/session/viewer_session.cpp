// Placeholder: the full session is being built separately.
#include "viewer_session.h"

namespace kestrove {

ViewerSession::ViewerSession(QString email, SessionPlatform platform, QObject *parent)
    : QObject(parent), m_platform(platform), m_email(std::move(email)),
      m_status(QStringLiteral("idle")), m_mode(QStringLiteral("approval"))
{
}
ViewerSession::~ViewerSession() = default;
QCoro::Task<> ViewerSession::initRenderer() { co_return; }
QCoro::Task<> ViewerSession::start(Json, QString hostId, QString, std::optional<QString>) { m_target = hostId; co_return; }
QCoro::Task<> ViewerSession::dispose() { m_disposed = true; co_return; }
void ViewerSession::requestControl() {}
void ViewerSession::sendInput(const Json &) {}
void ViewerSession::sendMove(double, double) {}
void ViewerSession::sendDown(const QString &) {}
void ViewerSession::sendUp(const QString &) {}
void ViewerSession::sendScroll(int) {}
void ViewerSession::sendKey(const QString &, const QStringList &) {}
void ViewerSession::sendType(const QString &) {}
void ViewerSession::sendCombo(const QString &) {}
void ViewerSession::sendCtrlAltDel() {}
void ViewerSession::setStatus(const QString &) {}
void ViewerSession::sendWs(const Json &) {}
void ViewerSession::openSignaling(Json, QString, Json) {}
QCoro::Task<> ViewerSession::makeOffer() { co_return; }
QCoro::Task<> ViewerSession::onSignal(QString) { co_return; }
QCoro::Task<> ViewerSession::buildPeerConnection() { co_return; }
void ViewerSession::wireControlChannel(DataChannel *) {}
void ViewerSession::onControl(const QByteArray &) {}
void ViewerSession::sendAuth(const QString &, const std::optional<QString> &) {}
void ViewerSession::ctrlSend(const Json &) {}

} // namespace kestrove
