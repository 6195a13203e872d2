// Calls a mode's handler (the system check's unless another is given) in
// process and reads its reply from the other end of a socket pair, as the
// host would.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/CommandWire.h"
#include "core/Process.h"
#include "core/Wire.h"
#include "modes/ModeHandlers.h"

struct HandlerAnswer {
    uint32_t code = 0, id = 0, length = 0, status = 0;
    std::vector<uint8_t> payload;
};

class HandlerClient {
public:
    explicit HandlerClient(CommandHandler handler = SyscheckHandleCommand) : handler_(handler) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        buffer_.assign(CommandBufferBytes, 0);
    }
    ~HandlerClient() {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Runs the handler and reads its reply; false when none came.
    bool Command(uint32_t code, const std::vector<std::pair<int, uint32_t>>& words, HandlerAnswer* a) {
        CommandHeader h{};
        h.code = code;
        h.requestId = ++id_;
        for (auto [i, v] : words) h.words[i - 3] = v;
        if (!payload_.empty()) std::memcpy(buffer_.data() + ReplyHeaderBytes, payload_.data(), payload_.size());
        h.length = int32_t(payload_.size());
        payload_.clear();
        handler_(fds_[0], &h, buffer_.data(), CommandPayloadCapacity);
        uint8_t head[16];
        if (recv(fds_[1], head, 16, MSG_DONTWAIT) != 16) return false;
        a->code = GetU32(head);
        a->id = GetU32(head + 4);
        a->length = GetU32(head + 8);
        a->status = GetU32(head + 12);
        EXPECT_EQ(a->id, id_);
        a->payload.assign(a->length, 0);
        size_t got = 0;
        while (got < a->length) {
            ssize_t n = recv(fds_[1], a->payload.data() + got, a->length - got, 0);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    }
    // The status of a command's reply (~0u when there was none).
    uint32_t Status(uint32_t code, const std::vector<std::pair<int, uint32_t>>& words = {}) {
        HandlerAnswer a;
        return Command(code, words, &a) ? a.status : ~0u;
    }
    // The payload of the next command (sent once).
    void Payload(const std::vector<uint8_t>& bytes) { payload_ = bytes; }
    static uint32_t F(float v) {
        uint32_t u;
        std::memcpy(&u, &v, 4);
        return u;
    }

private:
    CommandHandler handler_;
    std::vector<uint8_t> payload_;
    int fds_[2];
    std::vector<char> buffer_;
    uint32_t id_ = 0;
};
