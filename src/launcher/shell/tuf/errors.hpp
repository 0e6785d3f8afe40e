// The signed-repository client's errors. Every text is a fixed sentence of
// this client or of the fetcher that raised it: never a URL, a version, a
// digest or a path.
#pragma once

#include <stdexcept>

namespace brackmoor::launcher::tuf {

class TufError : public std::runtime_error {
public:
    explicit TufError(const char* sentence) : std::runtime_error(sentence) {}
};

// Metadata or a target that the repository served and the client refused.
class RepositoryError : public TufError {
public:
    using TufError::TufError;
};

// Fewer valid signatures than the role's threshold.
class UnsignedMetadataError : public RepositoryError {
public:
    UnsignedMetadataError() : RepositoryError("TUF metadata is not signed by its threshold of keys") {}
};

// A version lower than the trusted one, or not the one the delegator named.
class BadVersionNumberError : public RepositoryError {
public:
    BadVersionNumberError() : RepositoryError("TUF metadata version was rolled back or does not match") {}
};

// A fetched timestamp of the version already trusted (discarded, not an error
// of the refresh).
class EqualVersionNumberError : public BadVersionNumberError {};

class ExpiredMetadataError : public RepositoryError {
public:
    ExpiredMetadataError() : RepositoryError("TUF metadata is expired") {}
};

class LengthOrHashMismatchError : public RepositoryError {
public:
    LengthOrHashMismatchError() : RepositoryError("TUF file does not match its signed length and hashes") {}
};

// Bytes that are not metadata of the expected form.
class MetadataFormatError : public RepositoryError {
public:
    MetadataFormatError() : RepositoryError("TUF metadata is malformed") {}
};

// A fetch that failed. The fetcher chooses the sentence (a fixed one).
class DownloadError : public TufError {
public:
    using TufError::TufError;
};

// More bytes than the bound allowed.
class DownloadLengthMismatchError : public DownloadError {
public:
    DownloadLengthMismatchError() : DownloadError("TUF download exceeded its length bound") {}
};

// The server answered with a status other than success.
class DownloadHttpError : public DownloadError {
public:
    DownloadHttpError(const char* sentence, long status_code) : DownloadError(sentence), status_code_(status_code) {}
    long status_code() const noexcept { return status_code_; }

private:
    long status_code_;
};

}  // namespace brackmoor::launcher::tuf
