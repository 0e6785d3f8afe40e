// What the service says through its "brackmoor.compat" logger while one of
// these is alive, one message per line (the pattern is the message only).
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "server/log/compat_logger.hpp"
#include "server/log/document_refusals.hpp"

namespace brackmoor::server::testing {

class CompatLogCapture {
public:
    // Any logger already registered under the name is dropped first, because spdlog's
    // register_logger throws on a duplicate name.
    CompatLogCapture() {
        spdlog::drop(COMPAT_LOGGER_NAME);
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_);
        sink->set_pattern("%v");
        logger_ = std::make_shared<spdlog::logger>(COMPAT_LOGGER_NAME, std::move(sink));
        spdlog::register_logger(logger_);
        // Refusals are reset at both ends of the capture, so state from before it does not carry
        // in and its own does not carry out.
        log::reset_document_refusals();
    }
    ~CompatLogCapture() {
        spdlog::drop(COMPAT_LOGGER_NAME);
        log::reset_document_refusals();
    }
    CompatLogCapture(const CompatLogCapture&) = delete;
    CompatLogCapture& operator=(const CompatLogCapture&) = delete;

    std::vector<std::string> lines() const {
        // Flushed before the stream is read, so the text taken includes what was logged so far.
        logger_->flush();
        std::vector<std::string> out;
        std::istringstream in(stream_->str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    // Declared before logger_ and so destroyed after it: the sink keeps a reference to this
    // stream.
    std::unique_ptr<std::ostringstream> stream_ = std::make_unique<std::ostringstream>();
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace brackmoor::server::testing
