/*
 * Turns received bytes into one frame through three states: header, body, done. Commit advances
 * the state, and CheckHeader decides at the header's last byte whether a body follows. After a
 * frame or an error the reader offers no space until Reset frees the buffer and starts over.
 */
#include "framework/lcp/dp_frame_reader.h"

#include <cstdlib>
#include <cstring>

namespace zem::Korvel {

DpFrameReader::DpFrameReader(int32_t maxLength)
    : maxLength_(maxLength < static_cast<int32_t>(kDpMsgHeaderSize) ? static_cast<int32_t>(kDpMsgHeaderSize)
                                                                    : maxLength) {}

DpFrameReader::~DpFrameReader() {
    std::free(frame_);
}

unsigned char* DpFrameReader::Space() {
    switch (state_) {
        case State::kHeader:
            return head_ + got_;
        case State::kBody:
            return frame_ + got_;
        case State::kDone:
            break;
    }
    return nullptr;
}

size_t DpFrameReader::SpaceSize() const {
    switch (state_) {
        case State::kHeader:
            return kDpMsgHeaderSize - got_;
        case State::kBody:
            return static_cast<size_t>(header_.length) - got_;
        case State::kDone:
            break;
    }
    return 0;
}

DpFrameReader::Status DpFrameReader::Commit(size_t n) {
    if (state_ == State::kDone) return Status::kNeedMore;
    size_t room = SpaceSize();
    got_ += n < room ? n : room;
    if (state_ == State::kHeader) {
        if (got_ < kDpMsgHeaderSize) return Status::kNeedMore;
        header_ = DecodeDpMsgHeader(head_);
        headerEvent_ = true;
        return CheckHeader();
    }
    if (got_ < static_cast<size_t>(header_.length)) return Status::kNeedMore;
    state_ = State::kDone;
    return Status::kFrame;
}

DpFrameReader::Status DpFrameReader::CheckHeader() {
    // Done is set first, so every error return below leaves the reader closed to more bytes. The
    // length limit is tested before malloc, so a received length cannot request more than
    // maxLength_ bytes.
    state_ = State::kDone;
    if (header_.length <= 5) return Status::kBadSize;
    if (header_.reserved != 0) return Status::kBadHeader;
    if (header_.length > maxLength_) return Status::kTooLarge;
    frame_ = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(header_.length)));
    if (frame_ == nullptr) return Status::kNoMemory;
    std::memcpy(frame_, head_, kDpMsgHeaderSize);
    // got_ counts from the start of the frame, header included, so Space continues right behind
    // the copied header. If the length is the header size plus 10, SpaceSize now gives 10.
    got_ = kDpMsgHeaderSize;
    if (got_ == static_cast<size_t>(header_.length)) return Status::kFrame;
    state_ = State::kBody;
    return Status::kNeedMore;
}

bool DpFrameReader::TakeHeaderEvent() {
    bool event = headerEvent_;
    headerEvent_ = false;
    return event;
}

void DpFrameReader::Reset() {
    std::free(frame_);
    frame_ = nullptr;
    state_ = State::kHeader;
    got_ = 0;
    header_ = DpMsgHeader();
    headerEvent_ = false;
}

}  // namespace zem::Korvel
