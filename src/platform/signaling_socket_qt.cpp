// Placeholder: the QWebSocket implementation is being built separately.
#include "signaling_socket.h"

namespace kestrove {
namespace {
class NoSockets : public SignalingSocketFactory {
    std::unique_ptr<SignalingSocket> create() override { return nullptr; }
};
} // namespace
SignalingSocketFactory &SignalingSocketFactory::real()
{
    static NoSockets f;
    return f;
}
} // namespace kestrove
