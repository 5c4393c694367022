/*
 * A stateless check that reserves nothing on the connection.
 */
#include "platform/rpc/flow_control.h"

namespace zem::rpc::flowcontrol {

bool IsConnectionAcceptStreamWithWindow(const std::shared_ptr<Connection>& connection, uint32_t window) {
    // The bound is inclusive: 67108864 passes, 67108865 fails; the connection may close right
    // afterwards.
    return connection && connection->IsOpen() && window <= kMaxStreamWindow;
}

}  // namespace zem::rpc::flowcontrol
