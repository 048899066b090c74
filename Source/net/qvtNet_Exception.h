// Failures of the networking layer. A silent exception ends a connection
// quietly: the thread that owns the connection lets it end its loop and
// reports nothing as an error.
#pragma once

#include <stdexcept>
#include <string>

namespace qvt {

/// Base of every failure raised by the networking layer.
class EqvtNetException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A failure that ends a connection without being an error worth reporting.
class EqvtSilentException : public EqvtNetException {
public:
    using EqvtNetException::EqvtNetException;
};

/// The connection is over: the peer closed its side, or this side closed the
/// socket, and no received bytes are left to read.
class EqvtConnClosedGracefully : public EqvtSilentException {
public:
    EqvtConnClosedGracefully();
};

/// An operation on a socket that this side has already closed.
class EqvtClosedSocket : public EqvtNetException {
public:
    EqvtClosedSocket();
};

/// A system socket error; `ErrorCode` is the system's error number.
class EqvtSocketError : public EqvtNetException {
public:
    explicit EqvtSocketError(int errorCode);
    [[nodiscard]] int ErrorCode() const noexcept { return FErrorCode; }

private:
    int FErrorCode;
};

}  // namespace qvt
