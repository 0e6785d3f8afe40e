// The mark shared by the project's own input/output failures, so one catch
// serves them all whatever module raised them (the service answers every one
// with 500 "state_write_failed"). Each such error is its module's own
// std::runtime_error kind with its fixed sentence, and this mark besides.
#pragma once

namespace brackmoor {

class IoError {
public:
    virtual ~IoError() = default;

protected:
    IoError() = default;
    IoError(const IoError&) = default;
    IoError& operator=(const IoError&) = default;
};

}  // namespace brackmoor
