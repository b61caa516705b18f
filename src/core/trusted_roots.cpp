#include "core/trusted_roots.h"

namespace kestrove {

namespace {
QFuture<void> &ready()
{
    static QFuture<void> f = QtFuture::makeReadyFuture();
    return f;
}
} // namespace

QFuture<void> trustedRootsReady() { return ready(); }

void setTrustedRootsReady(QFuture<void> future) { ready() = std::move(future); }

} // namespace kestrove
