// Assembles DpMsg frames from a stream of bytes, one frame at a time: the
// caller receives into Space() and reports how many bytes arrived with Commit.
// The header is read into a small array and the frame into one buffer of its
// exact length (malloc), so no byte is copied twice. Not thread-safe: one
// reader belongs to one receiving thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/lcp/dp_msg.h"

namespace zem::Korvel {

class DpFrameReader {
  public:
    enum class Status {
        kNeedMore,   // the header or the body is not complete yet
        kFrame,      // a whole frame is in Frame()
        kBadSize,    // the total length is 5 or less (0 and negative included)
        kTooLarge,   // the total length is above the reader's maximum
        kBadHeader,  // a reserved bit of byte 0 is set
        kNoMemory,   // the frame buffer could not be allocated
    };

    // `maxLength` is the largest total length accepted (at least the header size).
    explicit DpFrameReader(int32_t maxLength = kMaxDpMsgLength);
    ~DpFrameReader();

    DpFrameReader(const DpFrameReader&) = delete;
    DpFrameReader& operator=(const DpFrameReader&) = delete;

    // Where the next bytes go and how many are wanted: the rest of the header,
    // then the rest of the frame. Null and 0 once a frame or an error was
    // reported, until Reset.
    unsigned char* Space();
    size_t SpaceSize() const;

    // Accounts for `n` bytes (at most SpaceSize()) received into Space(). When
    // they complete the header, the header is checked (the size first, then
    // the reserved bits) and the frame buffer is allocated; a frame of just a
    // header is complete at once.
    Status Commit(size_t n);

    // True exactly once after the Commit that completed a header, whatever its
    // verdict, so that the caller can log the header before the verdict.
    bool TakeHeaderEvent();

    // True while no header byte, or only part of the header, has arrived.
    bool InHeader() const { return state_ == State::kHeader; }
    // True when nothing of the next frame has arrived yet.
    bool AtFrameStart() const { return state_ == State::kHeader && got_ == 0; }

    // The header of the frame being read (valid once the header is complete).
    const DpMsgHeader& Header() const { return header_; }

    // The complete frame after kFrame, header included; owned by the reader
    // until Reset. Its length is Header().length.
    const unsigned char* Frame() const { return frame_; }

    // Drops whatever was read (a partial or a complete frame) and waits for a
    // new header.
    void Reset();

  private:
    enum class State { kHeader, kBody, kDone };

    Status CheckHeader();

    const int32_t maxLength_;
    State state_ = State::kHeader;
    unsigned char head_[kDpMsgHeaderSize] = {};
    unsigned char* frame_ = nullptr;
    size_t got_ = 0;  // bytes of the current header or frame received so far
    DpMsgHeader header_;
    bool headerEvent_ = false;
};

}  // namespace zem::Korvel
