// zem::Korvel::DataplaneLink: the interface of the agent's framed connection to
// the local control-plane agent. The creator gives a data callback for every
// complete received frame (header included) and an optional connection check;
// the link reconnects by itself. Reference counted: hold it in an
// intrusive_ptr; Start and Stop come from the owner's thread, Send from any.
#pragma once

#include <functional>
#include <mutex>

#include <boost/intrusive_ptr.hpp>

#include "framework/refcounted.h"
#include "framework/workgroup/work_group.h"

namespace zem {
class AsioZemProvider;
}

namespace zem::Korvel {

class DataplaneLink : public RefCounted<DataplaneLink, IRefCountable> {
  public:
    // Called with every complete frame and its total length; the buffer
    // belongs to the link and is valid only during the call.
    using DataCallback = std::function<void(const unsigned char* message, int length)>;
    // Called with the socket descriptor at each periodic check; false drops
    // the connection (a new one is made at once).
    using ConnectionCheck = std::function<bool(int descriptor)>;

    // `provider` must outlive the link; it supplies the timers.
    DataplaneLink(DataCallback dataCallback, ConnectionCheck connectionCheck, AsioZemProvider* provider,
                  boost::intrusive_ptr<WorkGroup> workGroup)
        : dataCallback_(std::move(dataCallback)),
          connectionCheck_(std::move(connectionCheck)),
          provider_(provider),
          workGroup_(std::move(workGroup)) {}
    ~DataplaneLink() override = default;

    // Connects and starts the loops; true once the loops are posted, whether
    // or not the first connect succeeded.
    virtual bool Start() = 0;
    // Closes the connection, ends the loops and refuses later Sends. Does not
    // wait for the loops to end.
    virtual void Stop() = 0;
    // Arms a new periodic connection check in place of the current one.
    virtual void ScheduleReopen() = 0;
    // Queues one whole frame allocated with malloc; the link owns it from now
    // on, also when it is refused. 1 when queued, 0 when refused. Waits while
    // the queue is full.
    virtual int Send(unsigned char* buffer) = 0;

  protected:
    DataCallback dataCallback_;
    ConnectionCheck connectionCheck_;
    std::mutex linkMutex_;
    AsioZemProvider* provider_;
    boost::intrusive_ptr<WorkGroup> workGroup_;
};

}  // namespace zem::Korvel
