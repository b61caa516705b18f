/*
 * Keeps one process-wide future in a function-local static. It starts out finished, so nobody
 * waits unless setTrustedRootsReady has put a pending one in its place.
 */
#include "core/trusted_roots.h"

namespace kestrove {

namespace {
QFuture<void> &ready()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    static QFuture<void> f = QtFuture::makeReadyVoidFuture();
#else
    static QFuture<void> f = QtFuture::makeReadyFuture();
#endif
    return f;
}
} // namespace

QFuture<void> trustedRootsReady() { return ready(); }

void setTrustedRootsReady(QFuture<void> future) { ready() = std::move(future); }

} // namespace kestrove
