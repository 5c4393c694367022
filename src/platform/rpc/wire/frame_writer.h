// zem::rpc::wire::FrameWriter: the send side of one connection's byte stream. Frames
// queue until the owner flushes; a flush writes the queued frames in gathered writes that
// each end with the frame that reaches kMaxGather bytes, on the (non-blocking) socket, as
// far as the socket takes them at once, and leaves the rest of a write to one asynchronous
// write. Frames queued while a write is under way wait for the next flush, which the
// owner makes when that write has ended. A frame lives until the write that sends it has
// ended, even when the connection fails meanwhile; the bound keeps the frames of one
// write few, so that large ones go (and their buffers return to their pool) as they are
// written, and a frame queued behind them waits for one write, not for all of them.
// Not thread-safe: one owner (a strand, or a lock) at a time.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <vector>

#include "platform/rpc/wire/out_frame.h"

namespace zem::rpc::wire {

class FrameWriter {
  public:
    struct Result {
        size_t writes = 0;                // gathered writes started
        size_t frames = 0;                // frames in the writes started (0: nothing started)
        size_t bytes = 0;                 // bytes the socket took at once
        bool pending = false;             // the rest goes out asynchronously
        boost::system::error_code error;  // the write failed (nothing is pending)
    };

    // The most bytes one system call of a write may take. The default is asio's (64 KiB),
    // which suits TCP over loopback: the receiver starts copying while the rest follows.
    // A Unix socket with room for the whole frame takes it in one call (kNoCap).
    static constexpr size_t kDefaultMaxWrite = 64u << 10;
    static constexpr size_t kNoCap = size_t{1} << 30;
    // A gathered write takes frames until it holds this many bytes.
    static constexpr size_t kMaxGather = 2u << 20;
    void set_max_write(size_t bytes) { max_write_ = bytes == 0 ? kDefaultMaxWrite : bytes; }

    void Queue(OutFrame frame) {
        bytes_ += frame.size();
        queued_.push_back(std::move(frame));
    }
    // The frames and bytes held: queued, and in the write under way.
    size_t frames() const { return queued_.size() + writing_.size(); }
    size_t bytes() const { return bytes_; }
    // The bytes the socket has taken so far of the asynchronous write under way.
    size_t in_flight_written() const { return in_flight_.load(std::memory_order_relaxed); }
    // A write is under way (its frames are the socket's until EndWrite).
    bool writing() const { return !writing_.empty(); }
    bool has_queued() const { return !queued_.empty(); }
    // Drops the frames not yet written; a write under way keeps its own.
    void DropQueued() {
        for (const auto& f : queued_) bytes_ -= f.size();
        queued_.clear();
    }

    // Writes the queued frames unless a write is under way, write after write while the
    // socket takes them. What the socket does not take at once goes out through async_write
    // with the handler make_handler() returns (bound to the owner's executor); that handler
    // gets (error, bytes) and must call EndWrite before it flushes again. make_handler runs
    // only then.
    template <class Socket, class MakeHandler>
    Result Flush(Socket& socket, MakeHandler&& make_handler) {
        Result r;
        while (writing_.empty() && !queued_.empty()) {
            TakeWrite();
            ++r.writes;
            r.frames += writing_.size();
            boost::system::error_code ec;
            const size_t n = boost::asio::write(socket, gather_, AtMost{max_write_}, ec);
            r.bytes += n;
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
                ec.clear();
                Consumed(n);
                if (!gather_.empty()) {
                    r.pending = true;
                    boost::asio::async_write(socket, gather_, AtMost{max_write_, &in_flight_},
                                             make_handler());
                    return r;
                }
            }
            EndWrite();
            if (ec) {
                r.error = ec;
                return r;
            }
        }
        return r;
    }
    // Ends the asynchronous write a Flush started (from its handler).
    void EndWrite() {
        in_flight_.store(0, std::memory_order_relaxed);
        for (const auto& f : writing_) bytes_ -= f.size();
        writing_.clear();
        gather_.clear();
    }

  private:
    // Completion condition: every byte, at most `max` per system call; the bytes written so
    // far go to *progress when it is given.
    struct AtMost {
        size_t max;
        std::atomic<size_t>* progress = nullptr;
        size_t operator()(const boost::system::error_code& ec, size_t done) const {
            if (progress) progress->store(done, std::memory_order_relaxed);
            return ec ? 0 : max;
        }
    };
    // Drops the first n bytes of the gathered buffers.
    void Consumed(size_t n);
    // Moves the first queued frames to the write, until it holds kMaxGather bytes.
    void TakeWrite();

    std::vector<OutFrame> queued_;   // not written yet
    std::vector<OutFrame> writing_;  // in the write under way
    std::vector<boost::asio::const_buffer> gather_;
    size_t max_write_ = kDefaultMaxWrite;
    size_t bytes_ = 0;                  // of queued_ and writing_
    std::atomic<size_t> in_flight_{0};  // see in_flight_written
};

}  // namespace zem::rpc::wire
