// Exception classes of the library. `TqvtWSException` carries the library's
// own failures (texts in qvtWebSocket_Const.h); the others stand for the
// failure kinds of general routines (conversion, stream read, list, mask).
#pragma once

#include <stdexcept>
#include <string>

namespace qvt {

class TqvtWSException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A text that is not a number, or not hexadecimal where hex is required.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A read past the end of a stream.
class EReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A list operation on a bad index or a refused duplicate.
class EListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A malformed wildcard mask.
class EMaskError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace qvt
