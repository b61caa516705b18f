#pragma once

#include <QFuture>

namespace kestrove {

// Finished once the trusted TLS roots of this process are settled (at once unless they are
// still being loaded at start): a TLS connection made before would lack some of them.
QFuture<void> trustedRootsReady();
void setTrustedRootsReady(QFuture<void> ready);

} // namespace kestrove
